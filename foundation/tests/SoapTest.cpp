/*
 * Checks two sides of the XML code: mapping objects to XML and back, and building and recognising
 * SOAP messages. The mapping tests write an object as text, turn it into a tree, rebuild an object
 * from the tree and compare it with the first. The SOAP tests build faults in both protocol
 * shapes, put one into a body and an envelope, and parse the written text again. Objects here are
 * counted by reference, so a test releases what it created unless a NoRetain call has handed it to
 * a container.
 */
#include "Oracle.h"
#include "ZBArray.h"
#include "ZBDictionary.h"
#include "ZBInetAddr.h"
#include "ZTDate.h"
#include "ZTSoap.h"
#include "ZTString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
std::string mapped(ZTObject const* o) {
    ZBMutableData out;
    ZTXML::objectToXMLText(o, out);
    return std::string(out.chars(), out.length);
}
// Writes the tree with no separator, so that the tests can compare the whole text as one literal.
std::string compact(ZTXML const* x) {
    ZBMutableData out;
    x->convertToText(out, nullptr, 0);
    return std::string(out.chars(), out.length);
}
// Returns a tree that the caller has to release. The error text is dropped, so failure shows only
// in the returned pointer.
ZTXML* parse(char const* text) {
    ZTString const* error = nullptr;
    return ZTXML::parseText(text, std::strlen(text), true, error);
}
}  // namespace

TEST(XMLMapping, ObjectsToXMLAndBack) {
    auto* array = new ZTArray;
    // The "<" is there to force escaping. A string sits bare inside its subValue, while the number
    // gets a tag of its own, so the two kinds stay distinct when read back.
    array->addCString("a<b");
    array->addNumber(5);
    EXPECT_EQ(mapped(array), "<subValue>a&lt;b</subValue><subValue><number>5</number></subValue>");
    ZTXML* x = ZTXML::objectToXML(array);
    ASSERT_TRUE(x);
    EXPECT_TRUE(x->isOfKey("object", nullptr));
    ZTObject* back = x->bodyToObject();
    ASSERT_TRUE(back);
    EXPECT_TRUE(array->isEqualTo(back));
    back->release();
    x->release();
    array->release();

    auto* dict = new ZTSDictionary;
    // The NoRetain setter takes over the new string's only reference, so the test must not release
    // it; releasing the dictionary is enough.
    dict->setObjectForCKeyNoRetain(ZTString::newString("1"), "x");
    EXPECT_EQ(mapped(dict), "<subKey key=\"x\">1</subKey>");
    // The length is given explicitly because the two bytes are binary data and not text.
    dict->setObjectForCKeyNoRetain(new ZTData("\x01\x02", 2, doCopy), "d");
    auto* nested = new ZTArray;
    nested->addObjectNoRetain(new ZTSDictionary);
    dict->setObjectForCKeyNoRetain(nested, "n");
    ZBInetPair pair;
    ASSERT_TRUE(pair.readFromString("192.0.2.1:80"));
    dict->setObjectForCKeyNoRetain(new ZTInetPair(pair), "ip");
    x = ZTXML::objectToXML(dict);
    ASSERT_TRUE(x);
    back = x->bodyToObject();
    ASSERT_TRUE(back);
    // The class is checked before the cast below, which would not notice a wrong kind by itself.
    ASSERT_EQ(back->classID(), ZTSDictionary::ID.get());
    auto* got = static_cast<ZTSDictionary*>(back);
    EXPECT_STREQ(got->cStringForCKey("x"), "1");
    ASSERT_TRUE(got->dataForCKey("d"));
    EXPECT_EQ(got->dataForCKey("d")->length, 2u);
    EXPECT_TRUE(got->objectForKey("ip")->isEqualTo(dict->objectForKey("ip")));
    back->release();
    x->release();
    dict->release();
    ZTSDictionary emptyDict;
    // An empty dictionary still writes one subKey element without a key attribute, and a null
    // pointer writes its own tag rather than nothing.
    EXPECT_EQ(mapped(&emptyDict), "<subKey/>");
    EXPECT_EQ(mapped(nullptr), "<null/>");
    ZTDate date(0);
    // rfind with position 0 tests only whether the text starts with the tag, which leaves the
    // format of the date itself open.
    EXPECT_EQ(mapped(&date).rfind("<date>", 0), 0u);
}

TEST(XMLMapping, XmlToObjectByTag) {
    // The upper-case tag shows that tag names are matched without regard to case.
    ZTXML* n = parse("<NUMBER>7</NUMBER>");
    ZTObject* o = n->xmlToObject();
    ASSERT_TRUE(o);
    EXPECT_EQ(o->intValue(), 7);
    o->release();
    n->release();
    // An address element without content still gives an object, with a zero address and port 0,
    // not a null pointer.
    ZTXML* ip = parse("<ipAddr/>");
    o = ip->xmlToObject();
    ASSERT_TRUE(o);
    auto* p = static_cast<ZTInetPair*>(o);
    EXPECT_TRUE(p->address.isZero());
    EXPECT_EQ(p->port, 0);
    o->release();
    ip->release();
    // An unknown tag gives a null pointer, whereas the null tag below gives the shared null
    // object. Callers can thus tell "not an object" from "an object that is null".
    ZTXML* other = parse("<thing>1</thing>");
    EXPECT_FALSE(other->xmlToObject());
    other->release();
    ZTXML* nul = parse("<null/>");
    EXPECT_EQ(nul->xmlToObject(), ZTObject::nullObject.get());
    nul->release();
}

