#pragma once

#include <cstdint>
#include <functional>

#include <sys/socket.h>

struct nlmsghdr;

namespace quorvant::util {

// A routing socket (rtnetlink) for one source-address look-up.
class NetlinkSocket {
  public:
    NetlinkSocket();
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    // Writes into `source` the local address (port 0) used toward `target`.
    void bestSource(const sockaddr& target, sockaddr& source);

  private:
    struct Route;
    Route routeTo(const sockaddr& target);
    Route defaultRoute(int family);
    // Sends `request` and hands every reply message that answers it to `onReply` until that
    // returns false or the kernel ends a dump.
    void talk(nlmsghdr& request, const std::function<bool(const nlmsghdr&)>& onReply);

    int m_fd = -1;
    uint32_t m_portId = 0;
    uint32_t m_seq = 0;
};

}  // namespace quorvant::util
