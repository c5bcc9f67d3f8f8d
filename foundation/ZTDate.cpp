#include "ZTDate.h"

#include "ZBData.h"
#include "ZTString.h"

ZTStringConst const ZTDate::ID{"ZTDate"};
static ZTString const* const loadTimeDateID = ZTDate::ID.get();

ZTString const* ZTDate::classID() const { return ID; }

bool ZTDate::isEqualTo(ZTObject const* other) const {
  return other && other->classID() == ID.get() && static_cast<ZTDate const*>(other)->timeStamp == timeStamp;
}

void ZTDate::dumpAsText(ZBMutableData& out) const {
  out.appendSymbol('#');
  out.appendUnsigned64(timeStamp);
}
