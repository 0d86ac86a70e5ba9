// Every failure VirtualBox's tool shows, injected into a whole job through the stand-in's
// fault file, once at start-up (creating the machine), once in the control loop (taking a
// checkpoint) and once at tear-down (removing the machine): each row names the log lines it
// must give, how often the failing command was tried (counted in the stand-in's call log) and
// how the job ends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/slot.hpp"

namespace vmsteward::scenarios {
namespace {

enum class END { finished, temporary };

struct FAULT_ROW {
    const char* name;
    std::string faults;  // stand-in fault file; "$VM" is the machine's name
    CALL command;        // the failing command's words, counted in the call log
    int attempts;        // how often it ran
    END end;
    int status = 0;                // fento_finish status (as the exit status's low byte)
    std::string reason;            // temporary exit
    std::vector<std::string> log;  // in this order
    bool tool_missing = false;     // VBoxManage on PATH cannot be run
    bool cut_off = false;          // one attempt was cut off at the tool's time limit (-182)
};

void PrintTo(const FAULT_ROW& row, std::ostream* out) {
    *out << row.name;
}

const std::string JOB = R"(<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>
  <job_duration>30</job_duration>
</vbox_job>
)";

// The loop rows need a checkpoint before the job's end: the first one waits for a random
// offset of up to 599 s, so the guest shuts down only after that.
const std::string LONG_JOB = R"(<vbox_job>
  <os_name>Linux26</os_name>
  <memory_size_mb>256</memory_size_mb>
  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>
</vbox_job>
)";
const std::string LONG_GUEST = "log guest up\nrun 1500\npoweroff\n";

const char* const LOCKED = "Another VirtualBox management application has locked the session";
const char* const UNREACHABLE = "Unable to communicate with VirtualBox.  VirtualBox may need to";
const std::string CREATE = "Error in create for VM: ";
const std::string SNAPSHOT = "Error in create new snapshot for VM: ";
const std::string START = "Error in start VM for VM: ";
const std::string CHECKPOINT_FAILED =
    "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (";
const std::string UNMANAGEABLE = "VM job unmanageable, restarting later.";
const std::string STAYS_REGISTERED =
    "WARNING: VM '" + default_vm_name() + "' could not be removed from VirtualBox (";

