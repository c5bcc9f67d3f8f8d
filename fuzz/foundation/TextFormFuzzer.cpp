// The object text form reads configuration and dump files that people edit: any bytes, both readers.
#include "ZBData.h"
#include "ZTObject.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    char const* p = reinterpret_cast<char const*>(data);
    ZTString const* error = nullptr;
    for (bool multiLine : {false, true}) {
        char const* cursor = p;
        if (ZTObject* o = ZTObject::readFromText(cursor, p + size, multiLine, error, nullptr)) {
            ZBMutableData text;
            o->dumpAsText(text);
            o->release();
        }
    }
    std::string terminated(p, size);
    char const* cursor = terminated.c_str();
    if (ZTObject* o = ZTObject::readFromCString(cursor, error, nullptr)) o->release();
    return 0;
}
