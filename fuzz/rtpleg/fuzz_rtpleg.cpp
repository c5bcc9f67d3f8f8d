// Arbitrary bytes as a run of packets from the network handed to one leg the way the channel hands
// them over: RTCP packets, RFC 4733 events and audio, with the time moving on between them and the
// log on at its most detailed level. Memory errors and undefined behaviour are the findings.
#include "OSThread.h"
#include "VLog.h"
#include "VMediaLeg.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

ZTWaveDescr const linear{16, 1, 8000};
std::string logPath, oldPath;

VSDP* description(bool withEvents) {
    std::string const text =
        std::string("v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n") +
        (withEvents ? "m=audio 4000 RTP/AVP 0 8 96 101\r\na=rtpmap:96 PCMU\r\n"
                    : "m=audio 4000 RTP/AVP 8 0\r\n");
    ZTString const* error = nullptr;
    return VSDP::parse(text.data(), text.size(), error);
}

uint32_t read32(uint8_t const* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OSThread::allowHighPriority = false;
    OSProcess::initLibrary();
    VMediaLeg::setKnownCodecs(nullptr);
    char dir[] = "/tmp/kvfuzzleg.XXXXXX";
    if (::mkdtemp(dir)) {
        logPath = std::string(dir) + "/media.log";
        oldPath = std::string(dir) + "/old.log";
        VLog::tLogFile = logPath.c_str();
        VLog::tLogOldFile = oldPath.c_str();
        VLog::initMain();
        globalLogLevel = 5;
    }
    return 0;
}

// Records: kind, length, then that many bytes. Kind 0 is an RTCP packet (type, count, body), 1 an
// event packet and 2 an audio packet (marker and type, sequence, timestamp, SSRC, payload).
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1) return 0;
    auto* leg = new VMediaLeg(7, data[0] & 3, 0);
    if (VSDP* sdp = description(data[0] & 4)) {
        unsigned short samples = 0;
        leg->processRemoteSDP(sdp, true, samples);
        sdp->release();
    }
    leg->setInbandDTMF(data[0] & 8);
    unsigned now = 1000;
    size_t at = 1;
    while (at + 2 <= size) {
        unsigned const kind = data[at] % 3;
        size_t const length = data[at + 1];
        at += 2;
        if (at + length > size) break;
        // A copy of exactly the record, so that reading past it is caught.
        auto* record = new uint8_t[length];
        std::copy(data + at, data + at + length, record);
        at += length;
        now += 7;
        unsigned ms = 0;
        if (kind == 0 && length >= 2) {
            leg->processRTCPPacket(record[0], record[1] & 0x0F, record + 2, length - 2);
        } else if (length >= 11) {
            uint16_t const sequence = static_cast<uint16_t>(record[1] << 8 | record[2]);
            if (kind == 1)
                leg->processEventPacket(record[0], record + 11, length - 11, read32(record + 3), sequence,
                                        read32(record + 7), now, ms);
            else
                leg->processWavePacket(record[0], linear, record + 11, length - 11, read32(record + 3),
                                       sequence, read32(record + 7), now);
        }
        delete[] record;
        leg->checkPendingEvent(now, ms);
        unsigned char out[320];
        unsigned real = 0, level = 0;
        leg->readSamples(now, now - 40, 20, linear, out, sizeof out, false, 100, &real, &level);
    }
    leg->release();
    return 0;
}
