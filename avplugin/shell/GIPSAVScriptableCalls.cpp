// Scripting methods for calls and legs.
#include <memory>
#include <stdexcept>
#include <string>

#include "AvLog.h"
#include "Base64.h"
#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "CandidateHarvester.h"
#include "GIPSAV.h"
#include "GIPSAVScriptable.h"
#include "GIPSAVScriptableGuards.h"
#include "MediaDesc.h"
#include "OpenGLLayerRenderImpl.h"
#include "SessionDesc.h"
#include "SocketAddress.h"
#include "consts.h"

using gipsav_script::ActionOrText;
using gipsav_script::TextOnFailure;
using gipsav_script::ThrownOnFailure;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::LogInfo;

namespace {

// Serves the page's calls on legs and on recording. The usual path reads the arguments, logs the
// leg's id, finds the leg through the facade and runs the action as a lambda inside a guard
// helper, which deals with exceptions. A missing leg is an answer and not a failed call: the
// method puts a text or null in result and still returns true. Some methods pass the id straight
// to the facade without a lookup here. Nothing is kept between calls; lasting state is in the
// facade and the legs, and callBindings makes the methods reachable by name.
const char* const kError = "Error";

// The extra text is appended as it is, so it must bring its own leading space: a hold on leg 7 is
// logged as GIPSAVScriptable::SetHold leg=7 bHold=1.
void LogLeg(const char* method, const std::string& leg, const std::string& more = {}) {
    LogInfo(std::string("GIPSAVScriptable::") + method + " leg=" + leg + more + "\n");
}

// Starts with the space that LogLeg does not add, so bHold and true give " bHold=1".
std::string Flag(const char* name, bool value) {
    return std::string(" ") + name + "=" + (value ? "1" : "0");
}

}  // namespace

// Writes to result only when the lookup fails; callers then return true at once so that this text
// reaches the page. The shared pointer keeps the leg object alive for the rest of the method, even
// if the facade drops it meanwhile.
CMediaLegPtr GIPSAVScriptable::legFor(const std::string& id, NPVariantExt& result) {
    CMediaLegPtr leg = m_facade->getLeg(id);
    if (!leg) result.setString(quorvant::avcore::ERR_NO_LEG_FOUND);
    return leg;
}

bool GIPSAVScriptable::CreateLeg(const NPVariantExt* args, uint32_t argc, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("CreateLeg", id);
    // The table asks for one argument only, so the next two are optional and argc must be tested
    // before they are read. A missing one is passed on as an empty string.
    const std::string input = argc > 1 ? args[1].getString() : std::string();
    const std::string output = argc > 2 ? args[2].getString() : std::string();
    // The page's host name is where a proxy would be; a page without a window simply has none, and
    // that is no failure of this call.
    quorvant::util::SocketAddressPtr proxy;
    if (windowObject()) {
        NPVariantExt host;
        if (getWindowProperty("location.hostname", host)) {
            // The property may come back as some other type; then no proxy is set and the leg is
            // still created.
            if (NPVARIANT_IS_STRING(host)) {
                try {
                    proxy = quorvant::util::SocketAddress::fromHostname(host.getString());
                } catch (...) {
                    // A host name that cannot be turned into an address costs the proxy and not
                    // the leg, so the exception ends here.
                    proxy = nullptr;
                }
            }
            // Outside the string test, so that a value of another type is released as well. The
            // address has already been made from the text by now.
            NPN_ReleaseVariantValue(&host);
        }
    }
    return ActionOrText(result, kError, [&] { m_facade->createLeg(id, input, output, proxy); });
}

// No lookup is made here: the facade gets the id and decides what an unknown one means.
bool GIPSAVScriptable::DestroyLeg(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("DestroyLeg", id);
    return ActionOrText(result, kError, [&] { m_facade->destroyLeg(id); });
}

