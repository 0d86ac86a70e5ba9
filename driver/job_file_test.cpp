/*
 * Takes job files the whole way from vbox_job.xml on disk to the stored settings, apart from one
 * test that calls parse_port_forward directly. Tests write the file, parse it into a PARSED and
 * mostly compare the text made by job_settings, so that a value changed by mistake shows up as
 * well as one that is missing. Lists grow with each parse into the same object, so tests that loop
 * over several files take a fresh PARSED for each. What is logged on standard error is part of the
 * expected result in many of them.
 */
#include "driver/job_file.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::read_file;
using testing::without_log_prefixes;
using testing::write_file;

// The settings one job file fills: the driver's and the machine's.
struct PARSED {
    JOB_SETTINGS settings;
    VM_CONTROLLER vm;

    int parse() { return parse_job_file(settings, vm); }
};

// Every job setting in one text, so a test sees all that changed.
std::string job_settings(const PARSED& parsed) {
    const JOB_SETTINGS& job = parsed.settings;
    const VM_CONTROLLER& vm = parsed.vm;
    std::ostringstream text;
    // Switches print as 0 or 1 and doubles with six significant digits, the stream's defaults:
    // 86400 and 900.5 come out as written, while 1234567 would read 1.23457e+06.
    text << "os_name=" << vm.os_name << "\nmemory_size_mb=" << vm.memory_size_mb
         << "\nvm_disk_controller_type=" << vm.vm_disk_controller_type
         << "\nvm_disk_controller_model=" << vm.vm_disk_controller_model
         << "\njob_duration=" << job.job_duration
         << "\nminimum_checkpoint_interval=" << job.minimum_checkpoint_interval
         << "\nfraction_done_filename=" << job.fraction_done_filename
         << "\nenable_orvo_dataformat=" << job.enable_orvo_dataformat
         << "\nenable_network=" << vm.enable_network
         << "\nenable_shared_directory=" << vm.enable_shared_directory
         << "\nenable_floppyio=" << vm.enable_floppyio
         << "\nenable_cache_disk=" << vm.enable_cache_disk
         << "\nenable_isocontextualization=" << vm.enable_isocontextualization
         << "\nenable_remotedesktop=" << vm.enable_remotedesktop
         << "\npf_guest_port=" << vm.pf_guest_port << "\npf_host_port=" << vm.pf_host_port
         << "\ncompletion_trigger_file=" << job.completion_trigger_file << "\ncopy_to_shared=";
    // Brackets mark where a name begins and ends, so a blank left on it or two names run together
    // would show.
    for (const std::string& name : job.copy_to_shared) text << "[" << name << "]";
    text << "\ntrickle_trigger_files=";
    for (const std::string& name : job.trickle_trigger_files) text << "[" << name << "]";
    text << "\nport_forwards=";
    for (const PORT_FORWARD& rule : vm.port_forwards) {
        text << "[" << rule.host_port << ">" << rule.guest_port << (rule.is_remote ? " remote" : "")
             << "]";
    }
    // The closing line break ends the port_forwards line. A test that looks for the rules with a
    // line break after them therefore matches the full list, not just its beginning.
    return text.str() + "\n";
}

// Switches come both as empty elements and with the value 1, to give the same setting. The second
// copy_to_shared has blanks around it and an escaped ampersand, and must arrive trimmed and
// decoded.
const char* const EVERY_TAG = R"(<?xml version="1.0"?>
<!-- a job of every setting -->
<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>2048</memory_size_mb>
  <vm_disk_controller_type>sata</vm_disk_controller_type>
  <vm_disk_controller_model>IntelAhci</vm_disk_controller_model>
  <job_duration>86400</job_duration>
  <minimum_checkpoint_interval>900.5</minimum_checkpoint_interval>
  <fraction_done_filename>shared/progress.txt</fraction_done_filename>
  <enable_orvo_dataformat/>
  <enable_network>1</enable_network>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_cache_disk>1</enable_cache_disk>
  <enable_isocontextualization/>
  <enable_remotedesktop/>
  <pf_guest_port>80</pf_guest_port>
  <pf_host_port>8080</pf_host_port>
  <copy_to_shared>input.dat</copy_to_shared>
  <copy_to_shared> run &amp; check.sh </copy_to_shared>
  <trickle_trigger_file>results.xml</trickle_trigger_file>
  <trickle_trigger_file>status.xml</trickle_trigger_file>
  <completion_trigger_file>done</completion_trigger_file>
  <port_forward>
    <host_port>2222</host_port>
    <guest_port>22</guest_port>
    <is_remote/>
  </port_forward>
