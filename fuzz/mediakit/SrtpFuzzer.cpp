// A datagram through the kit's SRTP/SRTCP receive side, with one fixed key. The first byte
// chooses the tag (80 or 32 bits) and what the rest is: a protected RTP or RTCP packet for the
// inbound session, or a plain one that the outbound session protects first, so that the inbound
// side must give back exactly what was sent. The seeds were protected under this key.
#include "FixedKey.h"
#include "srtp/SrtpSession.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kv::mediakit::srtp::KeyRecord;
using kv::mediakit::srtp::SrtpSession;

namespace {

constexpr size_t kMaxDatagram = 2048;  // the channels' receive buffers

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size - 1 > kMaxDatagram) return 0;
    const uint8_t mode = data[0];
    const bool rtcp = mode & 1, roundTrip = mode & 2, shortTag = mode & 4;
    const KeyRecord key = kv::fuzz::fixedSrtpKey(shortTag);
    std::string error;
    auto in = SrtpSession::create(key, SrtpSession::Direction::Inbound, error);
    check(in != nullptr);

    int len = int(size - 1);
    if (!roundTrip) {
        // Exactly the datagram, so that a read past its end is caught.
        std::vector<uint8_t> buf(data + 1, data + size);
        const bool ok = rtcp ? in->unprotectRtcp(buf.data(), len) : in->unprotectRtp(buf.data(), len);
        if (ok) check(len >= 0 && size_t(len) <= size - 1);
        return 0;
    }
    std::vector<uint8_t> buf(size - 1 + kv::mediakit::srtp::kMaxTrailer);
    std::memcpy(buf.data(), data + 1, size - 1);
    auto out = SrtpSession::create(key, SrtpSession::Direction::Outbound, error);
    check(out != nullptr);
    if (!(rtcp ? out->protectRtcp(buf.data(), len) : out->protectRtp(buf.data(), len))) return 0;
    check(len >= int(size - 1) && len <= int(size - 1) + kv::mediakit::srtp::kMaxTrailer);
    check(rtcp ? in->unprotectRtcp(buf.data(), len) : in->unprotectRtp(buf.data(), len));
    check(size_t(len) == size - 1 && std::memcmp(buf.data(), data + 1, size - 1) == 0);
    return 0;
}
