// IP addresses as 16 bytes (IPv4 stored IPv4-mapped), address-and-port pairs, their text forms.
#pragma once

#include "ZTObject.h"

// Holds an address as four 32-bit words and keeps no record of its family, which isIPv4 derives
// from their values. The words are public and start at zero, so a default-constructed address is
// the zero address.
class ZBInetV6 {
  public:
    bool isIPv4() const {
        // The test compares word values, so words[2] must hold the number 0xFFFF whatever the
        // machine's byte order. All-zero words pass the second half, so a fresh address answers
        // true to both isIPv4 and isZero.
        return (words[0] == 0 && words[1] == 0 && words[2] == 0xFFFF) ||
               (words[2] == 0 && words[3] == 0 && words[0] == 0 && words[1] == 0);
    }
    bool isZero() const { return !(words[0] | words[1] | words[2] | words[3]); }
    void setIPv4(unsigned address);
    bool readFromText(char const*& cursor, char const* end);
    bool readFromString(char const* text);
    bool readFromTextDotted(char const*& cursor, char const* end);
    static bool readV4FromText(char const*& cursor, char const* end, unsigned& address);
    char* writeToText(char* buffer, unsigned long size, bool brackets) const;
    char const* writeToTextDotted(char* buffer, unsigned long size) const;
    bool hasLowerBits(unsigned n) const;
    void setLowerBits(unsigned n);
    void clearLowerBits(unsigned n);
    bool equalsWithMask(ZBInetV6 const& other, ZBInetV6 const& mask) const;
    // The comparison is exact: words 0, 0, 0xFFFF, 0 and four zero words both count as IPv4, yet
    // they are not equal here.
    bool operator==(ZBInetV6 const& o) const {
        return words[0] == o.words[0] && words[1] == o.words[1] && words[2] == o.words[2] &&
               words[3] == o.words[3];
    }
    uint32_t words[4] = {0, 0, 0, 0};
};

class ZBInetAddr : public ZBInetV6 {
  public:
    static ZBInetAddr const empty;
};

// Alternative address record passed beside an address by the session-description writer; nothing
// beyond its leading 16-byte address is read.
class ZBInet46Addr : public ZBInetV6 {};

class ZBInetPair {
  public:
    bool readFromText(char const*& cursor, char const* end);
    bool readFromString(char const* text);
    char* writeToText(char* buffer, unsigned long size) const;
    char* writeToTextOptPort(char* buffer, unsigned long size) const;
    ZBInetV6 address;
    uint16_t port = 0;
    static ZBInetPair const empty;
};

class ZTInetPair : public ZTObject, public ZBInetPair {
  public:
    // The pair is copied into the ZBInetPair base, so later changes to the caller's pair do not
    // reach this object.
    explicit ZTInetPair(ZBInetPair const& pair, autoreleaseMode mode = modeRetained)
        : ZTObject(mode), ZBInetPair(pair) {}
    ZTString const* classID() const override;
    bool isEqualTo(ZTObject const* other) const override;
    bool isOfBasicOnly() const override { return true; }
    void dumpAsText(ZBMutableData& out) const override;
    static ZTStringConst const ID;
    static ZTInetPair* readFromText(char const*& cursor, char const* end, bool multiLine,
                                    ZTString const*& error, autoreleaseMode mode);
    static ZTInetPair* readFromCString(char const*& cursor, ZTString const*& error, autoreleaseMode mode);
};

char* ZTInetAddressV4ToString(unsigned address, char* buffer, unsigned long size, unsigned short const* port,
                              bool brackets);
