// Intact pictures a second and key-picture requests of our engine's receiver beside a GStreamer
// receiver that waits for key pictures (rtpbin's jitter buffer, rtph264depay dropping what follows
// a loss until a key picture and asking for one, h264parse, the same openh264 decoder), each against
// the same GStreamer sender (x264enc behind rtpbin, which answers every request with a key picture)
// through the same relay: packets lost at random, and 5% of those left passed on 20 ms late. Both
// receivers see the same losses in the same places (one seed a run), one after the other, so that
// neither's requests bring the other key pictures. The bench draws the sender's pictures: a
// texture with detail all over that pans every picture, as a moving camera's does, whose key
// pictures are several times larger than the others (the bench measures it), under the test
// pattern's block code with the picture's number. Both receivers' pictures are judged alike: a
// picture counts once per number, when the number reads and every block is near the one sent and
// nearer it than the picture before's, so that a decoder showing a damaged or repeated picture, or
// one built on a lost reference, gains nothing by it.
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
#include "LossPictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using namespace kvtest;
using kvbench::Pictures;
using kvsupport::ChildProcess;

namespace {

constexpr int kLateMs = 20;
constexpr double kLateShare = 0.05;
// The anchor's jitter buffer waits as long as ours does for a packet out of order.
constexpr int kJitterMs = 50;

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

// Intact pictures a receiver showed, each number once.
class IntactCount {
  public:
    explicit IntactCount(const Pictures& pictures) : pictures_(pictures) {}
    void judge(const uint8_t* y) {
        ++shown_;
        if (const auto n = pictures_.intact(y)) {
            std::lock_guard<std::mutex> lock(mutex_);
            numbers_.insert(*n);
        }
    }
    long shown() const { return shown_; }
    long intact() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return long(numbers_.size());
    }

  private:
    const Pictures& pictures_;
    std::atomic<long> shown_{0};
    mutable std::mutex mutex_;
    std::set<uint32_t> numbers_;
};

// Our engine's decoded pictures, judged as they come.
class JudgingRenderer : public GIPSViEExternalRenderer {
  public:
    JudgingRenderer(IntactCount& count, unsigned width, unsigned height)
        : count_(count), width_(width), height_(height) {}
    int FrameSizeChange(unsigned int width, unsigned int height, unsigned int) override {
        sized_ = width == width_ && height == height_;
        return 0;
    }
    int DeliverFrame(unsigned char* buffer, int bytes) override {
        if (sized_ && size_t(bytes) >= size_t(width_) * height_) count_.judge(buffer);
        return 0;
    }

  private:
    IntactCount& count_;
    const unsigned width_, height_;
    std::atomic<bool> sized_{false};
};

// A named pipe in the temporary folder, removed with the object.
class Fifo {
  public:
    explicit Fifo(const std::string& name)
        : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::remove(path_);
        ok_ = ::mkfifo(path_.c_str(), 0600) == 0;
    }
    ~Fifo() { std::filesystem::remove(path_); }
    bool ok() const { return ok_; }
    std::string path() const { return path_.string(); }

  private:
    std::filesystem::path path_;
    bool ok_ = false;
};

