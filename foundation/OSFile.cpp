#include "OSFile.h"

#include "OSSocket.h"
#include "OSThread.h"
#include "ZBData.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

ZTErrorConst const OSFile::notFoundError{"file is not found"};
ZTErrorConst const OSSocket::WouldBlockError{"operation would block"};
ZTErrorConst const OSSocket::ResponseTimeoutError{"no response"};
ZTErrorConst const OSSocket::ConnectionResetError{"connection reset by peer"};
ZTErrorConst const OSSocket::ConnectionRefusedError{"connection refused"};
ZTErrorConst const OSSocket::HostIsDownError{"host is down"};
ZTErrorConst const OSSocket::NoRouteError{"no route to host"};
ZTErrorConst const OSSocket::AddressInUseError{"network address/port is already in use"};
static ZTErrorConst const ZTFileWriteEOFError{"file write error or disk full"};
static ZTErrorRegistrar const fileErrors{&OSFile::notFoundError, &OSSocket::WouldBlockError,
                                         &OSSocket::ResponseTimeoutError, &OSSocket::ConnectionResetError,
                                         &OSSocket::ConnectionRefusedError, &OSSocket::HostIsDownError,
                                         &OSSocket::NoRouteError, &OSSocket::AddressInUseError, &ZTFileWriteEOFError};

static unsigned rewriteCounter = 0;

static ZTString const* writeAll(char const* path, void const* data, unsigned long length, int flags) {
  int fd = open(path, flags, 0644);
  if (fd < 0) return ZTUnixError(errno);
  ZTMarkOpenFD(fd);
  ZTString const* error = nullptr;
  auto const* p = static_cast<unsigned char const*>(data);
  while (length && !error) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? ZTUnixError(errno) : ZTFileWriteEOFError.get();
    else {
      p += n;
      length -= static_cast<unsigned long>(n);
    }
  }
  if (close(fd) != 0 && !error) error = ZTUnixError(errno);
  ZTMarkCloseFD(fd);
  return error;
}

ZTString const* OSFile::rewrite(char const* path, void const* data, unsigned long length, ZTWriteMode mode) {
  ZBActivity activity("rewriting a file");
  if (mode != 1) return writeAll(path, data, length, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  unsigned micro = 0;
  OSGMTTime::readExactTime(nullptr, &micro);
  char temporary[4096];
  std::snprintf(temporary, sizeof temporary, "%s.%u", path, rewriteCounter + micro * 10 + 1);
  ++rewriteCounter;
  // O_EXCL: never write through a name that someone else put there.
  ZTString const* error = writeAll(temporary, data, length, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC);
  if (!error && rename(temporary, path) != 0) error = ZTUnixError(errno);
  if (error) unlink(temporary);
  return error;
}

ZTString const* ZTObject::writeToFile(char const* path, ZTWriteMode mode) const {
  ZTString const* text = description();
  ZTString const* error = OSFile::rewrite(path, text->getText(), std::strlen(text->getText()), mode);
  text->release();
  return error;
}

ZTString const* ZTString::writeToFile(char const* path, ZTWriteMode mode) const {
  return OSFile::rewrite(path, getText(), std::strlen(getText()), mode);
}

ZTString const* ZBData::storeInFile(char const* path, ZTWriteMode mode) const {
  return OSFile::rewrite(path, bytes, length, mode);
}

ZTString const* ZTData::writeToFile(char const* path, ZTWriteMode mode) const { return storeInFile(path, mode); }
ZTString const* ZTMutableData::writeToFile(char const* path, ZTWriteMode mode) const { return storeInFile(path, mode); }
