#include "lib/process_info.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "lib/error_codes.hpp"

namespace vmsteward {

int kill_process(int pid) {
    // kill(0, ...) and kill(-n, ...) would hit a whole process group (ours and the client's
    // among them); no single process has such an id.
    if (pid <= 0) return ERR_KILL;
    return kill(pid, SIGKILL) == 0 ? 0 : ERR_KILL;
}

char process_state(int pid) {
    if (pid <= 0) return '\0';
    char path[64], line[1024] = "";
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE* file = fopen(path, "re");
    if (file == nullptr) return '\0';
    if (fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
    fclose(file);
    // The name in parentheses may hold blanks and parentheses itself; the state follows the
    // last ')'.
    const char* end = strrchr(line, ')');
    return end != nullptr && end[1] == ' ' ? end[2] : '\0';
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    // A process that ended but whose parent has not reaped it (an init that does not reap
    // keeps one for minutes) still answers signal 0: it is gone all the same.
    char state = process_state(pid);
    return state != 'Z' && state != 'X';
}

namespace {

// The kernel's clock-tick rate as /proc reports times; taken as fixed.
constexpr double TICKS_PER_SECOND = 100;

// One line of /proc/<pid>/stat in the kernel's order (proc(5) names).
struct PROC_STAT_RECORD {
    int pid, ppid, pgrp, session, tty_nr, tpgid;
    char comm[256];
    char state;
    unsigned long flags, minflt, cminflt, majflt, cmajflt, utime, stime;
    int cutime, cstime, priority, nice, num_threads, itrealvalue;
    unsigned long starttime, vsize;
    int rss;
    unsigned long rsslim, startcode, endcode, startstack, kstkesp, kstkeip, signal, blocked,
        sigignore, sigcatch, wchan, nswap, cnswap;
    int exit_signal, processor;
};

constexpr int PROC_STAT_FIELDS = 39;

bool read_first_line(const char* path, char* line, int size) {
    FILE* file = fopen(path, "re");
    if (file == nullptr) return false;
    bool got = fgets(line, size, file) != nullptr;
    fclose(file);
    return got;
}

// The record of one process from its stat file; false when it has gone or does not parse.
bool read_process_record(const char* pid_text, PROCESS_RECORD& record) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%s/stat", pid_text);
    char line[1024];
    return read_first_line(path, line, sizeof line) && parse_proc_stat_line(line, record);
}

struct TIME_TOTALS {
    double user = 0;
    double system = 0;

    void add(const PROCESS_RECORD& record) {
        user += record.user_time;
        system += record.system_time;
    }
};

// The children the kernel lists for every thread of `pid`. False when this kernel has no
// children files (built without them); a process that has gone simply has no children.
bool read_children(int pid, std::vector<int>& children) {
    children.clear();
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR* tasks = opendir(path);
    if (tasks == nullptr) return true;
    while (dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char children_path[320];
        snprintf(children_path, sizeof children_path, "/proc/%d/task/%s/children", pid,
                 entry->d_name);
        FILE* file = fopen(children_path, "re");
        if (file == nullptr) continue;
        int child;
        // NOLINTNEXTLINE(cert-err34-c): the kernel writes process ids, which fit an int
        while (fscanf(file, "%d", &child) == 1) children.push_back(child);
        fclose(file);
    }
    closedir(tasks);
    std::sort(children.begin(), children.end());
    return true;
}

bool children_files_available(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", pid, pid);
    return access(path, R_OK) == 0;
}

// A process still to be gone through: its children and how far the walk has come.
struct WALK_FRAME {
    std::vector<int> children;
    size_t next = 0;
};

}  // namespace

bool parse_proc_stat_line(const char* line, PROCESS_RECORD& record) {
    PROC_STAT_RECORD s{};
    // The name is delimited by the parentheses, so blanks in it are fine; a ')' inside it ends
    // the name early and the rest of the line then fails to match.
    int fields =
        sscanf(line,  // NOLINT(cert-err34-c): kernel-written fields; the count is checked
               "%d (%255[^)]) %c %d %d %d %d %d %lu %lu %lu %lu %lu %lu %lu %d %d %d %d "
               "%d %d %lu %lu %d %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %lu %d %d",
               &s.pid, s.comm, &s.state, &s.ppid, &s.pgrp, &s.session, &s.tty_nr, &s.tpgid,
               &s.flags, &s.minflt, &s.cminflt, &s.majflt, &s.cmajflt, &s.utime, &s.stime,
               &s.cutime, &s.cstime, &s.priority, &s.nice, &s.num_threads, &s.itrealvalue,
               &s.starttime, &s.vsize, &s.rss, &s.rsslim, &s.startcode, &s.endcode, &s.startstack,
               &s.kstkesp, &s.kstkeip, &s.signal, &s.blocked, &s.sigignore, &s.sigcatch, &s.wchan,
               &s.nswap, &s.cnswap, &s.exit_signal, &s.processor);
    if (fields != PROC_STAT_FIELDS) return false;
    record = PROCESS_RECORD{};
    record.pid = s.pid;
    record.parent_pid = s.ppid;
    record.user_time = static_cast<double>(s.utime) / TICKS_PER_SECOND;
    record.system_time = static_cast<double>(s.stime) / TICKS_PER_SECOND;
    return true;
}

int procinfo_setup(PROCESS_TABLE& table) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        fprintf(stderr, "procinfo_setup(): can't open /proc\n");
        return 0;
    }
    while (dirent* entry = readdir(proc)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        PROCESS_RECORD record;
        if (!read_process_record(entry->d_name, record)) continue;
        table.emplace(record.pid, record);  // a pid met twice keeps its first record
    }
    closedir(proc);
    link_process_children(table);
    return 0;
}

