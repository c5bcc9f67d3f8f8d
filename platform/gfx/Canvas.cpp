/*
 * Turns drawing calls in layer coordinates into Cairo calls on the bytes of an image. The
 * constructor wraps the target and flips the y axis once; images and text are flipped back
 * locally, inside a save and restore. Colours and line width live in members and reach Cairo just
 * before painting, because a Cairo context has one source for both fills and strokes. Shapes add
 * to the context's current path, and filling or stroking empties it, so finish a path begun with
 * moveTo before drawing another shape.
 */
#include "Canvas.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

namespace kv::gfx {
namespace {

// Wraps the image's bytes without copying them, so they must stay in place while the surface
// lives, and drawing on the surface changes the image.
cairo_surface_t* surfaceFor(const Image& image) {
    // Cairo reads the bytes only; the cast is for its C signature.
    auto* data = const_cast<unsigned char*>(image.data());
    return cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, image.width(), image.height(),
                                               image.stride());
}

}  // namespace

std::string Font::family() const {
    if (name.rfind("Courier", 0) == 0 || name.find("Mono") != std::string::npos) return "DejaVu Sans Mono";
    return "DejaVu Sans";
}

bool Font::bold() const {
    return name.find("Bold") != std::string::npos;
}

Canvas::Canvas(Image& target) : m_width(target.width()), m_height(target.height()) {
    m_surface = surfaceFor(target);
    m_cr = cairo_create(m_surface);
    // Flip once so that every drawing call speaks layer coordinates.
    cairo_translate(m_cr, 0, m_height);
    // The translation has to come before the flip: in an image 16 high, y = 2 then lands 14 rows
    // from the top.
    cairo_scale(m_cr, 1, -1);
}

Canvas::~Canvas() {
    cairo_destroy(m_cr);
    cairo_surface_flush(m_surface);
    cairo_surface_destroy(m_surface);
}

// Covers Cairo's own state, such as the transformation and the clip. The fill colour, stroke
// colour and line width are members and keep their latest values after restore.
void Canvas::save() {
    cairo_save(m_cr);
}
void Canvas::restore() {
    cairo_restore(m_cr);
}
void Canvas::translate(double dx, double dy) {
    cairo_translate(m_cr, dx, dy);
}

void Canvas::clipToRect(const Rect& r) {
    cairo_rectangle(m_cr, r.x, r.y, r.width, r.height);
    cairo_clip(m_cr);
}

void Canvas::useColor(const Color& c) {
    cairo_set_source_rgba(m_cr, c.red, c.green, c.blue, c.alpha);
}

// Clears within the current clip. The operator must be restored, or later drawing would erase as
// well.
void Canvas::clear() {
    cairo_save(m_cr);
    cairo_set_operator(m_cr, CAIRO_OPERATOR_CLEAR);
    cairo_paint(m_cr);
    cairo_restore(m_cr);
}

void Canvas::fillRect(const Rect& r) {
    cairo_rectangle(m_cr, r.x, r.y, r.width, r.height);
    useColor(m_fill);
    cairo_fill(m_cr);
}

void Canvas::strokeRect(const Rect& r) {
    cairo_rectangle(m_cr, r.x, r.y, r.width, r.height);
    strokePath();
}

