#pragma once

// The video side's own failure: the message with the engine's error code, as
// "<message> : errCode: <code>" (at most 511 characters), so the page sees which engine code
// stopped the video.

#include <stdexcept>
#include <string>

namespace quorvant::avcore {

class video_error : public std::runtime_error {
  public:
    // Without an engine code the error carries -1.
    explicit video_error(const std::string& message, int code = -1);
    int code() const noexcept { return m_code; }
    const char* what() const noexcept override { return m_text; }

  private:
    int m_code;
    char m_text[512];
};

}  // namespace quorvant::avcore
