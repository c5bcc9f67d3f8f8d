// Arbitrary bytes as a run of datagrams handed to a channel the way its processor hands them over,
// without the thread: RTP from either of two peers or from a stranger, and compound RTCP, with
// the log at its most detailed level. Memory errors and undefined behaviour are the findings.
#include "OSThread.h"
#include "VLog.h"
#include "VMediaChannel.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string logPath, oldPath;

VSDP* description(unsigned port, bool withEvents) {
    std::string const text =
        "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
        std::to_string(port) +
        (withEvents ? " RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n" : " RTP/AVP 8 0\r\n");
    ZTString const* error = nullptr;
    return VSDP::parse(text.data(), text.size(), error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OSThread::allowHighPriority = false;
    OSProcess::initLibrary();
    VMediaChannel::init();
    char dir[] = "/tmp/kvfuzzchannel.XXXXXX";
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

// Records: kind, a length byte pair, then that many bytes (at most 1100, past the datagram limit).
// Kind bit 0: RTCP; bits 1-2: from peer 0, peer 1 or a stranger.
extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
    if (size < 1) return 0;
    auto* channel = new VMediaChannel;
    for (unsigned id = 0; id < 2; ++id) {
        channel->createPeer(id, nullptr);
        if (VSDP* sdp = description(4000 + 2 * id, (data[0] >> id) & 1)) {
            channel->processPeerRemoteSDP(sdp, int(id), true);
            sdp->release();
        }
    }
    if (data[0] & 4) channel->startRecording();
    size_t at = 1;
    while (at + 3 <= size) {
        unsigned const kind = data[at];
        size_t length = (size_t(data[at + 1]) << 8 | data[at + 2]) % 1101;
        at += 3;
        if (length > size - at) length = size - at;
        ZBInetPair from;
        from.address.setIPv4(0x7F000001);
        unsigned const source = (kind >> 1) & 3;
        from.port = static_cast<uint16_t>((source < 2 ? 4000 + 2 * source : 5000) + (kind & 1));
        if (kind & 1)
            channel->receiveRTCP(data + at, length, from);
        else
            channel->receiveRTP(data + at, length, from);
        at += length;
    }
    ZBMutableData out;
    channel->readLocalStream(out);
    channel->release();
    return 0;
}
