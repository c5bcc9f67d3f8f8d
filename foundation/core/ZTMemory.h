// The library's allocator (failures are thrown as C-string exceptions) and the small helpers on
// characters and NUL-terminated texts that everything else rests on.
#pragma once

#include "ZTBase.h"

#include <cstddef>

// Largest block the library hands out: lengths and capacities are 32-bit, so 2 GiB and more is
// refused before any arithmetic on it can wrap.
constexpr unsigned long ZTMaxBlockSize = 0x7FFFFFFFul;

void* ZTAlloc(unsigned long size);
void* ZTAllocClean(unsigned long size);
void* ZTRealloc(void** block, unsigned long size);
void ZTFreeMem(void** block);
template <class T>
inline void ZTFreeMem(T** block) {
    void* p = *block;
    ZTFreeMem(&p);
    *block = nullptr;
}
void ZTCheckMemory();
// Throws "2GB+ block allocation attempt" for a size that cannot be held in the library's 32-bit
// lengths; every growth computation calls it before allocating.
void ZTCheckBlockSize(unsigned long long size);

class ZBTempBuffer {
  public:
    explicit ZBTempBuffer(unsigned long size);
    ~ZBTempBuffer();
    ZBTempBuffer(ZBTempBuffer const&) = delete;
    ZBTempBuffer& operator=(ZBTempBuffer const&) = delete;
    void* buffer;
};

char* ZTCopyCString(char const* text);
char* ZTCopyCString(char const* text, unsigned long length);

bool ZTIsAlphaDigitString(char const* text);
bool ZTHas8Bit(char const* text);
char const* ZTStrChrReversed(char const* text, char c);
bool ZTIsEvenParity(unsigned char b);
int ZTHexValue(char c);
int ZTHexByte(char const* text);
int ZTCompareStringAndText(char const* text, char const* counted, unsigned long length);
bool ZTEqualStringAndText(char const* text, char const* counted, unsigned long length);
bool ZTEqualStringAndTextNoCase(char const* text, char const* counted, unsigned long length);
char const* ZTEqualStringBeg(char const* text, char const* prefix);
char const* ZTEqualStringBegNoCase(char const* text, char const* prefix);
char const* ZTEqualTextBegAndStringNoCase(char const* counted, unsigned long length, char const* prefix);
char const* ZTEqualStringEnd(char const* text, char const* suffix);
char const* ZTEqualStringEndNoCase(char const* text, char const* suffix);
bool ZTIs8bitAlphaDigit(unsigned char c);
bool ZTIsGoodStringSymbol(unsigned char c);

// System error number to registered error text; NULL for 0.
ZTString const* ZTUnixError(int number);
extern ZTErrorConst const ZTUnlistedError;
