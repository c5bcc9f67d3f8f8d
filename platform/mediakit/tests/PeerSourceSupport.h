#pragma once
// Helpers of the tests of who the peer is (a third address, a stranger, a peer that moves): the
// addresses of the test's own senders on 127.0.0.0/8, a camera's H.264 sent from one of them, and
// the streams a receiver took and a sender sends.
#include "VideoSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace kvtest {

inline sockaddr_in ipv4Address(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A channel `ch` of `tx` on `ip`:`localPort` with its camera connected, to send H.264 of 176x144
// starting at 300 kbit/s (and at most `maxKbps`, 0: the codec's own most) to 127.0.0.1:`port`, as
// `codec`; starting it is the caller's. Its failures are fatal: call it in ASSERT_NO_FATAL_FAILURE.
inline void connectCameraSender(VideoEngine& tx, const char* ip, int localPort, int port, int& ch,
                                GIPSVideoCodec& codec, unsigned maxKbps = 0) {
    ASSERT_EQ(tx.base->GIPSViE_CreateChannel(ch), 0);
    ASSERT_EQ(tx.network->GIPSViE_SetLocalReceiver(ch, uint16_t(localPort), 0, ip), 0);
    ASSERT_EQ(tx.network->GIPSViE_SetSendDestination(ch, "127.0.0.1", uint16_t(port), 0, 0, 0), 0);
    codec = tx.codecNamed("H264");
    codec.width = 176;
    codec.height = 144;
    codec.startBitrate = 300;
    if (maxKbps) codec.maxBitrate = maxKbps;
    ASSERT_EQ(tx.codec->GIPSViE_SetSendCodec(ch, codec), 0);
    const int cap = tx.startCamera(1, 176, 144, 30);
    ASSERT_EQ(tx.capture->GIPSViE_ConnectCaptureDevice(cap, ch), 0);
}

// The stream a receiving channel took, and the one a sending channel sends (0 where none).
inline unsigned remoteSsrc(VideoEngine& rx, int ch) {
    unsigned ssrc = 0;
    rx.rtp->GIPSViE_GetRemoteSSRC(ch, ssrc);
    return ssrc;
}
inline unsigned localSsrc(VideoEngine& tx, int ch) {
    unsigned ssrc = 0;
    tx.rtp->GIPSViE_GetLocalSSRC(ch, ssrc);
    return ssrc;
}

}  // namespace kvtest
