// Test support for the start-up and the control loop: a JOB in a temporary slot whose VM
// control answers from a scripted machine, on the fake clock (installed for the process while
// the test runs; it moves only when the driver or VM control sleeps), with a FAKE_CLIENT that
// records what the driver hands to the client. Link vmsteward_program.
#pragma once

#include <gtest/gtest.h>

#include <functional>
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
// unless a reply says otherwise, and a power-off stops the machine. `on_call` sees every
// command (joined with blanks) before it is answered.
class MACHINE_RUNNER : public testing::SCRIPTED_RUNNER {
  public:
    RUN_RESULT run(const std::vector<std::string>& argv) override {
        std::string joined = join(argv);
        if (on_call) on_call(joined);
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
    std::function<void(const std::string& joined)> on_call;
};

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
        job.vm.vm_name = machine->vm_name;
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

    // Loop iterations until one ends the job or `limit` have run.
    JOB_END iterate(int limit) {
        for (int i = 0; i < limit; ++i) {
            JOB_END end = run_iteration(job);
            if (end.ends_job()) return end;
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
