// The local conference mix with its stereo positions, muting single legs or the whole conference,
// and the limit texts a call recording is started with.
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "CMediaLeg.h"
#include "GIPSAV.h"
#include "GIPSAVInternal.h"
#include "VoEInterface.h"
#include "consts.h"

using quorvant::avcore::CMediaLegList;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::ve_interface_ptr;

namespace {

struct Pan {
    float left;
    float right;
};

// (left, right) output gains by member position, for conferences of two and three.
constexpr Pan kPanoramaOfTwo[] = {{0.28f, 0.72f}, {0.72f, 0.28f}};
constexpr Pan kPanoramaOfThree[] = {{0.20f, 0.80f}, {0.50f, 0.50f}, {0.80f, 0.20f}};

}  // namespace

bool GIPSAV::IsInConference(const std::string& legId) {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const CMediaLegPtr& member : m_conference) {
        if (member->GetId() == legId) return true;
    }
    return false;
}

void GIPSAV::AddToConference(const std::string& legId) {
    CMediaLegPtr leg = getLeg(legId);
    std::lock_guard<std::mutex> guard(m_lock);
    bool member = false;
    for (const CMediaLegPtr& existing : m_conference) member = member || existing->GetId() == legId;
    if (!member && leg) m_conference.push_back(leg);
    UpdatePanoramaLocked();
}

void GIPSAV::RemoveFromConference(const std::string& legId) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_conference.remove_if([&legId](const CMediaLegPtr& member) { return member->GetId() == legId; });
    UpdatePanoramaLocked();
}

void GIPSAV::UpdatePanoramaLocked() {
    ve_interface_ptr<GIPSVEVolumeControl> volume(m_voiceEngine);
    if (!volume) return;
    const size_t count = m_conference.size();
    size_t position = 0;
    for (const CMediaLegPtr& member : m_conference) {
        Pan pan{1.0f, 1.0f};
        if (count == 2)
            pan = kPanoramaOfTwo[position];
        else if (count == 3)
            pan = kPanoramaOfThree[position];
        volume->GIPSVE_SetOutputVolumePan(member->GetAudioChannelId(), pan.left, pan.right);
        ++position;
    }
}

void GIPSAV::SetMute(const std::string& legId, bool mute) {
    if (legId != quorvant::avcore::CONF_MIX_ID) {
        CMediaLegPtr leg = getLeg(legId);
        if (!leg) throw std::runtime_error(quorvant::avcore::ERR_LEG_NOT_FOUND);
        leg->SetMute(mute);
        // Its user decides from now on, not the conference.
        m_mutedWithConference.erase(legId);
        return;
    }
    // The engine mutes or unmutes every microphone at once; the legs outside the conference mix
    // keep the state they had, so muting the conference never silences a separate call and
    // unmuting it never opens a microphone its user closed. A leg made during the mute was muted
    // for the conference and goes with it.
    CMediaLegList outside;
    std::list<bool> outsideMuted;
    for (const CMediaLegPtr& leg : m_legs) {
        if (!leg->IsAttachedToMixer() && !m_mutedWithConference.count(leg->GetId())) {
            outside.push_back(leg);
            outsideMuted.push_back(leg->IsMute());
        }
    }
    {
        ve_interface_ptr<GIPSVEVolumeControl> volume(m_voiceEngine);
        if (!volume || volume->GIPSVE_SetInputMute(-1, mute) != 0) {
            throw PluginEngineException(gipsav_detail::Format("Error while set mute: %d",
                                                              m_veBase ? m_veBase->GIPSVE_LastError() : -1));
        }
    }
    m_conferenceMute = mute;
    if (!mute) m_mutedWithConference.clear();
    auto state = outsideMuted.begin();
    for (const CMediaLegPtr& leg : outside) {
        if (*state != mute) leg->SetMute(*state);
        ++state;
    }
}

std::string GIPSAV::RecordingFolder() {
    return gipsav_detail::UserHomeFolder();
}

namespace {

const char* const kLimitHelp =
    "The \"limit\" parameter is the string conform the following format:\n"
    "                               T|S:<size>[M|K|m|s]\n"
    "                               T - time limit;\n"
    "                               S - size limit;\n"
    "                               <size> - size for the specific limit type;\n"
    "                               M - limit is megabytes;\n"
    "                               K - limit in kilobytes;\n"
    "                               m - limit in minutes;\n"
    "                               s - limit in seconds;\n"
    "                               If the measurement parameter has been omitted, the limits will be set to "
    "megabytes and minutes accordingly.";

bool IsLimitCharacter(char c) {
    return (c >= '0' && c <= '9') || c == 'T' || c == 'S' || c == 'M' || c == 'K' || c == 'm' || c == 's' ||
           c == ':';
}

}  // namespace

int32_t GIPSAV::ParseRecordingLimit(const std::string& limit, int rate) {
    if (limit.empty()) throw PluginLimitException(kLimitHelp);
    std::string text;
    for (char c : limit) {
        if (IsLimitCharacter(c)) text += c;
    }
    if (text.size() <= 2) throw PluginLimitException("Invalid limit parameter");
    const char kind = text[0];
    // atoi's own overflow is undefined; strtoll saturates, which the range checks below then refuse.
    const long long number = std::strtoll(text.c_str() + 2, nullptr, 10);
    const char last = text.back();
    const char unit = (last >= '0' && last <= '9') ? '\0' : last;
    if (number <= 0) throw PluginLimitException("Invalid recording duration");
    if (kind == 'S') {
        if (unit == 'K') {
            if (number >= 2097152) throw PluginLimitException("Invalid recording duration");
            return static_cast<int32_t>(number * 1024);
        }
        if (number >= 2048) throw PluginLimitException("Invalid recording duration");
        return static_cast<int32_t>(number * 1048576);
    }
    if (kind == 'T') {
        if (rate == 0) throw std::runtime_error("Invalid codec rate");
        if (number > INT_MAX) throw PluginLimitException("Invalid recording duration");
        const long long seconds = unit == 's' ? number : number * 60;
        if (seconds > INT_MAX / rate) throw PluginLimitException("Invalid recording duration");
        return static_cast<int32_t>(seconds * rate);
    }
    // A limit of neither kind would record nothing at all.
    throw PluginLimitException("Invalid limit parameter");
}
