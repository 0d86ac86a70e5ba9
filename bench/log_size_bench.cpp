// A loop iteration must cost the same however long VBox.log has grown: the whole program,
// not the log copy alone. Runs the same vmsteward job twice per pair, its VBox.log padded to
// 50 MB in one run and to 100 KB in the other before the window opens, and compares the own
// CPU per steady-state iteration (600 iterations, all threads, children excluded).
#include <cstdio>

#include "bench/bench_support.hpp"

using namespace vmsteward::bench;

int main() {
    const long iterations = 600;
    const long large = 50L * 1024 * 1024, small = 100L * 1024;
    const int pairs = pair_count();
    RATIOS ratios;
    // A run that fails (a loaded machine can starve a sped-up job of its heartbeats) is
    // reported and its pair run again, twice at most in all.
    int failures = 0;
    for (int pair = 1; static_cast<int>(ratios.values.size()) < pairs && failures <= 2; pair++) {
        WINDOW with_large = run_vmsteward_window(iterations, large);
        WINDOW with_small = run_vmsteward_window(iterations, small);
        if (!with_large.complete || !with_small.complete) {
            std::printf("pair %d: a run did not complete (50 MB %s, 100 KB %s)\n", pair,
                        with_large.complete ? "ok" : "failed",
                        with_small.complete ? "ok" : "failed");
            for (const WINDOW* run : {&with_large, &with_small}) {
                if (!run->complete) std::printf("    %s\n", run->problem.c_str());
            }
            failures++;
            continue;
        }
        double ratio = with_large.per_iteration() / with_small.per_iteration();
        std::printf(
            "pair %d: 50 MB log %.1f us per iteration over %ld, 100 KB log %.1f us over "
            "%ld: %.2f\n",
            pair, with_large.per_iteration() * 1e6, with_large.iterations,
            with_small.per_iteration() * 1e6, with_small.iterations, ratio);
        std::fflush(stdout);
        ratios.add(ratio);
    }
    bool met = print_ratio("50 MB VBox.log / 100 KB, vmsteward's own CPU per loop iteration",
                           ratios, 1.10);
    return met && static_cast<int>(ratios.values.size()) == pairs ? 0 : 1;
}
