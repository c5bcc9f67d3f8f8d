// A layer that shows one line of text along its top edge: left-aligned, centred or right-aligned
// within its width. Fonts are named as the controls name them (see Font). Threads as for Layer.
#pragma once

#include <string>

#include "Layer.h"

namespace kv::gfx {

class TextLayer : public Layer {
  public:
    // Helvetica 36 in white, left-aligned, as a new text layer starts.
    TextLayer();

    const std::string& string() const { return m_text; }
    void setString(std::string text);
    const Font& font() const { return m_font; }
    void setFontName(std::string name);
    double fontSize() const { return m_font.size; }
    void setFontSize(double size);
    TextAlignment alignment() const { return m_alignment; }
    void setAlignment(TextAlignment alignment);
    Color foregroundColor() const { return m_foreground; }
    void setForegroundColor(const Color& color);

    // The text's advance width and the font's line height (ascent plus descent).
    Size preferredFrameSize() const;
    // Where the text's first glyph starts and its baseline lies, in this layer's coordinates.
    Point textOrigin() const;

    void drawInContext(Canvas& canvas) override;

  private:
    std::string m_text;
    Font m_font{"Helvetica", 36};
    TextAlignment m_alignment = TextAlignment::Left;
    Color m_foreground{1, 1, 1, 1};
};

}  // namespace kv::gfx
