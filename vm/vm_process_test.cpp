// The real VM process seam, tried on children this test starts itself.
#include "vm/vm_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(VmProcessControlTest, ActsOnTheNamedProcessOnly) {
    VM_PROCESS_CONTROL control;
    pid_t pid = start_sleeper();
    ASSERT_GT(pid, 0);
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
