// XML elements: the tag, prefix, document type, body and attributes all live in one case-insensitive
// string dictionary, beside a table of namespace declarations; the text composer and parser.
#pragma once

#include "ZBData.h"
#include "ZBDictionary.h"

// Holds one XML element and declares every way to build, query, write and parse it. The text entry
// points parseText, readFromText and readFromCString wrap their bytes in a memory stream and go
// through parseStream. The parser there fills a new element through setKey, the inherited
// dictionary setters, setNamespaceForPrefixNoRetain and the two body adders. Parsing returns an
// element that the caller must release, while the parent pointer holds no reference.
class ZBReadableStream;
class ZBInetAddr;
class ZBInetPair;
class ZTArray;

extern char const ZBXHeader[];  // "<?xml version=\"1.0\"?>"
extern char const ZBXC[];       // "/>"

// An element is its own attribute dictionary. The parser relies on this when it passes the same
// object both as the place to store attributes and as the element that receives namespace
// declarations.
class ZTXML : public ZTObject, public ZBSDictionary {
  public:
    // With the default mode the creator holds a reference, which it must either release or hand
    // over through a NoRetain call, as the parser does for each child.
    explicit ZTXML(autoreleaseMode mode = modeRetained);
    ~ZTXML() override;

    // tag and document type
    void setKey(char const* name, ZTString const* prefix);
    void setKey(ZTString const* name, ZTString const* prefix);
    void setKeyC(ZTString const* name, char const* prefix);
    ZTString* getKey(ZTString*& prefix) const;
    // The parser sets the full tag name with a null prefix, and its closing check expects the two
    // parts back from here: for a:b the prefix a and the result b, and for a plain b a null
    // prefix.
    char const* getCKey(ZTString*& prefix) const;
    ZTString const* getKeyPrefix() const;
    bool isOfKey(char const* name, ZTString const* ns) const;
    void setDocType(char const* text);
    static bool checkTagName(char const* name);
    static bool fixTagName(char* name);

    // namespaces
    void setNamespaceForPrefix(ZTString const* uri, ZTString const* prefix);
    void setNamespaceForPrefixNoRetain(ZTString* uri, ZTString const* prefix);
    // Takes over the caller's reference to the uri. For xmlns:a="u" the parser passes the prefix
    // a, and for a plain xmlns="u" an empty one; neither is stored by the parser as an ordinary
    // attribute.
    void setNamespaceForPrefixNoRetain(ZTString* uri, char const* prefix);
    ZTString* namespaceForPrefix(char const* prefix) const;
    ZTString* prefixForNamespace(char const* uri) const;

    // attributes
    void setAttributeNoRetain(ZTString const* value, ZTString const* name, ZTString const* prefix);
    void setInetPairAttribute(ZBInetPair const& pair, ZTString const* name, ZTString const* prefix);
    void setInetAddrAttribute(ZBInetAddr const& addr, ZTString const* name, ZTString const* prefix);
    void setDateAttribute(unsigned time, ZTString const* name, ZTString const* prefix, bool withTime,
                          bool zulu);
    bool hasAttribute(ZTString const* name, ZTString const* prefix) const;
    ZTString* getAttribute(ZTString const* name, ZTString const* prefix) const;
    char const* getCAttribute(ZTString const* name, ZTString const* prefix) const;
    int getIntAttribute(ZTString const* name, ZTString const* prefix) const;
    long long getSigned64Attribute(ZTString const* name, ZTString const* prefix) const;
    unsigned getDateAttribute(ZTString const* name, ZTString const* prefix) const;
    bool getInetAddrAttribute(ZBInetAddr& addr, ZTString const* name, ZTString const* prefix) const;
    bool getInetPairAttribute(ZBInetPair& pair, ZTString const* name, ZTString const* prefix) const;
    ZTObject* getAttributeByIndex(ZBMutableData& name, ZBMutableData& prefix, unsigned n) const;
    ZTSDictionary* allAttributesNoPrefix() const;
    static void dumpAttributes(ZBMutableData& out, ZBSDictionary const& dict);

