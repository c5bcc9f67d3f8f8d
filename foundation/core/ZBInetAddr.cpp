/*
 * Converts IP addresses, alone or with a port, between text and four 32-bit words, and works on
 * their bits. An IPv4 address lives in the same words as an IPv6 one, with 0xFFFF in words[2] and
 * the address in words[3]. Readers advance a copy of the cursor and move the caller's only on
 * success, so another form can be tried from the same place. Writers go through a bounded Writer
 * that drops what does not fit, and the append functions of ZBMutableData build on them.
 */
#include "ZBInetAddr.h"

#include "ZBData.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

ZBInetAddr const ZBInetAddr::empty{};
ZBInetPair const ZBInetPair::empty{};
ZTStringConst const ZTInetPair::ID{"ZTInetPair"};
// Statics in one source file are initialised from top to bottom, so this must stay below the ID it
// reads.
static ZTString const* const loadTimeInetID = ZTInetPair::ID.get();

namespace {

// Readers are bounded by the real end of the text: a NUL always ends it, and an explicit end
// pointer only narrows that further.
bool more(char const* p, char const* end) {
    // The bound is tested before the byte is read, so *p is not touched at end.
    return (!end || p < end) && *p;
}

// The text may be a slice of a larger buffer with no NUL after it, so a keyword is matched only
// as far as the bound lets us look.
bool startsWith(char const* p, char const* end, char const* word) {
    for (; *word; ++p, ++word)
        if (!more(p, end) || *p != *word) return false;
    return true;
}

void skipBlanks(char const*& p, char const* end) {
    while (more(p, end) && (*p == ' ' || *p == '\t')) ++p;
}

// Stops at end without reporting it and adds no NUL; each user terminates the text itself when p
// is still below end.
struct Writer {
    char* p;
    char* end;
    void put(char c) {
        if (p < end) *p++ = c;
    }
    void puts(char const* s) {
        while (*s) put(*s++);
    }
    // Digits come out lowest first and are then reversed: 0x1a2 fills t with 2, a, 1 and prints
    // 1a2. The do loop makes zero print as 0. Five digits is the limit of t, and 16-bit groups
    // need at most four.
    void hex(unsigned v) {
        char t[5];
        int n = 0;
        do {
            t[n++] = ZTHexDigitsLowerCase[v & 15];
            v >>= 4;
        } while (v);
        while (n) put(t[--n]);
    }
};

}  // namespace

void ZBInetV6::setIPv4(unsigned address) {
    words[0] = words[1] = 0;
    words[2] = address ? 0xFFFF : 0;
    words[3] = address;
}

bool ZBInetV6::readV4FromText(char const*& cursor, char const* end, unsigned& address) {
    char const* p = cursor;
    skipBlanks(p, end);
    bool bracket = more(p, end) && *p == '[';
    if (bracket) ++p;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        if (i) {
            if (!more(p, end) || *p != '.') return false;
            ++p;
        }
        // Blanks may precede a number but not a dot: "10. 0.0.1" is read, "10 .0.0.1" is refused.
        skipBlanks(p, end);
        if (!more(p, end) || *p < '0' || *p > '9') return false;
        unsigned n = 0;
        while (more(p, end) && *p >= '0' && *p <= '9') {
            n = n * 10 + unsigned(*p++ - '0');
            // Testing after every digit keeps n at 2559 or less, so a long row of digits cannot
            // overflow.
            if (n > 255) return false;
        }
        v = (v << 8) | n;
    }
    if (bracket) {
        skipBlanks(p, end);
        if (!more(p, end) || *p != ']') return false;
        ++p;
    }
    address = v;
    cursor = p;
    return true;
}

