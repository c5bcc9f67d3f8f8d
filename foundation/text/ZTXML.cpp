/*
 * Holds an XML element as a dictionary and offers calls to build it, query it and write it as
 * text. Attributes sit under their names, tag, prefix and doctype under keys in parentheses, and
 * the body under the empty key, either as one object or as an array. Namespace bindings live in a
 * dictionary of their own, and lookups climb the parent links that addXMLBodyNoRetain sets.
 * Setters whose names end in NoRetain take over the caller's reference, while getters return
 * objects the element still owns. convertToText writes an element and, through dumpBodyObject,
 * everything below it.
 */
#include "ZTXML.h"

#include "ZBArray.h"
#include "ZBInetAddr.h"
#include "ZTCharset.h"
#include "ZTDate.h"
#include "ZTEncoders.h"
#include "ZTMemory.h"
#include "ZTString.h"

#include <cstring>

char const ZBXHeader[] = "<?xml version=\"1.0\"?>";
char const ZBXC[] = "/>";
char const ZTXML::tClosedTag[] = "/>";
unsigned const ZTXML::lClosedTag = 2;
unsigned const ZTXML::maxEntityValue = 64 * 1024;
unsigned long const ZTXML::maxEntityExpansion = 1024 * 1024;

ZTStringConst const ZTXML::ID{"ZTXML"};
// Parentheses cannot occur in a name that checkTagName accepts, so these entries cannot collide
// with attributes in the same dictionary. The code that lists attributes skips every key that
// starts with '('.
ZTStringConst const ZTXML::keyType{"(TYPE)"};
ZTStringConst const ZTXML::keyTypePrefix{"(PREFIX)"};
ZTStringConst const ZTXML::keyDocType{"(!DOCTYPE)"};
ZTStringConst const ZTXML::keyXMLNS{"xmlns"};
ZTStringConst const ZTXML::keyBase64{"base64"};

ZTErrorConst const XMLSyntaxError{"XML syntax error"};
ZTErrorConst const XMLTagEndSyntaxError{"XML syntax error: no '>'"};
ZTErrorConst const XMLNoAtomError{"XML syntax error: bad atom"};
ZTErrorConst const XMLStringError{"XML syntax error: bad string"};
ZTErrorConst const XMLNestingError{"XML nesting error"};
ZTErrorConst const XMLCDATAError{"XML CDATA error"};
ZTErrorConst const XMLNestingLimitError{"XML nesting limit exceeded"};
ZTErrorConst const XMLNoOpenError{"XML element with non-empty body expected"};
ZTErrorConst const XMLClosingError{"XML closing element read"};
ZTErrorConst const XMLUnexpectedEndError{"XML sytnax error: unexpected end of data"};
static ZTErrorRegistrar const xmlErrors{
    &XMLSyntaxError, &XMLTagEndSyntaxError, &XMLNoAtomError, &XMLStringError,  &XMLNestingError,
    &XMLCDATAError,  &XMLNestingLimitError, &XMLNoOpenError, &XMLClosingError, &XMLUnexpectedEndError};
static ZTString const* const loadTimeXMLConstants[] = {
    ZTXML::ID.get(),         ZTXML::keyType.get(),  ZTXML::keyTypePrefix.get(),
    ZTXML::keyDocType.get(), ZTXML::keyXMLNS.get(), ZTXML::keyBase64.get()};

// Its length is the widest indentation that indent can copy, so the cap there and this string must
// change together.
static char const indentSpaces[] = "                    ";  // 20

