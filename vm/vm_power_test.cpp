// Power, state polling, VirtualBox's logs, snapshots, throttles and statistics.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "testing/vm_fixture.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;

const std::string VM_LOG = "fento_0123456789abcdef/Logs/VBox.log";

// A child process that stands in for the VM process; killed and reaped at the end.
class StandInProcess {
  public:
    StandInProcess() {
        pid = fork();
        if (pid == 0) {
            for (;;) ::pause();
        }
    }
    ~StandInProcess() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    pid_t pid;
};

using PowerTest = VmControllerTest;

TEST_F(PowerTest, StatePollsSetTheFlagsAndLogChanges) {
    struct Step {
        const char* answer;
        bool log_state;
        bool online, suspended, saving, restoring, crashed;
        const char* log;
    } steps[] = {
        {"VMState=\"running\"\n", true, true, false, false, false, false,
         " VM state change detected. (old = 'poweroff', new = 'running')\n"},
        {"VMState=\"running\"\n", true, true, false, false, false, false, ""},
        {"VMState=\"paused\"\n", false, true, true, false, false, false, ""},
        {"VMState=\"paused\"\n", true, true, true, false, false, false,
         " VM state change detected. (old = 'running', new = 'paused')\n"},
        {"VMState=\"running\"\n", false, true, false, false, false, false, ""},
        {"VMState=\"saving\"\n", false, true, false, true, false, false, ""},
        {"VMState=\"restoring\"\n", false, true, false, false, true, false, ""},
        {"error (0x80bb0002)\nVMState=\"poweroff\"\n", true, true, false, false, true, false, ""},
        {"no state here\n", true, true, false, false, true, false, ""},
        {"VMState=\"gurumeditation\"\n", false, false, false, false, false, true, ""},
        {"VMState=\"saved\"\n", true, false, false, false, false, false,
         " VM is no longer is a running state. It is in 'saved'.\n"
         " VM state change detected. (old = 'paused', new = 'saved')\n"},
    };
    write_file(VM_LOG, "00:00:01.000000 Process ID: 1\n");
    for (const auto& s : steps) {
        SCOPED_TRACE(s.answer);
        runner->replies.clear();
        runner->reply("showvminfo", s.answer);
        size_t log_start = logged().size();
        vm.refresh_state(s.log_state);
        EXPECT_EQ(vm.online, s.online);
        EXPECT_EQ(vm.suspended, s.suspended);
        EXPECT_EQ(vm.saving, s.saving);
        EXPECT_EQ(vm.restoring, s.restoring);
        EXPECT_EQ(vm.crashed, s.crashed);
        EXPECT_EQ(logged().substr(log_start), s.log);
    }
    EXPECT_EQ(runner->joined_calls().back(), "showvminfo fento_0123456789abcdef --machinereadable");
    EXPECT_FALSE(std::filesystem::exists("vbox_trace.txt"));  // the poll is never traced
    EXPECT_EQ(read_file("VBox.log"), "00:00:01.000000 Process ID: 1\n");
}

TEST_F(PowerTest, GuestLogLinesAreEchoedOnceEach) {
    runner->reply("showvminfo", "VMState=\"running\"\n");
    write_file(VM_LOG,
               "00:00:01.000000 Process ID: 77\n"
               "00:00:05.000100 VMMDev: Guest Log: BIOS: Booting from Hard Disk...\n"
               "00:00:05.000050 VMMDev: Guest Log: not later, not written\n");
    vm.refresh_state(false);
    vm.refresh_state(false);
    std::ofstream(VM_LOG, std::ios::app) << "00:00:07.000000 VMMDev: Guest Log: job started\n";
    vm.refresh_state(false);
    EXPECT_EQ(logged(),
              " Guest Log: BIOS: Booting from Hard Disk...\n"
              " Guest Log: job started\n");

    // A tail window that begins inside a line drops that partial line first.
    const std::string fragment = "09:00:00.000000 VMMDev: Guest Log: partial line\n";
    const std::string whole = "00:00:08.000000 VMMDev: Guest Log: whole line\n";
    std::string filler;
    while (fragment.size() + whole.size() + filler.size() < 8192) filler += "f";
    filler.back() = '\n';
    size_t over = fragment.size() + whole.size() + filler.size() - 8192;
    filler.erase(0, over);
    write_file(VM_LOG, "00:00:07.500000 VMMDev: Guest Log: start of a long line " +
                           std::string(100, 'x') + fragment + whole + filler);
    size_t log_start = logged().size();
    vm.refresh_state(false);
    EXPECT_EQ(logged().substr(log_start), " Guest Log: whole line\n");
}