// Collects 16-bit groups, notes where "::" stood, and fills the gap at the end. For fe80::1 the
// groups are fe80, a placeholder and 1, with run = 1 and n = 3. One tail group then moves to
// position 7, giving words 0xFE800000, 0, 0, 1.
bool ZBInetV6::readFromText(char const*& cursor, char const* end) {
    char const* p = cursor;
    if (startsWith(p, end, "v6.") && (!end || end - p >= 4)) return readFromTextDotted(cursor, end);
    skipBlanks(p, end);
    bool bracket = more(p, end) && *p == '[';
    if (bracket) ++p;
    // The ninth slot takes the group that overruns, because n is checked only after the group is
    // stored.
    unsigned groups[9] = {0};
    int n = 0, run = -1;
    char const* groupStart = p;
    for (;;) {
        skipBlanks(p, end);
        if (more(p, end) && *p == ':') {
            // A second "::" is refused, since the zeros could not be divided between the two gaps.
            if (run >= 0) return false;
            if (n == 0) {
                ++p;
                if (!more(p, end) || *p != ':') return false;
            }
            ++p;
            run = n;
            groups[n++] = 0;
            if (n > 8) return false;
            skipBlanks(p, end);
            // "::" may end the address, as in "fe80::", so anything but a hex digit here finishes
            // the groups.
            if (!more(p, end) || ZTHexValue(*p) < 0) break;
            continue;
        }
        groupStart = p;
        unsigned v = 0;
        int d;
        while (more(p, end) && (d = ZTHexValue(*p)) >= 0) {
            // Stops growing once past 16 bits. The largest value is 0xFFFFF, still recognisably
            // too big, so many digits cannot wrap round to a valid group.
            if (v <= 0xFFFF) v = v * 16 + unsigned(d);
            ++p;
        }
        // A dotted IPv4 tail is re-read below; only a plain group is limited to 16 bits.
        if (v > 0xFFFF && !(more(p, end) && *p == '.')) return false;
        groups[n++] = v & 0xFFFF;
        if (n > 8) return false;
        skipBlanks(p, end);
        if (more(p, end) && *p == '.') {
            unsigned v4;
            // The digits were taken as hex, so "192" became 0x192; reading again from groupStart
            // gives the decimal value.
            char const* q = groupStart;
            if (!readV4FromText(q, end, v4)) return false;
            p = q;
            if (n == 1 && run < 0) {
                if (bracket) {
                    skipBlanks(p, end);
                    if (!more(p, end) || *p != ']') return false;
                    ++p;
                }
                setIPv4(v4);
                cursor = p;
                return true;
            }
            groups[n - 1] = v4 >> 16;
            groups[n++] = v4 & 0xFFFF;
            if (n > 8) return false;
            break;
        }
        if (more(p, end) && *p == ':') {
            if (more(p + 1, end) && p[1] == ':') {
                ++p;  // the separator; the next loop step sees the second ":" as the zero run
                continue;
            }
            ++p;
            // A colon after the eighth group is an error, so a port can follow a full IPv6 address
            // only when that is in brackets.
            if (n >= 8) return false;
            continue;
        }
        break;
    }
    // The placeholder group of "::" counts: a compressed form of eight groups has a ninth.
    if (run >= 0 && n >= 8) return false;
    if (n < 8) {
        if (run < 0) return false;
        int tail = n - run - 1;
        unsigned out[8] = {0};
        for (int i = 0; i < run; ++i) out[i] = groups[i];
        for (int i = 0; i < tail; ++i) out[8 - tail + i] = groups[run + 1 + i];
        // The expanded form is built in out because the old and new positions of the tail can
        // overlap.
        std::memcpy(groups, out, sizeof out);
    }
    if (bracket) {
        skipBlanks(p, end);
        if (!more(p, end) || *p != ']') return false;
        ++p;
    }
    for (int i = 0; i < 4; ++i) words[i] = (groups[2 * i] << 16) | groups[2 * i + 1];
    cursor = p;
    return true;
}

// The whole text must be an address. Text left over resets the object, while a failure inside
// readFromText leaves its former value.
bool ZBInetV6::readFromString(char const* text) {
    if (!text) return false;
    char const* p = text;
    if (!readFromText(p, nullptr)) return false;
    if (*p) {
        *this = ZBInetV6();
        return false;
    }
    return true;
}

bool ZBInetV6::readFromTextDotted(char const*& cursor, char const* end) {
    char const* p = cursor;
    if (more(p, end) && *p >= '0' && *p <= '9') {
        unsigned v4;
        if (!readV4FromText(p, end, v4)) return false;
        setIPv4(v4);
        cursor = p;
        return true;
    }
    if (!startsWith(p, end, "v6")) return false;
    p += 2;
    unsigned groups[8];
    for (unsigned& g : groups) {
        if (!more(p, end) || *p != '.') return false;
        ++p;
        unsigned v = 0;
        int d, digits = 0;
        // "v" is not a hex digit, so the group loop cannot run into the closing ".v6".
        while (more(p, end) && (d = ZTHexValue(*p)) >= 0) {
            v = v * 16 + unsigned(d);
            if (v > 0xFFFF) return false;
            ++p;
            ++digits;
        }
        if (!digits) return false;
        g = v;
    }
    if (!startsWith(p, end, ".v6")) return false;
    p += 3;
    for (int i = 0; i < 4; ++i) words[i] = (groups[2 * i] << 16) | groups[2 * i + 1];
    cursor = p;
    return true;
}

