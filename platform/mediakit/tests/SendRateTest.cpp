// The send rate's arithmetic: what a picture needs, the ceilings, and loss adaptation down and up.
#include "video/SendRate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using kv::mediakit::video::SendRate;

// The absolute checks allow a tolerance, so the fitting formula may be tuned a little without
// breaking them; the table below then replays sequences of calls and checks the target after each
// one.
TEST(SendRate, FitsThePictureAndFollowsCeilingsAndReports) {
    EXPECT_NEAR(SendRate::fitted(1280, 720, 30), 2500, 100);
    EXPECT_NEAR(SendRate::fitted(640, 480, 30), 1100, 50);
    EXPECT_NEAR(SendRate::fitted(352, 288, 30), 480, 30);
    EXPECT_NEAR(SendRate::fitted(176, 144, 15), 100, 10);
    EXPECT_LT(SendRate::fitted(1280, 720, 15), SendRate::fitted(1280, 720, 30));

    // One call on the sender and the target it must leave. What a, b and c mean depends on the
    // call, and unused ones are written as 0 because target comes last in the braces.
    struct Step {
        enum What { Codec, Picture, Peer, Adapt, Report } what;
        unsigned a = 0, b = 0, c = 0;
        unsigned target;  // after the step
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    // Taken from the function itself so the steps hold exact values. The check above keeps it
    // within 450 to 510, which the cases rely on: 200, 250 and 320 lie below it, 3000 above, and
    // two halvings still stay over the minimum of 100.
    const unsigned cif = SendRate::fitted(352, 288, 30);
    const std::vector<Case> cases = {
        {"no start rate: what the picture needs",
         {{Step::Codec, 0, 0, 30, 300}, {Step::Picture, 352, 288, 30, cif}}},
        {"a start rate within it", {{Step::Codec, 200, 0, 30, 200}, {Step::Picture, 352, 288, 30, 200}}},
        {"a start rate above it", {{Step::Codec, 3000, 0, 30, 3000}, {Step::Picture, 352, 288, 30, cif}}},
        {"the codec's maximum", {{Step::Codec, 0, 250, 30, 250}, {Step::Picture, 352, 288, 30, 250}}},
        {"TMMBR caps and lifts",
         {{Step::Codec, 0, 0, 30, 300},
          {Step::Picture, 352, 288, 30, cif},
          {Step::Peer, 100, 0, 0, 100},
          {Step::Peer, 0, 0, 0, cif}}},
        {"reports change nothing without adaptation",
         {{Step::Codec, 0, 0, 30, 300}, {Step::Picture, 352, 288, 30, cif}, {Step::Report, 128, 0, 0, cif}}},
        {"a quarter lost: down by an eighth of what went out, then up by 8% a clean report",
         {{Step::Codec, 0, 0, 30, 300},
          {Step::Picture, 352, 288, 30, cif},
          {Step::Adapt, 1, 0, 0, cif},
          {Step::Report, 64, 320, 0, 280},
          {Step::Report, 64, 0, 0, 245},
          {Step::Report, 15, 0, 0, 245},
          {Step::Report, 0, 0, 0, 265},
          {Step::Report, 0, 0, 0, 287}}},
        {"never below the codec's minimum",
         {{Step::Codec, 0, 0, 100, 300},
          {Step::Picture, 352, 288, 30, cif},
          {Step::Adapt, 1, 0, 0, cif},
          {Step::Report, 255, 0, 0, cif * 257 / 512},
          {Step::Report, 255, 0, 0, cif * 257 / 512 * 257 / 512},
          {Step::Report, 255, 0, 0, 100}}},
        {"clean reports rise no higher than the picture needs",
         {{Step::Codec, 0, 0, 30, 300},
          {Step::Picture, 352, 288, 30, cif},
          {Step::Adapt, 1, 0, 0, cif},
          {Step::Report, 0, 0, 0, cif}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh for each case but kept across its steps, so every expected target builds on the
        // calls before it.
        SendRate rate;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            switch (s.what) {
                case Step::Codec:
                    // Start rate, maximum, minimum. A start of 0 gives 300 until a picture is set,
                    // and a maximum of 0 sets no cap.
                    rate.setCodec(s.a, s.b, s.c);
                    break;
                case Step::Picture:
                    rate.setPicture(s.a, s.b, s.c);
                    break;
                case Step::Peer:
                    rate.setPeerLimit(s.a);
                    // A limit of 0 lifts the cap: without adaptation the target goes from 100
                    // straight back to the picture's rate.
                    break;
                case Step::Adapt:
                    rate.setAdaptation(s.a != 0);
                    break;
                case Step::Report:
                    // Loss in 256ths, then the rate that went out, where 0 means the cut starts
                    // from the current target. Loss of 64 takes off 64/512: 320 becomes 280, then
                    // 280 becomes 245. Loss of 15 holds; clean reports round up, 264.6 to 265.
                    rate.onReport(uint8_t(s.a), s.b);
                    break;
            }
            EXPECT_EQ(rate.target(), s.target) << "step " << i;
            // Checked after every step, so it must also hold before a picture is set, when a start
            // rate of 3000 stands.
            EXPECT_LE(rate.target(), rate.ceiling()) << "step " << i;
        }
    }
}
