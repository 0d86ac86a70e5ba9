/*
 * Checks the message readers and formatters against literal texts, mostly as tables of cases that
 * one loop walks through. The reader tests compare the whole set of flags for each text, so a
 * keyword that sets a wrong flag fails just like one that is missed. The formatter tests write
 * into a local buffer and compare exact text, including the point where a short buffer cuts it.
 * The loops stream the case's own text into a failure, because the failing line is the same for
 * every row.
 */
#include "runtime/messages.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace vmsteward {
namespace {

TEST(ControlMessage, EveryKeywordPresentIsFound) {
    struct CASE {
        const char* text;
        // Flags that a row does not name keep their default of false, so {} expects a message
        // without any request.
        CONTROL_MESSAGE expected;
    } cases[] = {
        {"", {}},
        {"<suspend/>", {.suspend = true}},
        {"<resume/>", {.resume = true}},
        {"xx<quit/>yy", {.quit = true}},
        {"<abort/>", {.abort = true}},
        {"<reread_app_info/>", {.reread_app_info = true}},
        {"<network_available/>", {.network_available = true}},
        {"<suspend/>\n<quit/>\n", {.suspend = true, .quit = true}},
        {"<resume/><suspend/>", {.suspend = true, .resume = true}},
        // Near misses: the readers do not parse XML, but the keyword must be there whole.
        {"<suspend />", {}},
        {"<quit>", {}},
        {"<SUSPEND/>", {}},
    };
    for (const CASE& c : cases) {
        // The order of keywords in the text must not matter: "<resume/><suspend/>" has to set both
        // flags and leave the other four false.
        CONTROL_MESSAGE m = read_control_message(c.text);
        EXPECT_EQ(m.suspend, c.expected.suspend) << c.text;
        EXPECT_EQ(m.resume, c.expected.resume) << c.text;
        EXPECT_EQ(m.quit, c.expected.quit) << c.text;
        EXPECT_EQ(m.abort, c.expected.abort) << c.text;
        EXPECT_EQ(m.reread_app_info, c.expected.reread_app_info) << c.text;
        EXPECT_EQ(m.network_available, c.expected.network_available) << c.text;
    }
}

TEST(HeartbeatMessage, NumbersAndFlagsAreReadWhereValid) {
    struct CASE {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in reading order
        const char* text;
        bool heartbeat;
        // False for text that is no number, for "inf" and "nan", for 1e999, which is beyond the
        // range of a double, and for an element with nothing after its tag.
        bool has_wss;
        double wss;
        bool has_max_wss;
        double max_wss;
        // A bare element counts as true, with or without a space before the slash, and so does
        // nonzero content such as 7. Content 0 reads the same as an absent element.
        bool suspend_network;
    } cases[] = {
        {"<heartbeat/>", true, false, 0, false, 0, false},
        {"<heartbeat/><wss>1.5e9</wss><max_wss>2e9</max_wss>", true, true, 1.5e9, true, 2e9, false},
        {"<wss>  123</wss>", false, true, 123, false, 0, false},
        {"<wss>abc</wss>", false, false, 0, false, 0, false},
        {"<wss>inf</wss><max_wss>nan</max_wss>", false, false, 0, false, 0, false},
        {"<wss>1e999</wss>", false, false, 0, false, 0, false},
        {"<wss>", false, false, 0, false, 0, false},
        {"<heartbeat/><suspend_network/>", true, false, 0, false, 0, true},
        {"<suspend_network />", false, false, 0, false, 0, true},
        {"<suspend_network>1</suspend_network>", false, false, 0, false, 0, true},
        {"<suspend_network>0</suspend_network>", false, false, 0, false, 0, false},
        {"<suspend_network>7</suspend_network>", false, false, 0, false, 0, true},
    };
    for (const CASE& c : cases) {
        HEARTBEAT_MESSAGE m = read_heartbeat_message(c.text);
        EXPECT_EQ(m.heartbeat, c.heartbeat) << c.text;
        EXPECT_EQ(m.has_wss, c.has_wss) << c.text;
        // A value has meaning only beside its flag, so the 0 in rows without a number is a filler
        // that is not compared.
        if (c.has_wss) {
            EXPECT_EQ(m.wss, c.wss) << c.text;
        }
        EXPECT_EQ(m.has_max_wss, c.has_max_wss) << c.text;
        if (c.has_max_wss) {
            EXPECT_EQ(m.max_wss, c.max_wss) << c.text;
        }
        EXPECT_EQ(m.suspend_network, c.suspend_network) << c.text;
    }
}

TEST(StatusMessage, OptionalLinesAppearOnlyWhenNonzero) {
    // What the fixed arguments 125, 100 and 0.5 give in exponent form; every row starts with these
    // three lines.
    const std::string times =
        "<current_cpu_time>1.250000e+02</current_cpu_time>\n"
        "<checkpoint_cpu_time>1.000000e+02</checkpoint_cpu_time>\n"
        "<fraction_done>5.000000e-01</fraction_done>\n";
    struct CASE {
        int other_pid;
        double bytes_sent;
        double bytes_received;
        // Optional lines in their fixed order: pid, sent, received. NaN compares unequal to zero,
        // so its row expects a line.
        std::string tail;
    } cases[] = {
        {0, 0, 0, ""},
        {4321, 0, 0, "<other_pid>4321</other_pid>\n"},
        {0, 1024, 0, "<bytes_sent>1024.000000</bytes_sent>\n"},
        {0, 0, 2.5, "<bytes_received>2.500000</bytes_received>\n"},
        {17, 1, 2,
         "<other_pid>17</other_pid>\n<bytes_sent>1.000000</bytes_sent>\n"
         "<bytes_received>2.000000</bytes_received>\n"},
        {0, NAN, 0, "<bytes_sent>nan</bytes_sent>\n"},
    };
    for (const CASE& c : cases) {
        char buffer[1024];
        format_status_message(buffer, sizeof(buffer), c.other_pid, 125, 100, 0.5, c.bytes_sent,
                              c.bytes_received);
        EXPECT_EQ(std::string(buffer), times + c.tail) << c.tail;
    }
}

TEST(StatusMessage, HugeValuesStayWithinTheBuffer) {
    char buffer[1024];
    // In plain decimal form 1e308 has 309 digits before the point, so the two byte counts alone
    // take more than 600 characters.
    format_status_message(buffer, sizeof(buffer), 1, 1e300, 1e300, 1, 1e308, 1e308);
    std::string text(buffer);
    EXPECT_LE(text.size(), 1023u);
    // A reverse search limited to position 0 can match only at the start, which makes this a
    // prefix check.
    EXPECT_EQ(text.rfind("<current_cpu_time>1.000000e+300</current_cpu_time>\n", 0), 0u);
    char small[64];
    // 64 bytes leave 63 for text: the first line takes 50 with its newline, and 13 characters of
    // the second follow.
    format_status_message(small, sizeof(small), 1, 1, 1, 1, 1, 1);
    EXPECT_EQ(std::string(small),
              "<current_cpu_time>1.000000e+00</current_cpu_time>\n<checkpoint_c");
}

TEST(GraphicsMessages, OneAddressPerMessageWithoutNewline) {
    char buffer[1024];
    // Comparing the returned pointer also checks that the function hands back the start of the
    // text.
    EXPECT_STREQ(format_web_graphics_message(buffer, sizeof(buffer), "http://localhost:8080"),
                 "<web_graphics_url>http://localhost:8080</web_graphics_url>");
    EXPECT_STREQ(format_remote_desktop_message(buffer, sizeof(buffer), "localhost:5901"),
                 "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
}

}  // namespace
}  // namespace vmsteward
