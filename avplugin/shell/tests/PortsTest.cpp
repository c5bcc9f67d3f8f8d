// The RTP port range, its rotation and the pool of ports given back, and the codec orders and
// lists.
#include <gtest/gtest.h>

#include <vector>

#include "GIPSAV.h"

namespace {

// Drives the port range, the port pool and the codec settings of a GIPSAV object through its
// public calls. One object serves the whole suite, so what a test sets is still there for the
// next. SetUp puts back only the range 50000 to 50100 with rotation on; a test has to empty or
// overwrite whatever else it depends on.
class FacadePorts : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { s_av = new GIPSAV(); }
    static void TearDownTestSuite() {
        delete s_av;
        s_av = nullptr;
    }
    void SetUp() override { s_av->setPortRange(50000, 50100, true); }
    static GIPSAV* s_av;
};
GIPSAV* FacadePorts::s_av = nullptr;

TEST_F(FacadePorts, RangeIsEvenWithinLimitsAndAtLeast64Wide) {
    struct Row {
        int min, max;
        uint16_t wantMin, wantMax;
    };
    // An odd bound drops to the even port below, a minimum under 1024 rises to 1024, and a maximum
    // less than 64 above the minimum moves up: 100..200 gives 1024 and 1024 + 64 = 1088. Near the
    // top the minimum gives way instead, so 65535..0 ends as 65470..65534.
    const Row rows[] = {
        {100, 200, 1024, 1088},       {50001, 50010, 50000, 50064}, {65535, 0, 65470, 65534},
        {50000, 50100, 50000, 50100}, {3000, 2000, 3000, 3064},     {40001, 45001, 40000, 45000},
    };
    for (const Row& row : rows) {
        s_av->setPortRange(static_cast<uint16_t>(row.min), static_cast<uint16_t>(row.max), true);
        EXPECT_EQ(s_av->GetMinPort(), row.wantMin) << row.min << ".." << row.max;
        EXPECT_EQ(s_av->GetMaxPort(), row.wantMax) << row.min << ".." << row.max;
    }
}

TEST_F(FacadePorts, RotationWalksTheRangeInPairsAndWraps) {
    s_av->setPortRange(50000, 50064, true);
    std::vector<uint16_t> ports;
    // 50000 to 50064 in steps of two is 33 ports, so index 32 is the maximum and index 33 the
    // first repeat.
    for (int i = 0; i < 34; ++i) ports.push_back(s_av->getNextPort());
    EXPECT_EQ(ports[0], 50000);
    EXPECT_EQ(ports[1], 50002);
    EXPECT_EQ(ports[32], 50064) << "the maximum itself is handed out";
    EXPECT_EQ(ports[33], 50000) << "the 34th call starts again";

    s_av->setPortRange(65535, 0, true);
    uint16_t last = 0;
    for (int i = 0; i < 33; ++i) last = s_av->getNextPort();
    EXPECT_EQ(last, 65534);
    // 65534 + 2 does not fit in uint16_t and would become 0, which a check against the maximum
    // made afterwards would let through.
    EXPECT_EQ(s_av->getNextPort(), 65470) << "no 16-bit wrap-around past 65534";

    s_av->setPortRange(50000, 50100, false);
    EXPECT_EQ(s_av->getNextPort(), 50000);
    EXPECT_EQ(s_av->getNextPort(), 50000) << "without rotation every call gives the minimum";
}

TEST_F(FacadePorts, NarrowingTheRangePullsTheNextPortIn) {
    s_av->setPortRange(50000, 50100, true);
    // Wherever forty calls leave the rotation, it stands above the new maximum 40064, so it has to
    // fall back to the new minimum.
    for (int i = 0; i < 40; ++i) s_av->getNextPort();
    s_av->setPortRange(40000, 40064, true);
    EXPECT_EQ(s_av->getNextPort(), 40000);
}

TEST_F(FacadePorts, PoolKeepsGivenBackPortsSortedOnce) {
    s_av->setPortRange(50000, 50100, false);
    s_av->addUnusedPort(50010);
    s_av->addUnusedPort(50002);
    s_av->addUnusedPort(50010);
    s_av->addUnusedPort(0);
    s_av->setPortRange(50000, 50100, true);
    EXPECT_EQ(s_av->getNextUnusedPort(), 0) << "busy pool is not used while rotating";
    s_av->setPortRange(50000, 50100, false);
    EXPECT_EQ(s_av->getNextUnusedPort(), 50002);
    EXPECT_EQ(s_av->getNextUnusedPort(), 50010);
    // Had the 0 been stored, it would have come out first; a second 50010 would show up here in
    // place of the 0 that means an empty pool.
    EXPECT_EQ(s_av->getNextUnusedPort(), 0);
}

TEST_F(FacadePorts, CodecOrders) {
    quorvant::avcore::PayloadOrder order;
    s_av->setCodecOrder("audio", "0,8,");
    s_av->getCodecOrder(0, order);
    // An item that is no number reads as 0: the trailing comma leaves an empty third item here,
    // and the x below becomes the first 0.
    EXPECT_EQ(order, (quorvant::avcore::PayloadOrder{0, 8, 0}));
    s_av->setCodecOrder("video", "x,96");
    s_av->getCodecOrder(1, order);
    EXPECT_EQ(order, (quorvant::avcore::PayloadOrder{0, 96}));

    auto message = [](auto&& call) {
        try {
            call();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(message([] { s_av->setCodecOrder("", ""); }), "Media type is empty");
    EXPECT_EQ(message([] { s_av->setCodecOrder("audio", ""); }), "CodecList is empty");
    EXPECT_EQ(message([] { s_av->setCodecOrder("text", "0"); }), "Invalid media type");
}

TEST_F(FacadePorts, AvailableAudioCodecsAsAnnounced) {
    auto codecs = s_av->availableCodecs(0);
    ASSERT_FALSE(codecs.empty());
    bool sawG722 = false, sawTelephoneEvent = false;
    std::vector<int> payloads;
    for (const auto& codec : codecs) {
        payloads.push_back(codec->payload);
        if (codec->name == "G722") {
            sawG722 = true;
            EXPECT_EQ(codec->rate, 8000) << "G.722 is announced at 8000 Hz";
        }
        if (codec->name == "telephone-event") {
            sawTelephoneEvent = true;
            EXPECT_EQ(codec->payload, 101);
        }
    }
    EXPECT_TRUE(sawG722);
    EXPECT_TRUE(sawTelephoneEvent);
    // adjacent_find compares neighbours only, so the copied payload types are sorted first; codecs
    // itself keeps its order for the index check below.
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(std::adjacent_find(payloads.begin(), payloads.end()), payloads.end())
        << "no payload type twice";
    int index = 0;
    for (const auto& codec : codecs) EXPECT_EQ(codec->index, index++) << "engine order and index";
}

TEST_F(FacadePorts, AvailableVideoCodecsWithoutRedundancyCodecs) {
    auto codecs = s_av->availableCodecs(1);
    ASSERT_FALSE(codecs.empty());
    for (const auto& codec : codecs) {
        EXPECT_NE(codec->name, "RED");
        EXPECT_NE(codec->name, "ULPFEC");
        EXPECT_EQ(codec->rate, 90000);
    }
}

}  // namespace
