// A refused request: the reply code travels with the text.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvant::airplugin {

class EBadRequest : public std::runtime_error {
  public:
    EBadRequest(const std::string& text, int code) : std::runtime_error(text), m_code(code) {}
    explicit EBadRequest(int code) : std::runtime_error(std::string()), m_code(code) {}

    int code() const { return m_code; }

  private:
    int m_code;
};

}  // namespace quorvant::airplugin
