// The slot copy of VBox.log is refreshed every loop iteration for the whole job, and the log
// grows to tens of megabytes on a long job. The refresh must cost the same whatever the size
// of the log: only what was appended since the last refresh moves.
//
// Measures the own CPU time of one refresh after one appended log line, for a 100 KB log (the
// baseline) and a 50 MB log, in interleaved pairs, and prints the median of the pair ratios.
// It also checks that the copy equals the source afterwards.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "bench/bench_support.hpp"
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

// Each side starts from no files at all, so neither inherits the other's blocks and pages.
void remove_logs(const std::string& dir) {
    std::filesystem::remove(dir + "/VBox.log");
    std::filesystem::remove(dir + "/VBox.log.copy");
    sync();
}

// The thread's own CPU time: a 10 us refresh measured on the wall clock of a shared machine
// mostly measures who else ran.
double own_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// CPU seconds per refresh after one appended line, after a first whole copy: the fastest of
// `blocks` blocks of `rounds` refreshes (other work only ever adds time).
double seconds_per_refresh(const std::string& dir, size_t log_bytes, int blocks, int rounds,
                           bool& equal) {
    std::string source = dir + "/VBox.log", copy = dir + "/VBox.log.copy";
    write_log(source, log_bytes);
    LOG_COPY log;
    log.refresh(source, copy);
    sync();  // the write-back of the first whole copy must not fall into the timed refreshes
    double fastest = 0;
    for (int block = 0; block < blocks; block++) {
        // Only the refreshes are timed: appending to the source is the guest's cost, not ours.
        double spent = 0;
        for (int i = 0; i < rounds; i++) {
            append_line(source);
            double start = own_cpu_seconds();
            log.refresh(source, copy);
            spent += own_cpu_seconds() - start;
        }
        if (block == 0 || spent < fastest) fastest = spent;
    }
    equal = same_content(source, copy);
    return fastest / rounds;
}

}  // namespace

int main() {
    char pattern[] = "/tmp/vmsteward-log-bench-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) return 1;
    const int blocks = 10, rounds = 200;
    const int pairs = bench::pair_count();
    bench::RATIOS ratios;
    bool equal = true;
    for (int pair = 1; pair <= pairs; pair++) {
        bool small_equal = false, large_equal = false;
        double small = 0, large = 0;
        for (int side = 0; side < 2; side++) {
            remove_logs(dir);
            if ((side == 0) == bench::a_side_first(pair)) {
                large =
                    seconds_per_refresh(dir, size_t{50} * 1024 * 1024, blocks, rounds, large_equal);
            } else {
                small = seconds_per_refresh(dir, size_t{100} * 1024, blocks, rounds, small_equal);
            }
        }
        equal = equal && small_equal && large_equal;
        std::printf(
            "pair %d: refresh after one appended line: %.1f us with a 100 KB log, %.1f "
            "us with a 50 MB log: %.2f%s\n",
            pair, small * 1e6, large * 1e6, large / small,
            small_equal && large_equal ? "" : "  COPY DIFFERS FROM SOURCE");
        std::fflush(stdout);
        ratios.add(large / small);
    }
    std::filesystem::remove_all(dir);
    bool met = bench::print_ratio("50 MB log / 100 KB log, one refresh of the copy", ratios, 1.10);
    return equal && met ? 0 : 1;
}