</vbox_job>
)";

// In the order job_settings writes, which is not the order of the file: the completion trigger
// comes before the two lists.
const char* const EVERY_TAG_SETTINGS =
    "os_name=Linux26_64\nmemory_size_mb=2048\nvm_disk_controller_type=sata\n"
    "vm_disk_controller_model=IntelAhci\njob_duration=86400\n"
    "minimum_checkpoint_interval=900.5\nfraction_done_filename=shared/progress.txt\n"
    "enable_orvo_dataformat=1\nenable_network=1\nenable_shared_directory=1\n"
    "enable_floppyio=1\nenable_cache_disk=1\nenable_isocontextualization=1\n"
    "enable_remotedesktop=1\npf_guest_port=80\npf_host_port=8080\n"
    "completion_trigger_file=done\ncopy_to_shared=[input.dat][run & check.sh]\n"
    "trickle_trigger_files=[results.xml][status.xml]\nport_forwards=[2222>22 remote]\n";

// Members are made in the order they stand: vm, settings and defaults all use parsed, so they must
// follow it, and defaults is taken before a test has parsed anything.
class JobFileTest : public ::testing::Test {
  protected:
    int parse(const std::string& text) {
        write_file("vbox_job.xml", text);
        return parsed.parse();
    }
    std::string logged() { return without_log_prefixes(log.text()); }

    testing::TEMPORARY_SLOT slot;
    PARSED parsed;
    VM_CONTROLLER& vm = parsed.vm;
    JOB_SETTINGS& settings = parsed.settings;
    std::string defaults = job_settings(parsed);
    testing::STDERR_CAPTURE log;
};

TEST_F(JobFileTest, EveryTagSetsItsSettingQuietly) {
    EXPECT_EQ(parse(EVERY_TAG), 0);
    EXPECT_EQ(job_settings(parsed), EVERY_TAG_SETTINGS);
    EXPECT_EQ(logged(), "");
}

// The job files the project's pages and examples show: each one is read whole, quietly. A
// fragment (one element) is read inside a job of its own.
TEST_F(JobFileTest, DocumentedJobFilesReadQuietly) {
    std::vector<std::string> jobs = {
        read_file(VMSTEWARD_SOURCE_DIR "/examples/sample/vbox_job.xml"),
        read_file(VMSTEWARD_SOURCE_DIR "/examples/test-guest/vbox_job.xml")};
    for (const char* page : {"/docs/job-file.md", "/docs/guest.md"}) {
        std::string text = read_file(std::string(VMSTEWARD_SOURCE_DIR) + page);
        ASSERT_FALSE(text.empty()) << page;
        for (size_t at = text.find("```xml\n"); at != std::string::npos;
             at = text.find("```xml\n", at)) {
            // Moves past the opening fence, seven characters with its line break, so the body
            // starts here and the next search cannot find the same fence again.
            at += 7;
            size_t end = text.find("```", at);
            ASSERT_NE(end, std::string::npos) << page;
            std::string job = text.substr(at, end - at);
            if (job.find("<vbox_job>") == std::string::npos) {
                job.insert(0, "<vbox_job>");
                job += "</vbox_job>";
            }
            jobs.push_back(job);
        }
    }
    // The two examples alone give 2, so the pages have to yield at least three blocks; if their
    // fences were no longer found, this would fail.
    ASSERT_GE(jobs.size(), 5u);
    for (const std::string& job : jobs) {
        SCOPED_TRACE(job);
        // The fixture's capture runs through the whole test, so the text from this length on is
        // what this job logged.
        size_t log_start = log.text().size();
        PARSED fresh;
        write_file("vbox_job.xml", job);
        EXPECT_EQ(fresh.parse(), 0);
        EXPECT_EQ(without_log_prefixes(log.text().substr(log_start)), "");
        EXPECT_NE(job_settings(fresh), defaults);
    }
}

