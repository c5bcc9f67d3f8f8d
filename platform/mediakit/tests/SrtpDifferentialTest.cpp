// Our SRTP/SRTCP against libsrtp, packet for packet: the same packets given to both must come out
// byte for byte the same, and both must refuse the same ones (replays, packets too old for the
// window, forged or damaged tags, broken headers), across sequence-number rollovers, with
// several sources in one session, both tag lengths and every security level.
#include "srtp/SrtpSession.h"

#include <gtest/gtest.h>
#include <srtp2/srtp.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

using kv::mediakit::srtp::KeyRecord;
using kv::mediakit::srtp::kMaxTrailer;
using kv::mediakit::srtp::SrtpSession;

namespace {

using Bytes = std::vector<uint8_t>;

// libsrtp set up as the kit's sessions were before they ran the transform themselves.
class Reference {
  public:
    // Sets up one libsrtp session for one direction from the same key record our session gets, so
    // that any difference in output comes from the transform and not from the setup.
    Reference(const KeyRecord& k, bool outbound) {
        // The function-local static runs srtp_init once per process, before the first srtp_create;
        // later instances only look at the stored outcome.
        static const bool ready = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(ready);
        srtp_policy_t policy;
        // Zeroing also leaves allow_repeat_tx off, so libsrtp's sender refuses a sequence number
        // it has already protected, which the protect test relies on for its refusals.
        std::memset(&policy, 0, sizeof policy);
        if (k.authTagLength == 4) {
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&policy.rtp);
        } else {
            srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        }
        // SRTCP keeps the 10-byte tag even when authTagLength is 4; only the RTP tag is shortened.
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
        // Level 1 encrypts only, level 2 authenticates only, and any other value does both.
        const srtp_sec_serv_t services = k.securityLevel == 1   ? sec_serv_conf
                                         : k.securityLevel == 2 ? sec_serv_auth
                                                                : sec_serv_conf_and_auth;
        // The policy setters above fill in sec_serv themselves, so the level has to be written
        // after them.
        policy.rtp.sec_serv = services;
        policy.rtcp.sec_serv = services;
        // A wildcard SSRC lets one session carry all of Traffic's sources, each with its own
        // rollover counter and replay window.
        policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
        uint8_t key[30];
        std::memcpy(key, k.key, sizeof key);
        policy.key = key;
        // Traffic steps back by up to 199, so late packets fall on both sides of this window. Our
        // session has to keep the same width, or the two would disagree on them.
        policy.window_size = 128;
        EXPECT_EQ(srtp_create(&session_, &policy), srtp_err_status_ok);
    }
    ~Reference() { srtp_dealloc(session_); }
    // The destructor frees session_, so a copy would free it twice.
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;

    // Works in place: len goes in as the packet's size and comes out as the new one, and the
    // buffer needs room behind the packet for the trailer. Every libsrtp error becomes false, so
    // the tests compare whether a packet is refused, not why.
    bool protect(bool rtcp, uint8_t* p, int& len) {
        return (rtcp ? srtp_protect_rtcp(session_, p, &len) : srtp_protect(session_, p, &len)) ==
               srtp_err_status_ok;
    }
    bool unprotect(bool rtcp, uint8_t* p, int& len) {
        return (rtcp ? srtp_unprotect_rtcp(session_, p, &len) : srtp_unprotect(session_, p, &len)) ==
               srtp_err_status_ok;
    }

  private:
    srtp_t session_ = nullptr;
};

// Gives the RTP and RTCP methods one signature, so that run can take either direction as a
// function pointer.
bool protect(SrtpSession& s, bool rtcp, uint8_t* p, int& len) {
    return rtcp ? s.protectRtcp(p, len) : s.protectRtp(p, len);
}
bool unprotect(SrtpSession& s, bool rtcp, uint8_t* p, int& len) {
    return rtcp ? s.unprotectRtcp(p, len) : s.unprotectRtp(p, len);
}

