// RTP ports from the configured range and the pool of ports given back, the user's codec orders
// and the codecs the engines offer.
#include <strings.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "GIPSAV.h"
#include "VoEInterface.h"

using quorvant::avcore::CodecDesc;
using quorvant::avcore::CodecList;
using quorvant::avcore::PayloadOrder;
using quorvant::avcore::ve_interface_ptr;

// Odd bounds round down, then a bad range is repaired instead of refused: 5001 to 5003 becomes
// 5000 to 5002, which is too narrow, and ends as 5000 to 5064.
void GIPSAV::setPortRange(uint16_t minPort, uint16_t maxPort, bool rotate) {
    // Ports go in RTP/RTCP pairs, so both ends are even; the range keeps room for 32 pairs.
    int low = minPort & ~1;
    // The upper limit of 65470 leaves room for the 64 added below: the highest result is 65534,
    // which still fits in 16 bits.
    low = std::clamp(low, 1024, 65470);
    int high = maxPort & ~1;
    high = std::max(high, 1024);
    if (high < low || high - low < 64) high = low + 64;
    m_minPort = static_cast<uint16_t>(low);
    m_maxPort = static_cast<uint16_t>(high);
    // A rotation position still inside the new range is kept, so setting the range again does not
    // restart the rotation at its lower end.
    if (m_nextPort < m_minPort || m_nextPort >= m_maxPort) m_nextPort = m_minPort;
    m_portRotation = rotate;
}

// Without rotation the answer is the lower end of the range at each call, and m_nextPort stays
// untouched.
uint16_t GIPSAV::getNextPort() {
    if (!m_portRotation) return m_minPort;
    uint16_t port = m_nextPort;
    // Computed as int because 65534 + 2 would wrap to 0 in 16 bits and slip past the comparison.
    // With a maximum of 5064, 5064 itself is still handed out, and the step to 5066 goes back to
    // m_minPort.
    int following = static_cast<int>(port) + 2;
    m_nextPort = following > static_cast<int>(m_maxPort) + 1 ? m_minPort : static_cast<uint16_t>(following);
    return port;
}

// Gives the lowest port of the pool and removes it; 0 means that there is none to reuse, which is
// also the answer while rotation is on.
uint16_t GIPSAV::getNextUnusedPort() {
    if (m_unusedPorts.empty() || m_portRotation) return 0;
    uint16_t port = m_unusedPorts.front();
    m_unusedPorts.pop_front();
    return port;
}

// Keeps the pool sorted and free of duplicates, which makes its front the lowest port. 0 is
// refused because getNextUnusedPort answers it for "none".
void GIPSAV::addUnusedPort(uint16_t port) {
    if (port == 0) return;
    auto at = std::lower_bound(m_unusedPorts.begin(), m_unusedPorts.end(), port);
    if (at != m_unusedPorts.end() && *at == port) return;
    m_unusedPorts.insert(at, port);
}

// The list is parsed in full before a member changes, so a throw leaves the earlier order in
// place.
void GIPSAV::setCodecOrder(const std::string& mediaType, const std::string& codecList) {
    if (mediaType.empty()) throw std::runtime_error("Media type is empty");
    if (codecList.empty()) throw std::runtime_error("CodecList is empty");
    quorvant::avcore::_sdp_media_type type = quorvant::avcore::parse_sdp_media_type(mediaType);
    // Every item between commas counts, empty ones too: "0,8," is 0, 8, 0 (atoi of "").
    PayloadOrder order;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type comma = codecList.find(',', start);
        // After the last comma the length is computed from npos and is huge; substr cuts it at the
        // end of the text.
        order.push_back(std::atoi(codecList.substr(start, comma - start).c_str()));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    if (type == quorvant::avcore::MEDIA_TYPE_VIDEO) {
        m_videoOrder = std::move(order);
        m_videoOrderSet = true;
    } else {
        // Whatever type the parser returns other than video lands in the audio order.
        m_audioOrder = std::move(order);
        m_audioOrderSet = true;
    }
}

