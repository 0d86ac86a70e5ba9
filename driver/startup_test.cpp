/*
 * Tests the start-up sequence from its pure helpers up to whole steps run against a scripted
 * machine, client and clock. The helper tests call a function with tabulated inputs, and the
 * START_WATCH tests wrap a small runner that changes the log while "startvm" runs. The fixture
 * tests script the replies of VBoxManage, run one step on `job`, and compare the JOB_END, the
 * commands issued and the log. A step only plans what becomes of the machine, so tests that look
 * at its removal or power-off must also carry out the disposition. Several tests loop over rows in
 * one fixture and have to reset the shared state between rows.
 */
#include "driver/startup.hpp"

#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "driver/start_watch.hpp"
#include "lib/error_codes.hpp"
#include "lib/md5.hpp"
#include "testing/program_fixture.hpp"
#include "vm/vbox_output.hpp"

namespace vmsteward {
namespace {

using testing::path_exists;
using testing::read_file;
using testing::write_file;

// Has no known error word in it, so a test that expects a particular cause must get it from the
// log.
const char* const START_FAILED_OUTPUT =
    "VBoxManage: error: The virtual machine 'fento_0123456789abcdef' has terminated "
    "unexpectedly during startup\n"
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
    "MachineWrap, interface IMachine\n";

// Each row gives the client's CPUs, the job's threads and the expected text. {8, 2} shows the
// thread count winning although it is smaller, {4, 0.5} that its ceiling may bring the count back
// to "1", and {0, 3} that threads suffice without a CPU figure.
TEST(StartUpParts, CpuCountFollowsThreadsOverClientCpus) {
    struct CASE {
        double ncpus, threads;
        const char* count;
    } cases[] = {{1, 0, "1"},   {1, 1.5, "2"}, {8, 2, "2"}, {4, 0.5, "1"},
                 {2.5, 0, "3"}, {4, 0, "4"},   {1, 1, "1"}, {0, 3, "3"}};
    for (const CASE& c : cases) {
        EXPECT_EQ(cpu_count_for(c.ncpus, c.threads), c.count) << c.ncpus << " " << c.threads;
    }
}

// The name must come out the same on each call, since a restarted job finds its machine by it, and
// must differ between results whose names differ in a single digit.
TEST(StartUpParts, VmNameIsStableDigestOfResultName) {
    std::string name = vm_name_for_result("wu_12345_0");
    EXPECT_EQ(name, vm_name_for_result("wu_12345_0"));
    EXPECT_EQ(name, "fento_" + md5_hex_string("wu_12345_0").substr(0, 16));
    // Six characters of "fento_" and 16 of the digest.
    EXPECT_EQ(name.size(), 22u);
    EXPECT_NE(name, vm_name_for_result("wu_12345_1"));
}

// "4.2.60" is in the first list because the match is by substring and it contains "4.2.6".
// "4.3.10" is in the second because its text has "4.3.1" where "4.3.0" would have to stand.
TEST(StartUpParts, IncompatibleVersionsBySubstring) {
    for (const char* version :
         {"4.2.6r82870", "4.2.18r88780", "4.3.0r91027", "4.3.0_OSE", "4.2.60"}) {
        EXPECT_TRUE(is_incompatible_version(version)) << version;
    }
    for (const char* version : {"4.3.10r93012", "6.1.50r161033", "7.0.20r163906", ""}) {
        EXPECT_FALSE(is_incompatible_version(version)) << version;
    }
}

TEST(StartUpParts, CheckpointOffsetIsWholeSecondsBelow600) {
    EXPECT_EQ(checkpoint_offset_from(0), 0);
    EXPECT_EQ(checkpoint_offset_from(2147483647), 400);  // 100000 % 600
    EXPECT_EQ(checkpoint_offset_from(21474836), 399);    // 999.99... -> 999
    // The bound stops one stride short of the largest int, so that `r += 7777777` cannot overflow.
    // The loop samples the range between the exact values checked above.
    for (int r = 0; r < 2147483647 - 7777777; r += 7777777) {
        int offset = checkpoint_offset_from(r);
        EXPECT_GE(offset, 0);
        EXPECT_LT(offset, 600);
    }
}

TEST(StartUpParts, SeedFromImageTimeTimesNow) {
    testing::TEMPORARY_SLOT slot;
    // The image does not exist yet, so the seed is `now` alone with its fraction cut off.
    EXPECT_EQ(random_seed("vm_image.vdi", 1700000000.7), 1700000000u);
    write_file("vm_image.vdi", "disk");
    // Sets access and modification time to a known whole second, which makes the expected product
    // computable.
    utimbuf times = {1600000000, 1600000000};
    ASSERT_EQ(utime("vm_image.vdi", &times), 0);
    // About 2.72e18, which fits in 64 bits; the cast below reduces it to its low 32 bits, as
    // random_seed does.
    uint64_t product = 1600000000ull * 1700000000ull;
    EXPECT_EQ(random_seed("vm_image.vdi", 1700000000.7), static_cast<unsigned>(product));
}

// The note's opening words tell apart the cases that end the job alike.
TEST(BringUpFailure, FirstMatchingCase) {
    const int locked = VBOX_E_SESSION_LOCKED;
    // The code as a signed int, the type in which bring_up's result is passed; it comes out
    // negative.
    const int failure = static_cast<int>(0x80004005u);
    // This text alone, with an empty log, stands for a missing kernel driver. The table uses it a
    // second time together with a log, where it must no longer do so.
    const char* const ENDED_AT_START =
        "VBoxManage: error: The virtual machine 'x' has terminated unexpectedly during startup "
        "with exit code 1 (0x1)\n";
    // `r`, `log` and `output` are the input; the rest is the expected BRING_UP_FAILURE. Two rows
    // put VERR_SVM_DISABLED in the log beside a result that is tested earlier, to show that the
    // result decides.
    struct CASE {
        int r;
        const char* log;     // this start's VBox.log
        const char* output;  // the failed command's output
        const char* note;    // how the note begins
        bool temporary, tear_down, dump_logs;
        int status;
        const char* reason;
    } cases[] = {
        {ERR_NOT_EXITED, "VERR_SVM_DISABLED", "", "   NOTE: VM was already running.", true, false,
         false, 0, "VM environment needed to be cleaned up."},
        {ERR_INVALID_PARAM, "", "", "", true, false, false, 0,
         "Please upgrade FENTO to the latest version."},
        {VBOX_E_RPC_SERVER_UNAVAILABLE, "VERR_SVM_DISABLED", "", "    VboxSvc crashed", false, true,
         false, -148, ""},
        {failure, "Power up failed (vrc=VERR_SVM_DISABLED)", "", FIRMWARE_NOTE, false, true, false,
         -148, ""},
        {failure, "", "VERR_VMX_MSR_LOCKED_OR_DISABLED", FIRMWARE_NOTE, false, true, false, -148,
         ""},
        {failure, "VT-x is not available (VERR_VMX_NO_VMX)", "",
         "   NOTE: VirtualBox has reported an improperly configured", false, true, false, failure,
         ""},
        {failure, "VERR_SVM_IN_USE", "", "   NOTE: VirtualBox hypervisor reports", true, false,
         false, 0, "Forign VM Hypervisor locked hardware acceleration features."},
        {failure, "VERR_NO_MEMORY", "", "   NOTE: VirtualBox has failed to allocate", true, false,
         false, 0, "VM Hypervisor was unable to allocate enough memory to start VM."},
        {failure, "", ENDED_AT_START, "   NOTE: VirtualBox could not use its kernel driver", true,
         false, false, 0, "Please update/recompile VirtualBox kernel drivers."},
        {failure, "SUP: ... rc=VERR_VM_DRIVER_VERSION_MISMATCH", "",
         "   NOTE: VirtualBox could not use its kernel driver", true, false, false, 0,
         "Please update/recompile VirtualBox kernel drivers."},
        // The VM process wrote its log, so it got past the driver.
        {failure, "Console: Machine state changed to 'PoweredOff'", ENDED_AT_START, "", false, true,
         true, failure, ""},
        // Lines of the guest's never classify the host.
        {failure, "00:00:02.000000 VMMDev: Guest Log: VERR_NO_MEMORY VERR_SVM_DISABLED", "", "",
         false, true, true, failure, ""},
        {locked, "", "", "   NOTE: VM session lock error", true, false, false, 0,
         "VM environment needed to be cleaned up."},
        {ERR_FOPEN, "", "", "", false, true, true, ERR_FOPEN, ""},
        {failure, "nothing known", "", "", false, true, true, failure, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::to_string(c.r) + " " + c.log + " " + c.output);
        // The braces build a START_EVIDENCE in its field order, the log first and the output
        // second.
        BRING_UP_FAILURE f = classify_bring_up_failure(c.r, {c.log, c.output});
        EXPECT_EQ(std::string(f.note).substr(0, std::strlen(c.note)), c.note);
        // An empty expected note is a prefix of any text, so the line above would pass for it
        // whatever came back. This comparison makes empty mean empty.
        EXPECT_EQ(*f.note == '\0', *c.note == '\0');
        EXPECT_EQ(f.temporary, c.temporary);
        EXPECT_EQ(f.tear_down, c.tear_down);
        EXPECT_EQ(f.dump_logs, c.dump_logs);
        // The status has a meaning just for final ends; a temporary one is told by its reason.
        if (!c.temporary) {
            EXPECT_EQ(f.status, c.status);
        }
        EXPECT_STREQ(f.reason, c.reason);
    }
}

// A runner that only plays the machine's log on "startvm".
class LOG_WRITING_RUNNER : public COMMAND_RUNNER {
  public:
    // Called from inside run(), hence after START_WATCH has noted the log for "startvm" and before
    // the command returns, which is when a real start would write it.
    std::function<void()> on_start;
    RUN_RESULT run(const std::vector<std::string>& argv) override {
        RUN_RESULT result;
        // The subcommand stands third, after "VBoxManage" and "-q"; the size test comes first so
        // that a shorter command is not read past its end.
        if (argv.size() > 2 && argv[2] == "startvm") {
            if (on_start) on_start();
            result.output = START_FAILED_OUTPUT;
        }
        return result;
    }
};

// Each row prepares a log, lets `act` change it, and states what may count as this start's. The
// old text contains VERR_SVM_DISABLED, so a mistake here would blame the firmware for an unrelated
// failure.
TEST(StartWatch, OnlyWhatTheStartWroteCounts) {
    const std::string log = "vm/Logs/VBox.log";
    struct CASE {
        const char* name;
        const char* before;  // nullptr: no log before the start
        bool start;
        std::function<void(const std::string&)> act;
        const char* expected;
    } cases[] = {
        {"new log", nullptr, true, [](const std::string& p) { write_file(p, "fresh\n"); },
         "fresh\n"},
        {"rotated", "old VERR_SVM_DISABLED\n", true,
         [](const std::string& p) {
             // The path now leads to a new file of 6 bytes, shorter than the 22 bytes noted
             // before. Reading on from the old size would find nothing, so the whole new file has
             // to be returned.
             std::filesystem::rename(p, p + ".1");
             write_file(p, "fresh\n");
         },
         "fresh\n"},
        {"appended", "old VERR_SVM_DISABLED\n", true,
         [](const std::string& p) {
             // Append mode keeps the same file and its first 22 bytes; just the 6 bytes after them
             // are new.
             FILE* f = fopen(p.c_str(), "a");
             fputs("fresh\n", f);
             fclose(f);
         },
         "fresh\n"},
        {"untouched", "old VERR_SVM_DISABLED\n", true, [](const std::string&) {}, ""},
        {"never started", "old VERR_SVM_DISABLED\n", false,
         [](const std::string& p) { write_file(p, "other\n"); }, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TEMPORARY_SLOT slot;
        std::filesystem::create_directories("vm/Logs");
        if (c.before) write_file(log, c.before);
        auto inner = std::make_unique<LOG_WRITING_RUNNER>();
        // The captures are references to this iteration's row and to `log`; the runner that holds
        // them dies with the same iteration.
        inner->on_start = [&] { c.act(log); };
        // Kept for comparison, as the unique_ptr itself is moved into the watch.
        LOG_WRITING_RUNNER* playing = inner.get();
        START_WATCH watch(std::move(inner), log);
        // A command other than "startvm" first: it must not be taken for the start, which the last
        // row depends on.
        watch.run({"VBoxManage", "-q", "showvminfo", "vm"});
        if (c.start) {
            watch.run({"VBoxManage", "-q", "startvm", "vm"});
        } else {
            // The log changes without a start having been issued, so the change must not be
            // reported.
            c.act(log);
        }
        EXPECT_EQ(watch.new_vm_log(), c.expected);
        // In the last row just "showvminfo" ran, and it did not fail, so there is no output to
        // keep.
        EXPECT_EQ(watch.failed_output(), c.start ? START_FAILED_OUTPUT : "");
        // The watch must hand back the very runner it was given, not a copy or another wrapper.
        EXPECT_EQ(watch.release().get(), playing);
    }
}

// The thousand lines come to 24890 bytes, about three times the limit of 8192, so the front has to
// be cut.
TEST(StartWatch, LongNewLogGivesItsTailFromALineStart) {
    testing::TEMPORARY_SLOT slot;
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "00:00:01.000000 line " + std::to_string(i) + "\n";
    auto inner = std::make_unique<LOG_WRITING_RUNNER>();
    // The telling line is written last, where the kept tail must contain it.
    inner->on_start = [&] { write_file("VBox.log", text + "VERR_SVM_DISABLED\n"); };
    START_WATCH watch(std::move(inner), "VBox.log");
    watch.run({"VBoxManage", "-q", "startvm", "vm"});
    std::string tail = watch.new_vm_log();
    EXPECT_LE(tail.size(), 8192u);
    // "VERR_SVM_DISABLED" and its line feed are 18 characters, so this position means that the
    // tail ends with them.
    EXPECT_EQ(tail.rfind("VERR_SVM_DISABLED\n"), tail.size() - 18);
    // A complete time stamp at the front shows that the line cut by the limit was dropped and the
    // text begins with a whole one.
    EXPECT_EQ(tail.compare(0, 16, "00:00:01.000000 "), 0);
}

// Starts from a machine that exists but is powered off, so that bring_up gets as far as issuing
// "startvm" instead of finding a VM already running.
class BringUpTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        machine->state = "poweroff";
        job.vm.online = false;
    }
};

// The machine has an ordinary log from before; during "startvm" it is rotated and a new one names
// the cause. The command's output gives no cause, so the firmware note can come just from the new
// log.
TEST_F(BringUpTest, FailedStartJudgedByTheLogThisStartWrote) {
    write_machine_log("00:00:00.100000 Process ID: 1\n00:00:09.000000 Power off\n");
    machine->reply("startvm", START_FAILED_OUTPUT);
    machine->on_call = [this](const std::string& command) {
        // The hook sees the other commands too; without this test the log would be rotated before
        // the watch had noted it.
        if (command.find("startvm") == std::string::npos) return;
        std::filesystem::rename(machine_log(), machine_log() + ".1");
        write_file(machine_log(),
                   "00:00:00.200000 Power up failed (vrc=VERR_SVM_DISABLED, rc=E_FAIL)\n");
    };
    JOB_END end = bring_vm_up(job);
    // The leading line feed is the one note_lines adds, so that the note starts below the log
    // prefix.
    EXPECT_EQ(end, JOB_END::finish_with(-148).with_disposition(
                       ways_out::BRING_UP_FAILED, {"\n" + std::string(FIRMWARE_NOTE)}));
    // bring_vm_up decides and leaves the removal to the disposition, which is carried out further
    // down.
    EXPECT_EQ(machine->count("unregistervm"), 0) << "nothing done before the decision";
    carry_out_disposition(job, end);
    std::string log = logged();
    // The prefix ends in "):" and the note follows on the next line.
    EXPECT_NE(log.find("):\n" + std::string(FIRMWARE_NOTE)), std::string::npos) << log;
    EXPECT_EQ(machine->count("unregistervm"), 1);  // torn down
    EXPECT_TRUE(path_exists("vbox_checkpoint.txt"));
}

// The file in the slot's top directory is a copy, while the watch reads the one under the
// machine's Logs directory. The stale VERR_SVM_DISABLED must therefore have no influence, and the
// lock error decides.
TEST_F(BringUpTest, StaleLogOfAnEarlierRunDoesNotDescribeALockedStart) {
    // The slot's copy from an earlier run; the machine's own log is gone.
    write_file("VBox.log", "00:00:00.200000 Power up failed (vrc=VERR_SVM_DISABLED)\n");
    machine->reply("startvm", SESSION_LOCKED_OUTPUT);
    JOB_END end = carried_out(bring_vm_up(job));
    EXPECT_EQ(end.disposition, ways_out::BRING_UP_FAILED_FOR_NOW);
    EXPECT_EQ(end.kind, JOB_END::temporary_exit);
    EXPECT_EQ(end.reason, "VM environment needed to be cleaned up.");
    // One day, in seconds.
    EXPECT_EQ(end.delay, 86400);
    std::string log = logged();
    EXPECT_EQ(log.find("ERR_CPU_VM_EXTENSIONS_DISABLED"), std::string::npos);
    EXPECT_NE(log.find("   NOTE: VM session lock error encountered.\n"), std::string::npos);
    // A temporary end keeps the machine registered for the retry.
    EXPECT_EQ(machine->count("unregistervm"), 0);
    // The pause_before_retry act, carried out before the exit.
    EXPECT_EQ(clock.sleep_lengths().back(), 5);
    // VM control has its runner back.
    EXPECT_EQ(job.vm.runner.get(), machine);
}

// No "startvm" is issued here, so the watch has no evidence to give and the classification falls
// through to its last case: tear down, dump the logs and finish with bring_up's own ERR_FOPEN.
TEST_F(BringUpTest, RegisterOnlyTearsDownDumpsAndFinishesWith108) {
    job.vm.register_only = true;
    JOB_END end = carried_out(bring_vm_up(job));
    EXPECT_EQ(end.disposition, ways_out::BRING_UP_FAILED_DUMPED);
    EXPECT_EQ(end.kind, JOB_END::finish);
    EXPECT_EQ(end.status, ERR_FOPEN);
    EXPECT_EQ(machine->count("startvm"), 0);
    EXPECT_EQ(machine->count("unregistervm"), 1);
    EXPECT_NE(logged().find("    Hypervisor System Log:"), std::string::npos);
}

// A final end: a machine left registered would stay on the volunteer's host for good.
TEST_F(BringUpTest, ServiceCrashDuringTheStartRemovesTheMachine) {
    // The output is what makes bring_up return the service's error; the job then finishes with
    // -148, not with that code.
    machine->reply("startvm", "VBoxManage: error: RPC_S_SERVER_UNAVAILABLE\n");
    JOB_END end = bring_vm_up(job);
    EXPECT_EQ(end, JOB_END::finish_with(-148).with_disposition(
                       ways_out::BRING_UP_FAILED,
                       {"\n    VboxSvc crashed while attempting to restore the current snapshot.  "
                        "This is a critical\n    operation and this job cannot be recovered.\n"}));
    carry_out_disposition(job, end);
    EXPECT_EQ(machine->count("unregistervm"), 1);
    EXPECT_TRUE(path_exists("vbox_checkpoint.txt"));
}

// Runs the bring-up twice, with a restored CPU time of 0 and of 12.5 seconds. Just the second may
// ask for the snapshot.
TEST_F(BringUpTest, RestoresTheSnapshotOnlyWhenTheCheckpointHadCpuTime) {
    for (double cpu : {0.0, 12.5}) {
        // Commands add up over the loop, so the list is emptied for the count below to cover one
        // pass.
        machine->calls.clear();
        job.state.cpu_time_base = cpu;
        machine->reply("startvm", SESSION_LOCKED_OUTPUT);
        carried_out(bring_vm_up(job));
        EXPECT_EQ(machine->count("restorecurrent"), cpu > 0 ? 1 : 0) << cpu;
    }
}

// Supplies a VirtualBox that passes the checks and the disk images a job needs, so a test changes
// just what it is about. The members are public because the table rows reach them through a
// StartUpTest reference, which protected access would not allow from a derived test class.
class StartUpTest : public ProgramTest {
  public:
    void SetUp() override {
        ProgramTest::SetUp();
        machine->reply("--version", "6.1.50r161033\n");
        machine->reply("list systemproperties",
                       "Default Guest Additions ISO:     /usr/share/VBoxGuestAdditions.iso\n");
        machine->reply("list hostinfo", "Host Information:\n\nProcessor count: 4\n");
        // The value is copied at once, because setenv below may invalidate the pointer that getenv
        // returned.
        const char* home = getenv("VBOX_USER_HOME");
        saved_home = home ? home : "";
        // Kept beside the text since a variable that was unset and one that was empty must be
        // restored differently.
        had_home = home != nullptr;
        setenv("VBOX_USER_HOME", (slot / "home").c_str(), 1);
        // The work unit's disk images, under every name a job here may boot from.
        for (const char* image :
             {"vm_image.vdi", "vm_image_2.vdi", "vm_isocontext.iso", "vm_cache.vdi"}) {
            // The content must not be empty: configure_job ends the job for an empty boot image as
            // well as for a missing one.
            write_file(image, "a disk image");
        }
    }
    void TearDown() override {
        if (had_home) {
            setenv("VBOX_USER_HOME", saved_home.c_str(), 1);
        } else {
            unsetenv("VBOX_USER_HOME");
        }
    }
    // Puts a reply in front of the defaults.
    void answer_first(const std::string& match, const std::string& output) {
        machine->replies.insert(machine->replies.begin(), {match, output, -1});
    }
    std::string saved_home;
    bool had_home = false;
};

// Each row arranges one departure from the usable set-up and names the end and a log line it must
// produce. The rows for the sandbox and the window alone go on; just the two together end the job.
TEST_F(StartUpTest, VirtualBoxChecksEndTheJobOrGoOn) {
    struct CASE {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in reading order
        const char* name;
        std::function<void(StartUpTest&)> arrange;
        JOB_END::KIND kind;
        const char* reason;
        bool notice;
        const char* log;
    } cases[] = {
        {"usable", [](StartUpTest&) {}, JOB_END::keep_going, "", false,
         " Detected: VirtualBox 6.1.50r161033\n"},
        {"tool missing",
         [](StartUpTest& t) {
             // The tool cannot be started at all, which differs from a tool that answers with an
             // unusable version.
             t.machine->replies.insert(t.machine->replies.begin(),
                                       {"--version", "", -1, RUN_RESULT::START_FAILED, 2});
         },
         JOB_END::temporary_exit, "Detection of VM Hypervisor failed.", false,
         " Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"},
        {"4.3.0", [](StartUpTest& t) { t.answer_first("--version", "4.3.0r91027\n"); },
         JOB_END::temporary_exit, "Incompatible version of VirtualBox detected; please upgrade.",
         true,
         " Incompatible version of VirtualBox detected. Please upgrade to a later version.\n"},
        {"4.3.10", [](StartUpTest& t) { t.answer_first("--version", "4.3.10r93012\n"); },
         JOB_END::keep_going, "", false, " Detected: VirtualBox 4.3.10r93012\n"},
        {"sandbox with window",
         [](StartUpTest& t) {
             t.job.init_data.using_sandbox = true;
             t.job.init_data.vbox_window = true;
             snprintf(t.job.init_data.project_dir, sizeof t.job.init_data.project_dir, "%s",
                      (t.slot / "project").c_str());
         },
         JOB_END::temporary_exit, "Incompatible configuration detected.", false,
         " NOTE: FENTO cannot be installed as a service and run VirtualBox in headfull mode at "
         "the same time.\n"},
        // Either alone is a configuration the job runs in.
        {"sandbox alone",
         [](StartUpTest& t) {
             t.job.init_data.using_sandbox = true;
             snprintf(t.job.init_data.project_dir, sizeof t.job.init_data.project_dir, "%s",
                      (t.slot / "project").c_str());
         },
         JOB_END::keep_going, "", false, " Detected: Sandbox Configuration Enabled\n"},
        {"window alone", [](StartUpTest& t) { t.job.init_data.vbox_window = true; },
         JOB_END::keep_going, "", false, " Detected: Headless Mode Disabled\n"},
        {"host not ready",
         [](StartUpTest& t) { t.answer_first("list hostinfo", "Host Information:\n"); },
         JOB_END::temporary_exit, "Communication with VM Hypervisor failed.", false,
         " Could not communicate with VM Hypervisor. Rescheduling execution for a later "
         "date.\n"},
        {"standalone", [](StartUpTest& t) { t.client->is_standalone = true; }, JOB_END::keep_going,
         "", false, " Detected: Headless Mode Disabled\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        StartUpTest& t = *this;
        // A row may put replies in front of these; the copy is put back at the end of the pass so
        // the next row starts from the defaults.
        std::vector<testing::SCRIPTED_REPLY> defaults = machine->replies;
        c.arrange(t);
        // The log grows over the rows, so the search starts where this row's text begins.
        // Otherwise a line left by an earlier row could satisfy the check.
        size_t log_start = logged().size();
        JOB_END end = check_virtualbox(job);
        EXPECT_EQ(end.kind, c.kind);
        EXPECT_EQ(end.reason, c.reason);
        EXPECT_EQ(end.is_notice, c.notice);
        EXPECT_NE(logged().find(c.log, log_start), std::string::npos) << logged();
        // Holds for the rows that end the job too, since the window is looked at before the
        // conflict and the version are.
        EXPECT_EQ(job.vm.headless, !(client->is_standalone || job.init_data.vbox_window));
        machine->replies = defaults;
        // Clears the sandbox, window and project directory settings that the row may have made.
        job.init_data.clear();
        job.vm.headless = true;
        client->is_standalone = false;
    }
}

// Without a job file the parser gives -108, and with one whose root element is not closed -112.
// Both become the job's status unchanged.
TEST_F(StartUpTest, JobFileProblemsFinishWithTheParsersCode) {
    JOB_END end = configure_job(job);
    EXPECT_EQ(end.kind, JOB_END::finish);
    EXPECT_EQ(end.status, -108);
    EXPECT_NE(logged().find(" can't parse job file: -108\n"), std::string::npos);
    write_file("vbox_job.xml", "<vbox_job><os_name>Linux26</os_name>");
    end = configure_job(job);
    EXPECT_EQ(end.status, -112);
    // Covers both calls: the job file is read before the machine is touched.
    EXPECT_TRUE(machine->calls.empty());
}

TEST_F(StartUpTest, JobWhoseTimeIsUsedUpExitsWith197Untouched) {
    write_file("vbox_job.xml", "<vbox_job><job_duration>100</job_duration></vbox_job>");
    // The first number is the elapsed time and the second the CPU time. 200 seconds exceed the
    // duration of 100, so the job is already over.
    write_file("vbox_checkpoint.txt", "200.000000 10.000000 0 0\n");
    JOB_END end = configure_job(job);
    EXPECT_EQ(end.kind, JOB_END::exit_directly);
    EXPECT_EQ(end.status, 197);
    EXPECT_TRUE(machine->calls.empty());

    // With 50 of the 100 seconds used the job goes on, and the restored values can be checked.
    write_file("vbox_checkpoint.txt", "50.000000 10.000000 0 0\n");
    end = configure_job(job);
    EXPECT_EQ(end.kind, JOB_END::keep_going);
    EXPECT_EQ(job.state.elapsed_time, 50);
    EXPECT_EQ(job.state.cpu_time, 10);
    EXPECT_EQ(job.state.cpu_time_base, 10);
    EXPECT_EQ(job.state.checkpoint_mark, 50) << "the schedule runs on job time";
    EXPECT_EQ(job.state.checkpoint_cpu_time, 10);
}

// Found before VirtualBox is asked anything about the machine.
TEST_F(StartUpTest, MissingOrEmptyBootImageEndsTheJobUntouched) {
    // A missing image ends with -163 and an empty one with -200. Which files matter depends on the
    // job: the last row removes the disk image of a boot-image job and expects no error.
    struct CASE {
        const char* job;
        const char* image;
        const char* content;  // nullptr: removed
        int status;
    } cases[] = {
        {"<vbox_job></vbox_job>", "vm_image.vdi", nullptr, -163},
        {"<vbox_job></vbox_job>", "vm_image.vdi", "", -200},
        {"<vbox_job><enable_isocontextualization/></vbox_job>", "vm_isocontext.iso", nullptr, -163},
        {"<vbox_job><enable_isocontextualization/><enable_cache_disk/></vbox_job>", "vm_cache.vdi",
         "", -200},
        // A boot image job does not boot the disk image.
        {"<vbox_job><enable_isocontextualization/></vbox_job>", "vm_image.vdi", nullptr, 0},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.job) + " " + c.image);
        write_file("vbox_job.xml", c.job);
        // Rewritten for each row, because the row before may have removed or emptied one.
        for (const char* image : {"vm_image.vdi", "vm_isocontext.iso", "vm_cache.vdi"}) {
            write_file(image, "a disk image");
        }
        if (c.content == nullptr) {
            std::filesystem::remove(c.image);
        } else {
            write_file(c.image, c.content);
        }
        JOB_END end = configure_job(job);
        EXPECT_EQ(end.status, c.status);
        // A status of 0 belongs to go_on(), so the row without an error must not end the job.
        EXPECT_EQ(end.ends_job(), c.status != 0);
        EXPECT_TRUE(machine->calls.empty());
    }
    EXPECT_NE(logged().find(" ERROR: the disk image vm_image.vdi is not in the slot\n"),
              std::string::npos);
}

