/*
 * Classifies the NAT or firewall between a local UDP address and a STUN server by sending Binding
 * requests and seeing which answers get through. Start binds the socket and registers it with the
 * stack, DetermineAddress then runs the tests one after another, and ShutDown takes the socket
 * away again. Each test goes through one blocking sender, and an empty event stands for no usable
 * answer. The first answer supplies the mapped address and the server's alternate address, on
 * which the later decisions rest. Cancel works through the same sender, which is why that object
 * exists before Start.
 */
#include "NetworkConfigurationDiscoveryProcess.h"

#include <stdexcept>

#include "AddressAttribute.h"
#include "AttributeFactory.h"
#include "MessageFactory.h"
#include "OptionalAttribute.h"

namespace {
using Address = CQvtSmartPtr<TransportAddress, false>;
using Event = CQvtSmartPtr<StunMessageEvent, false>;

constexpr uint16_t kOtherAddress = 0x802C;  // RFC 5780: the CHANGED-ADDRESS of today's servers

// Two empty pointers do not count as the same address.
bool Same(const Address& a, const Address& b) {
    return a.get() != nullptr && b.get() != nullptr && a->Equals(*b);
}

// MAPPED-ADDRESS, or XOR-MAPPED-ADDRESS from servers that answer cookie-carrying requests
// with that alone.
Address MappedAddress(const Event& event) {
    Message* m = event->GetMessage().get();
    // A dynamic_cast of a null pointer gives null, so a missing attribute and one of another type
    // both fall through to the next choice.
    if (auto* a = dynamic_cast<AddressAttribute*>(m->GetAttribute(Attribute::MAPPED_ADDRESS).get()))
        if (a->GetAddress().get() != nullptr) return a->GetAddress();
    if (auto* x =
            dynamic_cast<XorMappedAddressAttribute*>(m->GetAttribute(Attribute::XOR_MAPPED_ADDRESS).get()))
        return x->GetAddress(m->GetTransactionID());
    return Address();
}

// CHANGED-ADDRESS, or OTHER-ADDRESS (same layout) from RFC 5780 servers.
Address AlternateAddress(const Event& event) {
    Message* m = event->GetMessage().get();
    if (auto* a = dynamic_cast<AddressAttribute*>(m->GetAttribute(Attribute::CHANGED_ADDRESS).get()))
        if (a->GetAddress().get() != nullptr) return a->GetAddress();
    if (auto* o = dynamic_cast<OptionalAttribute*>(m->GetAttribute(kOtherAddress).get())) {
        std::vector<unsigned char> v = o->GetBody();
        // The body is a reserved byte, a family byte, two port bytes and the address. Eight bytes
        // with family 1 is IPv4; an IPv6 body is longer and is passed over.
        if (v.size() == 8 && v[1] == 0x01) {
            // The port is in network order: bytes 0x0D and 0x97 give 0x0D97, which is 3479.
            uint16_t port = static_cast<uint16_t>((v[2] << 8) | v[3]);
            return NewOwned<TransportAddress>(&v[4], port, Transport(Transport::UDP));
        }
    }
    return Address();
}
}  // namespace

NetworkConfigurationDiscoveryProcess::NetworkConfigurationDiscoveryProcess(
    const CQvtSmartPtr<StunStack, false>& stack, const Address& localAddress, const Address& serverAddress)
    : m_localAddress(localAddress), m_serverAddress(serverAddress), m_stack(stack) {
    if (stack.get() == nullptr) throw std::runtime_error("stunStack");
    // Made here rather than at the start, so that Cancel may reach it from another thread.
    m_requestSender = NewOwned<BlockingRequestSender>(m_stack, m_localAddress);
}

NetworkConfigurationDiscoveryProcess::~NetworkConfigurationDiscoveryProcess() = default;

void NetworkConfigurationDiscoveryProcess::Start() {
    TransportAddress* local = m_localAddress.get();
    if (local == nullptr) throw std::runtime_error("localAddress");
    m_socket = NewOwned<SafeCloseDatagramSocket>(static_cast<IceSocketAddress>(*local));
    // The stack must know this socket before the first test, since requests name their socket by
    // the local address.
    m_stack->AddSocket(CQvtSmartPtr<DatagramSocket>(m_socket));
    // Set last, so that a bind that throws leaves the process not started.
    m_started = true;
}

void NetworkConfigurationDiscoveryProcess::ShutDown() {
    // The stack lets go of the socket first, and only then is it closed. The pointer is null if
    // Start never ran.
    m_stack->RemoveSocket(m_localAddress);
    if (auto* s = m_socket.get()) s->Close();
    // The socket's reader ends now that it is closed; the discovery's owner may unload the code and
    // log that reader runs with as soon as this returns.
    m_stack->AwaitRemovedSockets();
    m_started = false;
}

