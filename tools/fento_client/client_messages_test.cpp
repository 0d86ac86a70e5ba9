#include "tools/fento_client/client_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vmsteward {
namespace {

TEST(ClientMessages, HeartbeatCarriesOnlyWhatIsOn) {
    struct CASE {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in reading order
        bool heartbeat;
        double wss, max_wss;
        bool network_suspended;
        const char* expected;
    } cases[] = {
        {true, 0, 0, false, "<heartbeat/>"},
        {true, 2e9, 4e9, false, "<heartbeat/><wss>2000000000</wss><max_wss>4000000000</max_wss>"},
        {true, 0, 0, true, "<heartbeat/><suspend_network/>"},
        // Stopped heartbeats still pass on the network state, which the program resets
        // with every message that lacks it.
        {false, 0, 0, true, "<suspend_network/>"},
        {false, 0, 0, false, ""},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(heartbeat_message(c.heartbeat, c.wss, c.max_wss, c.network_suspended),
                  c.expected);
    }
}

// The sample lacks bytes_sent, to show that an optional element may be absent. Its numbers, such
// as 1.25e+01 = 12.5, are exact in binary, so EXPECT_EQ can compare doubles.
TEST(ClientMessages, StatusMessageIsReadAndDescribed) {
    const std::string text =
        "<current_cpu_time>1.250000e+01</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+01</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n"
        "<other_pid>4321</other_pid>\n"
        "<bytes_received>2048.000000</bytes_received>\n";
    STATUS_VALUES values;
    ASSERT_TRUE(parse_status_message(text, values));
    EXPECT_EQ(values.current_cpu_time, 12.5);
    EXPECT_EQ(values.checkpoint_cpu_time, 10);
    EXPECT_EQ(values.fraction_done, 0.5);
    EXPECT_EQ(values.other_pid, 4321);
    EXPECT_EQ(values.bytes_sent, 0);
    EXPECT_EQ(values.bytes_received, 2048);
    // The description keeps the digits as sent, and the newlines between elements become single
    // spaces.
    EXPECT_EQ(describe_elements(text),
              "current_cpu_time=1.250000e+01 checkpoint_cpu_time=1.000000e+01 "
              "fraction_done=5.000000e-01 other_pid=4321 bytes_received=2048.000000");

    STATUS_VALUES untouched;
    // 0.25 differs from the default 0, so both an overwrite and a reset by the failed parse would
    // show.
    untouched.fraction_done = 0.25;
    EXPECT_FALSE(parse_status_message("<current_cpu_time>1</current_cpu_time>", untouched));
    EXPECT_EQ(untouched.fraction_done, 0.25);
}

// The rows take each path of describe_elements: an empty element, loose text before a tag, a tag
// that is never closed, control bytes inside a value, a lone closing tag, a lone "<" and empty
// input.
TEST(ClientMessages, OddTextStaysOnOneHarmlessLine) {
    struct CASE {
        const char* text;
        const char* expected;
    } cases[] = {
        {"<heartbeat/>", "<heartbeat/>"},
        {"loose text<a>1</a>", "loose text a=1"},
        {"<a>unclosed", "<a> unclosed"},
        {"<a>x\x1b[2J\ny</a>", "a=x\\x1b[2J\\ny"},
        {"</a>", "</a>"},
        {"<", "<"},
        {"", ""},
    };
    for (const CASE& c : cases) EXPECT_EQ(describe_elements(c.text), c.expected) << c.text;
    EXPECT_EQ(printable("a\tb\\c\x7f\x01"), "a\\tb\\\\c\\x7f\\x01");
}

// The newline after the variety line is dropped while the one inside the message is escaped. An
// empty message is still accepted.
TEST(ClientMessages, TrickleFileShowsVarietyAndMessage) {
    EXPECT_EQ(describe_trickle_file("<variety>progress</variety>\n<p>1</p>\nend"),
              "variety=progress message=<p>1</p>\\nend");
    EXPECT_EQ(describe_trickle_file("<variety>v</variety>\n"), "variety=v message=");
    EXPECT_EQ(describe_trickle_file("garbage\n"), "no variety line; content=garbage\\n");
}

TEST(ClientMessages, TemporaryExitFileLines) {
    struct CASE {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in reading order
        const char* content;
        bool valid;
        int delay;
        const char* reason;
        bool notice;
    } cases[] = {
        {"86400\n", true, 86400, "", false},
        {"600\nWaiting to acquire lock\n", true, 600, "Waiting to acquire lock", false},
        {"86400\nIncompatible configuration detected.\nnotice\n", true, 86400,
         "Incompatible configuration detected.", true},
        {"60", true, 60, "", false},
        {"soon\nwhy\n", false, 0, "why", false},
        {"", false, 0, "", false},
    };
    for (const CASE& c : cases) {
        TEMPORARY_EXIT request;
        EXPECT_EQ(parse_temporary_exit(c.content, request), c.valid) << c.content;
        EXPECT_EQ(request.delay, c.delay) << c.content;
        EXPECT_EQ(request.reason, c.reason) << c.content;
        EXPECT_EQ(request.notice, c.notice) << c.content;
    }
}

}  // namespace
}  // namespace vmsteward
