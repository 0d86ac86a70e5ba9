// A VM_CONTROLLER in a temporary slot directory (the working directory while a
// test runs), with a scripted runner, a fake clock that moves only when the controller
// sleeps, and its log captured in memory.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/scripted_runner.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward::testing {

class VmControllerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vm_slot_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        previous_directory = std::filesystem::current_path();
        slot = std::filesystem::canonical(pattern).string();
        std::filesystem::current_path(slot);

        log_stream = open_memstream(&log_buffer, &log_size);
        std::snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu vmx sse2");
        aid.major_version = 7;
        aid.minor_version = 2;
        aid.release = 16;
        aid.slot = 3;
        runner = configure(vm);
    }

    // Gives `target` the fixture's seams and a small, valid job; returns its runner.
    SCRIPTED_RUNNER* configure(VM_CONTROLLER& target) {
        auto owned = std::make_unique<SCRIPTED_RUNNER>();
        SCRIPTED_RUNNER* scripted = owned.get();
        target.runner = std::move(owned);
        target.now = [this] { return clock; };
        target.sleep = [this](double seconds) {
            sleeps.push_back(seconds);
            clock += seconds;
        };
        target.log_file = log_stream;
        target.init_data = [this] { return aid; };
        target.vbox_version = "6.1.50r161033";
        target.desired_vm_name = "fento_0123456789abcdef";
        target.vm_name = target.desired_vm_name;
        target.vm_description = "wu_1_0";
        target.os_name = "Linux26";
        target.cpu_count = "2";
        target.memory_size_mb = "512";
        target.disk_image_file = "vm_image.vdi";
        target.guest_additions_iso = "/usr/share/virtualbox/VBoxGuestAdditions.iso";
        return scripted;
    }

    void TearDown() override {
        std::filesystem::current_path(previous_directory);
        std::filesystem::remove_all(slot);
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

    static std::string read_file(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write_file(const std::string& path, const std::string& text) {
        std::filesystem::path p(path);
        if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // The command texts traced so far, one per attempt (vbox_replay.txt).
    std::vector<std::string> replayed() {
        std::vector<std::string> lines;
        std::istringstream in(read_file("vbox_replay.txt"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::string in_slot(const std::string& name) const { return slot + "/" + name; }

    VM_CONTROLLER vm;
    SCRIPTED_RUNNER* runner = nullptr;
    APP_INIT_DATA aid;
    double clock = 1000000;
    std::vector<double> sleeps;
    std::string slot;
    std::filesystem::path previous_directory;
    FILE* log_stream = nullptr;
    char* log_buffer = nullptr;
    size_t log_size = 0;
};

}  // namespace vmsteward::testing
