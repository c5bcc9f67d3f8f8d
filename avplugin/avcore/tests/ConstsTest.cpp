/*
 * Pins the exact text of shared constants, so an accidental rewording fails here.
 */
#include <gtest/gtest.h>

#include "consts.h"

using namespace quorvant::avcore;

TEST(Consts, BothLegLookupNamesShareOneText) {
    EXPECT_STREQ(ERR_NO_LEG_FOUND, "No leg found");
    // Compares addresses, not characters: equal text stored twice could fail.
    EXPECT_EQ(ERR_NO_LEG_FOUND, ERR_LEG_NOT_FOUND);
}

TEST(Consts, TextsThatPeersAndPagesSee) {
    EXPECT_STREQ(MEDIA_SRTP_PROTOCOL, "RTP/SAVP");
    EXPECT_STREQ(ATTRIBUTR_NAME_ORIGIP, "origIP");
    EXPECT_STREQ(ERR_VIDEO_DOES_NOT_INIT_YET, "Video subsystem doesn't initialized yet");
    EXPECT_STREQ(BACK_SLASH, "/");
    EXPECT_STREQ(REMOTE_IP_DEFAULT, "8.8.8.8");
}
