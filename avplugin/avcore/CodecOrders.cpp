/*
 * Ranks the codecs of a media section and limits the audio ones that go into an offer.
 * SortForPriority merges the section's payload order with a preference table chosen by media type
 * and quality, then arranges m_codecs by the resulting names. For audio it passes the result
 * through StripOutgoingCodecs, whose allow-list also fixes the final order. Telephone-event is
 * moved to the end as the last step, after sorting and filtering are done.
 */
#include "CodecOrders.h"

#include <algorithm>
#include <string>
#include <vector>

#include "MediaDesc.h"

namespace quorvant::avcore {

// A const at namespace scope has internal linkage by default. The extern declarations in the
// included header are what make these definitions visible to other files.
const char* const CODEC_NAME_AMRWB = "AMRWB";
const char* const CODEC_NAME_ISAC = "ISAC";
const char* const CODEC_NAME_G722 = "G722";
const char* const CODEC_NAME_PCMU = "PCMU";
const char* const CODEC_NAME_PCMA = "PCMA";
const char* const CODEC_NAME_G729 = "G729";
const char* const CODEC_NAME_TELEPHONE_EVENT = "telephone-event";
const char* const CODEC_NAME_IPCMWB = "IPCMWB";
const char* const CODEC_NAME_ISACLC = "ISACLC";
const char* const CODEC_NAME_EG711U = "EG711U";
const char* const CODEC_NAME_EG711A = "EG711A";
const char* const CODEC_NAME_ILBC = "iLBC";
const char* const CODEC_NAME_RED = "red";
const char* const CODEC_NAME_CN = "CN";
const char* const VIDEO_CODEC_NAME_LSVX = "LSVX";
const char* const VIDEO_CODEC_NAME_H264 = "H264";
const char* const VIDEO_CODEC_NAME_H263_1998 = "H263-1998";
const char* const VIDEO_CODEC_NAME_H263 = "H263";
const char* const VIDEO_CODEC_NAME_I420 = "I420";
const char* const VIDEO_CODEC_NAME_H261 = "H261";

// The size 13 must agree with the header. A forgotten entry would still compile and leave a null
// pointer at the end, from which names() cannot build a string.
const std::array<const char*, 13> QUALITY_ORDER_HIGH = {"ISAC",   "AMRWB",  "IPCMWB", "ISACLC", "G722",
                                                        "EG711U", "EG711A", "PCMU",   "PCMA",   "iLBC",
                                                        "G729",   "red",    "CN"};
const std::array<const char*, 13> QUALITY_ORDER_NORMAL = {"ISAC",   "AMRWB", "ISACLC", "G722", "EG711U",
                                                          "EG711A", "PCMU",  "PCMA",   "iLBC", "G729",
                                                          "IPCMWB", "red",   "CN"};
const std::array<const char*, 13> QUALITY_ORDER_LOW = {"ISAC",   "AMRWB", "G729", "iLBC",   "ISACLC",
                                                       "G722",   "PCMU",  "PCMA", "EG711U", "EG711A",
                                                       "IPCMWB", "red",   "CN"};
const std::array<const char*, 5> VQUALITY_ORDER_BEST = {"LSVX", "H264", "H263-1998", "H263", "I420"};
const std::array<const char*, 5> VQUALITY_ORDER_HIGHT = {"H264", "H263-1998", "H263", "LSVX", "I420"};
const std::array<const char*, 5> VQUALITY_ORDER_NORMAL = {"H263-1998", "H263", "LSVX", "H264", "I420"};
const std::array<const char*, 5> VQUALITY_ORDER_LOW = {"H263", "LSVX", "H264", "H263-1998", "I420"};
// This serves as filter and order at once: an audio codec whose name is absent here is dropped by
// StripOutgoingCodecs, however high a quality table ranks it.
const std::array<const char*, 7> INITIAL_CODECS = {"ISAC", "G722", "AMRWB",          "PCMU",
                                                   "PCMA", "G729", "telephone-event"};
const char* const TELEPHONE_EVENT_FORMAT = "0-16,32-49,64-89";

namespace {

template <size_t N>
std::vector<std::string> names(const std::array<const char*, N>& order) {
    // An array iterator does not convert to a string, so the braces select the vector's
    // iterator-range constructor. Copying into std::string makes later comparisons go by content,
    // not by pointer.
    return {order.begin(), order.end()};
}

// The preference order for a section, empty when its quality leaves the list alone.
std::vector<std::string> preferenceOrder(_sdp_media_type type, AVQuality quality) {
    // Video returns from inside this block for each quality, so the tables further down serve all
    // other media types.
    if (type == MEDIA_TYPE_VIDEO) {
        switch (quality) {
            case AV_QUALITY_BEST:
                return names(VQUALITY_ORDER_BEST);
            case AV_QUALITY_HIGH:
                return names(VQUALITY_ORDER_HIGHT);
            case AV_QUALITY_NORMAL:
                return names(VQUALITY_ORDER_NORMAL);
            case AV_QUALITY_LOW:
                return names(VQUALITY_ORDER_LOW);
            default:
                return {};
        }
    }
    switch (quality) {
        // Audio has no table of its own for the best quality and shares the one for high.
        case AV_QUALITY_BEST:
        case AV_QUALITY_HIGH:
            return names(QUALITY_ORDER_HIGH);
        case AV_QUALITY_NORMAL:
            return names(QUALITY_ORDER_NORMAL);
        case AV_QUALITY_LOW:
            return names(QUALITY_ORDER_LOW);
        default:
            return {};
    }
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

// The allow-list drives the outer loop, so the result follows INITIAL_CODECS and the incoming
// order matters only between entries of the same name. For example CN, PCMU, ISAC becomes ISAC,
// PCMU. The result may be empty, which the caller has to handle.
void MediaDesc::StripOutgoingCodecs(CodecList& list) const {
    if (m_type != MEDIA_TYPE_AUDIO) return;
    CodecList offered;
    for (const char* name : INITIAL_CODECS) {
        for (const auto& codec : list) {
            if (codec->name == name) offered.push_back(codec);
        }
    }
    list.swap(offered);
}

// Runs again after each addCodecDesc, so it has to give a stable result on a list that is already
// sorted.
void MediaDesc::SortForPriority() {
    if (m_codecs.empty()) return;
    const std::vector<std::string> preference = preferenceOrder(m_type, m_quality);
    // Descriptions read from a peer carry no quality and keep the peer's order untouched.
    if (preference.empty()) return;
    {
        std::vector<std::string> order;
        // Payload types listed for the section outrank the quality table. A number that no codec
        // here uses yields an empty name and is skipped. With normal video quality and 97 mapped
        // to H264, the order becomes H264, H263-1998, H263, LSVX, I420.
        for (int payload : m_payloadOrder) {
            const std::string name = getCodecNameByPayload(payload);
            if (!name.empty() && !contains(order, name)) order.push_back(name);
        }
        for (const auto& name : preference) {
            // Names must be unique in the order, because the loop below would otherwise add the
            // same codec once per repetition.
            if (!contains(order, name)) order.push_back(name);
        }

        CodecList sorted;
        std::vector<std::string> placed;
        for (const auto& name : order) {
            for (const auto& codec : m_codecs) {
                if (codec->name == name) sorted.push_back(codec);
            }
            placed.push_back(name);
        }
        // Codecs that neither source names, such as H261 in a video section, follow in their
        // previous order instead of being lost. An audio section's telephone-event usually gets
        // through here to the filter.
        for (const auto& codec : m_codecs) {
            if (!contains(placed, codec->name)) sorted.push_back(codec);
        }
        StripOutgoingCodecs(sorted);
        // If the filter removed everything, the section keeps its former codecs and order: an
        // audio section holding just CN stays as it is.
        if (!sorted.empty()) m_codecs.swap(sorted);
    }

    // Peers expect telephone-event last, offering the events we can send.
    auto first = std::find_if(m_codecs.begin(), m_codecs.end(), [](const CodecDescPtr& codec) {
        return codec->name == CODEC_NAME_TELEPHONE_EVENT;
    });
    if (first == m_codecs.end()) return;
    // This must be a copy of the list element, since remove() destroys the node that `first`
    // points to before push_back needs the value.
    const CodecDescPtr event = *first;
    event->format = TELEPHONE_EVENT_FORMAT;
    m_codecs.remove(event);
    m_codecs.push_back(event);
}

}  // namespace quorvant::avcore