namespace {
// Names are limited to ASCII: bytes from 128 up, as in UTF-8 letters, are refused here and in
// isNameByte.
bool isNameStart(int c) {
    return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z');
}
bool isNameByte(int c) {
    return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9');
}

// The key an attribute is stored under; names too long for the key buffer all land on "(BAD)", which is
// never written out.
struct AttributeKey {
    char buffer[100];
    // Points either to the name's own text or into buffer, so it is valid only while both the name
    // and this object exist. A copy of the object would still point into the first one.
    char const* text;
    AttributeKey(ZTString const* name, ZTString const* prefix) {
        char const* n = name ? name->getText() : "";
        // A null or empty prefix leaves the bare name as the key, with no colon.
        if (!prefix || !*prefix->getText()) {
            text = n;
            return;
        }
        size_t pl = std::strlen(prefix->getText()), nl = std::strlen(n);
        // Prefix, colon, name and NUL must fit in 100 bytes, so prefix and name together may have
        // 98: 98 + 1 + 1 = 100.
        if (pl + nl + 1 >= sizeof buffer) {
            text = "(BAD)";
            return;
        }
        std::memcpy(buffer, prefix->getText(), pl);
        buffer[pl] = ':';
        // Copies nl + 1 bytes to take the name's NUL along.
        std::memcpy(buffer + pl + 1, n, nl + 1);
        text = buffer;
    }
};

ZTString const* stringValue(ZTObject const* o) {
    // Class identity is a pointer compare on the ID constant. An object of another class gives
    // null, so callers treat it like a missing string.
    return o && o->classID() == ZTString::ID.get() ? static_cast<ZTString const*>(o) : nullptr;
}

void indent(ZBMutableData& out, int level) {
    // Two spaces per level up to 20: level 9 gives 18, and level 10 and deeper give 20. The level
    // must not be negative, as the product becomes an unsigned count.
    unsigned n = level < 10 ? unsigned(2 * level) : 20u;
    out.appendBytes(indentSpaces, n);
}
}  // namespace

ZTXML::ZTXML(autoreleaseMode mode) : ZTObject(mode) {
    // Element and attribute keys that differ only in case are separate entries in this dictionary.
    setCaseSensitivity(true);
}

ZTXML::~ZTXML() {
    namespaces.removeAll();
    removeAll();
}

ZTString const* ZTXML::classID() const {
    return ID;
}

// --- tag ---

void ZTXML::setKey(char const* name, ZTString const* prefix) {
    // A name may carry its own prefix, as in "xs:int", which is stored as prefix "xs" and tag
    // "int". That split is made only when no prefix argument is given.
    if (!name) {
        setObjectForKeyNoRetain(nullptr, keyType);
        return;
    }
    if (prefix) {
        // The setter takes over a reference and the caller keeps its own, so one is added first.
        prefix->retain();
        setObjectForKeyNoRetain(prefix, keyTypePrefix);
        setObjectForKeyNoRetain(ZTString::newString(name), keyType);
        return;
    }
    // The last colon divides the name, so "a:b:c" becomes prefix "a:b" and tag "c".
    if (char const* colon = std::strrchr(name, ':')) {
        setObjectForKeyNoRetain(ZTString::newText(name, static_cast<unsigned long>(colon - name)),
                                keyTypePrefix);
        setObjectForKeyNoRetain(ZTString::newString(colon + 1), keyType);
    } else {
        setObjectForKeyNoRetain(ZTString::newString(name), keyType);
    }
}

void ZTXML::setKey(ZTString const* name, ZTString const* prefix) {
    // The name is stored as it is, without looking for a colon, and a null prefix leaves a prefix
    // stored earlier in place.
    if (prefix) {
        prefix->retain();
        setObjectForKeyNoRetain(prefix, keyTypePrefix);
    }
    if (name) name->retain();
    setObjectForKeyNoRetain(name, keyType);
}

void ZTXML::setKeyC(ZTString const* name, char const* prefix) {
    ZTString const* p = prefix ? ZTString::newString(prefix) : nullptr;
    setKey(name, p);
    // setKey has added its own reference, so the one from creating the string is given back here.
    if (p) p->release();
}

ZTString* ZTXML::getKey(ZTString*& prefix) const {
    // prefix is always assigned, null if there is none, so callers need not initialise it. Both
    // results belong to the element and must not be released.
    prefix = const_cast<ZTString*>(stringValue(objectForKey(keyTypePrefix->getText())));
    return const_cast<ZTString*>(stringValue(objectForKey(keyType->getText())));
}

char const* ZTXML::getCKey(ZTString*& prefix) const {
    ZTString* k = getKey(prefix);
    return k ? k->getText() : nullptr;
}

