/*
 * Parses session descriptions with debug logging switched on, then reads the log file back and
 * searches its text. The fixture points the process-wide log at a temporary file before each test
 * and turns logging off afterwards. One test checks what is kept out of the log, the other that
 * each parse failure leaves its cause there.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "IceLog.h"
#include "SessionDesc.h"

using namespace quorvant::avcore;

namespace {

class PluginLog : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time apart. Tests within one
        // process share this path, which is why TearDown deletes the file.
        m_path = "/tmp/avcore-log-" + std::to_string(getpid()) + ".log";
        IceLog::Instance().SetFileName(m_path);
        IceLog::Instance().SetLevel(IceLogLevel::Debug);
    }
    void TearDown() override {
        IceLog::Instance().SetLevel(IceLogLevel::None);
        std::remove(m_path.c_str());
    }
    std::string contents() const {
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string m_path;
};

}  // namespace

TEST_F(PluginLog, ReceivedKeysStayOutOfTheLog) {
    const std::string key = "MDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1ub3BxcnN0";
    const auto description =
        SessionDesc::fromString(nullptr,
                                "<sdp><media protocol=\"RTP/AVP\" ip=\"192.0.2.1:1\"><attr name=\"crypto\">"
                                "1 AES_CM_128_HMAC_SHA1_80 inline:" +
                                    key + "</attr></media></sdp>",
                                SDP_FORMAT_XML);
    ASSERT_TRUE(description->mediaFor(MEDIA_TYPE_AUDIO)->isEnableSRTP());
    // The forty base64 characters of the key carry 30 bytes, hence the expected len=30. Suite and
    // length may be logged, the key in neither form.
    const std::string log = contents();
    EXPECT_NE(log.find("crypto suite=AES_CM_128_HMAC_SHA1_80 len=30"), std::string::npos) << log;
    EXPECT_EQ(log.find(key), std::string::npos) << log;
    EXPECT_EQ(log.find("0123456789abcdefghijklmnopqrst"), std::string::npos) << log;
}

TEST_F(PluginLog, ParseFailuresNameTheirCause) {
    // The first text never closes its sdp element, so the XML itself is bad; the second is well
    // formed but has an unknown media type. Both throw the same exception type, so only the log
    // tells them apart.
    EXPECT_THROW(SessionDesc::fromString(nullptr, "<sdp><media/>", SDP_FORMAT_XML), sdp_parsing_exception);
    EXPECT_THROW(
        SessionDesc::fromString(nullptr, "<sdp><media media=\"x\" ip=\"1.2.3.4\"/></sdp>", SDP_FORMAT_XML),
        sdp_parsing_exception);
    const std::string log = contents();
    EXPECT_NE(log.find("plugin] SDP parsing ticpp exception: "), std::string::npos) << log;
    EXPECT_NE(log.find("plugin] SDP parsing exception: Invalid media type"), std::string::npos) << log;
}