// Writes the stream's pictures into `fifo` at its pace, until all are written or `stop` is set.
std::thread drawInto(const std::string& fifo, const Pictures& pictures, const Stream& stream,
                     const std::atomic<bool>& stop) {
    return std::thread([fifo, &pictures, stream, &stop] {
        // Not blocking in the open: a sender that never starts must not hold the bench.
        int fd = -1;
        while (!stop && (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::vector<uint8_t> picture;
        const auto period = std::chrono::microseconds(1000000 / stream.rate);
        auto next = std::chrono::steady_clock::now();
        for (int n = 0; n < stream.pictures && !stop; ++n) {
            pictures.draw(uint32_t(n), picture);
            for (size_t done = 0; done < picture.size();) {
                const ssize_t put = ::write(fd, picture.data() + done, picture.size() - done);
                if (put <= 0) {
                    ::close(fd);
                    return;
                }
                done += size_t(put);
            }
            next += period;
            std::this_thread::sleep_until(next);
        }
        ::close(fd);
    });
}

// Reads the I420 pictures a receiver writes into `fifo` and judges each, until the writer ends or
// `stop` is set.
std::thread judgeFrom(const std::string& fifo, IntactCount& count, const Stream& stream,
                      const std::atomic<bool>& stop) {
    return std::thread([fifo, &count, stream, &stop] {
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::vector<uint8_t> picture(size_t(stream.width) * stream.height * 3 / 2);
        size_t filled = 0;
        bool opened = false;
        while (!stop) {
            const ssize_t got = ::read(fd, picture.data() + filled, picture.size() - filled);
            if (got > 0) {
                opened = true;
                filled += size_t(got);
                if (filled == picture.size()) {
                    count.judge(picture.data());
                    filled = 0;
                }
                continue;
            }
            // Nothing yet, or (once the writer has been there) its end.
            if (got == 0 && opened) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    });
}

// The answering sender, its pictures read from `fifo` instead of drawn by videotestsrc.
std::vector<std::string> drawnSenderArgs(int port, int peerRtcpPort, int rtcpPort, const Stream& stream,
                                         const std::string& fifo) {
    Stream plain = stream;
    plain.picture.clear();
    std::vector<std::string> args = answeringSenderArgs(port, peerRtcpPort, rtcpPort, plain);
    const auto source = std::find(args.begin(), args.end(), "videotestsrc");
    const auto link = std::find(source, args.end(), "!");
    const std::vector<std::string> fromFifo = {
        "filesrc",
        "location=" + fifo,
        "blocksize=" + std::to_string(stream.width * stream.height * 3 / 2),
        "!",
        "rawvideoparse",
        "format=i420",
        "width=" + std::to_string(stream.width),
        "height=" + std::to_string(stream.height),
        "framerate=" + std::to_string(stream.rate) + "/1"};
    args.insert(args.erase(source, link), fromFifo.begin(), fromFifo.end());
    return args;
}

struct Case {
    const char* name;
    Stream stream;
    double loss;
};

struct Outcome {
    double picturesPerSecond = 0;
    // Pictures a second that were intact, each number counted once.
    double intactPerSecond = 0;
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

Outcome ours(const Case& c, const Pictures& pictures, unsigned seed) {
    VideoEngine e;
    const int port = freePortPair(), relayPort = freePortPair(), senderRtcpPort = freePortPair();
    const int ch = e.h264Receiver(port, relayPort);
    IntactCount count(pictures);
    JudgingRenderer judge(count, unsigned(c.stream.width), unsigned(c.stream.height));
    if (ch < 0 || e.render->GIPSViE_AddRenderer(ch, kVideoI420, &judge) != 0 ||
        e.render->GIPSViE_StartRender(ch) != 0 || e.base->GIPSViE_StartReceive(ch) != 0)
        return {};
    Fifo fifo("kv_loss_bench_ours");
    if (!fifo.ok()) return {};
    LossyLink link(relayPort, port, senderRtcpPort, c.loss, seed);
    std::atomic<bool> stop{false};
    std::thread drawing = drawInto(fifo.path(), pictures, c.stream, stop);
    ChildProcess sender(drawnSenderArgs(relayPort, port + 1, senderRtcpPort, c.stream, fifo.path()),
                        ChildProcess::Quiet());
    const bool over = streamOver(link, c.stream);
    link.stop();
    stop = true;
    sender.stop();
    drawing.join();
    e.render->GIPSViE_StopRender(ch);
    e.render->GIPSViE_RemoveRenderer(ch);
    const unsigned shown = kv::mediakit::probe::framesDecoded(e.engine, ch);
    const double scale = double(c.stream.rate) / c.stream.pictures;
    return {shown * scale, count.intact() * scale, link.pictureLossIndications(), over,
            link.lost(),   link.keyPictureWeight()};
}

std::vector<std::string> anchorArgs(int port, int relayRtcpPort, const std::string& fifo) {
    return {"gst-launch-1.0", "-v", "rtpbin", "name=rb", "latency=" + std::to_string(kJitterMs), "udpsrc",
            "port=" + std::to_string(port), "buffer-size=8388608",
            "caps=application/x-rtp,media=(string)video,clock-rate=(int)90000,encoding-name=(string)H264,"
            "payload=(int)96,rtcp-fb-nack-pli=(boolean)true",
            "!", "rb.recv_rtp_sink_0", "udpsrc", "port=" + std::to_string(port + 1),
            "caps=application/x-rtcp", "!", "rb.recv_rtcp_sink_0", "rb.", "!", "rtph264depay",
            "wait-for-keyframe=true", "request-keyframe=true", "!",
            // openh264dec takes only a stream whose profile its caps name.
            "h264parse", "!", "openh264dec", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
            "filesink", "location=" + fifo, "sync=false", "rb.send_rtcp_src_0", "!", "udpsink",
            "host=127.0.0.1", "port=" + std::to_string(relayRtcpPort), "sync=false", "async=false"};
}

Outcome anchor(const Case& c, const Pictures& pictures, unsigned seed) {
    const int port = freePortPair(), relayPort = freePortPair(), senderRtcpPort = freePortPair();
    Fifo shownFifo("kv_loss_bench_shown"), sentFifo("kv_loss_bench_anchor");
    if (!shownFifo.ok() || !sentFifo.ok()) return {};
    IntactCount count(pictures);
    std::atomic<bool> stop{false};
    std::thread judging = judgeFrom(shownFifo.path(), count, c.stream, stop);
    ChildProcess receiver(anchorArgs(port, relayPort + 1, shownFifo.path()));
    // Past the receiver's start (plug-in registry), so that the sender's first key picture finds it.
    receiver.waitFor("PLAYING", 10000);
    LossyLink link(relayPort, port, senderRtcpPort, c.loss, seed);
    std::thread drawing = drawInto(sentFifo.path(), pictures, c.stream, stop);
    ChildProcess sender(drawnSenderArgs(relayPort, port + 1, senderRtcpPort, c.stream, sentFifo.path()),
                        ChildProcess::Quiet());
    const bool over = streamOver(link, c.stream);
    link.stop();
    sender.stop();
    // The pictures decoded so far reach the pipe before the receiver ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    receiver.stop();
    stop = true;
    drawing.join();
    judging.join();
    if (count.shown() == 0) return {};
    const double scale = double(c.stream.rate) / c.stream.pictures;
    return {count.shown() * scale, count.intact() * scale, link.pictureLossIndications(), over,
            link.lost(),           link.keyPictureWeight()};
}

}  // namespace

int main(int argc, char** argv) {
    // Each run's line as it ends, also into a file: a whole bench takes many minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // A sender that ends while its pictures are still being written must not end the bench.
    std::signal(SIGPIPE, SIG_IGN);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 30;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    if (!kvsupport::HaveProgram("gst-launch-1.0")) {
        std::printf("gst-launch-1.0 is not installed: no figures\n");
        return 1;
    }
    const std::vector<Case> cases = {
        {"CIF 500 kbit/s, 1% lost", {352, 288, 30, 500, seconds * 30, {}}, 0.01},
        {"CIF 500 kbit/s, 3% lost", {352, 288, 30, 500, seconds * 30, {}}, 0.03},
        {"720p 3 Mbit/s, 1% lost", {1280, 720, 30, 3000, seconds * 30, {}}, 0.01},
        {"720p 3 Mbit/s, 3% lost", {1280, 720, 30, 3000, seconds * 30, {}}, 0.03},
    };
    std::printf(
        "%d s streams, %d runs a case, 5%% of the packets %d ms late; the anchor's jitter buffer "
        "waits %d ms, as ours\n",
        seconds, runs, kLateMs, kJitterMs);
    int met = 0;
    for (const Case& c : cases) {
        const Pictures pictures(unsigned(c.stream.width), unsigned(c.stream.height));
        kvbench::RunTimes oursShown, anchorShown, oursIntact, anchorIntact, oursAsked, anchorAsked, oursLost,
            anchorLost, weight;
        int held = 0, pairs = 0;
        for (int run = 0; run < runs; ++run) {
            const unsigned seed = 1000u + unsigned(run);
            Outcome both[2];
            for (const bool mine : {true, false}) {
                const Outcome o = both[mine ? 0 : 1] =
                    mine ? ours(c, pictures, seed) : anchor(c, pictures, seed);
                std::printf(
                    "  %s, run %d, %s: %.1f intact pictures/s of %.1f shown, %d key-picture requests for "
                    "%d packets lost, key pictures %.1f times the others%s\n",
                    c.name, run + 1, mine ? "ours" : "GStreamer", o.intactPerSecond, o.picturesPerSecond,
                    o.requests, o.lost, o.keyPictureWeight,
                    o.complete ? "" : " (the stream did not complete)");
                kvbench::RunTimes& shown = mine ? oursShown : anchorShown;
                kvbench::RunTimes& intact = mine ? oursIntact : anchorIntact;
                kvbench::RunTimes& asked = mine ? oursAsked : anchorAsked;
                kvbench::RunTimes& lost = mine ? oursLost : anchorLost;
                if (!o.complete) {
                    shown.fail();
                    intact.fail();
                    asked.fail();
                    lost.fail();
                    continue;
                }
                shown.add(o.picturesPerSecond);
                intact.add(o.intactPerSecond);
                asked.add(o.requests);
                lost.add(o.lost);
                weight.add(o.keyPictureWeight);
            }
            // The same seed's runs side by side.
            if (both[0].complete && both[1].complete) {
                ++pairs;
                held += both[0].intactPerSecond >= both[1].intactPerSecond &&
                        both[0].requests <= both[1].requests;
            }
        }
        std::printf("%s: intact pictures a second ours %.1f%s%s, GStreamer %.1f%s%s\n", c.name,
                    oursIntact.median(), oursIntact.spread().c_str(), oursIntact.failures().c_str(),
                    anchorIntact.median(), anchorIntact.spread().c_str(), anchorIntact.failures().c_str());
        std::printf("%s: pictures a second shown ours %.1f%s, GStreamer %.1f%s\n", c.name, oursShown.median(),
                    oursShown.spread().c_str(), anchorShown.median(), anchorShown.spread().c_str());
        std::printf("%s: key-picture requests in %d s ours %.0f%s, GStreamer %.0f%s\n", c.name, seconds,
                    oursAsked.median(), oursAsked.spread().c_str(), anchorAsked.median(),
                    anchorAsked.spread().c_str());
        std::printf("%s: packets lost ours %.0f%s, GStreamer %.0f%s\n", c.name, oursLost.median(),
                    oursLost.spread().c_str(), anchorLost.median(), anchorLost.spread().c_str());
        std::printf("%s: key pictures %.1f times the size of the others%s\n", c.name, weight.median(),
                    weight.spread().c_str());
        kvbench::PrintVerdict(std::string(c.name) + ", intact pictures", oursIntact.median(), "GStreamer",
                              anchorIntact.median(), "pictures/s", true);
        kvbench::PrintVerdict(std::string(c.name) + ", key-picture requests", oursAsked.median(), "GStreamer",
                              anchorAsked.median(), "requests", false);
        const bool medians = oursIntact.completed() > 0 && anchorIntact.completed() > 0 &&
                             oursIntact.median() >= anchorIntact.median() &&
                             oursAsked.median() <= anchorAsked.median();
        const bool goal = medians && 2 * held > runs;
        met += goal;
        std::printf(
            "%s: goal (at least the anchor's intact pictures, no more requests) %s: %s in the medians, "
            "held in %d of %d runs\n",
            c.name, goal ? "met" : "not met", medians ? "holds" : "does not hold", held, runs);
    }
    std::printf("goal met in %d of %zu cases\n", met, cases.size());
    kvbench::PrintLoad();
    return 0;
}
