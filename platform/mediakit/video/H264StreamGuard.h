#pragma once
// What of a peer's H.264 access unit may reach openh264. The library has written past buffers
// sized for an earlier sequence when a hostile stream changed its parameter sets midway, so its
// own handling of a set replaced under an id in use is not relied on: each parameter set is
// remembered by id, one that comes back with other content means the decoder must start afresh,
// and until the next IDR slice no other slice may reach it. Slices whose picture or sequence set
// never came are held back too. A fresh decoder clears megabytes, so a peer that changes its
// parameter sets with every picture gets one at most every kRestartSpacing access units; in
// between nothing of its stream reaches the decoder.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace kv::mediakit::video {

class H264StreamGuard {
  public:
    // About a second of pictures: far more than any sender needs between two size changes.
    static constexpr unsigned kRestartSpacing = 30;

    struct Unit {
        // Annex B, with 4-byte start codes: the access unit given to admit() itself when all of
        // it is let through in that form, else the guard's own rebuilt copy. Valid until the
        // next admit() and while the given access unit stays as it is.
        std::span<const uint8_t> bytes;
        bool restart = false;  // a fresh decoder must take `bytes`
        bool keyed = false;    // an IDR slice is among `bytes`
        bool held = false;     // a slice was held back: the stream needs a key frame
    };

    // `au` is one access unit in Annex B form; it is cut at every start code, as the decoder
    // itself would cut it, so nothing hidden inside a unit escapes the checks.
    Unit admit(const uint8_t* au, size_t len);

  private:
    struct PictureSet {
        std::vector<uint8_t> nal;
        unsigned spsId = 0;
    };
    void restart(Unit& u);
    void parameterSetChanged(Unit& u);
    void emit(const uint8_t* nal, size_t len);
    void discardEmitted();
    void admitNal(const uint8_t* nal, size_t len, Unit& u);
    bool admitSlice(const uint8_t* nal, size_t len, Unit& u);

    // What admit() lets through: the first `passed_` bytes of `au_` for as long as every unit
    // let through follows the one before behind a 4-byte start code (the depacketizer's own
    // form, so a whole picture costs no copy), else `built_`.
    const uint8_t* au_ = nullptr;
    size_t passed_ = 0;
    bool building_ = false;
    std::vector<uint8_t> built_;

    std::map<unsigned, std::vector<uint8_t>> sps_;
    std::map<unsigned, PictureSet> pps_;
    int activeSps_ = -1;  // the sequence parameter set of the last IDR slice let through
    bool awaitingIdr_ = false;
    bool restartDue_ = false;  // a parameter set changed within the spacing
    unsigned sinceRestart_ = kRestartSpacing;
};

}  // namespace kv::mediakit::video