ZTString const* ZTXML::getKeyPrefix() const {
    if (ZTString const* p = stringValue(objectForKey(keyTypePrefix->getText()))) return p;
    // Without a stored prefix, a default namespace bound on this very element gives the empty
    // string, and null means neither exists. Parents are not searched.
    if (namespaces.objectForKey("")) return ZTString::emptyString;
    return nullptr;
}

bool ZTXML::isOfKey(char const* name, ZTString const* ns) const {
    ZTString* prefix;
    char const* key = getCKey(prefix);
    // The tag is compared without regard to case, unlike the dictionary's own key lookups.
    if (!key || !name || !ZTEqualStringsNoCase(key, name)) return false;
    // Without a namespace the tag alone decides. With one, the element's prefix must be bound here
    // or on a parent, and an unbound prefix is no match.
    if (!ns) return true;
    ZTString const* bound = namespaceForPrefix(prefix ? prefix->getText() : "");
    if (!bound) return false;
    // Equal pointers settle the common case of a shared constant without comparing text.
    return bound == ns || ZTEqualStringsNoCase(bound->getText(), ns->getText());
}

// convertToText writes this text unescaped between "<!DOCTYPE " and '>', and only when it starts a
// document, so it must be valid there as it stands.
void ZTXML::setDocType(char const* text) {
    setObjectForKeyNoRetain(text ? ZTString::newString(text) : nullptr, keyDocType);
}

bool ZTXML::checkTagName(char const* name) {
    // An empty name fails here too, since its NUL is not a name start; the loop below can
    // therefore begin with the second byte.
    if (!name || !isNameStart(static_cast<unsigned char>(*name))) return false;
    while (*++name)
        if (!isNameByte(static_cast<unsigned char>(*name))) return false;
    return true;
}

bool ZTXML::fixTagName(char* name) {
    // A bad first byte is not repaired: the result is false and the name stays unchanged. Bad
    // bytes after it are replaced in place, so "a b/c" becomes "a_b_c".
    if (!name || !isNameStart(static_cast<unsigned char>(*name))) return false;
    while (*++name)
        if (!isNameByte(static_cast<unsigned char>(*name))) *name = '_';
    return true;
}

// --- namespaces ---

void ZTXML::setNamespaceForPrefix(ZTString const* uri, ZTString const* prefix) {
    if (uri) uri->retain();
    setNamespaceForPrefixNoRetain(const_cast<ZTString*>(uri), prefix);
}

void ZTXML::setNamespaceForPrefixNoRetain(ZTString* uri, ZTString const* prefix) {
    // The default namespace is kept under the empty key, and a null prefix means the same.
    namespaces.setObjectForKeyNoRetain(uri, prefix ? prefix : ZTString::emptyString.get());
}

void ZTXML::setNamespaceForPrefixNoRetain(ZTString* uri, char const* prefix) {
    namespaces.setObjectForCKeyNoRetain(uri, prefix ? prefix : "");
}

ZTString* ZTXML::namespaceForPrefix(char const* prefix) const {
    if (!prefix) prefix = "";
    // The search starts at this element and goes up, so the nearest binding of a prefix hides
    // those further out.
    for (ZTXML const* e = this; e; e = e->parent)
        if (ZTString const* s = stringValue(e->namespaces.objectForKey(prefix)))
            return const_cast<ZTString*>(s);
    return nullptr;
}

ZTString* ZTXML::prefixForNamespace(char const* uri) const {
    if (!uri) return nullptr;
    for (ZTXML const* e = this; e; e = e->parent)
        for (unsigned i = 0; i < e->namespaces.count(); ++i) {
            ZTString const* s = stringValue(e->namespaces.objectAtIndex(i));
            // Returns the prefix of the first binding found going upward, with URIs compared
            // without case. For a default namespace that is the empty string, which is different
            // from null for no binding.
            if (s && ZTEqualStringsNoCase(s->getText(), uri)) return e->namespaces.keyAtIndex(i);
        }
    return nullptr;
}

// --- attributes ---