void link_process_children(PROCESS_TABLE& table) {
    for (auto& [pid, record] : table) {
        auto parent = table.find(record.parent_pid);
        if (parent != table.end()) parent->second.children.push_back(pid);
    }
}

double sum_tree_cpu_seconds(PROCESS_TABLE& table, int pid) {
    TIME_TOTALS totals;
    auto root = table.find(pid);
    if (root == table.end()) return 0;
    totals.add(root->second);
    root->second.counted = true;
    std::vector<WALK_FRAME> walk{{root->second.children, 0}};
    while (!walk.empty()) {
        WALK_FRAME& frame = walk.back();
        if (frame.next >= frame.children.size()) {
            walk.pop_back();
            continue;
        }
        auto child = table.find(frame.children[frame.next++]);
        if (child == table.end()) continue;
        if (child->second.counted) {
            frame.next = frame.children.size();
            continue;
        }
        child->second.counted = true;
        totals.add(child->second);
        walk.push_back({child->second.children, 0});
    }
    return totals.user + totals.system;
}

bool walk_subtree_cpu_seconds(int pid, double& seconds) {
    seconds = 0;
    if (!children_files_available(pid)) return false;
    char pid_text[16];
    snprintf(pid_text, sizeof pid_text, "%d", pid);
    PROCESS_RECORD root;
    if (!read_process_record(pid_text, root) || root.pid != pid) return true;

    // The same order and the same rules as the walk over the whole table, so that both give
    // the same sum to the last bit.
    TIME_TOTALS totals;
    totals.add(root);
    std::set<int> counted{pid};
    std::vector<WALK_FRAME> walk(1);
    read_children(pid, walk.back().children);
    std::vector<int> parents{pid};
    while (!walk.empty()) {
        WALK_FRAME& frame = walk.back();
        if (frame.next >= frame.children.size()) {
            walk.pop_back();
            parents.pop_back();
            continue;
        }
        int child_pid = frame.children[frame.next++];
        snprintf(pid_text, sizeof pid_text, "%d", child_pid);
        PROCESS_RECORD child;
        // A child that has gone, does not parse, or was handed to another parent meanwhile is
        // not in this subtree of the table either.
        if (!read_process_record(pid_text, child) || child.parent_pid != parents.back()) continue;
        if (counted.count(child_pid)) {
            frame.next = frame.children.size();
            continue;
        }
        counted.insert(child_pid);
        totals.add(child);
        WALK_FRAME next;
        read_children(child_pid, next.children);
        walk.push_back(std::move(next));
        parents.push_back(child_pid);
    }
    seconds = totals.user + totals.system;
    return true;
}

double tree_cpu_seconds(int pid) {
    double seconds = 0;
    if (walk_subtree_cpu_seconds(pid, seconds)) return seconds;
    PROCESS_TABLE table;
    procinfo_setup(table);
    return sum_tree_cpu_seconds(table, pid);
}

}  // namespace vmsteward