    // body
    void addBodyNoRetain(ZTObject const* item);
    // Takes over the caller's reference to the child, so the caller must not release it
    // afterwards. The parser calls this only once the child has been read to its end.
    void addXMLBodyNoRetain(ZTXML* child);
    void addTextSubElementForKey(ZBData const& text, ZTString const* key, ZTString const* keyPrefix);
    void addEnumeratorForKey(char const* value, ZTString const* valuePrefix, ZTString const* key,
                             ZTString const* keyPrefix);
    void addBase64Body(ZBData const& data);
    void addDateBodyElement(unsigned time);
    void addISODateBodyElement(unsigned time);
    unsigned getDateBody() const;
    ZTObject* getBody() const { return objectForKey(""); }
    ZTXML* getXMLBodyByKey(char const* name, ZTString const* ns, unsigned n) const;

    // text form
    void convertToText(ZBMutableData& out, char const* eol, int level) const;
    static void dumpBodyObject(ZBMutableData& out, char const* eol, unsigned level, ZTObject const* item);

    // parsing: new elements owned by the caller, NULL with `error` set on failure
    static ZTXML* parseText(char const* text, unsigned long length, bool ignoreEncoding,
                            ZTString const*& error);
    // Ignores any encoding the text declares, and uses neither the bool nor the buffer. The
    // pointer p is moved forward by what the stream consumed.
    static ZTXML* readFromText(char const*& p, char const* end, bool unused, ZTString const*& error,
                               ZBMutableData* buffer);
    // Needs text that ends in a zero byte, since the length comes from strlen. Unlike readFromText
    // it follows a declared encoding.
    static ZTXML* readFromCString(char const*& p, ZTString const*& error, ZBMutableData* buffer);
    // With openOnly it returns after the start tag and leaves the content in the stream. With a
    // parent, a matching closing tag of that parent gives NULL with a null error, so callers must
    // test the error before treating NULL as failure.
    static ZTXML* parseStream(ZBReadableStream* in, ZTString const*& error, ZTXML* parent, bool openOnly,
                              bool ignoreEncoding);

    // binary form (see ZTBinaryXML.cpp); NULL on success, else a fixed message
    char const* convertToBinary(ZBMutableData& out, unsigned char version, ZBIntDictionary const* tagPages,
                                ZBIntDictionary const* attributePages) const;
    static ZTXML* parseBinary(unsigned char const* data, unsigned long length, ZTString const*& error,
                              ZBIntDictionary const* tagPages, ZBIntDictionary const* attributePages);

    // object mapping and SOAP (see ZTSoap.cpp)
    static void objectToXMLText(ZTObject const* obj, ZBMutableData& out);
    static ZTXML* objectToXML(ZTObject const* obj);
    ZTObject* xmlToObject() const;
    ZTObject* bodyToObject() const;
    static ZTXML* createSOAPEnvelope();
    static ZTXML* createSOAPBody();
    static ZTXML* createSOAPFault(ZTString const* error, bool clientFault, int version);
    bool isSOAPEnvelope() const;
    ZTXML* getSOAPBody() const;
    static ZTStringConst const SOAPNamespace, SOAPSecurityNamespace;
    static ZTErrorConst const SOAPProcedureNotPresentError, SOAPBadArgumentsError;

    // object operations
    ZTString const* classID() const override;
    void dumpAsText(ZBMutableData& out) const override;
    bool isOfBasicOnly() const override { return true; }
    bool containsRecursively(ZTObject const* obj) const override;
    ZTObject* copyComplexObject() const override;

    // For a parsed root, parseStream sets only this pointer; it does not add the root to the
    // parent's body.
    ZTXML* parent = nullptr;  // borrowed: the enclosing element holds this one through its body
    ZBSDictionary namespaces;

    static ZTStringConst const ID, keyType, keyTypePrefix, keyDocType, keyXMLNS, keyBase64;
    static char const tClosedTag[];
    static unsigned const lClosedTag;
    // Bounds on what a document's internal subset may make its entities expand to: a peer's description
    // must not turn a few hundred bytes into gigabytes.
    static unsigned const maxEntityValue;
    // Compared with one running total for the whole parse, so many small references count
    // together. A total equal to the limit is still accepted.
    static unsigned long const maxEntityExpansion;
};

// Parser functions return these constants as they are and use null for success, so an error can be
// recognised by comparing pointers.
extern ZTErrorConst const XMLSyntaxError, XMLTagEndSyntaxError, XMLNoAtomError, XMLStringError,
    XMLNestingError, XMLCDATAError, XMLNestingLimitError, XMLNoOpenError, XMLClosingError,
    XMLUnexpectedEndError;