TEST_F(JobFileTest, EmptyJobGivesTheDefaults) {
    EXPECT_EQ(parse("<vbox_job></vbox_job>"), 0);
    EXPECT_EQ(job_settings(parsed), defaults);
    // The compare above holds whatever the defaults are; this pins some of them to their values.
    EXPECT_NE(defaults.find("vm_disk_controller_type=ide\nvm_disk_controller_model=PIIX4\n"
                            "job_duration=0\nminimum_checkpoint_interval=600\n"),
              std::string::npos);
}

TEST_F(JobFileTest, UnknownTagsAndStrayTextAreLoggedAndPassedOver) {
    // An unknown element is not skipped as a unit. Its start tag, text and end tag arrive as three
    // items and give three log lines, and extra/ keeps its slash.
    EXPECT_EQ(parse("<vbox_job>\n  stray words\n  <colour>blue</colour>\n"
                    "  <os_name>Linux26</os_name>\n  <extra/>\n</vbox_job>\n"),
              0);
    // One field set by hand on a fresh object: equal texts show that os_name was read and no other
    // listed setting moved.
    PARSED expected;
    expected.vm.os_name = "Linux26";
    EXPECT_EQ(job_settings(parsed), job_settings(expected));
    EXPECT_EQ(logged(),
              " parse_job_file(): unexpected text stray words\n"
              " parse_job_file(): unexpected tag colour\n"
              " parse_job_file(): unexpected text blue\n"
              " parse_job_file(): unexpected tag /colour\n"
              " parse_job_file(): unexpected tag extra/\n");
}

// A refused value leaves the setting as it was; the parts of the element arrive as items.
TEST_F(JobFileTest, RefusedValuesKeepTheDefault) {
    // 4294967297 is 2^32 + 1 and would turn into port 1 if cut to 32 bits; 1e999 is beyond the
    // range of a double. The refused text itself is in no log line, as the failed read has already
    // consumed it, so the tags are what remains to be logged.
    struct CASE {
        const char* element;
        const char* log;
    } cases[] = {
        {"<job_duration/>", " parse_job_file(): unexpected tag job_duration/\n"},
        {"<job_duration>soon</job_duration>",
         " parse_job_file(): unexpected tag job_duration\n"
         " parse_job_file(): unexpected tag /job_duration\n"},
        {"<enable_network></enable_network>", " parse_job_file(): unexpected tag enable_network\n"},
        {"<enable_network>yes</enable_network>",
         " parse_job_file(): unexpected tag enable_network\n"
         " parse_job_file(): unexpected tag /enable_network\n"},
        {"<pf_guest_port>4294967297</pf_guest_port>",
         " parse_job_file(): unexpected tag pf_guest_port\n"
         " parse_job_file(): unexpected tag /pf_guest_port\n"},
        {"<minimum_checkpoint_interval>1e999</minimum_checkpoint_interval>",
         " parse_job_file(): unexpected tag minimum_checkpoint_interval\n"
         " parse_job_file(): unexpected tag /minimum_checkpoint_interval\n"},
    };
    for (const CASE& c : cases) {
        PARSED fresh;
        testing::STDERR_CAPTURE capture;
        write_file("vbox_job.xml", std::string("<vbox_job>") + c.element + "</vbox_job>");
        EXPECT_EQ(fresh.parse(), 0) << c.element;
        EXPECT_EQ(job_settings(fresh), defaults) << c.element;
        EXPECT_EQ(without_log_prefixes(capture.text()), c.log) << c.element;
    }
}

