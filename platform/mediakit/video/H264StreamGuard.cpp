#include "video/H264StreamGuard.h"

#include <algorithm>

namespace kv::mediakit::video {
namespace {

constexpr uint8_t kNalSlice = 1, kNalIdr = 5, kNalSps = 7, kNalPps = 8;
// Scalable and multiview extensions (prefix, subset sequence parameter set, extension slice):
// they belong to other payload formats than RFC 6184's and carry parameter sets of their own.
constexpr uint8_t kNalPrefix = 14, kNalSubsetSps = 15, kNalSliceExt = 20;
constexpr unsigned kMaxSpsId = 31, kMaxPpsId = 255;
// Real parameter sets take tens of bytes, a few hundred with scaling lists; every one is kept.
constexpr size_t kMaxParameterSetBytes = 4096;
// Enough of a unit's start for the few Exp-Golomb fields read here.
constexpr size_t kHeadBytes = 32;

// Reads Exp-Golomb fields from the start of a unit's payload, emulation prevention removed.
class HeadReader {
  public:
    HeadReader(const uint8_t* payload, size_t len) {
        int zeros = 0;
        for (size_t i = 0; i < len && n_ < kHeadBytes; ++i) {
            if (zeros >= 2 && payload[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = payload[i] == 0 ? zeros + 1 : 0;
            buf_[n_++] = payload[i];
        }
    }
    bool skipBits(size_t n) {
        if (pos_ + n > n_ * 8) return false;
        pos_ += n;
        return true;
    }
    bool ue(unsigned& v) {
        int lead = 0;
        while (true) {
            if (pos_ >= n_ * 8) return false;
            if (bit()) break;
            if (++lead > 31) return false;
        }
        uint64_t x = 0;
        for (int i = 0; i < lead; ++i) {
            if (pos_ >= n_ * 8) return false;
            x = x << 1 | bit();
        }
        x += (uint64_t(1) << lead) - 1;
        if (x > 0xFFFFFFFFu) return false;
        v = unsigned(x);
        return true;
    }

  private:
    unsigned bit() {
        const unsigned b = (buf_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return b;
    }
    uint8_t buf_[kHeadBytes] = {};
    size_t n_ = 0, pos_ = 0;
};

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendNal(std::vector<uint8_t>& out, const uint8_t* nal, size_t len) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), nal, nal + len);
}

bool sameBytes(const std::vector<uint8_t>& kept, const uint8_t* nal, size_t len) {
    return kept.size() == len && std::equal(kept.begin(), kept.end(), nal);
}

}  // namespace

H264StreamGuard::Unit H264StreamGuard::admit(const uint8_t* au, size_t len) {
    Unit u;
    au_ = au;
    passed_ = 0;
    building_ = false;
    if (sinceRestart_ < kRestartSpacing) ++sinceRestart_;
    if (restartDue_ && sinceRestart_ >= kRestartSpacing) restart(u);
    // Every 00 00 01 starts a unit; the zero bytes before a start code belong to no unit.
    size_t start = len;
    for (size_t i = 0; i + 2 < len; ++i) {
        if (au[i] != 0 || au[i + 1] != 0 || au[i + 2] != 1) continue;
        if (start < len) {
            size_t end = i;
            while (end > start && au[end - 1] == 0) --end;
            admitNal(au + start, end - start, u);
        }
        start = i + 3;
        i += 2;
    }
    if (start < len) {
        size_t end = len;
        while (end > start && au[end - 1] == 0) --end;
        admitNal(au + start, end - start, u);
    }
    u.bytes = building_ ? std::span<const uint8_t>(built_) : std::span<const uint8_t>(au, passed_);
    return u;
}

void H264StreamGuard::emit(const uint8_t* nal, size_t len) {
    if (!building_) {
        const size_t at = size_t(nal - au_);
        if (at == passed_ + 4 && std::equal(kStartCode, kStartCode + 4, au_ + passed_)) {
            passed_ = at + len;
            return;
        }
        building_ = true;
        built_.assign(au_, au_ + passed_);
    }
    appendNal(built_, nal, len);
}

void H264StreamGuard::discardEmitted() {
    building_ = true;
    built_.clear();
}

void H264StreamGuard::restart(Unit& u) {
    // The fresh decoder knows nothing: it gets every parameter set as last sent, sequence sets
    // first since picture sets are read against them.
    u.restart = true;
    u.keyed = false;
    restartDue_ = false;
    sinceRestart_ = 0;
    discardEmitted();
    for (const auto& [id, nal] : sps_) emit(nal.data(), nal.size());
    for (const auto& [id, pps] : pps_) emit(pps.nal.data(), pps.nal.size());
    activeSps_ = -1;
    awaitingIdr_ = true;
}

void H264StreamGuard::parameterSetChanged(Unit& u) {
    // Within one unit the decoder starts afresh only once, with the sets as they end up.
    if (u.restart || sinceRestart_ >= kRestartSpacing) {
        restart(u);
        return;
    }
    restartDue_ = true;
    discardEmitted();
    u.keyed = false;
    u.held = true;
}

void H264StreamGuard::admitNal(const uint8_t* nal, size_t len, Unit& u) {
    if (len == 0) return;
    const uint8_t type = nal[0] & 0x1F;
    HeadReader head(nal + 1, len - 1);
    switch (type) {
        case kNalSps: {
            unsigned id = 0;
            if (len > kMaxParameterSetBytes || !head.skipBits(24) || !head.ue(id) || id > kMaxSpsId) return;
            auto it = sps_.find(id);
            if (it != sps_.end() && sameBytes(it->second, nal, len)) break;
            const bool changed = it != sps_.end();
            sps_[id].assign(nal, nal + len);
            if (changed) {
                parameterSetChanged(u);
                return;
            }
            break;
        }
        case kNalPps: {
            unsigned id = 0, spsId = 0;
            if (len > kMaxParameterSetBytes || !head.ue(id) || !head.ue(spsId) || id > kMaxPpsId ||
                spsId > kMaxSpsId)
                return;
            auto it = pps_.find(id);
            if (it != pps_.end() && sameBytes(it->second.nal, nal, len)) break;
            const bool changed = it != pps_.end();
            pps_[id] = PictureSet{std::vector<uint8_t>(nal, nal + len), spsId};
            if (changed) {
                parameterSetChanged(u);
                return;
            }
            break;
        }
        case kNalSlice:
        case kNalIdr:
            if (!admitSlice(nal, len, u)) {
                u.held = true;
                return;
            }
            break;
        case kNalPrefix:
        case kNalSubsetSps:
        case kNalSliceExt:
            return;
        default:
            break;
    }
    if (!restartDue_) emit(nal, len);
}

bool H264StreamGuard::admitSlice(const uint8_t* nal, size_t len, Unit& u) {
    if (restartDue_) return false;
    HeadReader head(nal + 1, len - 1);
    unsigned firstMb = 0, sliceType = 0, ppsId = 0;
    if (!head.ue(firstMb) || !head.ue(sliceType) || !head.ue(ppsId)) return false;
    const auto pps = pps_.find(ppsId);
    if (pps == pps_.end() || !sps_.count(pps->second.spsId)) return false;
    const int spsId = int(pps->second.spsId);
    if ((nal[0] & 0x1F) == kNalIdr) {
        activeSps_ = spsId;
        awaitingIdr_ = false;
        u.keyed = true;
        return true;
    }
    // Only an IDR picture may open a sequence: a slice that leans on pictures decoded under
    // other parameter sets would be decoded into buffers sized for them.
    return !awaitingIdr_ && (activeSps_ < 0 || activeSps_ == spsId);
}

}  // namespace kv::mediakit::video