// Turns on the options that add files and uses different numbers for image and slot, so that a
// mix-up of the two would show.
TEST_F(StartUpTest, NamesOfTheVmAndItsFiles) {
    write_file("vbox_job.xml",
               "<vbox_job><enable_floppyio/><enable_cache_disk/><enable_isocontextualization/>"
               "</vbox_job>");
    snprintf(job.init_data.result_name, sizeof job.init_data.result_name, "wu_1_0");
    job.init_data.slot = 3;
    job.state.vm_image_number = 2;
    ASSERT_FALSE(configure_job(job).ends_job());
    EXPECT_EQ(job.vm.desired_vm_name, vm_name_for_result("wu_1_0"));
    EXPECT_EQ(job.vm.vm_description, "wu_1_0");
    EXPECT_EQ(job.vm.disk_image_file, "vm_image_2.vdi");
    EXPECT_EQ(job.vm.floppy_image_file, "vm_floppy_3.img");
    EXPECT_EQ(job.vm.cache_disk_file, "vm_cache.vdi");
    EXPECT_EQ(job.vm.iso_image_file, "vm_isocontext.iso");

    // The image number 2 and the slot 3 are still set; the standalone names must ignore them.
    client->is_standalone = true;
    ASSERT_FALSE(configure_job(job).ends_job());
    EXPECT_EQ(job.vm.desired_vm_name, "fento_standalone");
    EXPECT_EQ(job.vm.vm_description, "standalone");
    EXPECT_EQ(job.vm.disk_image_file, "vm_image.vdi");
    EXPECT_EQ(job.vm.floppy_image_file, "vm_floppy.img");
}

