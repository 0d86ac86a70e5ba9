// The shared child runner: output of both streams, exit status, and the deadline.
#include "testing/test_support.hpp"

#include <gtest/gtest.h>

namespace vmsteward::testing {
namespace {

TEST(TestSupport, ChildOutputAndStatus) {
    CHILD_RESULT result = run_child({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_FALSE(result.timed_out);
    // The text matches only if both streams land in one buffer in the order written.
    EXPECT_EQ(result.output, "out\nerr\n");
}

TEST(TestSupport, ChildKilledAtDeadline) {
    CHILD_OPTIONS options;
    options.deadline_seconds = 0.3;
    options.grace_seconds = 0.2;
    // An ignored SIGTERM stays ignored across exec, so sleep inherits it from the shell and only
    // SIGKILL can end the child before its 30 s are up.
    CHILD_RESULT result = run_child({"/bin/sh", "-c", "trap '' TERM; sleep 30"}, options);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
}

TEST(TestSupport, EveryPrefix) {
    std::vector<std::string> prefixes;
    for_every_prefix("abc", [&](const std::string& prefix) { prefixes.push_back(prefix); });
    // Three characters give four prefixes, shortest first, with the empty and the whole string
    // included.
    EXPECT_EQ(prefixes, (std::vector<std::string>{"", "a", "ab", "abc"}));
}

TEST(TestSupport, ScopedVariablePutsTheOldValueBack) {
    // A value inherited from the environment would be put back at the end and fail the last check.
    unsetenv("VMSTEWARD_TEST_VARIABLE");
    {
        SCOPED_VARIABLE set("VMSTEWARD_TEST_VARIABLE", "one");
        EXPECT_STREQ(std::getenv("VMSTEWARD_TEST_VARIABLE"), "one");
        {
            SCOPED_VARIABLE unset("VMSTEWARD_TEST_VARIABLE", nullptr);
            EXPECT_EQ(std::getenv("VMSTEWARD_TEST_VARIABLE"), nullptr);
        }
        EXPECT_STREQ(std::getenv("VMSTEWARD_TEST_VARIABLE"), "one");
    }
    // Absence must come back as absence: an empty value would make getenv return a non-null
    // pointer.
    EXPECT_EQ(std::getenv("VMSTEWARD_TEST_VARIABLE"), nullptr);
}

}  // namespace
}  // namespace vmsteward::testing
