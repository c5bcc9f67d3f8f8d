// A range of UDP ports held by this process, as another program on the machine would hold them: each
// port bound on every IPv4 address, so that a bind of it on any one address is refused.
#pragma once

#include <cstdint>
#include <vector>

namespace kvsupport {

class HeldUdpPorts {
  public:
    // Binds every port from `first` to `last`, both included. A port that another program holds
    // already is as busy for the code under test, so it only counts as not held by us.
    HeldUdpPorts(uint16_t first, uint16_t last);
    ~HeldUdpPorts();
    HeldUdpPorts(const HeldUdpPorts&) = delete;
    HeldUdpPorts& operator=(const HeldUdpPorts&) = delete;

    // How many of the range's ports this object holds.
    int held() const { return int(m_sockets.size()); }

  private:
    std::vector<int> m_sockets;
};

}  // namespace kvsupport
