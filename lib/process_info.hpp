// Process information: liveness, state, signals and the CPU time of a process tree, read
// from /proc. Nothing here starts a process.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace vmsteward {

// SIGKILL; 0, or -164 when the system refuses or pid is 0 or negative (a process group).
int kill_process(int pid);

// The state letter of /proc/<pid>/stat ('R', 'S', 'T', 'Z'...), '\0' when it cannot be read.
char process_state(int pid);

// False when no such process exists (signal 0 gives ESRCH), when it has ended and waits to be
// reaped (state Z or X), and for pids of 0 or below; true otherwise, also for a process of
// another user and where /proc cannot tell.
bool process_alive(int pid);

struct PROCESS_RECORD {
    int pid = 0;
    int parent_pid = 0;
    double user_time = 0;    // seconds (ticks / 100)
    double system_time = 0;  // seconds (ticks / 100)
    bool counted = false;
    std::vector<int> children;  // ascending pid order
};

using PROCESS_TABLE = std::map<int, PROCESS_RECORD>;

// Parses one /proc/<pid>/stat line (39 conversions) into `record`; false when it does not
// give all 39 fields.
bool parse_proc_stat_line(const char* line, PROCESS_RECORD& record);

// Appends every record's pid to its parent's `children`, in ascending pid order; records
// whose parent is not in the table stay unlinked.
void link_process_children(PROCESS_TABLE& table);

// Fills an empty table from /proc and links children to parents. Always returns 0; when
// /proc cannot be opened it says so on standard error and the table stays empty.
int procinfo_setup(PROCESS_TABLE& table);

// User plus system seconds of `pid` and all its descendants in `table`, marking each visited
// record `counted`; 0 when `pid` is not in the table.
double sum_tree_cpu_seconds(PROCESS_TABLE& table, int pid);

// The same sum read only from the subtree of `pid` (/proc/<pid>/task/<tid>/children), so the
// cost does not grow with the number of processes on the host. False when this kernel has no
// children files (seconds is then 0); true with seconds 0 when the process is not found.
bool walk_subtree_cpu_seconds(int pid, double& seconds);

// User plus system seconds of `pid` and all its descendants, read afresh (the subtree walk,
// or the whole table where the kernel offers no children files); 0 when the process is not
// found.
double tree_cpu_seconds(int pid);

}  // namespace vmsteward
