// A VM_CONTROLLER in a temporary slot directory (the working directory while a
// test runs), with a scripted runner, on the fake clock (it moves only when the controller
// sleeps), and its log captured in memory.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fake_clock.hpp"
#include "testing/scripted_runner.hpp"
#include "testing/test_support.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward::testing {

// The VM process as VM control sees it through its seam: nothing real is signalled, reniced
// or reaped. `effects` records each act ("kill 42", "nice 42 10", "wait 42", "cpu 42");
// `adopted` each process adopt was asked about ("42 <uuid>"), which is the VM process unless
// it is in `not_vm_processes`.
struct FAKE_VM_PROCESS : VM_PROCESS_CONTROL {
    bool is_alive = true;
    std::vector<int> not_vm_processes;
    std::vector<std::string> adopted;
    bool adopt(int pid, const std::string& uuid) override {
        adopted.push_back(std::to_string(pid) + " " + uuid);
        for (int other : not_vm_processes) {
            if (other == pid) return false;
        }
        return pid > 0;
    }
    int kill_result = 0;
    int64_t wait_status = 0;         // what exit_status reports
    double cpu = 0;                  // what cpu_seconds reports
    bool may_raise_priority = true;  // false: set_priority below 10 is refused
    std::vector<std::string> effects;

    bool alive(int) override { return is_alive; }
    int kill(int pid) override {
        effects.push_back("kill " + std::to_string(pid));
        if (kill_result == 0) is_alive = false;
        return kill_result;
    }
    bool set_priority(int pid, int nice) override {
        effects.push_back("nice " + std::to_string(pid) + " " + std::to_string(nice));
        return nice >= 10 || may_raise_priority;
    }
    int64_t exit_status(int pid) override {
        effects.push_back("wait " + std::to_string(pid));
        return wait_status;
    }
    double cpu_seconds(int pid) override {
        effects.push_back("cpu " + std::to_string(pid));
        return cpu;
    }
};

// A small, valid job: the fields that the driver and the job file fill.
inline void give_small_job(VM_CONTROLLER& target) {
    target.desired_vm_name = "fento_0123456789abcdef";
    target.vm_description = "wu_1_0";
    target.os_name = "Linux26";
    target.cpu_count = "2";
    target.memory_size_mb = "512";
    target.disk_image_file = "vm_image.vdi";
}

// The init data of slot 3 on a host with hardware virtualisation, from a 7.2.16 client.
inline APP_INIT_DATA small_job_init_data() {
    APP_INIT_DATA aid;
    std::snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vmx sse2");
    aid.major_version = 7;
    aid.minor_version = 2;
    aid.release = 16;
    aid.slot = 3;
    return aid;
}

class VmControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(slot_directory.path().empty());
        slot = slot_directory.path();
        log_stream = open_memstream(&log_buffer, &log_size);
        aid = small_job_init_data();
        runner = configure(vm);
    }

    // Gives `target` the fixture's runner, VM process and log, and a small, valid job; returns
    // its runner.
    SCRIPTED_RUNNER* configure(VM_CONTROLLER& target) {
        auto owned = std::make_unique<SCRIPTED_RUNNER>();
        SCRIPTED_RUNNER* scripted = owned.get();
        target.runner = std::move(owned);
        auto process = std::make_unique<FAKE_VM_PROCESS>();
        if (&target == &vm) vm_process = process.get();
        target.process_control = std::move(process);
        target.log_file = log_stream;
        target.init_data = [this] { return aid; };
        target.vbox_version = "6.1.50r161033";
        give_small_job(target);
        target.guest_additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
        return scripted;
    }

    void TearDown() override {
        vm.log_file = stderr;
        std::fclose(log_stream);
        std::free(log_buffer);
    }

    // Everything logged so far, with the time-stamp prefix of each line removed (a line
    // then starts with the blank that follows the prefix).
    std::string logged() {
        std::fflush(log_stream);
        static const std::regex prefix("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\([0-9]+\\):");
        return std::regex_replace(std::string(log_buffer, log_size), prefix, "$1");
    }

    // Writes a file of the slot, making the folders it lies in (the machine's Logs folder).
    static void write_file(const std::string& path, const std::string& text) {
        std::filesystem::path p(path);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        testing::write_file(path, text);
    }

    // From now on "startvm" begins a new VBox.log for the machine holding `text`, as
    // VirtualBox does (the one before becomes VBox.log.1).
    void start_begins_vm_log(const std::string& text) {
        const std::string log = target_vm_log();
        runner->on_call = [log, text](const std::string& command) {
            if (command.find("startvm") == std::string::npos) return;
            std::error_code ignored;
            std::filesystem::rename(log, log + ".1", ignored);
            write_file(log, text);
        };
    }
    // The fixture machine's own VBox.log, as VirtualBox writes it.
    std::string target_vm_log() const { return vm.desired_vm_name + "/Logs/VBox.log"; }

    // The command texts traced so far, one per attempt (vbox_replay.txt).
    std::vector<std::string> replayed() {
        std::vector<std::string> lines;
        std::istringstream in(read_file("vbox_replay.txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string in_slot(const std::string& name) const { return slot + "/" + name; }

    FAKE_CLOCK clock{1000000};
    VM_CONTROLLER vm;
    SCRIPTED_RUNNER* runner = nullptr;
    FAKE_VM_PROCESS* vm_process = nullptr;  // the fixture's own controller's
    APP_INIT_DATA aid;
    TEMPORARY_SLOT slot_directory{"vm-slot"};  // the working directory while a test runs
    std::string slot;
    FILE* log_stream = nullptr;
    char* log_buffer = nullptr;
    size_t log_size = 0;
};

}  // namespace vmsteward::testing
