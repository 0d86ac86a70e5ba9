// CPU-time measurement of the VM's process tree must not grow with the number of processes on
// the host: a volunteer's desktop runs hundreds of processes, a busy server thousands, and the
// loop measures every ten seconds for days.
//
// Builds a small tree (a parent with a CPU-burning child and grandchild) and measures the own
// CPU cost of tree_cpu_seconds in interleaved pairs: with no extra processes, then with EXTRA
// (default 5000) idle processes on the host, which are ended again before the other side. It
// prints the median of the pair ratios and checks that the subtree walk gives the same sum as
// the walk over the full process table.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.hpp"
#include "lib/process_info.hpp"

using namespace vmsteward;

namespace {

// The scheduler's figure for this thread, in nanoseconds: finer than the tick-based rusage.
double own_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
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

// The host's other processes: `count` idle processes under a spawner of their own, as on a
// real host, where they are no children of the measuring process (which would otherwise hold
// 5000 children and have its pages shared copy-on-write with them). Returns once they exist;
// `started` is how many there are. Closing the returned descriptor makes the spawner end and
// reap them all (stop_processes).
struct IDLE_PROCESSES {
    pid_t spawner = -1;
    int hold = -1;  // the spawner lives while this is open
    int started = 0;
};

IDLE_PROCESSES start_idle_processes(int count) {
    IDLE_PROCESSES idle;
    int ready[2], hold[2];
    if (pipe(ready) != 0) return idle;
    if (pipe(hold) != 0) {
        close(ready[0]);
        close(ready[1]);
        return idle;
    }
    idle.spawner = fork();
    if (idle.spawner == 0) {
        close(ready[0]);
        close(hold[1]);
        std::vector<pid_t> pids;
        for (int i = 0; i < count; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                for (;;) pause();
            }
            if (pid < 0) break;
            pids.push_back(pid);
        }
        int made = static_cast<int>(pids.size());
        if (write(ready[1], &made, sizeof made) != sizeof made) made = 0;
        char byte;
        while (read(hold[0], &byte, 1) > 0) {
        }
        for (pid_t pid : pids) kill(pid, SIGKILL);
        for (pid_t pid : pids) waitpid(pid, nullptr, 0);
        _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    idle.hold = hold[1];
    if (idle.spawner < 0 ||
        read(ready[0], &idle.started, sizeof idle.started) != sizeof idle.started) {
        idle.started = 0;
    }
    close(ready[0]);
    return idle;
}

void stop_processes(IDLE_PROCESSES& idle) {
    if (idle.hold >= 0) close(idle.hold);
    if (idle.spawner > 0) waitpid(idle.spawner, nullptr, 0);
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

// The cost of one call in the fastest of `blocks` blocks of `calls` calls: other work on a
// shared machine only ever adds time, so the fastest block is the one it disturbed least.
double cost_per_call(pid_t tree, int blocks, int calls) {
    double fastest = 0;
    for (int block = 0; block < blocks; block++) {
        double start = own_cpu_seconds();
        for (int i = 0; i < calls; i++) tree_cpu_seconds(tree);
        double cost = (own_cpu_seconds() - start) / calls;
        if (block == 0 || cost < fastest) fastest = cost;
    }
    return fastest;
}

}  // namespace

int main(int argc, char** argv) {
    int extra = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 5000;
    const int blocks = 10, calls = 200;
    const int pairs = bench::pair_count();
    pid_t tree = start_tree();
    usleep(300000);
    cost_per_call(tree, 1, calls);  // warm the caches and the allocator

    bench::RATIOS ratios;
    int started = 0;
    for (int pair = 1; pair <= pairs; pair++) {
        double baseline = 0, loaded = 0;
        if (!bench::a_side_first(pair)) baseline = cost_per_call(tree, blocks, calls);
        IDLE_PROCESSES idle = start_idle_processes(extra);
        started = idle.started;
        usleep(200000);
        loaded = cost_per_call(tree, blocks, calls);
        stop_processes(idle);
        if (bench::a_side_first(pair)) baseline = cost_per_call(tree, blocks, calls);
        std::printf("pair %d: %.1f us per call with no extra processes, %.1f us with %d: %.2f\n",
                    pair, baseline * 1e6, loaded * 1e6, started, loaded / baseline);
        std::fflush(stdout);
        ratios.add(loaded / baseline);
    }

    killpg(tree, SIGSTOP);  // hold the counters still for the cross-check
    usleep(100000);
    double subtree = tree_cpu_seconds(tree);
    double full = full_table_sum(tree);
    killpg(tree, SIGKILL);
    waitpid(tree, nullptr, 0);

    bool same = std::fabs(subtree - full) <= 0.05;
    std::printf("subtree sum %.2f s, full-table sum %.2f s%s\n", subtree, full,
                same ? "" : "  SUMS DIFFER");
    bool met = bench::print_ratio(
        "tree_cpu_seconds with " + std::to_string(started) + " extra processes / none", ratios,
        1.20);
    return same && met ? 0 : 1;
}
