/*
 * Compares two attributes by the value rule of the class the first one belongs to. AttributesEqual
 * tries the classes in turn until Compare reports a match through the decided flag, and that
 * result stands even when it is false. If no class matches, the virtual Equals of the first
 * attribute answers; a new attribute class without a line here ends up there, where the base
 * version compares types only.
 */
#include "AttributeEquality.h"

#include "AddressAttribute.h"
#include "BytesAttributes.h"
#include "ChangeRequestAttribute.h"
#include "ErrorCodeAttribute.h"
#include "FingerprintAttribute.h"
#include "FlagAttributes.h"
#include "IceControlAttribute.h"
#include "MessageIntegrityAttribute.h"
#include "OptionalAttribute.h"
#include "PriorityAttribute.h"
#include "UnknownAttributesAttribute.h"

namespace {

template <class T>
bool Compare(const Attribute& a, const Attribute& b, bool& decided) {
    const T* x = dynamic_cast<const T*>(&a);
    if (x == nullptr) {
        return false;
    }
    // Set before b is examined: an address attribute against a software attribute is a final
    // false, not a reason to try further classes.
    decided = true;
    const T* y = dynamic_cast<const T*>(&b);
    return y != nullptr && x->Equals(*y);
}

}  // namespace

bool AttributesEqual(const Attribute& a, const Attribute& b) {
    bool decided = false;
    bool equal = Compare<AddressAttribute>(a, b, decided);
    if (!decided) equal = Compare<BytesAttribute>(a, b, decided);
    if (!decided) equal = Compare<PriorityAttribute>(a, b, decided);
    if (!decided) equal = Compare<IceControlAttribute>(a, b, decided);
    if (!decided) equal = Compare<FlagAttribute>(a, b, decided);
    if (!decided) equal = Compare<ChangeRequestAttribute>(a, b, decided);
    if (!decided) equal = Compare<ErrorCodeAttribute>(a, b, decided);
    if (!decided) equal = Compare<UnknownAttributesAttribute>(a, b, decided);
    if (!decided) equal = Compare<MessageIntegrityAttribute>(a, b, decided);
    if (!decided) equal = Compare<FingerprintAttribute>(a, b, decided);
    if (!decided) equal = Compare<OptionalAttribute>(a, b, decided);
    return decided ? equal : a.Equals(b);
}