void NetworkConfigurationDiscoveryProcess::Cancel() {
    // The sender stays cancelled, so later tests on this object return empty without sending a
    // request.
    m_requestSender->Cancel();
}

void NetworkConfigurationDiscoveryProcess::CheckStarted() {
    if (!m_started)
        throw std::runtime_error("The Discoverer must be started before launching the discovery process!");
}

// Sends one request and returns the event only if it proves what the test asks. A time-out, a
// cancel, an error response and an answer from the wrong source all give the same empty event.
Event NetworkConfigurationDiscoveryProcess::DoTest(const Address& to, bool changeIp, bool changePort) {
    CQvtSmartPtr<Request, false> request = MessageFactory::CreateBindingRequest();
    request->AddAttribute(AttributeFactory::CreateChangeRequestAttribute(changeIp, changePort));
    Event event = m_requestSender->SendRequestAndWaitForResponse(request, to);
    StunMessageEvent* ev = event.get();
    if (ev == nullptr) return Event();
    // An error answer (a server that cannot change its address says 420) is no answer to the
    // question the test asks.
    auto* response = dynamic_cast<Response*>(ev->GetMessage().get());
    if (response == nullptr || !response->IsSuccessResponse()) return Event();
    // Nor is an answer that did not come from the changed address or port.
    Address from = ev->GetRemoteAddress();
    TransportAddress* f = from.get();
    TransportAddress* t = to.get();
    if (f == nullptr || t == nullptr) return Event();
    // If both changes were asked of port 3478, an answer from another host but still from port
    // 3478 is dropped by the port check below.
    if (changeIp && f->GetAddress() == t->GetAddress()) return Event();
    if (changePort && f->GetPort() == t->GetPort()) return Event();
    return event;
}

Event NetworkConfigurationDiscoveryProcess::DoTestI(const Address& to) {
    return DoTest(to, false, false);
}

Event NetworkConfigurationDiscoveryProcess::DoTestII(const Address& to) {
    return DoTest(to, true, true);
}

Event NetworkConfigurationDiscoveryProcess::DoTestIII(const Address& to) {
    return DoTest(to, false, true);
}

CQvtSmartPtr<StunDiscoveryReport, false> NetworkConfigurationDiscoveryProcess::DetermineAddress() {
    CheckStarted();
    CQvtSmartPtr<StunDiscoveryReport, false> report = NewOwned<StunDiscoveryReport>();
    Event first = DoTestI(m_serverAddress);
    // Nothing came back at all, so there is no mapped address to report either.
    if (first.get() == nullptr) {
        report->SetNatType(StunDiscoveryReport::UDP_BLOCKING_FIREWALL);
        return report;
    }
    Address mapped = MappedAddress(first);
    if (mapped.get() == nullptr) return CQvtSmartPtr<StunDiscoveryReport, false>();
    Address alternate = AlternateAddress(first);
    // Stored before the type is known, so the early returns below still carry the public address,
    // with the type left at UNKNOWN.
    report->SetPublicAddress(mapped);
    // The server sees the local address itself, so nothing translates it. What is left to learn is
    // whether packets from an unknown source get in.
    if (Same(mapped, m_localAddress)) {
        report->SetNatType(DoTestII(m_serverAddress).get() == nullptr
                               ? StunDiscoveryReport::SYMMETRIC_UDP_FIREWALL
                               : StunDiscoveryReport::OPEN_INTERNET);
        return report;
    }
    // An answer from an address and port never contacted came through the translation, so the
    // mapping is open to any sender.
    if (DoTestII(m_serverAddress).get() != nullptr) {
        report->SetNatType(StunDiscoveryReport::FULL_CONE_NAT);
        return report;
    }
    // Without the server's other address the remaining tests cannot be run.
    if (alternate.get() == nullptr) return report;
    Event second = DoTestI(alternate);
    if (second.get() == nullptr) return report;
    Address mapped2 = MappedAddress(second);
    if (mapped2.get() == nullptr) return report;
    // The mapping depends on the destination: for example, port 40000 towards the first server
    // address and 40001 towards the other.
    if (!Same(mapped, mapped2)) {
        report->SetNatType(StunDiscoveryReport::SYMMETRIC_NAT);
        return report;
    }
    // Only the port changes here. If the answer arrives, the filter looks at the sender's address
    // alone; if not, it looks at the port too.
    report->SetNatType(DoTestIII(m_serverAddress).get() == nullptr
                           ? StunDiscoveryReport::PORT_RESTRICTED_CONE_NAT
                           : StunDiscoveryReport::RESTRICTED_CONE_NAT);
    return report;
}
