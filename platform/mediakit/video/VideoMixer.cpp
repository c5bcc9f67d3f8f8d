/*
 * Composes one camera picture and the newest received pictures into a single I420 grid. The setup
 * calls edit a map from grid position to input and a set of send channels, and answer an error
 * until create() has run. update() then parks the newest picture of a channel in its input, and
 * compose(), called with a camera picture, sets the pace: it draws the inputs into a fresh frame.
 * One mutex guards this state, so calls may come from different threads. cropCell() takes a cell
 * out of a composed picture again, using the same geometry.
 */
#include "video/VideoMixer.h"

#include "GIPSVideoEngine.h"

#include <cmath>
#include <cstring>

namespace kv::mediakit::video {
namespace {

// Nearest-neighbour scaling of one plane: the mix is a preview-quality picture.
void scalePlane(const uint8_t* src, unsigned sw, unsigned sh, uint8_t* dst, unsigned dstride, unsigned dw,
                unsigned dh) {
    // An empty source has no row to read; the destination then keeps what it held.
    if (!sw || !sh) return;
    for (unsigned y = 0; y < dh; ++y) {
        // The index stays below sh because y is below dh: with 480 source rows and 240 wanted, row
        // 10 reads row 20.
        const uint8_t* row = src + size_t(y * sh / dh) * sw;
        uint8_t* out = dst + size_t(y) * dstride;
        for (unsigned x = 0; x < dw; ++x) out[x] = row[x * sw / dw];
    }
}

// The cell must have even position and size, so that halving it lands on whole chroma samples.
// Source chroma widths round up, since a received picture may have odd dimensions.
void paste(const VideoFrame& from, VideoFrame& into, const Cell& c) {
    scalePlane(from.y(), from.width, from.height, into.y() + size_t(c.y) * into.width + c.x, into.width, c.w,
               c.h);
    const unsigned fcw = (from.width + 1) / 2, fch = (from.height + 1) / 2, icw = (into.width + 1) / 2;
    scalePlane(from.u(), fcw, fch, into.u() + size_t(c.y / 2) * icw + c.x / 2, icw, c.w / 2, c.h / 2);
    scalePlane(from.v(), fcw, fch, into.v() + size_t(c.y / 2) * icw + c.x / 2, icw, c.w / 2, c.h / 2);
}

}  // namespace

// The column count is the rounded-up square root of n, and the rows follow from it. For n = 5 in
// 640 x 480 that is 3 columns and 2 rows, with cells of 212 x 240 after rounding down to even;
// position 4 lies at x = 212, y = 240.
Cell gridCell(unsigned p, unsigned n, unsigned w, unsigned h) {
    if (n == 0) n = 1;
    const unsigned cols = unsigned(std::ceil(std::sqrt(double(n))));
    const unsigned rows = (n + cols - 1) / cols;
    Cell c;
    c.w = (w / cols) & ~1u;
    c.h = (h / rows) & ~1u;
    c.x = (p % cols) * c.w;
    c.y = (p / cols) * c.h;
    return c;
}

VideoFrame cropCell(const VideoFrame& from, const Cell& c) {
    VideoFrame out;
    out.allocate(c.w, c.h);
    out.rtpTimestamp = from.rtpTimestamp;
    out.captureTimeUs = from.captureTimeUs;
    // A cell reaching outside the source gives a zero-filled picture of the requested size, with
    // the timestamps set.
    if (c.x + c.w > from.width || c.y + c.h > from.height) return out;
    for (unsigned y = 0; y < c.h; ++y)
        std::memcpy(out.y() + size_t(y) * c.w, from.y() + size_t(c.y + y) * from.width + c.x, c.w);
    const unsigned fcw = (from.width + 1) / 2;
    for (unsigned y = 0; y < c.h / 2; ++y) {
        std::memcpy(out.u() + size_t(y) * (c.w / 2), from.u() + size_t(c.y / 2 + y) * fcw + c.x / 2, c.w / 2);
        std::memcpy(out.v() + size_t(y) * (c.w / 2), from.v() + size_t(c.y / 2 + y) * fcw + c.x / 2, c.w / 2);
    }
    return out;
}

int VideoMixer::create(unsigned w, unsigned h, unsigned border, bool csrcs) {
    if (w < 16 || h < 16 || w > 4096 || h > 4096) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    if (created_) return kViEMixAlreadyCreated;
    created_ = true;
    // Even dimensions keep the chroma planes exactly half as wide and high: 641 becomes 640.
    width_ = w & ~1u;
    height_ = h & ~1u;
    border_ = border;
    csrcs_ = csrcs;
    inputs_ = 1;
    positions_.clear();
    sendChannels_.clear();
    return 0;
}

int VideoMixer::destroy() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) return kViEMixNotCreated;
    created_ = false;
    positions_.clear();
    sendChannels_.clear();
    return 0;
}