// The order comes back empty when none was set or when the media type is neither audio nor video.
void GIPSAV::getCodecOrder(int mediaType, PayloadOrder& order) const {
    order.clear();
    if (mediaType == quorvant::avcore::MEDIA_TYPE_VIDEO) {
        if (m_videoOrderSet) order = m_videoOrder;
    } else if (mediaType == quorvant::avcore::MEDIA_TYPE_AUDIO) {
        if (m_audioOrderSet) order = m_audioOrder;
    }
}

namespace {

// Payload type under which every telephone-event codec is listed to the page.
constexpr int kTelephoneEventPayload = 101;

CodecList AudioCodecs(GIPSVoiceEngine* engine) {
    CodecList list;
    ve_interface_ptr<GIPSVECodec> codec(engine);
    if (!codec) return list;
    int count = codec->GIPSVE_NumOfCodecs();
    bool telephoneEventSeen = false;
    int telephoneEventPayload = 0;
    for (int i = 0; i < count; ++i) {
        GIPS_CodecInst record{};
        // A record the engine fails to deliver is skipped, but i still advances: the index stored
        // in CodecDesc is the engine's own, not the position in this list.
        if (codec->GIPSVE_GetCodec(i, record) != 0) continue;
        // strnlen bounds the read in case the name fills its array without a terminating zero.
        std::string name(record.plname, strnlen(record.plname, sizeof record.plname));
        int rate = record.plfreq;
        int payload = record.pltype;
        // G.722 is announced with 8000 Hz although it samples at 16000 Hz (RFC 3551, 4.5.2).
        if (name == "G722" && rate == 16000) rate = 8000;
        if (name == "telephone-event") {
            telephoneEventSeen = true;
            telephoneEventPayload = record.pltype;
            payload = kTelephoneEventPayload;
        }
        list.push_back(std::make_shared<CodecDesc>(payload, name, quorvant::avcore::istring(), rate, i));
    }
    // Another codec already on 101 moves to the engine's telephone-event number, so the two never
    // share a payload type.
    if (telephoneEventSeen) {
        // This waits until the list is complete, since the codec on 101 may stand before
        // telephone-event. If the engine has telephone-event on 106 and another codec on 101, they
        // are listed as 101 and 106.
        for (const auto& desc : list) {
            if (strcasecmp(desc->name.c_str(), "telephone-event") != 0 &&
                desc->payload == kTelephoneEventPayload) {
                desc->payload = telephoneEventPayload;
                break;
            }
        }
    }
    return list;
}

CodecList VideoCodecs(GIPSVideoEngine* engine) {
    CodecList list;
    GIPSViECodec* codec = engine ? GIPSViECodec::GIPSViE_GetInterface(engine) : nullptr;
    if (!codec) return list;
    int count = codec->GIPSViE_NumberOfCodecs();
    for (int i = 0; i < count; ++i) {
        GIPSVideoCodec record{};
        if (codec->GIPSViE_GetCodec(static_cast<unsigned char>(i), record) == -1) continue;
        std::string name(record.plName, strnlen(record.plName, sizeof record.plName));
        // RED and ULPFEC carry redundancy and error correction, not a picture format of their own,
        // so they are not offered as codecs.
        if (name == "RED" || name == "ULPFEC") continue;
        // 90000 Hz is the usual RTP clock rate for video; it is set here and not read from the
        // record.
        list.push_back(
            std::make_shared<CodecDesc>(record.plType, name, quorvant::avcore::istring(), 90000, i));
    }
    return list;
}

}  // namespace

// The list is built from the engine at each call, and any type other than audio gets the video
// codecs.
CodecList GIPSAV::availableCodecs(int mediaType) {
    if (mediaType == quorvant::avcore::MEDIA_TYPE_AUDIO) return AudioCodecs(m_voiceEngine);
    return VideoCodecs(m_videoEngine);
}