TEST_F(JobFileTest, NumbersAndTextsKeepTheirForms) {
    // The memory size is kept as text with its blanks trimmed. The port shows that hexadecimal is
    // taken: 0x1F90 is 4096 + 3840 + 144 = 8080.
    EXPECT_EQ(parse("<vbox_job><memory_size_mb>  99999999 </memory_size_mb>"
                    "<job_duration>3600</job_duration><pf_host_port>0x1F90</pf_host_port>"
                    "<enable_floppyio>0</enable_floppyio></vbox_job>"),
              0);
    EXPECT_EQ(vm.memory_size_mb, "99999999");  // no range check here
    EXPECT_EQ(settings.job_duration, 3600);
    EXPECT_EQ(vm.pf_host_port, 8080);
    EXPECT_FALSE(vm.enable_floppyio);
}

TEST_F(JobFileTest, RepeatedSingleValuedTagLaterWins) {
    // Repeats a text, a number and a switch. The switch goes from 1 to 0, so a reader that could
    // merely turn it on would fail.
    EXPECT_EQ(parse("<vbox_job><os_name>Windows</os_name><job_duration>10</job_duration>"
                    "<enable_network>1</enable_network><completion_trigger_file>a"
                    "</completion_trigger_file><os_name>Linux</os_name><job_duration>20"
                    "</job_duration><enable_network>0</enable_network><completion_trigger_file>"
                    "b</completion_trigger_file></vbox_job>"),
              0);
    EXPECT_EQ(vm.os_name, "Linux");
    EXPECT_EQ(settings.job_duration, 20);
    EXPECT_FALSE(vm.enable_network);
    EXPECT_EQ(settings.completion_trigger_file, "b");
}

TEST_F(JobFileTest, PortForwardElements) {
    // In the long run two rules fit, from host ports 65534 and 65535. The third would need host
    // port 65536 with guest port 82, so 2000000000 - 2 = 1999999998 are reported dropped. An
    // nports of 0 or -2 gives no rule and no message, as the loop that adds them does not start.
    struct CASE {
        const char* body;
        const char* rules;
        const char* log;
    } cases[] = {
        {"<host_port>8080</host_port><guest_port>80</guest_port><nports>3</nports>",
         "[8080>80][8081>81][8082>82]", ""},
        {"<is_remote>1</is_remote><guest_port>80</guest_port><host_port>8080</host_port>",
         "[8080>80 remote]", ""},
        {"<guest_port>80</guest_port>", "", "parse_port_forward: unspecified host port\n"},
        {"<host_port>8080</host_port>", "", "parse_port_forward: unspecified guest port\n"},
        {"<host_port>8080</host_port><guest_port>0</guest_port>", "",
         "parse_port_forward: unspecified guest port\n"},
        {"<host_port>8080</host_port><guest_port>80</guest_port><nports>0</nports>", "", ""},
        {"<host_port>8080</host_port><guest_port>80</guest_port><nports>-2</nports>", "", ""},
        // The run stops at the end of the port range instead of growing without bound, and
        // says what it dropped.
        {"<host_port>65534</host_port><guest_port>80</guest_port><nports>2000000000</nports>",
         "[65534>80][65535>81]",
         "parse_port_forward: 1999999998 of 2000000000 rules dropped from host port 65536 to "
         "guest port 82 on: a port lies outside 1 to 65535\n"},
        {"<host_port>-5</host_port><guest_port>80</guest_port>", "",
         "parse_port_forward: 1 of 1 rules dropped from host port -5 to guest port 80 on: a port "
         "lies outside 1 to 65535\n"},
        {"<host_port>8080</host_port><guest_port>80</guest_port><name>web</name>", "[8080>80]",
         "parse_port_forward: unparsed name\nparse_port_forward: unparsed web\n"
         "parse_port_forward: unparsed /name\n"},
    };
    for (const CASE& c : cases) {
        PARSED fresh;
        testing::STDERR_CAPTURE capture;
        // os_name stands after the element to show that a refused port forward does not end the
        // reading.
        write_file("vbox_job.xml", std::string("<vbox_job><port_forward>") + c.body +
                                       "</port_forward><os_name>Linux26</os_name></vbox_job>");
        EXPECT_EQ(fresh.parse(), 0) << c.body;
        std::string listed = job_settings(fresh);
        EXPECT_NE(listed.find(std::string("port_forwards=") + c.rules + "\n"), std::string::npos)
            << c.body << "\n"
            << listed;
        EXPECT_EQ(fresh.vm.os_name, "Linux26") << c.body;  // the rest of the file is still read
        EXPECT_EQ(without_log_prefixes(capture.text()), c.log) << c.body;
    }
}

