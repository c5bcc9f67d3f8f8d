// DTMF judged by outside programs: tones made by sox recognised in the received audio, and the
// RFC 4733 events of a leg as tshark reads them off the loopback wire.
#include "support/LegSupport.h"
#include "support/Program.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

using namespace legtest;
using kvsupport::ChildProcess;
using kvsupport::HaveProgram;

ZTWaveDescr const linear{16, 1, 8000};

struct Reported {
    int code;
    unsigned ms;
};

// --- tones in the received audio ---

// 16-bit samples of a sound made by sox: two sines of `toneMs` at about -10 dBFS each, then silence.
std::vector<int16_t> soxTones(std::string const& dir, unsigned low, unsigned high, unsigned toneMs,
                              unsigned silenceMs) {
    std::string const file = dir + "/tone.raw";
    std::string const out = runProgram({"sox",
                                        "-D",
                                        "-n",
                                        "-r",
                                        "8000",
                                        "-b",
                                        "16",
                                        "-c",
                                        "1",
                                        "-e",
                                        "signed-integer",
                                        "--endian",
                                        "little",
                                        "-t",
                                        "raw",
                                        file,
                                        "synth",
                                        std::to_string(toneMs / 1000.0),
                                        "sine",
                                        std::to_string(low),
                                        "sine",
                                        std::to_string(high),
                                        "remix",
                                        "1v0.316,2v0.316",
                                        "pad",
                                        "0",
                                        std::to_string(silenceMs / 1000.0)});
    std::ifstream in(file, std::ios::binary);
    std::vector<int16_t> samples;
    unsigned char two[2];
    while (in.read(reinterpret_cast<char*>(two), 2)) samples.push_back(int16_t(two[0] | two[1] << 8));
    EXPECT_EQ(samples.size(), (toneMs + silenceMs) * 8u) << out;
    return samples;
}

// Plays the samples to the leg as 20 ms PCMU packets over loopback, the pending check running
// every 10 ms as in the channel, and answers what it reported.
std::vector<Reported> playToLeg(VMediaLeg& leg, std::vector<int16_t> const& samples) {
    PeerSocket peer;
    LegSocket own;
    std::vector<Reported> reported;
    uint16_t sequence = 1;
    for (size_t at = 0; at + 160 <= samples.size(); at += 160, ++sequence) {
        unsigned char pcm[320], ulaw[160];
        for (unsigned i = 0; i < 160; ++i) {
            pcm[2 * i] = static_cast<unsigned char>(samples[at + i]);
            pcm[2 * i + 1] = static_cast<unsigned char>(samples[at + i] >> 8);
        }
        unsigned long room = sizeof ulaw;
        ZTG711UEncode(pcm, sizeof pcm, ulaw, room, 8000, linear);
        RTPHeader const h =
            carry(peer, own,
                  buildRTP(0, sequence, uint32_t(at), 0xD7F, std::vector<unsigned char>(ulaw, ulaw + 160)));
        unsigned const now = 3000 + unsigned(at / 8);
        leg.processWavePacket(0, linear, h.payload.data(), h.payload.size(), h.timestamp, h.sequence, h.ssrc,
                              now);
        for (unsigned cycle : {now, now + 10}) {
            unsigned ms = 0;
            int const code = leg.checkPendingEvent(cycle, ms);
            if (code >= 0) reported.push_back({code, ms});
        }
    }
    return reported;
}

TEST(DTMFInband, AllSixteenDigitsFromSox) {
    if (!HaveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    kvsupport::TempFolder const folder("kvdtmf");
    std::string const& dir = folder.path();
    unsigned const rows[4] = {697, 770, 852, 941};
    unsigned const columns[4] = {1209, 1336, 1477, 1633};
    int const codes[4][4] = {{1, 2, 3, 12}, {4, 5, 6, 13}, {7, 8, 9, 14}, {10, 0, 11, 15}};
    for (unsigned r = 0; r < 4; ++r) {
        for (unsigned c = 0; c < 4; ++c) {
            SCOPED_TRACE(std::to_string(rows[r]) + "+" + std::to_string(columns[c]));
            Leg a;
            pointAtPeer(a.leg, 4000, "0");  // no telephone-event: tones are looked for in the audio
            auto const reported = playToLeg(a.leg, soxTones(dir, rows[r], columns[c], 300, 120));
            ASSERT_EQ(reported.size(), 1u);
            EXPECT_EQ(reported[0].code, codes[r][c]);
            EXPECT_EQ(reported[0].ms, 280u);  // the gaps between the first and the last detection
        }
    }
    // One tone alone is no digit.
    Leg a;
    pointAtPeer(a.leg, 4000, "0");
    EXPECT_TRUE(playToLeg(a.leg, soxTones(dir, 697, 697, 300, 120)).empty());
}

TEST(DTMFInband, OnlyWhenAskedOnceTelephoneEventsAreNegotiated) {
    if (!HaveProgram("sox")) GTEST_SKIP() << "sox is not installed";
    kvsupport::TempFolder const folder("kvdtmf");
    std::string const& dir = folder.path();
    // Negotiated events are given 200 ms after their last sign.
    auto const tones = soxTones(dir, 852, 1477, 200, 260);
    Leg a;
    pointAtPeer(a.leg, 4000, "0 101");
    EXPECT_TRUE(playToLeg(a.leg, tones).empty());
    Leg b;
    pointAtPeer(b.leg, 4000, "0 101");
    b.leg.setInbandDTMF(true);
    auto const reported = playToLeg(b.leg, tones);
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported[0].code, 9);
}

