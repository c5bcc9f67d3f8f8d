/*
 * Stores what a candidate is made of and derives its priority, its equality and its text line.
 * Much of this runs through the base: a reflexive candidate takes its local preference, related
 * address and socket from there, and equality looks at the base's address. The priority also
 * depends on how many host candidates the component holds, so it is a stored snapshot that
 * ComputePriority must refresh after the component's host candidates change. Whether a candidate
 * is the default is asked of the component and settled by value, not by pointer.
 */
#include "Candidate.h"

#include "IceComponent.h"

namespace {

// The local preference of the first virtual adapter among several host candidates: half the range,
// below every real interface, with room for as many adapters as any machine has.
constexpr int32_t kVirtualLocalPreference = 32767;

}  // namespace

Candidate::Candidate(const CQvtSmartPtr<TransportAddress>& address,
                     const CQvtSmartPtr<IceComponent>& parentComponent, const CandidateType& type)
    : m_transportAddress(address), m_type(type), m_parentComponent(parentComponent) {}

// Object is default-constructed, so the copy starts with an Object part of its own and takes only
// the fields that SetFrom lists.
Candidate::Candidate(const Candidate& other) : Object() {
    SetFrom(other);
}

Candidate::~Candidate() = default;

void Candidate::SetFrom(const Candidate& other) {
    if (&other == this) return;
    // GetBase turns the other's self flag into a real pointer. A copy of a candidate that is its
    // own base therefore has the original as its base, keeps it alive, and must itself have the
    // flag cleared.
    m_base = other.GetBase();
    m_baseIsSelf = false;
    m_type = other.m_type;
    m_foundation = other.m_foundation;
    m_parentComponent = other.m_parentComponent;
    m_priority = other.m_priority;
    m_stunServerAddress = other.m_stunServerAddress;
    m_transportAddress = other.m_transportAddress;
    m_virtual = other.m_virtual;
    m_arrival = other.m_arrival;
}

CQvtSmartPtr<LocalCandidate> Candidate::GetBase() const {
    if (m_baseIsSelf) return const_cast<Candidate*>(this)->ThisPtr<LocalCandidate>(true);
    return m_base;
}

void Candidate::SetBase(const CQvtSmartPtr<LocalCandidate>& base) {
    // Compared as raw Candidate pointers, so a candidate of any class can be recognised as its own
    // base. An empty pointer falls through and clears both the flag and the base.
    const Candidate* object = base.get();
    if (object != nullptr && object == this) {
        m_baseIsSelf = true;
        m_base = CQvtSmartPtr<LocalCandidate>();
        return;
    }
    m_baseIsSelf = false;
    m_base = base;
}

const Candidate* Candidate::BaseObject() const {
    if (m_baseIsSelf) return this;
    return m_base.get();
}

CQvtSmartPtr<IceComponent> Candidate::GetParentComponent() const {
    return m_parentComponent;
}

CQvtSmartPtr<TransportAddress> Candidate::GetTransportAddress() const {
    return m_transportAddress;
}

CQvtSmartPtr<TransportAddress> Candidate::GetStunServerAddress() const {
    return m_stunServerAddress;
}

void Candidate::SetStunServerAddress(const CQvtSmartPtr<TransportAddress>& address) {
    m_stunServerAddress = address;
}

Transport Candidate::GetTransport() const {
    const TransportAddress* address = m_transportAddress.get();
    return address != nullptr ? address->GetTransport() : Transport();
}

CQvtSmartPtr<TransportAddress> Candidate::GetRelatedAddress() const {
    // RemoteCandidate hides this method rather than overriding it, so ToString reaches this
    // version for remote candidates too. The class type test is what leaves raddr and rport out of
    // their text.
    if (GetClassType() == 0) return CQvtSmartPtr<TransportAddress>();
    if (!m_type.Equals(CandidateType::SERVER_REFLEXIVE_CANDIDATE) &&
        !m_type.Equals(CandidateType::PEER_REFLEXIVE_CANDIDATE))
        return CQvtSmartPtr<TransportAddress>();
    const Candidate* base = BaseObject();
    if (base == nullptr) return CQvtSmartPtr<TransportAddress>();
    return base->GetTransportAddress();
}

bool Candidate::CanReach(const CQvtSmartPtr<RemoteCandidate>& remote) const {
    const RemoteCandidate* other = remote.get();
    TransportAddress* mine = m_transportAddress.get();
    if (other == nullptr || mine == nullptr) return false;
    return mine->CanReach(other->GetTransportAddress());
}

// A greater value wins. ComputePriorityForType scales it by 2^24, so the type decides before the
// local preference counts. Types not listed rank last with 0.
int32_t Candidate::GetTypePreference(const CandidateType& type) const {
    switch (static_cast<CandidateType::CANDIDATE_TYPE>(type)) {
        case CandidateType::HOST_CANDIDATE:
            return 126;
        case CandidateType::PEER_REFLEXIVE_CANDIDATE:
            return 110;
        case CandidateType::SERVER_REFLEXIVE_CANDIDATE:
            return 100;
        default:
            return 0;
    }
}

