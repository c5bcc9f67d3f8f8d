/*
 * Exercises the layer tree without a compositor: resizing with the parent, moving layers between
 * parents, converting points, notices to the host and a layer's own drawing. Frames are given in
 * the superlayer's coordinates with the origin at the bottom left, and a change of size passes
 * down from parent to child. Tree tests look at both directions of the link, the list of sublayers
 * and the pointer back. Changes below the root reach the host that is set on the root.
 */
#include <gtest/gtest.h>

#include "GradientLayer.h"
#include "Layer.h"

namespace kv::gfx {
namespace {

// Counts the notices and ignores which layer they came from.
struct CountingHost : LayerHost {
    int changes = 0;
    void layerTreeChanged(Layer&) override { ++changes; }
};

struct AutoresizeCase {
    unsigned mask;
    Rect before;
    Rect after;  // superlayer grows from 200 x 100 to 300 x 160
};

// The parent grows by 100 across and 60 up, and the parts named in the mask share the growth of
// their axis equally. With left margin and width flexible each takes 50, so x goes from 10 to 60
// and the width from 50 to 100. With all three flexible each takes 33.3333. An axis without flags
// keeps its position and size.
TEST(LayerTest, AutoresizingFollowsTheSuperlayersNewSize) {
    const AutoresizeCase cases[] = {
        {kLayerNotSizable, {10, 10, 50, 20}, {10, 10, 50, 20}},
        {kLayerWidthSizable | kLayerHeightSizable, {10, 10, 50, 20}, {10, 10, 150, 80}},
        {kLayerMinXMargin, {10, 10, 50, 20}, {110, 10, 50, 20}},
        {kLayerMaxXMargin | kLayerMinYMargin, {10, 10, 50, 20}, {10, 70, 50, 20}},
        {kLayerMinXMargin | kLayerWidthSizable, {10, 10, 50, 20}, {60, 10, 100, 20}},
        {kLayerMinXMargin | kLayerWidthSizable | kLayerMaxXMargin,
         {10, 10, 60, 20},
         {43.3333, 10, 93.3333, 20}},
        {kLayerMinYMargin | kLayerHeightSizable, {0, 0, 200, 100}, {0, 30, 200, 130}},
    };
    for (const auto& c : cases) {
        auto parent = std::make_shared<Layer>();
        parent->setFrame({0, 0, 200, 100});
        auto child = std::make_shared<Layer>();
        child->setFrame(c.before);
        child->setAutoresizingMask(c.mask);
        // The child joins while the parent still has its old size, because resizing works from the
        // difference between old and new.
        parent->addSublayer(child);
        // The origin moves as well, which must not show in the child's frame, since that is
        // relative to the parent.
        parent->setFrame({5, 5, 300, 160});
        Rect got = child->frame();
        SCOPED_TRACE("mask " + std::to_string(c.mask));
        EXPECT_NEAR(got.x, c.after.x, 1e-3);
        EXPECT_NEAR(got.y, c.after.y, 1e-3);
        EXPECT_NEAR(got.width, c.after.width, 1e-3);
        EXPECT_NEAR(got.height, c.after.height, 1e-3);
    }
}

TEST(LayerTest, AutoresizingReachesGrandchildrenAndNeverGoesNegative) {
    auto root = std::make_shared<Layer>();
    root->setFrame({0, 0, 640, 480});
    auto mid = std::make_shared<Layer>();
    mid->setFrame({0, 0, 640, 480});
    mid->setAutoresizingMask(kLayerWidthSizable | kLayerHeightSizable);
    auto leaf = std::make_shared<Layer>();
    leaf->setFrame({0, 438, 640, 42});
    leaf->setAutoresizingMask(kLayerWidthSizable | kLayerMinYMargin);
    root->addSublayer(mid);
    mid->addSublayer(leaf);
    root->setBounds({0, 0, 1280, 720});
    EXPECT_EQ(mid->frame(), (Rect{0, 0, 1280, 720}));
    // The flexible bottom margin takes the whole extra height, 438 + 240 = 678, so the strip stays
    // at the top with its height of 42.
    EXPECT_EQ(leaf->frame(), (Rect{0, 678, 1280, 42}));
    root->setBounds({0, 0, 10, 10});
    EXPECT_EQ(mid->frame(), (Rect{0, 0, 10, 10}));
    EXPECT_GE(leaf->frame().width, 0);
}

TEST(LayerTest, TreeOperationsKeepOrderAndOwnership) {
    auto root = std::make_shared<Layer>();
    auto a = std::make_shared<Layer>();
    auto b = std::make_shared<Layer>();
    auto c = std::make_shared<Layer>();
    root->addSublayer(a);
    root->addSublayer(b);
    // The list runs from bottom to top, so below b means just before it: a, c, b.
    root->insertSublayerBelow(c, b.get());
    ASSERT_EQ(root->sublayers().size(), 3u);
    EXPECT_EQ(root->sublayers()[0], a);
    EXPECT_EQ(root->sublayers()[1], c);
    EXPECT_EQ(root->sublayers()[2], b);
    // Below an unknown sibling: at the bottom.
    auto d = std::make_shared<Layer>();
    root->insertSublayerBelow(d, nullptr);
    EXPECT_EQ(root->sublayers()[0], d);
    // Moving a layer takes it out of its old place.
    auto other = std::make_shared<Layer>();
    other->addSublayer(a);
    EXPECT_EQ(a->superlayer(), other.get());
    EXPECT_EQ(root->sublayers().size(), 3u);
    // All sublayers move at once, in order.
    other->takeSublayersFrom(*root);
    ASSERT_EQ(other->sublayers().size(), 3u);
    EXPECT_EQ(other->sublayers()[0], d);
    EXPECT_EQ(other->sublayers()[2], b);
    EXPECT_TRUE(root->sublayers().empty());
    EXPECT_EQ(a->superlayer(), nullptr);
    // A layer held only by its superlayer survives its own removal call.
    std::weak_ptr<Layer> weak = c;
    c.reset();
    // The temporary from lock() keeps the layer alive through the call. Once the tree has let go
    // it is the last owner, so the layer ends with this statement and the weak pointer expires.
    weak.lock()->removeFromSuperlayer();
    EXPECT_TRUE(weak.expired());
    // b is already inside other, so adding other below it would close a cycle; adding a layer to
    // itself is refused for the same reason.
    EXPECT_THROW(b->addSublayer(other), std::invalid_argument);
    EXPECT_THROW(b->addSublayer(b), std::invalid_argument);
}

TEST(LayerTest, PointsConvertBetweenLayersAndHitTestsAreHalfOpen) {
    auto root = std::make_shared<Layer>();
    root->setFrame({0, 0, 640, 480});
    auto panel = std::make_shared<Layer>();
    panel->setFrame({0, 438, 640, 42});
    auto button = std::make_shared<Layer>();
    button->setFrame({10, 10, 35, 22});
    root->addSublayer(panel);
    panel->addSublayer(button);
    // The button's corner lies at (0 + 10, 438 + 10) = (10, 448) in the root, so (20, 450) becomes
    // (10, 2).
    Point inButton = button->convertPointFromLayer({20, 450}, root.get());
    EXPECT_EQ(inButton, (Point{10, 2}));
    EXPECT_TRUE(button->containsPoint(inButton));
    EXPECT_EQ(button->convertPointToLayer({0, 0}, root.get()), (Point{10, 448}));
    EXPECT_TRUE(button->containsPoint({0, 0}));
    // The left and bottom edges belong to the layer, the right and top ones do not: x = 35 is
    // outside a width of 35. Neighbours that share an edge thus do not both claim a point on it.
    EXPECT_FALSE(button->containsPoint({35, 0}));
    EXPECT_FALSE(button->containsPoint({0, 22}));
    EXPECT_FALSE(button->containsPoint({-0.5, 5}));
}

TEST(LayerTest, OpacityIsLimitedAndHostsHearOfChanges) {
    auto root = std::make_shared<Layer>();
    CountingHost host;
    root->setHost(&host);
    auto child = std::make_shared<GradientLayer>();
    root->addSublayer(child);
    // Taken after the add, so the later comparison counts just the notices caused by changes to
    // the child.
    int afterAdd = host.changes;
    EXPECT_GT(afterAdd, 0);
    child->setOpacity(1.5);
    EXPECT_EQ(child->opacity(), 1.0);
    child->setOpacity(-2);
    EXPECT_EQ(child->opacity(), 0.0);
    auto version = child->appearanceVersion();
    child->setColors({Color{1, 0, 0, 1}, Color{0, 0, 1, 1}});
    // Versions are compared for being different; nothing here relies on their size or order.
    EXPECT_NE(child->appearanceVersion(), version);
    EXPECT_FALSE(child->isPlainBox());
    child->setNeedsDisplay();
    EXPECT_TRUE(child->needsDisplay());
    // More than two further notices must have come from the four setter calls above.
    EXPECT_GT(host.changes, afterAdd + 2);
    // The host is declared after the root and so is destroyed before it. Detaching keeps the root
    // from holding a pointer to a dead host.
    root->setHost(nullptr);
}

// A layer's own drawing: background with rounded corners, gradient bottom to top, border inside.
TEST(LayerTest, AppearanceIsDrawnWithTheOriginAtTheBottomLeft) {
    auto layer = std::make_shared<GradientLayer>();
    layer->setFrame({0, 0, 40, 20});
    layer->setColors({Color{1, 0, 0, 1}, Color{0, 0, 1, 1}});
    layer->setBorderWidth(2);
    layer->setBorderColor(Color{0, 1, 0, 1});
    Image image(40, 20);
    {
        Canvas canvas(image);
        layer->renderAppearance(canvas);
    }
    // Rows 3 and 16 lie just inside the 2-pixel border, near the two ends of the gradient. The
    // first colour, red, belongs at the bottom.
    Rgba8 nearBottom = image.pixelFromBottom(20, 3);
    Rgba8 nearTop = image.pixelFromBottom(20, 16);
    EXPECT_GT(nearBottom.r, 150);
    EXPECT_LT(nearBottom.b, 100);
    EXPECT_GT(nearTop.b, 150);
    EXPECT_LT(nearTop.r, 100);
    EXPECT_EQ(image.pixelFromBottom(0, 10), (Rgba8{0, 255, 0, 255}));
    EXPECT_EQ(image.pixelFromBottom(39, 10), (Rgba8{0, 255, 0, 255}));

    auto rounded = std::make_shared<Layer>();
    rounded->setFrame({0, 0, 40, 40});
    rounded->setBackgroundColor(Color{1, 1, 1, 1});
    rounded->setCornerRadius(10);
    Image roundImage(40, 40);
    {
        Canvas canvas(roundImage);
        rounded->renderAppearance(canvas);
    }
    // The corner pixel is about 13 pixels from the centre of the rounding at (10, 10), beyond the
    // radius of 10, so nothing is painted there.
    EXPECT_EQ(roundImage.pixelFromBottom(0, 0).a, 0);
    EXPECT_EQ(roundImage.pixelFromBottom(20, 20), (Rgba8{255, 255, 255, 255}));
}

}  // namespace
}  // namespace kv::gfx