bool GIPSAVScriptable::Activate(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("Activate", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return ActionOrText(result, kError, [&] {
        // Activation comes first because the video test below asks for the leg's state after it.
        // If it throws, the video step and the closing log line are skipped.
        leg->Activate(false);
        // Both conditions must hold before sending starts: video is switched on for the plug-in as
        // a whole, and this leg has an active video channel. A leg with sound only is left alone.
        if (quorvant::avcore::CVideoHome::GetInstance()->IsUseVideo() && leg->IsVideoChannelActive())
            leg->SetTransmitVideo(true, false);
        LogInfo("GIPSAVScriptable::Activate end()");
    });
}

bool GIPSAVScriptable::Deactivate(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("Deactivate", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return ActionOrText(result, kError, [&] { leg->Deactivate(); });
}

// The answer is the description as XML. The second argument is read but its value does not change
// the answer. Since a good answer is itself a text, a failure is not reported as text in result: a
// missing leg or description gives null, and an error is thrown.
bool GIPSAVScriptable::GetLocalSDP(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    (void)args[1].getString();
    LogLeg("GetLocalSDP", id);
    // Goes to the facade directly because legFor would write its message into result, where the
    // page could take it for a description.
    CMediaLegPtr leg = m_facade->getLeg(id);
    if (!leg) {
        result.setNull();
        return true;
    }
    try {
        quorvant::avcore::SessionDescPtr local = leg->GetLocalSDP();
        // A leg that has no description to give is answered in the same way as a missing leg.
        if (!local) {
            result.setNull();
            return true;
        }
        result.setString(local->asXML());
    } catch (const std::exception& e) {
        // A Null here would leave the page, and the bridge's client, with no reason at all.
        LogInfo(std::string("GIPSAVScriptable::GetLocalSDP catch ") + e.what());
        // Thrown from inside the handler, so it is not caught by the one below and leaves the
        // method. The old message is copied into the new text first.
        throw std::runtime_error(localDescriptionFailure(e.what()));
    } catch (...) {
        // An exception that is not a std::exception carries no text to pass on, so a fixed one
        // stands in.
        throw std::runtime_error(localDescriptionFailure("unknown exception"));
    }
    return true;
}

std::string GIPSAVScriptable::localDescriptionFailure(const std::string& why) const {
    // The agent gathers on this host's addresses, loopback left out: with no other address up, the
    // harvester's own text says no more than that no candidate could be bound.
    if (m_facade->GetIceHelper() && HostCandidateHarvester::LocalAddresses().empty())
        return "No address for ICE candidates: STUN is on, and ICE leaves loopback out, but this host has "
               "no other address up";
    // Reached when STUN is off or some other address is up; then the original reason is the best
    // one there is.
    return "Failed to make the local description: " + why;
}

bool GIPSAVScriptable::SetRemoteSDP(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    const std::string text = args[1].getString();
    // Compared exactly further down: sdp selects 1, and everything else, SDP in capitals included,
    // selects 0.
    const std::string format = args[2].getString();
    LogLeg("SetRemoteSDP", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    try {
        // Made inside the try block, so a failure here is answered like a failed parse, and the
        // wrapper is let go on every way out.
        quorvant::avcore::ViECodecPtr codecs(m_facade->GetVideoEngine());
        // The whole text is parsed before the leg is touched, so a description that cannot be read
        // leaves the leg's remote side as it was.
        auto description = quorvant::avcore::SessionDesc::fromString(codecs, text, format == "sdp" ? 1 : 0);
        leg->SetRemoteSdp(description);
        // An empty string stands for success, so the page can treat any other text as the reason
        // for a failure. That is why errors can be returned here, while GetLocalSDP has to throw
        // them.
        result.setString({});
    } catch (const std::exception& e) {
        LogInfo(std::string("GIPSAVScriptable::SetRemoteSDP catch ") + e.what());
        result.setString(e.what());
    } catch (...) {
        result.setString(kError);
    }
    return true;
}

bool GIPSAVScriptable::SetHold(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    // Read before the lookup and outside the guard, so a problem with the flag's type comes up
    // even when the leg does not exist. AttachToMixerCSRC does it the other way round.
    const bool hold = args[1].getBool();
    LogLeg("SetHold", id, Flag("bHold", hold));
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    // The page cannot hold one direction alone; the side passed on is fixed to both.
    return ActionOrText(result, kError, [&] { leg->Hold(hold, quorvant::avcore::MEDIA_SIDE_BOTH); });
}

bool GIPSAVScriptable::SendDTMF(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    const std::string digits = args[1].getString();
    // The digits may be a PIN or a card number: the log says how many, not which.
    LogLeg("SendDTMF", id, " digits=" + std::to_string(digits.size()));
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return ActionOrText(result, kError, [&] { leg->SendDTMF(digits); });
}

bool GIPSAVScriptable::GetInputLevel(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("GetInputLevel", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    // The lambda writes the answer itself, so this and the other yes-or-no or number getters use
    // the guard meant for that. The page can tell a failure by its type, a string in place of a
    // number or a flag.
    return TextOnFailure(result, kError, [&] { result.setInt(leg->GetInputLevel()); });
}

// Common body of the local and the remote variant; the name serves only the log, and toRemote
// picks the leg's method at the end.
bool GIPSAVScriptable::playSound(const char* method, bool toRemote, const NPVariantExt* args,
                                 NPVariantExt& result) {
    const std::string id = args[0].getString();
    const std::string data = args[1].getString();
    const int32_t limit = args[2].getNumber();
    LogLeg(method, id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return ActionOrText(result, kError, [&] {
        // Only an empty block stops the sound; anything else must be a sound, or the page is told.
        std::string bytes;
        if (!data.empty()) {
            // The data is decoded in full before the leg hears of it, so bad input does not
            // disturb a sound that is already playing.
            auto decoded = quorvant::avcore::base64_decode_whole(data);
            if (!decoded) throw std::runtime_error("Sound data is not Base64");
            bytes = std::move(*decoded);
        }
        // Points into bytes, which lives only until the lambda ends; no ownership goes to the leg
        // with it.
        const char* p = bytes.empty() ? nullptr : bytes.data();
        const int n = static_cast<int>(bytes.size());
        // With no bytes the count is forced to 0 whatever the page passed. For example, AAAA with
        // a limit of 5 gives 3 bytes and a count of 5, while empty data with the same limit gives
        // a null pointer, 0 bytes and a count of 0.
        const int count = bytes.empty() ? 0 : limit;
        if (toRemote)
            leg->PlayToRemote(p, n, count);
        else
            leg->PlayToLocal(p, n, count);
    });
}

bool GIPSAVScriptable::PlayToLocal(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    return playSound("PlayToLocal", false, args, result);
}

bool GIPSAVScriptable::PlayToRemote(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    return playSound("PlayToRemote", true, args, result);
}

bool GIPSAVScriptable::AttachToMixer(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("AttachToMixer", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    // The fixed true makes this the same as AttachToMixerCSRC called with true.
    return ActionOrText(result, kError, [&] { leg->AttachToMixer(true); });
}

bool GIPSAVScriptable::AttachToMixerCSRC(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("AttachToMixerCSRC", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    // The flag is read inside the guard: a wrong type is this call's answer, not a script exception.
    return ActionOrText(result, kError, [&] { leg->AttachToMixer(args[1].getBool()); });
}

bool GIPSAVScriptable::DetachFromMixer(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("DetachFromMixer", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return ActionOrText(result, kError, [&] { leg->DetachFromMixer(); });
}

bool GIPSAVScriptable::SetMute(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    const bool mute = args[1].getBool();
    LogLeg("SetMute", id, Flag("bMute", mute));
    // Muting goes through the facade by id, while IsMute below asks the leg itself. So legFor's
    // message for an unknown leg can come from IsMute but not from this method.
    return ActionOrText(result, kError, [&] { m_facade->SetMute(id, mute); });
}

bool GIPSAVScriptable::IsMute(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("IsMute", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return TextOnFailure(result, kError, [&] { result.setBool(leg->IsMute()); });
}

bool GIPSAVScriptable::SetMuteRemote(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    const bool mute = args[1].getBool();
    LogLeg("SetMuteRemote", id, Flag("bMuteRemote", mute));
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    // This call and its getter name the remote channel in their fallback text, so the page can
    // tell them from the plain error of the other leg methods.
    return ActionOrText(result, "Error setting mute for the remote channel",
                        [&] { leg->SetMuteRemote(mute); });
}

bool GIPSAVScriptable::IsMuteRemote(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("IsMuteRemote", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return TextOnFailure(result, "Error getting mute for the remote channel",
                         [&] { result.setBool(leg->IsMuteRemote()); });
}

bool GIPSAVScriptable::GetMuteRemote(const NPVariantExt* args, uint32_t argc, NPVariantExt& result) {
    LogInfo("GIPSAVScriptable::GetMuteRemote\n");
    // A second name for the same question. Both methods log, so one call leaves two entries.
    return IsMuteRemote(args, argc, result);
}

bool GIPSAVScriptable::SetTransmitVideo(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    const bool transmit = args[1].getBool();
    LogLeg("SetTransmitVideo", id, Flag("bTransmit", transmit));
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    // The second argument is false here and in Activate alike; the page has no way to choose it.
    return ActionOrText(result, kError, [&] { leg->SetTransmitVideo(transmit, false); });
}

bool GIPSAVScriptable::GetTransmitVideo(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("GetTransmitVideo", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return TextOnFailure(result, kError, [&] { result.setBool(leg->GetTransmitVideo()); });
}

bool GIPSAVScriptable::IsVideoCall(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("IsVideoCall", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return TextOnFailure(result, kError, [&] { result.setBool(leg->IsVideoCall()); });
}

bool GIPSAVScriptable::GetVideoStatistics(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("GetVideoStatistics", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    // The statistics are a text, so an error text in result would look like data. A failure is
    // therefore thrown, unlike in the getters above; only a missing leg is still answered with a
    // text.
    return ThrownOnFailure(kError, [&] { result.setString(leg->GetVideoStatistics()); });
}

bool GIPSAVScriptable::SetVideoTimeoutImage(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    const std::string image = args[1].getString();
    const std::string text = args[2].getString();
    LogLeg("SetVideoTimeoutImage", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return ActionOrText(result, kError, [&] {
        // Judged whole here, whatever the leg's video has come to: the leg hands the picture to the
        // render only once its video channel runs, and a picture that can never be drawn is the
        // page's answer now.
        quorvant::avcore::OpenGLLayerRenderImpl::DecodeTimeoutImage(image);
        // The decoding above is done only for the exception it may throw; its result is dropped
        // and the leg receives the image as the page sent it. If it throws, this line is skipped
        // and the leg keeps the picture it had.
        leg->SetVideoTimeoutImage(image, text);
    });
}

bool GIPSAVScriptable::EnableSRTP(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("EnableSRTP", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    // EnableSRTP and DisableSRTP drive one switch on the leg, so the later call decides.
    return ActionOrText(result, kError, [&] { leg->EnableSRTP(true); });
}

bool GIPSAVScriptable::DisableSRTP(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("DisableSRTP", id);
    CMediaLegPtr leg = legFor(id, result);
    if (!leg) return true;
    return ActionOrText(result, kError, [&] { leg->EnableSRTP(false); });
}

bool GIPSAVScriptable::StartLegStatistics(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("StartLegStatistics", id);
    // Neither a lookup nor a guard is used in the three statistics methods: the facade deals with
    // an unknown id, and an exception from it passes through to the caller of this method. When
    // the call returns, starting and stopping answer with the empty success string.
    m_facade->StartLegStatistics(id);
    result.setString({});
    return true;
}

bool GIPSAVScriptable::StopLegStatistics(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("StopLegStatistics", id);
    m_facade->StopLegStatistics(id);
    result.setString({});
    return true;
}

bool GIPSAVScriptable::GetLegStatistics(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string id = args[0].getString();
    LogLeg("GetLegStatistics", id);
    // The facade's text is handed on unchanged, whatever it says about an id it does not know.
    result.setString(m_facade->GetLegStatistics(id));
    return true;
}

bool GIPSAVScriptable::StartRecording(const NPVariantExt* args, uint32_t, NPVariantExt& result) {
    const std::string file = args[0].getString();
    // Taken as text and passed on without being parsed or checked here.
    const std::string limit = args[1].getString();
    LogInfo("GIPSAVScriptable::StartRecording\n");
    // Recording belongs to the facade and not to a leg, so there is no id. The fallback is
    // GENERAL_ERROR, with an exclamation mark, which is not equal to the kError of the leg
    // methods; a page that compares texts sees the difference.
    return ActionOrText(result, GENERAL_ERROR, [&] { m_facade->StartRecording(file, limit); });
}

bool GIPSAVScriptable::StopRecording(const NPVariantExt*, uint32_t, NPVariantExt& result) {
    LogInfo("GIPSAVScriptable::StopRecording\n");
    return ActionOrText(result, GENERAL_ERROR, [&] { m_facade->StopRecording(); });
}

// A new method in this family needs a row here and one of the same spelling in the name list that
// table() walks. With only one of the two it is missing from the page's view and nothing reports
// it. The order of rows here has no effect on the table.
std::vector<GIPSAVScriptable::Binding> GIPSAVScriptable::callBindings() {
    using S = GIPSAVScriptable;
    // Converts a member of this class to the base class's method pointer. The parameter type makes
    // the compiler reject a function with another signature.
    auto m = [](bool (S::*f)(const NPVariantExt*, uint32_t, NPVariantExt&)) {
        return static_cast<NPScriptableEntry::Method>(f);
    };
    return {
        {"CreateLeg", m(&S::CreateLeg)},
        {"DestroyLeg", m(&S::DestroyLeg)},
        {"Activate", m(&S::Activate)},
        {"Deactivate", m(&S::Deactivate)},
        {"GetLocalSDP", m(&S::GetLocalSDP)},
        {"SetRemoteSDP", m(&S::SetRemoteSDP)},
        {"SetHold", m(&S::SetHold)},
        {"SendDTMF", m(&S::SendDTMF)},
        {"GetInputLevel", m(&S::GetInputLevel)},
        {"PlayToLocal", m(&S::PlayToLocal)},
        {"PlayToRemote", m(&S::PlayToRemote)},
        {"AttachToMixer", m(&S::AttachToMixer)},
        {"AttachToMixerCSRC", m(&S::AttachToMixerCSRC)},
        {"DetachFromMixer", m(&S::DetachFromMixer)},
        {"SetMute", m(&S::SetMute)},
        {"IsMute", m(&S::IsMute)},
        {"SetMuteRemote", m(&S::SetMuteRemote)},
        {"IsMuteRemote", m(&S::IsMuteRemote)},
        {"GetMuteRemote", m(&S::GetMuteRemote)},
        {"SetTransmitVideo", m(&S::SetTransmitVideo)},
        {"GetTransmitVideo", m(&S::GetTransmitVideo)},
        {"IsVideoCall", m(&S::IsVideoCall)},
        {"GetVideoStatistics", m(&S::GetVideoStatistics)},
        {"SetVideoTimeoutImage", m(&S::SetVideoTimeoutImage)},
        {"EnableSRTP", m(&S::EnableSRTP)},
        {"DisableSRTP", m(&S::DisableSRTP)},
        {"StartLegStatistics", m(&S::StartLegStatistics)},
        {"StopLegStatistics", m(&S::StopLegStatistics)},
        {"GetLegStatistics", m(&S::GetLegStatistics)},
        {"StartRecording", m(&S::StartRecording)},
        {"StopRecording", m(&S::StopRecording)},
    };
}
