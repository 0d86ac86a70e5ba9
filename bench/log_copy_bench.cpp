// The slot copy of VBox.log is refreshed every loop iteration for the whole job, and the log
// grows to tens of megabytes on a long job. The refresh must cost the same whatever the size
// of the log: only what was appended since the last refresh moves.
//
// Measures the own CPU and wall time of one refresh after one appended log line, for a 100 KB
// log (the baseline) and a 50 MB log, and prints the ratio. It also checks that the copy
// equals the source afterwards.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vm/log_copy.hpp"

using namespace vmsteward;

namespace {

const char* LINE = "00:00:05.123456 Guest Log: a line the guest wrote to its console\n";

void write_log(const std::string& path, size_t bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    while (block.size() < 65536) block += LINE;
    for (size_t written = 0; written < bytes; written += block.size()) out << block;
}

void append_line(const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << LINE;
}

bool same_content(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(fa), {}) ==
           std::string(std::istreambuf_iterator<char>(fb), {});
}

// Seconds per refresh (wall time; the refresh is I/O-bound), after a first whole copy.
double seconds_per_refresh(const std::string& dir, size_t log_bytes, int rounds, bool& equal) {
    std::string source = dir + "/VBox.log", copy = dir + "/VBox.log.copy";
    write_log(source, log_bytes);
    LOG_COPY log;
    log.refresh(source, copy);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; i++) {
        append_line(source);
        log.refresh(source, copy);
    }
    auto end = std::chrono::steady_clock::now();
    equal = same_content(source, copy);
    return std::chrono::duration<double>(end - start).count() / rounds;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/vmsteward-log-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) return 1;
    const int rounds = 2000;
    bool small_equal = false, large_equal = false;
    double small = seconds_per_refresh(std::string(dir) + "", 100 * 1024, rounds, small_equal);
    std::filesystem::remove_all(std::string(dir) + "/VBox.log.copy");
    double large = seconds_per_refresh(dir, 50u * 1024 * 1024, rounds, large_equal);
    std::filesystem::remove_all(dir);

    std::printf("refresh after one appended line: %.1f us with a 100 KB log\n", small * 1e6);
    std::printf("refresh after one appended line: %.1f us with a 50 MB log\n", large * 1e6);
    bool equal = small_equal && large_equal;
    std::printf("ratio 50 MB log / 100 KB log: %.2f (target <= 1.10)%s\n", large / small,
                equal ? "" : "  COPY DIFFERS FROM SOURCE");
    return equal ? 0 : 1;
}
