/*
 * Hands pictures to external renderers from one thread, keeping at most one waiting picture per
 * render id. Callers change the entries under the mutex and signal new work; the loop takes a
 * picture out, releases the mutex for the renderer's callbacks, and marks that id as in flight
 * meanwhile. Removing or stopping a render waits on that mark, so the renderer is not called for
 * it once the call returns, except when made from within a callback.
 */
#include "video/RenderThread.h"

namespace kv::mediakit::video {

RenderThread::RenderThread() {
    thread_ = std::thread([this] { run(); });
}

RenderThread::~RenderThread() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
    }
    work_.notify_all();
    thread_.join();
}

int RenderThread::add(int renderId, GIPSViEExternalRenderer* renderer) {
    if (!renderer) return kViEInvalidArgument;
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.count(renderId)) return kViERenderAlreadyExists;
    entries_[renderId].renderer = renderer;
    return 0;
}

int RenderThread::remove(int renderId) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!entries_.erase(renderId)) return kViERenderNoRenderer;
    // A callback runs on the render thread itself; waiting there for its own delivery to end would
    // never finish.
    if (std::this_thread::get_id() != thread_.get_id()) {
        idle_.wait(lock, [&] { return inFlight_ != renderId; });
    }
    return 0;
}

int RenderThread::start(int renderId) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(renderId);
    if (it == entries_.end()) return kViERenderNoRenderer;
    it->second.started = true;
    return 0;
}

int RenderThread::stop(int renderId) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = entries_.find(renderId);
    if (it == entries_.end()) return kViERenderNoRenderer;
    it->second.started = false;
    // A picture not yet taken is dropped, but the last size stays, so a restart at the same size
    // brings no new size callback.
    it->second.pending.reset();
    if (std::this_thread::get_id() != thread_.get_id()) {
        idle_.wait(lock, [&] { return inFlight_ != renderId; });
    }
    return 0;
}

bool RenderThread::has(int renderId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.count(renderId) != 0;
}

void RenderThread::deliver(int renderId, FramePtr frame) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(renderId);
        if (it == entries_.end() || !it->second.started) return;
        // Overwrites a picture still waiting, so a slow renderer skips to the newest.
        it->second.pending = std::move(frame);
    }
    work_.notify_one();
}

void RenderThread::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        work_.wait(lock, [&] {
            if (quit_) return true;
            for (auto& [id, e] : entries_) {
                if (e.pending) return true;
            }
            return false;
        });
        if (quit_) return;
        for (auto& [id, e] : entries_) {
            if (!e.pending) continue;
            FramePtr frame = std::move(e.pending);
            GIPSViEExternalRenderer* r = e.renderer;
            // A new entry starts at 0 by 0, so its first picture with a nonzero size announces
            // that size.
            const bool sizeChanged = frame->width != e.width || frame->height != e.height;
            e.width = frame->width;
            e.height = frame->height;
            // Copied because the entry, and its key, may be erased while the mutex is released.
            const int renderId = id;
            inFlight_ = renderId;
            lock.unlock();
            if (sizeChanged) r->FrameSizeChange(frame->width, frame->height, 1);
            r->DeliverFrame(const_cast<uint8_t*>(frame->data.data()), int(frame->data.size()));
            lock.lock();
            inFlight_ = -1;
            idle_.notify_all();
            // The map may have changed while unlocked; start the walk again.
            break;
        }
    }
}

}  // namespace kv::mediakit::video
