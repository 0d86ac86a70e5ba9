// vbm_popen: judging, retrying, tracing and reporting one command.
#include <cerrno>

#include "testing/vm_fixture.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;

// The canned outputs carry their result code in the text, and the tests expect that code back as a
// signed int. The hex digits here are lower case, yet the expected code is 0x80BB0007. This code
// and the one in UNREACHABLE are retried with a growing wait even without retry_all.
const char* const LOCKED =
    "VBoxManage: error: The machine 'x' is already locked for a session (or being unlocked)\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "MachineWrap\n";
const char* const UNREACHABLE =
    "VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed\n";
// Stands for an ordinary failure: it is retried only with retry_all, does not lengthen the wait
// and adds no note to the output.
const char* const ACCESS_DENIED =
    "VBoxManage: error: Code E_ACCESSDENIED (0x80070005) - Access denied\n";
// Compared byte for byte as part of the reported output, so a change to the wording, line breaks
// or closing blank line has to be made here too.
const char* const LOCK_NOTE =
    "Another VirtualBox management application has locked the session for\n"
    "this VM. FENTO cannot properly monitor this VM\n"
    "and so this job will be aborted.\n\n";
const char* const SERVICE_NOTE =
    "Unable to communicate with VirtualBox.  VirtualBox may need to\nbe reinstalled.\n\n";

// The braces passed as VBM_CALL are three flags. With the first one false a failure is returned
// but not reported in the log, the second is retry_all, and the test that reads the trace files
// sets the third.
class RunnerTest : public VmControllerTest {
  protected:
    // One execute call: its code, with its output copied to `output`.
    int execute(VBOX_COMMAND& command, std::string& output, const char* item, VBM_CALL shape) {
        VBOX_RESULT result = vm.vbox.execute(command, item, shape);
        // The output is assigned, not appended, so a string reused for a second call holds only
        // what that call gave.
        output = result.output;
        return result.code;
    }
};

TEST_F(RunnerTest, SessionLockIsRetriedFiveTimesWithDoublingWaitsAndReportedOnce) {
    // A reply without a count answers each further attempt as well, so the command fails six
    // times: the first attempt and five retries. The waits of 1 + 2 + 4 + 8 + 16 = 31 seconds are
    // recorded by the fake clock.
    runner->reply("pause", LOCKED);
    VBOX_COMMAND command("controlvm");
    command.quoted("vm").words("pause");
    std::string output;
    int result = execute(command, output, "pause VM", {true, false, false});

    // The code has its top bit set, so as an int it is negative: 0x80BB0007 becomes -2135228409.
    // The log shows it in that form.
    EXPECT_EQ(result, static_cast<int>(0x80BB0007u));
    EXPECT_TRUE(VM_CONTROLLER::is_session_lock_error(result));
    EXPECT_EQ(runner->calls.size(), 6u);
    EXPECT_EQ(clock.sleep_lengths(), (std::vector<double>{1, 2, 4, 8, 16}));
    // The output of a single attempt is kept, not six copies, and the note follows it once.
    EXPECT_EQ(output, std::string(LOCKED) + "\nNotes:\n\n" + LOCK_NOTE);
    EXPECT_EQ(command.text, "VBoxManage -q controlvm \"vm\" pause");
    // The whole log is compared, so a second report or a line for each retry would fail here.
    EXPECT_EQ(logged(), " Error in pause VM for VM: " + std::to_string(result) +
                            "\nCommand:\nVBoxManage -q controlvm \"vm\" pause\nOutput:\n" + output +
                            "\n");
}

TEST_F(RunnerTest, RetryScheduleFollowsTheCodesOfEachAttempt) {
    const std::string denied = ACCESS_DENIED;
    struct Case {
        const char* name;
        std::vector<const char*> outputs;  // one per attempt; the last one repeats
        bool retry_all;
        std::vector<double> waits;
        std::string reported_output;  // empty: success
    } cases[] = {
        {"ordinary failure, no retry_all", {ACCESS_DENIED}, false, {}, denied},
        {"ordinary failure, retry_all", {ACCESS_DENIED}, true, {1, 1, 1, 1, 1}, denied},
        {"service unreachable",
         {UNREACHABLE},
         false,
         {1, 2, 4, 8, 16},
         std::string(UNREACHABLE) + "\nNotes:\n\n" + SERVICE_NOTE},
        {"lock, then success", {LOCKED, LOCKED, ""}, false, {1, 2}, ""},
        {"lock, then an ordinary failure without retry_all",
         {LOCKED, ACCESS_DENIED},
         false,
         {1},
         denied + "\nNotes:\n\n" + LOCK_NOTE},
        {"mixture with retry_all: only the two codes double the wait",
         {ACCESS_DENIED, LOCKED, ACCESS_DENIED, UNREACHABLE, LOCKED, ACCESS_DENIED},
         true,
         {1, 2, 2, 4, 8},
         denied + "\nNotes:\n\n" + LOCK_NOTE + SERVICE_NOTE},
    };
    // The fixture is shared by the cases, so replies, calls and sleeps are cleared first;
    // otherwise a repeating reply or a recorded wait would carry over into the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runner->replies.clear();
        runner->calls.clear();
        clock.forget_sleeps();
        // Every output but the last is queued for one attempt, and the last then repeats. For
        // lock, lock, success this means two single replies and then an empty, successful one.
        for (size_t i = 0; i + 1 < c.outputs.size(); ++i) runner->reply("list", c.outputs[i], 1);
        runner->reply("list", c.outputs.back());

        VBOX_COMMAND command("list hostinfo");
        std::string output;
        int result = execute(command, output, "host info", {true, c.retry_all, false});
        // The first wait is one second whatever the code. From the second failure on, a lock or an
        // unreachable service doubles the wait before sleeping, and other codes reuse it. The
        // mixture gives denied 1, locked 2, denied 2, unreachable 4, locked 8, and the sixth
        // failure ends the call without a wait.
        EXPECT_EQ(clock.sleep_lengths(), c.waits);
        EXPECT_EQ(runner->calls.size(), c.waits.size() + 1);
        // The result is that of the last attempt. Five waits with one listed output give index
        // min(5, 0) = 0, the repeating reply; one wait with two outputs gives index 1.
        EXPECT_EQ(result,
                  scan_result_code(c.outputs[std::min(c.waits.size(), c.outputs.size() - 1)]));
        // Notes follow from any attempt, not just the last: a lock followed by access denied still
        // reports the lock note. A success drops them, so its output stays empty.
        EXPECT_EQ(output, c.reported_output);
    }
}

