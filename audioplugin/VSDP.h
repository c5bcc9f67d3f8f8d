// Session descriptions of the audio-only plug-in: the description (VSDP) with its media sections
// (VSDPMedia), read from and written to SDP text, copied, compared and updated.
#pragma once

#include "ZBArray.h"
#include "ZBData.h"
#include "ZBDictionary.h"
#include "ZBInetAddr.h"
#include "ZTString.h"

class VSDP;
class ZTXML;

// Interned texts of the model: identity comparisons on them are how callers test types.
namespace VSDPConst {
extern ZTStringConst const audio, video, image, application, data, message, xMSMessage;
extern ZTStringConst const udp, tcp, rtpAVP, rtpSAVP, sip, udptl, udptlT38;
extern ZTStringConst const sendrecv, recvonly, sendonly, inactive;
extern ZTStringConst const PCMU, PCMA, G723, G729, telephoneEvent;
extern ZTStringConst const attrCollapsed, attrMediaGateway, attrNatedGateway, attrNeedsProxy, attrAltAddress,
    attrMOH;
extern ZTStringConst const attrRTPMap, attrFMTP, attrPTime;
// One of the four direction constants whose text equals the counted text without ASCII case.
ZTString const* findDirection(char const* text, unsigned long length);
// Names of the XML form's elements and attributes.
extern ZTStringConst const keyCodec, keyOriginUser, keySessionID, keySessionVersion, xmlOriginIP, keySubject,
    keyProtocol, keyDirection;
}  // namespace VSDPConst

extern ZTErrorConst const SDPSyntaxError;
extern ZTErrorConst const SDPOrigSyntaxError;
extern ZTErrorConst const SDPUnknownSyntaxError;
extern ZTErrorConst const SDPMediaSyntaxError;
extern ZTErrorConst const SDPRTPMapSyntaxError;
extern ZTErrorConst const SDPFMTPMapSyntaxError;
extern ZTErrorConst const SDPBandwidthSyntaxError;
extern ZTErrorConst const SDPFormatUnspecifiedError;

class VSDPMedia : public ZTObject {
  public:
    VSDPMedia();
    ~VSDPMedia() override;
    VSDPMedia(VSDPMedia const&) = delete;
    VSDPMedia& operator=(VSDPMedia const&) = delete;

    ZTString const* classID() const override;
    bool isEqualTo(ZTObject const* other) const override;

    // NULL type and protocol mean "audio" and "RTP/AVP".
    static VSDPMedia* createNew(uint16_t port, ZBInetAddr const& address, ZTString const* type,
                                ZTString const* protocol);
    static ZTSDictionary* createFormat(short id, ZTString const* name, char const* format);
    static ZTSDictionary* createFormat(short id, ZTString const* name, unsigned rate, char const* format);
    // The codec dictionaries are shared with the copy, not duplicated.
    VSDPMedia* makeCopy() const;

    ZTString const* getEffectiveDirection(VSDP const* sdp) const;
    ZBInetAddr const& getEffectiveAddress(VSDP const* sdp, bool& isNAT) const;
    bool isAVMedia() const;
    bool isIMMedia() const;
    bool needsProxing() const;
    ZTSDictionary* findCodec(short id) const;
    ZTString const* getAttribute(char const* name, unsigned index) const;

    // As an "a=name:value" line would; a NULL value makes an attribute without value.
    void addAttribute(char const* name, char const* value);
    // Names for the static audio payload numbers that came without an rtpmap line.
    void setDefaultFormats();

    void setMediaType(ZTString const* type);
    void setProtocol(ZTString const* proto);
    void setFormatText(ZTString const* text);
    void setInformation(ZTString const* text);
    void setKey(ZTString const* text);
    void setDirection(ZTString const* dir) { direction = dir; }

    ZTString const* getMediaType() const { return mediaType; }
    ZTString const* getProtocol() const { return protocol; }
    ZTString const* getFormatText() const { return formatText; }
    ZTString const* getInformation() const { return information; }
    ZTString const* getKey() const { return key; }
    ZTString const* getDirection() const { return direction; }

    // Appends the section's lines; `sessionAddress` (may be NULL) is the session "c=" address, equal
    // to which the section writes no "c=" line of its own.
    void composeText(ZBMutableData& out, ZBInetAddr const* replacement,
                     ZBInetAddr const* sessionAddress) const;

    // XML form: `replacement` (may be NULL) stands for a loopback section address.
    ZTXML* convertToXML(ZBInetAddr const* replacement) const;
    // NULL when the media type or protocol could break out of its SDP line (white space or control
    // bytes): such a section is refused rather than passed on to the SDP writer. An "ip" without a
    // port gives port 0; one that is there but does not read as an address and, when given, a port
    // in range gives the zero pair and sets `badAddress`.
    static VSDPMedia* convertFromXML(ZTXML const* element, bool& badAddress);

    static ZTStringConst const ID;
    static ZTStringConst const keyCodecID;
    static ZTStringConst const keyCodecName;
    static ZTStringConst const keyCodecFormat;

    ZBInetPair addressPort;
    int portCount = 1;
    int packetTime = 0;
    ZBArray codecs;  // ZTSDictionary per payload number, in "m=" order
    ZBSDictionary bandwidths;
    ZBSDictionary attributes;

