// Long runs through the bridge process: a thousand legs made and destroyed, the plug-in unloaded
// and loaded again a hundred times, and a call of minutes (KV_SOAK_CALL_SECONDS, two by default)
// between two bridges. Each ends with the bridges' descriptors and threads where they were after
// a warm-up, and their resident memory within a few MiB of it. The call runs in the plain build only.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "WireSupport.h"

using kvdriver::BridgeLink;
using namespace wiretest;
using namespace std::chrono_literals;

namespace {

// One bridge on this machine's loopback, its home under the temporary folder.
struct Lone {
    Side side;
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kv-soak1-" + std::to_string(::getpid()));
    Lone() {
        side.name = "bridge";
        side.home = dir;
        side.tone = "700";
        StartSide(side, {}, {{"KV_AUDIO_OUTPUT", "null"}});
    }
    ~Lone() {
        side.bridge.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    BridgeLink* operator->() { return side.bridge.get(); }
};

// Compares a process's resources with a baseline; resident memory may grow by `slackKb`.
void BackWhereTheyWere(const Resources& before, const Resources& after, long slackKb) {
    EXPECT_EQ(after.descriptors, before.descriptors) << "open descriptors";
    EXPECT_EQ(after.threads, before.threads) << "threads";
    std::printf("resident memory %ld KiB -> %ld KiB\n", before.residentKb, after.residentKb);
    // Under the sanitizers their leak check at the bridge's exit (its exit code) stands for this.
    if (kResidentSizeMeaningful) {
        EXPECT_LT(after.residentKb - before.residentKb, slackKb) << "resident memory grew";
    }
}

TEST(Soak, AThousandLegs) {
    Lone b;
    ASSERT_TRUE(b->request("SetLocalIP", {"127.0.0.1"}).ok());
    auto cycle = [&](int i) {
        const std::string leg = "leg" + std::to_string(i);
        ASSERT_TRUE(b->request("CreateLeg", {leg}).ok()) << i;
        ASSERT_TRUE(b->request("EnableSRTP", {leg}).ok()) << i;
        ASSERT_TRUE(b->request("GetLocalSDP", {leg}).ok()) << i;
        ASSERT_TRUE(b->request("DestroyLeg", {leg}).ok()) << i;
    };
    // Warm-up: the engine's pools and the allocator settle first.
    for (int i = 0; i < 50; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    const Resources before = Resources::Of(b->pid());
    for (int i = 50; i < 1050; ++i) ASSERT_NO_FATAL_FAILURE(cycle(i));
    BackWhereTheyWere(before, Resources::Of(b->pid()), 8 * 1024);
    EXPECT_EQ(b->finish(20s), 0);
}

TEST(Soak, AHundredReloadsOfThePlugin) {
    Lone b;
    // Each round unloads the plug-in, loads it again and has it make a leg.
    auto round = [&](int i) {
        ASSERT_TRUE(b->request("Reinit", {"GIPS"}, {}, 30s).ok()) << i;
        ASSERT_TRUE(b->request("SetLocalIP", {"127.0.0.1"}).ok()) << i;
        ASSERT_TRUE(b->request("CreateLeg", {"leg"}).ok()) << i;
        ASSERT_TRUE(b->request("GetLocalSDP", {"leg"}).ok()) << i;
        ASSERT_TRUE(b->request("DestroyLeg", {"leg"}).ok()) << i;
    };
    for (int i = 0; i < 5; ++i) ASSERT_NO_FATAL_FAILURE(round(i));
    const Resources before = Resources::Of(b->pid());
    for (int i = 5; i < 105; ++i) ASSERT_NO_FATAL_FAILURE(round(i));
    BackWhereTheyWere(before, Resources::Of(b->pid()), 16 * 1024);
    EXPECT_EQ(b->finish(20s), 0);
}

TEST(Soak, ALongCallKeepsItsFootprint) {
    if (!CanBuildWire()) GTEST_SKIP() << "needs root, nft and ip";
    // Minutes of real-time audio on a machine the sanitized tests load fully would judge the
    // machine, not the call; the plain build runs it.
    if (!kResidentSizeMeaningful) GTEST_SKIP() << "runs in the plain build";
    const char* asked = std::getenv("KV_SOAK_CALL_SECONDS");
    const int seconds = asked && std::atoi(asked) >= 30 ? std::atoi(asked) : 120;
    Wire wire;
    ASSERT_TRUE(wire.ok());
    const auto dir = std::filesystem::temp_directory_path() / ("kv-soak-" + std::to_string(::getpid()));
    Side a, b;
    NameSides(a, b, dir);
    ASSERT_NO_FATAL_FAILURE(StartSide(a, wire.exec(0), {{"KV_AUDIO_OUTPUT", "null"}}));
    ASSERT_NO_FATAL_FAILURE(StartSide(b, wire.exec(1), {{"KV_AUDIO_OUTPUT", "null"}}));
    ASSERT_TRUE(Connect(a, b, "call", Wire::address(0), Wire::address(1), true));
    ASSERT_TRUE(MediaGrows(a, b, "call", 0, 0, 10s));

    // The first 20 s are the warm-up: jitter buffers, statistics and allocator settle.
    Pump(a, b, 20s);
    const Resources beforeA = Resources::Of(a.bridge->pid()), beforeB = Resources::Of(b.bridge->pid());
    const auto start = Clock::now();
    long receivedA = a.legStats("call").bytesReceived, receivedB = b.legStats("call").bytesReceived;
    long peakA = beforeA.residentKb, peakB = beforeB.residentKb;
    while (Clock::now() - start < std::chrono::seconds(seconds - 20)) {
        Pump(a, b, 10s);
        // Audio keeps arriving both ways, every ten seconds.
        const LegStats sa = a.legStats("call"), sb = b.legStats("call");
        ASSERT_GT(sa.bytesReceived, receivedA);
        ASSERT_GT(sb.bytesReceived, receivedB);
        receivedA = sa.bytesReceived;
        receivedB = sb.bytesReceived;
        peakA = std::max(peakA, Resources::Of(a.bridge->pid()).residentKb);
        peakB = std::max(peakB, Resources::Of(b.bridge->pid()).residentKb);
    }
    std::printf("%d s call: resident memory peaks a %ld KiB, b %ld KiB\n", seconds, peakA, peakB);
    for (Side* s : {&a, &b}) {
        SCOPED_TRACE(s->name);
        BackWhereTheyWere(s == &a ? beforeA : beforeB, Resources::Of(s->bridge->pid()), 8 * 1024);
        const LegStats st = s->legStats("call");
        EXPECT_LT(st.cumulativeLost, 10) << "a clean wire loses nothing";
        EXPECT_TRUE(s->bridge->request("DestroyLeg", {"call"}).ok());
        EXPECT_EQ(s->bridge->finish(20s), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
