// The shared child runner (output of both streams, exit status, the deadline), the scoped
// variable and the fake clock.
#include "testing/test_support.hpp"

#include <gtest/gtest.h>

namespace vmsteward::testing {
namespace {

TEST(TestSupport, ChildOutputAndStatus) {
    // Both streams share one pipe and the shell writes them one after the other, so the captured
    // order is fixed.
    CHILD_RESULT result = run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.output, "out\nerr\n");
}

TEST(TestSupport, ChildKilledAtDeadline) {
    CHILD_OPTIONS options;
    options.deadline_seconds = 0.3;
    options.grace_seconds = 0.2;
    // An ignored signal stays ignored across exec, so neither the shell nor sleep reacts to the
    // two SIGTERMs. They start at 0.3 s, 0.2 s apart; after another 0.2 s of grace the group gets
    // SIGKILL.
    CHILD_RESULT result = run_child({"/bin/sh", "-c", "trap '' TERM; sleep 30"}, options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
}

TEST(TestSupport, EveryPrefix) {
    std::vector<std::string> prefixes;
    for_every_prefix("abc", [&](const std::string& prefix) { prefixes.push_back(prefix); });
    EXPECT_EQ(prefixes, (std::vector<std::string>{"", "a", "ab", "abc"}));
}

TEST(TestSupport, ScopedVariablePutsTheOldValueBack) {
    // Clears any inherited value, since the last expectation needs the outer object to find
    // nothing to put back.
    unsetenv("VMSTEWARD_TEST_VARIABLE");
    {
        SCOPED_VARIABLE set("VMSTEWARD_TEST_VARIABLE", "one");
        EXPECT_STREQ(std::getenv("VMSTEWARD_TEST_VARIABLE"), "one");
        {
            // Saves "one" before unsetting, so the inner scope's end sets it again.
            SCOPED_VARIABLE unset("VMSTEWARD_TEST_VARIABLE", nullptr);
            EXPECT_EQ(std::getenv("VMSTEWARD_TEST_VARIABLE"), nullptr);
        }
        EXPECT_STREQ(std::getenv("VMSTEWARD_TEST_VARIABLE"), "one");
    }
    EXPECT_EQ(std::getenv("VMSTEWARD_TEST_VARIABLE"), nullptr);
}

// The wall clock set by the volunteer moves no deadline; every sleep is kept, in order.
TEST(FakeClock, SleepsMoveBothClocksAWallClockSetMovesOne) {
    FAKE_CLOCK clock(1000);
    std::vector<double> seen;
    clock.on_sleep = [&](double now) { seen.push_back(now); };
    current_clock().sleep(2);
    current_clock().sleep(0);
    current_clock().sleep(-1);
    clock.move_wall_clock(-3600);
    current_clock().sleep(0.5);
    // Zero and negative lengths are recorded as given but move no time, so the total below is 2 +
    // 0.5.
    EXPECT_EQ(clock.sleep_lengths(), (std::vector<double>{2, 0, -1, 0.5}));
    // The callback sees the time after each sleep, on the monotonic clock: the last value lacks
    // the -3600.
    EXPECT_EQ(seen, (std::vector<double>{1002, 1002, 1002, 1002.5}));
    EXPECT_EQ(clock.slept(), 2.5);
    EXPECT_EQ(current_clock().monotonic(), 1002.5);
    EXPECT_EQ(current_clock().now(), 1002.5 - 3600);
    clock.advance(10);
    // Sets an absolute time: 1012.5 after the advance becomes 2000.
    clock.set(2000);
    EXPECT_EQ(clock.monotonic(), 2000);
    EXPECT_EQ(clock.now(), 2000 - 3600) << "set keeps the wall clock's offset";
    EXPECT_EQ(clock.sleeps(), 4) << "moving the clock is no sleep";
}

}  // namespace
}  // namespace vmsteward::testing