TEST(SOAP, FaultShapes) {
    // The last argument picks the protocol shape: 11 gives faultcode and faultstring, 12 gives
    // nested Code/Value and Reason/Text. Bad arguments are blamed on the caller, which is called
    // Client in the first shape and Sender in the second.
    ZTXML* f11 = ZTXML::createSOAPFault(ZTXML::SOAPBadArgumentsError, false, 11);
    EXPECT_EQ(compact(f11),
              "<SOAP-ENV:Fault><SOAP-ENV:faultcode>SOAP-ENV:Client</SOAP-ENV:faultcode>"
              "<SOAP-ENV:faultstring>rpc:BadArguments</SOAP-ENV:faultstring></SOAP-ENV:Fault>");
    ZTXML* f12 = ZTXML::createSOAPFault(ZTXML::SOAPBadArgumentsError, false, 12);
    EXPECT_EQ(
        compact(f12),
        "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value></SOAP-ENV:Code>"
        "<SOAP-ENV:Reason><SOAP-ENV:Text>rpc:BadArguments</SOAP-ENV:Text></SOAP-ENV:Reason></"
        "SOAP-ENV:Fault>");
    // Any other text, or none, blames the receiving side: Server for 11 and Receiver for 12. With
    // a null text the Text element is still written, but empty.
    ZTString const* boom = ZTString::newString("boom");
    ZTXML* server = ZTXML::createSOAPFault(boom, false, 11);
    EXPECT_NE(compact(server).find(">SOAP-ENV:Server<"), std::string::npos);
    ZTXML* receiver = ZTXML::createSOAPFault(nullptr, false, 12);
    EXPECT_NE(compact(receiver).find(">SOAP-ENV:Receiver<"), std::string::npos);
    EXPECT_NE(compact(receiver).find("<SOAP-ENV:Text />"), std::string::npos);

    ZTXML* envelope = ZTXML::createSOAPEnvelope();
    ZTXML* body = ZTXML::createSOAPBody();
    // Ownership moves up the tree: the body takes the fault and the envelope takes the body. That
    // is why only the envelope is released at the end, and neither f11 nor body.
    body->addXMLBodyNoRetain(f11);
    envelope->addXMLBodyNoRetain(body);
    EXPECT_TRUE(envelope->isSOAPEnvelope());
    EXPECT_EQ(envelope->getSOAPBody(), body);
    ZBMutableData doc;
    envelope->convertToText(doc, "\n", -1);
    // The outside check runs only where xmllint is installed. Its messages are redirected into the
    // output, so a failure prints them.
    if (oracle::have("xmllint")) {
        std::string out;
        EXPECT_EQ(oracle::run("xmllint --noout {} 2>&1", std::string(doc.chars(), doc.length), out), 0)
            << out;
    }
    ZTString const* error = nullptr;
    ZTXML* again = ZTXML::parseText(doc.chars(), doc.length, true, error);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isSOAPEnvelope());
    ASSERT_TRUE(again->getSOAPBody());
    // The lower-case key finds the element written as Fault, so the lookup ignores case while
    // still asking for the SOAP namespace.
    EXPECT_TRUE(again->getSOAPBody()->getXMLBodyByKey("fault", ZTXML::SOAPNamespace, 0));
    again->release();
    envelope->release();
    f12->release();
    server->release();
    receiver->release();
    boom->release();
}

TEST(SOAP, EnvelopeNamespaceBinding) {
    // The namespace address is compared without regard to case, and the prefix itself is free: "e"
    // serves as well as "SOAP-ENV".
    ZTXML* upper = parse("<e:Envelope xmlns:e='HTTP://SCHEMAS.XMLSOAP.ORG/SOAP/ENVELOPE/'/>");
    EXPECT_TRUE(upper->isSOAPEnvelope());
    upper->release();
    // The element name alone is not enough; a prefix that is bound to no namespace does not make
    // an envelope.
    ZTXML* unbound = parse("<e:Envelope/>");
    EXPECT_FALSE(unbound->isSOAPEnvelope());
    unbound->release();
    // The prefix is declared on the parent only, so the check has to look up through the enclosing
    // elements. The inner element belongs to outer and is not released separately.
    ZTXML* outer = parse("<w xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'><s:Envelope/></w>");
    EXPECT_TRUE(outer->getXMLBodyByKey("Envelope", nullptr, 0)->isSOAPEnvelope());
    outer->release();
}
