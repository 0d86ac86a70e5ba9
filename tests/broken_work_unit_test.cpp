// Work units a project gets wrong first, each run whole: the job ends before any machine is
// made, with the line that names the fault (the tag and its line in the job file, or the
// missing file), and no machine is left in VirtualBox. A port out of range is logged and
// passed over: that job runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/slot.hpp"

namespace vmsteward::scenarios {
namespace {

// Initialising this constant makes the call before main, so the clock is declared before
// GoogleTest runs a test. The string repeats the fixture's name, so a rename has to reach both.
const bool CLOCK_DECLARED = declare_job_clock("BrokenWorkUnit", "*", JOB_CLOCK::libfaketime);

// Written into the slot as the content of vm_image.vdi: a short script stands where a real disk
// image would be.
const char* const GUEST = "log guest up\nrun 20\npoweroff\n";

std::string job(const std::string& settings) {
    return "<vbox_job>\n  <os_name>Linux26</os_name>\n" + settings + "</vbox_job>\n";
}

struct BROKEN_UNIT {
    const char* name;
    std::string job;
    // A row that leaves this out gets a usable image, so its only fault is the one it sets up; an
    // explicit {} leaves the slot without one.
    std::vector<std::pair<std::string, std::string>> files = {{"vm_image.vdi", GUEST}};
    std::vector<std::string> program;  // vmsteward's words
    // Kept as the full negative code, because the log shows it whole while the exit status carries
    // only its low byte.
    int status;                        // fento_finish's, 0 for a job that runs
    std::vector<std::string> log;      // in this order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BROKEN_UNIT; without it a failure would print the row as raw bytes.
void PrintTo(const BROKEN_UNIT& row, std::ostream* out) {
    *out << row.name;
}

class BrokenWorkUnit : public ::testing::TestWithParam<BROKEN_UNIT> {};

TEST_P(BrokenWorkUnit, EndsBeforeAnyMachineNamingTheFault) {
    const BROKEN_UNIT& row = GetParam();
    if (!testing::path_exists(VMSTEWARD_FAKETIME_LIB)) GTEST_SKIP() << "libfaketime missing";
    SLOT slot;
    slot.job_file(row.job);
    // The slot must be complete before the client starts, since the job looks for its files there.
    for (const auto& [name, content] : row.files) slot.write(name, content);
    JOB_RUN run = slot.run_client({}, row.program, "x50", 120);
    std::string log = slot.log();
    std::vector<CALL> calls = slot.calls();
    SCOPED_TRACE("job log:\n" + log + "\n---- client:\n" + run.output);
    // Stops the test here, as the exit status of a job cut off by the deadline says nothing about
    // the fault.
    ASSERT_FALSE(run.timed_out);
    // An exit status keeps eight bits: -112 arrives as 144, -163 as 93 and -200 as 56.
    EXPECT_EQ(run.exit_status, row.status & 0xff);
    // The marker file is expected only after success; a failing job must log its fento_finish call
    // yet leave no marker.
    EXPECT_EQ(slot.has("fento_finish_called"), row.status == 0);
    expect_in_order(log, row.log, "job log");
    if (row.status != 0) {
        // Checks the unmasked code, since different codes can share a low byte: -112 and -368 both
        // give 144.
        EXPECT_TRUE(contains(log, "called fento_finish(" + std::to_string(row.status) + ")"));
        EXPECT_FALSE(has_call(calls, {"createvm"})) << all_calls(calls);
        EXPECT_FALSE(has_call(calls, {"registervm"})) << all_calls(calls);
    }
    // Holds for the row that runs too: that job must have removed its own machine by the time the
    // client returns.
    EXPECT_EQ(slot.registered_vms(), "") << "a machine is left registered";
    EXPECT_EQ(slot.running_vms(), "") << "a VM process is left running";
}

const std::string MEMORY = "  <memory_size_mb>256</memory_size_mb>\n";

INSTANTIATE_TEST_SUITE_P(
    Table, BrokenWorkUnit,
    ::testing::Values(
        BROKEN_UNIT{.name = "setting_left_open",
                    .job = job("  <memory_size_mb>256\n  <enable_shared_directory/>\n"),
                    .status = -112,
                    .log = {"ERROR: job file vbox_job.xml line 3: <memory_size_mb> is not closed: "
                            "<enable_shared_directory/> follows on line 4\n",
                            "can't parse job file: -112\n"}},
        BROKEN_UNIT{.name = "end_tag_misspelt",
                    .job = job("  <memory_size_mb>256</memory_size>\n"),
                    .status = -112,
                    .log = {"ERROR: job file vbox_job.xml line 3: <memory_size_mb> is not closed: "
                            "</memory_size> follows on line 3\n"}},
        BROKEN_UNIT{.name = "job_file_cut_short",
                    .job = "<vbox_job>\n  <os_name>Linux26</os_name>\n" + MEMORY,
                    .status = -112,
                    .log = {"ERROR: job file vbox_job.xml line 1: <vbox_job> is not closed: the "
                            "file ends on line 4\n"}},
        BROKEN_UNIT{.name = "not_a_job_file",
                    .job = "<job>\n" + MEMORY + "</job>\n",
                    .status = -112,
                    .log = {"ERROR: job file vbox_job.xml line 1: the job description must begin "
                            "with <vbox_job>, not <job>\n"}},
        BROKEN_UNIT{.name = "memory_with_a_unit",
                    .job = job("  <enable_network/>\n  <memory_size_mb>2 GB</memory_size_mb>\n"),
                    .status = -112,
                    .log = {"ERROR: job file vbox_job.xml line 4: <memory_size_mb> holds '2 GB', "
                            "not a whole number of megabytes\n",
                            "can't parse job file: -112\n"}},
        BROKEN_UNIT{.name = "memory_empty",
                    .job = job("  <memory_size_mb></memory_size_mb>\n"),
                    .status = -112,
                    .log = {"ERROR: job file vbox_job.xml line 3: <memory_size_mb> holds '', not a "
                            "whole number of megabytes\n"}},
        BROKEN_UNIT{.name = "disk_image_missing",
                    .job = job(MEMORY),
                    .files = {},
                    .status = -163,
                    .log = {"ERROR: the disk image vm_image.vdi is not in the slot\n"}},
        BROKEN_UNIT{.name = "disk_image_empty",
                    .job = job(MEMORY),
                    .files = {{"vm_image.vdi", ""}},
                    .status = -200,
                    .log = {"ERROR: the disk image vm_image.vdi is empty\n"}},
        BROKEN_UNIT{.name = "numbered_disk_image_missing",
                    .job = job(MEMORY),
                    .program = {"--vmimage", "2"},
                    .status = -163,
                    .log = {"ERROR: the disk image vm_image_2.vdi is not in the slot\n"}},
        BROKEN_UNIT{.name = "boot_image_missing",
                    .job = job(MEMORY + "  <enable_isocontextualization/>\n"),
                    .status = -163,
                    .log = {"ERROR: the disk image vm_isocontext.iso is not in the slot\n"}},
        BROKEN_UNIT{.name = "ports_out_of_range_are_passed_over",
                    .job = job(MEMORY + "  <port_forward><host_port>65535</host_port><guest_port>22"
                                        "</guest_port><nports>2</nports></port_forward>\n"
                                        "  <pf_guest_port>80000</pf_guest_port>\n"),
                    .status = 0,
                    .log = {"parse_port_forward: 1 of 2 rules dropped from host port 65536 to "
                            "guest port 23 on: a port lies outside 1 to 65535\n",
                            "WARNING: job file vbox_job.xml line 5: <pf_guest_port> 80000 lies "
                            "outside 1 to 65535; no forward to it is made\n",
                            "Virtual machine exited.\n"}}),
    [](const ::testing::TestParamInfo<BROKEN_UNIT>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vmsteward::scenarios
