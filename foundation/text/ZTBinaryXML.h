// WAP Binary XML (WBXML 1.x) form of element trees, with caller-supplied tag code pages.
#pragma once

#include "ZTXML.h"

extern ZTErrorConst const ZTXMLUnexpectedBinEndError, ZTXMLTableRefError, ZTXMLTagPageUnknownError,
    ZTXMLTagCodePageError, ZTXMLIllegalTagTokenError, ZTXMLStringTableEndError, ZTXMLInlineStringError,
    ZTXMLOpaqueDataError;

constexpr unsigned PagePrefixBase = 26;

// The output is held by reference and the dictionaries by pointer, with no copies made, so they
// must all outlive the composer.
class ZTXMLBinaryComposer {
  public:
    ZTXMLBinaryComposer(ZBMutableData& output, ZBIntDictionary const* tags, ZBIntDictionary const* attributes)
        : out(output), tagPages(tags), attributePages(attributes) {}
    char const* compose(ZTXML const* element);

  private:
    ZBMutableData& out;
    ZBMutableData stringTable;
    // Page 0 is the code page in force at the start of a WBXML document, before a switch token
    // selects another.
    unsigned char tagPage = 0;
    [[maybe_unused]] unsigned char attributePage = 0;
    ZBIntDictionary const* tagPages;
    [[maybe_unused]] ZBIntDictionary const* attributePages;
};

// Reads the caller's bytes in place, so they must stay valid while the parser is in use. The
// constructor binds errorOut without clearing it, so a caller that tests it afterwards has to
// initialise it first.
class ZTXMLBinaryParser {
  public:
    ZTXMLBinaryParser(unsigned char const* data, unsigned long length, ZTString const*& errorOut,
                      ZBIntDictionary const* tags, ZBIntDictionary const* attributes)
        : p(data), end(data + length), error(errorOut), tagPages(tags), attributePages(attributes) {}
    ZTXML* parseDocument();
    ZTXML* parseOne(unsigned char token, ZBMutableData& text, bool& opaqueWithZero);

  private:
    bool readMultiByte();
    bool setStringTable(unsigned length);
    bool readTagByte(unsigned char& token);
    bool readAttrByte(unsigned char& token);
    // Sets the caller's error variable and gives false, so that a bool reader can report and stop
    // in a single return statement.
    bool fail(ZTString const* e) {
        error = e;
        return false;
    }

    // Next unread byte; end lies one past the last, so the two are equal when the input is used
    // up.
    unsigned char const* p;
    unsigned char const* end;
    ZTString const*& error;
    unsigned char const* stringTable = nullptr;
    unsigned long stringTableLength = 0;
    unsigned char tagPage = 0;
    [[maybe_unused]] unsigned char attributePage = 0;
    ZBIntDictionary const* tagPages;
    [[maybe_unused]] ZBIntDictionary const* attributePages;
    uint32_t multiByte = 0;
    char const* lastTableEntry = nullptr;
    unsigned depth = 0;
};

// Page number to element prefix ("a" is page 0, "ba" page 27) and back; -1 for a prefix that is not a page
// name.
void ZTXMLPagePrefix(unsigned page, char out[3]);
int ZTXMLPageOfPrefix(char const* prefix);
