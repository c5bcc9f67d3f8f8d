#pragma once
// The bit rate a video channel asks of its encoder. It starts at what the picture sent needs (its
// size and rate) unless the send codec names a start rate, stays under the send codec's maximum
// (the peer's level, or its description's maximum) and under the peer's TMMBR, and, with loss
// adaptation on, comes down when the peer's receiver reports say packets are lost and goes back up
// slowly once they stop: a rate the path cannot carry only loses more pictures, and each loss costs a
// key picture.
#include <cstdint>

namespace kv::mediakit::video {

class SendRate {
  public:
    // What a picture of `width` x `height` at `fps` a second needs, in kbit/s: some 2500 for 720p at
    // 30, 1100 for VGA, 480 for CIF, 100 for QCIF at 15.
    static unsigned fitted(unsigned width, unsigned height, unsigned fps);

    // The send codec's rates in kbit/s, 0 where it names none; adaptation starts over.
    void setCodec(unsigned startKbps, unsigned maxKbps, unsigned minKbps);
    // The picture the encoder takes.
    void setPicture(unsigned width, unsigned height, unsigned fps);
    // The peer's TMMBR, 0 for none.
    void setPeerLimit(unsigned kbps) { peer_ = kbps; }
    void setAdaptation(bool on);
    // A receiver report on our stream: its fraction lost (RFC 3550 6.4.1, in 256ths), and what went
    // out in the last second (0 when not known yet).
    void onReport(uint8_t fractionLost, unsigned sentKbps);

    // The most the encoder may be asked for.
    unsigned ceiling() const;
    // What it is asked for.
    unsigned target() const;

  private:
    unsigned start_ = 0, codecMax_ = 0, min_ = 0, fit_ = 0, peer_ = 0;
    unsigned adapted_ = 0;  // 0: nothing learnt from reports
    bool adaptation_ = false;
};

}  // namespace kv::mediakit::video
