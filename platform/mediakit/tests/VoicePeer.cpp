// A voice engine in a process of its own, for the tests that cross process boundaries and for
// the independent peers. Runs one channel in real time and prints its counters when done:
//   kv_voice_peer --port P --peer-port Q [--peer-rtcp-port R] [--codec PCMU|PCMA|G722]
//                 [--input DEVICE] [--output DEVICE] [--ms N] [--send-key HEX --recv-key HEX --tag 4|10
//                 --srtcp]
//                 [--dtmf EVENT] [--record PATH] [--no-send] [--min-received N]
// It runs for --ms and then on until N RTP packets have arrived (at most 30 s more), or until
// SIGINT/SIGTERM, so that a slow peer on a busy machine still gets its whole call.
#include "GIPSVoiceEngine.h"
#include "KvMediaProbe.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Set by the signal handler and polled by the main loop about every 10 ms.
std::atomic<bool> g_stop{false};
// Only sets the flag. Completing the recording and printing the counters are left to main, because
// stdio must not be used in a signal handler.
void onSignal(int) {
    g_stop = true;
}

// Takes exactly 60 hex digits, two for each of the 30 bytes, so "E1F9..." gives 0xE1, 0xF9 and so
// on. With any other length it returns false and leaves out untouched.
bool hexKey(const std::string& hex, unsigned char out[30]) {
    if (hex.size() != 60) return false;
    for (size_t i = 0; i < 30; ++i) out[i] = uint8_t(std::strtoul(hex.substr(2 * i, 2).c_str(), nullptr, 16));
    return true;
}

// Writes a WAV file the way the plug-in's recorder does: header area first, completed at the end.
class WavRecorder : public OutStream {
  public:
    // If the file cannot be opened f_ stays null; Write then returns false and the destructor does
    // nothing.
    explicit WavRecorder(const char* path) : f_(std::fopen(path, "wb")) {}
    ~WavRecorder() override {
        if (!f_) return;
        // bytes_ includes the 44-byte header area, which is not audio. A file of 32044 bytes gets
        // a data size of 32000 and a RIFF size of 32036; one that never got past the header area
        // gets 0 and 36.
        const uint32_t data = bytes_ > 44 ? bytes_ - 44 : 0;
        // The format is fixed: PCM, mono, 0x3e80 = 16000 Hz, 0x7d00 = 32000 bytes a second, 16
        // bits. It has to agree with the L16 record main passes to GIPSVE_StartRecordingCall.
        uint8_t h[44] = {'R', 'I', 'F', 'F', 0,  0, 0,   0,   'W', 'A',  'V',  'E', 'f', 'm', 't',
                         ' ', 16,  0,   0,   0,  1, 0,   1,   0,   0x80, 0x3e, 0,   0,   0,   0x7d,
                         0,   0,   2,   0,   16, 0, 'd', 'a', 't', 'a',  0,    0,   0,   0};
        const uint32_t riff = data + 36;
        for (int i = 0; i < 4; ++i) {
            h[4 + i] = uint8_t(riff >> (8 * i));
            h[40 + i] = uint8_t(data >> (8 * i));
        }
        // Goes back over the area the recording left at the front, so the samples behind it stay
        // as they are.
        std::fseek(f_, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, f_);
        std::fclose(f_);
    }
    bool Write(const void* buf, int len) override {
        if (!f_) return false;
        // Adds what fwrite really wrote, so the sizes in the header match the file even after a
        // short write.
        bytes_ += uint32_t(std::fwrite(buf, 1, size_t(len), f_));
        return true;
    }

  private:
    FILE* f_;
    uint32_t bytes_ = 0;
};

}  // namespace

