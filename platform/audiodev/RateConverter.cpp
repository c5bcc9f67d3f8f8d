#include "RateConverter.h"

#include <speex/speex_resampler.h>

#include <stdexcept>

namespace kv::audiodev {

RateConverter::RateConverter(uint32_t fromRate, uint32_t toRate, uint32_t channels, int quality)
    : from_(fromRate), to_(toRate), channels_(channels) {
    if (fromRate < 1000 || fromRate > 384000 || toRate < 1000 || toRate > 384000 || channels < 1 ||
        channels > 8) {
        throw std::invalid_argument("unsupported conversion");
    }
    int err = 0;
    state_ = speex_resampler_init(channels, fromRate, toRate, quality, &err);
    if (!state_ || err != RESAMPLER_ERR_SUCCESS) {
        throw std::runtime_error(std::string("resampler: ") + speex_resampler_strerror(err));
    }
    // Without this the first output frames are the filter's warm-up zeros, which would delay every
    // stream by half the filter length.
    speex_resampler_skip_zeros(state_);
}

RateConverter::~RateConverter() {
    speex_resampler_destroy(state_);
}

void RateConverter::reset() {
    speex_resampler_reset_mem(state_);
    speex_resampler_skip_zeros(state_);
    pending_.clear();
    pendingStart_ = 0;
}

int32_t RateConverter::fill(const InputProc& input, int16_t* out, uint32_t& frames) {
    const uint32_t wanted = frames;
    uint32_t made = 0;
    int32_t status = 0;
    bool inputEnded = false;
    while (made < wanted) {
        if (pendingStart_ == pending_.size()) {
            if (inputEnded) break;
            pending_.clear();
            pendingStart_ = 0;
            const uint32_t need = uint32_t((uint64_t(wanted - made) * from_ + to_ - 1) / to_) + 1;
            uint32_t given = need;
            const int16_t* data = nullptr;
            status = input(given, data);
            if (given > need) given = need;
            if (data && given > 0) pending_.assign(data, data + size_t(given) * channels_);
            // A failing procedure still hands over what it gave; an empty answer without a status
            // ends the fill too, or the loop would ask forever.
            inputEnded = status != 0 || given == 0;
            if (pending_.empty()) break;
        }
        spx_uint32_t inFrames = spx_uint32_t((pending_.size() - pendingStart_) / channels_);
        spx_uint32_t outFrames = wanted - made;
        speex_resampler_process_interleaved_int(state_, pending_.data() + pendingStart_, &inFrames,
                                                out + size_t(made) * channels_, &outFrames);
        pendingStart_ += size_t(inFrames) * channels_;
        made += outFrames;
        if (inFrames == 0 && outFrames == 0) break;
    }
    frames = made;
    return status;
}

}  // namespace kv::audiodev
