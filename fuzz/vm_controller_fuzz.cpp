// A whole VM_CONTROLLER driven through a runner whose answers are the fuzzer's bytes: machine
// detection, the state poll with the log copy and the guest-log echo, the process id, a
// snapshot with its pruning, CPU time and byte counters, pause, resume and power-off. Nothing
// real is ever run, signalled or waited for: the runner and the VM process are fakes, and the
// clock moves only when the controller sleeps.
//
// Input: records separated by the byte 0x1e. The first is the machine's VBox.log; each further
// one answers the next command (a first byte 'T' times the command out, 'S' makes it fail to
// start, anything else is its output); once they run out every command answers nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "scratch_directory.hpp"
#include "testing/fake_clock.hpp"
#include "vm/vm_controller.hpp"

namespace {

constexpr const char* VM = "fento_0123456789abcdef";
constexpr size_t CALL_LIMIT = 20000;  // far above any bounded schedule of retries and polls

struct FUZZED_RUNNER : vmsteward::COMMAND_RUNNER {
    std::vector<std::string> answers;
    size_t next = 0;
    size_t calls = 0;

    vmsteward::RUN_RESULT run(const std::vector<std::string>& argv) override {
        // A schedule that never ends would hang a volunteer's job for ever.
        if (++calls > CALL_LIMIT || argv.empty()) __builtin_trap();
        vmsteward::RUN_RESULT result;
        if (next >= answers.size()) return result;
        const std::string& answer = answers[next++];
        if (!answer.empty() && answer[0] == 'T') {
            result.outcome = vmsteward::RUN_RESULT::TIMED_OUT;
        } else if (!answer.empty() && answer[0] == 'S') {
            result.outcome = vmsteward::RUN_RESULT::START_FAILED;
            result.start_error = 2;
        } else {
            result.output = answer;
        }
        return result;
    }
};

// The VM process: every act on it is recorded here, so none reaches a real process.
struct FUZZED_PROCESS : vmsteward::VM_PROCESS_CONTROL {
    bool is_alive = true;
    std::vector<int> killed;

    // Any process id a VBox.log names is taken for the VM process, so the rest is reached.
    bool adopt(int pid, const std::string&) override { return pid > 0; }
    bool alive(int pid) override { return pid > 0 && is_alive; }
    int kill(int pid) override {
        if (pid <= 0) __builtin_trap();  // would signal a process group
        killed.push_back(pid);
        is_alive = false;
        return 0;
    }
    bool set_priority(int pid, int) override {
        if (pid <= 0) __builtin_trap();
        return true;
    }
    int64_t exit_status(int pid) override {
        if (pid <= 0) __builtin_trap();  // would reap another child
        return 0;
    }
    double cpu_seconds(int) override { return 1.5; }
};

std::vector<std::string> records(const uint8_t* data, size_t size) {
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x1e)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    return parts;
}

void remove_scratch_tree() {
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_support::scratch_path, ignored);
}

void drive(vmsteward::VM_CONTROLLER& vm) {
    vm.vm_is_known();
    for (int poll = 0; poll < 3; ++poll) vm.refresh_state(true);
    vm.start_issued = true;  // the log written before counts as this start's
    vm.get_vm_pid();
    vm.refresh_state(true);
    vm.take_snapshot(1234.5);
    vm.get_cpu_time();
    double total = 0;
    vm.get_bytes_sent(total);
    vm.get_bytes_received(total);
    vm.pause();
    vm.resume();
    vm.poweroff();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool cleaned = false;
    fuzz_support::make_scratch_directory("controller-fuzz", "input");
    if (!cleaned) cleaned = atexit(remove_scratch_tree) == 0;
    fuzz_support::SCRATCH_VISIT visit(data, size);
    if (!visit.written) return 0;
    static FILE* quiet = fopen("/dev/null", "w");
    if (quiet == nullptr) return 0;

    std::vector<std::string> parts = records(data, size);
    std::filesystem::create_directories(std::string(VM) + "/Logs");
    if (FILE* log = fopen((std::string(VM) + "/Logs/VBox.log").c_str(), "wb")) {
        fwrite(parts[0].data(), 1, parts[0].size(), log);
        fclose(log);
    }

    vmsteward::testing::FAKE_CLOCK clock(1000000.0);
    auto runner = std::make_unique<FUZZED_RUNNER>();
    runner->answers.assign(parts.begin() + 1, parts.end());
    auto process = std::make_unique<FUZZED_PROCESS>();
    FUZZED_PROCESS* seen = process.get();
    {
        vmsteward::VM_CONTROLLER vm;
        vm.runner = std::move(runner);
        vm.process_control = std::move(process);
        vm.log_file = quiet;
        vm.vbox_version = "6.1.50r161033";
        vm.desired_vm_name = VM;
        vm.disk_image_file = "vm_image.vdi";
        drive(vm);
        // Only the process whose id VirtualBox's log named may ever be killed.
        for (int pid : seen->killed) {
            if (pid != vm.vm_pid) __builtin_trap();
        }
        // A bounded wait: the power-off wait and the retries end on the fake clock.
        if (clock.monotonic() - 1000000.0 > 100000) __builtin_trap();
    }
    std::error_code ignored;
    std::filesystem::remove_all(VM, ignored);
    return 0;
}
