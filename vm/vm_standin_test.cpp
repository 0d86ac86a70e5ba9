// VM control against the VBoxManage stand-in: real child processes, a VirtualBox of files.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

#include "lib/clock.hpp"
#include "lib/process_info.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stand-in's call log holds each argument vector as a JSON array.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out + "\"";
}
std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + json_string(items[i]);
    return out + "]";
}

class StandInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vm_standin_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        base = fs::canonical(pattern);
        home = base / "home";
        fs::create_directories(home);
        // Sessions close fifty times faster too, like the waits below (about a second).
        std::ofstream(home / "seed") << "sessions close=0.02\n";
        previous_directory = fs::current_path();
        for (const char* name : {"PATH", "VBOX_USER_HOME"}) {
            const char* value = std::getenv(name);
            saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
        setenv(
            "PATH",
            (std::string(VBOXMANAGE_DIR) + ":" + saved["PATH"].value_or("/usr/bin:/bin")).c_str(),
            1);
        setenv("VBOX_USER_HOME", home.c_str(), 1);
        use_slot(base / "slot");

        // Waits of job time pass fifty times faster; the clock stays the real one.
        vm.sleep = [](double seconds) { sleep_seconds(seconds / 50); };
        log = std::fopen((base / "log.txt").c_str(), "w");
        vm.log_file = log;
        vm.init_data = [] {
            APP_INIT_DATA aid;
            std::snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features,
                          "fpu vmx sse2");
            aid.major_version = 7;
            aid.minor_version = 2;
            aid.release = 16;
            aid.slot = 0;
            return aid;
        };
        vm.desired_vm_name = "fento_standin";
        vm.vm_description = "wu_standin_0";
        vm.os_name = "Linux26";
        vm.cpu_count = "1";
        vm.memory_size_mb = "256";
        vm.disk_image_file = "vm_image.vdi";
    }

    void TearDown() override {
        if (vm.vm_pid > 0 && process_alive(vm.vm_pid)) kill(vm.vm_pid, SIGKILL);
        vm.log_file = stderr;
        std::fclose(log);
        fs::current_path(previous_directory);
        for (auto& [name, value] : saved) {
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
        fs::remove_all(base);
    }

    void use_slot(const fs::path& directory) {
        slot = directory;
        fs::create_directories(slot);
        fs::current_path(slot);
    }

    void write_guest(const std::string& script) { std::ofstream(slot / "vm_image.vdi") << script; }

    bool wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 200; ++i) {
            if (done()) return true;
            sleep_seconds(0.05);
        }
        return done();
    }

    std::string snapshot_listing() {
        VBOX_COMMAND command("snapshot");
        command.quoted(vm.vm_name).words("list");
        std::string output;
        vm.vbm_popen(command, output, "test listing", false, false, false);
        return output;
    }

    VM_CONTROLLER vm;
    fs::path base, home, slot, previous_directory;
    std::map<std::string, std::optional<std::string>> saved;
    FILE* log = nullptr;
};

TEST_F(StandInTest, MachineLivesThroughStartPauseSnapshotResumeAndRemoval) {
    write_guest("run 600\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    EXPECT_EQ(vm.vbox_user_home, home.string());
    EXPECT_FALSE(vm.vbox_version.empty());
    EXPECT_FALSE(vm.guest_additions_iso.empty());
    std::string message;
    ASSERT_TRUE(vm.check_host_ready(message)) << message;
    EXPECT_EQ(vm.vm_is_known(), -161);

    ASSERT_EQ(vm.bring_up(false), 0);
    ASSERT_GT(vm.vm_pid, 0);
    EXPECT_TRUE(process_alive(vm.vm_pid));
    EXPECT_TRUE(wait_until([&] {
        vm.refresh_state(false);
        return vm.online && !vm.restoring;
    }));
    EXPECT_EQ(vm.vm_is_known(), 0);

    ASSERT_EQ(vm.pause(), 0);
    vm.refresh_state(true);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.last_vm_state, "paused");

    ASSERT_EQ(vm.resume(), 0);
    ASSERT_EQ(vm.take_snapshot(120.7), 0);
    ASSERT_EQ(vm.take_snapshot(240), 0);
    std::string listing = snapshot_listing();
    EXPECT_NE(listing.find("fento_240"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("fento_120"), std::string::npos) << listing;
    vm.refresh_state(true);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended);

    double received = -1;
    EXPECT_EQ(vm.get_bytes_received(received), 0);
    EXPECT_GE(received, 0);
    EXPECT_EQ(vm.set_cpu_cap(50), 0);
    EXPECT_EQ(vm.set_network_throttle(512), 0);

    ASSERT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.online);
    EXPECT_TRUE(wait_until([&] { return !process_alive(vm.vm_pid); }));

    vm.tear_down();
    EXPECT_EQ(vm.vm_is_known(), -161);
    EXPECT_FALSE(fs::exists(slot / "vm_image.vdi"));  // closed with --delete
    EXPECT_FALSE(read_file(slot / "vbox_trace.txt").empty());
    EXPECT_NE(read_file(slot / "vbox_replay.txt")
                  .find("VBoxManage -q startvm \"fento_standin\" --type headless\n"),
              std::string::npos);
}