int32_t Candidate::GetLocalPreference() const {
    IceComponent* component = m_parentComponent.get();
    // With fewer than two host candidates there is nothing to rank, so even a lone virtual adapter
    // gets the full 65535. Once a second host candidate is added, the same adapter falls to 32767
    // or below.
    if (component == nullptr || component->CountHostCandidates() < 2) return 65535;
    // Several interfaces: each host candidate gets a preference of its own, and a reflexive candidate
    // its base's. With equal ones the pairs through two of our addresses tie, and which of them each
    // agent selects is left to chance: a peer that settles the tie the other way sends its media to
    // an address we no longer read. Real interfaces count down from the top in the order they were
    // gathered; virtual adapters come below all of them.
    const Candidate* base = BaseObject();
    const Candidate& host = base != nullptr ? *base : *this;
    const int32_t top = host.IsVirtual() ? kVirtualLocalPreference : 65535;
    // A real interface with none counted before it gets 65535, one with a single predecessor
    // 65534; a virtual adapter with one predecessor gets 32766.
    return top - component->CountHostCandidatesAddedBefore(host);
}

// The type may differ from the candidate's own, which gives the priority it would have as that
// type; the local preference still comes from this candidate. For component IDs 1 to 256 no term
// can spill into the one above it. A lone host candidate of component 1 gets 126 * 2^24 + 65535 *
// 256 + 255 = 2130706431, a server-reflexive one 1694498815.
int64_t Candidate::ComputePriorityForType(const CandidateType& type) const {
    const IceComponent* component = m_parentComponent.get();
    const int64_t componentId = component != nullptr ? component->GetComponentID() : 0;
    return (int64_t{1} << 24) * GetTypePreference(type) + (int64_t{1} << 8) * GetLocalPreference() +
           (256 - componentId);
}

int64_t Candidate::ComputePriority() {
    m_priority = ComputePriorityForType(m_type);
    return m_priority;
}

// This order differs from that of the priorities: server-reflexive comes before host here, and
// IPv4 hosts before IPv6 ones. A host candidate without an address counts as IPv4.
int32_t Candidate::GetDefaultPreference() const {
    if (m_type.Equals(CandidateType::SERVER_REFLEXIVE_CANDIDATE)) return 20;
    if (m_type.Equals(CandidateType::HOST_CANDIDATE)) {
        TransportAddress* address = m_transportAddress.get();
        return (address != nullptr && address->IsIPv6()) ? 10 : 15;
    }
    return 5;
}

// Priority and foundation take part, so two candidates for the same address stop being equal once
// only one of them is recomputed. Component, arrival number, virtual flag and STUN server are
// ignored.
bool Candidate::Equals(const Candidate& other) const {
    if (&other == this) return true;
    TransportAddress* mine = m_transportAddress.get();
    TransportAddress* theirs = other.m_transportAddress.get();
    // The same pointer on both sides, including two empty ones, passes without comparing
    // addresses.
    if (mine != theirs) {
        if (mine == nullptr || theirs == nullptr || !mine->Equals(*theirs)) return false;
    }
    if (m_priority != other.m_priority || !m_type.Equals(other.m_type) || m_foundation != other.m_foundation)
        return false;

    const Candidate* base = BaseObject();
    const Candidate* otherBase = other.BaseObject();
    if (base == nullptr) return otherBase == nullptr;
    if (otherBase == nullptr) return false;
    if (base == otherBase) return true;
    TransportAddress* baseAddress = base->m_transportAddress.get();
    TransportAddress* otherBaseAddress = otherBase->m_transportAddress.get();
    // At least one is null here, so this is true only when both are.
    if (baseAddress == nullptr || otherBaseAddress == nullptr) return baseAddress == otherBaseAddress;
    return baseAddress->Equals(*otherBaseAddress);
}

// Candidates of equal priority are unordered, which does not make them Equals.
bool Candidate::operator<(const Candidate& other) const {
    return m_priority < other.m_priority;
}

bool Candidate::IsDefault() {
    return false;
}

// A missing component prints as ID 0, and a missing address as an empty host with port 0, so the
// text can be built for a half-filled candidate.
std::string Candidate::ToString() const {
    const IceComponent* component = m_parentComponent.get();
    const TransportAddress* address = m_transportAddress.get();
    std::string text = "candidate: " + m_foundation + " " +
                       std::to_string(component != nullptr ? component->GetComponentID() : 0) + " " +
                       GetTransport().ToString() + " " + std::to_string(m_priority) + " " +
                       (address != nullptr ? address->GetHostAddress() : std::string()) + " " +
                       std::to_string(address != nullptr ? address->GetPort() : 0) + " typ " +
                       m_type.ToString();
    CQvtSmartPtr<TransportAddress> related = GetRelatedAddress();
    const TransportAddress* relatedAddress = related.get();
    if (relatedAddress != nullptr && !relatedAddress->GetHostAddress().empty())
        text += " raddr " + relatedAddress->GetHostAddress() + " rport " +
                std::to_string(relatedAddress->GetPort());
    return text;
}