  private:
    // Owned references (constants are shared freely); the direction is always a constant.
    ZTString const* formatText = nullptr;
    ZTString const* mediaType = nullptr;
    ZTString const* protocol = nullptr;
    ZTString const* information = nullptr;
    ZTString const* key = nullptr;
    ZTString const* direction = nullptr;
};

class VSDP : public ZTObject {
  public:
    VSDP();
    ~VSDP() override;
    VSDP(VSDP const&) = delete;
    VSDP& operator=(VSDP const&) = delete;

    ZTString const* classID() const override;
    bool isEqualTo(ZTObject const* other) const override;
    void dumpAsText(ZBMutableData& out) const override;

    static VSDP* parse(char const* text, unsigned long length, ZTString const*& error);
    // `replacement` (may be NULL) stands for loopback addresses; `mode` > 0 leaves the session "c="
    // line to the sections, < 0 lets sections equal to the session address omit theirs.
    void composeText(ZBMutableData& out, ZBInetAddr const* replacement, int mode) const;

    // XML form: `replacement` (may be NULL) stands for loopback addresses. Reading never fails on
    // content (missing or malformed attributes give defaults); NULL only for a NULL element.
    ZTXML* convertToXML(ZBInetAddr const* replacement) const;
    static VSDP* convertFromXML(ZTXML const* element);
    // The same, for a peer's description that is to be used: a section address that is there but
    // unreadable (a port past 65535 or negative, an address part past 255) makes it NULL with
    // SDPMediaSyntaxError, as the text form refuses such a port, instead of a leg with no address.
    // An address without a port is read with port 0.
    static VSDP* convertFromXML(ZTXML const* element, ZTString const*& error);
    static ZTStringConst const xmlSDP, xmlMedia, xmlIP, xmlRealForNAT;

    static VSDP* createNew(char const* user, uint64_t sessionID, uint64_t sessionVersion);
    static VSDP* createDummy();
    static VSDP* createMSIM(VSDP const* model);
    VSDP* makeCopy() const;
    void updateWith(VSDP const* source, bool musicOnHold);

    bool needsProxing() const;
    bool needsProxing(ZBInetAddr const& address, bool flag) const;
    bool hasAVMedia() const;
    bool isIMMedia() const;
    VSDPMedia* findMedia(ZTString const* type) const;
    bool isAVHold(bool* musicOnHold) const;
    void clearDirections();
    void setLocalSource();

    VSDPMedia* mediaAt(unsigned i) const { return static_cast<VSDPMedia*>(media.objectAtIndex(i)); }
    // Takes over the caller's reference.
    void addMediaNoRetain(VSDPMedia* section) { media.addObjectNoRetain(section); }

    void setSubject(ZTString const* text);
    void setInformation(ZTString const* text);
    void setURI(ZTString const* text);
    void setKey(ZTString const* text);
    void setOriginUser(ZTString const* text);
    void setOriginHostName(ZTString const* text);
    void setDirection(ZTString const* dir) { direction = dir; }
    ZTString const* getSubject() const { return subject; }
    ZTString const* getInformation() const { return information; }
    ZTString const* getURI() const { return uri; }
    ZTString const* getKey() const { return key; }
    ZTString const* getOriginUser() const { return originUser; }
    ZTString const* getOriginHostName() const { return originHostName; }
    ZTString const* getDirection() const { return direction; }

    static ZTStringConst const ID;
    static ZTErrorConst const NoAudioMediaError;
    static ZTErrorConst const NoAudioCodecError;

    uint8_t version = 0;
    bool connectionPresent = false;
    bool needsProxy = false;
    uint64_t sessionID = 0;
    uint64_t sessionVersion = 0;
    ZBInetAddr originAddress;
    ZBInetAddr connectionAddress;
    ZBInetAddr natAddress;
    ZBInetAddr altAddressV4;
    ZBInetAddr altAddressV6;
    ZBArray emails;
    ZBArray phones;
    ZBArray media;  // VSDPMedia, in text order
    ZBSDictionary bandwidths;
    ZBSDictionary attributes;
    ZBMutableData timeLines;  // "r=", "t=" and "z=" lines as read, each ended by CR LF
    ZBArray collapsed;
    ZBArray mediaGateways;

  private:
    // The XML reader; `badAddress` is set when a section's address was there but unreadable.
    static VSDP* readXML(ZTXML const* element, bool& badAddress);
    ZTString const* subject = nullptr;
    ZTString const* information = nullptr;
    ZTString const* uri = nullptr;
    ZTString const* key = nullptr;
    ZTString const* originUser = nullptr;
    ZTString const* originHostName = nullptr;
    ZTString const* direction = nullptr;
};

// Shared by the description and its sections.
namespace VSDPDetail {
// Stores a generic attribute: a second value for a name turns it into an array of values; no
// value stores the empty string, replacing whatever the name had.
void setAttributeByKey(ZBSDictionary& attributes, char const* name, unsigned long nameLength,
                       char const* value, unsigned long valueLength, bool hasValue);
void composeAttributes(ZBMutableData& out, ZBSDictionary const& attributes);
void composeBandwidths(ZBMutableData& out, ZBSDictionary const& bandwidths);
void composeNetAddress(ZBMutableData& out, ZBInetAddr const& address, ZTString const* hostName,
                       ZBInetAddr const* replacement);
void replaceString(ZTString const*& slot, ZTString const* value);
}  // namespace VSDPDetail