void ZTXML::setAttributeNoRetain(ZTString const* value, ZTString const* name, ZTString const* prefix) {
    // The key object stays in a local variable because k.text may point into it while the setter
    // runs.
    AttributeKey k(name, prefix);
    setObjectForCKeyNoRetain(value, k.text);
}

void ZTXML::setInetPairAttribute(ZBInetPair const& pair, ZTString const* name, ZTString const* prefix) {
    char buffer[64];
    pair.writeToText(buffer, sizeof buffer);
    setAttributeNoRetain(ZTString::newString(buffer), name, prefix);
}

void ZTXML::setInetAddrAttribute(ZBInetAddr const& addr, ZTString const* name, ZTString const* prefix) {
    char buffer[64];
    addr.writeToText(buffer, sizeof buffer, false);
    setAttributeNoRetain(ZTString::newString(buffer), name, prefix);
}

void ZTXML::setDateAttribute(unsigned time, ZTString const* name, ZTString const* prefix, bool withTime,
                             bool zulu) {
    char buffer[64];
    // One byte is held back from the limit so that the NUL written at the returned end still fits
    // in the buffer.
    char* end = ZTDate::putCalendar(time, buffer, buffer + sizeof buffer - 1, withTime, zulu);
    *end = 0;
    setAttributeNoRetain(ZTString::newString(buffer), name, prefix);
}

bool ZTXML::hasAttribute(ZTString const* name, ZTString const* prefix) const {
    // The temporary key lives until the end of the full expression, so its buffer is still valid
    // during the lookup. Storing .text in a variable first would leave it dangling.
    return objectForKey(AttributeKey(name, prefix).text) != nullptr;
}

ZTString* ZTXML::getAttribute(ZTString const* name, ZTString const* prefix) const {
    return const_cast<ZTString*>(stringValue(objectForKey(AttributeKey(name, prefix).text)));
}

char const* ZTXML::getCAttribute(ZTString const* name, ZTString const* prefix) const {
    return cStringForCKey(AttributeKey(name, prefix).text);
}

int ZTXML::getIntAttribute(ZTString const* name, ZTString const* prefix) const {
    ZTObject const* o = objectForKey(AttributeKey(name, prefix).text);
    // Works on whatever object is stored, not just on strings. A missing attribute gives 0, so use
    // hasAttribute to tell it from a real zero.
    return o ? o->intValue() : 0;
}

long long ZTXML::getSigned64Attribute(ZTString const* name, ZTString const* prefix) const {
    return numberValueForCKey(AttributeKey(name, prefix).text);
}

unsigned ZTXML::getDateAttribute(ZTString const* name, ZTString const* prefix) const {
    char const* text = getCAttribute(name, prefix);
    // Zero stands for a missing attribute.
    return text ? ZTDate::readCalendar0(text) : 0;
}

bool ZTXML::getInetAddrAttribute(ZBInetAddr& addr, ZTString const* name, ZTString const* prefix) const {
    char const* text = getCAttribute(name, prefix);
    // With no such attribute the result is false and addr is left untouched.
    return text && addr.readFromString(text);
}

bool ZTXML::getInetPairAttribute(ZBInetPair& pair, ZTString const* name, ZTString const* prefix) const {
    char const* text = getCAttribute(name, prefix);
    return text && pair.readFromString(text);
}

ZTObject* ZTXML::getAttributeByIndex(ZBMutableData& name, ZBMutableData& prefix, unsigned n) const {
    // Both buffers are cleared first, so they are empty when there is no attribute number n.
    name.setLength(0);
    prefix.setLength(0);
    for (unsigned i = 0; i < count(); ++i) {
        char const* k = keyAtIndex(i)->getText();
        // Tag, prefix, doctype and body share the dictionary with the attributes and must not be
        // counted.
        if (!*k || *k == '(') continue;
        // n counts down over real attributes only. With keys "(TYPE)", "id", "" and "x:lang" and n
        // = 1, "id" lowers n to 0 and "x:lang" is returned as prefix "x" and name "lang".
        if (n--) continue;
        if (char const* colon = std::strchr(k, ':')) {
            prefix.appendBytes(k, static_cast<unsigned long>(colon - k));
            name.appendCString(colon + 1);
        } else {
            name.appendCString(k);
        }
        return objectAtIndex(i);
    }
    return nullptr;
}

