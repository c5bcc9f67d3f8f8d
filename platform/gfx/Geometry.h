// Points, sizes and rectangles of the display layer. Every coordinate system here has its origin at
// the bottom left and y growing upward: screens, window contents and layers alike.
#pragma once

#include <cmath>

#include "Desktop.h"

namespace kv::gfx {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double minX() const { return x; }
    double minY() const { return y; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    Point origin() const { return {x, y}; }
    Size size() const { return {width, height}; }
    // A rectangle without area (zero or negative width or height).
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
    // Half-open on the far edges, so that neighbouring rectangles never both contain a point.
    bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }

    friend bool operator==(const Rect&, const Rect&) = default;
};

inline Rect makeRect(Point origin, Size size) {
    return {origin.x, origin.y, size.width, size.height};
}

// The desktop services speak in their own plain rectangles and points.
inline Rect fromDesktop(const appkit::Rect& r) {
    return {r.x, r.y, r.width, r.height};
}
inline appkit::Rect toDesktop(const Rect& r) {
    return {r.x, r.y, r.width, r.height};
}
inline Point fromDesktop(const appkit::Point& p) {
    return {p.x, p.y};
}
inline appkit::Point toDesktop(const Point& p) {
    return {p.x, p.y};
}

}  // namespace kv::gfx
