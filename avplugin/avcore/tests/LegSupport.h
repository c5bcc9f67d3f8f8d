#pragma once
// Call legs on a real engine facade: descriptions passed as the page passes them (XML text), the
// events the page would see recorded, the main run loop served by the test, and the engine's probe
// as the ear at each end.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AVCCallback.h"
#include "CAudioChannel.h"
#include "CMediaLeg.h"
#include "CVideoHome.h"
#include "GIPSAV.h"
#include "IUserActionSink.h"
#include "KvMediaProbe.h"
#include "MainRunLoop.h"
#include "SessionDesc.h"
#include "SoundFixtures.h"
#include "TestSupport.h"

namespace legtest {

using quorvant::avcore::CMediaLeg;
using quorvant::avcore::CMediaLegPtr;
using quorvant::avcore::SessionDesc;
using quorvant::avcore::SessionDescPtr;
namespace probe = kv::mediakit::probe;

// What the page hears: ICE results through the facade's sink, user actions through the video home.
class PageEvents : public AVCCallback, public IUserActionSink {
  public:
    void OnIceEvent(const std::string& subject, const std::string& event) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(subject + ":" + event);
    }
    void CallUserAction(const std::string& action, const std::string& first, const std::string&) override {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_events.push_back(first + ":" + action);
    }
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_events;
    }
    int Count(const std::string& entry) const {
        int n = 0;
        for (const auto& e : Events()) n += e == entry;
        return n;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_events;
};

// Serves the main run loop (this is the process's main thread) until `done` holds.
inline bool ServeUntil(const std::function<bool()>& done, int timeoutMs) {
    auto& loop = kv::appkit::MainRunLoop::main();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        loop.pumpOnce(std::chrono::milliseconds(5));
    }
    return done();
}

// Whatever is queued for the main thread runs (the legs' deferred ends among it).
inline void Drain() {
    auto& loop = kv::appkit::MainRunLoop::main();
    while (loop.pumpOnce(std::chrono::milliseconds(0))) {
    }
}

// One facade with the page's sinks, its port range at free ports.
struct Page {
    PageEvents events;
    std::unique_ptr<GIPSAV> av;

    explicit Page(const std::string& localIp = "127.0.0.1") {
        av = std::make_unique<GIPSAV>();
        const int base = kvtest::freePortPair();
        av->setPortRange(uint16_t(base), uint16_t(base + 80), true);
        if (!localIp.empty()) av->setLocalIP(localIp);
        av->SetCallback(&events);
        quorvant::avcore::CVideoHome::GetInstance()->Init(av.get(), &events);
    }
    ~Page() {
        // A test may have ended the facade itself.
        if (!av) return;
        std::vector<std::string> ids;
        quorvant::avcore::CMediaLegList legs;
        av->getLegs(legs);
        for (const auto& leg : legs) ids.push_back(leg->GetId());
        legs.clear();
        for (const auto& id : ids) av->destroyLeg(id);
        Drain();
        av.reset();
        Drain();
    }
    CMediaLegPtr Leg(const std::string& id) { return av->createLeg(id, "", "", nullptr); }

    // The description as the page carries it: XML text, read back as the scripting method does.
    SessionDescPtr Carry(const SessionDescPtr& description) const {
        quorvant::avcore::ViECodecPtr codec(av->GetVideoEngine());
        return SessionDesc::fromString(codec, description->asXML(), quorvant::avcore::SDP_FORMAT_XML);
    }
    // Offer from `offerer`, answer from `answerer`, as two pages would exchange them.
    void Exchange(CMediaLeg& offerer, CMediaLeg& answerer) {
        answerer.SetRemoteSdp(Carry(offerer.GetLocalSDP()));
        offerer.SetRemoteSdp(Carry(answerer.GetLocalSDP()));
    }

    GIPSVoiceEngine* Engine() const { return av->GetVoiceEngine(); }
    bool Hears(CMediaLeg& leg, int hz) const {
        return probe::toneLevel(Engine(), leg.GetAudioChannelId(), hz) > 1000;
    }
    probe::Counters Counters(CMediaLeg& leg) const {
        probe::Counters c{};
        probe::counters(Engine(), leg.GetAudioChannelId(), c);
        return c;
    }
    // Each leg plays its own tone into the call.
    static void PlayTones(CMediaLeg& a, int hzA, CMediaLeg& b, int hzB) {
        const auto toneA = avcore_test::soxWav(8000, 1, 16, 1.0, hzA);
        const auto toneB = avcore_test::soxWav(8000, 1, 16, 1.0, hzB);
        a.PlayToRemote(reinterpret_cast<const char*>(toneA.data()), int(toneA.size()), 60000);
        b.PlayToRemote(reinterpret_cast<const char*>(toneB.data()), int(toneB.size()), 60000);
    }
};

}  // namespace legtest
