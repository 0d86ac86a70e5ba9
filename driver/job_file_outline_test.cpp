/*
 * Feeds small job files to outline_job_file and compares the result, the log without its prefixes
 * and the noted lines with what was worked out by hand. The value checks are then called directly,
 * with an outline made from a short text that serves to give a line number. Captures of standard
 * error live for one case, so an expected log is the whole output of that case.
 */
#include "driver/job_file_outline.hpp"

#include <gtest/gtest.h>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::without_log_prefixes;

TEST(JobFileOutline, RefusesAJobFileOfAnotherShapeNamingThePlace) {
    // The first file holds what must pass: a declaration and a comment before the root, an empty
    // element, nested ports, an unknown element, stray text and an unclosed tag after the end. In
    // several others the line blamed differs from the line where the fault shows, as 2 and 3 for
    // memory_size_mb or 2 and 4 for port_forward.
    struct CASE {
        const char* file;
        const char* log;  // "" for a file of the right shape
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<!-- job -->\n<vbox_job>\n  <os_name>Linux26</os_name>\n"
         "  <enable_network/>\n  <port_forward><host_port>80</host_port>"
         "<guest_port>80</guest_port></port_forward>\n  <colour>blue</colour> stray text\n"
         "</vbox_job>\nafter the end: <not read>",
         ""},
        // A setting left open would take the next setting for its value.
        {"<vbox_job>\n  <memory_size_mb>256\n  <enable_network/>\n</vbox_job>\n",
         " ERROR: job file vbox_job.xml line 2: <memory_size_mb> is not closed: "
         "<enable_network/> follows on line 3\n"},
        {"<vbox_job>\n  <os_name>Linux26</OS_NAME>\n</vbox_job>\n",
         " ERROR: job file vbox_job.xml line 2: <os_name> is not closed: </OS_NAME> follows on "
         "line 2\n"},
        {"<vbox_job>\n  <os_name>Linux26</os_name>\n</enable_network>\n</vbox_job>\n",
         " ERROR: job file vbox_job.xml line 3: </enable_network> closes nothing that is open\n"},
        {"<vbox_job>\n<port_forward>\n<host_port>80</host_port>\n</vbox_job>\n",
         " ERROR: job file vbox_job.xml line 2: <port_forward> is not closed: </vbox_job> "
         "follows on line 4\n"},
        {"<vbox_job>\n<port_forward><host_port>80\n<guest_port>80</guest_port>",
         " ERROR: job file vbox_job.xml line 2: <host_port> is not closed: <guest_port> "
         "follows on line 3\n"},
        {"<vbox_job>\n  <os_name>Linux26</os_name>\n",
         " ERROR: job file vbox_job.xml line 1: <vbox_job> is not closed: the file ends on "
         "line 3\n"},
        {"<vbox_job>\n  <os_name>Linux26</os_na",
         " ERROR: job file vbox_job.xml line 2: the file cannot be read from here: an item is cut "
         "off or longer than 4095 characters\n"},
        {"<job>\n</job>\n",
         " ERROR: job file vbox_job.xml line 1: the job description must begin with <vbox_job>, "
         "not <job>\n"},
        {"\n\nvbox_job\n<vbox_job></vbox_job>",
         " ERROR: job file vbox_job.xml line 3: the job description must begin with <vbox_job>, "
         "not text\n"},
        {"", " ERROR: job file vbox_job.xml line 1: the file holds no <vbox_job>\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.file);
        testing::XML_TEXT text(c.file);
        testing::STDERR_CAPTURE log;
        JOB_FILE_OUTLINE outline;
        int result = outline_job_file(text.file(), "vbox_job.xml", outline);
        // The expected log decides the expected result too: an empty one goes with 0, a message
        // with -112.
        EXPECT_EQ(result, c.log[0] == '\0' ? 0 : -112);
        EXPECT_EQ(without_log_prefixes(log.text()), c.log);
        // The file is put back where it was, for the parser.
        EXPECT_EQ(std::ftell(text.file()), 0);
    }
}

