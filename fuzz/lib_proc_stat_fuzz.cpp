// /proc/<pid>/stat lines from arbitrary bytes, one per input line, built into a process table
// and summed from every pid: a strange command name or a table with loops (a process that
// names itself or its child as parent) must neither overrun the name nor walk forever.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/process_info.hpp"

using namespace vmsteward;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    PROCESS_TABLE table;
    size_t start = 0;
    while (start <= input.size() && table.size() < 64) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(start, end - start);
        PROCESS_RECORD record;
        if (parse_proc_stat_line(line.c_str(), record)) {
            if (!(record.user_time >= 0) || !(record.system_time >= 0)) __builtin_trap();
            table.emplace(record.pid, record);
        }
        start = end + 1;
    }
    link_process_children(table);
    PROCESS_TABLE pristine = table;
    for (const auto& [pid, record] : pristine) {
        PROCESS_TABLE walk = pristine;
        double seconds = sum_tree_cpu_seconds(walk, pid);
        if (!std::isfinite(seconds) || seconds < 0) __builtin_trap();
    }
    return 0;
}
