/*
 * Finds the local address for traffic toward a target by asking the kernel's routing tables over a
 * netlink socket. bestSource drives a look-up: routeTo or defaultRoute builds the question, talk
 * sends it and picks out the matching replies, and readRoute turns a reply into a Route. A
 * preferred source in the route settles it; a default route with just a gateway leads to a second
 * question about that gateway; failing both, the first address of the outgoing interface is used.
 * Questions share the socket, its port id and its sequence counter, so they have to run one after
 * another.
 */
#include "NetlinkSocket.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "SocketAddress.h"

namespace quorvant::util {

namespace {

// Gateways are followed at most this many times, so a routing table whose gateways lead back to
// each other cannot keep a look-up (and the main thread calling it) busy for good.
constexpr int kMaxRouteQuestions = 8;
// Bounds a dump of a very large routing table.
constexpr int kMaxReceives = 256;
// Room for one datagram; talk reports a longer one as an error instead of parsing a cut message.
constexpr size_t kReceiveBuffer = 32768;

// The request exactly as it is sent, so the members must stay contiguous and in this order.
struct RouteRequest {
    nlmsghdr header;
    rtmsg route;
    char attributes[64];
};

// Appends at the aligned end of the message, so nlmsg_len must already cover the header and rtmsg.
// An IPv4 destination takes it from 28 to 36 bytes, an IPv6 one from 28 to 48. The caller keeps
// the attributes within their 64 bytes.
void addAttribute(RouteRequest& request, unsigned short type, const void* data, size_t length) {
    auto* attribute =
        reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), data, length);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);
}

// Reads any family but AF_INET as IPv6, so bestSource checks the family first.
bool isAnyAddress(const sockaddr& address) {
    if (address.sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in&>(address).sin_addr.s_addr == INADDR_ANY;
    const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_UNSPECIFIED(&six.sin6_addr);
}

// For IPv6 the target must have room for a whole sockaddr_in6, which is larger than the sockaddr
// it is passed as.
void writeAddress(int family, const void* bytes, sockaddr& target) {
    if (family == AF_INET) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        std::memcpy(&in.sin_addr, bytes, sizeof in.sin_addr);
        std::memcpy(&target, &in, sizeof in);
    } else {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        std::memcpy(&in6.sin6_addr, bytes, sizeof in6.sin6_addr);
        std::memcpy(&target, &in6, sizeof in6);
    }
}

size_t addressLength(int family) {
    return family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr);
}

// The first address of an interface that is up, of the wanted family.
void interfaceAddress(unsigned index, int family, sockaddr& source) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw std::runtime_error("sysctl error");
    // Frees the list on every way out, the throw at the end included.
    std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> guard(list, freeifaddrs);
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // getifaddrs lists an interface once per address, and an entry may have no address at all.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != family) continue;
        if ((entry->ifa_flags & IFF_UP) == 0 || if_nametoindex(entry->ifa_name) != index) continue;
        if (family == AF_INET)
            writeAddress(family, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, source);
        else
            writeAddress(family, &reinterpret_cast<sockaddr_in6*>(entry->ifa_addr)->sin6_addr, source);
        return;
    }
    throw SocketAddress::no_best_source_error();
}

}  // namespace

// What one reply said about a route. Addresses are in network byte order, IPv4 using the first 4
// bytes, and count only when their flag is set; outInterface 0 means that none was named.
struct NetlinkSocket::Route {
    int family = 0;
    bool found = false;
    bool hasSource = false;
    bool hasGateway = false;
    unsigned char source[16]{};
    unsigned char gateway[16]{};
    unsigned outInterface = 0;
};

