#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "IceCandidateLine.h"
#include "MediaExtraAttribute.h"

using namespace quorvant::avcore;

namespace {

CQvtSmartPtr<TransportAddress> address(const char* host, uint16_t port)
{
    return (new TransportAddress(std::string(host), port, Transport::UDP))
        ->ThisPtr<TransportAddress>(true);
}

const std::vector<int> kRtpAndRtcp{1, 2};

} // namespace

TEST(CandidateLine, WriterLayout)
{
    IceCandidateLine host;
    host.foundation = "1";
    host.componentId = 1;
    host.priority = 2130706431;
    host.address = address("192.0.2.10", 50000);
    host.type = "host";
    EXPECT_EQ(MediaExtraAttribute::CreateCandidate(host)->value(),
              "1 1 udp 2130706431 192.0.2.10 50000 typ host");

    IceCandidateLine reflexive = host;
    reflexive.foundation = "2";
    reflexive.componentId = 2;
    reflexive.priority = 1694498815;
    reflexive.address = address("203.0.113.4", 61001);
    reflexive.type = "srflx";
    reflexive.relatedAddress = address("192.0.2.10", 50001);
    const auto attribute = MediaExtraAttribute::CreateCandidate(reflexive);
    EXPECT_EQ(attribute->name(), "candidate");
    EXPECT_EQ(attribute->value(),
              "2 2 udp 1694498815 203.0.113.4 61001 typ srflx raddr 192.0.2.10 rport 50001");
    EXPECT_EQ(MediaExtraAttribute::CreateIceUfrag("u")->name(), "ice-ufrag");
    EXPECT_EQ(MediaExtraAttribute::CreateIcePwd("p")->name(), "ice-pwd");
}

TEST(CandidateLine, ReaderTable)
{
    struct Case {
        std::string line;
        bool yields;
        int component;
        std::string type;
        std::string related; // host:port, empty when none
    };
    const std::vector<Case> cases = {
        {"1 1 udp 2130706431 192.0.2.10 50000 typ host", true, 1, "host", ""},
        {"2 2 UDP 1694498815 192.0.2.10 61001 typ srflx raddr 192.0.2.11 rport 50001", true, 2,
         "srflx", "192.0.2.11:50001"},
        {"3 1 udp 1 192.0.2.10 50000 xyz prflx raddr 192.0.2.11", true, 1, "prflx", ""},
        {"4 1 udp 1 192.0.2.10 50000 typ host raddr 192.0.2.11 rport 9 extra", true, 1, "host",
         "192.0.2.11:9"},
        {"1 3 udp 2130706431 192.0.2.10 50000 typ host", false, 0, "", ""},
        {"1 1 udp 2130706431 192.0.2.10 50000 typ", false, 0, "", ""},
        {"1 1 udp", false, 0, "", ""},
        {"", false, 0, "", ""},
        // A peer must not make us resolve names.
        {"1 1 udp 1 peer.example 50000 typ host", false, 0, "", ""},
        {"1 1 udp 1 192.0.2.10 50000 typ srflx raddr base.example rport 1", false, 0, "", ""},
    };
    for (const auto& c : cases) {
        const auto candidate = MediaExtraAttribute::ParseCandidate(c.line, kRtpAndRtcp);
        ASSERT_EQ(candidate != nullptr, c.yields) << c.line;
        if (!candidate)
            continue;
        EXPECT_EQ(candidate->componentId, c.component) << c.line;
        EXPECT_EQ(candidate->type, c.type) << c.line;
        EXPECT_EQ(candidate->transport.ToString(), "udp");
        EXPECT_EQ(candidate->address->GetHostAddress(), "192.0.2.10") << c.line;
        if (c.related.empty()) {
            EXPECT_FALSE(candidate->relatedAddress) << c.line;
        } else {
            ASSERT_TRUE(candidate->relatedAddress) << c.line;
            EXPECT_EQ(candidate->relatedAddress->GetHostAddress() + ":"
                          + std::to_string(candidate->relatedAddress->GetPort()),
                      c.related);
            EXPECT_EQ(candidate->relatedAddress->GetTransport().ToString(), "udp");
        }
    }
    EXPECT_EQ(MediaExtraAttribute::ParseCandidate(
                  "1 2 udp 1 192.0.2.10 50000 typ host", std::vector<int>{1}),
              nullptr);
}

TEST(CandidateLine, RoundTripAndPriorityRange)
{
    const std::string line = "9 1 udp 4294967295 198.51.100.7 65535 typ host";
    const auto candidate = MediaExtraAttribute::ParseCandidate(line, kRtpAndRtcp);
    ASSERT_TRUE(candidate);
    EXPECT_EQ(candidate->priority, 4294967295LL);
    EXPECT_EQ(candidate->foundation, "9");
    EXPECT_EQ(MediaExtraAttribute::CreateCandidate(*candidate)->value(), line);
}

TEST(CandidateLine, UnsupportedTransportsAndTypesThrow)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1  1 udp 1 192.0.2.10 5 typ host", "1 is not a currently supported Transport"},
        {"1 1 quic 1 192.0.2.10 5 typ host", "quic is not a currently supported Transport"},
        {"1 1 udp 1 192.0.2.10 5 typ relay", "relay is not a currently supported CandidateType"},
        {"1 1 udp 1 192.0.2.10 5 typ HOST", "HOST is not a currently supported CandidateType"},
    };
    for (const auto& [line, message] : cases) {
        try {
            MediaExtraAttribute::ParseCandidate(line, kRtpAndRtcp);
            ADD_FAILURE() << line;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}