// Three files stand for the three outcomes: input.txt is copied, kept.txt is already there, and
// missing.txt has no source. The missing one is logged and does not end the job.
TEST_F(StartUpTest, SharedDirectoryIsMadeAndFilledOnce) {
    write_file("vbox_job.xml",
               "<vbox_job><enable_shared_directory/><copy_to_shared>input.txt</copy_to_shared>"
               "<copy_to_shared>kept.txt</copy_to_shared><copy_to_shared>missing.txt"
               "</copy_to_shared></vbox_job>");
    write_file("input.txt", "input");
    write_file("kept.txt", "new");
    std::filesystem::create_directory("shared");
    // The guest may have changed its copy during an earlier run, so a file already present must
    // not be overwritten.
    write_file("shared/kept.txt", "changed by the guest");
    ASSERT_FALSE(configure_job(job).ends_job());
    EXPECT_EQ(read_file("shared/input.txt"), "input");
    EXPECT_EQ(read_file("shared/kept.txt"), "changed by the guest");
    std::string log = logged();
    EXPECT_NE(log.find(" successfully copied 'input.txt' to the shared directory.\n"),
              std::string::npos);
    // A file left alone is not mentioned in the log either.
    EXPECT_EQ(log.find("'kept.txt'"), std::string::npos);
    EXPECT_NE(log.find(" failed to copy 'missing.txt' to the shared directory.\n"),
              std::string::npos);
}

