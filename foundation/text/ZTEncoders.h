// Transfer encodings: Base64, quoted-printable (and the Q form of header words), hexadecimal, uuencode
// and PEM armour. The ZBMutableData forms are declared with the buffer class.
#pragma once

#include "ZBData.h"

extern char const ZTBase64EncodeTable[];
extern unsigned char const ZTBase64DecodeTable[256];

unsigned long ZTEncodeBase64(char const* bytes, unsigned long count, char* out);
unsigned long ZTDecodeBase64(char const* text, unsigned long length, char* out);

unsigned long ZTEncodeQuotedPrintable(char const* text, unsigned long& remaining, char* out,
                                      unsigned long room, bool escapeFrom, bool strict);
unsigned long ZTDecodeQuotedPrintable(char const* text, unsigned long length, char* out);
unsigned long ZTDecodeQuotedPrintableHeader(char const* text, unsigned long length, char* out);

unsigned long ZTEncodeHex(unsigned char const* bytes, unsigned long count, char* out, bool upperCase);
unsigned long ZTDecodeHex(char const* text, unsigned long length, unsigned char* out);
unsigned long ZTDecodeHexWithWSP(char const* text, unsigned long length, unsigned char* out);

// `out` must hold 63 bytes (the most a line can announce).
unsigned long ZTDecodeUUEncodeLine(char const* line, unsigned long length, char* out);
// `out` must hold length bytes.
unsigned long ZTDecodeUUEncode(char const* text, unsigned long length, char* out);

class ZTPEM {
  public:
    static void encode(ZBData const& data, char const* label, ZBMutableData& out, char const* lineEnd);
    static bool decode(char const* text, unsigned long length, char const* label, ZBMutableData& out);
    static bool scanHeader(char const*& cursor, unsigned long& length, char const* label);
    static bool scanTrailer(char const*& cursor, unsigned long& length, char const* label);
    static bool isBOL(char const*& text, unsigned long& length);
};
extern char const PEMBegin[];
extern char const PEMTrailer[];
extern char const PEMEnd[];

unsigned long ZTPEMPortion(char const* text, unsigned long length);