std::vector<FAULT_ROW> rows() {
    CALL create = {"createvm"};
    CALL take = {"snapshot", "$VM", "take"};
    CALL unregister = {"unregistervm", "$VM"};
    return {
        // ---- start-up: createvm, a plain action (retried five times; the two retried
        // codes with waits that double) ----
        {"startup_session_lock",
         "createvm code 0x80BB0007",
         create,
         6,
         END::temporary,
         0,
         "VM environment needed to be cleaned up.",
         {CREATE + "-2135228409", LOCKED, "NOTE: VM session lock error encountered."}},
        {"startup_service_unreachable",
         "createvm code 0x80080005",
         create,
         6,
         END::finished,
         static_cast<int>(0x80080005u) & 0xff,
         "",
         {CREATE + "-2146959355", UNREACHABLE}},
        {"startup_rpc",
         "createvm rpc",
         create,
         6,
         END::finished,
         -148 & 0xff,
         "",
         {CREATE + "-2147023174", "VboxSvc crashed while attempting to restore"}},
        {"startup_not_found",
         "createvm code 0x80BB0001",
         create,
         6,
         END::finished,
         0x01,
         "",
         {CREATE + "-2135228415"}},
        {"startup_access_denied",
         "createvm code 0x80070005",
         create,
         6,
         END::finished,
         0x05,
         "",
         {CREATE + "-2147024891"}},
        // Linux's ways of saying the service cannot be reached are retried as Windows' is.
        {"startup_service_class_not_registered",
         "createvm code 0x80040154",
         create,
         6,
         END::finished,
         0x54,
         "",
         {CREATE + "-2147221164", UNREACHABLE}},
        {"startup_service_call_failed",
         "createvm code 0x800706BE",
         create,
         6,
         END::finished,
         0xBE,
         "",
         {CREATE + "-2147023170", UNREACHABLE}},
        // A VM process that dies at start leaves the same code; once retried, the job ends as
        // that start's own log says.
        {"startup_vm_process_crashed",
         "startvm powerup-failure VERR_NO_MEMORY 0x800706be",
         {"startvm", "$VM"},
         6,
         END::temporary,
         0,
         "VM Hypervisor was unable to allocate enough memory to start VM.",
         {START + "-2147023170", UNREACHABLE,
          "   NOTE: VirtualBox has failed to allocate enough memory to start the configured "
          "virtual machine.\n"}},
        // A hang past the tool's time limit is cut off (-182) and tried again.
        {"startup_hang",
         "createvm calls=1 hang 2000",
         create,
         2,
         END::finished,
         0,
         "",
         {"Create VM.", "Preference change detected"},
         false,
         true},
        {"startup_tool_missing",
         "",
         {"--version"},
         0,
         END::temporary,
         0,
         "Detection of VM Hypervisor failed.",
         {"Could not detect VM Hypervisor. Rescheduling execution for a later date."},
         true},

        // ---- the loop: a checkpoint's snapshot, a plain action ----
        {"loop_session_lock",
         "snapshot.take code 0x80BB0007",
         take,
         6,
         END::temporary,
         0,
         UNMANAGEABLE,
         {SNAPSHOT + "-2135228409", LOCKED, CHECKPOINT_FAILED + "-2135228409)"}},
        {"loop_service_unreachable",
         "snapshot.take code 0x80080005",
         take,
         6,
         END::temporary,
         0,
         UNMANAGEABLE,
         {SNAPSHOT + "-2146959355", UNREACHABLE, CHECKPOINT_FAILED + "-2146959355)"}},
        {"loop_service_socket_failed",
         "snapshot.take code 0xC1F30200",
         take,
         6,
         END::temporary,
         0,
         UNMANAGEABLE,
         {SNAPSHOT + "-1041038848", UNREACHABLE, CHECKPOINT_FAILED + "-1041038848)"}},
        {"loop_rpc",
         "snapshot.take rpc",
         take,
         6,
         END::temporary,
         0,
         UNMANAGEABLE,
         {SNAPSHOT + "-2147023174", CHECKPOINT_FAILED + "-2147023174)"}},
        {"loop_not_found",
         "snapshot.take code 0x80BB0001",
         take,
         6,
         END::temporary,
         0,
         UNMANAGEABLE,
         {SNAPSHOT + "-2135228415", CHECKPOINT_FAILED + "-2135228415)"}},
        {"loop_access_denied",
         "snapshot.take code 0x80070005",
         take,
         6,
         END::temporary,
         0,
         UNMANAGEABLE,
         {SNAPSHOT + "-2147024891", CHECKPOINT_FAILED + "-2147024891)"}},
        {"loop_hang",
         "snapshot.take calls=1 hang 2000",
         take,
         2,
         END::finished,
         0,
         "",
         {"Creating new snapshot for VM.", "Checkpoint completed.", "Virtual machine exited."},
         false,
         true},

        // ---- tear-down: removal is best effort; the two retried codes are still retried,
        // everything else tried once; the job's result stands, and a machine left registered
        // is named in the log (not one already gone) ----
        {"teardown_session_lock",
         "unregistervm code 0x80BB0007",
         unregister,
         6,
         END::finished,
         0,
         "",
         {"Deregistering VM.", "Removing VM from VirtualBox.", STAYS_REGISTERED}},
        {"teardown_service_unreachable",
         "unregistervm code 0x80080005",
         unregister,
         6,
         END::finished,
         0,
         "",
         {"Removing VM from VirtualBox.", STAYS_REGISTERED}},
        {"teardown_service_class_not_registered",
         "unregistervm code 0x80040154",
         unregister,
         6,
         END::finished,
         0,
         "",
         {"Removing VM from VirtualBox.", STAYS_REGISTERED}},
        {"teardown_rpc",
         "unregistervm rpc",
         unregister,
         1,
         END::finished,
         0,
         "",
         {"Removing VM from VirtualBox.", STAYS_REGISTERED}},
        {"teardown_not_found",
         "unregistervm code 0x80BB0001",
         unregister,
         1,
         END::finished,
         0,
         "",
         {"Removing VM from VirtualBox."}},
        {"teardown_access_denied",
         "unregistervm code 0x80070005",
         unregister,
         1,
         END::finished,
         0,
         "",
         {"Removing VM from VirtualBox.", STAYS_REGISTERED}},
        {"teardown_hang",
         "unregistervm calls=1 hang 2000",
         unregister,
         1,
         END::finished,
         0,
         "",
         {"Removing VM from VirtualBox.", STAYS_REGISTERED},
         false,
         true},
    };
}

