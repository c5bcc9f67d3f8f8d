// Socket error texts shared with the system error table.
#pragma once

#include "ZTObject.h"

class OSSocket {
 public:
  static ZTErrorConst const WouldBlockError;
  static ZTErrorConst const ResponseTimeoutError;
  static ZTErrorConst const ConnectionResetError;
  static ZTErrorConst const ConnectionRefusedError;
  static ZTErrorConst const HostIsDownError;
  static ZTErrorConst const NoRouteError;
  static ZTErrorConst const AddressInUseError;
};
