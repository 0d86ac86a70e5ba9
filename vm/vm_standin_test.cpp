// VM control against the VBoxManage stand-in: real child processes, a VirtualBox of files.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>

#include "lib/clock.hpp"
#include "lib/process_info.hpp"
#include "testing/test_support.hpp"
#include "testing/vm_fixture.hpp"
#include "vm/process_runner.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;
namespace fs = std::filesystem;

// The real runner, keeping each argument vector it executed.
class RECORDING_RUNNER : public COMMAND_RUNNER {
  public:
    // The arguments are stored before the child runs and its result after, so both vectors grow
    // together and share an index.
    RUN_RESULT run(const std::vector<std::string>& argv) override {
        calls.push_back(argv);
        results.push_back(real.run(argv));
        return results.back();
    }
    // Compares the complete vector, so an argument that was split, joined or reordered on its way
    // to the tool does not match.
    bool ran(const std::vector<std::string>& argv) const {
        return std::find(calls.begin(), calls.end(), argv) != calls.end();
    }
    PROCESS_RUNNER real;
    // Tests clear this to count from a given point. A test that looks up a result by the position
    // of its call has to clear both vectors, or the indexes no longer pair up.
    std::vector<std::vector<std::string>> calls;
    std::vector<RUN_RESULT> results;  // one for each call
};

std::string path_with_standin() {
    const char* path = std::getenv("PATH");
    return std::string(VBOXMANAGE_DIR) + ":" + (path ? path : "/usr/bin:/bin");
}

// Waits of job time pass fifty times faster, and the job's fake time moves with them.
class FIFTY_TIMES_FASTER : public FAKE_CLOCK {
  public:
    FIFTY_TIMES_FASTER() : FAKE_CLOCK(1000000) {}
    // The fake time moves by the full wait, while the test really sleeps a fiftieth of it, because
    // the child processes need real time to get on. A full retry schedule of 31 seconds takes
    // about 0.62.
    void sleep(double seconds) override {
        FAKE_CLOCK::sleep(seconds);
        sleep_seconds(seconds / 50);
    }
};

// Each test gets its own VirtualBox home and slot directory, and the environment variables lead
// the child processes to them. State lives in those files, so a second controller in the same test
// finds the machines the first one left, as a restarted job would.
class StandInTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Everything below creates files under this directory; a fatal failure here keeps the test
        // body from running.
        ASSERT_FALSE(base.path.empty());
        fs::create_directories(home);
        // Sessions close fifty times faster too, like the waits below (about a second).
        write_file(home + "/seed", "sessions close=0.02\n");
        use_slot(base / "slot");
        log = std::fopen((base / "log.txt").c_str(), "w");
        configure(vm);
    }

    void TearDown() override {
        // Ends a machine process that a failed test left behind. The check for a positive pid
        // matters: kill with 0 or a negative number addresses a whole group of processes.
        if (vm.vm_pid > 0 && process_alive(vm.vm_pid)) kill(vm.vm_pid, SIGKILL);
        // The controller is a member and outlives this method, so it must let go of the log before
        // the file is closed.
        vm.log_file = stderr;
        std::fclose(log);
    }

    // The job's settings, on the clock of job time below.
    void configure(VM_CONTROLLER& target) {
        auto owned = std::make_unique<RECORDING_RUNNER>();
        // Only the fixture's own controller is observed through this pointer. It is taken before
        // the move, after which the controller owns the recorder; a second controller gets a
        // recorder that the tests do not look at.
        if (&target == &vm) runner = owned.get();
        target.runner = std::move(owned);
        target.log_file = log;
        target.init_data = small_job_init_data;
        give_small_job(target);
    }

    void use_slot(const std::string& directory) {
        slot = directory;
        fs::create_directories(slot);
        // The old object has to end before the new one is made. Assignment alone would build the
        // new one first and destroy the old one afterwards.
        working.reset();
        working = std::make_unique<WORKING_DIRECTORY>(slot);
    }

    void write_guest(const std::string& script) { write_file(slot + "/vm_image.vdi", script); }

    // Polls for about ten seconds of real time, 200 times 0.05, plus the time the checks take. It
    // returns false on timeout instead of failing, so the caller has to test the result.
    bool wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 200; ++i) {
            if (done()) return true;
            sleep_seconds(0.05);
        }
        // One more look, since the condition may have come true during the last sleep.
        return done();
    }

    // The machine detected, brought up and seen online.
    bool start_online() {
        if (vm.detect_hypervisor() != 0 || vm.bring_up(false) != 0) return false;
        // The start is not instant, and the flag is the controller's own copy of the state, so
        // each poll refreshes it before reading.
        return wait_until([&] {
            vm.refresh_state(false);
            return vm.online;
        });
    }

    // What the stand-in itself says, asked without the controller's retries or traces.
    std::string ask(VBOX_COMMAND command) {
        // The query passes through the recording runner too, so it also appears among the calls a
        // test counts.
        return vm.vbox.execute(command, "test query", VBM_POLL).output;
    }
    std::string snapshot_listing() {
        VBOX_COMMAND command("snapshot");
        command.quoted(vm.desired_vm_name).words("list");
        return ask(command);
    }

    // A fault rule of the stand-in's fault file, counted afresh.
    void inject(const std::string& rules) {
        write_file(home + "/faults", rules);
        // Rules such as calls=6 are counted in this file; removing it starts the count again. It
        // is no error if the file does not exist yet.
        fs::remove(home + "/faults.count");
    }

    // Declared first because home and the variables below are built from it. Members are destroyed
    // in reverse order, so the directory outlasts those that use it.
    TEMPORARY_DIRECTORY base{"vm-standin"};
    std::string home = base / "home";
    SCOPED_VARIABLE path{"PATH", path_with_standin().c_str()};
    SCOPED_VARIABLE user_home{"VBOX_USER_HOME", home.c_str()};
    std::string slot;
    std::unique_ptr<WORKING_DIRECTORY> working;
    FILE* log = nullptr;
    FIFTY_TIMES_FASTER job_clock;
    VM_CONTROLLER vm;
    // Not owned: it points into vm and is valid as long as vm keeps that runner.
    RECORDING_RUNNER* runner = nullptr;
};

