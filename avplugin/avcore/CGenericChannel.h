#pragma once

// What the audio and the video channel share: state flags, the engine channel id, the local port
// taken from the facade's pool (given back when the channel ends), the local IP, the remote address
// (from the peer's media section or set explicitly after ICE), both media sections, and the two
// packets the channel sends itself: the RTP keep-alive and the "rtcpping" RTCP SDES packet.
//
// Threads: main thread, except SetRemoteAddress and the remote-address getters, which the call leg
// uses on an ICE thread under its own lock. The channel holds no lock of its own.
//
// Ownership: the facade is borrowed (it outlives every channel); the media sections are shared
// with the descriptions.

#include <cstdint>
#include <memory>
#include <string>

#include "GIPSVoiceEngine.h"
#include "IGenericMedia.h"
#include "MediaDesc.h"

class GIPSAV;

namespace quorvant::avcore {

class CGenericChannel : public IGenericMedia {
  public:
    // Takes a port: the facade's lowest unused port, or its next port when the pool gives none.
    explicit CGenericChannel(GIPSAV* av);
    // Gives the port back to the facade's pool.
    ~CGenericChannel() override;
    CGenericChannel(const CGenericChannel&) = delete;
    CGenericChannel& operator=(const CGenericChannel&) = delete;

    bool IsHold() override;
    // Throws std::runtime_error "Invalid argument" for an empty text.
    void SetLocalIp(const std::string& ip) override;
    // The call leg's ICE step: the base of the selected local candidate becomes the address to
    // bind when the channel is not bound yet, or was bound on every address before ICE and neither
    // sends nor listens yet. The
    // peer sends there, and a peer that checks where media come from takes them only from that address. The
    // configured local IP stays as it was.
    void SetLocalAddress(const std::string& ip, uint16_t port);
    // ICE selected a pair anew in the call (a restart): the channel stops sending and receiving and
    // lets go of its ports, so that SetLocalAddress takes the new pair's base and the next bind and
    // activation run there. Answers whether the channel let go; one that cannot stays where it is.
    virtual bool ReleaseLocalReceiver() { return false; }
    // The address that SetLocalAddress gave; empty when the channel binds every address.
    const std::string& GetBindIp() const { return m_bindIp; }

    bool IsBound() const { return m_bound; }
    void SetBound(bool on) { m_bound = on; }
    bool IsActive() const { return m_active; }
    void SetActive(bool on) { m_active = on; }
    bool IsListen() const { return m_listening; }
    void SetListen(bool on) { m_listening = on; }
    bool IsSending() const { return m_sending; }
    void SetSending(bool on) { m_sending = on; }
    void SetReceiving(bool on) { m_receiving = on; }
    int GetChannelId() const { return m_channelId; }
    bool IsChannelNotInitialized() const { return m_channelId < 0; }
    uint16_t GetPort() const { return m_port; }
    uint16_t GetLocalPort() const { return m_localPort; }
    const std::string& GetLocalIp() const { return m_localIp; }

    // The explicit remote address, set after ICE; a newer peer's section overrides it unless the
    // pair ICE selected still holds. An RTCP port of 0 or 0xFFFF (-1 from the leg) means none: the
    // RTP port + 1 is used.
    void SetRemoteAddress(const std::string& ip, uint16_t port, uint16_t rtcpPort);
    // ICE selected a pair: our section names its local candidate (not that candidate's base, which
    // lies behind any NAT) from here on, in every description (RFC 5245 9.1.2.2).
    void DescribeSelectedCandidate(const util::SocketAddressPtr& local);
    const util::SocketAddressPtr& SelectedLocal() const { return m_selectedLocal; }
    // Whether the selected pair holds: while it does, the peer's newer sections move nothing, for
    // a peer sends to and from the pair whatever address its section names.
    void KeepSelectedPair(bool holds) { m_pairHolds = holds; }
    bool HoldsSelectedPair() const { return m_pairHolds; }
    // From the end of ICE on, for the channel's life: the peer's checks that reach its ports,
    // signed for `ufrag` with `password` (our own ICE credentials), are answered from the port
    // they came to, to the remote candidate of that component's selected pair (RFC 7675 consent).
    void AnswerChecks(const std::string& ufrag, const std::string& password);
    bool UseDataFromMedia() const;
    std::string GetRemoteIp() const;
    uint16_t GetRemotePort() const;
    uint16_t GetRemoteRtcpPort() const;