// bytes stays empty after a refusal, so two refusals compare equal whatever each side left in its
// buffer.
struct Result {
    bool ok = false;
    Bytes bytes;
    bool operator==(const Result&) const = default;
};

// Plain packets of one of a few sources: RTP with CSRCs and header extensions now and then,
// RTCP as a sender report head with a random body. The sequence numbers wander forward with
// gaps, step back, repeat and cross 65535 several times.
class Traffic {
  public:
    explicit Traffic(uint32_t seed) : rng_(seed) {
        // Starts each source between 65236 and 65435, at most 300 below the wrap, so the first
        // rollover comes early in the run.
        for (auto& s : seq_) s = uint16_t(65536 - 300 + int(rng_() % 200));
    }

    Bytes next(bool rtcp) {
        const size_t source = rng_() % 3;
        Bytes p;
        if (rtcp) {
            p = {0x80, 200, 0, 6};
            p.resize(8 + 4 * (rng_() % 12));
        } else {
            const int cc = rng_() % 5 == 0 ? int(rng_() % 3) : 0;
            const bool ext = rng_() % 6 == 0;
            const int extWords = int(rng_() % 3);
            // Room for the 12-byte fixed header, 4 bytes per CSRC and the extension: two CSRCs and
            // one extension word make 12 + 8 + 4 + 4 = 28.
            p.resize(size_t(12 + 4 * cc + (ext ? 4 + 4 * extWords : 0)));
            p[0] = uint8_t(0x80 | (ext ? 0x10 : 0) | cc);
            p[1] = uint8_t(rng_() % 128);
            const uint16_t seq = step(source);
            p[2] = uint8_t(seq >> 8);
            p[3] = uint8_t(seq);
            for (size_t i = 4; i < 8; ++i) p[i] = uint8_t(rng_());
            if (ext) {
                const size_t at = size_t(12 + 4 * cc);
                p[at + 2] = 0;
                p[at + 3] = uint8_t(extWords);
            }
            p.resize(p.size() + rng_() % 300);
        }
        const size_t ssrcAt = rtcp ? 4 : 8;
        for (size_t i = 0; i < 4; ++i) p[ssrcAt + i] = uint8_t(kSources[source] >> (24 - 8 * i));
        for (size_t i = rtcp ? 8 : ssrcAt + 4; i < p.size(); ++i) {
            if (i >= 12 + 4 * size_t(p[0] & 0x0f) || rtcp) p[i] = uint8_t(rng_());
        }
        return p;
    }

    // The tests draw their own choices from this generator too, so a single seed fixes the packets
    // and the damage alike and a failing packet number can be reproduced.
    std::mt19937& rng() { return rng_; }

  private:
    uint16_t step(size_t source) {
        uint16_t& s = seq_[source];
        const uint32_t r = rng_() % 100;
        if (r < 80) {
            s = uint16_t(s + 1);
        } else if (r < 90) {
            s = uint16_t(s + 2 + rng_() % 300);
        } else if (r < 95) {
            // s is not stored back, so the source carries on from its newest number after a late
            // packet.
            return uint16_t(s - rng_() % 200);  // a resend or a late one
        } else if (r < 97) {
            return s;  // the same number again
        } else {
            // Jumps run from 20000 to 39999. RFC 3711's index estimate takes one beyond 32768 for
            // a step back, so both sides must treat it as an old packet.
            s = uint16_t(s + 20000 + rng_() % 20000);  // far ahead
        }
        return s;
    }

    static constexpr uint32_t kSources[3] = {0xCAFEBABE, 0x00000001, 0x80000000};
    std::mt19937 rng_;
    uint16_t seq_[3] = {};
};

KeyRecord keyRecord(int tag, int level, uint32_t seed) {
    KeyRecord k{1, 30, 3, 20, tag, level, {}, true};
    std::mt19937 rng(seed);
    // The same seed gives the same key, whichever session the record is then used for.
    for (auto& b : k.key) b = uint8_t(rng());
    return k;
}

class SrtpDifferential : public ::testing::TestWithParam<std::tuple<int, int>> {
  protected:
    int tag() const { return std::get<0>(GetParam()); }
    int level() const { return std::get<1>(GetParam()); }
};

