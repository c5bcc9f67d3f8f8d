// The compact self-describing text form of the library's objects: error texts of its readers and the
// 64-bit counter's decimal writer. Writers and readers are members of the classes they serve.
#pragma once

#include "ZTObject.h"

extern ZTErrorConst const ZTStringNonTextDataError, ZTStringBadDecimalError, ZTStringBadEscapeError,
    ZTStringNonAtomicDataError, ZTStringNonBadObject, ZTArrayLeadingBracketError, ZTArrayCommaReadError,
    ZTDictionaryLeadingBracketError, ZTDictionaryKeyReadError, ZTDictionaryEqualReadError,
    ZTDictionarySemicolonReadError, ZTDataLeadingBracketError, ZTDataClosingBracketError,
    ZTDateLeadingSymbolsError, ZTDateReadError, ZTNumberLeadingSymbolsError, ZTInetPairLeadingSymbolsError,
    ZTInetPairReadError;

// Arrays and dictionaries nest at most this deep in a text read from outside.
constexpr unsigned ZTTextFormMaxDepth = 30;

struct ZBCounter {
    uint32_t low;
    uint32_t high;
    void toString(char* buffer, unsigned long size) const;
};
