// Charset names (interned constants compared by pointer), UTF-8 / UTF-16 conversion, UTF-8 case
// mapping and case-insensitive comparison.
#pragma once

#include "ZTObject.h"

class ZTArray;

// Static members only. Since charsets are compared by address, take them from these constants or
// from a findKnown call; equal text in another string object doesn't count as the same charset.
class ZTCharset {
  public:
    static ZTString const* findKnownWithLength(char const* name, unsigned long length);
    static ZTString const* findKnown(char const* name);
    static ZTString const* findKnownOrCreate(char const* name);
    static bool isTwoByte(ZTString const* charset);
    // Defined by the program that links the library.
    static bool toUTF8(ZBData const& in, ZTString const* charset, ZBMutableData& out);

    // Needs room for three bytes in `out` and returns how many were written.
    static unsigned fromUnicode(unsigned short codePoint, char* out);
    static void toUnicode(char const* utf8, unsigned long length, ZBMutableData& out, bool littleEndian);
    // Returns true when something outside ASCII was found, not whether the conversion worked.
    static bool fromUnicode(char const* utf16, unsigned long length, ZBMutableData& out, bool littleEndian);
    static unsigned long stlenUnicode(char const* utf16);

    // Several charsets have more than one constant here, such as GBK and XGBK; lookup returns only
    // one of them.
    static ZTStringConst const USASCII, ISO88591, ISO88592, ISO88593, ISO88594, ISO88595, ISO88596, ISO88597,
        ISO88598, ISO88599, ISO885910, ISO885911, ISO885913, ISO885914, ISO885915, ISO885916, ISO8859_1,
        ISO2022JP, ISO2022KR, KOI8R, CP866, IBM866, KOI8U, ShiftJIS, Shift_JIS, UTF8, Windows1250,
        Windows1251, Windows1252, Windows1253, Windows1254, Windows1255, Windows1256, Windows1257,
        Windows1258, Windows874, CP874, TIS620, Big5, GB2312, GBK, XGBK, Windows936, EUCTW, EUCKR, EUCJP,
        CP949, KSC56011987, Unknown8bit;
    // Ends with a null pointer; aliases are not in it.
    static ZTStringConst const* const known[];
    // Null before the charset init and after its retirement.
    static ZTArray* allWithoutASCII;
    static ZTArray* all;
};

unsigned short ZTToLowerUTF8One(unsigned short c);
unsigned short ZTToUpperUTF8One(unsigned short c);
bool ZTEqualStringsNoCase(char const* a, char const* b);
bool ZTEqualTextsNoCase(char const* text, char const* name, unsigned long length);
int ZTCompareStringsNoCase(char const* a, char const* b);
int ZTCompareStringAndTextNoCase(char const* string, char const* text, unsigned long length);