TEST_F(StartUpTest, VmNotOnlineWithinFiveMinutesIsPoweredOffAndRetried) {
    // Given without a count, the reply holds for the whole wait: the machine keeps restoring and
    // does not come online.
    machine->reply("showvminfo", "name=\"fento_0123456789abcdef\"\nVMState=\"restoring\"\n");
    double start = clock.monotonic();
    JOB_END end = carried_out(wait_until_online(job));
    EXPECT_EQ(end.disposition, ways_out::KEEP_FOR_LATER);
    EXPECT_EQ(end.kind, JOB_END::temporary_exit);
    EXPECT_EQ(end.reason, "VM Hypervisor failed to enter an online state in a timely fashion.");
    // Measured on the test's clock, which moves with the sleeps between polls, so no real time
    // passes.
    EXPECT_GE(clock.monotonic() - start, 300);
    EXPECT_EQ(machine->count("controlvm fento_0123456789abcdef poweroff"), 1);
    EXPECT_NE(logged().find(" NOTE: VM failed to enter an online state within the timeout "
                            "period.\n"),
              std::string::npos);
    ASSERT_FALSE(client->status_reports_with_pid.empty());
}

// The wait for the machine obeys the client and sees a machine that stopped, at the moment it
// happens, with the ends of the loop.
TEST_F(StartUpTest, OnlineWaitEndsAtOnceAsTheLoopWould) {
    const std::string restoring = "name=\"fento_0123456789abcdef\"\nVMState=\"restoring\"\n";
    struct CASE {
        const char* name;
        std::function<void()> at_30_seconds;
        const char* state_after;  // what the machine says from then on
        JOB_END::KIND kind;
        int status;
        std::vector<VM_ACT> disposition;
    } cases[] = {
        {"quit", [&] { client->requests.quit_requested = 1; }, "restoring", JOB_END::temporary_exit,
         0, ways_out::QUIT},
        {"heartbeat lost", [&] { client->requests.heartbeat_lost = 1; }, "restoring",
         JOB_END::temporary_exit, 0, ways_out::QUIT},
        {"abort", [&] { client->requests.abort_requested = 1; }, "restoring", JOB_END::finish, 194,
         ways_out::ABORT},
        {"guest shut down", [] {}, "poweroff", JOB_END::finish, 0, ways_out::GUEST_SHUT_DOWN},
        {"crashed", [] {}, "aborted", JOB_END::finish, 194, ways_out::PREMATURE_SHUTDOWN},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        // The requests belong to the shared client and would otherwise end the next row's wait at
        // its first poll.
        client->requests.quit_requested = 0;
        client->requests.heartbeat_lost = 0;
        client->requests.abort_requested = 0;
        machine->replies.clear();
        // Thirty polls, one a second, see a restoring machine; from then on the second reply gives
        // the row's state.
        machine->reply("showvminfo", restoring, 30);
        machine->reply("showvminfo", std::string("name=\"fento_0123456789abcdef\"\nVMState=\"") +
                                         c.state_after + "\"\n");
        double start = clock.monotonic();
        clock.on_sleep = [&](double now) {
            // The window of one second lets the request be made once, about 30 seconds into the
            // wait.
            if (now - start >= 30 && now - start < 31) c.at_30_seconds();
        };
        JOB_END end = wait_until_online(job);
        // The hook refers to this pass's row and start time, so it is removed before they go out
        // of scope.
        clock.on_sleep = nullptr;
        EXPECT_EQ(end.kind, c.kind);
        EXPECT_EQ(end.status, c.status);
        EXPECT_EQ(end.disposition, c.disposition);
        // Far below the limit of 300 seconds: the end follows the event within about two polls.
        EXPECT_LE(clock.monotonic() - start, 32);
    }
}

