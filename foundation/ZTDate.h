// Time stamps (unsigned seconds since 1970 GMT): calendar arithmetic, the date object, text forms
// and the coarse clock refreshed by the "Timer" thread.
#pragma once

#include "ZTObject.h"

class ZTDate : public ZTObject {
 public:
  explicit ZTDate(unsigned seconds, autoreleaseMode mode = modeRetained) : ZTObject(mode), timeStamp(seconds) {}
  ZTString const* classID() const override;
  bool isEqualTo(ZTObject const* other) const override;
  bool isOfBasicOnly() const override { return true; }
  void dumpAsText(ZBMutableData& out) const override;
  unsigned timeStamp;
  static ZTStringConst const ID;
};