// --- the wire, judged by tshark ---

bool canCapture() {
    return ::geteuid() == 0 && HaveProgram("tshark");
}

// Runs the sender against the real clock, a cycle every 10 ms, until `untilMs` of channel clock.
void sendInRealTime(VMediaLeg& leg, OSDatagramSocket& socket, unsigned& timer, unsigned untilMs) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (unsigned now = 0; now <= untilMs;) {
        leg.sendRTPEventPacket(socket, now + 1000, timer);
        now += 10;
        timespec next = start;
        next.tv_nsec += long(now % 1000) * 1000000;
        next.tv_sec += now / 1000 + next.tv_nsec / 1000000000;
        next.tv_nsec %= 1000000000;
        ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

TEST(DTMFOnTheWire, TsharkSeesEventsAtTwentyMillisecondSpacing) {
    if (!canCapture()) GTEST_SKIP() << "tshark capture needs root";
    kvsupport::TempFolder const folder("kvdtmf");
    std::string const& dir = folder.path();
    std::string const pcap = dir + "/events.pcapng";
    ::chmod(dir.c_str(), 0755);  // tshark writes the capture as its own capture user
    Leg a;
    PeerSocket peer;
    LegSocket own;
    pointAtPeer(a.leg, peer.port, "0 101");
    std::string const port = std::to_string(peer.port);
    {
        ChildProcess capture({"tshark", "-i", "lo", "-f", "udp dst port " + port, "-w", pcap, "-P"});
        ASSERT_TRUE(capture.waitFor("Capturing on", 90000)) << capture.output();
        // tshark tells it is capturing a little before it is: probes go out until it shows one.
        PeerSocket prober;
        for (int i = 0; i < 200 && !capture.waitFor(" UDP ", 50); ++i) prober.sendTo(peer.port, {0});
        ASSERT_NE(capture.output().find(" UDP "), std::string::npos) << capture.output();
        while (!peer.receive(50).empty()) {
        }
        a.leg.enqueueDTMF(1, 120);
        a.leg.enqueueDTMF(11, 200);
        unsigned timer = 1000;
        sendInRealTime(a.leg, own.socket, timer, 500);
        // The capture has seen everything once the peer has.
        unsigned got = 0;
        while (!peer.receive(500).empty()) ++got;
        EXPECT_EQ(got, 16u);
        capture.signal(SIGINT);
        ASSERT_EQ(capture.wait(60000), 0) << capture.output();
    }
    std::string const streams = runProgram({"tshark", "-r", pcap, "-q", "-Y", "udp.length == 24", "-d",
                                            "udp.port==" + port + ",rtp", "-z", "rtp,streams"});
    char ssrc[16];
    std::snprintf(ssrc, sizeof ssrc, "0x%08X", a.leg.getSSRC());
    EXPECT_NE(streams.find(ssrc), std::string::npos) << streams;
    std::istringstream fields(runProgram({"tshark",
                                          "-r",
                                          pcap,
                                          "-Y",
                                          "udp.length == 24",
                                          "-d",
                                          "udp.port==" + port + ",rtp",
                                          "-d",
                                          "rtp.pt==101,rtpevent",
                                          "-T",
                                          "fields",
                                          "-E",
                                          "separator=,",
                                          "-e",
                                          "frame.time_relative",
                                          "-e",
                                          "rtp.seq",
                                          "-e",
                                          "rtp.timestamp",
                                          "-e",
                                          "rtp.marker",
                                          "-e",
                                          "rtpevent.event_id",
                                          "-e",
                                          "rtpevent.end_of_event",
                                          "-e",
                                          "rtpevent.duration"}));
    struct Row {
        double t;
        unsigned seq, ts, marker, event, end, duration;
    };
    std::vector<Row> rows;
    for (std::string line; std::getline(fields, line);) {
        Row r{};
        if (std::sscanf(line.c_str(), "%lf,%u,%u,%u,%u,%u,%u", &r.t, &r.seq, &r.ts, &r.marker, &r.event,
                        &r.end, &r.duration) == 7)
            rows.push_back(r);
    }
    ASSERT_EQ(rows.size(), 16u) << "the capture as tshark reads it";
    std::vector<double> gaps;
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        bool const first = i < 6;
        size_t const k = first ? i : i - 6;  // packet of its event
        EXPECT_EQ(rows[i].event, first ? 1u : 11u);
        EXPECT_EQ(rows[i].marker, k == 0 ? 1u : 0u);
        EXPECT_EQ(rows[i].end, (first ? k == 5 : k == 9) ? 1u : 0u);
        EXPECT_EQ(rows[i].duration, 160 * (k + 1));
        EXPECT_EQ(rows[i].ts, first ? 8000u : 8960u);
        // The duration grows with the clock: the n-th packet goes out (n - 1) x 20 ms after the
        // event's first (a loaded machine may make the sender late; it then catches up at once).
        size_t const start = first ? 0 : 6;
        EXPECT_NEAR((rows[i].t - rows[start].t) * 1000, 20.0 * double(k), 40.0);
        if (i > 0) gaps.push_back((rows[i].t - rows[i - 1].t) * 1000);
    }
    // A packet per 20 ms slot, not one per 10 ms cycle.
    std::sort(gaps.begin(), gaps.end());
    EXPECT_GT(gaps[gaps.size() / 2], 15.0);
    EXPECT_LT(gaps[gaps.size() / 2], 25.0);
}

}  // namespace
