// The library's log-line format language and the call that writes a line to the system log and to
// standard error.
#pragma once

#include "ZTBase.h"

char* ZTFormLogLine(char const* format, va_list arguments, char* buffer, unsigned long size);
void OSWriteToConsole(char const* text, unsigned long length, ZTLogType type);
void OSWriteToStdOut(char const* text, unsigned long length);