TEST_F(RunnerTest, UnreportedFailureIsReturnedQuietly) {
    runner->reply("showhdinfo", ACCESS_DENIED);
    VBOX_COMMAND command("showhdinfo");
    command.quoted("/s/vm_image.vdi").end_with_blank();
    std::string output;
    // The caller still gets the code and the plain output; only the log entry is left out.
    EXPECT_EQ(execute(command, output, "hdd registration", {false, false, false}),
              static_cast<int>(0x80070005u));
    EXPECT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(output, ACCESS_DENIED);
}

TEST_F(RunnerTest, EveryAttemptIsTracedWithItsOwnResult) {
    // Both failures are of the retried kind, so the third attempt is reached and succeeds.
    runner->reply("snapshot", LOCKED, 1)
        .reply("snapshot", UNREACHABLE, 1)
        .reply("snapshot", "done\n");
    VBOX_COMMAND command("snapshot");
    command.quoted("vm").words("take").value("fento_60");
    std::string output;
    ASSERT_EQ(execute(command, output, "create new snapshot", {true, true, true}), 0);

    const std::string line = "VBoxManage -q snapshot \"vm\" take fento_60";
    // The replay file gets one line for each attempt, so a retried command stands in it three
    // times.
    EXPECT_EQ(replayed(), (std::vector<std::string>{line, line, line}));
    // The date, the time and the number in parentheses differ from run to run. Replacing them with
    // P lets the rest of the trace be compared exactly.
    std::string trace = std::regex_replace(
        read_file("vbox_trace.txt"), std::regex("[0-9]{4}-[0-9-]+ [0-9:]+ \\([0-9]+\\):"), "P");
    EXPECT_EQ(trace, "P\nCommand: " + line + "\nExit Code: " + std::to_string(int(0x80BB0007u)) +
                         "\nOutput:\n" + LOCKED + "\n" + "P\nCommand: " + line + "\nExit Code: " +
                         std::to_string(int(0x80080005u)) + "\nOutput:\n" + UNREACHABLE + "\n" +
                         "P\nCommand: " + line + "\nExit Code: 0\nOutput:\ndone\n\n");
    // Failures overcome by a retry stay in the trace and do not reach the log, even with reporting
    // on.
    EXPECT_EQ(logged(), "");
}

TEST_F(RunnerTest, TraceFilesThatCannotBeWrittenAreSkipped) {
    // A directory under the file's name makes opening it for writing fail for every user, root
    // included, which permission bits would not do.
    std::filesystem::create_directory("vbox_trace.txt");
    std::filesystem::create_directory("vbox_replay.txt");
    runner->reply("list", "Processor count: 4\n");
    VBOX_COMMAND command("list hostinfo");
    std::string output;
    EXPECT_EQ(execute(command, output, "host info", {true, true, true}), 0);
    EXPECT_EQ(output, "Processor count: 4\n");
    EXPECT_EQ(logged(), "");
}

