// Pictures a second and key-picture requests of our engine's receiver beside a GStreamer receiver
// that waits for key pictures (rtpbin's jitter buffer, rtph264depay dropping what follows a loss
// until a key picture and asking for one, h264parse, the same openh264 decoder), each against the same
// GStreamer sender (x264enc behind rtpbin, which answers every request with a key picture) through
// the same relay: packets lost at random, and 5% of those left passed on 20 ms late. Both
// receivers see the same losses in the same places (one seed a run), one after the other, so that
// neither's requests bring the other key pictures. The sender draws moving rings, detail all over
// that changes every picture, whose key pictures are several times larger than the others as a
// camera's are (the bench measures it): a loss in one is what makes a key picture costly.
//
// Each run is printed, then each figure's median and spread. A case's goal (at least the
// anchor's pictures with no more requests) is met only where it holds in the medians and in
// most runs.
//
//   kv_mediakit_video_loss_bench [seconds of each stream, 30] [runs, 5]
#include "KvVideoProbe.h"
#include "VideoRelay.h"
#include "VideoSupport.h"

#include "BenchReport.h"

#include <cstdio>
#include <deque>
#include <random>
#include <regex>

using namespace kvtest;
using kvsupport::ChildProcess;

namespace {

constexpr int kLateMs = 20;
constexpr double kLateShare = 0.05;
// The anchor's jitter buffer waits as long as ours does for a packet out of order.
constexpr int kJitterMs = 50;
// Rings that move and detail in every part of the picture: a panning camera's share of key and
// other pictures (at 720p 3 Mbit/s key pictures some seven times larger, at CIF six).
const std::vector<std::string> kCameraLike = {"pattern=zone-plate", "kt=2", "kx2=20", "ky2=20"};

// Drops a share of the packets and passes 5% of the others on 20 ms late, as a seed decides.
class LossyLink : public Relay {
  public:
    LossyLink(int port, int receiverPort, int senderRtcpPort, double loss, unsigned seed)
        : Relay(port, receiverPort), loss_(loss), random_(seed) {
        passRtcpTo(senderRtcpPort);
        start();
    }
    ~LossyLink() override { stop(); }

    int picturesSent() const { return pictures_; }
    int lost() const { return lost_; }
    // How many times larger the sender's key pictures were than its others, as sent; read after
    // stop().
    double keyPictureWeight() const {
        if (keyPictures_ == 0 || otherPictures_ == 0) return 0;
        return double(keyBytes_) / keyPictures_ / (double(otherBytes_) / otherPictures_);
    }

  private:
    void onRtp(std::vector<uint8_t> packet) override {
        weigh(packet);
        if (packet.size() >= 2 && (packet[1] & 0x80)) ++pictures_;
        const double fate = chance_(random_), lateness = chance_(random_);
        if (fate < loss_) {
            ++lost_;
        } else if (lateness < kLateShare) {
            late_.emplace_back(RelayClock::now() + std::chrono::milliseconds(kLateMs), std::move(packet));
        } else {
            forward(packet);
        }
        releaseDue();
    }

    int afterWait(bool) override {
        releaseDue();
        if (late_.empty()) return 20;
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(late_.front().first - RelayClock::now());
        return int(std::clamp<long>(long(wait.count()) + 1, 1, 20));
    }

    // A picture's packets, parameter sets with the key picture they go before, until its last.
    void weigh(const std::vector<uint8_t>& packet) {
        if (packet.size() < 12) return;
        pictureBytes_ += packet.size() - 12;
        key_ = key_ || carriesKeySlice(packet);
        if (!(packet[1] & 0x80)) return;
        (key_ ? keyBytes_ : otherBytes_) += pictureBytes_;
        ++(key_ ? keyPictures_ : otherPictures_);
        pictureBytes_ = 0;
        key_ = false;
    }

    void releaseDue() {
        for (; !late_.empty() && late_.front().first <= RelayClock::now(); late_.pop_front())
            forward(late_.front().second);
    }