void Canvas::roundedPath(const Rect& r, double radius) {
    radius = std::clamp(radius, 0.0, std::min(r.width, r.height) / 2);
    if (radius <= 0) {
        cairo_rectangle(m_cr, r.x, r.y, r.width, r.height);
        return;
    }
    // Without a new sub-path Cairo would join the first arc to a point left from earlier drawing.
    // The arcs run counterclockwise from the bottom right corner, and Cairo adds the straight
    // edges between them.
    cairo_new_sub_path(m_cr);
    cairo_arc(m_cr, r.maxX() - radius, r.minY() + radius, radius, -M_PI / 2, 0);
    cairo_arc(m_cr, r.maxX() - radius, r.maxY() - radius, radius, 0, M_PI / 2);
    cairo_arc(m_cr, r.minX() + radius, r.maxY() - radius, radius, M_PI / 2, M_PI);
    cairo_arc(m_cr, r.minX() + radius, r.minY() + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(m_cr);
}

void Canvas::fillRoundedRect(const Rect& r, double radius) {
    roundedPath(r, radius);
    useColor(m_fill);
    cairo_fill(m_cr);
}

void Canvas::strokeRoundedRect(const Rect& r, double radius) {
    roundedPath(r, radius);
    strokePath();
}

void Canvas::fillEllipse(const Rect& r) {
    // A zero width or height would mean a scale of 0, which puts a Cairo context into a lasting
    // error state.
    if (r.isEmpty()) return;
    cairo_save(m_cr);
    cairo_translate(m_cr, r.x + r.width / 2, r.y + r.height / 2);
    cairo_scale(m_cr, r.width / 2, r.height / 2);
    cairo_arc(m_cr, 0, 0, 1, 0, 2 * M_PI);
    // Cairo's path is not part of the saved state, so the ellipse survives the restore and is
    // filled in normal coordinates.
    cairo_restore(m_cr);
    useColor(m_fill);
    cairo_fill(m_cr);
}

void Canvas::strokeLine(Point from, Point to) {
    cairo_move_to(m_cr, from.x, from.y);
    cairo_line_to(m_cr, to.x, to.y);
    strokePath();
}

void Canvas::moveTo(Point p) {
    cairo_move_to(m_cr, p.x, p.y);
}
void Canvas::lineTo(Point p) {
    cairo_line_to(m_cr, p.x, p.y);
}
void Canvas::closePath() {
    cairo_close_path(m_cr);
}

void Canvas::fillPath() {
    useColor(m_fill);
    cairo_fill(m_cr);
}

void Canvas::strokePath() {
    useColor(m_stroke);
    cairo_set_line_width(m_cr, m_lineWidth);
    cairo_stroke(m_cr);
}

void Canvas::fillVerticalGradient(const Rect& r, double radius, const std::vector<Color>& colors) {
    if (colors.empty()) return;
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, r.minY(), 0, r.maxY());
    for (std::size_t i = 0; i < colors.size(); ++i) {
        const Color& c = colors[i];
        // Three colours sit at 0, 0.5 and 1. A single colour is handled apart because the division
        // would be by 0.
        double at = colors.size() == 1 ? 0 : double(i) / double(colors.size() - 1);
        cairo_pattern_add_color_stop_rgba(gradient, at, c.red, c.green, c.blue, c.alpha);
    }
    roundedPath(r, radius);
    cairo_set_source(m_cr, gradient);
    cairo_fill(m_cr);
    cairo_pattern_destroy(gradient);
}

void Canvas::drawImage(const Image& image, Point origin, double alpha) {
    drawImage(image, Rect{origin.x, origin.y, double(image.width()), double(image.height())}, alpha);
}

void Canvas::drawImage(const Image& image, const Rect& into, double alpha) {
    if (image.isEmpty() || into.isEmpty()) return;
    cairo_surface_t* source = surfaceFor(image);
    cairo_save(m_cr);
    // The image's rows run from the top: undo the flip inside its rectangle.
    cairo_translate(m_cr, into.x, into.maxY());
    // A 16 by 16 image drawn into {10, 20, 32, 32} has its origin at (10, 52) and the scale 2 and
    // -2, so its last row ends at y = 20.
    cairo_scale(m_cr, into.width / image.width(), -into.height / image.height());
    cairo_set_source_surface(m_cr, source, 0, 0);
    cairo_paint_with_alpha(m_cr, alpha);
    cairo_restore(m_cr);
    cairo_surface_destroy(source);
}

void Canvas::selectFont(const Font& font) {
    cairo_select_font_face(m_cr, font.family().c_str(), CAIRO_FONT_SLANT_NORMAL,
                           font.bold() ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(m_cr, font.size);
}

void Canvas::drawText(std::string_view text, const Font& font, Point baseline) {
    // Cairo needs a terminated string, which a string_view does not promise.
    std::string copy(text);
    cairo_save(m_cr);
    selectFont(font);
    cairo_translate(m_cr, baseline.x, baseline.y);
    cairo_scale(m_cr, 1, -1);
    cairo_move_to(m_cr, 0, 0);
    useColor(m_fill);
    cairo_show_text(m_cr, copy.c_str());
    cairo_restore(m_cr);
}

Canvas::TextMetrics Canvas::measureText(std::string_view text, const Font& font) {
    std::string copy(text);
    cairo_save(m_cr);
    selectFont(font);
    cairo_text_extents_t extents;
    cairo_text_extents(m_cr, copy.c_str(), &extents);
    cairo_font_extents_t fontExtents;
    cairo_font_extents(m_cr, &fontExtents);
    cairo_restore(m_cr);
    // The advance, unlike the width of the ink, counts spaces at the ends.
    return {extents.x_advance, fontExtents.ascent, fontExtents.descent};
}

}  // namespace kv::gfx
