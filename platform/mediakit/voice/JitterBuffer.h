#pragma once
// Receive-side buffer of one channel: reorders packets by sequence number, starts playing once
// the audio queued and the time it has already waited come to `targetMs`, conceals lost packets
// from the pitch of the audio before them, and starts over after an underrun.
//
// A packet whose turn comes before it has is lost to it: on a steady path each packet comes only
// 10 to 20 ms ahead of its turn, so waiting for one would add its wait to the delay for good. Its
// slot is concealed in time and the packets after it play where they would have; only once
// nothing has come for longer than the concealment sounds is it an underrun, and the delay built
// up again.
//
// The wait counts because packets come whole: with 20 ms packets, 30 ms could never be queued
// exactly, and waiting for 40 would hold the first packet back a further 10 ms. On a clean path
// the first packet then waits one pull (10 ms at least) and each later one arrives 10 to 20 ms
// before it is played.
//
// It keeps no more delay than the packets' arrivals call for. The start delay is sized for an
// unknown network, but on a steady one most of it is surplus: the least audio the buffer held
// before a pull, over the last two seconds, is what it could have done without while every
// packet, the latest included, still came in time. In a quiet stretch it cuts that surplus down
// to a small margin. The start delay stays the ceiling: under jitter that already uses it up
// nothing is cut, and an underrun builds the full delay up again and widens the margin.
//
// It works at the rate of the audio it plays: 8 kHz for a narrowband stream, 16 kHz otherwise.
// Every count of samples is at that rate.
#include <cstddef>
#include "Concealment.h"

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace kv::mediakit::voice {

class JitterBuffer {
  public:
    struct Packet {
        uint16_t sequence = 0;
        int kind = 0;          // the channel's decoder selector
        uint32_t samples = 0;  // at the buffer's rate
        std::vector<uint8_t> payload;
    };
    // Decodes one payload into samples at the buffer's rate appended to `out`; false drops it.
    using DecodeFn = std::function<bool(const Packet&, std::vector<int16_t>& out)>;

    explicit JitterBuffer(int targetMs = 30, int maxMs = 300, int samplesPerMs = 16)
        : perMs_(size_t(samplesPerMs)),
          targetSamples_(size_t(targetMs) * perMs_),
          maxSamples_(size_t(maxMs) * perMs_),
          margin_(kStartMarginMs * perMs_),
          concealment_(unsigned(perMs_ * 1000)) {}

    // False for a packet that came too late or twice.
    bool insert(Packet&& packet);
    // The same, copying the payload into storage the buffer keeps from played packets, so that
    // a steady stream allocates nothing.
    bool insert(uint16_t sequence, int kind, uint32_t samples, const uint8_t* payload, size_t len);
    // Fills exactly n samples.
    void pull(int16_t* out, size_t n, const DecodeFn& decode);
    void reset();
    // From 8 to 16 kHz, in the middle of a stream: what is decoded and not yet played goes on at
    // the new rate, brought to it from a standing start, and every count and delay keeps its
    // length in time. Answers how many samples of decoded audio it carried over (at 8 kHz).
    size_t doubleRate();

    bool playing() const { return playing_; }
    size_t bufferedSamples() const { return queued_ + (pcm_.size() - pcmPos_); }
    uint64_t concealedFrames() const { return concealed_; }
    uint64_t latePackets() const { return late_; }
    // Samples of surplus delay cut so far.
    uint64_t shedSamples() const { return shedTotal_; }

  private:
    using Queue = std::map<int64_t, Packet>;
    size_t ms(size_t milliseconds) const { return milliseconds * perMs_; }
    int64_t extend(uint16_t seq);
    // Checks a packet's place; false for one too late or already queued.
    bool admit(int64_t ext);
    void trim();
    void recycle(Queue::node_type&& node);
    void conceal(size_t samples);
    // Conceals the slot due when nothing is queued, while the concealment still sounds; false
    // once it would only add silence.
    bool concealEmpty();
    void decodeFront(const DecodeFn& decode);
    void judgeDelay(size_t n);
    void forgetLean();
    void shed(size_t n, const DecodeFn& decode);

    Queue packets_;
    std::vector<Queue::node_type> spare_;  // played packets' nodes, payload capacity kept
    size_t queued_ = 0;                    // samples in packets_
    std::vector<int16_t> pcm_;
    size_t pcmPos_ = 0;
    bool haveHighest_ = false;
    int64_t highest_ = 0;
    bool playing_ = false;
    // Samples of pulls made while audio was queued and the buffer was not yet playing.
    size_t waited_ = 0;
    int64_t next_ = 0;
    uint64_t concealed_ = 0;
    uint64_t late_ = 0;
    size_t perMs_;
    size_t targetSamples_;
    size_t maxSamples_;

    // The leanest the buffer was before a pull: in the current window of pulls, and in each of
    // the last few windows (a ring).
    static constexpr size_t kWindows = 4;
    size_t lean_ = SIZE_MAX;
    int windowPulls_ = 0;
    size_t windowLean_[kWindows] = {};
    size_t windowCount_ = 0, windowPos_ = 0;
    size_t toShed_ = 0;
    // Kept on top of the measured spread, for what the window has not seen yet.
    static constexpr size_t kStartMarginMs = 2;
    size_t margin_;
    uint64_t shedTotal_ = 0;

    audiodev::Concealment concealment_;
    size_t lastSamples_ = 0;  // the last packet decoded, at the buffer's rate
    // Slots concealed with nothing queued since the last packet played, counted as lost once
    // audio after them plays: if the next audio to come is one of them, they were a pause.
    int64_t guessedFrom_ = 0;
    uint64_t guessed_ = 0;
};

}  // namespace kv::mediakit::voice
