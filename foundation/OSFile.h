// File layer: whole-file operations on paths.
#pragma once

#include "ZTObject.h"

class OSFile {
 public:
  // Replaces the whole file; mode 1 writes a temporary file beside it and renames it over.
  static ZTString const* rewrite(char const* path, void const* data, unsigned long length, ZTWriteMode mode);
  static ZTErrorConst const notFoundError;
};