    const double loss_;
    std::mt19937 random_;
    std::uniform_real_distribution<double> chance_{0.0, 1.0};
    std::deque<std::pair<RelayClock::time_point, std::vector<uint8_t>>> late_;
    std::atomic<int> pictures_{0}, lost_{0};
    size_t pictureBytes_ = 0, keyBytes_ = 0, otherBytes_ = 0;
    int keyPictures_ = 0, otherPictures_ = 0;
    bool key_ = false;
};

struct Case {
    const char* name;
    Stream stream;
    double loss;
};

struct Outcome {
    double picturesPerSecond = 0;
    int requests = 0;
    bool complete = false;
    int lost = 0;
    double keyPictureWeight = 0;
};

// Waits until the sender's pictures have all passed the relay, then for the requests the last
// losses ask for.
bool streamOver(const LossyLink& link, const Stream& stream) {
    const bool over = waitUntil([&] { return link.picturesSent() >= stream.pictures; },
                                stream.pictures * 1000 / stream.rate + 30000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return over;
}

Outcome ours(const Case& c, unsigned seed) {
    VideoEngine e;
    const int port = freePortPair(), relayPort = freePortPair(), senderRtcpPort = freePortPair();
    const int ch = e.h264Receiver(port, relayPort);
    if (ch < 0 || e.base->GIPSViE_StartReceive(ch) != 0) return {};
    LossyLink link(relayPort, port, senderRtcpPort, c.loss, seed);
    ChildProcess sender(answeringSenderArgs(relayPort, port + 1, senderRtcpPort, c.stream),
                        ChildProcess::Quiet());
    const bool over = streamOver(link, c.stream);
    link.stop();
    const unsigned shown = kv::mediakit::probe::framesDecoded(e.engine, ch);
    return {shown * double(c.stream.rate) / c.stream.pictures, link.pictureLossIndications(), over,
            link.lost(), link.keyPictureWeight()};
}

std::vector<std::string> anchorArgs(int port, int relayRtcpPort) {
    return {"gst-launch-1.0", "-v", "rtpbin", "name=rb", "latency=" + std::to_string(kJitterMs), "udpsrc",
            "port=" + std::to_string(port), "buffer-size=8388608",
            "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)H264,"
            "payload=(int)96,rtcp-fb-nack-pli=(boolean)true",
            "!", "rb.recv_rtp_sink_0", "udpsrc", "port=" + std::to_string(port + 1),
            "caps=application/x-rtcp", "!", "rb.recv_rtcp_sink_0", "rb.", "!", "rtph264depay",
            "wait-for-keyframe=true", "request-keyframe=true", "!",
            // openh264dec takes only a stream whose profile its caps name.
            "h264parse", "!", "openh264dec", "!", "fpsdisplaysink", "name=shown", "video-sink=fakesink",
            "text-overlay=false", "sync=false", "fps-update-interval=250", "rb.send_rtcp_src_0", "!",
            "udpsink", "host=127.0.0.1", "port=" + std::to_string(relayRtcpPort), "sync=false",
            "async=false"};
}

Outcome anchor(const Case& c, unsigned seed) {
    const int port = freePortPair(), relayPort = freePortPair(), senderRtcpPort = freePortPair();
    ChildProcess receiver(anchorArgs(port, relayPort + 1));
    // Past the receiver's start (plug-in registry), so that the sender's first key picture finds it.
    receiver.waitFor("PLAYING", 10000);
    LossyLink link(relayPort, port, senderRtcpPort, c.loss, seed);
    ChildProcess sender(answeringSenderArgs(relayPort, port + 1, senderRtcpPort, c.stream),
                        ChildProcess::Quiet());
    const bool over = streamOver(link, c.stream);
    link.stop();
    // fpsdisplaysink's last count of pictures, once its next measure is out.
    receiver.wait(600);
    receiver.stop();
    long shown = -1;
    const std::string& said = receiver.output();
    const std::regex rendered("rendered: (\\d+)");
    for (auto it = std::sregex_iterator(said.begin(), said.end(), rendered); it != std::sregex_iterator();
         ++it)
        shown = std::stol((*it)[1]);
    if (shown < 0) return {};
    return {shown * double(c.stream.rate) / c.stream.pictures, link.pictureLossIndications(), over,
            link.lost(), link.keyPictureWeight()};
}

}  // namespace

int main(int argc, char** argv) {
    // Each run's line as it ends, also into a file: a whole bench takes many minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!kvsupport::HaveProgram("gst-launch-1.0")) {
        std::printf("gst-launch-1.0 is not installed: no figures\n");
        return 1;
    }
    const std::vector<Case> cases = {
        {"CIF 500 kbit/s, 1% lost", {352, 288, 30, 500, seconds * 30, kCameraLike}, 0.01},
        {"CIF 500 kbit/s, 3% lost", {352, 288, 30, 500, seconds * 30, kCameraLike}, 0.03},
        {"720p 3 Mbit/s, 1% lost", {1280, 720, 30, 3000, seconds * 30, kCameraLike}, 0.01},
        {"720p 3 Mbit/s, 3% lost", {1280, 720, 30, 3000, seconds * 30, kCameraLike}, 0.03},
    };
    std::printf(
        "%d s streams, %d runs a case, 5%% of the packets %d ms late; the anchor's jitter buffer "
        "waits %d ms, as ours\n",
        seconds, runs, kLateMs, kJitterMs);
    int met = 0;
    for (const Case& c : cases) {
        kvbench::RunTimes oursShown, anchorShown, oursAsked, anchorAsked, oursLost, anchorLost, weight;
        int held = 0, pairs = 0;
        for (int run = 0; run < runs; ++run) {
            const unsigned seed = 1000u + unsigned(run);
            Outcome both[2];
            for (const bool mine : {true, false}) {
                const Outcome o = both[mine ? 0 : 1] = mine ? ours(c, seed) : anchor(c, seed);
                std::printf(
                    "  %s, run %d, %s: %.1f pictures/s, %d key-picture requests for %d packets lost, "
                    "key pictures %.1f times the others%s\n",
                    c.name, run + 1, mine ? "ours" : "GStreamer", o.picturesPerSecond, o.requests, o.lost,
                    o.keyPictureWeight, o.complete ? "" : " (the stream did not complete)");
                kvbench::RunTimes& shown = mine ? oursShown : anchorShown;
                kvbench::RunTimes& asked = mine ? oursAsked : anchorAsked;
                kvbench::RunTimes& lost = mine ? oursLost : anchorLost;
                if (!o.complete) {
                    shown.fail();
                    asked.fail();
                    lost.fail();
                    continue;
                }
                shown.add(o.picturesPerSecond);
                asked.add(o.requests);
                lost.add(o.lost);
                weight.add(o.keyPictureWeight);
            }
            // The same seed's runs side by side.
            if (both[0].complete && both[1].complete) {
                ++pairs;
                held += both[0].picturesPerSecond >= both[1].picturesPerSecond &&
                        both[0].requests <= both[1].requests;
            }
        }
        std::printf("%s: pictures a second ours %.1f%s%s, GStreamer %.1f%s%s\n", c.name, oursShown.median(),
                    oursShown.spread().c_str(), oursShown.failures().c_str(), anchorShown.median(),
                    anchorShown.spread().c_str(), anchorShown.failures().c_str());
        std::printf("%s: key-picture requests in %d s ours %.0f%s, GStreamer %.0f%s\n", c.name, seconds,
                    oursAsked.median(), oursAsked.spread().c_str(), anchorAsked.median(),
                    anchorAsked.spread().c_str());
        std::printf("%s: packets lost ours %.0f%s, GStreamer %.0f%s\n", c.name, oursLost.median(),
                    oursLost.spread().c_str(), anchorLost.median(), anchorLost.spread().c_str());
        std::printf("%s: key pictures %.1f times the size of the others%s\n", c.name, weight.median(),
                    weight.spread().c_str());
        kvbench::PrintVerdict(std::string(c.name) + ", pictures shown", oursShown.median(), "GStreamer",
                              anchorShown.median(), "pictures/s", true);
        kvbench::PrintVerdict(std::string(c.name) + ", key-picture requests", oursAsked.median(), "GStreamer",
                              anchorAsked.median(), "requests", false);
        const bool medians = oursShown.completed() > 0 && anchorShown.completed() > 0 &&
                             oursShown.median() >= anchorShown.median() &&
                             oursAsked.median() <= anchorAsked.median();
        const bool goal = medians && 2 * held > runs;
        met += goal;
        std::printf(
            "%s: goal (at least the anchor's pictures, no more requests) %s: %s in the medians, "
            "held in %d of %d runs\n",
            c.name, goal ? "met" : "not met", medians ? "holds" : "does not hold", held, runs);
    }
    std::printf("goal met in %d of %zu cases\n", met, cases.size());
    kvbench::PrintLoad();
    return 0;
}