    // Where the engine channel takes the peer's packets from besides the send destination: the
    // address of the peer's latest section (a peer whose ICE failed where ours completed sends
    // from there), and whether the engine learns a source of any address: only while ICE selected
    // no pair, as the section is then all we know of the peer and a NAT before it sends from
    // elsewhere.
    struct PeerSources {
        std::string ip;
        uint16_t port = 0;
        bool learn = true;
    };
    PeerSources GetPeerSources() const;

    std::shared_ptr<MediaDesc> GetRemoteMedia() const { return m_remoteMedia; }
    std::shared_ptr<MediaDesc> GetLocalMedia() const { return m_localMedia; }

    // RTP keep-alive: up to `count` packets of 8 zero bytes with KeepAliveCodec's payload type.
    void SendRTPPacket(int count);
    // The local section's first codec while there is no peer's section; then the first codec of
    // the peer's section that the local one lists too (telephone-event never). Null when none.
    CodecDescPtr KeepAliveCodec() const;
    // Takes the rtcpping of `media` and, when present, sends the "rtcpping" packet 3 times.
    void SendRTCPKey(const std::shared_ptr<MediaDesc>& media);

  protected:
    // The address of a local section, at the local port: the best source toward the peer's section,
    // else the configured local IP, else the best source toward `proxy` (the default address when
    // null).
    util::SocketAddressPtr LocalSectionAddress(const util::SocketAddressPtr& proxy) const;

    void sendRTCPKey(const std::string& prefix, int count);

    // Senders of the two packets; the voice engine's by default. The engines number their channels
    // independently, so a channel of the video engine overrides them to send through its own
    // engine. Each answers whether the engine took the packet.
    virtual bool SendKeepAlivePacket(uint8_t payloadType, const char* payload, uint16_t length);
    virtual bool GetRemoteSSRC(uint32_t& ssrc);
    virtual bool SendRTCPPacket(const uint8_t* data, unsigned length);
    // Hands the STUN that reaches the engine channel's sockets to `responder`; the voice engine's by
    // default.
    virtual bool SetStunResponder(GIPSVENetwork::StunResponder responder);

    // 1. State flags.
    bool m_active = false;
    bool m_bound = false;
    bool m_listening = false;
    bool m_sending = false;
    bool m_receiving = false;
    // 2. Borrowed.
    GIPSAV* m_av = nullptr;
    // 3. -1 until a subclass creates its engine channel.
    int m_channelId = -1;
    // 4.
    std::shared_ptr<const std::string> m_rtcpping;
    // 5.
    std::string m_cname;
    // 6-8.
    uint16_t m_port = 0;
    std::string m_localIp;
    uint16_t m_localPort = 0;
    std::string m_bindIp;
    // 9. The peer's section address when the explicit address was set.
    std::string m_mediaRemoteIp;
    uint16_t m_mediaRemotePort = 0;
    // 10. Explicit remote address, 0 ports when not set.
    std::string m_remoteIp;
    uint16_t m_remotePort = 0;
    uint16_t m_remoteRtcpPort = 0;
    // 11-13.
    bool m_hold = false;
    std::shared_ptr<MediaDesc> m_remoteMedia;
    std::shared_ptr<MediaDesc> m_localMedia;
    // The local candidate of ICE's selected pair, which our section names; null before ICE ends.
    util::SocketAddressPtr m_selectedLocal;
    bool m_pairHolds = false;
};

}  // namespace quorvant::avcore