namespace {

// Route is private to NetlinkSocket, so this free function gets its fields as separate references.
// It sets flags but does not clear them, which is why callers pass a fresh Route.
void readRoute(const nlmsghdr& message, int family, bool& found, unsigned char* source, bool& hasSource,
               unsigned char* gateway, bool& hasGateway, unsigned& oif) {
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(&message));
    int length = static_cast<int>(RTM_PAYLOAD(&message));
    // An address attribute of any other length is skipped, so the copies below stay within the
    // 16-byte arrays.
    const size_t want = addressLength(family);
    found = true;
    for (const rtattr* attribute = RTM_RTA(route); RTA_OK(attribute, length);
         attribute = RTA_NEXT(attribute, length)) {
        const size_t size = RTA_PAYLOAD(attribute);
        if (attribute->rta_type == RTA_PREFSRC && size == want) {
            std::memcpy(source, RTA_DATA(attribute), want);
            hasSource = true;
        } else if (attribute->rta_type == RTA_GATEWAY && size == want) {
            std::memcpy(gateway, RTA_DATA(attribute), want);
            hasGateway = true;
        } else if (attribute->rta_type == RTA_OIF && size == sizeof(int)) {
            int index = 0;
            std::memcpy(&index, RTA_DATA(attribute), sizeof index);
            oif = static_cast<unsigned>(index);
        }
    }
}

}  // namespace

NetlinkSocket::NetlinkSocket() {
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_fd < 0) throw std::runtime_error("netlink connection error");
    // nl_pid stays 0, so bind lets the kernel choose a unique port id, which getsockname then
    // reads back.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t size = sizeof local;
    // The kernel is quick to answer; the timeout only keeps a lost answer from hanging the caller.
    timeval timeout{2, 0};
    if (setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here.
        close(m_fd);
        throw std::runtime_error("netlink connection error");
    }
    m_portId = local.nl_pid;
}

NetlinkSocket::~NetlinkSocket() {
    close(m_fd);
}

void NetlinkSocket::talk(nlmsghdr& request, const std::function<bool(const nlmsghdr&)>& onReply) {
    // A new number per request lets the loop below drop messages left over from an earlier
    // question.
    request.nlmsg_seq = ++m_seq;
    request.nlmsg_pid = m_portId;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(m_fd, &request, request.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
        0) {
        if (errno == ESRCH) throw SocketAddress::no_best_source_error();
        throw std::runtime_error("netlink send socket");
    }
    std::vector<char> buffer(kReceiveBuffer);
    for (int receives = 0; receives < kMaxReceives; ++receives) {
        // MSG_TRUNC makes recv return the datagram's real length even when it exceeds the buffer,
        // which is how the size check below notices a cut one.
        const ssize_t received = recv(m_fd, buffer.data(), buffer.size(), MSG_TRUNC);
        if (received < 0 && errno == EINTR) {
            // Cancels the loop's increment, so interrupted calls do not use up the limit.
            --receives;
            continue;
        }
        // The receive timeout ends up here too.
        if (received <= 0) throw std::runtime_error("netlink receive error");
        if (static_cast<size_t>(received) > buffer.size())
            throw std::runtime_error("netlink response too large");
        int left = static_cast<int>(received);
        for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data());;
             message = NLMSG_NEXT(message, left)) {
            // NLMSG_NEXT subtracts the padded length, so left can drop below zero after an
            // unpadded last message.
            if (left <= 0) break;
            // Must precede any use of the message: a length of 0, for instance, would keep the
            // walk on the same spot for good.
            if (left < static_cast<int>(sizeof(nlmsghdr)) || message->nlmsg_len < sizeof(nlmsghdr) ||
                message->nlmsg_len > static_cast<unsigned>(left))
                throw std::runtime_error("netlink malformed message");
            if (message->nlmsg_seq != m_seq || message->nlmsg_pid != m_portId) continue;
            // Ends a dump, possibly without onReply having been called; the caller's route then
            // stays not found.
            if (message->nlmsg_type == NLMSG_DONE) return;
            if (message->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
                if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                    throw std::runtime_error("netlink malformed message");
                // Code 0 is an acknowledgement; failures arrive as negative errno values, so -101
                // becomes 101, ENETUNREACH.
                if (error->error == 0) return;
                const int code = -error->error;
                // These codes mean that no route exists, so callers see the same error as when
                // bestSource finds nothing.
                if (code == ESRCH || code == ENETUNREACH || code == EHOSTUNREACH)
                    throw SocketAddress::no_best_source_error();
                throw std::runtime_error("netlink receive error");
            }
            if (!onReply(*message)) return;
        }
    }
    throw std::runtime_error("netlink response too large");
}

