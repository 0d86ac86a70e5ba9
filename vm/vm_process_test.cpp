// The real VM process seam, tried on children this test starts itself.
#include "vm/vm_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::open_descriptors;

pid_t start_sleeper() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    return pid;
}

const char* const UUID = "0f7ae2d1-54c3-4d2e-9a51-1c2b3d4e5f60";

// A process with a VM process's command line, as VirtualBox starts it, in a process group of
// its own (its shell's sleep is ended with it).
pid_t start_vm_process(const char* uuid) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "/usr/lib/virtualbox/VBoxHeadless", "-c",
              "exec </dev/null >/dev/null 2>&1; sleep 60; :", "VBoxHeadless", "--comment",
              "fento_0123456789abcdef", "--startvm", uuid, "--vrde", "config",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void end_group(pid_t pid) {
    ::kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST(VmProcessControlTest, VmProcessIsKnownByItsProgramAndMachine) {
    auto line = [](const std::vector<std::string>& args) {
        std::string text;
        for (const std::string& arg : args) text += arg + '\0';
        return text;
    };
    struct CASE {
        std::vector<std::string> args;
        bool is_vm;
    } cases[] = {
        {{"/usr/lib/virtualbox/VBoxHeadless", "--startvm", UUID}, true},
        {{"VBoxHeadless", "--comment", "fento_x", "--startvm", UUID, "--vrde", "config"}, true},
        {{"/usr/lib/virtualbox/VBoxHeadless", "--startvm", "another-uuid"}, false},
        {{"/usr/lib/virtualbox/VBoxHeadless", UUID}, false},
        {{"/usr/lib/virtualbox/VBoxHeadless", "--startvm"}, false},
        {{"/usr/bin/sleep", "--startvm", UUID}, false},
        {{"/tmp/VBoxHeadless.sh", "--startvm", UUID}, false},
        {{}, false},
    };
    for (const CASE& c : cases) {
        EXPECT_EQ(is_vm_process_command_line(line(c.args), UUID), c.is_vm) << line(c.args);
    }
    EXPECT_FALSE(is_vm_process_command_line(line(cases[0].args), ""));

    EXPECT_GT(process_start_time(getpid()), 0u);
    EXPECT_EQ(process_start_time(getpid()), process_start_time(getpid()));
    EXPECT_EQ(process_start_time(0), 0u);
}

TEST(VmProcessControlTest, ActsOnTheAdoptedVmProcessOnly) {
    VM_PROCESS_CONTROL control;
    pid_t pid = start_vm_process(UUID);
    ASSERT_GT(pid, 0);
    // Until its shell runs, the child still has this test's command line.
    bool adopted = false;
    for (int i = 0; i < 2000 && !adopted; ++i) {
        adopted = control.adopt(pid, UUID);
        if (!adopted) usleep(1000);
    }
    ASSERT_TRUE(adopted);
    EXPECT_TRUE(control.alive(pid));
    EXPECT_EQ(control.exit_status(pid), 0);  // still running: nothing to read, no wait
    control.set_priority(pid, 10);
    EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 10);
    EXPECT_GE(control.cpu_seconds(pid), 0);

    EXPECT_EQ(control.kill(pid), 0);
    int64_t status = 0;
    for (int i = 0; i < 1000 && status == 0; ++i) {
        status = control.exit_status(pid);
        if (status == 0) usleep(2000);
    }
    EXPECT_TRUE(WIFSIGNALED(static_cast<int>(status)));
    EXPECT_EQ(WTERMSIG(static_cast<int>(status)), SIGKILL);
    EXPECT_FALSE(control.alive(pid));
    EXPECT_EQ(control.cpu_seconds(pid), 0);
    ::kill(-pid, SIGKILL);  // the shell's sleep
}

// Any other process, even one that a VBox.log names, is never signalled or reniced.
TEST(VmProcessControlTest, OtherProcessesAreNotAdopted) {
    VM_PROCESS_CONTROL control;
    pid_t sleeper = start_sleeper();
    pid_t other_vm = start_vm_process("another-uuid");
    ASSERT_GT(sleeper, 0);
    ASSERT_GT(other_vm, 0);
    usleep(100000);
    for (pid_t pid : {sleeper, other_vm}) {
        EXPECT_FALSE(control.adopt(pid, UUID));
        control.set_priority(pid, 10);
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(pid)), 0);
        EXPECT_EQ(control.kill(pid), -164);
        EXPECT_EQ(control.cpu_seconds(pid), 0);
        EXPECT_TRUE(control.alive(pid));
    }
    ::kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
    end_group(other_vm);

    // The adopted process once it has ended: nothing acts on its number any more.
    pid_t vm_process = start_vm_process(UUID);
    for (int i = 0; i < 2000 && !control.adopt(vm_process, UUID); ++i) usleep(1000);
    ::kill(-vm_process, SIGKILL);
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(vm_process), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(control.kill(vm_process), -164);
    EXPECT_EQ(control.cpu_seconds(vm_process), 0);
    waitpid(vm_process, nullptr, 0);
}

// The ended process stays a zombie until reaped: it is gone all the same, and a process asked
// about next is watched in its stead, with one descriptor held whichever it watches.
TEST(VmProcessControlTest, AnEndedProcessIsGoneBeforeItIsReaped) {
    VM_PROCESS_CONTROL control;
    pid_t first = start_sleeper();
    pid_t second = start_sleeper();
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(control.alive(first));
    int watching_one = open_descriptors();
    EXPECT_TRUE(control.alive(first));
    ::kill(first, SIGKILL);
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(first), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(control.alive(first));
    EXPECT_TRUE(control.alive(second));
    EXPECT_FALSE(control.alive(first));
    EXPECT_EQ(waitpid(first, nullptr, 0), first);
    EXPECT_FALSE(control.alive(first));
    EXPECT_EQ(open_descriptors(), watching_one);  // each switch closed the one it left
    ::kill(second, SIGKILL);
    EXPECT_EQ(waitpid(second, nullptr, 0), second);
    EXPECT_FALSE(control.alive(second));
}

TEST(VmProcessControlTest, NoProcessIdNamesNoGroupAndReapsNoOtherChild) {
    VM_PROCESS_CONTROL control;
    int own_nice = getpriority(PRIO_PROCESS, 0);
    pid_t other = fork();
    if (other == 0) _exit(0);
    for (int pid : {0, -1}) {
        EXPECT_FALSE(control.alive(pid));
        EXPECT_EQ(control.kill(pid), -164);
        EXPECT_EQ(control.exit_status(pid), 0);
        control.set_priority(pid, 10);
    }
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), own_nice);  // this process was not reniced
    EXPECT_EQ(waitpid(other, nullptr, 0), other);
}

}  // namespace
}  // namespace vmsteward
