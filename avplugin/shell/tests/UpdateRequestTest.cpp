// The update check on its own: version numbers from server text, the request only when an update
// host is configured, and an answer collected over several blocks and judged once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>

#include "FakeBrowser.h"
#include "NPBrowser.h"
#include "UpdateRequest.h"

using quorvant::util::UpdateRequest;

namespace {

TEST(UpdateRequest, VersionNumbersAreBoundedPerPart) {
    struct Case {
        const char* text;
        int number;
    };
    const Case cases[] = {
        {"", 0},
        {"2.1.3.10", 2010310},
        {"2.1.4", 2010400},
        {"2.1", 0},            // fewer than three parts: no number
        {"1.2.3.4.5", 0},      // more than four
        {"2.1.4\n", 2010400},  // a line end after the last digit
        {"99999999999.1.1", 2000010100},
        {"1.99999.1.1", 1990101},
        {"-3.1.1", 10100},
        {"a.b.c", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpdateRequest::ConvertStringToIntVersion(c.text), c.number) << c.text;
}

class UpdateCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        NPNetscapeFuncs table = fake.table();
        ASSERT_EQ(NPBrowserKeep(&table), NPERR_NO_ERROR);
        UpdateRequest::Release();
    }
    void TearDown() override {
        ::unsetenv("KV_AVPLUGIN_UPDATE_HOST");
        UpdateRequest::Release();
        NPBrowserForget();
    }
    kvtest::FakeBrowser fake;
    NPP_t npp{};
    NPP_t other{};
};

TEST_F(UpdateCheck, NothingIsAskedWithoutAnUpdateHost) {
    UpdateRequest::Instance()->Request(&npp, "PluginProcess");
    UpdateRequest::Instance()->Request(nullptr, "PluginProcess");
    EXPECT_TRUE(fake.urlRequests().empty());
    EXPECT_EQ(UpdateRequest::Instance()->requester(), nullptr);

    ::setenv("KV_AVPLUGIN_UPDATE_HOST", "updates.test", 1);
    UpdateRequest::Instance()->Request(&npp, "Google Chrome Helper EH");
    ASSERT_EQ(fake.urlRequests().size(), 1u);
    EXPECT_EQ(fake.urlRequests()[0].first, "http://updates.test/MediaPluginGIPS/update.info");
    EXPECT_EQ(fake.urlRequests()[0].second, "");
    EXPECT_EQ(UpdateRequest::Instance()->browserType(), UpdateRequest::BrowserChromeHelper);
    UpdateRequest::Instance()->Request(&npp, "firefox-bin");
    EXPECT_EQ(UpdateRequest::Instance()->browserType(), UpdateRequest::BrowserFirefox);
}

TEST_F(UpdateCheck, AnAnswerInBlocksIsJudgedOnceWhenComplete) {
    ::setenv("KV_AVPLUGIN_UPDATE_HOST", "updates.test", 1);
    UpdateRequest* check = UpdateRequest::Instance();
    check->Request(&npp, "bridge");
    testing::internal::CaptureStderr();
    check->SetAvailableVersion(&npp, "2.1.");
    check->SetAvailableVersion(&other, "9.9.9");  // not the instance that asked
    check->SetAvailableVersion(&npp, "4\n");
    EXPECT_EQ(check->availableVersion(), "2.1.4\n");
    check->StreamDone(&npp, NPRES_DONE);
    std::string alerts = testing::internal::GetCapturedStderr();
    // This test program is no bundle, so its own version is empty and any version is newer.
    EXPECT_NE(alerts.find("Available version:\t2.1.4"), std::string::npos) << alerts;
    EXPECT_EQ(alerts.find("alert:", alerts.find("alert:") + 1), std::string::npos) << "one alert only";
    // The check is over: a new one starts afresh.
    EXPECT_EQ(UpdateRequest::Instance()->requester(), nullptr);
}

TEST_F(UpdateCheck, TheRequesterEndingOrABrokenAnswerEndsTheCheck) {
    ::setenv("KV_AVPLUGIN_UPDATE_HOST", "updates.test", 1);
    UpdateRequest* check = UpdateRequest::Instance();
    check->Request(&npp, "bridge");
    UpdateRequest::InstanceGone(&npp);
    EXPECT_EQ(check->requester(), nullptr);
    check->SetAvailableVersion(&npp, "2.1.4");
    EXPECT_EQ(check->availableVersion(), "");

    check->Request(&npp, "bridge");
    check->SetAvailableVersion(&npp, "2.1.4");
    testing::internal::CaptureStderr();
    check->StreamDone(&npp, NPRES_NETWORK_ERR);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    check->Request(&npp, "bridge");
    check->SetAvailableVersion(&npp, std::string(2000, '9'));  // no version is this long
    EXPECT_EQ(check->requester(), nullptr);
}

}  // namespace
