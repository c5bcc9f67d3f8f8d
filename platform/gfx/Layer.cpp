/*
 * Keeps a tree of layers consistent and reports its changes to the host on the root. Setters that
 * alter a layer's own bitmap raise its version through changed(), while moves, visibility, opacity
 * and tree edits go only through treeChanged(). A new size travels downward: setFrame calls
 * resizeSublayers, and each sublayer works out its own frame and calls setFrame in turn. Tree
 * edits are built on detachSublayer and insertSublayer, which keep the owning list and the
 * borrowed link back in step.
 */
#include "Layer.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace kv::gfx {
namespace {

// Atomic because layers may be built on several threads; counting starts at 1.
std::atomic<std::uint64_t> g_nextId{1};

// One axis of the autoresizing rule: the change of the superlayer's extent is shared evenly by the
// flexible parts (leading margin, size, trailing margin).
void resizeAxis(double& origin, double& extent, double delta, bool minFlexible, bool sizeFlexible,
                bool maxFlexible) {
    int parts = int(minFlexible) + int(sizeFlexible) + int(maxFlexible);
    if (parts == 0 || delta == 0) return;
    // Growing by 60 with a flexible leading margin and size gives each 30: origin 10 and extent 50
    // become 40 and 80. A flexible trailing margin takes its share simply by the other parts not
    // using it.
    double share = delta / parts;
    if (minFlexible) origin += share;
    if (sizeFlexible) extent = std::max(0.0, extent + share);
}

}  // namespace

Layer::Layer() : m_id(g_nextId.fetch_add(1)) {}

// Sublayers may outlive this layer through other owners, so their raw links back must not be left
// dangling.
Layer::~Layer() {
    for (auto& sub : m_sublayers) sub->m_superlayer = nullptr;
}

void Layer::changed() {
    ++m_version;
    treeChanged();
}

// Only the root's host is asked; one set on a layer further down is not called while that layer
// has a superlayer.
void Layer::treeChanged() {
    Layer& root = rootLayer();
    if (root.m_host) root.m_host->layerTreeChanged(root);
}

Layer& Layer::rootLayer() {
    Layer* layer = this;
    while (layer->m_superlayer) layer = layer->m_superlayer;
    return *layer;
}

void Layer::setFrame(const Rect& frame) {
    if (frame == m_frame) return;
    Size oldSize = m_frame.size();
    // A mere move keeps the version, since the layer's own bitmap depends on its size and not on
    // its position.
    bool resized = oldSize != frame.size();
    // Stored before the sublayers are resized, because they read the new size from here and get
    // only the old one as an argument.
    m_frame = frame;
    if (resized) {
        ++m_version;
        if (m_displayOnResize) setNeedsDisplay();
        resizeSublayers(oldSize);
    }
    treeChanged();
}

void Layer::setBounds(const Rect& bounds) {
    setFrame({m_frame.x, m_frame.y, bounds.width, bounds.height});
}

void Layer::resizeSublayers(Size oldSize) {
    // Copy: a sublayer's own resize never changes this list, but be safe against hosts that do.
    auto subs = m_sublayers;
    for (auto& sub : subs) sub->resizeWithOldSuperlayerSize(oldSize);
}

void Layer::resizeWithOldSuperlayerSize(Size oldSize) {
    if (m_autoresizing == kLayerNotSizable || !m_superlayer) return;
    Size newSize = m_superlayer->m_frame.size();
    Rect r = m_frame;
    resizeAxis(r.x, r.width, newSize.width - oldSize.width, m_autoresizing & kLayerMinXMargin,
               m_autoresizing & kLayerWidthSizable, m_autoresizing & kLayerMaxXMargin);
    resizeAxis(r.y, r.height, newSize.height - oldSize.height, m_autoresizing & kLayerMinYMargin,
               m_autoresizing & kLayerHeightSizable, m_autoresizing & kLayerMaxYMargin);
    setFrame(r);
}

void Layer::setHidden(bool hidden) {
    if (hidden == m_hidden) return;
    m_hidden = hidden;
    treeChanged();
}

void Layer::setOpacity(double opacity) {
    // Limited before the comparison, so that setting 1.5 on an opaque layer counts as no change.
    opacity = std::clamp(opacity, 0.0, 1.0);
    if (opacity == m_opacity) return;
    m_opacity = opacity;
    treeChanged();
}

void Layer::setBackgroundColor(std::optional<Color> color) {
    // Not compared with the present colour: setting the same one again still raises the version
    // and tells the host.
    m_background = color;
    changed();
}

void Layer::setBorderColor(const Color& color) {
    m_borderColor = color;
    changed();
}

void Layer::setBorderWidth(double width) {
    m_borderWidth = std::max(0.0, width);
    changed();
}

void Layer::setCornerRadius(double radius) {
    m_cornerRadius = std::max(0.0, radius);
    changed();
}

void Layer::setNeedsDisplay() {
    m_needsDisplay = true;
    // Nothing in this class sets this back, so after the first request the layer is no longer a
    // plain box.
    m_hasContent = true;
    changed();
}

void Layer::drawInContext(Canvas& canvas) {
    if (m_delegate) m_delegate->drawLayer(*this, canvas);
}

bool Layer::isPlainBox() const {
    return !m_hasContent && m_borderWidth <= 0 && m_cornerRadius <= 0;
}

