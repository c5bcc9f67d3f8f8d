/*
 * Converts library objects to XML and back, and builds and recognises SOAP envelopes, bodies and
 * faults. objectToXMLText chooses an element by the object's class and recurses into arrays and
 * dictionaries; objectToXML then parses that text to obtain a tree. In the other direction
 * xmlToObject decides by element name and bodyToObject by what an element contains, and the two
 * call each other for nested values. Both directions share the tag constants, so a new type needs
 * a branch in the writer and one in the reader.
 */
#include "ZTSoap.h"

#include "ZBArray.h"
#include "ZBInetAddr.h"
#include "ZBReadable.h"
#include "ZTCharset.h"
#include "ZTDate.h"
#include "ZTEncoders.h"
#include "ZTString.h"

#include <cstring>

ZTStringConst const tNullObject{"null"};
ZTStringConst const tNumberObject{"number"};
ZTStringConst const tDateObject{"date"};
ZTStringConst const tIPAddrObject{"ipAddr"};
ZTStringConst const tArrayElem{"subValue"};
ZTStringConst const tDictionaryElem{"subKey"};
ZTStringConst const tDictionaryKey{"key"};
ZTStringConst const keyObject{"object"};
ZTStringConst const keySOAPEnv{"SOAP-ENV"};
ZTStringConst const keyEnvelope{"Envelope"};
ZTStringConst const keyBody{"Body"};
ZTStringConst const keyFault{"Fault"};
ZTStringConst const keyFaultCode{"faultcode"};
ZTStringConst const keyFaultString{"faultstring"};
ZTStringConst const keyCode{"Code"};
ZTStringConst const keyReason{"Reason"};
ZTStringConst const keyValue{"Value"};
ZTStringConst const keyText{"Text"};
ZTStringConst const codeClient{"Client"};
ZTStringConst const codeServer{"Server"};
ZTStringConst const codeSender{"Sender"};
ZTStringConst const codeReceiver{"Receiver"};
ZTStringConst const ZTXML::SOAPNamespace{"http://schemas.xmlsoap.org/soap/envelope/"};
ZTStringConst const ZTXML::SOAPSecurityNamespace{
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd"};
ZTErrorConst const ZTXML::SOAPProcedureNotPresentError{"rpc:ProcedureNotPresent"};
ZTErrorConst const ZTXML::SOAPBadArgumentsError{"rpc:BadArguments"};
static ZTErrorRegistrar const soapErrors{&ZTXML::SOAPProcedureNotPresentError, &ZTXML::SOAPBadArgumentsError};

namespace {
void open(ZBMutableData& out, ZTString const* tag) {
    out.appendSymbol('<');
    out.appendCString(tag->getText());
    out.appendSymbol('>');
}
void close(ZBMutableData& out, ZTString const* tag) {
    out.appendCString("</");
    out.appendCString(tag->getText());
    out.appendSymbol('>');
}
void empty(ZBMutableData& out, ZTString const* tag) {
    out.appendSymbol('<');
    out.appendCString(tag->getText());
    out.appendCString(ZBXC);
}
// Compares class identity, so an object of a derived class with its own ID does not match its
// base.
bool is(ZTObject const* o, ZTStringConst const& id) {
    return o->classID() == id.get();
}
// Gives null both for a missing body and for one that is not plain text; the callers then fall
// back to a default value.
ZTString const* textBody(ZTXML const* x) {
    ZTObject const* b = x->getBody();
    return b && is(b, ZTString::ID) ? static_cast<ZTString const*>(b) : nullptr;
}
}  // namespace

void ZTXML::objectToXMLText(ZTObject const* obj, ZBMutableData& out) {
    // A null pointer and the null object are written alike, so the difference between them is lost
    // on reading.
    if (!obj || obj == ZTObject::nullObject.get()) {
        empty(out, tNullObject);
    } else if (is(obj, ZTString::ID)) {
        // Strings are escaped but get no element of their own; the surrounding element has to mark
        // where they start and end.
        out.appendStringWithHTMLEscapes(static_cast<ZTString const*>(obj)->getText(), ZTCharset::UTF8);
    } else if (is(obj, ZTNumber::ID)) {
        open(out, tNumberObject);
        out.appendSigned64(static_cast<ZTNumber const*>(obj)->signed64Value());
        close(out, tNumberObject);
    } else if (is(obj, ZTDate::ID)) {
        char text[64];
        char* e = ZTDate::putCalendar(static_cast<ZTDate const*>(obj)->timeStamp, text, text + sizeof text,
                                      true, false);
        open(out, tDateObject);
        out.appendBytes(text, static_cast<unsigned long>(e - text));
        close(out, tDateObject);
    } else if (is(obj, ZTData::ID)) {
        auto const* d = static_cast<ZTData const*>(obj);
        open(out, keyBase64);
        out.appendBase64Encoded(d->bytes, d->length, nullptr, 0);
        close(out, keyBase64);
    } else if (is(obj, ZTInetPair::ID)) {
        open(out, tIPAddrObject);
        out.appendInetPair(*static_cast<ZTInetPair const*>(obj), true);
        close(out, tIPAddrObject);
    } else if (is(obj, ZTArray::ID)) {
        auto const* a = static_cast<ZTArray const*>(obj);
        // The empty element records that this was an array. On reading, bodyToObject finds the tag
        // and creates the array, and the element, having no body, adds nothing to it.
        if (!a->count()) empty(out, tArrayElem);
        for (unsigned i = 0; i < a->count(); ++i) {
            open(out, tArrayElem);
            objectToXMLText(a->objectAtIndex(i), out);
            close(out, tArrayElem);
        }
    } else if (is(obj, ZTSDictionary::ID)) {
        auto const* d = static_cast<ZTSDictionary const*>(obj);
        // An empty dictionary leaves one element without a key attribute, which bodyToObject skips
        // after creating the dictionary.
        if (!d->count()) empty(out, tDictionaryElem);
        for (unsigned i = 0; i < d->count(); ++i) {
            // Built by hand because open() cannot add attributes. The key needs escaping as an
            // attribute value, as in <subKey key="a">.
            out.appendSymbol('<');
            out.appendCString(tDictionaryElem->getText());
            out.appendSymbol(' ');
            out.appendCString(tDictionaryKey->getText());
            out.appendSymbol('=');
            out.appendQuotedStringWithHTMLEscapes(d->keyAtIndex(i)->getText(), ZTCharset::UTF8);
            out.appendSymbol('>');
            objectToXMLText(d->objectAtIndex(i), out);
            close(out, tDictionaryElem);
        }
    } else if (is(obj, ZTXML::ID)) {
        static_cast<ZTXML const*>(obj)->convertToText(out, nullptr, 0);
    } else {
        // The class name is kept for a human reader only: xmlToObject has no branch for this
        // element and returns null.
        out.appendCString("<unknown type=");
        out.appendQuotedStringWithHTMLEscapes(obj->classID()->getText(), ZTCharset::UTF8);
        out.appendCString(ZBXC);
    }
}

ZTXML* ZTXML::objectToXML(ZTObject const* obj) {
    ZBMutableData text;
    // These three classes produce bare text or a row of sibling elements, which is not a document
    // with a single root. The other classes, and null, already write one element.
    bool wrap = obj && (is(obj, ZTString::ID) || is(obj, ZTArray::ID) || is(obj, ZTSDictionary::ID));
    if (wrap) open(text, keyObject);
    objectToXMLText(obj, text);
    if (wrap) close(text, keyObject);
    // The stream reads from the text buffer, which therefore has to outlive the parsing. A parse
    // error is not passed on to the caller.
    ZBStreamedMemory stream(text.bytes, text.length);
    ZTString const* error = nullptr;
    return parseStream(&stream, error, nullptr, false, true);
}

// Element names are compared without regard to case, and the prefix is fetched but not checked. An
// unknown name gives null, while a known one with missing text gives a default such as number 0 or
// timestamp 0.
ZTObject* ZTXML::xmlToObject() const {
    ZTString* prefix;
    char const* tag = getCKey(prefix);
    if (!tag) return nullptr;
    ZTString const* text = textBody(this);
    if (ZTEqualStringsNoCase(tag, keyObject->getText())) return bodyToObject();
    if (ZTEqualStringsNoCase(tag, tNumberObject->getText()))
        return const_cast<ZTNumber*>(ZTNumber::newNumber(text ? text->size64Value() : 0));
    if (ZTEqualStringsNoCase(tag, tDateObject->getText())) {
        char const* p = text ? text->getText() : nullptr;
        return new ZTDate(p ? ZTDate::readCalendar0(p) : 0);
    }
    if (ZTEqualStringsNoCase(tag, keyBase64->getText())) {
        ZBMutableData bytes;
        if (text) bytes.setDecodedBase64Bytes(text->getText(), std::strlen(text->getText()));
        // The decoded bytes sit in a local buffer that is gone after the return, so the new object
        // needs its own copy.
        return new ZTData(bytes.bytes, bytes.length, doCopy);
    }
    if (ZTEqualStringsNoCase(tag, tIPAddrObject->getText())) {
        ZBInetPair pair;
        // A missing or unreadable address gives a default pair instead of null, and also replaces
        // whatever a failed read left behind.
        if (!text || !pair.readFromString(text->getText())) pair = ZBInetPair{};
        return new ZTInetPair(pair);
    }
    if (ZTEqualStringsNoCase(tag, tNullObject->getText()))
        return const_cast<ZTObject*>(ZTObject::nullObject.get());
    return nullptr;
}

// The order of the tests matters: plain text first, then array elements, then dictionary elements,
// and last a single typed child. An element holding both kinds of container tags is therefore read
// as an array.
ZTObject* ZTXML::bodyToObject() const {
    ZTObject* body = getBody();
    if (!body) return nullptr;
    if (is(body, ZTString::ID)) {
        // The extra reference puts this result on the same footing as the newly created objects
        // returned below: the caller owns one.
        body->retain();
        return body;
    }
    if (getXMLBodyByKey(tArrayElem->getText(), nullptr, 0)) {
        auto* array = new ZTArray;
        // Runs until no element is found at the index. Elements that convert to null are left out,
        // so later ones move up and array positions can differ from those in the XML.
        for (unsigned i = 0; ZTXML* item = getXMLBodyByKey(tArrayElem->getText(), nullptr, i); ++i)
            if (ZTObject* o = item->bodyToObject()) array->addObjectNoRetain(o);
        return array;
    }
    if (getXMLBodyByKey(tDictionaryElem->getText(), nullptr, 0)) {
        auto* dict = new ZTSDictionary;
        for (unsigned i = 0; ZTXML* item = getXMLBodyByKey(tDictionaryElem->getText(), nullptr, i); ++i) {
            ZTString* key = item->getAttribute(tDictionaryKey, nullptr);
            if (!key) continue;
            // The dictionary takes over the reference that bodyToObject returned, so nothing is
            // released here.
            if (ZTObject* o = item->bodyToObject()) dict->setObjectForKeyNoRetain(o, key);
        }
        return dict;
    }
    // Handles a wrapper around one typed value: <subValue><number>5</number></subValue> reaches
    // this line for the item and yields the number 5.
    ZTXML* first = getXMLBodyByKey(nullptr, nullptr, 0);
    return first ? first->xmlToObject() : nullptr;
}

ZTXML* ZTXML::createSOAPEnvelope() {
    auto* x = new ZTXML;
    x->setKey(keyEnvelope, keySOAPEnv);
    // The prefix is bound to its namespace here only. The body and fault elements use the same
    // prefix without declaring it, so they have to be placed inside an envelope.
    x->setNamespaceForPrefix(SOAPNamespace, keySOAPEnv);
    return x;
}

ZTXML* ZTXML::createSOAPBody() {
    auto* x = new ZTXML;
    x->setKey(keyBody, keySOAPEnv);
    return x;
}

ZTXML* ZTXML::createSOAPFault(ZTString const* error, bool clientFault, int version) {
    // These two errors blame the caller's request whatever the flag says. The test is by identity,
    // so another string with the same text does not count.
    if (error == SOAPProcedureNotPresentError.get() || error == SOAPBadArgumentsError.get())
        clientFault = true;
    auto child = [](ZTString const* tag) {
        auto* x = new ZTXML;
        x->setKey(tag, keySOAPEnv);
        return x;
    };
    ZTXML* fault = child(keyFault);
    ZTXML* text;
    // The version is written without its point: 12 gives Code and Reason with nested Value and
    // Text, while 11 gives the flat faultcode and faultstring. The code names change too, from
    // Client and Server to Sender and Receiver.
    if (version > 11) {
        ZTXML* code = child(keyCode);
        code->addEnumeratorForKey((clientFault ? codeSender : codeReceiver)->getText(), keySOAPEnv, keyValue,
                                  keySOAPEnv);
        fault->addXMLBodyNoRetain(code);
        ZTXML* reason = child(keyReason);
        text = child(keyText);
        reason->addXMLBodyNoRetain(text);
        fault->addXMLBodyNoRetain(reason);
    } else {
        fault->addEnumeratorForKey((clientFault ? codeClient : codeServer)->getText(), keySOAPEnv,
                                   keyFaultCode, keySOAPEnv);
        text = child(keyFaultString);
        fault->addXMLBodyNoRetain(text);
    }
    // The tree takes over one reference, and the caller keeps its own, hence the retain. A null
    // error leaves the text element empty.
    if (error) {
        error->retain();
        text->addBodyNoRetain(error);
    }
    return fault;
}

bool ZTXML::isSOAPEnvelope() const {
    // The match is on the namespace, not on the prefix used when writing, since a peer may choose
    // a different prefix for the same namespace.
    return isOfKey(keyEnvelope->getText(), SOAPNamespace);
}

ZTXML* ZTXML::getSOAPBody() const {
    return getXMLBodyByKey(keyBody->getText(), SOAPNamespace, 0);
}
