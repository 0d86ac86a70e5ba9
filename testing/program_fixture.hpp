// Test support for the start-up and the control loop: a JOB in a temporary slot whose VM
// control answers from a scripted machine, on the fake clock (installed for the process while
// the test runs; it moves only when the driver or VM control sleeps), with a FAKE_CLIENT that
// records what the driver hands to the client. A decision that ends the job has its
// disposition carried out as main does (carried_out, iterate), so the VM commands of each way
// out can be checked. Link vmsteward_program.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/control_loop.hpp"
#include "driver/job.hpp"
#include "testing/fake_client.hpp"
#include "testing/fake_clock.hpp"
#include "testing/scripted_runner.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {

// What VBoxManage prints when another session holds the machine's lock.
inline const char* const SESSION_LOCKED_OUTPUT =
    "VBoxManage: error: The machine 'fento_0123456789abcdef' is already locked for a session "
    "(or being unlocked)\n"
    "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
    "MachineWrap, interface IMachine, callee nsISupports\n";

// A scripted runner with a machine behind it: "showvminfo" answers with the machine's state
// unless a reply says otherwise, and a power-off stops the machine.
class MACHINE_RUNNER : public testing::SCRIPTED_RUNNER {
  public:
    RUN_RESULT run(const std::vector<std::string>& argv) override {
        std::string joined = join(argv);
        RUN_RESULT result = SCRIPTED_RUNNER::run(argv);
        if (result.outcome != RUN_RESULT::FINISHED || !result.output.empty()) return result;
        if (has(joined, "showvminfo")) {
            result.output = "name=\"" + vm_name + "\"\nVMState=\"" + state + "\"\n";
        }
        if (has(joined, "controlvm") && has(joined, " poweroff")) state = "poweroff";
        if (has(joined, "controlvm") && has(joined, " pause")) state = "paused";
        if (has(joined, "controlvm") && has(joined, " resume")) state = "running";
        return result;
    }

    static bool has(const std::string& text, const char* part) {
        return text.find(part) != std::string::npos;
    }

    std::string vm_name = "fento_0123456789abcdef";
    std::string state = "running";
};

// What becomes of the VM on each way out of the job: the one list of disposition sequences,
// expected of the decisions by their tests and carried out act by act in the disposition test.
namespace ways_out {
using ACTS = std::vector<VM_ACT>;
using A = VM_ACT;
inline const ACTS QUIT = {A::restore_priority, A::power_off};
inline const ACTS ABORT = {A::restore_priority, A::tear_down, A::dump_logs};
// The host out of memory, or a machine never online: powered off and kept.
inline const ACTS KEEP_FOR_LATER = {A::write_log, A::restore_priority, A::power_off};
inline const ACTS SAVED_FROM_OUTSIDE = {A::write_log};
inline const ACTS GUEST_SHUT_DOWN = {A::tear_down, A::write_log, A::dump_exit_code};
inline const ACTS PREMATURE_SHUTDOWN = {A::tear_down, A::write_log, A::dump_logs,
                                        A::take_exit_status};
inline const ACTS GUEST_OUT_OF_MEMORY = {A::write_log, A::restore_priority, A::dump_logs,
                                         A::tear_down};
// Pause, resume or snapshot refused: powered off and kept.
inline const ACTS UNMANAGEABLE = {A::write_log, A::power_off};
inline const ACTS DURATION_REACHED = {A::tear_down};
inline const ACTS DURATION_REACHED_ORVO = {A::tear_down, A::write_output_file};
inline const ACTS COMPLETION_FILE = {A::tear_down, A::dump_logs};
// The final rows of the bring-up failures; the last one dumps VirtualBox's logs too.
inline const ACTS BRING_UP_FAILED = {A::tear_down, A::save_checkpoint_state, A::write_log};
inline const ACTS BRING_UP_FAILED_DUMPED = {A::tear_down, A::save_checkpoint_state, A::write_log,
                                            A::dump_logs};
inline const ACTS BRING_UP_FAILED_FOR_NOW = {A::pause_before_retry, A::write_log};
}  // namespace ways_out

// Decisions and their acts by name in test reports.
inline const char* act_name(VM_ACT act) {
    switch (act) {
        case VM_ACT::write_log:
            return "write_log";
        case VM_ACT::restore_priority:
            return "restore_priority";
        case VM_ACT::power_off:
            return "power_off";
        case VM_ACT::tear_down:
            return "tear_down";
        case VM_ACT::dump_logs:
            return "dump_logs";
        case VM_ACT::dump_exit_code:
            return "dump_exit_code";
        case VM_ACT::take_exit_status:
            return "take_exit_status";
        case VM_ACT::save_checkpoint_state:
            return "save_checkpoint_state";
        case VM_ACT::write_output_file:
            return "write_output_file";
        case VM_ACT::pause_before_retry:
            return "pause_before_retry";
    }
    return "?";
}
inline void PrintTo(VM_ACT act, std::ostream* out) {
    *out << act_name(act);
}
inline void PrintTo(const JOB_END& end, std::ostream* out) {
    *out << "{kind " << end.kind << ", status " << end.status << ", reason '" << end.reason
         << "', notice " << end.is_notice << ", delay " << end.delay << ", acts";
    for (VM_ACT act : end.disposition) *out << " " << act_name(act);
    *out << ", " << end.log_lines.size() << " log lines}";
}

class ProgramTest : public ::testing::Test {
  public:
    void SetUp() override {
        auto owned = std::make_unique<MACHINE_RUNNER>();
        machine = owned.get();
        job.vm.runner = std::move(owned);
        auto fake_client = std::make_unique<testing::FAKE_CLIENT>();
        client = fake_client.get();
        job.client = std::move(fake_client);

        job.vm.vbox_version = "6.1.50r161033";
        job.vm.desired_vm_name = machine->vm_name;
        job.vm.online = true;
        job.vm.last_vm_state = "running";
    }

    // Everything written to standard error so far, time-stamp prefixes included.
    std::string logged() { return capture.text(); }

    // The machine's own VBox.log, as VirtualBox writes it in the slot.
    std::string machine_log() const { return slot / (machine->vm_name + "/Logs/VBox.log"); }
    void write_machine_log(const std::string& text) {
        std::filesystem::create_directories(slot / (machine->vm_name + "/Logs"));
        testing::write_file(machine_log(), text);
    }

    // The decision with its disposition carried out, as main does before the process ends.
    JOB_END carried_out(JOB_END end) {
        carry_out_disposition(job, end);
        return end;
    }

    // Loop iterations until one ends the job (its disposition carried out) or `limit` have run.
    JOB_END iterate(int limit) {
        for (int i = 0; i < limit; ++i) {
            JOB_END end = run_iteration(job);
            if (end.ends_job()) return carried_out(end);
        }
        return JOB_END::go_on();
    }

    testing::TEMPORARY_SLOT slot;
    testing::STDERR_CAPTURE capture;
    testing::FAKE_CLOCK clock{1000000};
    JOB job;
    MACHINE_RUNNER* machine = nullptr;
    testing::FAKE_CLIENT* client = nullptr;  // job.client's
};

}  // namespace vmsteward