ZTSDictionary* ZTXML::allAttributesNoPrefix() const {
    auto* d = new ZTSDictionary;
    for (unsigned i = 0; i < count(); ++i) {
        char const* k = keyAtIndex(i)->getText();
        if (!*k || *k == '(') continue;
        char const* colon = std::strchr(k, ':');
        // The values are shared with this element, so each gets a further reference for the new
        // dictionary.
        objectAtIndex(i)->retain();
        // With prefixes cut off, "a:id" and "b:id" fall on the same key "id". Callers that must
        // tell them apart need getAttributeByIndex.
        d->setObjectForCKeyNoRetain(objectAtIndex(i), colon ? colon + 1 : k);
    }
    return d;
}

void ZTXML::dumpAttributes(ZBMutableData& out, ZBSDictionary const& dict) {
    for (unsigned i = 0; i < dict.count(); ++i) {
        char const* k = dict.keyAtIndex(i)->getText();
        // The element passes itself as dict, so its tag, prefix, doctype and body entries have to
        // be left out here.
        if (!*k || *k == '(') continue;
        out.appendSymbol(' ');
        out.appendCString(k);
        if (ZTString const* v = stringValue(dict.objectAtIndex(i))) {
            out.appendSymbol('=');
            out.appendQuotedStringWithHTMLEscapes(v->getText(), nullptr);
        }
    }
}

// --- body ---

void ZTXML::addBodyNoRetain(ZTObject const* item) {
    if (!item) return;
    // A single item is stored directly and an array is made only when a second one arrives, so
    // readers of the body must handle both shapes.
    ZTObject* body = objectForKey("");
    if (!body) {
        setObjectForKeyNoRetain(item, ZTString::emptyString);
    } else if (body->classID() == ZTArray::ID.get()) {
        // An array given as the first item is from then on the body list itself, and later items
        // are appended to it.
        static_cast<ZTArray*>(body)->addObjectNoRetain(item);
    } else {
        auto* array = new ZTArray(8);
        // Storing the array below replaces the old body under the same key, so the array needs a
        // reference of its own to that body first.
        body->retain();
        array->addObjectNoRetain(body);
        array->addObjectNoRetain(item);
        setObjectForKeyNoRetain(array, ZTString::emptyString);
    }
}

void ZTXML::addXMLBodyNoRetain(ZTXML* child) {
    if (!child) return;
    // The link lets the child resolve prefixes bound on this element or above. Adding an element
    // with addBodyNoRetain directly leaves the link unset.
    child->parent = this;
    addBodyNoRetain(child);
}

void ZTXML::addTextSubElementForKey(ZBData const& text, ZTString const* key, ZTString const* keyPrefix) {
    auto* child = new ZTXML;
    child->setKey(key, keyPrefix);
    child->addBodyNoRetain(ZTString::newText(text));
    // The new child's only reference goes over to this element, so nothing is released here.
    addXMLBodyNoRetain(child);
}

void ZTXML::addEnumeratorForKey(char const* value, ZTString const* valuePrefix, ZTString const* key,
                                ZTString const* keyPrefix) {
    ZBMutableData text;
    // The value becomes a qualified name in the text: prefix "env" and value "Sender" give
    // "env:Sender". An empty prefix adds no colon.
    if (valuePrefix && *valuePrefix->getText()) {
        text.appendCString(valuePrefix->getText());
        text.appendSymbol(':');
    }
    text.appendCString(value);
    addTextSubElementForKey(text, key, keyPrefix);
}

void ZTXML::addBase64Body(ZBData const& data) {
    ZBMutableData text;
    text.setEncodedBase64Bytes(data.chars(), data.length);
    // The encoded text gets a child element named base64 and is not added as text of this element.
    addTextSubElementForKey(text, keyBase64, nullptr);
}

