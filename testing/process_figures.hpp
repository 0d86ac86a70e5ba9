// What a running process costs, read from /proc while it runs: the scheduler's CPU time of
// each of its threads, its peak and resident memory (by kind of mapping), a child of it by
// name; and the number of machine-state queries the VBoxManage stand-in has answered, which
// counts a supervisor's loop iterations. The hostile-guest test and the benchmarks measure
// with these.
//
// Header-only, gtest-free (a file of /proc that cannot be read counts as empty); link the
// target vmsteward_testing.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/test_support.hpp"

namespace vmsteward::testing {

namespace process_figures_detail {

inline std::string first_line(const std::string& path) {
    std::string text = read_file(path);
    return text.substr(0, text.find('\n'));
}

// The entries of `directory` whose names are whole numbers (pids, tids), in order.
inline std::vector<int> numeric_entries(const std::string& directory) {
    std::vector<int> numbers;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return numbers;
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') numbers.push_back(static_cast<int>(number));
    }
    closedir(dir);
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

inline std::string mapping_kind(const std::string& name, const std::string& program) {
    if (name == "[heap]") return "heap";
    if (name == "[stack]") return "stack";
    if (name.empty()) return "anonymous";
    if (name.rfind("/SYSV", 0) == 0 || name.find("(deleted)") != std::string::npos) {
        return "shared memory";
    }
    if (name == program) return "program";
    if (name.find(".so") != std::string::npos) return "libraries";
    return "other";
}

}  // namespace process_figures_detail

// ---- a process ----

struct THREAD_CPU {
    int tid = 0;
    std::string name;    // the thread's comm
    double seconds = 0;  // time on a CPU, from the scheduler's figures
};

// The CPU time of each live thread of `pid` from /proc/<pid>/task/<tid>/schedstat (its first
// field, nanoseconds on a CPU); children are not included. Empty when the process is gone.
inline std::vector<THREAD_CPU> thread_cpu_seconds(pid_t pid) {
    namespace detail = process_figures_detail;
    std::vector<THREAD_CPU> threads;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (int tid : detail::numeric_entries(tasks)) {
        std::string task = tasks + "/" + std::to_string(tid);
        std::string schedstat = read_file(task + "/schedstat");
        if (schedstat.empty()) continue;
        THREAD_CPU thread;
        thread.tid = tid;
        thread.name = detail::first_line(task + "/comm");
        thread.seconds = std::strtod(schedstat.c_str(), nullptr) / 1e9;
        threads.push_back(thread);
    }
    return threads;
}

// The sum over thread_cpu_seconds.
inline double process_cpu_seconds(const std::vector<THREAD_CPU>& threads) {
    double total = 0;
    for (const THREAD_CPU& thread : threads) total += thread.seconds;
    return total;
}

// VmHWM (peak resident set) of `pid` in kilobytes; -1 when it cannot be read.
inline long peak_resident_kb(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Resident kilobytes of `pid` by kind of mapping (from /proc/<pid>/smaps): "heap", "stack",
// "anonymous" (thread stacks, the allocator's arenas), "shared memory" (System V segments and
// deleted files), "program" (mappings of the file `program`, a canonical path), "libraries",
// "other". Empty when it cannot be read.
inline std::vector<std::pair<std::string, long>> resident_kb_by_kind(pid_t pid,
                                                                     const std::string& program) {
    std::istringstream smaps(read_file("/proc/" + std::to_string(pid) + "/smaps"));
    std::map<std::string, long> by_kind;
    std::string line, kind;
    while (std::getline(smaps, line)) {
        if (line.rfind("Rss:", 0) == 0) {
            by_kind[kind] += std::strtol(line.c_str() + 4, nullptr, 10);
            continue;
        }
        // A mapping's header: address range, permissions, offset, device, inode, name.
        if (line.empty() || line.find(':') < line.find('-')) continue;
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, name;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields, name);
        name.erase(0, name.find_first_not_of(' '));
        kind = process_figures_detail::mapping_kind(name, program);
    }
    return {by_kind.begin(), by_kind.end()};
}

// The first child of `parent` whose comm is `name`, 0 when there is none.
inline pid_t child_named(pid_t parent, const std::string& name) {
    namespace detail = process_figures_detail;
    std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    for (int tid : detail::numeric_entries(tasks)) {
        std::istringstream children(read_file(tasks + "/" + std::to_string(tid) + "/children"));
        pid_t child = 0;
        while (children >> child) {
            if (detail::first_line("/proc/" + std::to_string(child) + "/comm") == name) {
                return child;
            }
        }
    }
    return 0;
}

// ---- the VBoxManage stand-in ----

// Counts the showvminfo calls in <home>/calls.log, reading only what was added since the last
// look; a line still being written counts once it is whole.
class QUERY_COUNT {
  public:
    explicit QUERY_COUNT(const std::string& home) : path_(home + "/calls.log") {}

    long now() {
        std::ifstream file(path_, std::ios::binary);
        if (!file) return count_;
        file.seekg(offset_);
        std::string added((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        offset_ += static_cast<long>(added.size());
        partial_ += added;
        size_t start = 0;
        for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1) {
            if (partial_.substr(start, end - start).find("\"showvminfo\"") != std::string::npos) {
                count_++;
            }
        }
        partial_.erase(0, start);
        return count_;
    }

  private:
    std::string path_;
    long offset_ = 0;
    long count_ = 0;
    std::string partial_;
};

}  // namespace vmsteward::testing
