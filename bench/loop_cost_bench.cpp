// What vmsteward costs the host per steady-state loop iteration, against the floor: the own
// CPU of the vmsteward process (all its threads, children excluded) over 600 iterations of a
// running job on the VBoxManage stand-in, and the same for loop_floor, which does only the
// work every iteration must do (the state query, the log copy's refresh, the 8 KB tail read,
// beside the two 0.1 s timers). Both run under the same sped-up clock, on the same stand-in,
// in interleaved pairs.
#include <cstdio>

#include "bench/bench_support.hpp"

using namespace vmsteward::bench;

int main() {
    const long iterations = 600;
    bool complete = false;
    RATIOS ratios = run_pairs(
        [&](int pair) {
            WINDOW program, floor;
            if (a_side_first(pair)) program = run_vmsteward_window(iterations);
            floor = run_floor_window(iterations);
            if (!a_side_first(pair)) program = run_vmsteward_window(iterations);
            if (!program.complete || !floor.complete) {
                return pair_failed(pair, {{"vmsteward", &program}, {"floor", &floor}});
            }
            double ratio = program.per_iteration() / floor.per_iteration();
            std::printf(
                "pair %d: vmsteward %.1f us per iteration over %ld, floor %.1f us over "
                "%ld: %.2f\n",
                pair, program.per_iteration() * 1e6, program.iterations,
                floor.per_iteration() * 1e6, floor.iterations, ratio);
            print_threads("vmsteward", program);
            print_threads("floor    ", floor);
            return ratio;
        },
        complete);
    bool met = print_ratio("vmsteward / floor, own CPU per loop iteration", ratios, 1.20);
    return met && complete ? 0 : 1;
}