// Seen online by the last poll of the wait, the machine is online, even when that poll came at
// the deadline or took the wait past it: no power-off, no retry a day later.
TEST_F(StartUpTest, VmSeenOnlineOnTheLastPollIsOnline) {
    const char* restoring = "name=\"fento_0123456789abcdef\"\nVMState=\"restoring\"\n";
    struct CASE {
        const char* name;
        // With 300 restoring polls at seconds 0 to 299, the next falls on second 300, the deadline
        // itself. With 299, the next is made at second 299 and takes 5 seconds, so it returns at
        // 304.
        int restoring_polls;
        double last_poll_length;  // seconds the poll that finds it online takes
    } cases[] = {
        {"online on the poll at the deadline", 300, 0},
        {"online on a slow poll just before the deadline", 299, 5},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        machine->replies.clear();
        machine->calls.clear();
        machine->reply("showvminfo", restoring, c.restoring_polls);
        int polls = 0;
        machine->on_call = [&](const std::string& command) {
            if (command.find("showvminfo") == std::string::npos) return;
            // Moves the clock while the poll is running, which makes the poll itself slow and not
            // the sleep before it.
            if (++polls == c.restoring_polls + 1) clock.advance(c.last_poll_length);
        };
        double deadline = clock.monotonic() + 300;
        JOB_END end = carried_out(wait_until_online(job));
        EXPECT_EQ(end, JOB_END::go_on());
        // Confirms that the wait did reach the deadline, without which the row would prove
        // nothing.
        EXPECT_GE(clock.monotonic(), deadline);
        EXPECT_EQ(machine->count("poweroff"), 0);
        EXPECT_EQ(logged().find("failed to enter an online state"), std::string::npos);
    }
}