TEST_F(PowerTest, BringUpPowersOffAMachineLeftRunningThenStartsIt) {
    runner->reply("showvminfo", "name=\"fento_0123456789abcdef\"\nVMState=\"running\"\n", 2);
    runner->reply("showvminfo", "VMState=\"poweroff\"\n");
    write_file(VM_LOG, "00:00:01.000000 Process ID: 4242\n");
    EXPECT_EQ(vm.bring_up(false), 0);
    EXPECT_EQ(vm.vm_pid, 4242);
    std::vector<std::string> calls = runner->joined_calls();
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "showvminfo fento_0123456789abcdef --machinereadable",
                         "showvminfo fento_0123456789abcdef --machinereadable",
                         "controlvm fento_0123456789abcdef poweroff",
                         "showvminfo fento_0123456789abcdef --machinereadable",
                         "startvm fento_0123456789abcdef --type headless",
                     }));
    EXPECT_NE(logged().find(" Powering off VM.\n Successfully powered off VM.\n Starting VM.\n "
                            "Successfully started VM. (PID = '4242')\n"),
              std::string::npos);
}

TEST_F(PowerTest, BringUpWithRestoreAndWindow) {
    runner->reply("showvminfo", "name=\"fento_0123456789abcdef\"\nVMState=\"saved\"\n");
    write_file(VM_LOG, "Process ID: 9\n");
    vm.headless = false;
    EXPECT_EQ(vm.bring_up(true), 0);
    EXPECT_EQ(replayed(),
              (std::vector<std::string>{
                  "VBoxManage -q showvminfo \"fento_0123456789abcdef\" --machinereadable ",
                  "VBoxManage -q snapshot \"fento_0123456789abcdef\" restorecurrent ",
                  "VBoxManage -q startvm \"fento_0123456789abcdef\"",
              }));
    EXPECT_NE(logged().find(" Restore from previously saved snapshot.\n Restore completed.\n"),
              std::string::npos);

    // A failed restore is not retried and ends the bring-up with its code.
    VM_CONTROLLER local;
    SCRIPTED_RUNNER* scripted = configure(local);
    scripted->reply("restorecurrent", "RPC_S_SERVER_UNAVAILABLE\n");
    EXPECT_EQ(local.bring_up(true), static_cast<int>(0x800706BAu));
    EXPECT_EQ(scripted->count("restorecurrent"), 1);
    EXPECT_EQ(scripted->count("startvm"), 0);
}

TEST_F(PowerTest, MachineThatWillNotStopIsKilledOrReported) {
    runner->reply("showvminfo", "name=\"fento_0123456789abcdef\"\nVMState=\"running\"\n");
    // Never off, and no process id known: -149 after 300 s of polling, without killing
    // anything.
    double start = clock;
    EXPECT_EQ(vm.bring_up(false), -149);
    EXPECT_GE(clock - start, 300);
    EXPECT_LE(clock - start, 302);
    EXPECT_NE(logged().find(" VM did not power off when requested.\n VM was NOT successfully "
                            "terminated.\n"),
              std::string::npos);
    EXPECT_EQ(runner->count("startvm"), 0);

    // With a process id the process is killed.
    StandInProcess vm_process;
    vm.vm_pid = vm_process.pid;
    vm.online = true;
    size_t log_start = logged().size();
    EXPECT_EQ(vm.poweroff(), 0);
    int status = 0;
    ASSERT_EQ(waitpid(vm_process.pid, &status, 0), vm_process.pid);
    vm_process.pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_NE(logged().substr(log_start).find(" VM was successfully terminated.\n"),
              std::string::npos);
}

TEST_F(PowerTest, PowerOffOfAMachineThatIsNotOnlineDoesNothing) {
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(logged(), " Powering off VM.\n");
    EXPECT_TRUE(runner->calls.empty());
}

TEST_F(PowerTest, StartWithoutProcessIdTimesOutAfterFortySixPolls) {
    EXPECT_EQ(vm.start_vm(), -182);
    EXPECT_EQ(sleeps.size(), 46u);
    EXPECT_NE(logged().find(" VM failed to start.\n"), std::string::npos);
    EXPECT_NE(logged().find(" WARNING: Stale VirtualBox VM Log Not Found.\n"), std::string::npos);

    // A start the tool refuses is reported once and not retried.
    VM_CONTROLLER local;
    SCRIPTED_RUNNER* scripted = configure(local);
    scripted->reply("startvm",
                    "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
                    "Details: code NS_ERROR_FAILURE (0x80004005)\n");
    EXPECT_EQ(local.start_vm(), static_cast<int>(0x80004005u));
    EXPECT_EQ(scripted->calls.size(), 1u);
}