char* ZTInetAddressV4ToString(unsigned address, char* buffer, unsigned long size, unsigned short const* port,
                              bool brackets) {
    char* end = buffer + size;
    Writer w{buffer, end};
    if (size > 4) {
        if (brackets) w.put('[');
        for (int i = 0; i < 4; ++i) {
            if (end - w.p <= 5) break;
            if (i) w.put('.');
            char t[4];
            unsigned v = (address >> (24 - 8 * i)) & 0xFF;
            int n = 0;
            do {
                t[n++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
            while (n) w.put(t[--n]);
        }
        if (brackets) w.put(']');
        if (port && end - w.p > 3) {
            w.put(':');
            char t[6];
            unsigned v = *port;
            int n = 0;
            do {
                t[n++] = static_cast<char>('0' + v % 10);
                v /= 10;
            } while (v);
            while (n) w.put(t[--n]);
        }
    }
    if (w.p < end) *w.p = 0;
    return w.p;
}

char* ZBInetV6::writeToText(char* buffer, unsigned long size, bool brackets) const {
    if (isIPv4()) return ZTInetAddressV4ToString(words[3], buffer, size, nullptr, brackets);
    Writer w{buffer, buffer + size};
    if (brackets) w.put('[');
    unsigned g[8];
    for (int i = 0; i < 4; ++i) {
        g[2 * i] = words[i] >> 16;
        g[2 * i + 1] = words[i] & 0xFFFF;
    }
    // The first run of two or more zero groups is compressed (not the longest one), which peers that
    // compare texts expect from this system.
    int runStart = -1, runEnd = -1;
    for (int i = 0; i < 8 && runStart < 0; ++i) {
        if (g[i] == 0 && i + 1 < 8 && g[i + 1] == 0) {
            runStart = i;
            runEnd = i;
            while (runEnd < 8 && g[runEnd] == 0) ++runEnd;
        }
    }
    // With groups 2001:db8:0:0:1:0:0:1 the run is 2 to 4, and the result is 2001:db8::1:0:0:1.
    for (int i = 0; i < 8; ++i) {
        if (i == runStart) {
            w.puts("::");
            // The loop's own increment then lands on runEnd, whose colon "::" has already
            // supplied.
            i = runEnd - 1;
            continue;
        }
        if (i > 0 && i != runEnd) w.put(':');
        w.hex(g[i]);
    }
    if (brackets) w.put(']');
    if (w.p < w.end) *w.p = 0;  // terminated when there is room
    return w.p;
}

// Returns the start of the buffer, unlike writeToText, which returns the end of the text. fe80::1
// becomes v6.fe80.0.0.0.0.0.0.1.v6.
char const* ZBInetV6::writeToTextDotted(char* buffer, unsigned long size) const {
    if (isIPv4()) {
        ZTInetAddressV4ToString(words[3], buffer, size, nullptr, false);
        return buffer;
    }
    char* end = buffer + size;
    Writer w{buffer, end};
    w.puts("v6");
    for (int i = 0; i < 8; ++i) {
        if (end - w.p < 4) break;
        w.put('.');
        w.hex(i % 2 ? words[i / 2] & 0xFFFF : words[i / 2] >> 16);
    }
    // A text cut short by the buffer lacks this ending, and readFromTextDotted then refuses it.
    if (end - w.p >= 4) w.puts(".v6");
    if (w.p < end) *w.p = 0;
    return buffer;
}

bool ZBInetV6::hasLowerBits(unsigned n) const {
    for (int k = 3; k >= 0 && n; --k) {
        unsigned take = n > 32 ? 32 : n;
        // A full word is handled apart because shifting a 32-bit value by 32 is undefined. For n =
        // 40 the loop tests all of words[3], then the low 8 bits of words[2].
        uint32_t mask = take == 32 ? 0xFFFFFFFFu : ((1u << take) - 1);
        if (words[k] & mask) return true;
        n -= take;
    }
    return false;
}

void ZBInetV6::setLowerBits(unsigned n) {
    for (int k = 3; k >= 0 && n; --k) {
        unsigned take = n > 32 ? 32 : n;
        words[k] |= take == 32 ? 0xFFFFFFFFu : ((1u << take) - 1);
        n -= take;
    }
}

// Bits are counted over all 128, so an IPv4 /24 network needs n = 8. Going above 32 would also
// clear bits of the 0xFFFF marker in words[2].
void ZBInetV6::clearLowerBits(unsigned n) {
    for (int k = 3; k >= 0 && n; --k) {
        unsigned take = n > 32 ? 32 : n;
        words[k] &= take == 32 ? 0u : ~((1u << take) - 1);
        n -= take;
    }
}

// XOR leaves the differing bits and the mask keeps those that count. Final bytes 1 and 9 differ by
// 8, which a last mask word of 0xFFFFFF00 removes.
bool ZBInetV6::equalsWithMask(ZBInetV6 const& other, ZBInetV6 const& mask) const {
    for (int i = 0; i < 4; ++i)
        if ((words[i] ^ other.words[i]) & mask.words[i]) return false;
    return true;
}

bool ZBInetPair::readFromText(char const*& cursor, char const* end) {
    char const* p = cursor;
    if (!address.readFromText(p, end)) return false;
    char const* q = p;
    skipBlanks(q, end);
    // Without a colon the address alone is a success, and port keeps the value it had before the
    // call.
    if (!more(q, end) || *q != ':') {
        cursor = p;
        return true;
    }
    ++q;
    unsigned v = 0;
    int digits = 0;
    // Stopping at 65536 or more keeps v small enough not to overflow; the test below then refuses
    // it.
    while (more(q, end) && *q >= '0' && *q <= '9' && v < 65536) {
        v = v * 10 + unsigned(*q++ - '0');
        ++digits;
    }
    if (!digits || v >= 65536) {
        *this = ZBInetPair();
        return false;
    }
    port = static_cast<uint16_t>(v);
    skipBlanks(q, end);
    cursor = q;
    return true;
}

bool ZBInetPair::readFromString(char const* text) {
    if (!text) return false;
    char const* p = text;
    return readFromText(p, nullptr) && !*p;
}

// Brackets are always written, so the port's colon cannot be taken for part of an IPv6 address:
// [fe80::1]:80. Port 0 is written as :0.
char* ZBInetPair::writeToText(char* buffer, unsigned long size) const {
    char* p = address.writeToText(buffer, size, true);
    Writer w{p, buffer + size};
    w.put(':');
    char t[6];
    unsigned v = port;
    int n = 0;
    do {
        t[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    while (n) w.put(t[--n]);
    if (w.p < w.end) *w.p = 0;
    return w.p;
}

char* ZBInetPair::writeToTextOptPort(char* buffer, unsigned long size) const {
    char* p = address.writeToText(buffer, size, true);
    if (port && buffer + size - p >= 3) return writeToText(buffer, size);
    return p;
}

void ZBMutableData::appendInetAddr(ZBInetAddr const& addr, bool brackets) {
    // The longest IPv6 text is 39 characters, 41 with brackets, so 64 bytes leave room to spare.
    char text[64];
    char* e = addr.writeToText(text, sizeof text, brackets);
    appendBytes(text, static_cast<unsigned long>(e - text));
}

void ZBMutableData::appendInetAddrV6Brackets(ZBInetAddr const& addr) {
    appendInetAddr(addr, !addr.isIPv4());
}

void ZBMutableData::appendInetPair(ZBInetPair const& pair, bool brackets) {
    appendInetAddr(static_cast<ZBInetAddr const&>(pair.address), brackets);
    // Port 0 counts as no port and is left out.
    if (pair.port) {
        appendSymbol(':');
        appendNumber(pair.port);
    }
}

ZTString const* ZTInetPair::classID() const {
    return ID;
}

bool ZTInetPair::isEqualTo(ZTObject const* other) const {
    // The class must be checked before the cast below, which does no checking itself.
    if (!other || other->classID() != ID.get()) return false;
    auto const* o = static_cast<ZTInetPair const*>(other);
    return o->port == port && o->address == address;
}

void ZTInetPair::dumpAsText(ZBMutableData& out) const {
    out.appendCString("#I");
    out.appendInetPair(*this, true);
}
