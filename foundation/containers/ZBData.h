// Byte buffers: ZBData (bytes and a length), ZBMutableData (growable; the text builder of the whole
// system, with its appenders) and their object forms.
#pragma once

#include "ZTObject.h"

// Named just in references and pointers below, so users of the buffers do not have to include the
// address header.
class ZBInetAddr;
class ZBInetPair;
class ZTData;

// These declarations must be visible where the strings are defined: a const at namespace scope has
// internal linkage unless it was declared extern before.
extern char const* const ZTSystemEOLString;
extern char const* const ZTCRLFString;
extern char const* const ZTHexDigitsUpperCase;
extern char const* const ZTHexDigitsLowerCase;
extern char const* const badURLSymbols;

// Owns one block of bytes. An empty buffer may have a null pointer, so test length before reading.
// The contents can include NUL bytes, and nothing guarantees a terminator after them.
class ZBData {
  public:
    ZBData() = default;
    ZBData(void const* bytes, unsigned long length, ZTCopyMode copy);
    // Makes an independent copy of the bytes, since both buffers will free their block in the
    // destructor.
    ZBData(ZBData const& other);
    // Deleted because a memberwise assignment would leave two buffers freeing the same block.
    ZBData& operator=(ZBData const&) = delete;
    ~ZBData();

    bool operator==(ZBData const& other) const { return equalsBytes(other.bytes, other.length); }
    bool equalsBytes(void const* bytes, unsigned long length) const;
    bool equalsString(char const* text) const;
    bool equalsStringNoCase(char const* text) const;
    bool hasNonASCII() const;
    ZTString const* storeInFile(char const* path, ZTWriteMode mode) const;
    // May be null for an empty buffer and is not terminated, so pass length along with it. Where a
    // C string is required, use makeCString on a mutable buffer.
    char const* chars() const { return reinterpret_cast<char const*>(bytes); }

    // Open to direct writes within length. In a ZBMutableData the address can change whenever the
    // buffer grows, so read it again after an append.
    unsigned char* bytes = nullptr;
    // Held in 32 bits, which is why larger sizes are checked before they are narrowed into it.
    uint32_t length = 0;
};

// Adds spare room behind the counted bytes, so that a run of small appends rarely needs a
// reallocation. The content is the first length bytes, and whatever lies beyond them is undefined.
class ZBMutableData : public ZBData {
  public:
    ZBMutableData() = default;
    explicit ZBMutableData(unsigned long capacity);
    ZBMutableData(void const* bytes, unsigned long length, ZTCopyMode copy);
    ZBMutableData(ZBMutableData const& other);

    // storage
    void setLength(unsigned long newLength);
    void cut(unsigned long size);
    void reallocate();
    // Exchanges pointers and counters without copying bytes, so it is cheap for large buffers, and
    // each block then belongs to the other object.
    void swapData(ZBMutableData& other);
    // The caller becomes the owner of the returned block and has to free it. The result is null if
    // nothing was ever allocated, and the length must be read before the call because it is reset.
    void* passBuffer();
    // Gives the bytes to a new object without copying them, and the caller holds its reference. An
    // empty buffer still yields a valid object, of length zero.
    ZTData* passAsData();
    // The returned pointer belongs to the buffer and holds until the next change. A NUL inside the
    // contents ends the C string early.
    char* makeCString();
    uint32_t getCapacity() const { return capacity; }
    // Grows by the growth rule until `need` bytes fit.
    void ensureCapacity(unsigned long long need);

    // editing
    void appendSymbol(char c);
    void appendBytes(void const* data, unsigned long count);
    // Overwrites from the start and sets the length to count. With null data it sets just the
    // length and keeps the bytes that are there.
    void setBytes(void const* data, unsigned long count);
    void insertBytes(void const* data, unsigned long count, unsigned long pos, unsigned long replaced);
    void removeBegEndWhiteSpaces();
    // Returns the number of bytes removed, 3 or 0, so that a caller can correct its offsets.
    unsigned removeUTF8BOM();
    // Removes a big-endian UTF-16 mark, FE FF; the next method does the same for FF FE. The true
    // or false answer tells the caller which byte order the remaining text has.
    bool removeUnicodeBOM();
    bool removeUnicodeBOMLittle();
    void toLowerASCII();
    void toUpperASCII();
    // Replaces NUL bytes with c and keeps the length, so the result can be read whole as a C
    // string as long as c is not NUL itself.
    void removeZeros(char c);
    void convertEOLsToLF();

    // appenders
    void appendCString(char const* text);
    void appendNumber(int value);
    void appendSigned64(long long value);
    void appendUnsigned64(unsigned long long value);
    void appendHexNumber(unsigned long long value);
    void appendPointer(void const* pointer);
    void appendFixedNumber(unsigned long long value, unsigned digits);
    void appendInetAddr(ZBInetAddr const& addr, bool brackets);
    void appendInetAddrV6Brackets(ZBInetAddr const& addr);
    void appendInetPair(ZBInetPair const& pair, bool brackets);
    void appendEOL();
    void appendCRLF();
    void appendQuotedString(char const* text);
    void appendQuotedText(char const* text, unsigned long count);
    void appendQuotedStringWithoutQuotes(char const* text);
    // Quotes are added when a character of specials occurs in the text. A quote or backslash that
    // should trigger quoting must therefore be listed in specials.
    void appendOptionallyQuotedText(char const* bytes, unsigned long count, char const* specials);
    void appendAsURL(char const* bytes, unsigned long count, bool keepSlashes);
    void appendWithSystemEOLs(char const* text);