TEST_F(RunnerTest, ToolThatCannotStartOrHangsIsAFailureOfItsOwn) {
    runner->fail_to_start("--version", ENOENT);
    VBOX_COMMAND version("--version");
    std::string output;
    // No output exists to scan here, so the code is the runner's own. The cause is logged even
    // though the first flag is false; only the report of the failed command is missing.
    EXPECT_EQ(execute(version, output, "version check", {false, false, false}), -108);
    EXPECT_EQ(logged(), std::string(" vbm_popen popen failed! errno = 2\n"
                                    " ERROR: could not run 'VBoxManage' (No such file or "
                                    "directory); it is looked for in the directories of PATH=") +
                            getenv("PATH") + "\n");

    // Retried like any other failure, so only with retry_all.
    runner->time_out("list");
    VBOX_COMMAND hostinfo("list hostinfo");
    // The log keeps growing within a test, so the length noted here cuts off the lines of the
    // version check.
    size_t log_start = logged().size();
    EXPECT_EQ(execute(hostinfo, output, "host info", {false, false, false}), -182);
    EXPECT_EQ(logged().substr(log_start),
              " vbm_popen command did not finish in time and was stopped.\n");
    EXPECT_EQ(runner->count("list hostinfo"), 1);
    EXPECT_EQ(execute(hostinfo, output, "host info", {false, true, false}), -182);
    // The count includes the earlier call: 1 + 6 attempts = 7.
    EXPECT_EQ(runner->count("list hostinfo"), 7);
}

TEST_F(RunnerTest, ArgumentHoldingANulByteIsRefusedBeforeAnythingRuns) {
    VBOX_COMMAND command("snapshot");
    // The length is given because construction from a plain literal would stop at the NUL: 4
    // digits, the NUL and 5 more characters make 10. A program's arguments end at their first NUL,
    // so the tool would have seen just 1111.
    command.quoted("vm").words("delete").quoted(std::string("1111\0-2222", 10));
    // A value left from before shows that a refused command also overwrites the output.
    std::string output = "stale";
    EXPECT_EQ(execute(command, output, "delete stale snapshot", VBM_ACTION), -178);
    EXPECT_TRUE(runner->calls.empty());
    EXPECT_TRUE(clock.sleep_lengths().empty());
    EXPECT_FALSE(path_exists("vbox_replay.txt"));
    EXPECT_EQ(output, "");
    // The NUL is logged as a backslash and a zero, so the log line is not cut short.
    EXPECT_EQ(logged(),
              " vbm_popen refused an argument holding a NUL byte.\n"
              " Error in delete stale snapshot for VM: -178\nCommand:\nVBoxManage -q snapshot "
              "\"vm\" delete \"1111\\0-2222\"\nOutput:\n\n");
}

TEST_F(RunnerTest, FailuresAreClassifiedFromTheVmLog) {
    struct Case {
        const char* log;
        bool vm_oom, host_oom, unsupported, locked, disabled;
    } cases[] = {
        {"", false, false, false, false, false},
        {"00:01:00.000000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY", true, false, false, false, false},
        {"host said EXIT_OUT_OF_MEMORY", false, false, false, false, false},
        {"VMMDev: Guest Log: VERR_NO_MEMORY VERR_SVM_IN_USE VERR_SVM_DISABLED VERR_VMX_NO_VMX",
         false, false, false, false, false},
        {"rc=VERR_EM_NO_MEMORY", false, true, false, false, false},
        {"rc=VERR_NO_MEMORY", false, true, false, false, false},
        {"Failed to allocate (VERR_NO_LOW_MEMORY)", false, true, false, false, false},
        {"VT-x is not available (VERR_VMX_NO_VMX)", false, false, true, false, false},
        {"AMD-V is not available (VERR_SVM_NO_SVM)", false, false, true, false, false},
        {"VERR_VMX_IN_VMX_ROOT_MODE", false, false, false, true, false},
        {"VERR_SVM_IN_USE", false, false, false, true, false},
        {"VERR_SVM_HOST_SVME_NOT_ENABLED", false, false, false, true, false},
        {"HM ring-0 init failed: VERR_NOT_AVAILABLE", false, false, false, true, false},
        {"(VERR_SVM_DISABLED)", false, false, false, false, true},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", false, false, false, false, true},
        {"VERR_VMX_MSR_VMXON_DISABLED", false, false, false, false, true},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", false, false, false, false, true},
        {"HMR3Init: Failed to enable VT-x (VERR_VMX_MSR_ALL_VMX_DISABLED)", false, false, false,
         false, true},
        {"VERR_VMX_MSR_VMX_DISABLED", false, false, false, false, true},
        {"VERR_VMX_MSR_SMX_VMX_DISABLED", false, false, false, false, true},
        {"verr_svm_disabled", false, false, false, false, false},
    };
    // All five checks run on each row, so a pattern that is too broad shows up.
    // VERR_VMX_MSR_LOCKED_OR_DISABLED, for example, must count as disabled and not as locked.
    // Guest Log lines count only for the guest's own memory failure, host lines only for the other
    // checks, and the match is case-sensitive.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        vm.vm_log_tail = c.log;
        EXPECT_EQ(vm.is_vm_out_of_memory(), c.vm_oom);
        EXPECT_EQ(vm.is_host_out_of_memory(), c.host_oom);
        EXPECT_EQ(vm.is_hwaccel_unsupported(), c.unsupported);
        EXPECT_EQ(vm.is_hwaccel_locked(), c.locked);
        EXPECT_EQ(vm.is_hwaccel_disabled(), c.disabled);
    }
    EXPECT_TRUE(VM_CONTROLLER::is_session_lock_error(static_cast<int>(0x80BB0007u)));
    EXPECT_FALSE(VM_CONTROLLER::is_session_lock_error(-108));
}

}  // namespace
}  // namespace vmsteward