TEST_F(StandInTest, MachineLivesThroughStartPauseSnapshotResumeAndRemoval) {
    write_guest("run 600\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    EXPECT_EQ(vm.vbox_user_home, home);
    EXPECT_FALSE(vm.vbox_version.empty());
    EXPECT_FALSE(vm.guest_additions_iso.empty());
    std::string message;
    ASSERT_TRUE(vm.check_host_ready(message)) << message;
    // Not registered yet. The same query gives 0 once the machine is up and -161 again after the
    // removal.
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
    // The pause is checked against what the tool reports, not just against the return code of the
    // command.
    vm.refresh_state(true);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.last_vm_state, "paused");

    ASSERT_EQ(vm.resume(), 0);
    // The name drops the fraction, so 120.7 gives fento_120. The next checkpoint prunes it once
    // its own snapshot exists, which leaves fento_240 alone in the listing.
    ASSERT_EQ(vm.take_snapshot(120.7), 0);
    ASSERT_EQ(vm.take_snapshot(240), 0);
    std::string listing = snapshot_listing();
    EXPECT_NE(listing.find("fento_240"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("fento_120"), std::string::npos) << listing;
    // Taking a snapshot pauses the machine and resumes it, so it has to be running again here.
    vm.refresh_state(true);
    EXPECT_TRUE(vm.online);
    EXPECT_FALSE(vm.suspended);

    // The negative start value shows whether the call really stored a count.
    double received = -1;
    EXPECT_EQ(vm.get_bytes_received(received), 0);
    EXPECT_GE(received, 0);
    EXPECT_EQ(vm.set_cpu_cap(50), 0);
    EXPECT_EQ(vm.set_network_throttle(512), 0);

    ASSERT_EQ(vm.poweroff(), 0);
    EXPECT_FALSE(vm.online);
    // The controller counts the machine as offline at once, but its process may need a moment
    // longer to end.
    EXPECT_TRUE(wait_until([&] { return !process_alive(vm.vm_pid); }));

    vm.tear_down();
    EXPECT_EQ(vm.vm_is_known(), -161);
    EXPECT_FALSE(path_exists(slot + "/vm_image.vdi"));  // closed with --delete
    EXPECT_FALSE(read_file(slot + "/vbox_trace.txt").empty());
    EXPECT_NE(read_file(slot + "/vbox_replay.txt")
                  .find("VBoxManage -q startvm \"fento_0123456789abcdef\" --type headless\n"),
              std::string::npos);
}

TEST_F(StandInTest, MachineFoundRegisteredIsRestoredFromItsSnapshot) {
    write_guest("run 600\n");
    ASSERT_TRUE(start_online());
    ASSERT_EQ(vm.take_snapshot(60), 0);
    // Powering off keeps the registration and the snapshot, which is what the second controller
    // starts from.
    ASSERT_EQ(vm.poweroff(), 0);

    // The next process of the same job: the machine is registered, its snapshot restored.
    VM_CONTROLLER again;
    configure(again);
    ASSERT_EQ(again.detect_hypervisor(), 0);
    ASSERT_EQ(again.bring_up(true), 0);
    EXPECT_GT(again.vm_pid, 0);
    std::string replay = read_file(slot + "/vbox_replay.txt");
    // The replay file also holds the createvm of the first run, so the search starts at the
    // restore. Without any restore this check would pass by itself, as a search from npos finds
    // nothing; the next one requires the restore.
    EXPECT_EQ(replay.find("createvm", replay.find("restorecurrent")), std::string::npos);
    EXPECT_NE(replay.find("VBoxManage -q snapshot \"fento_0123456789abcdef\" restorecurrent \n"),
              std::string::npos);
    again.refresh_state(false);
    again.poweroff();
    again.tear_down();
}

TEST_F(StandInTest, NetworkCutAtTheCheckpointIsSwitchedOnAgainAfterTheRestore) {
    write_guest("run 600\n");
    vm.enable_network = true;
    ASSERT_TRUE(start_online());
    ASSERT_EQ(vm.set_network_enabled(false), 0);  // the client cut the network
    // The snapshot is taken while the cable is unplugged, so restoring it unplugs the cable again.
    ASSERT_EQ(vm.take_snapshot(60), 0);
    ASSERT_EQ(vm.poweroff(), 0);

    // The next process of the job: the snapshot brings back the unplugged cable, and the job
    // starts with its network on until the client says otherwise.
    VM_CONTROLLER again;
    configure(again);
    again.enable_network = true;
    ASSERT_EQ(again.detect_hypervisor(), 0);
    ASSERT_EQ(again.bring_up(true), 0);
    EXPECT_FALSE(again.network_suspended);
    VBOX_COMMAND info("showvminfo");
    info.quoted(vm.desired_vm_name).words("--machinereadable");
    std::string readable = ask(info);
    // Asks the machine itself, because the flag in the controller would not show a cable that is
    // still unplugged.
    EXPECT_NE(readable.find("cableconnected1=\"on\""), std::string::npos) << readable;
    again.refresh_state(false);
    again.tear_down();
}

TEST_F(StandInTest, HostileNamesAndPathsReachTheToolUnchanged) {
    // The blank, quotes, command substitutions, backticks and semicolon would each change the
    // command if a shell read it. Every touch names a different file, so a leftover file tells
    // which value was expanded.
    use_slot(base / "sl ot\"$(touch pwned)`touch pwned2`;x");
    fs::create_directories(slot + "/shared");
    write_guest("progress written 1\nrun 600\n");
    vm.desired_vm_name = "fento_a\"b $(touch pwned3) `id`; x";
    vm.vm_description = "say \"hi\"\n$(touch pwned4); `touch pwned5`";
    vm.enable_shared_directory = true;
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    ASSERT_EQ(vm.define_vm(), 0);

    // Each value must arrive as one argument, without added quotes or escapes.
    EXPECT_TRUE(runner->ran({"VBoxManage", "-q", "createvm", "--name", vm.desired_vm_name,
                             "--basefolder", slot, "--ostype", "Linux26", "--register"}));
    EXPECT_TRUE(runner->ran(
        {"VBoxManage", "-q", "modifyvm", vm.desired_vm_name, "--description", vm.vm_description}));
    EXPECT_TRUE(runner->ran({"VBoxManage", "-q", "sharedfolder", "add", vm.desired_vm_name,
                             "--name", "shared", "--hostpath", slot + "/shared"}));
    // The stand-in holds them as given: the machine under its name, the folder at its path,
    // and a guest that writes into that folder.
    EXPECT_TRUE(path_exists(slot + "/" + vm.desired_vm_name + "/" + vm.desired_vm_name + ".vbox"));
    VBOX_COMMAND info("showvminfo");
    info.quoted(vm.desired_vm_name);
    std::string readable = ask(info);
    EXPECT_NE(readable.find("Name:            " + vm.desired_vm_name + "\n"), std::string::npos)
        << readable;
    EXPECT_NE(readable.find("Host path: '" + slot + "/shared'"), std::string::npos) << readable;
    ASSERT_EQ(vm.start_vm(), 0);
    // The guest can write this file only if the shared folder was registered with the exact host
    // path.
    EXPECT_TRUE(wait_until([&] { return path_exists(slot + "/shared/written"); }));
    vm.refresh_state(false);
    vm.tear_down();
    EXPECT_EQ(vm.vm_is_known(), -161);

    for (const auto& entry : fs::recursive_directory_iterator(base.path)) {
        // rfind with position 0 tests whether the name starts with pwned. The slot directory
        // merely contains the word, so it does not match.
        EXPECT_EQ(entry.path().filename().string().rfind("pwned", 0), std::string::npos)
            << entry.path();
    }
}

TEST_F(StandInTest, IsoJobMachineHasItsControllerTheImageAndTheAdditions) {
    write_file(slot + "/vm_isocontext.iso", "iso");
    vm.enable_isocontextualization = true;
    vm.iso_image_file = "vm_isocontext.iso";
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    ASSERT_EQ(vm.define_vm(), 0);
    VBOX_COMMAND info("showvminfo");
    info.quoted(vm.desired_vm_name).words("--machinereadable");
    std::string readable = ask(info);
    EXPECT_NE(readable.find("storagecontrollertype0=\"IntelAhci\""), std::string::npos) << readable;
    // The two numbers in the key are port and device: the job's image is on port 0 and the
    // additions on port 2.
    EXPECT_NE(readable.find("\"Hard Disk Controller-0-0\"=\"" + slot + "/vm_isocontext.iso\""),
              std::string::npos)
        << readable;
    EXPECT_NE(readable.find("\"Hard Disk Controller-2-0\"=\"" + vm.guest_additions_iso + "\""),
              std::string::npos)
        << readable;
    vm.tear_down();
    EXPECT_EQ(vm.vm_is_known(), -161);
}

TEST_F(StandInTest, NetworkLimitHoldsTheAdapterAndTearDownRemovesTheGroup) {
    write_guest("net 2048 0\nrun 600\n");
    vm.enable_network = true;
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    ASSERT_EQ(vm.define_vm(), 0);
    VBOX_COMMAND info("showvminfo");
    info.quoted(vm.desired_vm_name);
    std::string readable = ask(info);
    // The adapter must already name the group when the machine is defined, since the limit set
    // below works through that group.
    EXPECT_NE(readable.find(", Bandwidth group: " + vm.desired_vm_name + "_net\n"),
              std::string::npos)
        << readable;

    // The volunteer's 1 KB/s: 2048 bytes take two seconds, whenever they are counted.
    ASSERT_EQ(vm.set_network_throttle(1), 0);
    // Taken before the start, so the measured time is at least as long as the guest has run and
    // the limit below is not too strict.
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(vm.start_vm(), 0);
    EXPECT_TRUE(wait_until([&] {
        double received = -1;
        vm.get_bytes_received(received);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Checked at each poll, not just at the end. The 128 bytes are tolerance: after one second
        // at most 1152 bytes may be counted, and the full 2048 are allowed from 1.875 seconds on.
        EXPECT_LE(received, 1024 * seconds + 128) << seconds;
        return received == 2048;
    }));
    vm.refresh_state(false);
    ASSERT_EQ(vm.poweroff(), 0);

    // Both are cleared together, because the result of the removal is looked up by the index of
    // its call.
    runner->calls.clear();
    runner->results.clear();
    vm.tear_down();
    EXPECT_EQ(vm.vm_is_known(), -161);
    const std::vector<std::string> removal = {"VBoxManage",   "-q",
                                              "bandwidthctl", vm.desired_vm_name,
                                              "remove",       vm.desired_vm_name + "_net"};
    auto at = std::find(runner->calls.begin(), runner->calls.end(), removal);
    ASSERT_NE(at, runner->calls.end());
    const RUN_RESULT& removed = runner->results[static_cast<size_t>(at - runner->calls.begin())];
    // The recorded call proves only that the removal was requested; the exit status of the child
    // shows that the tool accepted it.
    EXPECT_EQ(WEXITSTATUS(removed.wait_status), 0) << removed.output;
}

// The nice value of each thread of `pid`, by thread id.
std::map<int, long> thread_nice_values(int pid) {
    std::map<int, long> values;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : fs::directory_iterator(tasks)) {
        std::string stat = read_file(entry.path().string() + "/stat");
        // The thread's name stands in parentheses and may itself hold blanks or parentheses, so
        // the fields are counted from the last closing one. Text without any is skipped.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos) continue;
        std::istringstream fields(stat.substr(paren + 2));
        std::string field;
        // The first field after the name is number 3, the state, hence the start value; field 19
        // is the nice value.
        for (int i = 3; fields >> field; ++i) {
            if (i == 19) values[std::stoi(entry.path().filename().string())] = std::stol(field);
        }
    }
    return values;
}

