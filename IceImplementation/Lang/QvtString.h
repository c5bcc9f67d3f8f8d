#pragma once

#include <string>
#include <vector>

#include "Object.h"

// A text that is also an object of the library. Bytes map one to one onto characters.
class QvtString : public Object, public std::string {
  public:
    QvtString() = default;
    QvtString(const char* text) : std::string(text) {}
    QvtString(const std::string& text) : std::string(text) {}
    QvtString& operator=(const char* text) {
        std::string::operator=(text);
        return *this;
    }
    QvtString& operator=(const std::string& text) {
        std::string::operator=(text);
        return *this;
    }

    std::string ToString() const override { return *this; }
    static std::string ToString(const std::vector<unsigned char>& bytes);
    static std::string ToStringUtf8(const std::vector<unsigned char>& bytes);

    // Without leading and trailing blanks, tabs, line feeds, vertical tabs, form feeds and returns.
    static std::string Trim(const std::string& text);

    static std::vector<unsigned char> GetBytes(const std::string& text);
    static std::vector<unsigned char> GetUtf8Bytes(const std::string& text);
    std::vector<unsigned char> GetBytes() const;
};
