// A node of the layer tree that pictures are composed from: a rectangle in its superlayer with a
// background, border, rounded corners, opacity and content drawn on a Canvas, and sublayers drawn
// above it in order. Coordinates have their origin at the bottom left; a layer's bounds always start
// at (0, 0). Nothing animates: every change takes effect at the next composition.
//
// Threads: a layer that belongs to a hosted or composed tree is changed on the main thread only. A
// layer outside any tree may be built on another thread and handed over. Layers are always owned
// through std::shared_ptr (make them with std::make_shared); a superlayer owns its sublayers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Canvas.h"
#include "Color.h"
#include "Geometry.h"

namespace kv::gfx {

class Layer;

// Draws a layer's content; called on the main thread during composition, after setNeedsDisplay.
class LayerDelegate {
  public:
    virtual ~LayerDelegate() = default;
    virtual void drawLayer(Layer& layer, Canvas& canvas) = 0;
};

// Told, on the main thread, whenever anything in the tree under a root changes (geometry, looks,
// tree shape, a display request). Called once per change; hosts batch them into one composition.
class LayerHost {
  public:
    virtual ~LayerHost() = default;
    virtual void layerTreeChanged(Layer& root) = 0;
};

// How a layer follows its superlayer's bounds when they change size. Where more than one part of an
// axis is flexible the change is shared evenly between them.
enum AutoresizingMask : unsigned {
    kLayerNotSizable = 0,
    kLayerMinXMargin = 1,
    kLayerWidthSizable = 2,
    kLayerMaxXMargin = 4,
    kLayerMinYMargin = 8,
    kLayerHeightSizable = 16,
    kLayerMaxYMargin = 32,
};

class Layer : public std::enable_shared_from_this<Layer> {
  public:
    Layer();
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Unique for the process's life; the compositor keys its caches by it.
    std::uint64_t id() const { return m_id; }
    void setName(std::string name) { m_name = std::move(name); }
    const std::string& name() const { return m_name; }

    // Geometry. A new size resizes the sublayers by their autoresizing masks.
    Rect frame() const { return m_frame; }
    void setFrame(const Rect& frame);
    Rect bounds() const { return {0, 0, m_frame.width, m_frame.height}; }
    // Only the size is taken; the frame keeps its origin.
    void setBounds(const Rect& bounds);
    unsigned autoresizingMask() const { return m_autoresizing; }
    void setAutoresizingMask(unsigned mask) { m_autoresizing = mask; }

    // Looks.
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);
    double opacity() const { return m_opacity; }
    void setOpacity(double opacity);  // limited to 0..1
    const std::optional<Color>& backgroundColor() const { return m_background; }
    void setBackgroundColor(std::optional<Color> color);
    Color borderColor() const { return m_borderColor; }
    void setBorderColor(const Color& color);
    double borderWidth() const { return m_borderWidth; }
    void setBorderWidth(double width);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);
    // The shadow is kept for the controls that set it; composition does not draw it.
    Color shadowColor() const { return m_shadowColor; }
    void setShadowColor(const Color& color) { m_shadowColor = color; }
    double shadowOpacity() const { return m_shadowOpacity; }
    void setShadowOpacity(double opacity) { m_shadowOpacity = opacity; }
    Size shadowOffset() const { return m_shadowOffset; }
    void setShadowOffset(Size offset) { m_shadowOffset = offset; }
    double shadowRadius() const { return m_shadowRadius; }
    void setShadowRadius(double radius) { m_shadowRadius = radius; }

    // Content. setNeedsDisplay asks for drawInContext at the next composition; a layer that never
    // asked has no content. With needsDisplayOnBoundsChange a new size asks as well.
    void setNeedsDisplay();
    bool needsDisplay() const { return m_needsDisplay; }
    bool hasContent() const { return m_hasContent; }
    bool needsDisplayOnBoundsChange() const { return m_displayOnResize; }
    void setNeedsDisplayOnBoundsChange(bool on) { m_displayOnResize = on; }
    void setDelegate(LayerDelegate* delegate) { m_delegate = delegate; }  // borrowed
    LayerDelegate* delegate() const { return m_delegate; }
    // Draws the content; the canvas covers the bounds. By default the delegate draws.
    virtual void drawInContext(Canvas& canvas);

    // Tree.
    Layer* superlayer() const { return m_superlayer; }
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return m_sublayers; }
    // Each of these first takes the layer out of its present superlayer. A layer cannot become a
    // sublayer of itself or of one of its own sublayers (std::invalid_argument).
    void addSublayer(const std::shared_ptr<Layer>& layer);
    void insertSublayer(const std::shared_ptr<Layer>& layer, std::size_t index);
    // Below `sibling`; at the very bottom when sibling is null or not a sublayer of this layer.
    void insertSublayerBelow(const std::shared_ptr<Layer>& layer, const Layer* sibling);
    void removeFromSuperlayer();
    // Replaces every sublayer by `layers`, in their order.
    void setSublayers(const std::vector<std::shared_ptr<Layer>>& layers);
    // Moves every sublayer of `other` here, in their order, replacing this layer's own.
    void takeSublayersFrom(Layer& other);
    Layer& rootLayer();

    // Coordinates between layers of one tree (layers of different trees are taken to share their
    // roots' space).
    Point convertPointFromLayer(Point p, const Layer* from) const;
    Point convertPointToLayer(Point p, const Layer* to) const;
    Rect convertRectToLayer(const Rect& r, const Layer* to) const;
    // Whether the point, in this layer's coordinates, lies within its bounds.
    bool containsPoint(Point p) const { return bounds().contains(p); }

    // Only on a root; borrowed. The host is told of every change in the tree.
    void setHost(LayerHost* host) { m_host = host; }
    LayerHost* host() const { return m_host; }

    // For the compositor: a number that changes whenever the layer's own looks change, and the
    // layer's own drawing (background, content, border) into a canvas of its bounds' size.
    std::uint64_t appearanceVersion() const { return m_version; }
    // Nothing but a background colour (or nothing at all): drawn without a bitmap.
    virtual bool isPlainBox() const;
    void renderAppearance(Canvas& canvas);
    void clearNeedsDisplay() { m_needsDisplay = false; }

  protected:
    // What lies between the background colour and the content (a gradient layer's colours).
    virtual void drawBackground(Canvas& canvas) {}
    // Records a change of the layer's looks and tells the host.
    void changed();
    // Tells the host of a change that does not alter the layer's own bitmap.
    void treeChanged();

  private:
    void resizeSublayers(Size oldSize);
    void resizeWithOldSuperlayerSize(Size oldSize);
    void detachSublayer(Layer* layer);
    Point originInRoot() const;

    std::uint64_t m_id;
    std::string m_name;
    Rect m_frame;
    unsigned m_autoresizing = kLayerNotSizable;
    bool m_hidden = false;
    double m_opacity = 1;
    std::optional<Color> m_background;
    Color m_borderColor{0, 0, 0, 1};
    double m_borderWidth = 0;
    double m_cornerRadius = 0;
    Color m_shadowColor{0, 0, 0, 1};
    double m_shadowOpacity = 0;
    Size m_shadowOffset{0, -3};
    double m_shadowRadius = 3;
    bool m_needsDisplay = false;
    bool m_hasContent = false;
    bool m_displayOnResize = false;
    LayerDelegate* m_delegate = nullptr;
    Layer* m_superlayer = nullptr;  // borrowed: the superlayer owns this layer
    std::vector<std::shared_ptr<Layer>> m_sublayers;
    LayerHost* m_host = nullptr;
    std::uint64_t m_version = 1;
};

}  // namespace kv::gfx
