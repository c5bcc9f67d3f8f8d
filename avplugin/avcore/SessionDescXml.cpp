#include <cctype>
#include <list>

#include "AvLog.h"
#include "SessionDesc.h"
#include "TiXmlWrapper.h"
#include "consts.h"

namespace quorvant::avcore {

namespace {

util::SocketAddressPtr readAddress(const std::string& text) {
    return util::SocketAddress::from(text);
}

CodecDescPtr readCodec(const ticpp::Element& element) {
    const int payload = element.GetAttributeInt(ATTRIBUTR_NAME_ID);
    if (payload < 0 || payload > 127) throw sdp_payload_exception(payload);
    std::string name = element.GetAttribute(ATTRIBUTE_NAME_NAME);
    int32_t rate = 0;
    const auto slash = name.find('/');
    if (slash != std::string::npos) {
        uint32_t value = 0;
        for (size_t i = slash + 1; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i)
            value = value * 10 + static_cast<uint32_t>(name[i] - '0');
        rate = static_cast<int32_t>(value);
        name.resize(slash);
    }
    for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string format = element.GetAttribute(ATTRIBUTR_NAME_FORMAT);
    return std::make_shared<CodecDesc>(payload, name, istring(format.begin(), format.end()), rate, 0);
}

MediaDescPtr readMedia(ViECodecPtr videoCodec, const ticpp::Element& element) {
    const auto type =
        parse_sdp_media_type(element.GetAttributeOrDefault(ATTRIBUTE_NAME_MEDIA, MEDIA_NAME_AUDIO));
    const auto direction = parse_sdp_media_direction(
        element.GetAttributeOrDefault(ATTRIBUTE_NAME_DIRECTION, MEDIA_DIRECTION_SENDRECV_STR));
    const auto address = readAddress(element.GetAttribute(ATTRIBUTE_NAME_IP));
    std::shared_ptr<const std::string> rtcpping;
    if (element.HasAttribute(ATTRIBUTR_NAME_RTCPPING))
        rtcpping = std::make_shared<const std::string>(element.GetAttribute(ATTRIBUTR_NAME_RTCPPING));
    auto media = std::make_shared<MediaDesc>(videoCodec, type, direction,
                                             element.GetAttribute(ATTRIBUTE_NAME_PROTOCOL), address, rtcpping,
                                             AV_QUALITY_NOT_SET, PayloadOrder());
    CodecList codecs;
    for (const auto& codec : element.ChildElements(ELEMENT_NAME_CODEC)) codecs.push_back(readCodec(*codec));
    media->addCodecDescs(codecs, false);
    for (const auto& attr : element.ChildElements(ATTRIBUTE_NAME_ATTR))
        media->addExtraAttribute(std::make_shared<MediaExtraAttribute>(attr.get()));
    media->applyCryptoAttributes();
    return media;
}

std::unique_ptr<ticpp::Element> writeMedia(const MediaDesc& media) {
    auto element = std::make_unique<ticpp::Element>(ATTRIBUTE_NAME_MEDIA);
    element->SetAttribute(ATTRIBUTE_NAME_MEDIA, media.getMediaType());
    element->SetAttribute(ATTRIBUTE_NAME_PROTOCOL, media.protocol());
    element->SetAttribute(ATTRIBUTE_NAME_DIRECTION, format_sdp_media_direction(media.direction()));
    element->SetAttribute(ATTRIBUTE_NAME_IP, media.address()->format());
    if (media.rtcpping() && !media.rtcpping()->empty())
        element->SetAttribute(ATTRIBUTR_NAME_RTCPPING, *media.rtcpping());
    for (const auto& codec : media.codecs()) {
        auto codecElement = std::make_unique<ticpp::Element>(ELEMENT_NAME_CODEC);
        codecElement->SetAttribute(ATTRIBUTR_NAME_ID, std::to_string(codec->payload));
        std::string name = codec->name;
        if (codec->rate >= 1) name += "/" + std::to_string(codec->rate);
        codecElement->SetAttribute(ATTRIBUTE_NAME_NAME, name);
        if (!codec->format.empty())
            codecElement->SetAttribute(ATTRIBUTR_NAME_FORMAT,
                                       std::string(codec->format.begin(), codec->format.end()));
        element->LinkEndChild(std::move(codecElement));
    }
    for (const auto& attribute : media.extraAttributes()) element->LinkEndChild(attribute->AsDOM());
    return element;
}

}  // namespace

SessionDescPtr SessionDesc::fromString(ViECodecPtr videoCodec, const std::string& text, int format) {
    if (format != SDP_FORMAT_XML) throw sdp_parsing_exception();
    return fromXML(videoCodec, text);
}

SessionDescPtr SessionDesc::fromXML(ViECodecPtr videoCodec, const std::string& text) {
    try {
        ticpp::Document document;
        document.Parse(text);
        const auto sdp = document.FirstChildElement(ELEMENT_NAME_SDP);

        const std::string ipText = sdp->GetAttribute(ATTRIBUTE_NAME_IP);
        const auto ip = ipText.empty() ? util::SocketAddress::IPV4_ADDR_ANY : readAddress(ipText);
        const std::string origText = sdp->GetAttribute(ATTRIBUTR_NAME_ORIGIP);
        const auto origIP = origText.empty() ? nullptr : readAddress(origText);

        auto description = std::make_shared<SessionDesc>(
            videoCodec, ip, origIP, sdp->GetAttribute(ATTRIBUTR_NAME_SESSION_ID),
            sdp->GetAttribute(ATTRIBUTR_NAME_SESSION_VERSION), AV_QUALITY_NOT_SET, AV_QUALITY_NOT_SET,
            PayloadOrder(), PayloadOrder());
        for (const auto& attr : sdp->ChildElements(ATTRIBUTE_NAME_ATTR))
            description->putAttr(std::make_shared<MediaExtraAttribute>(attr.get()));
        // Every section in the peer's order, two of one type among them: an answer has one for
        // each, matched by its place (RFC 3264 6).
        std::list<MediaDescPtr> sections;
        for (const auto& media : sdp->ChildElements(ATTRIBUTE_NAME_MEDIA))
            sections.push_back(readMedia(videoCodec, *media));
        description->setMedia(std::move(sections));
        return description;
    } catch (const sdp_payload_exception& e) {
        LogDebug(std::string("SDP parsing exception: ") + e.what());
        throw;
    } catch (const ticpp::Exception& e) {
        LogDebug(std::string("SDP parsing ticpp exception: ") + e.what());
    } catch (const std::exception& e) {
        LogDebug(std::string("SDP parsing exception: ") + e.what());
    }
    throw sdp_parsing_exception();
}

std::string SessionDesc::asXML() const {
    auto sdp = std::make_unique<ticpp::Element>(ELEMENT_NAME_SDP);
    sdp->SetAttribute(ATTRIBUTE_NAME_IP, m_ip->format());
    sdp->SetAttribute(ATTRIBUTR_NAME_ORIGIP, m_origIP ? m_origIP->format() : std::string());
    sdp->SetAttribute(ATTRIBUTR_NAME_SESSION_ID, m_sessionId);
    sdp->SetAttribute(ATTRIBUTR_NAME_SESSION_VERSION, m_sessionVersion);
    for (const auto& attribute : m_attributes) sdp->LinkEndChild(attribute->AsDOM());
    for (const auto& media : m_media) sdp->LinkEndChild(writeMedia(*media));
    ticpp::Document document;
    document.LinkEndChild(std::move(sdp));
    return document.Print();
}

}  // namespace quorvant::avcore
