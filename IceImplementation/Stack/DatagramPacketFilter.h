#pragma once

class DatagramPacket;

// Decides which datagrams of a shared socket a child socket wants.
class DatagramPacketFilter {
  public:
    virtual ~DatagramPacketFilter() = default;
    virtual bool Accept(DatagramPacket* packet) = 0;
    virtual bool Equals(const DatagramPacketFilter& other) const = 0;
};
