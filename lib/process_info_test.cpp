/*
 * Checks the /proc reader from the bottom up: made-up stat lines exercise the parser, a small
 * table built from such lines exercises linking and summing, and live processes exercise the
 * readings from /proc. The live tests depend on order: a forked tree has to burn CPU before its
 * sums mean anything, has to be stopped before sums can be compared exactly, and a killed child
 * stays a zombie until waitpid() reaps it.
 */
#include "lib/process_info.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"

using namespace vmsteward;

namespace {

// A stat line as the kernel writes it (52 fields; the reader takes the first 39).
std::string stat_line(int pid, const std::string& comm, int ppid, unsigned long utime,
                      unsigned long stime) {
    char line[1024];
    // The pid also fills the process group and session fields; utime and stime land in fields 14
    // and 15, the two the parser turns into seconds.
    snprintf(line, sizeof line,
             "%d (%s) S %d %d %d 0 -1 4194560 1000 0 3 0 %lu %lu 0 0 20 0 1 0 12345 10000000 "
             "500 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0",
             pid, comm.c_str(), ppid, pid, pid, utime, stime);
    return line;
}

TEST(ProcStatLine, NameIsDelimitedByParentheses) {
    // The scan set needs at least one character, so "()" stops after the pid. In "(odd)name)" the
    // name becomes "odd", the state 'n', and the next number fails on "ame". A name of 255 bytes
    // just fills comm together with its terminator.
    struct CASE {
        std::string line;
        bool accepted;
    } cases[] = {
        {stat_line(42, "VBoxHeadless", 7, 250, 50), true},
        {stat_line(42, "Web Content", 7, 250, 50), true},
        {stat_line(42, "", 7, 250, 50), false},
        {stat_line(42, "odd)name", 7, 250, 50), false},
        {stat_line(42, std::string(255, 'n'), 7, 250, 50), true},
        {stat_line(42, "x", 7, 250, 50).substr(0, 60), false},
        {"42 (x) S 7", false},
        {"", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.line);
        PROCESS_RECORD record;
        ASSERT_EQ(c.accepted, parse_proc_stat_line(c.line.c_str(), record));
        if (!c.accepted) continue;
        EXPECT_EQ(42, record.pid);
        EXPECT_EQ(7, record.parent_pid);
        EXPECT_DOUBLE_EQ(2.5, record.user_time);
        EXPECT_DOUBLE_EQ(0.5, record.system_time);
        EXPECT_FALSE(record.counted);
        EXPECT_TRUE(record.children.empty());
    }
}

TEST(ProcStatLine, OverlongNameIsBoundedNotOverrun) {
    PROCESS_RECORD record;
    // The scan takes 255 bytes of the name, then meets another 'n' where ')' must stand, and gives
    // up with 2 of the 39 fields.
    EXPECT_FALSE(
        parse_proc_stat_line(stat_line(42, std::string(600, 'n'), 7, 1, 1).c_str(), record));
}

// 1 ─┬─ 10 ── 20 ── 30        (and 99, whose parent is not in the table)
//    ├─ 11
//    └─ 40 (250 user and 50 system ticks, no children)
PROCESS_TABLE sample_table() {
    struct {
        int pid, ppid;
        unsigned long utime, stime;
    } processes[] = {
        {1, 0, 1000, 1000}, {10, 1, 250, 50}, {11, 1, 7, 3},    {20, 10, 100, 0},
        {30, 20, 0, 1},     {99, 98, 5, 5},   {40, 1, 250, 50},
    };
    PROCESS_TABLE table;
    for (const auto& p : processes) {
        PROCESS_RECORD record;
        EXPECT_TRUE(
            parse_proc_stat_line(stat_line(p.pid, "p", p.ppid, p.utime, p.stime).c_str(), record));
        table.emplace(record.pid, record);
    }
    // Linking needs all records in place to find the parents, and it appends, so a second call
    // would list every linked child twice.
    link_process_children(table);
    return table;
}

TEST(SumTreeCpuSeconds, AddsTheProcessAndAllItsDescendants) {
    // Pid 20 gives 1.00 + 0.01; pid 10 adds its own 3.00 for 4.01; pid 1 gives 20.00 + 4.01 + 0.10
    // + 3.00 = 27.11. Pid 5 is absent and gives 0.
    struct CASE {
        int pid;
        double seconds;
    } cases[] = {
        {40, 3.0}, {30, 0.01}, {20, 1.01}, {10, 4.01}, {11, 0.10}, {1, 27.11}, {99, 0.10}, {5, 0},
    };
    for (const CASE& c : cases) {
        // A fresh table for each case, since the counted marks stay set: after a sum from 20, a
        // sum from 10 would stop at the marked child and give 3.00 instead of 4.01.
        PROCESS_TABLE table = sample_table();
        EXPECT_NEAR(c.seconds, sum_tree_cpu_seconds(table, c.pid), 1e-9) << c.pid;
    }
    PROCESS_TABLE table = sample_table();
    EXPECT_EQ((std::vector<int>{10, 11, 40}), table[1].children);
    sum_tree_cpu_seconds(table, 10);
    EXPECT_TRUE(table[10].counted && table[20].counted && table[30].counted);
    EXPECT_FALSE(table[1].counted || table[11].counted);
}

TEST(ProcessTable, HoldsThisProcessLinkedToItsParent) {
    PROCESS_TABLE table;
    EXPECT_EQ(0, procinfo_setup(table));
    ASSERT_TRUE(table.count(getpid()));
    EXPECT_EQ(getppid(), table[getpid()].parent_pid);
    // The parent may be outside this pid namespace; getppid() is then 0, which has no entry in
    // /proc.
    if (table.count(getppid())) {
        const std::vector<int>& siblings = table[getppid()].children;
        EXPECT_NE(siblings.end(), std::find(siblings.begin(), siblings.end(), getpid()));
    }
}

double own_cpu_seconds(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = fopen(path, "r");
    if (file == nullptr) return -1;
    char line[1024] = "";
    if (fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
    fclose(file);
    PROCESS_RECORD record;
    return parse_proc_stat_line(line, record) ? record.user_time + record.system_time : -1;
}

[[noreturn]] void burn_forever() {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
}

// A child that burns CPU and has a grandchild that burns CPU, in a process group of their own
// so that both can be stopped and killed together.
struct BURNING_TREE {
    pid_t child = -1;
    pid_t grandchild = -1;

    BURNING_TREE() {
        // Only the child learns the grandchild's pid from fork(), so the pipe carries it up.
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        child = fork();
        if (child == 0) {
            // Done before the second fork so that the grandchild inherits the group.
            setpgid(0, 0);
            pid_t burner = fork();
            if (burner == 0) burn_forever();
            if (write(pipe_fds[1], &burner, sizeof burner) != sizeof burner) _exit(1);
            burn_forever();
        }
        // Set from this side as well, so that the group exists before kill(-child) whichever
        // process runs first.
        setpgid(child, child);
        if (read(pipe_fds[0], &grandchild, sizeof grandchild) != sizeof grandchild) grandchild = -1;
        close(pipe_fds[0]);
        close(pipe_fds[1]);
    }
    ~BURNING_TREE() {
        // With child at -1, kill(-child) would address process 1.
        if (child <= 0) return;
        kill(-child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    bool burnt(double seconds) const {
        return own_cpu_seconds(child) >= seconds && own_cpu_seconds(grandchild) >= seconds;
    }
    bool stop() {
        // Only the child can be waited for, and WUNTRACED makes waitpid() report its stop; the
        // grandchild's state is polled instead, for up to about 5 seconds.
        kill(-child, SIGSTOP);
        int status = 0;
        if (waitpid(child, &status, WUNTRACED) != child || !WIFSTOPPED(status)) return false;
        for (int i = 0; i < 500 && process_state(grandchild) != 'T'; i++) usleep(10000);
        return process_state(grandchild) == 'T';
    }
};

TEST(TreeCpuSeconds, IncludesChildAndGrandchildAndSubtreeWalkEqualsFullTable) {
    BURNING_TREE tree;
    ASSERT_GT(tree.child, 0);
    ASSERT_GT(tree.grandchild, 0);
    // Waits up to about 10 seconds for both to reach 20 ticks; with sums of 0 the comparisons
    // below would pass without proving anything.
    for (int i = 0; i < 400 && !tree.burnt(0.2); i++) usleep(25000);
    ASSERT_TRUE(tree.burnt(0.2));

    double own_sum = own_cpu_seconds(tree.child) + own_cpu_seconds(tree.grandchild);
    EXPECT_GE(tree_cpu_seconds(tree.child), own_sum);
    EXPECT_GE(tree_cpu_seconds(getpid()), own_sum) << "the tree hangs below this process too";

    // Stopped processes use no more CPU, so every way of summing must agree exactly.
    ASSERT_TRUE(tree.stop());
    double stopped_sum = own_cpu_seconds(tree.child) + own_cpu_seconds(tree.grandchild);
    PROCESS_TABLE table;
    procinfo_setup(table);
    double full_table = sum_tree_cpu_seconds(table, tree.child);
    // Near, not equal: the table sum adds up user and system times separately, the other goes
    // process by process, and the rounding may differ.
    EXPECT_NEAR(stopped_sum, full_table, 1e-9);
    double subtree = -1;
    if (!walk_subtree_cpu_seconds(tree.child, subtree)) {
        GTEST_SKIP() << "this kernel has no /proc children files";
    }
    EXPECT_EQ(full_table, subtree);
    EXPECT_EQ(full_table, tree_cpu_seconds(tree.child));
    EXPECT_EQ(own_cpu_seconds(tree.grandchild), tree_cpu_seconds(tree.grandchild));
}

TEST(TreeCpuSeconds, UnknownProcessGivesZero) {
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(0, tree_cpu_seconds(child));
    double seconds = -1;
    // The return value is not checked, since it is false for a missing process even where the
    // kernel has children files; seconds must be set to 0 all the same.
    walk_subtree_cpu_seconds(child, seconds);
    EXPECT_EQ(0, seconds);
}

TEST(Processes, AliveUntilItEndsAndKillRefusesNonProcesses) {
    pid_t child = fork();
    if (child == 0) {
        for (;;) pause();
    }
    EXPECT_TRUE(process_alive(child));
    EXPECT_NE('\0', process_state(child));
    EXPECT_NE('Z', process_state(child));
    EXPECT_TRUE(process_alive(1)) << "another user's process exists too";
    EXPECT_EQ(0, kill_process(child));
    // Not yet reaped: a zombie, which counts as gone.
    for (int i = 0; i < 1000 && process_state(child) != 'Z'; i++) usleep(2000);
    EXPECT_EQ('Z', process_state(child));
    // Signal 0 still succeeds for a zombie; the state letter decides here.
    EXPECT_FALSE(process_alive(child));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(process_alive(child));
    EXPECT_EQ('\0', process_state(child));
    EXPECT_EQ(ERR_KILL, kill_process(child));
    // 0 and negative ids name process groups (ours among them), never one process.
    for (int pid : {0, -1, -child}) {
        EXPECT_EQ(ERR_KILL, kill_process(pid)) << pid;
        EXPECT_FALSE(process_alive(pid)) << pid;
    }
}

}  // namespace