TEST_F(PowerTest, PauseAndResumeMoveThePriorityAndTheFlag) {
    StandInProcess vm_process;
    vm.vm_pid = vm_process.pid;
    vm.resume();
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(getpriority(PRIO_PROCESS, vm_process.pid), 10);
    EXPECT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(getpriority(PRIO_PROCESS, vm_process.pid), 0);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(replayed(), (std::vector<std::string>{
                              "VBoxManage -q controlvm \"fento_0123456789abcdef\" resume",
                              "VBoxManage -q controlvm \"fento_0123456789abcdef\" pause",
                              "VBoxManage -q controlvm \"fento_0123456789abcdef\" resume",
                          }));
    EXPECT_EQ(logged(),
              " Lowering VM Process priority.\n Restoring VM Process priority.\n Lowering VM "
              "Process priority.\n");

    runner->reply("pause", "(0x80bb0007)\n");
    EXPECT_EQ(vm.pause(), static_cast<int>(0x80BB0007u));
    EXPECT_FALSE(vm.suspended);
}

TEST_F(PowerTest, CpuTimeNeverFallsAndExitCodeIsOnlyTheVmsOwn) {
    pid_t gone = fork();
    if (gone == 0) _exit(3);
    int status = 0;
    // Not reaped yet: the exit status is read without waiting.
    vm.vm_pid = gone;
    for (int i = 0; i < 200 && status == 0; ++i) {
        usleep(5000);
        int64_t code = 0;
        vm.get_exit_code(code);
        status = static_cast<int>(code);
    }
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    vm.peak_cpu_time = 120.5;
    EXPECT_EQ(vm.get_cpu_time(), 120.5);  // the process is gone; the value stays

    // Without a process id nothing is reaped: the other child stays ours to wait for.
    pid_t other = fork();
    if (other == 0) _exit(0);
    usleep(20000);
    vm.vm_pid = 0;
    int64_t code = 1;
    EXPECT_EQ(vm.get_exit_code(code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(waitpid(other, nullptr, 0), other);
}

TEST_F(PowerTest, LogDumpShowsTheThreeLogsAndTheExitCode) {
    vm.vbox_user_home = in_slot("vbhome");
    write_file(in_slot("vbhome/VBoxSVC.log"), "svc line\n");
    write_file(VM_LOG, "vm line\n");
    vm.dump_logs(false);
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(read_file("VBoxSVC.log"), "svc line\n");

    write_file("vbox_trace.txt", "trace line\n");
    pid_t gone = fork();
    if (gone == 0) _exit(3);
    usleep(50000);
    vm.vm_pid = gone;
    vm.dump_logs(true);
    EXPECT_EQ(logged(),
              "\n    Hypervisor System Log:\n\nsvc line\n\n    VM Execution Log:\n\nvm line\n\n"
              "    VM Trace Log:\n\ntrace line\n"
              "\n    VM Exit Code: 768 (0x300)\n\n");
}

using SnapshotTest = VmControllerTest;

TEST_F(SnapshotTest, CheckpointTakesOneAndDeletesTheOlderOnes) {
    write_file(VM_LOG, "00:00:01.000000 Process ID: 1\n");
    runner->reply("snapshot fento_0123456789abcdef list",
                  "   Name: fento_600 (UUID: aaaa)\n"
                  "      Name: fento_1200 (UUID: bbbb)\n"
                  "         Name: fento_3600 (UUID: cccc) *\n");
    EXPECT_EQ(vm.take_snapshot(3600.9), 0);
    EXPECT_EQ(runner->joined_calls(), (std::vector<std::string>{
                                          "controlvm fento_0123456789abcdef pause",
                                          "snapshot fento_0123456789abcdef take fento_3600",
                                          "controlvm fento_0123456789abcdef resume",
                                          "showvminfo fento_0123456789abcdef --machinereadable",
                                          "snapshot fento_0123456789abcdef list",
                                          "snapshot fento_0123456789abcdef delete bbbb",
                                          "snapshot fento_0123456789abcdef delete aaaa",
                                      }));
    EXPECT_EQ(replayed()[1], "VBoxManage -q snapshot \"fento_0123456789abcdef\" take fento_3600");
    EXPECT_EQ(replayed()[4], "VBoxManage -q snapshot \"fento_0123456789abcdef\" delete \"bbbb\" ");
    EXPECT_EQ(logged(),
              " Creating new snapshot for VM.\n Deleting stale snapshot.\n Deleting stale "
              "snapshot.\n Checkpoint completed.\n");

    runner->calls.clear();
    vm.take_snapshot(0.4);
    EXPECT_EQ(runner->joined_calls()[1], "snapshot fento_0123456789abcdef take fento_0");
}

TEST_F(SnapshotTest, FailedTakeLeavesTheMachinePaused) {
    runner->reply("take", "VBoxManage: error: no room (0x80004005)\n");
    EXPECT_EQ(vm.take_snapshot(60), static_cast<int>(0x80004005u));
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(runner->count("resume"), 0);
    EXPECT_EQ(runner->count("list"), 0);
}

TEST_F(SnapshotTest, PruningStopsAtTheFirstFailedDeletion) {
    runner->reply("list",
                  "   Name: a (UUID: 1111)\n   Name: b (UUID: 2222)\n   Name: c (UUID: 3333)\n"
                  "   Name: d (UUID: 4444) *\n");
    runner->reply("delete 2222", "VBoxManage: error: busy (0x80bb000c)\n");
    EXPECT_EQ(vm.prune_snapshots(false), static_cast<int>(0x80BB000Cu));
    EXPECT_EQ(runner->count("delete 3333"), 1);
    EXPECT_EQ(runner->count("delete 2222"), 1);
    EXPECT_EQ(runner->count("delete 1111"), 0);
    EXPECT_NE(logged().find(" Error in delete stale snapshot for VM: "), std::string::npos);

    // Removing everything reports nothing.
    VM_CONTROLLER local;
    SCRIPTED_RUNNER* scripted = configure(local);
    scripted->reply("list", "   Name: a (UUID: 1111) *\n");
    scripted->reply("delete", "(0x80bb000c)\n");
    size_t log_start = logged().size();
    EXPECT_EQ(local.prune_snapshots(true), static_cast<int>(0x80BB000Cu));
    EXPECT_EQ(logged().substr(log_start), " Deleting stale snapshot.\n");

    runner->replies.clear();
    runner->calls.clear();
    runner->reply("list", "This machine does not have any snapshots\n");
    EXPECT_EQ(vm.prune_snapshots(false), 0);
    EXPECT_EQ(runner->calls.size(), 1u);
}

using NetworkTest = VmControllerTest;

TEST_F(NetworkTest, ThrottleUsesBandwidthGroupsOnlyAfterVirtualBox420) {
    struct Case {
        const char* version;
        int kbytes;
        const char* command;
        const char* log;
    } cases[] = {
        {"4.3.12r93733", 0, "bandwidthctl \"VM\" set \"VM_net\" --limit 1024G ",
         " Setting network throttle for VM. (1024GB)\n"},
        {"4.3.12r93733", 512, "bandwidthctl \"VM\" set \"VM_net\" --limit 512K ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.1.0r73009", 512, "modifyvm \"VM\" --nicspeed1 512 ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.2.0r80737", 512, "modifyvm \"VM\" --nicspeed1 512 ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.2.0r80737", 0, "modifyvm \"VM\" --nicspeed1 0 ",
         " Setting network throttle for VM. (1024GB)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.kbytes));
        std::filesystem::remove("vbox_replay.txt");
        vm.vbox_version = c.version;
        size_t log_start = logged().size();
        EXPECT_EQ(vm.set_network_throttle(c.kbytes), 0);
        std::string expected =
            std::regex_replace(c.command, std::regex("VM"), "fento_0123456789abcdef");
        EXPECT_EQ(replayed(), std::vector<std::string>{"VBoxManage -q " + expected});
        EXPECT_EQ(logged().substr(log_start), c.log);
    }
}

TEST_F(NetworkTest, CableCpuCapAndByteCounters) {
    runner->reply("cableconnected1 off", "error (0x80bb0007)\n");
    EXPECT_EQ(vm.set_network_enabled(false), static_cast<int>(0x80BB0007u));
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ(vm.set_network_enabled(true), 0);
    EXPECT_FALSE(vm.network_suspended);

    EXPECT_EQ(vm.set_cpu_cap(50), 0);
    EXPECT_EQ(replayed().back(),
              "VBoxManage -q controlvm \"fento_0123456789abcdef\" cpuexecutioncap 50 ");
    EXPECT_NE(logged().find(" Setting CPU throttle for VM. (50%)\n"), std::string::npos);

    runner->reply("ReceiveBytes", "<Counter c=\"1000\" unit=\"bytes\"/>\n<Counter c=\"2345\"/>\n");
    runner->reply("TransmitBytes", "VBoxManage: error: not running (0x80bb0002)\n");
    double received = -1, sent = -1;
    EXPECT_EQ(vm.get_bytes_received(received), 0);
    EXPECT_EQ(received, 3345);
    EXPECT_EQ(vm.get_bytes_sent(sent), static_cast<int>(0x80BB0002u));
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(runner->calls[runner->calls.size() - 7],
              (std::vector<std::string>{"VBoxManage", "-q", "debugvm", "fento_0123456789abcdef",
                                        "statistics", "--pattern", "/Devices/*/ReceiveBytes"}));
}

}  // namespace
}  // namespace vmsteward
