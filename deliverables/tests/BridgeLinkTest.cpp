// The driver's link to a bridge: a bridge that ends while the driver writes to it is reported as a
// bridge that stopped reading, not the end of the driver by SIGPIPE.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "BridgeLink.h"

namespace {

using namespace std::chrono_literals;

TEST(BridgeLink, ABridgeThatEndedIsAnErrorToWriteToNotTheDriversEnd) {
    // A stand-in bridge: READY, then it closes its input and ends.
    kvdriver::BridgeLink link("gone", "kv-stand-in", {}, {"sh", "-c", "echo READY; exec <&-; exit 0"});
    link.start(10s);
    // More than a pipe holds, so the write meets the closed end whatever the pipe buffers.
    EXPECT_THROW(link.sendUnread(std::string(1 << 20, 'x')), kvdriver::BridgeError);
    sigset_t pending;
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0) << "the signal the write raised was taken away";
    struct sigaction now {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "left as it was for the driver and its bridges";
}

}  // namespace