LocalCandidate::LocalCandidate(const CQvtSmartPtr<TransportAddress>& address,
                               const CQvtSmartPtr<IceComponent>& parentComponent, const CandidateType& type)
    : Candidate(address, parentComponent, type) {}

LocalCandidate::~LocalCandidate() = default;

bool LocalCandidate::IsDefault() {
    CQvtSmartPtr<IceComponent> component = GetParentComponent();
    IceComponent* parent = component.get();
    if (parent == nullptr) return false;
    // The smart pointer is kept in a local so the default candidate stays alive while the raw
    // pointer is used. An equal copy of the default also answers true.
    CQvtSmartPtr<LocalCandidate> defaultCandidate = parent->GetDefaultCandidate();
    const LocalCandidate* chosen = defaultCandidate.get();
    return chosen != nullptr && chosen->Equals(*this);
}

// The component is taken from the base, so an empty base also leaves the candidate without a
// component. The priority stays 0 until it is computed or set.
ServerReflexiveCandidate::ServerReflexiveCandidate(const CQvtSmartPtr<TransportAddress>& address,
                                                   const CQvtSmartPtr<HostCandidate>& base,
                                                   const CQvtSmartPtr<TransportAddress>& stunServer)
    : LocalCandidate(address,
                     base.get() != nullptr ? base->GetParentComponent() : CQvtSmartPtr<IceComponent>(),
                     CandidateType::SERVER_REFLEXIVE_CANDIDATE) {
    SetBase(base);
    SetStunServerAddress(stunServer);
}

ServerReflexiveCandidate::~ServerReflexiveCandidate() = default;

PeerReflexiveCandidate::PeerReflexiveCandidate(const CQvtSmartPtr<TransportAddress>& address,
                                               const CQvtSmartPtr<IceComponent>& parentComponent,
                                               const CQvtSmartPtr<LocalCandidate>& base, int64_t priority)
    : LocalCandidate(address, parentComponent, CandidateType::PEER_REFLEXIVE_CANDIDATE) {
    SetBase(base);
    // The priority is the caller's and is stored as given; a later ComputePriority would overwrite
    // it.
    SetPriority(priority);
}

PeerReflexiveCandidate::~PeerReflexiveCandidate() = default;

// Foundation and priority are taken as given, and no base is set, so two remote candidates
// normally compare equal without the base step.
RemoteCandidate::RemoteCandidate(const CQvtSmartPtr<TransportAddress>& address,
                                 const CQvtSmartPtr<IceComponent>& parentComponent, const CandidateType& type,
                                 const std::string& foundation, int64_t priority)
    : Candidate(address, parentComponent, type) {
    SetFoundation(foundation);
    SetPriority(priority);
}

RemoteCandidate::~RemoteCandidate() = default;

bool RemoteCandidate::IsDefault() {
    CQvtSmartPtr<IceComponent> component = GetParentComponent();
    IceComponent* parent = component.get();
    if (parent == nullptr) return false;
    CQvtSmartPtr<RemoteCandidate> defaultCandidate = parent->GetDefaultRemoteCandidate();
    const RemoteCandidate* chosen = defaultCandidate.get();
    return chosen != nullptr && chosen->Equals(*this);
}

void RemoteCandidate::SetRelatedAddress(const CQvtSmartPtr<TransportAddress>& address) {
    m_relatedAddress = address;
}

CQvtSmartPtr<TransportAddress> RemoteCandidate::GetRelatedAddress() const {
    return m_relatedAddress;
}

// Asks the base, which may pass the question on to its own base, so the chain must end at a
// candidate that holds a socket itself. A reflexive candidate must not be its own base, or the
// call would never return. Without a base the answer is an empty pointer.
CQvtSmartPtr<MultiplexingDatagramSocket> ServerReflexiveCandidate::GetSocket() const {
    CQvtSmartPtr<LocalCandidate> base = GetBase();
    return base.get() != nullptr ? base->GetSocket() : CQvtSmartPtr<MultiplexingDatagramSocket>();
}

CQvtSmartPtr<MultiplexingDatagramSocket> PeerReflexiveCandidate::GetSocket() const {
    CQvtSmartPtr<LocalCandidate> base = GetBase();
    return base.get() != nullptr ? base->GetSocket() : CQvtSmartPtr<MultiplexingDatagramSocket>();
}
