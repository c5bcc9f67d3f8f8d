#pragma once
// The engine's one video mix: the camera and received pictures composed into a grid, sent on
// chosen channels with one CSRC per input so that the receiver can split it again (Demux).
#include "video/VideoFrame.h"

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace kv::mediakit::video {

// Cell of position p in a grid for n inputs, in a picture of w x h (even values).
struct Cell {
    unsigned x = 0, y = 0, w = 0, h = 0;
};
Cell gridCell(unsigned position, unsigned inputs, unsigned width, unsigned height);
// Copies a cell of `from` into a picture of the cell's size.
VideoFrame cropCell(const VideoFrame& from, const Cell& c);

class VideoMixer {
  public:
    // Each answers 0 or a kViE* code.
    int create(unsigned width, unsigned height, unsigned border, bool csrcs);
    int destroy();
    bool exists() const;
    int setInputs(unsigned n);
    int addCapture(int captureId, unsigned position);
    int addChannel(int channel, unsigned position, uint32_t csrc);
    int removeChannel(int channel);
    int sendOn(int channel);
    int stopSendOn(int channel);
    bool sendsOn(int channel) const;

    // The newest picture of a channel in the mix.
    void update(int channel, FramePtr frame);
    // With a camera picture of the mix's camera: the composed picture, the channels to send it
    // on and the CSRCs, one per input in position order. False when the camera is not mixed.
    bool compose(int captureId, const VideoFrame& camera, uint32_t cameraCsrc, FramePtr& out,
                 std::vector<int>& channels, std::vector<uint32_t>& csrcs);

  private:
    struct Input {
        int source = -1;  // capture id or channel
        bool camera = false;
        uint32_t csrc = 0;
        FramePtr latest;
    };
    mutable std::mutex mutex_;
    bool created_ = false;
    unsigned width_ = 0, height_ = 0, border_ = 0, inputs_ = 1;
    bool csrcs_ = true;
    std::map<unsigned, Input> positions_;
    std::set<int> sendChannels_;
};

}  // namespace kv::mediakit::video
