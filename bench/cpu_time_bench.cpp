// CPU-time measurement of the VM's process tree must not grow with the number of processes on
// the host: a volunteer's desktop runs hundreds of processes, a busy server thousands, and the
// loop measures every ten seconds for days.
//
// Builds a small tree (a parent with a CPU-burning child and grandchild), measures the own CPU
// cost of tree_cpu_seconds with no extra processes, then again with EXTRA (default 5000) idle
// processes on the host, and prints the ratio. It also checks that the subtree walk gives the
// same sum as the walk over the full process table.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "lib/process_info.hpp"

using namespace vmsteward;

namespace {

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void burn_forever() {
    volatile unsigned long x = 0;
    for (;;) x = x + 1;
}

// A parent that sleeps, with a burning child that has a burning grandchild, in a process
// group of its own so the whole tree can be stopped and ended at once.
pid_t start_tree() {
    pid_t parent = fork();
    if (parent == 0) {
        setpgid(0, 0);
        if (fork() == 0) {
            if (fork() == 0) burn_forever();
            burn_forever();
        }
        for (;;) pause();
    }
    return parent;
}

std::vector<pid_t> start_idle_processes(int count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (;;) pause();
        }
        if (pid < 0) break;
        pids.push_back(pid);
    }
    return pids;
}

void stop_processes(const std::vector<pid_t>& pids) {
    for (pid_t pid : pids) kill(pid, SIGKILL);
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// The sum over the full table, walked from `pid`, as a cross-check of the subtree walk.
double full_table_sum(int pid) {
    PROCESS_TABLE table;
    procinfo_setup(table);
    double total = 0;
    std::vector<int> pending{pid};
    while (!pending.empty()) {
        int p = pending.back();
        pending.pop_back();
        auto it = table.find(p);
        if (it == table.end()) continue;
        total += it->second.user_time + it->second.system_time;
        for (int child : it->second.children) pending.push_back(child);
    }
    return total;
}

double cost_per_call(pid_t tree, int calls) {
    double start = own_cpu_seconds();
    for (int i = 0; i < calls; i++) tree_cpu_seconds(tree);
    return (own_cpu_seconds() - start) / calls;
}

}  // namespace

int main(int argc, char** argv) {
    int extra = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int calls = 200;
    pid_t tree = start_tree();
    usleep(300000);

    double baseline = cost_per_call(tree, calls);
    std::vector<pid_t> idle = start_idle_processes(extra);
    usleep(200000);
    double loaded = cost_per_call(tree, calls);

    killpg(tree, SIGSTOP);  // hold the counters still for the cross-check
    usleep(100000);
    double subtree = tree_cpu_seconds(tree);
    double full = full_table_sum(tree);
    stop_processes(idle);
    killpg(tree, SIGKILL);
    waitpid(tree, nullptr, 0);

    std::printf("tree_cpu_seconds own CPU per call: %.1f us with no extra processes\n",
                baseline * 1e6);
    std::printf("tree_cpu_seconds own CPU per call: %.1f us with %zu extra processes\n",
                loaded * 1e6, idle.size());
    std::printf("subtree sum %.2f s, full-table sum %.2f s\n", subtree, full);
    bool same = std::fabs(subtree - full) <= 0.05;
    std::printf("ratio %zu extra processes / none: %.2f (target <= 1.20)%s\n", idle.size(),
                loaded / baseline, same ? "" : "  SUMS DIFFER");
    return same ? 0 : 1;
}