    // path names (see ZBPathNames.cpp)
    void appendPathComponent(char const* component, unsigned long length);
    void appendPathComponentInLowerCase(char const* component);
    void appendComponentAsPath(char const* text, char separator);
    void appendCStringWithSeparator(char const* text, char separator);
    void appendPathExtension(char const* extension);
    void appendPathComponentAndDefaultExtension(char const* component, char const* extension);
    void insertFirstComponent(char const* component);
    void deleteFirstPathComponent();
    void deleteLastPathComponent();
    void deletePathExtension(char const* extension);
    void replacePathExtension(char const* extension);
    void replacePathSeparator(char separator);
    bool getPathExtension(char* buffer, unsigned long size) const;
    bool hasPathExtension(char const* extension) const;
    bool startsWithComponent(char const* component) const;
    static char const* findPathExtension(char const* path);
    static char const* findLastComponent(char const* path);
    static bool equalsWithoutExtension(char const* path, char const* name);

    // charsets (see ZTCharset.cpp)
    bool unicodeBOMToUTF8(ZBMutableData* scratch);
    ZBMutableData* toLowerUTF8();
    ZBMutableData* toUpperUTF8();
    ZBMutableData* appendTextWithHTMLEscapes(char const* text, unsigned long length, ZTString const* charset);
    ZBMutableData* appendStringWithHTMLEscapes(char const* string, ZTString const* charset);
    ZBMutableData* appendQuotedStringWithHTMLEscapes(char const* string, ZTString const* charset);
    char const* appendTextWithHTMLEscapesTillNonASCII(char const* text, unsigned long length);
    void appendStringWithHTMLEscapesTillNonASCII(char const*& string);
    static unsigned long scan2022JPtext(char const* text, char const* end);

    // text form (see ZTTextForm.cpp)
    void appendDumpedInQuotes(char const* text, unsigned long len);
    void appendDumpedCString(char const* text, unsigned long len);
    void appendDumpedCString(char const* text);
    void appendIndentedString(char const* text, char const* prefix);
    // encoders (see ZTEncoders.cpp)
    void setEncodedBase64Bytes(char const* bytes, unsigned long count);
    void setDecodedBase64Bytes(char const* text, unsigned long length);
    void appendBase64Encoded(void const* bytes, unsigned long count, char const* lineEnd,
                             unsigned int bytesPerLine);
    void setDecodedQuotedPrintableBytes(char const* text, unsigned long length);
    void appendQPEncoded(char const* text, unsigned long length, char const* lineEnd);
    void appendHexEncoded(unsigned char const* bytes, unsigned long count, bool upperCase);
    void appendHexDecoded(char const* text, unsigned long length);
    void setDecodedUUEncodedBytes(char const* text, unsigned long length);

  protected:
    // At least as large as length. It has to describe the allocated block exactly, because
    // ensureCapacity skips the reallocation whenever the need fits within it.
    uint32_t capacity = 0;

  private:
    // Puts a backslash before quotes and backslashes and adds no surrounding quotes; the three
    // quoting appenders share it.
    void appendEscapedRun(char const* text, unsigned long count);
};

// Bytes as a counted object that containers can hold. The const emptyData object is shared, so it
// must not be modified through a cast.
class ZTData : public ZTObject, public ZBData {
  public:
    ZTData(void const* bytes, unsigned long length, ZTCopyMode copy, autoreleaseMode mode = modeRetained);
    ZTString const* classID() const override;
    bool isEqualTo(ZTObject const* other) const override;
    bool isOfBasicOnly() const override { return true; }
    ZTString const* writeToFile(char const* path, ZTWriteMode mode) const override;
    void dumpAsText(ZBMutableData& out) const override;
    static ZTStringConst const ID;
    static ZTData* readFromText(char const*& cursor, char const* end, bool multiLine, ZTString const*& error,
                                ZBMutableData* scratch, autoreleaseMode mode);
    static ZTData* readFromCString(char const*& cursor, ZTString const*& error, ZBMutableData* scratch,
                                   autoreleaseMode mode);
    static ZTData const* emptyData();
};

// The growable buffer as a counted object. It starts without a block and allocates on the first
// append.
class ZTMutableData : public ZTObject, public ZBMutableData {
  public:
    explicit ZTMutableData(autoreleaseMode mode = modeRetained) : ZTObject(mode) {}
    bool isOfBasicOnly() const override { return true; }
    ZTString const* writeToFile(char const* path, ZTWriteMode mode) const override;
};

// Returns its own argument, which has been rewritten and may be shorter, so the text must be
// writable and terminated.
char* ZTRemoveURLEscapes(char* text, bool plusIsSpace);