// Runs one operation on a copy, so the caller can hand the same input to the other implementation.
// A trailer byte counted in len but never written stays 0xEE and shows up in the comparison.
Result run(bool (*op)(SrtpSession&, bool, uint8_t*, int&), SrtpSession& s, bool rtcp, const Bytes& in) {
    Bytes buf(in.size() + size_t(kMaxTrailer), 0xEE);
    std::memcpy(buf.data(), in.data(), in.size());
    int len = int(in.size());
    Result r;
    r.ok = op(s, rtcp, buf.data(), len);
    if (r.ok) r.bytes.assign(buf.begin(), buf.begin() + len);
    return r;
}

Result runReference(bool protecting, Reference& s, bool rtcp, const Bytes& in) {
    Bytes buf(in.size() + size_t(kMaxTrailer), 0xEE);
    std::memcpy(buf.data(), in.data(), in.size());
    int len = int(in.size());
    Result r;
    r.ok = protecting ? s.protect(rtcp, buf.data(), len) : s.unprotect(rtcp, buf.data(), len);
    if (r.ok) r.bytes.assign(buf.begin(), buf.begin() + len);
    return r;
}

}  // namespace

TEST_P(SrtpDifferential, ProtectGivesLibsrtpsBytesAndRefusesWhatItRefuses) {
    const KeyRecord k = keyRecord(tag(), level(), 11);
    std::string err;
    auto ours = SrtpSession::create(k, SrtpSession::Direction::Outbound, err);
    ASSERT_TRUE(ours) << err;
    Reference ref(k, true);
    // The seed differs for each parameter pair: tag 4 with level 3 gives 43, tag 10 with level 1
    // gives 101.
    Traffic traffic(uint32_t(tag() * 10 + level()));
    int agreedOk = 0, agreedRefused = 0;
    for (int i = 0; i < 6000; ++i) {
        const bool rtcp = traffic.rng()() % 8 == 0;
        Bytes plain = traffic.next(rtcp);
        if (traffic.rng()() % 50 == 0) plain.resize(traffic.rng()() % 14);  // too short for a header
        const Result a = run(protect, *ours, rtcp, plain);
        const Result b = runReference(true, ref, rtcp, plain);
        // Stops at the first difference, because both sessions carry rollover and replay state
        // forward and later mismatches would only be consequences.
        ASSERT_EQ(a, b) << "packet " << i << (rtcp ? " (RTCP)" : " (RTP)") << ", " << plain.size()
                        << " bytes";
        (a.ok ? agreedOk : agreedRefused)++;
    }
    // The traffic must have exercised both outcomes.
    EXPECT_GT(agreedOk, 3000);
    EXPECT_GT(agreedRefused, 100);
}