void ZTXML::addDateBodyElement(unsigned time) {
    char buffer[64];
    // The whole buffer may be used because the string is made from an explicit length and needs no
    // NUL, unlike in setDateAttribute.
    char* end = ZTDate::putCalendar(time, buffer, buffer + sizeof buffer, true, true);
    addBodyNoRetain(ZTString::newText(buffer, static_cast<unsigned long>(end - buffer)));
}

void ZTXML::addISODateBodyElement(unsigned time) {
    char buffer[64];
    char* end = ZTDate::putISO(time, buffer, buffer + sizeof buffer, true, true);
    addBodyNoRetain(ZTString::newText(buffer, static_cast<unsigned long>(end - buffer)));
}

unsigned ZTXML::getDateBody() const {
    // Only a body that is a single string counts; an element, an array or no body gives 0.
    ZTString const* s = stringValue(getBody());
    if (!s) return 0;
    char const* p = s->getText();
    return ZTDate::readCalendar0(p);
}

ZTXML* ZBSDictionary::xmlForCKey(char const* key) const {
    ZTObject* o = objectForKey(key);
    // The class is checked before the cast, so an entry of another kind gives null instead of a
    // wrongly typed pointer.
    return o && o->classID() == ZTXML::ID.get() ? static_cast<ZTXML*>(o) : nullptr;
}

ZTXML* ZTXML::getXMLBodyByKey(char const* name, ZTString const* ns, unsigned n) const {
    ZTObject* body = getBody();
    if (!body) return nullptr;
    auto match = [&](ZTObject* o) -> ZTXML* {
        if (!o || o->classID() != ID.get()) return nullptr;
        auto* x = static_cast<ZTXML*>(o);
        // A null name accepts any element, and ns is then not looked at.
        return !name || x->isOfKey(name, ns) ? x : nullptr;
    };
    // A body that is not an array is a single item, which can only be number 0.
    if (body->classID() != ZTArray::ID.get()) return n == 0 ? match(body) : nullptr;
    auto* array = static_cast<ZTArray*>(body);
    // n counts matching elements, not positions. In a body of text, <a>, <b>, <a>, the name "a"
    // with n = 1 passes the first <a>, lowering n to 0, and returns the second.
    for (unsigned i = 0; i < array->count(); ++i)
        if (ZTXML* x = match(array->objectAtIndex(i)))
            if (n-- == 0) return x;
    return nullptr;
}

// --- composer ---

void ZTXML::dumpBodyObject(ZBMutableData& out, char const* eol, unsigned level, ZTObject const* item) {
    // A null item has no class and ends at the unknown marker, as does any class not handled here,
    // such as an array inside the body array. Strings are escaped, but data bytes go out as they
    // are and must already be valid markup.
    ZTString const* id = item ? item->classID() : nullptr;
    if (id == ZTString::ID.get())
        out.appendStringWithHTMLEscapes(static_cast<ZTString const*>(item)->getText(), nullptr);
    else if (id == ID.get())
        static_cast<ZTXML const*>(item)->convertToText(out, eol, int(level));
    else if (id == ZTData::ID.get())
        out.appendBytes(static_cast<ZTData const*>(item)->bytes, static_cast<ZTData const*>(item)->length);
    else
        out.appendCString("<![UNKNOWN[]]>");
}

