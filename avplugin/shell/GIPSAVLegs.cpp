// The table of call legs.
#include <stdexcept>

#include "AvLog.h"
#include "CAudioChannel.h"
#include "CMediaLeg.h"
#include "GIPSAV.h"
#include "consts.h"

using quorvant::avcore::CMediaLeg;
using quorvant::avcore::CMediaLegList;
using quorvant::avcore::CMediaLegPtr;

CMediaLegPtr GIPSAV::createLeg(const std::string& legId, const std::string& inputDevice,
                               const std::string& outputDevice,
                               quorvant::util::SocketAddressPtr proxyAddress) {
    if (getLeg(legId)) throw std::runtime_error("Leg already created");
    auto leg = std::make_shared<CMediaLeg>(legId, inputDevice, outputDevice, this, std::move(proxyAddress));
    // Without ICE the leg's description will offer the audio channel's port: it is taken now, so
    // that a range with no free pair refuses the leg here rather than a peer being handed a port
    // nothing listens on. With ICE the candidates take their ports when the description is made.
    if (!GetIceHelper()) leg->GetAudioChannel()->BindLocalReceiver();
    // While the whole conference is muted a new microphone joins muted too, and nobody else's
    // microphone changes.
    if (m_conferenceMute) {
        leg->SetMute(true);
        m_mutedWithConference.insert(legId);
    }
    m_legs.push_back(leg);
    return leg;
}

void GIPSAV::destroyLeg(const std::string& legId) {
    CMediaLegPtr leg = getLeg(legId);
    if (!leg) throw std::runtime_error(quorvant::avcore::ERR_LEG_NOT_FOUND);
    RemoveFromConference(legId);
    m_mutedWithConference.erase(legId);
    m_legs.remove(leg);
    if (!IsActiveCalls()) {
        // The leg is gone whatever becomes of the recording's file.
        try {
            StopRecording();
        } catch (const std::exception& e) {
            quorvant::avcore::LogInfo(std::string("destroyLeg: StopRecording failed: ") + e.what());
        }
    }
}

CMediaLegPtr GIPSAV::getLeg(const std::string& legId) const {
    for (const CMediaLegPtr& leg : m_legs) {
        if (leg->GetId() == legId) return leg;
    }
    return nullptr;
}

void GIPSAV::getLegs(CMediaLegList& legs) const {
    legs = m_legs;
}

CMediaLegPtr GIPSAV::getActiveLeg() const {
    for (auto it = m_legs.rbegin(); it != m_legs.rend(); ++it) {
        if ((*it)->IsActive()) return *it;
    }
    return nullptr;
}

bool GIPSAV::IsActiveCalls() {
    // The walk runs on a copy taken under the lock, so no leg is asked while the lock is held.
    CMediaLegList legs;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        legs = m_legs;
    }
    for (const CMediaLegPtr& leg : legs) {
        if (leg->IsAudioActive()) return true;
    }
    return false;
}
