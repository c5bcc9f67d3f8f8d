// Cursor-based text scanning used by every parser of the system, the numeric-string value and the
// bounded ZTPut writers.
#pragma once

#include <cstdint>

// Static functions with no shared state. Those taking the pointer by reference move the caller's
// cursor past what they consume, so calls can be chained on one cursor. The number readers among
// them return 0 when they find no digits and report no error.
class ZBText {
  public:
    static int readNumber(char const*& p);
    static long long readNumber64(char const*& p);
    static unsigned long long readUnsigned64(char const*& p);
    // Bounded forms never read at or beyond `end`; a NULL end means "up to the NUL".
    static int readNumber(char const*& p, char const* end);
    static long long readNumber64(char const*& p, char const* end);
    static unsigned long long readUnsigned64(char const*& p, char const* end);
    static unsigned long long readHexUnsigned64(char const*& p);
    static unsigned long long readHexUnsigned64(char const*& p, char const* end);
    // The fixed-width readers take the pointer by value, so the caller advances by count itself
    // after a true result.
    static bool readFixedNumber(unsigned short& value, char const* p, int count);
    static bool readFixedNumber(unsigned int& value, char const* p, int count);
    static bool readFixedHexNumber(unsigned int& value, char const* p, int count);
    static long long readSize64(char const*& p);
    static long long readCents(char const*& p);
    static int readTimeDelta(char const*& p);

    static char scanWhiteSpaces(char const*& p);
    static char scanWhiteSpaces(char const*& p, char const* end);
    static char scanCRLFSpaces(char const*& p);
    static char scanCRLFSpaces(char const*& p, char const* end);
    static bool checkSymbol(char const*& p, char c);
    static bool checkSymbol(char const*& p, char const* end, char c);
    static bool checkCRLFSymbol(char const*& p, char c);
    static bool checkKey(char const*& p, char const* keyword);
    static bool checkRFCKey(char const*& p, char const* keyword);
    // eol is a NUL-terminated ending of one or two characters; begin and end bound the search, and
    // zero bytes in the text do not stop it.
    static char const* findEOL(char const* begin, char const* end, char const* eol);
    static char const* findEOLSoft(char const* begin, char const* end, unsigned long& eolLength);
    static unsigned long countEOLs(char const* begin, char const* end, char const* eol);
    static void toUpperASCII(char* text);
    static void toLowerASCII(char* text);
    static void toUpperASCII(char* text, unsigned long length);
    static void toLowerASCII(char* text, unsigned long length);
    static unsigned long convertCRLFintoEOL(char* text, unsigned long length);
};

// Formats one value at a time into its own buffer. Each setter overwrites the previous text and
// returns a pointer into the object, so the result is valid only until the next set call or the
// end of the object's life.
class ZBNumericString {
  public:
    char const* setInt(int value);
    char const* setUnsigned(unsigned int value);
    char const* setSigned64(long long value);
    char const* setUnsigned64(unsigned long long value);
    char const* setHex(unsigned long long value);
    char const* setIndexedLetter(char letter, unsigned int n);
    char const* setCents(long long cents);
    char const* setSize(long long value);
    char const* setRoundedSize(long long value);
    char const* setTimeDelta(int seconds);
    char const* text() const { return buffer; }

  private:
    // The longest number comes from setCents with the smallest long long: a sign, 17 digits, a
    // point, two decimals and the NUL, 22 bytes in all.
    char buffer[32] = {0};
};

// The writers that take end cut their output there and return the new write position, so each call
// can pass its result to the next as out. They add no NUL; a caller that needs one must keep room
// for it.
char* ZTPutString(char const* text, char* out, char* end);
char* ZTPutSymbol(char c, char* out, char* end);
char* ZTPutUnsigned(unsigned int value, char* out, char* end);
char* ZTPutSigned64(long long value, char* out, char* end);
char* ZTPutHexNumber(unsigned int value, char* out, char* end, char const* digits);
char* ZTPutQuotedString(char const* text, char* out, char* end);
char* ZTPutFixedNumber(unsigned int value, char* out, unsigned long count);