// Paints from back to front: background colour, drawBackground, content, border. The content is
// drawn between save and restore so that canvas state it leaves behind does not reach the border.
void Layer::renderAppearance(Canvas& canvas) {
    Rect b = bounds();
    canvas.clear();
    if (m_background) {
        canvas.setFillColor(*m_background);
        canvas.fillRoundedRect(b, m_cornerRadius);
    }
    drawBackground(canvas);
    if (m_hasContent) {
        canvas.save();
        drawInContext(canvas);
        canvas.restore();
    }
    if (m_borderWidth > 0) {
        // The border lies inside the bounds, as the layers draw it.
        double inset = m_borderWidth / 2;
        // A stroke is centred on its path, so the path runs half the width inside. With bounds 100
        // wide and a border of 4, the path spans 2 to 98 and the stroke covers 0 to 4 and 96 to
        // 100. The radius shrinks by the same 2 to keep the outer corner at the set radius.
        canvas.setStrokeColor(m_borderColor);
        canvas.setLineWidth(m_borderWidth);
        canvas.strokeRoundedRect({inset, inset, b.width - m_borderWidth, b.height - m_borderWidth},
                                 std::max(0.0, m_cornerRadius - inset));
    }
}

// Tells no host; callers do that once their edit is complete. A layer that is not in the list is
// ignored.
void Layer::detachSublayer(Layer* layer) {
    auto it = std::find_if(m_sublayers.begin(), m_sublayers.end(),
                           [layer](const std::shared_ptr<Layer>& s) { return s.get() == layer; });
    if (it == m_sublayers.end()) return;
    // Keep the layer alive until its link back is cut.
    std::shared_ptr<Layer> keep = *it;
    m_sublayers.erase(it);
    keep->m_superlayer = nullptr;
}

void Layer::insertSublayer(const std::shared_ptr<Layer>& layer, std::size_t index) {
    if (!layer) return;
    // Runs before anything is changed, so a throw leaves both trees as they were.
    for (const Layer* a = this; a; a = a->m_superlayer)
        if (a == layer.get()) throw std::invalid_argument("a layer cannot contain itself");
    // A copy, because `layer` may refer to the very list element that detachSublayer erases.
    std::shared_ptr<Layer> keep = layer;
    if (keep->m_superlayer) {
        Layer* old = keep->m_superlayer;
        old->detachSublayer(keep.get());
        old->treeChanged();
    }
    // Limited after the detach, which may have shortened this list. Inserting A at 3 into A, B, C
    // first leaves B, C, so the index becomes 2 and the result is B, C, A. addSublayer relies on
    // this to move an existing sublayer to the top.
    index = std::min(index, m_sublayers.size());
    m_sublayers.insert(m_sublayers.begin() + std::ptrdiff_t(index), keep);
    keep->m_superlayer = this;
    treeChanged();
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) {
    insertSublayer(layer, m_sublayers.size());
}

void Layer::insertSublayerBelow(const std::shared_ptr<Layer>& layer, const Layer* sibling) {
    if (!layer) return;
    // Without this the layer would be taken out, its sibling not found, and the layer sent to the
    // bottom.
    if (layer.get() == sibling) return;
    // Taken out first, so that the sibling's index is counted without it.
    if (layer->m_superlayer == this) detachSublayer(layer.get());
    std::size_t index = 0;
    // Moving C below B in A, B, C searches A, B, finds index 1 and gives A, C, B.
    for (std::size_t i = 0; i < m_sublayers.size(); ++i)
        if (m_sublayers[i].get() == sibling) index = i;
    insertSublayer(layer, index);
}

void Layer::removeFromSuperlayer() {
    Layer* old = m_superlayer;
    if (!old) return;
    // The superlayer may hold the last reference; keep this layer alive until it is done.
    std::shared_ptr<Layer> self = weak_from_this().lock();
    old->detachSublayer(this);
    // Sent through the old superlayer, since this layer is now a root itself and no longer reaches
    // that host.
    old->treeChanged();
}

void Layer::setSublayers(const std::vector<std::shared_ptr<Layer>>& layers) {
    // Copied because `layers` may be another layer's live list, as in takeSublayersFrom, which
    // shrinks as its members move here.
    std::vector<std::shared_ptr<Layer>> incoming = layers;
    auto old = m_sublayers;
    for (auto& sub : old) detachSublayer(sub.get());
    for (auto& sub : incoming) addSublayer(sub);
    // Needed when `layers` is empty, as then no addSublayer call reports the removal.
    treeChanged();
}

void Layer::takeSublayersFrom(Layer& other) {
    if (&other == this) return;
    setSublayers(other.m_sublayers);
}

// Adds up the frame origins including the root's own, so a null layer in the conversions stands
// for the space the root's frame lies in.
Point Layer::originInRoot() const {
    Point p{0, 0};
    for (const Layer* a = this; a; a = a->m_superlayer) {
        p.x += a->m_frame.x;
        p.y += a->m_frame.y;
    }
    return p;
}

Point Layer::convertPointFromLayer(Point p, const Layer* from) const {
    Point mine = originInRoot();
    Point theirs = from ? from->originInRoot() : Point{0, 0};
    return {p.x + theirs.x - mine.x, p.y + theirs.y - mine.y};
}

Point Layer::convertPointToLayer(Point p, const Layer* to) const {
    Point mine = originInRoot();
    Point theirs = to ? to->originInRoot() : Point{0, 0};
    // With this layer at (5, 5) in `to`, and `to` at (10, 20) in a root at (0, 0), the point (1,
    // 1) becomes 1 + 15 - 10 and 1 + 25 - 20, that is (6, 6).
    return {p.x + mine.x - theirs.x, p.y + mine.y - theirs.y};
}

Rect Layer::convertRectToLayer(const Rect& r, const Layer* to) const {
    Point o = convertPointToLayer(r.origin(), to);
    return {o.x, o.y, r.width, r.height};
}

}  // namespace kv::gfx