bool VideoMixer::exists() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}

int VideoMixer::setInputs(unsigned n) {
    if (n == 0 || n > 16) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) return kViEMixNotCreated;
    inputs_ = n;
    return 0;
}

int VideoMixer::addCapture(int captureId, unsigned position) {
    if (position >= 16) return kViEMixInvalidPosition;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) return kViEMixNotCreated;
    positions_[position] = Input{captureId, true, 0, nullptr};
    return 0;
}

int VideoMixer::addChannel(int channel, unsigned position, uint32_t csrc) {
    if (position >= 16) return kViEMixInvalidPosition;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) return kViEMixNotCreated;
    // A channel holds one position at most, so adding it again moves it. erase() hands back the
    // next iterator, which keeps the loop valid.
    for (auto it = positions_.begin(); it != positions_.end();) {
        it = (!it->second.camera && it->second.source == channel) ? positions_.erase(it) : std::next(it);
    }
    // Replaces whatever input stood at this position. With no picture yet, the cell stays black
    // until update() delivers one.
    positions_[position] = Input{channel, false, csrc, nullptr};
    return 0;
}

int VideoMixer::removeChannel(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) return kViEMixNotCreated;
    for (auto it = positions_.begin(); it != positions_.end();) {
        it = (!it->second.camera && it->second.source == channel) ? positions_.erase(it) : std::next(it);
    }
    return 0;
}

int VideoMixer::sendOn(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) return kViEMixNotCreated;
    sendChannels_.insert(channel);
    return 0;
}

int VideoMixer::stopSendOn(int channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) return kViEMixNotCreated;
    sendChannels_.erase(channel);
    return 0;
}

bool VideoMixer::sendsOn(int channel) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_ && sendChannels_.count(channel);
}

void VideoMixer::update(int channel, FramePtr frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [pos, in] : positions_) {
        // Shares the picture by pointer, without copying pixels. After destroy() the map is empty
        // and the call has no effect.
        if (!in.camera && in.source == channel) in.latest = frame;
    }
}

// Holds the lock through the whole drawing, so the layout cannot change halfway and update() waits
// meanwhile.
bool VideoMixer::compose(int captureId, const VideoFrame& camera, uint32_t cameraCsrc, FramePtr& out,
                         std::vector<int>& channels, std::vector<uint32_t>& csrcs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_ || sendChannels_.empty()) return false;
    bool mixed = false;
    for (auto& [pos, in] : positions_) mixed = mixed || (in.camera && in.source == captureId);
    if (!mixed) return false;
    // The map is ordered, so its last key is the highest position. With 2 inputs set but position
    // 4 taken, the grid is laid out for 5 cells.
    const unsigned cells = std::max(inputs_, positions_.empty() ? 1u : positions_.rbegin()->first + 1);
    auto frame = std::make_shared<VideoFrame>();
    frame->allocate(width_, height_);
    // Luma 16 with chroma 128 is black in video range; zeros in all planes would show as green.
    // The second fill covers U and V together, as they lie back to back.
    std::memset(frame->y(), 16, size_t(width_) * height_);
    std::memset(frame->u(), 128, frame->data.size() - size_t(width_) * height_);
    frame->captureTimeUs = camera.captureTimeUs;
    for (auto& [pos, in] : positions_) {
        Cell c = gridCell(pos, cells, width_, height_);
        // Shrinks the cell by the border on each side, rounded down to even: a border of 5 shifts
        // by 4 and takes 8 off each dimension. Cells too small for it go without a border.
        if (c.w > 2 * border_ + 2 && c.h > 2 * border_ + 2) {
            c.x += border_ & ~1u;
            c.y += border_ & ~1u;
            c.w -= 2 * (border_ & ~1u);
            c.h -= 2 * (border_ & ~1u);
        }
        const VideoFrame* src = in.camera ? &camera : in.latest.get();
        if (src && src->width && src->height) paste(*src, *frame, c);
        // Added even when the input has no picture yet, so the list follows the layout and not the
        // arrival of pictures. Entries are appended to csrcs, while channels is overwritten.
        if (csrcs_) csrcs.push_back(in.camera ? cameraCsrc : in.csrc);
    }
    channels.assign(sendChannels_.begin(), sendChannels_.end());
    out = std::move(frame);
    return true;
}

}  // namespace kv::mediakit::video
