// The binary XML parser over any bytes, with a small vocabulary on pages 0 and 1.
#include "ZBDictionary.h"
#include "ZTString.h"
#include "ZTXML.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    static ZBIntDictionary* pages = [] {
        // Constant strings keep the caller's text, so the names must outlive the fuzzer.
        static char names[2][12][3];
        auto* p = new ZBIntDictionary;
        for (int page = 0; page < 2; ++page) {
            auto* table = new ZTIntDictionary;
            for (int token = 5; token < 12; ++token) {
                char* name = names[page][token];
                name[0] = char('a' + token);
                name[1] = char('0' + page);
                name[2] = 0;
                table->setConstObjectForKey(ZTString::newConstant(name), token);
            }
            p->setObjectForKeyNoRetain(table, page);
        }
        return p;
    }();
    ZTString const* error = nullptr;
    ZTXML* x = ZTXML::parseBinary(data, size, error, pages, nullptr);
    if (!x) return 0;
    ZBMutableData out;
    x->convertToBinary(out, 3, pages, nullptr);
    x->release();
    return 0;
}