TEST_F(JobFileTest, PortForwardCallGivesItsResult) {
    // Called directly, since parse_job_file does not pass this result on. The reader expects the
    // scanner just past the start tag, which is what enter is for.
    testing::XML_TEXT missing("<port_forward><host_port>1</host_port></port_forward>");
    ASSERT_TRUE(missing.enter("port_forward"));
    EXPECT_EQ(parse_port_forward(vm, missing.xp), -112);
    // Both numbers are there, but the input ends before guest_port closes, so the end tag that
    // would add the rule does not come.
    testing::XML_TEXT unterminated("<port_forward><host_port>1</host_port><guest_port>2");
    ASSERT_TRUE(unterminated.enter("port_forward"));
    EXPECT_EQ(parse_port_forward(vm, unterminated.xp), -112);
    testing::XML_TEXT good(
        "<port_forward><host_port>1</host_port><guest_port>2</guest_port>"
        "</port_forward>");
    ASSERT_TRUE(good.enter("port_forward"));
    EXPECT_EQ(parse_port_forward(vm, good.xp), 0);
    // All three calls share one vm, so a single rule shows that the two refused ones added none.
    EXPECT_EQ(vm.port_forwards.size(), 1u);
}

TEST_F(JobFileTest, FilesThatAreNoJobDescription) {
    // The last text lacks just the closing bracket of its end tag, which is enough to make it
    // incomplete; the fourth shows that a declaration and a comment may come before the root.
    struct CASE {
        const char* text;
        int result;
    } cases[] = {
        {"", -112},
        {"<job></job>", -112},
        {"plain text", -112},
        {"<?xml version=\"1.0\"?><!-- c --><vbox_job></vbox_job>", 0},
        {"<vbox_job><os_name>Linux26</os_name>", -112},
        {"<vbox_job><os_name>Linux26</os_name></vbox_job", -112},
    };
    for (const CASE& c : cases) {
        PARSED fresh;
        write_file("vbox_job.xml", c.text);
        EXPECT_EQ(fresh.parse(), c.result) << c.text;
    }
}

TEST_F(JobFileTest, MissingFileIsLogged) {
    EXPECT_EQ(parsed.parse(), -108);
    EXPECT_EQ(logged(), " can't open job file vbox_job.xml\n");
}

TEST_F(JobFileTest, SoftLinkNamesTheRealFile) {
    write_file("job_1234.xml", EVERY_TAG);
    write_file("vbox_job.xml", "<soft_link>job_1234.xml</soft_link>\n");
    EXPECT_EQ(parsed.parse(), 0);
    EXPECT_EQ(job_settings(parsed), EVERY_TAG_SETTINGS);

    PARSED dangling;
    // The link itself exists, its target does not. The log must give the target's name, which
    // tells the reader what is missing.
    write_file("vbox_job.xml", "<soft_link>missing/job.xml</soft_link>\n");
    EXPECT_EQ(dangling.parse(), -108);
    EXPECT_NE(logged().find(" can't open job file missing/job.xml\n"), std::string::npos);
}

// Cut anywhere, a job file is incomplete: never a crash, and -112 until the end tag is in.
TEST_F(JobFileTest, CutAtEveryOffset) {
    std::string text = EVERY_TAG;
    // Counts up to and including the end tag. A prefix one character shorter lacks the closing
    // bracket and gives -112; from here on the result is 0, with or without the line break that
    // follows.
    size_t complete = text.find("</vbox_job>") + std::string("</vbox_job>").size();
    testing::for_every_prefix(text, [&](const std::string& prefix) {
        PARSED fresh;
        write_file("vbox_job.xml", prefix);
        int expected = prefix.size() >= complete ? 0 : -112;
        EXPECT_EQ(fresh.parse(), expected) << prefix.size();
    });
}

}  // namespace
}  // namespace vmsteward