// The exit status is 2 for an unknown argument, 1 if a checked engine call failed and 0 otherwise.
int main(int argc, char** argv) {
    // dtmf uses -1 for none because 0 is an event that can be sent.
    int port = 0, peerPort = 0, peerRtcpPort = -1, ms = 2000, tag = 10, dtmf = -1, minReceived = 0;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::string codecName = "PCMU", input = "silence", output = "null", sendKey, recvKey, record;
    bool srtcp = false, send = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the value, so the loop does not take it for an option. An option at the
        // very end gets an empty string, which atoi turns into 0.
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--port")
            port = std::atoi(next().c_str());
        else if (a == "--peer-port")
            peerPort = std::atoi(next().c_str());
        else if (a == "--peer-rtcp-port")
            peerRtcpPort = std::atoi(next().c_str());
        else if (a == "--codec")
            codecName = next();
        else if (a == "--input")
            input = next();
        else if (a == "--output")
            output = next();
        else if (a == "--ms")
            ms = std::atoi(next().c_str());
        else if (a == "--send-key")
            sendKey = next();
        else if (a == "--recv-key")
            recvKey = next();
        else if (a == "--tag")
            tag = std::atoi(next().c_str());
        else if (a == "--srtcp")
            srtcp = true;
        else if (a == "--dtmf")
            dtmf = std::atoi(next().c_str());
        else if (a == "--record")
            record = next();
        else if (a == "--no-send")
            send = false;
        else if (a == "--min-received")
            minReceived = std::atoi(next().c_str());
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    GIPSVoiceEngine* engine = GIPSVoiceEngine::Create();
    GIPSVEBase* base = GIPSVEBase::GIPSVE_GetInterface(engine);
    GIPSVECodec* codec = GIPSVECodec::GIPSVE_GetInterface(engine);
    GIPSVEEncryption* enc = GIPSVEEncryption::GIPSVE_GetInterface(engine);
    GIPSVEDTMF* te = GIPSVEDTMF::GIPSVE_GetInterface(engine);
    GIPSVEFile* file = GIPSVEFile::GIPSVE_GetInterface(engine);
    kv::mediakit::probe::setCapture(engine, input);
    kv::mediakit::probe::setPlayout(engine, output);
    kv::mediakit::probe::setRtcpInterval(engine, 500);
    int rc = 0;
    // Reports only the first failure, since later ones may just follow from it. The run goes on,
    // and rc carries the failure to the exit status.
    auto check = [&](int r, const char* what) {
        if (r != 0 && rc == 0) {
            std::fprintf(stderr, "%s failed: %d\n", what, base->GIPSVE_LastError());
            rc = 1;
        }
    };
    check(base->GIPSVE_Init(), "Init");
    const int ch = base->GIPSVE_CreateChannel();
    check(base->GIPSVE_SetLocalReceiver(ch, port, -1, "127.0.0.1"), "SetLocalReceiver");
    check(base->GIPSVE_SetSendDestination(ch, peerPort, "127.0.0.1", -1, peerRtcpPort), "SetSendDestination");
    for (int i = 0; i < codec->GIPSVE_NumOfCodecs(); ++i) {
        GIPS_CodecInst c{};
        codec->GIPSVE_GetCodec(i, c);
        if (codecName == c.plname) check(codec->GIPSVE_SetSendCodec(ch, c), "SetSendCodec");
    }
    unsigned char key[30];
    // The directions are set up separately, so a run may protect only one of them.
    if (!sendKey.empty() && hexKey(sendKey, key))
        check(enc->GIPSVE_EnableSRTPSend(ch, 1, 30, 3, 20, tag, 3, key, srtcp), "EnableSRTPSend");
    if (!recvKey.empty() && hexKey(recvKey, key))
        check(enc->GIPSVE_EnableSRTPReceive(ch, 1, 30, 3, 20, tag, 3, key, srtcp), "EnableSRTPReceive");
    check(base->GIPSVE_StartReceive(ch), "StartReceive");
    check(base->GIPSVE_StartPlayout(ch), "StartPlayout");
    if (send) check(base->GIPSVE_StartSend(ch), "StartSend");
    std::unique_ptr<WavRecorder> rec;
    if (!record.empty()) {
        // rec owns the recorder and the engine gets a plain pointer, so it must stay alive until
        // the recording has been stopped.
        rec = std::make_unique<WavRecorder>(record.c_str());
        GIPS_CodecInst l16{0, "L16", 16000, 0, 1, 32000};
        check(file->GIPSVE_StartRecordingCall(rec.get(), &l16), "StartRecordingCall");
    }
    // Tests start their other programs once this is out, so nothing is sent into a closed port.
    std::printf("ready\n");
    // Output to a pipe is buffered, so without the flush a waiting test would not see "ready"
    // until much later.
    std::fflush(stdout);
    if (dtmf >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        check(te->GIPSVE_SendTelephoneEvent(ch, dtmf, true, 400, 10), "SendTelephoneEvent");
    }
    // The clock starts after the DTMF delay, so with --dtmf and --ms 2000 the process stays up for
    // at least 2.3 s unless a signal stops it.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (g_stop) break;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // With --ms 2000 --min-received 100 the loop ends at the first poll after 2 s that finds
        // 100 packets, or at 32 s without them. The default minimum of 0 is met at once, so --ms
        // alone decides.
        if (elapsed >= std::chrono::milliseconds(ms)) {
            kv::mediakit::probe::Counters now{};
            kv::mediakit::probe::counters(engine, ch, now);
            if (now.rtpReceived >= uint64_t(minReceived) || elapsed >= std::chrono::milliseconds(ms + 30000))
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The stop must come before the reset: the reset destroys the recorder, which writes the
    // header and closes the file.
    if (rec) file->GIPSVE_StopRecordingCall();
    rec.reset();
    kv::mediakit::probe::Counters c{};
    kv::mediakit::probe::counters(engine, ch, c);
    // The casts make the arguments match %llu on platforms where uint64_t is unsigned long.
    std::printf("rtp_sent=%llu rtp_received=%llu srtp_failures=%llu rtcp_received=%llu\n",
                (unsigned long long)c.rtpSent, (unsigned long long)c.rtpReceived,
                (unsigned long long)c.srtpFailures, (unsigned long long)c.rtcpReceived);
    for (const auto& e : kv::mediakit::probe::receivedEvents(engine, ch)) std::printf("event=%d\n", e.event);
    std::fflush(stdout);
    base->GIPSVE_Terminate();
    // The braced list makes the Release calls from left to right, base last, and all of them
    // before the engine is deleted.
    for (int r : {file->GIPSVE_Release(), te->GIPSVE_Release(), enc->GIPSVE_Release(),
                  codec->GIPSVE_Release(), base->GIPSVE_Release()}) {
        (void)r;
    }
    GIPSVoiceEngine::Delete(engine, false);
    return rc;
}
