// The trial command, scripts/try-job, as a project runs it on a work unit directory of its
// own: the job runs on a copy in a fresh slot against the VBoxManage stand-in and ends with
// the summary and the session report; the work unit directory is left exactly as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>

#include "tests/slot.hpp"

namespace vmsteward::scenarios {
namespace {

namespace fs = std::filesystem;

// Every job here runs through try-job, which runs it under libfaketime at a speed-up.
const bool CLOCK_DECLARED = declare_job_clock("TrialCommand", "*", JOB_CLOCK::libfaketime);

// Every entry under `root` with its kind, content, mode and link count: what must not change.
std::map<std::string, std::string> snapshot_of(const std::string& root) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        struct stat info;
        lstat(entry.path().c_str(), &info);
        std::string text = std::to_string(info.st_mode) + " links " + std::to_string(info.st_nlink);
        if (S_ISREG(info.st_mode)) text += " " + testing::read_file(entry.path());
        if (S_ISLNK(info.st_mode)) text += " -> " + fs::read_symlink(entry.path()).string();
        entries[fs::relative(entry.path(), root).string()] = text;
    }
    return entries;
}

struct TRIAL {
    testing::CHILD_RESULT result;
    std::string slot;  // as the summary names it
};

// try-job on `unit` with `words` after it, using this build (nothing is installed or built);
// its session directory goes into `root`, which the test removes.
TRIAL try_job(const std::string& unit, const std::vector<std::string>& words,
              const std::string& root) {
    std::vector<std::string> command = {"/bin/bash", VMSTEWARD_SOURCE_DIR "/scripts/try-job", unit};
    command.insert(command.end(), words.begin(), words.end());
    testing::CHILD_OPTIONS options;
    options.environment = testing::current_environment();
    testing::set_variable(options.environment, "VMSTEWARD_BUILT", "1");
    testing::set_variable(options.environment, "BUILD_DIR", VMSTEWARD_BUILD_DIR);
    testing::set_variable(options.environment, "HOME", root + "/home");
    testing::set_variable(options.environment, "TMPDIR", root);
    options.deadline_seconds = 240;
    TRIAL trial;
    trial.result = testing::run_child(command, options);
    std::smatch match;
    if (std::regex_search(trial.result.output, match, std::regex("slot: +(/\\S+/slot) "))) {
        trial.slot = match[1];
    }
    return trial;
}

TEST(TrialCommand, RunsACopyOfTheWorkUnitAndLeavesTheDirectoryUnchanged) {
    testing::TEMPORARY_DIRECTORY root("vmsteward-trial");
    std::string unit = root / "work_unit";
    fs::create_directories(unit + "/shared");
    fs::create_directories(root / "home");
    testing::write_file(unit + "/vbox_job.xml",
                        "<vbox_job>\n"
                        "  <os_name>Linux26</os_name>\n"
                        "  <memory_size_mb>256</memory_size_mb>\n"
                        "  <enable_shared_directory/>\n"
                        "  <copy_to_shared>input.txt</copy_to_shared>\n"
                        "  <fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"
                        "  <trickle_trigger_file>result.xml</trickle_trigger_file>\n"
                        "</vbox_job>\n");
    // The guest changes what it was handed in the shared folder; the job deletes the disk.
    testing::write_file(unit + "/image.txt",
                        "log trial guest up\n"
                        "progress progress.txt 0.5\n"
                        "write input.txt changed by the guest\n"
                        "write notes.txt changed by the guest\n"
                        "write result.xml <done/>\n"
                        "run 60\n"
                        "progress progress.txt 1\n"
                        "poweroff\n");
    fs::create_symlink("image.txt", unit + "/vm_image.vdi");
    testing::write_file(unit + "/input.txt", "the project's input\n");
    testing::write_file(unit + "/shared/notes.txt", "the project's notes\n");
    std::map<std::string, std::string> before = snapshot_of(unit);

    TRIAL trial = try_job(unit, {"--stand-in", "--", "--trickle", "30"}, root.path);
    const std::string& output = trial.result.output;

    EXPECT_EQ(trial.result.exit_status, 0) << output;
    ASSERT_FALSE(trial.slot.empty()) << output;
    EXPECT_EQ(trial.slot.rfind(root.path + "/vmsteward-try-", 0), 0u) << "a fresh slot in TMPDIR";
    EXPECT_TRUE(contains(output, "== the job finished successfully\n")) << output;
    EXPECT_TRUE(contains(output, "   exit status: 0\n")) << output;
    EXPECT_TRUE(contains(output, "   VirtualBox:  the VBoxManage stand-in")) << output;
    EXPECT_TRUE(contains(output, "] trickle_up: variety=result.xml message=<done/>")) << output;
    EXPECT_TRUE(contains(output, "Guest Log: trial guest up")) << output;
    EXPECT_TRUE(contains(output, "   report:      " + trial.slot + "/report.html")) << output;
    EXPECT_TRUE(testing::path_exists(trial.slot + "/report.html"));
    // The guest worked on the copies; the job removed its disk image from the slot only.
    EXPECT_EQ(testing::read_file(trial.slot + "/shared/input.txt"), "changed by the guest\n");
    EXPECT_EQ(testing::read_file(trial.slot + "/shared/notes.txt"), "changed by the guest\n");
    EXPECT_FALSE(testing::path_exists(trial.slot + "/vm_image.vdi"));
    EXPECT_EQ(snapshot_of(unit), before);
}