TEST_F(StartUpTest, OnlineVmIsHandedOver) {
    machine->reply("showvminfo", "name=\"fento_0123456789abcdef\"\nVMState=\"restoring\"\n", 3);
    JOB_END end = wait_until_online(job);
    EXPECT_EQ(end.kind, JOB_END::keep_going);
    // Three polls find the machine restoring and are followed by a sleep; the fourth finds it
    // online and leaves the loop before sleeping.
    EXPECT_EQ(clock.sleep_lengths().size(), 3u);
    // Host port 8080 leads to guest port 80. As pf_guest_port names 80, the published address must
    // carry the host's 8080.
    job.vm.port_forwards.push_back({8080, 80, false});
    job.vm.pf_guest_port = 80;
    job.state.elapsed_time = 12;
    hand_over(job);
    EXPECT_EQ(client->requests.init_data_changed.load(), 1);
    EXPECT_EQ(client->web_graphics_urls, std::vector<std::string>{"http://127.0.0.1:8080"});
    // No remote desktop was set up for this machine, so no address may be announced.
    EXPECT_TRUE(client->remote_desktop_addresses.empty());
    // The checkpoint file starts with the elapsed time; finding 12 there shows that hand_over
    // saved the current state.
    EXPECT_EQ(read_file("vbox_checkpoint.txt").rfind("12.000000 ", 0), 0u);
}

}  // namespace
}  // namespace vmsteward