TEST_F(StandInTest, LoweredPriorityReachesTheThreadThatRunsTheGuest) {
    write_guest("run 600\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    ASSERT_EQ(vm.bring_up(false), 0);
    ASSERT_GT(vm.vm_pid, 0);
    vm.lower_priority();
    std::map<int, long> lowered = thread_nice_values(vm.vm_pid);
    // On Linux a nice value belongs to a single thread. With just one thread the test could not
    // tell whether the others are reached.
    EXPECT_GE(lowered.size(), 2u);
    for (const auto& [thread, nice] : lowered) EXPECT_EQ(nice, 10) << thread;
    vm.restore_priority();
    for (const auto& [thread, nice] : thread_nice_values(vm.vm_pid)) {
        // Raising a priority again takes a privilege; without it the refusal is logged.
        EXPECT_EQ(nice, geteuid() == 0 ? 0 : 10) << thread;
    }
    vm.refresh_state(false);
    vm.tear_down();
}

TEST_F(StandInTest, SessionLockIsRetriedAndTheRegistrationQueryIsNotMisread) {
    write_guest("run 600\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    // A registration query locked on all six attempts counts as registered: bring_up goes
    // on to start the machine instead of creating or deleting anything.
    inject("showvminfo calls=6 code 0x80BB0007\n");
    // The machine was never created, so the start that follows has to fail.
    EXPECT_NE(vm.bring_up(false), 0);
    auto asked = [&](const char* word) {
        // Index 2 holds the sub-command, after VBoxManage and -q. The calls are read anew at each
        // use, so clearing them restarts the count.
        return std::count_if(runner->calls.begin(), runner->calls.end(),
                             [&](const std::vector<std::string>& argv) {
                                 return argv.size() > 2 && argv[2] == word;
                             });
    };
    for (const char* word : {"createvm", "registervm", "unregistervm", "closemedium"}) {
        EXPECT_EQ(asked(word), 0) << word;
    }
    EXPECT_EQ(asked("startvm"), 1);

    inject("list.hostinfo calls=2 code 0x80BB0007\n");
    runner->calls.clear();
    std::string message;
    EXPECT_TRUE(vm.check_host_ready(message)) << message;
    // Two locked attempts and the third that succeeds.
    EXPECT_EQ(asked("list"), 3);
}

// How many calls ran the tool's sub-command `word` followed by `then` (when given).
size_t calls_of(const RECORDING_RUNNER& runner, const std::string& word,
                const std::string& then = "") {
    return std::count_if(runner.calls.begin(), runner.calls.end(), [&](const auto& argv) {
        // The size test guards the index; the second word may stand anywhere among the arguments
        // but must match one of them whole.
        return argv.size() > 2 && argv[2] == word &&
               (then.empty() || std::find(argv.begin(), argv.end(), then) != argv.end());
    });
}

TEST_F(StandInTest, NetworkOfARunningMachineIsSwitchedByItsLinkState) {
    write_guest("run 600\n");
    vm.enable_network = true;
    ASSERT_TRUE(start_online());
    // Defining the machine may change its settings, so only the calls from here on are counted.
    runner->calls.clear();
    EXPECT_EQ(vm.set_network_enabled(false), 0);
    ASSERT_EQ(vm.pause(), 0);
    // Lets the controller see the pause, so that switching on is tested for a paused machine and
    // switching off for a running one.
    vm.refresh_state(false);
    EXPECT_EQ(vm.set_network_enabled(true), 0);
    // One attempt each: a running machine's settings are locked, its link state is not.
    EXPECT_EQ(calls_of(*runner, "controlvm", "setlinkstate1"), 2u);
    EXPECT_EQ(calls_of(*runner, "modifyvm"), 0u);
    vm.tear_down();
}

TEST_F(StandInTest, MachineStuckInGuruMeditationIsPoweredOffAndRemoved) {
    write_guest("run 1\ncrash gurumeditation\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    ASSERT_EQ(vm.bring_up(false), 0);
    ASSERT_TRUE(wait_until([&] {
        vm.refresh_state(true);
        return vm.crashed;
    }));
    EXPECT_EQ(vm.vm_state, "gurumeditation");
    // A stuck machine is not online, yet its process still exists. The poweroff below must
    // therefore send its command even though the machine counts as offline.
    EXPECT_FALSE(vm.online);
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(calls_of(*runner, "controlvm", "poweroff"), 1u);
    EXPECT_TRUE(wait_until([&] { return !process_alive(vm.vm_pid); }));
    vm.tear_down();
    EXPECT_EQ(vm.vm_is_known(), -161);
}

TEST_F(StandInTest, NextRunPowersOffAMachineLeftStuckAndStartsAgain) {
    write_guest("run 1\ncrash gurumeditation\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    ASSERT_EQ(vm.bring_up(false), 0);
    ASSERT_TRUE(wait_until([&] {
        vm.refresh_state(false);
        return vm.crashed;
    }));

    // The next process of the job finds the machine stuck.
    write_guest("run 600\n");
    VM_CONTROLLER again;
    configure(again);
    ASSERT_EQ(again.detect_hypervisor(), 0);
    ASSERT_EQ(again.bring_up(false), 0);
    EXPECT_GT(again.vm_pid, 0);
    // A different pid shows that a new process was started and the stuck one was not taken over.
    EXPECT_NE(again.vm_pid, vm.vm_pid);
    ASSERT_TRUE(wait_until([&] {
        again.refresh_state(false);
        return again.online;
    }));
    again.tear_down();
    EXPECT_EQ(again.vm_is_known(), -161);
}

TEST_F(StandInTest, RemoteDesktopPackOfVirtualBox71IsFound) {
    // Appended, so the line about closing sessions from SetUp stays in force. It has to be written
    // before the detection, which reads the version.
    append_file(home + "/seed", "version 7.1.4r165100\nextpack\n");
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    EXPECT_EQ(vm.vbox_version, "7.1.4r165100");
    EXPECT_TRUE(vm.has_remote_desktop_pack());
}

TEST_F(StandInTest, UserHomeWithoutTheVariableIsWhereVirtualBoxPutsIt) {
    std::string user = base / "user";
    fs::create_directories(user);
    // Overrides the fixture's setting for this test only, so the controller has to work out the
    // directory from HOME.
    SCOPED_VARIABLE no_user_home("VBOX_USER_HOME", nullptr);
    SCOPED_VARIABLE user_home_directory("HOME", user.c_str());
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    EXPECT_EQ(vm.vbox_user_home, user + "/.config/VirtualBox");
    std::string text;
    // Reading the log confirms that the derived directory is the one the tool really used, not
    // just an expected string.
    EXPECT_EQ(vm.read_system_log(text, true), 0);
    EXPECT_NE(text.find("VirtualBox"), std::string::npos) << text;
}

}  // namespace
}  // namespace vmsteward
