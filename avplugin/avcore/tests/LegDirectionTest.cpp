// A leg with a peer that no part of this project wrote: the peer's description is written here with
// the directions of each case, and two loopback sockets stand in for its audio and video ports and
// count the RTP packets our leg sends them. What a standard peer's directions mean (RFC 3264 6.1),
// in both offer directions; the camera that the page turned off while the call had no video, when
// the peer then offers video; and descriptions read twice around offers and answers.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "VideoCallSupport.h"

using namespace videotest;
using legtest::ServeUntil;
using quorvant::avcore::_spd_media_direction;
using quorvant::avcore::MEDIA_DIRECTION_INACTIVE;
using quorvant::avcore::MEDIA_DIRECTION_RECVONLY;
using quorvant::avcore::MEDIA_DIRECTION_SENDONLY;
using quorvant::avcore::MEDIA_DIRECTION_SENDRECV;
using quorvant::avcore::MEDIA_TYPE_AUDIO;
using quorvant::avcore::MEDIA_TYPE_VIDEO;
using quorvant::avcore::MediaDescPtr;
using quorvant::util::SocketAddress;

namespace {

constexpr auto SR = MEDIA_DIRECTION_SENDRECV;
constexpr auto SO = MEDIA_DIRECTION_SENDONLY;
constexpr auto RO = MEDIA_DIRECTION_RECVONLY;
constexpr auto IN = MEDIA_DIRECTION_INACTIVE;

// Packets in the judged window that count as a medium sent, and as nothing sent (a packet or two
// may still be on its way when a description stops a medium).
constexpr long kAudioSent = 40, kVideoSent = 12, kNothingSent = 3;
// The window in which a medium that is not to be sent is watched, once the others flow.
constexpr int kQuietMs = 1500;

// The peer's media ports: RTP packets (version 2) that reach each are counted.
class SocketPeer {
  public:
    SocketPeer() : m_audio(Open()), m_video(Open()) {}
    ~SocketPeer() {
        for (const Port& p : {m_audio, m_video})
            if (p.fd >= 0) ::close(p.fd);
    }
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    bool ok() const { return m_audio.fd >= 0 && m_video.fd >= 0; }
    int AudioPort() const { return m_audio.port; }
    int VideoPort() const { return m_video.port; }
    // Reads what has arrived; answers the totals since the last Reset.
    long Audio() { return Read(m_audio); }
    long Video() { return Read(m_video); }
    void Reset() {
        Read(m_audio);
        Read(m_video);
        m_audio.count = m_video.count = 0;
    }

