// A rectangle of a window's content that receives events and may host a layer tree. Views pass an
// event they do not handle to their next responder: the superview, and at the top the window. A
// subclass overrides the handlers it wants and calls the base version for that default handling.
//
// A view that hosts a layer (setLayer, then setWantsLayer(true)) keeps the layer's frame at its own
// bounds; the window composes the content view's layer tree and presents it whenever the tree
// changes. A view that wants a layer without having been given one gets a plain backing layer, to
// which layers can be added.
//
// Threads: main thread only. Views are owned through std::shared_ptr by their superview or window.
#pragma once

#include <memory>
#include <vector>

#include "Event.h"
#include "Geometry.h"
#include "Layer.h"

namespace kv::gfx {

class Window;

class View : public std::enable_shared_from_this<View> {
  public:
    explicit View(const Rect& frame);
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // In the superview's coordinates (the window's content for the content view).
    Rect frame() const { return m_frame; }
    virtual void setFrame(const Rect& frame);
    Rect bounds() const { return {0, 0, m_frame.width, m_frame.height}; }

    Window* window() const;
    View* superview() const { return m_superview; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return m_subviews; }
    void addSubview(const std::shared_ptr<View>& view);
    void removeFromSuperview();
    void removeFromSuperviewWithoutNeedingDisplay() { removeFromSuperview(); }

    // Layer hosting.
    void setLayer(std::shared_ptr<Layer> layer);
    const std::shared_ptr<Layer>& layer() const { return m_layer; }
    void setWantsLayer(bool wants);
    bool wantsLayer() const { return m_wantsLayer; }
    // Asks the window to present again.
    void setNeedsDisplay(bool needs);

    // Pointer tracking: a view that tracks receives entered and exited as the pointer crosses its
    // window's content, and moves whether or not the window accepts mouse-moved events.
    void setTracksMouse(bool on) { m_tracksMouse = on; }
    bool tracksMouse() const { return m_tracksMouse; }

    // Full screen: the window covers the main screen, above everything, until exit.
    bool enterFullScreenMode();
    void exitFullScreenMode();
    bool isInFullScreenMode() const { return m_fullScreen; }

    // Points between the window's content and this view.
    Point convertPointFromWindow(Point p) const;
    Point convertPointToWindow(Point p) const;
    // The deepest view under a point of the superview's coordinates, or null.
    View* hitTest(Point inSuperview);

    // Event handlers; each by default passes the event to the next responder.
    virtual void mouseDown(const Event& e);
    virtual void mouseUp(const Event& e);
    virtual void mouseDragged(const Event& e);
    virtual void mouseMoved(const Event& e);
    virtual void mouseEntered(const Event& e);
    virtual void mouseExited(const Event& e);
    virtual void rightMouseDown(const Event& e);
    virtual void rightMouseUp(const Event& e);
    virtual void keyDown(const Event& e);
    virtual void keyUp(const Event& e);

  private:
    friend class Window;
    void passOn(const Event& e);
    void fitLayer();
    void setWindow(Window* window);

    Rect m_frame;
    Window* m_window = nullptr;   // borrowed: set while the view is the window's content or below it
    View* m_superview = nullptr;  // borrowed: the superview owns this view
    std::vector<std::shared_ptr<View>> m_subviews;
    std::shared_ptr<Layer> m_layer;
    bool m_wantsLayer = false;
    bool m_tracksMouse = false;
    bool m_fullScreen = false;
    Rect m_frameBeforeFullScreen;
    unsigned m_styleBeforeFullScreen = 0;
    int m_levelBeforeFullScreen = 0;
};

}  // namespace kv::gfx
