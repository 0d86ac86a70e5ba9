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
    bool complete = false;
    RATIOS ratios = run_pairs(
        [&](int pair) {
            WINDOW with_large, with_small;
            if (a_side_first(pair)) with_large = run_vmsteward_window(iterations, large);
            with_small = run_vmsteward_window(iterations, small);
            if (!a_side_first(pair)) with_large = run_vmsteward_window(iterations, large);
            if (!with_large.complete || !with_small.complete) {
                return pair_failed(pair, {{"50 MB", &with_large}, {"100 KB", &with_small}});
            }
            double ratio = with_large.per_iteration() / with_small.per_iteration();
            std::printf(
                "pair %d: 50 MB log %.1f us per iteration over %ld, 100 KB log %.1f us "
                "over %ld: %.2f\n",
                pair, with_large.per_iteration() * 1e6, with_large.iterations,
                with_small.per_iteration() * 1e6, with_small.iterations, ratio);
            return ratio;
        },
        complete);
    bool met = print_ratio("50 MB VBox.log / 100 KB, vmsteward's own CPU per loop iteration",
                           ratios, 1.10);
    return met && complete ? 0 : 1;
}
