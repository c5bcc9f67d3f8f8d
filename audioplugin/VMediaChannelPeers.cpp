// The peers of a channel as its clients reach them: each call takes the channel lock.
#include "VMediaChannel.h"

#include "VLocked.h"

namespace {

constexpr unsigned kMaxPeers = 1000;

}  // namespace

VMediaLeg* VMediaChannel::peerById(unsigned id) const {
    return static_cast<VMediaLeg*>(peers.objectForKey(static_cast<int>(id)));
}

// The caller must hold the channel lock, since this looks up the peer without taking it. The text
// in missing needs exactly one %d, which is filled with the id.
VMediaLeg* VMediaChannel::peerOrLog(unsigned id, char const* missing) const {
    VMediaLeg* peer = peerById(id);
    if (!peer) log(1, 0, missing, int(id));
    return peer;
}

bool VMediaChannel::hasPeer(unsigned id) {
    VLocked held(lock);
    return peerById(id) != nullptr;
}

ZTString const* VMediaChannel::createPeer(unsigned id, char const* note) {
    VLocked held(lock);
    // Checked before the new leg is built, so a duplicate ID leaves the existing peer untouched.
    if (peerById(id)) {
        log(1, 0, "cannot create peer %d: duplicate ID", int(id));
        return DuplicateMediaLegIDError;
    }
    // The count is taken before the insert: with 999 peers one more is accepted, with 1000 the
    // call is refused.
    if (peers.count() >= kMaxPeers) {
        log(1, 0, "cannot create peer %d: too many(%d) peers already exist", int(id), int(peers.count()));
        return TooManyMediaLegsError;
    }
    // The leg gets a time one silence period behind sendingTimer. The subtraction is unsigned, so
    // it wraps cleanly when the timer is still smaller than the period.
    auto* peer = new VMediaLeg(channelId, id, sendingTimer - unsigned(sendSilencePeriodMsec));
    peers.setObjectForKeyNoRetain(peer, static_cast<int>(id));
    log(2, id, "peer(%h) added%S", peer->getSSRC(), note);
    return nullptr;
}

ZTString const* VMediaChannel::removePeer(unsigned id, char const* note) {
    // ID 0 is refused before the lock and without a log line, so peer 0 can't be removed through
    // this call. doAudioRecording takes its sound from the peer at index 0.
    if (id == 0) return UnknownMediaLegIDError;
    VLocked held(lock);
    // The index holds only while the lock is held, because another insert or removal could shift
    // it.
    int const i = peers.findKey(static_cast<int>(id));
    if (i < 0) {
        log(1, 0, "cannot remove peer %d%S: not found", int(id), note);
        return UnknownMediaLegIDError;
    }
    // Logged before the removal, because the SSRC is read from the peer, which may be gone
    // afterwards.
    log(2, id, "peer(%h) removed%S", peerById(id)->getSSRC(), note);
    peers.removeObjectAtIndex(unsigned(i));
    return nullptr;
}

ZTString const* VMediaChannel::mutePeer(unsigned id, bool mute) {
    VLocked held(lock);
    VMediaLeg* peer =
        peerOrLog(id, mute ? "cannot mute peer %d: not found" : "cannot unmute peer %d: not found");
    if (!peer) return UnknownMediaLegIDError;
    peer->setMuted(mute);
    return nullptr;
}

ZTString const* VMediaChannel::enqueueDTMF(unsigned id, unsigned char code, unsigned short ms) {
    VLocked held(lock);
    VMediaLeg* peer = peerOrLog(id, "cannot enqueue DTMF for peer %d: not found");
    // An unknown peer and a full queue give different errors, so the client can tell a wrong ID
    // from a tone it may retry.
    if (!peer) return PeerNotFoundError;
    return peer->enqueueDTMF(code, ms) ? nullptr : static_cast<ZTString const*>(DTMFQueueFullError);
}

void VMediaChannel::setInbandRead(unsigned id, bool on) {
    VLocked held(lock);
    if (VMediaLeg* peer = peerOrLog(id, "cannot set DTMF read mode for peer %d: not found"))
        peer->setInbandDTMF(on);
}

ZTString const* VMediaChannel::processPeerRemoteSDP(VSDP* sdp, int id, bool reselect) {
    VLocked held(lock);
    VMediaLeg* peer = peerOrLog(unsigned(id), "SDP not set: peer %d not found");
    // The peer is checked before the SDP, so a call that lacks both reports the missing peer.
    if (!peer) return PeerNotFoundError;
    if (!sdp) return SDPDataMissingError;
    unsigned short samples = 0;
    ZTString const* error = peer->processRemoteSDP(sdp, reselect, samples);
    if (!error && samples > 0) {
        // Converts at 8 samples per millisecond: 160 samples give 1600 / 80 = 20 ms. Fewer than 8
        // samples round down to 0, and the old packet time then stays.
        unsigned const ms = samples * 10u / 80u;
        if (ms != 0 && ms != packetTimeMs) {
            // This is the packet time of the whole channel, not of this peer: doAudioSpeaking
            // reads and steps every sound by it, so the last SDP that carries a different size
            // wins.
            packetTimeMs = ms;
            log(2, unsigned(id), "switching packet size to %dmsec", int(ms));
        }
    }
    return error;
}

VSDP* VMediaChannel::composePeerLocalSDP(int id, bool offerAll, ZTString const*& error) {
    VLocked held(lock);
    // Cleared first, so that after the call a null error goes with a returned SDP, and each null
    // result below sets its own error.
    error = nullptr;
    VMediaLeg* peer = peerOrLog(unsigned(id), "SDP not generated: peer %d not found");
    if (!peer) {
        error = PeerNotFoundError;
        return nullptr;
    }
    VSDP* sdp = peer->local.generateSDP(localAddress, peer->remote, offerAll);
    if (!sdp) {
        log(1, unsigned(id), "SDP not generated");
        error = SDPNotGeneratedError;
    } else {
        log(2, unsigned(id), "local SDP generated");
    }
    return sdp;
}

VSDP* VMediaChannel::getPeerRemoteSDP(int id, bool*) {
    VLocked held(lock);
    if (peerOrLog(unsigned(id), "SDP not retrieved: peer %d not found"))
        log(1, unsigned(id), "remote SDP is absent");
    return nullptr;
}

bool VMediaChannel::setPeerLocalHold(int id, bool hold) {
    VLocked held(lock);
    VMediaLeg* peer = peerOrLog(unsigned(id), "Local Hold not set: peer %d not found");
    // False stands both for an unknown peer and for a false answer from the leg; only the log
    // tells them apart.
    return peer && peer->setLocalHold(hold);
}

int VMediaChannel::getInputLevel(int id) {
    VLocked held(lock);
    VMediaLeg* peer = peerOrLog(unsigned(id), "input level not read: peer %d not found");
    // An unknown peer reads as level 0, the same as a peer whose level is 0.
    return peer ? static_cast<int>(peer->getInputLevel(getCurrentMilliseconds(), inputFormat)) : 0;
}

bool VMediaChannel::supportsRTPDTMF(int id) {
    VLocked held(lock);
    VMediaLeg* peer = peerOrLog(unsigned(id), "supportsRTPDTMF failed: peer %d not found");
    return peer && peer->supportsRTPDTMF();
}