class FaultTable : public ::testing::TestWithParam<FAULT_ROW> {};
const bool FAULT_TABLE_CLOCK = declare_job_clock("FaultTable", "*", JOB_CLOCK::libfaketime);

std::string substituted(std::string text) {
    for (size_t at = text.find("$VM"); at != std::string::npos; at = text.find("$VM", at))
        text.replace(at, 3, default_vm_name());
    return text;
}

// A copy of the stand-in that cannot be run, first on PATH.
std::string unrunnable_tool(const SLOT& slot) {
    std::string directory = slot.parent() + "/broken-bin";
    std::filesystem::create_directories(directory);
    std::filesystem::copy_file(std::string(VBOXMANAGE_DIR) + "/VBoxManage",
                               directory + "/VBoxManage");
    chmod((directory + "/VBoxManage").c_str(), 0644);
    return directory;
}

// The job through the client as SLOT::run_client runs it, with the unrunnable copy on PATH.
JOB_RUN run_without_tool(const SLOT& slot) {
    testing::CHILD_OPTIONS options;
    options.environment = slot.environment("x100");
    testing::set_variable(options.environment, "PATH", unrunnable_tool(slot) + ":/usr/bin:/bin");
    options.directory = slot.path();
    options.deadline_seconds = 240;
    testing::CHILD_RESULT child =
        testing::run_child({FENTO_CLIENT_PATH, "--slot-dir", slot.path(), "--max-restarts", "0",
                            "--p-features", FIXED_PROCESSOR_FEATURES, "--", VMSTEWARD_PATH},
                           options);
    return {child.exit_status, child.timed_out, child.output, 0};
}

TEST_P(FaultTable, GivesItsLinesRetriesAndExit) {
    const FAULT_ROW& row = GetParam();
    SLOT slot;
    bool loop_row = std::string(row.name).rfind("loop_", 0) == 0;
    slot.job_file(loop_row ? LONG_JOB : JOB);
    slot.guest(loop_row ? LONG_GUEST : "log guest up\nrun 100000\n");
    slot.faults(substituted(row.faults) + "\n");
    JOB_RUN run = row.tool_missing ? run_without_tool(slot)
                                   : slot.run_client({"--checkpoint-period", "0"}, {}, "x100", 240);
    std::string log = slot.log();
    EXPECT_FALSE(run.timed_out) << run.output;

    if (row.end == END::temporary) {
        EXPECT_NE(run.output.find("] temporary_exit: "), std::string::npos) << run.output;
        std::string reason = row.reason.empty() ? "" : "reason=" + row.reason;
        EXPECT_NE(run.output.find(reason), std::string::npos) << run.output;
    } else {
        EXPECT_EQ(run.output.find("] temporary_exit: "), std::string::npos) << run.output;
        EXPECT_EQ(run.exit_status, row.status) << run.output << "\n" << log;
    }
    expect_in_order(log, row.log, "stderr.txt");
    if (std::string(row.name) == "teardown_not_found") {
        EXPECT_EQ(log.find("could not be removed"), std::string::npos) << log;
    }
    if (row.cut_off) {
        EXPECT_NE(slot.read("vbox_trace.txt").find("Exit Code: -182\n"), std::string::npos)
            << slot.read("vbox_trace.txt");
    }
    if (!row.command.empty() && row.command[0] != "--version") {
        std::vector<CALL> calls = slot.calls();
        CALL words;
        for (const std::string& word : row.command) words.push_back(substituted(word));
        // A checkpoint cut off and taken again is followed by more checkpoints.
        if (row.cut_off && row.command[0] == "snapshot")
            EXPECT_GE(count_calls(calls, words), row.attempts) << log;
        else
            EXPECT_EQ(count_calls(calls, words), row.attempts) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<FAULT_ROW>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vmsteward::scenarios