TEST_F(StandInTest, MachineFoundRegisteredIsRestoredFromItsSnapshot) {
    write_guest("run 600\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    ASSERT_EQ(vm.bring_up(false), 0);
    ASSERT_TRUE(wait_until([&] {
        vm.refresh_state(false);
        return vm.online;
    }));
    ASSERT_EQ(vm.take_snapshot(60), 0);
    ASSERT_EQ(vm.poweroff(), 0);

    // The next process of the same job: the machine is registered, its snapshot restored.
    VM_CONTROLLER again;
    again.sleep = vm.sleep;
    again.log_file = log;
    again.init_data = vm.init_data;
    again.desired_vm_name = vm.desired_vm_name;
    again.disk_image_file = vm.disk_image_file;
    ASSERT_EQ(again.detect_hypervisor(), 0);
    ASSERT_EQ(again.bring_up(true), 0);
    EXPECT_GT(again.vm_pid, 0);
    std::string replay = read_file(slot / "vbox_replay.txt");
    EXPECT_EQ(replay.find("createvm", replay.find("restorecurrent")), std::string::npos);
    EXPECT_NE(replay.find("VBoxManage -q snapshot \"fento_standin\" restorecurrent \n"),
              std::string::npos);
    again.refresh_state(false);
    again.poweroff();
    again.tear_down();
}

TEST_F(StandInTest, HostileNamesAndPathsReachTheToolUnchanged) {
    use_slot(base / "sl ot\"$(touch pwned)`touch pwned2`;x");
    write_guest("run 600\n");
    vm.desired_vm_name = "fento_a\"b $(touch pwned3) `id`; x";
    vm.vm_description = "say \"hi\"\n$(touch pwned4); `touch pwned5`";
    vm.enable_shared_directory = true;
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    ASSERT_EQ(vm.define_vm(), 0);

    std::string calls = read_file(home / "calls.log");
    EXPECT_NE(calls.find(
                  json_array({"VBoxManage", "-q", "createvm", "--name", vm.desired_vm_name,
                              "--basefolder", slot.string(), "--ostype", "Linux26", "--register"})),
              std::string::npos)
        << calls;
    EXPECT_NE(calls.find(json_array({"VBoxManage", "-q", "modifyvm", vm.desired_vm_name,
                                     "--description", vm.vm_description})),
              std::string::npos);
    EXPECT_NE(
        calls.find(json_array({"VBoxManage", "-q", "sharedfolder", "add", vm.desired_vm_name,
                               "--name", "shared", "--hostpath", (slot / "shared").string()})),
        std::string::npos);
    EXPECT_TRUE(fs::exists(slot / vm.desired_vm_name / (vm.desired_vm_name + ".vbox")));
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
        EXPECT_EQ(entry.path().filename().string().rfind("pwned", 0), std::string::npos)
            << entry.path();
    }
    vm.deregister(true);
    EXPECT_EQ(vm.vm_is_known(), -161);
}

TEST_F(StandInTest, SessionLockIsRetriedAndTheRegistrationQueryIsNotMisread) {
    write_guest("run 600\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    // A registration query locked on all six attempts counts as registered: bring_up goes
    // on to start the machine instead of creating or deleting anything.
    std::ofstream(home / "faults") << "showvminfo calls=6 code 0x80BB0007\n";
    EXPECT_NE(vm.bring_up(false), 0);
    std::string calls = read_file(home / "calls.log");
    for (const char* word : {"createvm", "registervm", "unregistervm", "closemedium"}) {
        EXPECT_EQ(calls.find(word), std::string::npos) << word;
    }
    EXPECT_NE(calls.find("startvm"), std::string::npos);

    std::ofstream(home / "faults", std::ios::trunc) << "list.hostinfo calls=2 code 0x80BB0007\n";
    fs::remove(home / "faults.count");
    std::string message;
    EXPECT_TRUE(vm.check_host_ready(message)) << message;
    std::string replay = read_file(slot / "vbox_replay.txt");
    size_t attempts = 0;
    for (size_t pos = replay.find("list hostinfo"); pos != std::string::npos;
         pos = replay.find("list hostinfo", pos + 1)) {
        ++attempts;
    }
    EXPECT_EQ(attempts, 3u);
}

}  // namespace
}  // namespace vmsteward