TEST_P(SrtpDifferential, UnprotectAgreesOnLateRepeatedForgedAndDamagedPackets) {
    const KeyRecord k = keyRecord(tag(), level(), 12);
    std::string err;
    auto ours = SrtpSession::create(k, SrtpSession::Direction::Inbound, err);
    ASSERT_TRUE(ours) << err;
    // libsrtp makes every packet here; ours and ref are both receivers and see the same deliveries
    // in the same order.
    Reference sender(k, true), ref(k, false);
    Traffic traffic(uint32_t(100 + tag() * 10 + level()));
    std::vector<std::pair<bool, Bytes>> sent;
    int agreedOk = 0, agreedRefused = 0;
    for (int i = 0; i < 6000; ++i) {
        const bool rtcp = traffic.rng()() % 8 == 0;
        const Result p = runReference(true, sender, rtcp, traffic.next(rtcp));
        // When the sender refuses a packet nothing is added, so the pick below usually delivers
        // the newest one again, as a replay.
        if (p.ok) sent.emplace_back(rtcp, p.bytes);
        if (sent.empty()) continue;
        // Mostly the newest packet; sometimes an older one again, damaged, cut short or forged.
        auto [isRtcp, packet] =
            sent[sent.size() - 1 -
                 (traffic.rng()() % 4 == 0 ? traffic.rng()() % std::min<size_t>(sent.size(), 300) : 0)];
        switch (traffic.rng()() % 20) {
            case 0:
                // packet is a copy, so the stored one stays intact for later picks. At level 1
                // libsrtp checks no tag on RTP, so a flipped payload bit can be accepted, and then
                // both must return the same altered bytes.
                packet[traffic.rng()() % packet.size()] ^= uint8_t(1 << (traffic.rng()() % 8));
                break;
            case 1:
                // The new size is anything from 0 to one byte less than before, so the packet is
                // always cut.
                packet.resize(traffic.rng()() % packet.size());
                break;
            case 2:
                for (auto& b : packet) b = uint8_t(traffic.rng()());
                break;
            default:
                break;
        }
        const Result a = run(unprotect, *ours, isRtcp, packet);
        const Result b = runReference(false, ref, isRtcp, packet);
        ASSERT_EQ(a, b) << "packet " << i << (isRtcp ? " (SRTCP)" : " (SRTP)") << ", " << packet.size()
                        << " bytes";
        (a.ok ? agreedOk : agreedRefused)++;
    }
    // Without these floors, two receivers that refused everything would also agree.
    EXPECT_GT(agreedOk, 1500);
    EXPECT_GT(agreedRefused, 500);
}

INSTANTIATE_TEST_SUITE_P(TagsAndLevels, SrtpDifferential,
                         ::testing::Combine(::testing::Values(4, 10), ::testing::Values(1, 2, 3)),
                         [](const ::testing::TestParamInfo<std::tuple<int, int>>& p) {
                             // Names come out like Tag4Level1, since gtest accepts only letters,
                             // digits and underscores here.
                             return "Tag" + std::to_string(std::get<0>(p.param)) + "Level" +
                                    std::to_string(std::get<1>(p.param));
                         });

// Long runs across many rollovers, where the receiver's guess of the rollover counter decides
// the keystream and the tag: a guess one off would fail authentication.
TEST(SrtpDifferentialRollover, SenderAndReceiverFollowEachOtherThroughManyRollovers) {
    const KeyRecord k = keyRecord(10, 3, 13);
    std::string err;
    auto out = SrtpSession::create(k, SrtpSession::Direction::Outbound, err);
    auto in = SrtpSession::create(k, SrtpSession::Direction::Inbound, err);
    ASSERT_TRUE(out && in);
    Reference refOut(k, true), refIn(k, false);
    std::mt19937 rng(5);
    uint16_t seq = 0;
    int delivered = 0;
    for (int i = 0; i < 40000; ++i) {
        // A step is at most 30000, under the 32768 where the index estimate turns ambiguous, so no
        // packet may be refused. The mean step of about 940 makes some 570 rollovers in 40000
        // packets. From 60000, a step of 10000 lands on 4464 with the counter one higher.
        seq = uint16_t(seq + 1 + (rng() % 16 == 0 ? rng() % 30000 : 0));
        Bytes p(12 + 20, 0);
        p[0] = 0x80;
        p[2] = uint8_t(seq >> 8);
        p[3] = uint8_t(seq);
        p[11] = 7;
        for (size_t j = 12; j < p.size(); ++j) p[j] = uint8_t(rng());
        const Result a = run(protect, *out, false, p);
        const Result b = runReference(true, refOut, false, p);
        ASSERT_EQ(a, b) << "packet " << i;
        if (!a.ok) continue;
        // a.bytes equals b.bytes by now, so both receivers get the same packet whichever sender
        // made it.
        const Result c = run(unprotect, *in, false, a.bytes);
        const Result d = runReference(false, refIn, false, a.bytes);
        ASSERT_EQ(c, d) << "packet " << i;
        ASSERT_TRUE(c.ok && c.bytes == p) << "packet " << i;
        ++delivered;
    }
    // Catches packets that both senders refused, which the comparison above lets pass.
    EXPECT_EQ(delivered, 40000);
}
