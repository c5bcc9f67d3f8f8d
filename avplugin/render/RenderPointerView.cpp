/*
 * Passes a view's pointer events on to the render. Each handler first lets the base view act, then
 * calls pass, which asks the subclass's passes whether this kind of event goes on and picks the
 * render's method for it. Without a render the event ends at the base view. The view has to be
 * owned by a shared_ptr, because the handlers call shared_from_this.
 */
#include "RenderPointerView.h"

#include "AvLog.h"
#include "RenderHome.h"

namespace quorvant::avcore {

using kv::gfx::Event;

RenderPointerView::RenderPointerView(const kv::gfx::Rect& frame, IVideoRender* render, std::string logName)
    : kv::gfx::View(frame), mRender(render), mLogName(std::move(logName)) {
    // Needed for entered, exited and moved events to arrive; the subclass then filters them in
    // passes.
    setTracksMouse(true);
}

// The view is kept alive while it handles the event: the render may take the window, and this view
// with it, away meanwhile.
void RenderPointerView::pass(Pointer kind, const char* event, const Event& e) {
    auto self = shared_from_this();
    if (!mRender) return;
    const std::string where = mLogName + " " + event;
    if (kind == Pointer::Down || kind == Pointer::Up) LogInfo(where);
    // The point stays in window coordinates, narrowed to float; it is not converted to the view's
    // own.
    const RenderPoint at{float(e.locationInWindow.x), float(e.locationInWindow.y)};
    render_home::AtEventBoundary(where.c_str(), [&] {
        IVideoRender& r = *mRender;
        // Asked inside the event boundary, so an exception from a subclass's passes is logged as
        // well.
        if (!passes(kind, r)) return;
        switch (kind) {
            case Pointer::Down:
                r.onMouseDown(at);
                break;
            case Pointer::Up:
                r.onMouseUp(at);
                break;
            case Pointer::Moved:
            // A drag reaches the render as a plain move; only passes can still tell the two apart.
            case Pointer::Dragged:
                r.onMouseMoved(at);
                break;
            case Pointer::Entered:
                r.onMouseEntered(at);
                break;
            case Pointer::Exited:
                r.onMouseExited(at);
                break;
        }
    });
}

void RenderPointerView::mouseDown(const Event& e) {
    // Taken before the base handler runs: the reference in pass would come too late if that
    // handler released the view.
    auto self = shared_from_this();
    kv::gfx::View::mouseDown(e);
    pass(Pointer::Down, "mouseDown", e);
}

void RenderPointerView::mouseUp(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseUp(e);
    pass(Pointer::Up, "mouseUp", e);
}

void RenderPointerView::mouseMoved(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseMoved(e);
    pass(Pointer::Moved, "mouseMoved", e);
}

void RenderPointerView::mouseDragged(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseDragged(e);
    pass(Pointer::Dragged, "mouseDragged", e);
}

void RenderPointerView::mouseEntered(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseEntered(e);
    pass(Pointer::Entered, "mouseEntered", e);
}

void RenderPointerView::mouseExited(const Event& e) {
    auto self = shared_from_this();
    kv::gfx::View::mouseExited(e);
    pass(Pointer::Exited, "mouseExited", e);
}

}  // namespace quorvant::avcore