NetlinkSocket::Route NetlinkSocket::routeTo(const sockaddr& target) {
    const int family = target.sa_family;
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.route.rtm_family = static_cast<unsigned char>(family);
    // A full-length prefix asks about this single host.
    request.route.rtm_dst_len = family == AF_INET ? 32 : 128;
    if (family == AF_INET)
        addAttribute(request, RTA_DST, &reinterpret_cast<const sockaddr_in&>(target).sin_addr, 4);
    else
        addAttribute(request, RTA_DST, &reinterpret_cast<const sockaddr_in6&>(target).sin6_addr, 16);
    Route route;
    route.family = family;
    talk(request.header, [&](const nlmsghdr& message) {
        if (message.nlmsg_type != RTM_NEWROUTE) return true;
        readRoute(message, family, route.found, route.source, route.hasSource, route.gateway,
                  route.hasGateway, route.outInterface);
        // Stops at the first route, since no NLMSG_DONE follows a single answer and waiting for
        // one would run into the timeout.
        return false;
    });
    return route;
}

NetlinkSocket::Route NetlinkSocket::defaultRoute(int family) {
    RouteRequest request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.route.rtm_family = static_cast<unsigned char>(family);
    Route route;
    route.family = family;
    talk(request.header, [&](const nlmsghdr& message) {
        // The first match is kept; later entries are only read past.
        if (message.nlmsg_type != RTM_NEWROUTE || route.found) return true;
        const auto* entry = static_cast<const rtmsg*>(NLMSG_DATA(&message));
        // Prefix length 0 matches every destination, which makes an entry a default route. The
        // table and type tests leave out other tables and entries such as blackhole or unreachable
        // routes.
        if (entry->rtm_family != family || entry->rtm_dst_len != 0 || entry->rtm_table != RT_TABLE_MAIN ||
            entry->rtm_type != RTN_UNICAST)
            return true;
        readRoute(message, family, route.found, route.source, route.hasSource, route.gateway,
                  route.hasGateway, route.outInterface);
        // A dump must be read to its end before the socket can carry another question.
        return true;
    });
    return route;
}

void NetlinkSocket::bestSource(const sockaddr& target, sockaddr& source) {
    const int family = target.sa_family;
    if (family != AF_INET && family != AF_INET6) throw SocketAddress::unknown_family_error();
    // The wildcard address stands for "wherever the default route leads".
    const bool wildcard = isAnyAddress(target);
    // Large enough for both families; only the family's own size is copied, as the target may be
    // no longer than that.
    sockaddr_storage next{};
    std::memcpy(&next, &target, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    for (int question = 0; question < kMaxRouteQuestions; ++question) {
        // Only the first question of a wildcard look-up reads the default route; after it, next
        // holds the gateway.
        const Route route = (wildcard && question == 0) ? defaultRoute(family)
                                                        : routeTo(reinterpret_cast<const sockaddr&>(next));
        if (!route.found) break;
        if (route.hasSource) {
            writeAddress(family, route.source, source);
            return;
        }
        // Tested before the interface, because a gateway route usually names one too, and its
        // first address need not be the one used toward the gateway.
        if (route.hasGateway && wildcard && question == 0) {
            writeAddress(family, route.gateway, reinterpret_cast<sockaddr&>(next));
            continue;
        }
        if (route.outInterface != 0) {
            interfaceAddress(route.outInterface, family, source);
            return;
        }
        break;
    }
    // Reached when no route was found or the route named neither a source nor an interface.
    throw SocketAddress::no_best_source_error();
}

}  // namespace quorvant::util
