// Immutable strings with interned constants (so keys, class IDs and error texts compare by pointer),
// registered error texts with optional numeric codes, and number objects.
#pragma once

#include "ZTObject.h"

class ZTArray;

class ZTString : public ZTObject {
  public:
    // The constructors do no table lookup; the new... functions below do, and can return a shared
    // constant instead of a new object.
    ZTString(char const* text, autoreleaseMode mode, ZTCopyMode copy);
    ZTString(ZBData const& data, autoreleaseMode mode);
    ~ZTString() override;

    static ZTString const* newConstant(char const* text);
    static ZTString const* newString(char const* text);
    static ZTString const* newText(char const* bytes, unsigned long length);
    static ZTString const* newText(ZBData const& data);
    static ZTString const* newStringDontCopy(char* buffer);
    static ZTString const* newNumericString(long long value);

    char const* getText() const { return text; }
    // Returns the number of characters stored, without the closing zero; a longer text is cut.
    unsigned long getCString(char* buffer, unsigned long size) const;
    // Overrides the root's version, so ZTFileAttributes::fileSize can ask a stored value for its
    // number whether it is text or a ZTNumber.
    int intValue() const override;
    long long size64Value() const;
    long long centsValue() const;
    int timeDeltaValue() const;
    bool isMultiLine() const;
    int calcLines() const;

    bool isEqualTo(ZTObject const* other) const override;
    bool isEqualToCString(char const* other) const;
    bool isEqualToText(char const* bytes, unsigned long length) const;
    bool isEqualToTextNoCase(char const* bytes, unsigned long length) const;
    bool isEqualToCStringNoCase(char const* other) const;
    static int compareNoCase(ZTString const* a, ZTString const* b);

    // Code 0 registers the text alone, with no numeric code.
    static ZTString const* genError(char const* text, unsigned code);
    static ZTString const* findError(char const* text);

    // Returns the interned ID, so a type test is a comparison of addresses with ID.get().
    ZTString const* classID() const override;
    void dumpAsText(ZBMutableData& out) const override;
    bool isOfBasicOnly() const override { return true; }
    ZTString const* writeToFile(char const* path, ZTWriteMode mode) const override;
    // Path helpers (see ZBPathNames.cpp); unlike the buffer's, they take a leading dot as an extension.
    char const* pathExtension() const;
    unsigned long pathLengthWithoutExtension() const;

    static ZTStringConst const ID;
    static ZTStringConst const emptyString;
    // text form readers (see ZTTextForm.cpp)
    static ZTString const* readFromText(char const*& cursor, char const* end, bool multiLine,
                                        ZTString const*& error);
    static ZTString const* readFromCString(char const*& cursor, ZTString const*& error,
                                           ZBMutableData* scratch);
    static ZTString const* readFromText(ZBMutableData& into, char const*& cursor, char const* end,
                                        bool multiLine);
    static ZTString const* readFromCString(ZBMutableData& into, char const*& cursor);
    static ZTString const* readParameterFromCString(ZBMutableData& into, char const*& cursor);
    static ZTString const* readFileContents(char const* path, ZTString const*& error);

  private:
    // Closed by a zero and read without a null check. Not const because the destructor hands its
    // address to ZTFreeMem.
    char* text;
};

// Null when no text is registered under the code.
ZTString const* ZTErrorCodeByNumericCode(unsigned code);
unsigned ZTNumericCodeByErrorCode(ZTString const* error);
extern ZTErrorConst const ZTAllocationError;

class ZTNumber : public ZTObject {
  public:
    ZTNumber(long long value, autoreleaseMode mode);
    ZTNumber(float value, autoreleaseMode mode);
    // The mode applies just to a newly made object; a number from the small-value cache is a
    // constant.
    static ZTNumber const* newNumber(long long value, autoreleaseMode mode = modeRetained);

    // A float is converted, so the caller need not ask isFloatNumber() first.
    long long signed64Value() const;
    float floatValue() const;
    int intValue() const override;
    bool isFloatNumber() const { return isFloat; }
    bool isEqualTo(ZTObject const* other) const override;
    ZTString const* classID() const override;
    void dumpAsText(ZBMutableData& out) const override;
    bool isOfBasicOnly() const override { return true; }

    // newNumber also works before init and after retire, but then even small values get an object
    // of their own.
    static void init();
    static void retire();
    static ZTNumber const* readFromText(char const*& cursor, char const* end, bool multiLine,
                                        ZTString const*& error);
    static ZTNumber const* readFromCString(char const*& cursor, ZTString const*& error);
    static ZTStringConst const ID;

  private:
    // isFloat tells which member was written; the other one must not be read.
    union {
        long long integer;
        float real;
    } value;
    // Set by the constructors and not changed afterwards, so the accessors can rely on it without
    // a lock.
    bool isFloat;
};
