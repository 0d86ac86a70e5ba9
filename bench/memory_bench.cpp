// What vmsteward holds in memory: its peak resident set (VmHWM) after 600 steady-state loop
// iterations of a running job, against a minimal C++ program built the same way (iostream,
// one thread) run in the same environment, in interleaved pairs. Also shows where the
// difference lies, by kind of mapping.
#include <cstdio>
#include <map>
#include <string>

#include "bench/bench_support.hpp"

using namespace vmsteward;
using namespace vmsteward::bench;

namespace {

// Filled in by read_peak_when_ready while the program runs. A peak_kb still at -1 means nothing
// was read, and main then reports the pair as unreadable.
struct MINIMAL_PEAK {
    long peak_kb = -1;
    std::vector<std::pair<std::string, long>> resident;
};

// Acts only once the whole "ready\n" is in the output, so the reading falls in the program's final
// sleep. A stored peak of 0 or more makes later calls return at once.
void read_peak_when_ready(const std::string& output, pid_t pid, void* context) {
    auto* peak = static_cast<MINIMAL_PEAK*>(context);
    if (peak->peak_kb >= 0 || output.find("ready\n") == std::string::npos) return;
    peak->peak_kb = peak_resident_kb(pid);
    // canonical resolves links and relative parts, giving the path in the form the kernel lists
    // for mapped files.
    peak->resident = resident_kb_by_kind(pid, std::filesystem::canonical(MINIMAL_PROGRAM));
}

// The child's result is dropped: a run that never got ready shows only as peak_kb left at -1. The
// watch holds the address of the local peak, so peak must outlive run_child.
MINIMAL_PEAK run_minimal_program() {
    BENCH_SITE site(STEADY_SPEED);
    MINIMAL_PEAK peak;
    testing::CHILD_OPTIONS options;
    options.environment = site.environment;
    options.watch = read_peak_when_ready;
    options.watch_context = &peak;
    testing::run_child({MINIMAL_PROGRAM}, options);
    return peak;
}

void print_difference(const WINDOW& program, const MINIMAL_PEAK& minimal) {
    std::map<std::string, std::pair<long, long>> kinds;
    // operator[] creates a missing kind with both sizes 0, so a kind found in one program only
    // still gets a row: 300 KB against nothing prints 300 / 0 (+300).
    for (const auto& [kind, kb] : program.resident) kinds[kind].first = kb;
    for (const auto& [kind, kb] : minimal.resident) kinds[kind].second = kb;
    std::printf("    resident now, by kind of mapping (vmsteward / minimal, KB):\n");
    for (const auto& [kind, sizes] : kinds) {
        std::printf("      %-14s %6ld / %6ld  (%+ld)\n", kind.c_str(), sizes.first, sizes.second,
                    sizes.first - sizes.second);
    }
}

}  // namespace

int main() {
    const long iterations = 600;
    bool complete = false;
    RATIOS ratios = run_pairs(
        [&](int pair) {
            WINDOW program;
            if (a_side_first(pair)) program = run_vmsteward_window(iterations);
            MINIMAL_PEAK minimal = run_minimal_program();
            if (!a_side_first(pair)) program = run_vmsteward_window(iterations);
            if (!program.complete) return pair_failed(pair, {{"vmsteward", &program}});
            // Checked before the division, since a peak of 0 or -1 gives no usable ratio. The
            // failure value is -1.0, not -1, because the lambda's returns must agree in type.
            if (program.peak_kb <= 0 || minimal.peak_kb <= 0) {
                std::printf("pair %d: a peak could not be read\n", pair);
                return -1.0;
            }
            double ratio =
                static_cast<double>(program.peak_kb) / static_cast<double>(minimal.peak_kb);
            std::printf(
                "pair %d: vmsteward VmHWM %ld KB after %ld iterations, minimal program "
                "%ld KB: %.2f\n",
                pair, program.peak_kb, program.iterations, minimal.peak_kb, ratio);
            if (pair == 1) print_difference(program, minimal);
            return ratio;
        },
        complete);
    bool met = print_ratio("vmsteward / minimal C++ program, peak resident set", ratios, 1.30);
    return met && complete ? 0 : 1;
}
