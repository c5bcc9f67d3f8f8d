#pragma once

// Helpers that the facade's sources share; nobody else needs them.

#include <cstdarg>
#include <string>

namespace gipsav_detail {

// The user's home folder: HOME, or the password entry's home when HOME is unset or empty; empty
// when neither is known.
std::string UserHomeFolder();

// printf-style formatting into a string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The plug-in log, tag "plugin", level I.
void Log(const std::string& text);

}  // namespace gipsav_detail
