/*
 * Keeps a table from picture file names to a size and a painting function, and renders a picture
 * on request. draw looks the name up, makes an image of the listed size and lets the painter work
 * on it through a canvas; names lists the table's keys. Painters use layer coordinates, with y
 * growing upward, and set the colours and line widths they need. Some, such as slash and person,
 * serve several entries, so a change to one shows in more than one picture.
 */
#include "ButtonArtwork.h"

#include <cmath>
#include <functional>
#include <map>

#include "Canvas.h"

namespace kv::gfx {
namespace {

// Glyphs on the red end-call button are white; on the grey buttons and cells they are dark.
const Color kLight{1, 1, 1, 1};
const Color kDark{0.16, 0.16, 0.16, 1};
const Color kRed{0.85, 0.1, 0.08, 1};

using Painter = std::function<void(Canvas&)>;

struct Art {
    int width;
    int height;
    Painter paint;
};

// Painted last in the off pictures, so that it crosses the finished symbol from bottom left to top
// right.
void slash(Canvas& c) {
    c.setStrokeColor(kRed);
    c.setLineWidth(2);
    c.strokeLine({2, 2}, {14, 14});
}

void handset(Canvas& c) {
    c.setFillColor(kLight);
    // A radius of half the height, 5 / 2, gives fully round ends. The two end pieces overlap the
    // bar and reach below it to y = 3.
    c.fillRoundedRect({1, 5, 14, 5}, 2.5);
    c.fillRoundedRect({1, 3, 4, 5}, 1.5);
    c.fillRoundedRect({11, 3, 4, 5}, 1.5);
}

void microphone(Canvas& c) {
    c.setFillColor(kDark);
    c.fillRoundedRect({6, 6, 4, 9}, 2);
    c.setStrokeColor(kDark);
    c.setLineWidth(1.5);
    // The cradle stays open at the top: without closePath no line joins its ends at y = 9.
    // strokePath consumes the path, so the stem and foot drawn next start afresh.
    c.moveTo({4, 9});
    c.lineTo({4, 7});
    c.lineTo({5.5, 4.5});
    c.lineTo({10.5, 4.5});
    c.lineTo({12, 7});
    c.lineTo({12, 9});
    c.strokePath();
    c.strokeLine({8, 4.5}, {8, 1.5});
    c.strokeLine({5.5, 1.5}, {10.5, 1.5});
}

void camera(Canvas& c) {
    c.setFillColor(kDark);
    c.fillRoundedRect({1, 4, 10, 8}, 2);
    c.moveTo({11, 8});
    c.lineTo({15, 12});
    c.lineTo({15, 4});
    c.closePath();
    c.fillPath();
}

// x is the left edge of the body, which is 8 * scale wide with the head centred above it. At scale
// 1 the body spans y 1 to 7 and the head 9 to 13, leaving a gap of 2.
void person(Canvas& c, double x, double scale, const Color& color) {
    c.setFillColor(color);
    c.fillEllipse({x + 2 * scale, 8 * scale + 1, 4 * scale, 4 * scale});
    c.fillRoundedRect({x, 1, 8 * scale, 6 * scale}, 2.5 * scale);
}

const std::map<std::string, Art>& artworks() {
    // Built on the first call and not changed afterwards. The map sorts by name, so the order of
    // the entries here has no effect on names().
    static const std::map<std::string, Art> arts = {
        {"end-call.png", {16, 16, handset}},
        {"mic-tool.png", {16, 16, microphone}},
        {"mic_tool_off.png",
         {16, 16,
          [](Canvas& c) {
              microphone(c);
              slash(c);
          }}},
        {"cam.png", {16, 16, camera}},
        {"cam_off.png",
         {16, 16,
          [](Canvas& c) {
              camera(c);
              slash(c);
          }}},
        {"hold-tool.png",
         {16, 16,
          [](Canvas& c) {
              c.setFillColor(kDark);
              c.fillRect({4, 3, 3, 10});
              c.fillRect({9, 3, 3, 10});
          }}},
        {"rec.png",
         {14, 14,
          [](Canvas& c) {
              c.setFillColor(kRed);
              c.fillEllipse({2, 2, 10, 10});
          }}},
        {"group-chat.png",
         {18, 16,
          [](Canvas& c) {
              person(c, 0, 1, kDark);
              person(c, 9, 1, kDark);
          }}},
        {"pop-out.png",
         {16, 16,
          [](Canvas& c) {
              c.setStrokeColor(kDark);
              c.setLineWidth(1.5);
              c.strokeRect({1.75, 1.75, 10, 10});
              c.strokeLine({7, 9}, {14, 14});
              c.moveTo({9, 14.5});
              c.lineTo({14.5, 14.5});
              c.lineTo({14.5, 9});
              c.strokePath();
          }}},
        {"add_user.png",
         {16, 16,
          [](Canvas& c) {
              person(c, 0, 1, kDark);
              c.setStrokeColor(kDark);
              c.setLineWidth(2);
              c.strokeLine({10, 8}, {16, 8});
              c.strokeLine({13, 5}, {13, 11});
          }}},
        {"speaker.png",
         {16, 16,
          [](Canvas& c) {
              c.setFillColor(kDark);
              c.fillRect({2, 6, 3, 4});
              c.moveTo({5, 10});
              c.lineTo({9, 13});
              c.lineTo({9, 3});
              c.lineTo({5, 6});
              c.closePath();
              c.fillPath();
          }}},
        {"speaker_loud.png",
         {16, 16,
          [](Canvas& c) {
              c.setFillColor(kDark);
              // The shape of speaker.png moved 2 to the left, which makes room for three bars of
              // height 4, 7 and 10.
              c.fillRect({0, 6, 3, 4});
              c.moveTo({3, 10});
              c.lineTo({7, 13});
              c.lineTo({7, 3});
              c.lineTo({3, 6});
              c.closePath();
              c.fillPath();
              c.setStrokeColor(kDark);
              c.setLineWidth(1.2);
              c.strokeLine({9.5, 6}, {9.5, 10});
              c.strokeLine({12, 4.5}, {12, 11.5});
              c.strokeLine({14.5, 3}, {14.5, 13});
          }}},
        {"volume-bar.png",
         {80, 6,
          [](Canvas& c) {
              c.setFillColor(Color{0.35, 0.35, 0.35, 1});
              c.fillRoundedRect({0, 0, 80, 6}, 3);
              c.setFillColor(Color{0.75, 0.75, 0.75, 1});
              // Inset by 1 on all sides, so the darker shape beneath remains visible as a rim one
              // pixel wide.
              c.fillRoundedRect({1, 1, 78, 4}, 2);
          }}},
        {"volume-knob.png",
         {12, 14,
          [](Canvas& c) {
              c.setFillColor(Color{0.3, 0.3, 0.3, 1});
              c.fillRoundedRect({0, 0, 12, 14}, 4);
              c.setFillColor(Color{0.97, 0.97, 0.97, 1});
              c.fillRoundedRect({1, 1, 10, 12}, 3.5);
          }}},
    };
    return arts;
}

}  // namespace

// The names come in the map's order, from add_user.png to volume-knob.png. The list is made once,
// so the reference stays valid between calls.
const std::vector<std::string>& ButtonArtwork::names() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> n;
        for (const auto& [name, art] : artworks()) n.push_back(name);
        return n;
    }();
    return list;
}

std::optional<Image> ButtonArtwork::draw(const std::string& name) {
    auto it = artworks().find(name);
    if (it == artworks().end()) return std::nullopt;
    Image image(it->second.width, it->second.height);
    // The canvas draws straight into the image's own bytes, so nothing has to be copied back.
    Canvas canvas(image);
    it->second.paint(canvas);
    return image;
}

}  // namespace kv::gfx
