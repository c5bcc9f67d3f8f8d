// Drawing on an Image with Cairo, in the coordinates of the layers: origin at the bottom left, y
// growing upward, one unit one pixel. Images and text are drawn upright in those coordinates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Color.h"
#include "Geometry.h"
#include "Image.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace kv::gfx {

// A font by the names the controls use. "Helvetica" and "Helvetica-Bold" (and any name with "Bold" in
// it) are drawn with DejaVu Sans, regular or bold: the fonts this system installs.
struct Font {
    std::string name = "Helvetica";
    double size = 12;

    std::string family() const;
    bool bold() const;
};

enum class TextAlignment { Left, Center, Right };

class Canvas {
  public:
    // Draws into `target`, which must outlive the canvas. One thread at a time.
    explicit Canvas(Image& target);
    ~Canvas();
    Canvas(const Canvas&) = delete;
    Canvas& operator=(const Canvas&) = delete;

    double width() const { return m_width; }
    double height() const { return m_height; }

    void save();
    void restore();
    void translate(double dx, double dy);
    void clipToRect(const Rect& r);

    void setFillColor(const Color& c) { m_fill = c; }
    void setStrokeColor(const Color& c) { m_stroke = c; }
    void setLineWidth(double w) { m_lineWidth = w; }

    void clear();  // every pixel transparent
    void fillRect(const Rect& r);
    void strokeRect(const Rect& r);
    // Corner radius 0 gives a plain rectangle; the radius is limited to half the shorter side.
    void fillRoundedRect(const Rect& r, double radius);
    void strokeRoundedRect(const Rect& r, double radius);
    void fillEllipse(const Rect& r);
    void strokeLine(Point from, Point to);

    // Paths, in the same coordinates: build one, then fill or stroke it (which consumes it).
    void moveTo(Point p);
    void lineTo(Point p);
    void closePath();
    void fillPath();
    void strokePath();

    // A linear gradient from the first colour at the bottom edge of r to the last at its top edge,
    // the colours evenly spaced, filling r with its corners rounded by `radius`.
    void fillVerticalGradient(const Rect& r, double radius, const std::vector<Color>& colors);

    // The image at its own size with its bottom-left corner at `origin`; or scaled into `into`.
    void drawImage(const Image& image, Point origin, double alpha = 1);
    void drawImage(const Image& image, const Rect& into, double alpha = 1);

    // One line of text with its baseline starting at `baseline`, in the fill colour.
    void drawText(std::string_view text, const Font& font, Point baseline);
    // Width of the text's advance, and the font's ascent and descent (positive numbers).
    struct TextMetrics {
        double width = 0;
        double ascent = 0;
        double descent = 0;
    };
    TextMetrics measureText(std::string_view text, const Font& font);

  private:
    void roundedPath(const Rect& r, double radius);
    void useColor(const Color& c);
    void selectFont(const Font& font);

    cairo_surface_t* m_surface = nullptr;
    cairo_t* m_cr = nullptr;
    double m_width = 0;
    double m_height = 0;
    Color m_fill{0, 0, 0, 1};
    Color m_stroke{0, 0, 0, 1};
    double m_lineWidth = 1;
};

}  // namespace kv::gfx