// A work unit with a fault ends before any machine is made, and the summary names the fault.
TEST(TrialCommand, SummaryNamesTheFaultOfABrokenWorkUnit) {
    testing::TEMPORARY_DIRECTORY root("vmsteward-trial");
    std::string unit = root / "work_unit";
    fs::create_directories(unit);
    fs::create_directories(root / "home");
    testing::write_file(unit + "/vbox_job.xml",
                        "<vbox_job>\n  <os_name>Linux26</os_name>\n"
                        "  <memory_size_mb>2 GB</memory_size_mb>\n</vbox_job>\n");
    testing::write_file(unit + "/vm_image.vdi", "poweroff\n");

    TRIAL trial = try_job(unit, {"--stand-in"}, root.path);
    const std::string& output = trial.result.output;
    EXPECT_EQ(trial.result.exit_status, -112 & 0xff) << output;
    EXPECT_TRUE(contains(output, "== the job failed\n")) << output;
    EXPECT_TRUE(contains(output, "   first error: ")) << output;
    EXPECT_TRUE(contains(output,
                         "ERROR: job file vbox_job.xml line 3: <memory_size_mb> holds '2 GB', "
                         "not a whole number of megabytes\n"))
        << output;
    ASSERT_FALSE(trial.slot.empty()) << output;
    EXPECT_FALSE(contains(testing::read_file(trial.slot + "/vbox_replay.txt"), "createvm"));
}

TEST(TrialCommand, RefusesWhatIsNoWorkUnit) {
    testing::TEMPORARY_DIRECTORY root("vmsteward-trial");
    fs::create_directories(root / "empty");
    struct CASE {
        std::vector<std::string> words;
        std::string message;
    } cases[] = {
        {{}, "usage: bash scripts/try-job WORK_UNIT_DIR"},
        {{root / "missing"}, "try-job: no work unit directory '" + root / "missing" + "'"},
        {{root / "empty"}, "try-job: " + root / "empty" + " has no vbox_job.xml"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> command = {"/bin/bash", VMSTEWARD_SOURCE_DIR "/scripts/try-job"};
        command.insert(command.end(), c.words.begin(), c.words.end());
        testing::CHILD_RESULT result = testing::run_child(command);
        EXPECT_EQ(result.exit_status, 2) << result.output;
        EXPECT_TRUE(contains(result.output, c.message)) << result.output;
    }
    EXPECT_TRUE(fs::is_empty(root / "empty"));
}

}  // namespace
}  // namespace vmsteward::scenarios
