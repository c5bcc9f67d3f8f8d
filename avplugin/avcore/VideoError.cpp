/*
 * Composes the text once at construction, so what() just returns a member buffer; snprintf
 * truncates longer messages.
 */
#include "VideoError.h"

#include <cstdio>

namespace quorvant::avcore {

video_error::video_error(const std::string& message, int code) : std::runtime_error(message), m_code(code) {
    std::snprintf(m_text, sizeof m_text, "%s : errCode: %d", message.c_str(), code);
}

}  // namespace quorvant::avcore
