#pragma once

#include <string>

#include "Object.h"

class QvtBoolean : public Object {
  public:
    QvtBoolean() = default;
    explicit QvtBoolean(bool value) : m_value(value) {}

    bool BooleanValue() const { return m_value; }

    using Object::ToString;
    static std::string ToString(bool value);
    // True exactly for "true" in any mix of cases.
    static bool ParseBoolean(const std::string& text);
    // ParseBoolean of the property; false when it is unset.
    static bool GetBoolean(const std::string& key);

    static const std::string TrueValue;
    static const std::string FalseValue;

  private:
    bool m_value = false;
};