TEST(JobFileOutline, KnowsTheLineOfEachSetting) {
    testing::XML_TEXT text(
        "<vbox_job>\n<memory_size_mb>1</memory_size_mb>\n<port_forward>\n<host_port>1</host_port>"
        "\n</port_forward>\n<memory_size_mb>\n2</memory_size_mb><enable_network/>\n</vbox_job>");
    JOB_FILE_OUTLINE outline;
    ASSERT_EQ(outline_job_file(text.file(), "vbox_job.xml", outline), 0);
    EXPECT_EQ(outline.line_of("memory_size_mb"), 6) << "the later one, as the later value wins";
    EXPECT_EQ(outline.line_of("port_forward"), 3);
    EXPECT_EQ(outline.line_of("enable_network"), 7);
    EXPECT_EQ(outline.line_of("host_port"), 0) << "inside a port forward";
    EXPECT_EQ(outline.line_of("os_name"), 0);
}

TEST(JobFileOutline, MemorySizeMustBeAWholeNumberOfMegabytes) {
    testing::XML_TEXT text("<vbox_job>\n\n<memory_size_mb>x</memory_size_mb>\n</vbox_job>");
    JOB_FILE_OUTLINE named;
    ASSERT_EQ(outline_job_file(text.file(), "vbox_job.xml", named), 0);
    // 100000000 has nine digits, the most that are taken; 1000000000 has ten. Empty text fails
    // here because the outline names the setting, while the last check of this test gives the same
    // text with an outline that does not, and gets 0.
    struct CASE {
        const char* memory;
        bool number;
    } cases[] = {{"256", true},   {"100000000", true}, {"2 GB", false}, {"2048MB", false},
                 {"", false},     {"0", false},        {"0256", false}, {"-512", false},
                 {"+512", false}, {"0x100", false},    {"1e3", false},  {"1000000000", false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.memory);
        testing::STDERR_CAPTURE log;
        EXPECT_EQ(check_memory_size(c.memory, named, "job.xml"), c.number ? 0 : -112);
        EXPECT_EQ(without_log_prefixes(log.text()),
                  c.number
                      ? ""
                      : std::string(" ERROR: job file job.xml line 3: <memory_size_mb> holds '") +
                            c.memory + "', not a whole number of megabytes\n");
    }
    // A file that names no memory size leaves it to VirtualBox.
    EXPECT_EQ(check_memory_size("", JOB_FILE_OUTLINE(), "job.xml"), 0);
}

TEST(JobFileOutline, PortOutOfRangeIsLoggedAndBecomesNone) {
    testing::XML_TEXT text("<vbox_job>\n<pf_guest_port>99999</pf_guest_port></vbox_job>");
    JOB_FILE_OUTLINE outline;
    ASSERT_EQ(outline_job_file(text.file(), "vbox_job.xml", outline), 0);
    // 0 for not set and both ends of the range, 1 and 65535, stay as they are.
    for (int port : {0, 1, 80, 65535}) {
        testing::STDERR_CAPTURE log;
        int kept = port;
        check_port_setting("pf_guest_port", kept, outline, "vbox_job.xml", "no forward");
        EXPECT_EQ(kept, port);
        EXPECT_EQ(log.text(), "");
    }
    // 65536 is the first port too high. The message must show the old value, so it has to be
    // written before the port becomes 0.
    for (int port : {99999, 65536, -1}) {
        testing::STDERR_CAPTURE log;
        int checked = port;
        check_port_setting("pf_guest_port", checked, outline, "vbox_job.xml", "no forward");
        EXPECT_EQ(checked, 0);
        EXPECT_EQ(without_log_prefixes(log.text()),
                  " WARNING: job file vbox_job.xml line 2: <pf_guest_port> " +
                      std::to_string(port) + " lies outside 1 to 65535; no forward\n");
    }
}

}  // namespace
}  // namespace vmsteward