  private:
    struct Port {
        int fd = -1;
        int port = 0;
        long count = 0;
    };
    static Port Open() {
        Port p;
        p.port = kvtest::freePortPair();
        p.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        at.sin_port = htons(uint16_t(p.port));
        if (p.fd >= 0 && ::bind(p.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
            ::close(p.fd);
            p.fd = -1;
        }
        return p;
    }
    static long Read(Port& p) {
        unsigned char packet[2048];
        ssize_t n;
        while ((n = ::recv(p.fd, packet, sizeof packet, 0)) > 0) {
            if (n >= 12 && (packet[0] >> 6) == 2) ++p.count;
        }
        return p.count;
    }
    Port m_audio, m_video;
};

// A page with our leg `a`, and the peer: its sockets, and a leg of ours (`form`) whose sections it
// takes for its own.
struct PeerCall {
    VideoPage page;
    SocketPeer peer;
    CMediaLegPtr a = page.Leg("a"), form = page.Leg("form");
};

// The peer's description: the sections of a leg of ours (`form`) as the peer's own, at its ports,
// with its directions; without a video section when `video` is false.
SessionDescPtr PeerDescription(VideoPage& page, CMediaLeg& form, const SocketPeer& peer,
                               _spd_media_direction audio, _spd_media_direction video,
                               bool withVideo = true) {
    SessionDescPtr description = page.Carry(form.GetLocalDescription());
    MediaDescPtr a = description->mediaFor(MEDIA_TYPE_AUDIO);
    MediaDescPtr v = description->mediaFor(MEDIA_TYPE_VIDEO);
    a->setAddress(SocketAddress::from("127.0.0.1:" + std::to_string(peer.AudioPort())));
    a->setDirection(audio);
    v->setAddress(SocketAddress::from("127.0.0.1:" + std::to_string(peer.VideoPort())));
    v->setDirection(video);
    if (!withVideo) description->setMedia({a});
    return description;
}

int Direction(const SessionDescPtr& description, int type) {
    const MediaDescPtr section = description->mediaFor(type);
    return section ? int(section->direction()) : -1;
}

// Serves the main thread while the peer counts, until `done` or for `ms`.
bool Watch(SocketPeer& peer, int ms, const std::function<bool()>& done = {}) {
    return ServeUntil(
        [&] {
            peer.Audio();
            peer.Video();
            return done && done();
        },
        ms);
}

// Waits for the media that are to flow, then watches the others for a while; answers the counts.
std::pair<long, long> Judge(SocketPeer& peer, bool audio, bool video) {
    peer.Reset();
    if (audio || video)
        Watch(peer, 15000,
              [&] { return (!audio || peer.Audio() > kAudioSent) && (!video || peer.Video() > kVideoSent); });
    Watch(peer, kQuietMs);
    return {peer.Audio(), peer.Video()};
}

void ExpectSent(const std::pair<long, long>& counted, bool audio, bool video) {
    const auto [a, v] = counted;
    if (audio)
        EXPECT_GT(a, kAudioSent) << "audio packets";
    else
        EXPECT_LE(a, kNothingSent) << "audio packets";
    if (video)
        EXPECT_GT(v, kVideoSent) << "video packets";
    else
        EXPECT_LE(v, kNothingSent) << "video packets";
}

struct DirectionCase {
    const char* name;
    bool peerOffers;
    _spd_media_direction audio, video;              // the peer's
    _spd_media_direction answerAudio, answerVideo;  // ours, where the peer offers
    bool sendsAudio, sendsVideo;
};

class LegDirections : public ::testing::TestWithParam<DirectionCase> {};

}  // namespace

// A call that carries both media both ways; then the peer re-offers, or answers our re-offer, with
// the case's directions: our answer, and what our leg sends, say what the peer's directions mean.
TEST_P(LegDirections, WeSendWhereThePeerReceives) {
    const DirectionCase& row = GetParam();
    PeerCall call;
    ASSERT_TRUE(call.peer.ok());
    auto& [page, peer, a, form] = call;
    if (row.peerOffers) {
        a->SetRemoteSdp(PeerDescription(page, *form, peer, SR, SR));
        a->GetLocalSDP();
    } else {
        a->GetLocalSDP();
        a->SetRemoteSdp(PeerDescription(page, *form, peer, SR, SR));
    }
    a->Activate(false);
    ExpectSent(Judge(peer, true, true), true, true);

    const SessionDescPtr theirs = PeerDescription(page, *form, peer, row.audio, row.video);
    if (row.peerOffers) {
        a->SetRemoteSdp(theirs);
        const SessionDescPtr answer = page.Carry(a->GetLocalSDP());
        EXPECT_EQ(Direction(answer, MEDIA_TYPE_AUDIO), row.answerAudio);
        EXPECT_EQ(Direction(answer, MEDIA_TYPE_VIDEO), row.answerVideo);
    } else {
        const SessionDescPtr offer = page.Carry(a->GetLocalSDP());
        EXPECT_EQ(Direction(offer, MEDIA_TYPE_AUDIO), SR);
        EXPECT_EQ(Direction(offer, MEDIA_TYPE_VIDEO), SR);
        a->SetRemoteSdp(theirs);
    }
    ExpectSent(Judge(peer, row.sendsAudio, row.sendsVideo), row.sendsAudio, row.sendsVideo);
    EXPECT_EQ(a->GetTransmitVideo(), row.sendsVideo);
}

INSTANTIATE_TEST_SUITE_P(
    Peer, LegDirections,
    ::testing::Values(DirectionCase{"OffersSendrecv", true, SR, SR, SR, SR, true, true},
                      DirectionCase{"OffersRecvonly", true, RO, RO, SO, SO, true, true},
                      DirectionCase{"OffersSendonly", true, SO, SO, RO, RO, false, false},
                      DirectionCase{"OffersInactive", true, IN, IN, IN, IN, false, false},
                      DirectionCase{"OffersAudioRecvonlyVideoSendonly", true, RO, SO, SO, RO, true, false},
                      DirectionCase{"OffersAudioSendonlyVideoRecvonly", true, SO, RO, RO, SO, false, true},
                      DirectionCase{"AnswersRecvonly", false, RO, RO, SR, SR, true, true},
                      DirectionCase{"AnswersSendonly", false, SO, SO, SR, SR, false, false},
                      DirectionCase{"AnswersInactive", false, IN, IN, SR, SR, false, false},
                      DirectionCase{"AnswersAudioSendonlyVideoRecvonly", false, SO, RO, SR, SR, false, true}),
    [](const auto& tp) { return std::string(tp.param.name); });

namespace {

// What follows the page's "video off" on a call that had no video then.
struct CameraCase {
    const char* name;
    std::function<void(VideoPage&, CMediaLeg& leg, CMediaLeg& form, SocketPeer&)> then;
};

class LegCameraOff : public ::testing::TestWithParam<CameraCase> {};

void PeerOffersVideo(VideoPage& page, CMediaLeg& leg, CMediaLeg& form, SocketPeer& peer,
                     _spd_media_direction video = SR) {
    leg.SetRemoteSdp(PeerDescription(page, form, peer, SR, video));
    leg.GetLocalSDP();
}

}  // namespace

// The call starts without video and the page turns its video off; whatever follows, no picture
// leaves until the page turns it on again, and then pictures do.
TEST_P(LegCameraOff, TheCameraStaysOffUntilThePageTurnsItOn) {
    PeerCall call;
    ASSERT_TRUE(call.peer.ok());
    auto& [page, peer, a, form] = call;
    a->SetRemoteSdp(PeerDescription(page, *form, peer, SR, SR, false));
    a->GetLocalSDP();
    a->Activate(false);
    ASSERT_FALSE(a->GetVideoChannel()) << "a call without video";
    a->SetTransmitVideo(false, false);
    GetParam().then(page, *a, *form, peer);
    ExpectSent(Judge(peer, true, false), true, false);
    EXPECT_FALSE(a->GetTransmitVideo());
    a->SetTransmitVideo(true, false);
    ExpectSent(Judge(peer, true, true), true, true);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LegCameraOff,
    ::testing::Values(CameraCase{"PeerOffersVideo", [](VideoPage& p, CMediaLeg& l, CMediaLeg& f,
                                                       SocketPeer& s) { PeerOffersVideo(p, l, f, s); }},
                      CameraCase{"PeerOffersVideoTwice",
                                 [](VideoPage& p, CMediaLeg& l, CMediaLeg& f, SocketPeer& s) {
                                     PeerOffersVideo(p, l, f, s);
                                     PeerOffersVideo(p, l, f, s);
                                 }},
                      CameraCase{"PeerOffersToReceiveVideo",
                                 [](VideoPage& p, CMediaLeg& l, CMediaLeg& f, SocketPeer& s) {
                                     PeerOffersVideo(p, l, f, s, RO);
                                 }},
                      CameraCase{"PeerOffersVideoThenWeHoldAndResume",
                                 [](VideoPage& p, CMediaLeg& l, CMediaLeg& f, SocketPeer& s) {
                                     PeerOffersVideo(p, l, f, s);
                                     for (bool hold : {true, false}) {
                                         l.Hold(hold, quorvant::avcore::MEDIA_SIDE_BOTH);
                                         l.GetLocalSDP();
                                         l.SetRemoteSdp(
                                             PeerDescription(p, f, s, hold ? RO : SR, hold ? IN : SR));
                                     }
                                 }},
                      CameraCase{"PeerOffersVideoThenDeactivatedAndHeard",
                                 [](VideoPage& p, CMediaLeg& l, CMediaLeg& f, SocketPeer& s) {
                                     PeerOffersVideo(p, l, f, s);
                                     l.Deactivate();
                                     l.SetRemoteSdp(PeerDescription(p, f, s, SR, SR));
                                     l.GetLocalSDP();
                                     // Activation turns the page's video on again; the page then turns it
                                     // off.
                                     l.Activate(false);
                                     l.SetTransmitVideo(false, false);
                                 }}),
    [](const auto& tp) { return std::string(tp.param.name); });

namespace {

// One step of the page and the peer, and what our description must then say.
struct ReadStep {
    enum Kind { PeerOffers, PeerAnswers, Read, Hold, Resume } kind;
    _spd_media_direction audio = SR, video = SR;  // the peer's, or what our read must say
    bool sameAsLastRead = false;                  // the read gives the last read's description and version
};

struct ReadCase {
    const char* name;
    std::vector<ReadStep> steps;
};

class LegReadTwice : public ::testing::TestWithParam<ReadCase> {};

ReadStep Offer(_spd_media_direction audio, _spd_media_direction video) {
    return {ReadStep::PeerOffers, audio, video};
}
ReadStep Answer(_spd_media_direction audio, _spd_media_direction video) {
    return {ReadStep::PeerAnswers, audio, video};
}
ReadStep Read(_spd_media_direction audio, _spd_media_direction video, bool same = false) {
    return {ReadStep::Read, audio, video, same};
}

}  // namespace

// Reading our description changes nothing: a read with nothing changed since gives the same text
// and version, and whether our description offers or answers follows the exchange.
TEST_P(LegReadTwice, AReadChangesNothing) {
    PeerCall call;
    ASSERT_TRUE(call.peer.ok());
    auto& [page, peer, a, form] = call;
    std::string last;
    int n = 0;
    for (const ReadStep& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++n));
        switch (step.kind) {
            case ReadStep::PeerOffers:
            case ReadStep::PeerAnswers:
                a->SetRemoteSdp(PeerDescription(page, *form, peer, step.audio, step.video));
                break;
            case ReadStep::Hold:
            case ReadStep::Resume:
                a->Hold(step.kind == ReadStep::Hold, quorvant::avcore::MEDIA_SIDE_BOTH);
                break;
            case ReadStep::Read: {
                const std::string text = a->GetLocalSDP()->asXML();
                const SessionDescPtr read = page.Carry(a->GetLocalSDP());
                EXPECT_EQ(a->GetLocalSDP()->asXML(), text) << "a read changed the description";
                EXPECT_EQ(Direction(read, MEDIA_TYPE_AUDIO), step.audio) << text;
                EXPECT_EQ(Direction(read, MEDIA_TYPE_VIDEO), step.video) << text;
                if (step.sameAsLastRead) {
                    EXPECT_EQ(text, last) << "nothing changed since the last read";
                }
                last = text;
                break;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exchanges, LegReadTwice,
    ::testing::Values(
        // The answer read again, which offers it once more (the page sends what it reads) and the
        // peer answers; then the peer's next offer answered as an offer.
        ReadCase{"AnswerToInactiveReadTwice",
                 {Offer(SR, SR), Read(SR, SR), Answer(SR, SR), Offer(IN, IN), Read(IN, IN),
                  Read(IN, IN, true), Answer(IN, IN), Offer(RO, SO), Read(SO, RO), Read(SO, RO, true)}},
        // Our offer read again: the peer's next description answers it (the codecs narrow to the
        // answer's), and the read after that is an offer again, not an answer narrowed by it.
        ReadCase{"OfferReadTwice",
                 {Read(SR, SR), Read(SR, SR, true), Answer(RO, RO), Read(SR, SR), Read(SR, SR, true),
                  Answer(SO, IN), Read(SR, SR, true)}},
        // A hold after the answer was read makes the next read an offer, which the peer answers.
        ReadCase{"HoldAfterTheAnswer",
                 {Offer(SR, SR),
                  Read(SR, SR),
                  Read(SR, SR, true),
                  {ReadStep::Hold},
                  Read(SO, IN),
                  Read(SO, IN, true),
                  Answer(RO, IN),
                  Read(SO, IN, true),
                  {ReadStep::Resume},
                  Read(SR, SR),
                  Answer(SR, SR),
                  Read(SR, SR, true)}},
        // A hold before the answer was read: the answer says it, narrowed by the offer. (Each read
        // after an answer offers it again, and the peer answers that before it offers.)
        ReadCase{"HoldBeforeTheAnswer",
                 {Offer(SR, SR),
                  Read(SR, SR),
                  Answer(SR, SR),
                  Offer(SO, SR),
                  {ReadStep::Hold},
                  Read(IN, IN),
                  Read(IN, IN, true),
                  Answer(IN, IN),
                  Offer(RO, SR),
                  Read(SO, IN),
                  Read(SO, IN, true)}}),
    [](const auto& tp) { return std::string(tp.param.name); });

namespace {

// A description's text with its version taken out, and the version.
std::pair<std::string, long> Versioned(const std::string& xml) {
    const std::string key = "sessionVersion=\"";
    const auto at = xml.find(key);
    if (at == std::string::npos) return {xml, -1};
    const auto end = xml.find('"', at + key.size());
    return {xml.substr(0, at) + xml.substr(end),
            std::stol(xml.substr(at + key.size(), end - at - key.size()))};
}

// A page call on leg a (or the peer's description), and whether the description read after it
// must differ from the one read before.
struct VersionStep {
    enum Change { Same, Changes };
    const char* name;
    std::function<void(PeerCall&)> call;
    Change change;
};

}  // namespace

// RFC 3264 8: each description read that differs from the one read before carries a version one
// higher, and one that does not differ the same version, whatever page calls came between.
TEST(LegVersion, OneHigherPerChangedDescription) {
    PeerCall call;
    ASSERT_TRUE(call.peer.ok());
    const auto offer = [](_spd_media_direction audio, _spd_media_direction video) {
        return [audio, video](PeerCall& c) {
            c.a->SetRemoteSdp(PeerDescription(c.page, *c.form, c.peer, audio, video));
        };
    };
    const auto srtp = [](bool on) { return [on](PeerCall& c) { c.a->EnableSRTP(on); }; };
    const auto hold = [](bool on) {
        return [on](PeerCall& c) { c.a->Hold(on, quorvant::avcore::MEDIA_SIDE_BOTH); };
    };
    using S = VersionStep;
    const std::vector<VersionStep> steps = {
        {"nothing", [](PeerCall&) {}, S::Same},
        {"EnableSRTP", srtp(true), S::Changes},
        {"EnableSRTP again", srtp(true), S::Same},
        {"DisableSRTP", srtp(false), S::Changes},
        {"SetHold true", hold(true), S::Changes},
        {"SetHold true again", hold(true), S::Same},
        {"SetHold false", hold(false), S::Changes},
        {"SetHold true and false", [&](PeerCall& c) { hold(true)(c), hold(false)(c); }, S::Same},
        {"EnableSRTP and DisableSRTP", [&](PeerCall& c) { srtp(true)(c), srtp(false)(c); }, S::Same},
        // The peer answers our last read, then offers its audio on hold.
        {"the peer's answer and offer", [&](PeerCall& c) { offer(SR, SR)(c), offer(SO, SR)(c); }, S::Changes},
        {"the same offer again", offer(SO, SR), S::Same},
        {"EnableSRTP in a held call", srtp(true), S::Changes},
    };
    offer(SR, SR)(call);
    auto [lastText, lastVersion] = Versioned(call.a->GetLocalSDP()->asXML());
    for (const VersionStep& step : steps) {
        SCOPED_TRACE(step.name);
        step.call(call);
        const auto [text, version] = Versioned(call.a->GetLocalSDP()->asXML());
        EXPECT_EQ(text != lastText, step.change == S::Changes) << text;
        EXPECT_EQ(version, lastVersion + (text != lastText ? 1 : 0));
        lastText = text;
        lastVersion = version;
    }
}