void ZTXML::convertToText(ZBMutableData& out, char const* eol, int level) const {
    // Level -1 asks for a whole document: header and doctype come first, then the root as level 0.
    // Nested elements get a higher level and so no header.
    if (level == -1) {
        out.appendCString(ZBXHeader);
        if (eol) out.appendCString(eol);
        if (char const* doc = cStringForCKey(keyDocType->getText())) {
            out.appendCString("<!DOCTYPE ");
            out.appendCString(doc);
            out.appendSymbol('>');
            if (eol) out.appendCString(eol);
        }
        level = 0;
    }
    // A null eol gives output on one line, without line ends or indentation.
    if (eol) indent(out, level);
    ZTString* prefix;
    char const* tag = getCKey(prefix);
    out.appendSymbol('<');
    if (prefix) {
        out.appendCString(prefix->getText());
        out.appendSymbol(':');
    }
    if (tag) out.appendCString(tag);
    // Bindings come from their own dictionary, so they are written here and not by dumpAttributes.
    // Prefix "x" gives xmlns:x="..." and the empty key gives xmlns="...".
    for (unsigned i = 0; i < namespaces.count(); ++i) {
        out.appendCString(" xmlns");
        char const* p = namespaces.keyAtIndex(i)->getText();
        if (*p) {
            out.appendSymbol(':');
            out.appendCString(p);
        }
        out.appendSymbol('=');
        ZTString const* uri = stringValue(namespaces.objectAtIndex(i));
        out.appendQuotedStringWithHTMLEscapes(uri ? uri->getText() : "", nullptr);
    }
    dumpAttributes(out, *this);
    ZTObject const* body = getBody();
    if (!body) {
        out.appendCString(" />");
        if (eol && level >= 0) out.appendCString(eol);
        return;
    }
    out.appendSymbol('>');
    ZTString const* text = stringValue(body);
    // A plain text body stays on the line of its tags, because a line end or indentation added
    // inside would become part of the text.
    if (text && *text->getText()) {
        char const* t = text->getText();
        // A leading blank is written as a character reference, which keeps it distinct from layout
        // white space. Only the first byte is treated so: two spaces and x give "&#32;", a space
        // and x. t moves on so that the byte is not written twice.
        switch (*t) {
            case ' ':
                out.appendCString("&#32;");
                ++t;
                break;
            case '\r':
                out.appendCString("&#13;");
                ++t;
                break;
            case '\n':
                out.appendCString("&#10;");
                ++t;
                break;
            case '\t':
                out.appendCString("&#09;");
                ++t;
                break;
            default:
                break;
        }
        out.appendStringWithHTMLEscapes(t, nullptr);
    } else {
        if (eol && level >= 0) out.appendCString(eol);
        // Children stand one level deeper: under a root at level 0 they are indented by two
        // spaces, and the root's closing tag returns to the margin.
        unsigned inner = level >= 0 ? unsigned(level + 1) : unsigned(level);
        if (body->classID() == ZTArray::ID.get()) {
            auto const* array = static_cast<ZTArray const*>(body);
            for (unsigned i = 0; i < array->count(); ++i)
                dumpBodyObject(out, eol, inner, array->objectAtIndex(i));
        } else {
            dumpBodyObject(out, eol, inner, body);
        }
        // The children ended with a line end, so the closing tag starts a new line and lines up
        // with its opening tag.
        if (eol) indent(out, level);
    }
    out.appendCString("</");
    if (prefix) {
        out.appendCString(prefix->getText());
        out.appendSymbol(':');
    }
    if (tag) out.appendCString(tag);
    out.appendSymbol('>');
    if (eol && level >= 0) out.appendCString(eol);
}

void ZTXML::dumpAsText(ZBMutableData& out) const {
    // Level -1 adds the header, and the null eol keeps the whole document on one line.
    convertToText(out, nullptr, -1);
}

// --- object operations ---

bool ZTXML::containsRecursively(ZTObject const* obj) const {
    // Compares by identity, not by content, then searches everything stored in this dictionary:
    // tag, attributes and body. Namespace bindings are not searched.
    if (obj == this) return true;
    for (unsigned i = 0; i < count(); ++i)
        if (objectAtIndex(i)->containsRecursively(obj)) return true;
    return false;
}

ZTObject* ZTXML::copyComplexObject() const {
    auto* copy = new ZTXML;
    for (unsigned i = 0; i < count(); ++i) {
        ZTObject* v = objectAtIndex(i);
        // Only the body, under the empty key, is copied in depth. Tag and attribute values are
        // shared with the copy, and each gets a reference for it.
        if (!*keyAtIndex(i)->getText()) {
            copy->setObjectForKeyNoRetain(v->copyComplexObject(), keyAtIndex(i));
        } else {
            v->retain();
            copy->setObjectForKeyNoRetain(v, keyAtIndex(i));
        }
    }
    copy->namespaces.setDictionary(&namespaces);
    return copy;
}
