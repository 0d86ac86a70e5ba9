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
    const int pairs = pair_count();
    RATIOS ratios;
    // A run that fails (a loaded machine can starve a sped-up job of its heartbeats) is
    // reported and its pair run again, twice at most in all.
    int failures = 0;
    for (int pair = 1; static_cast<int>(ratios.values.size()) < pairs && failures <= 2; pair++) {
        WINDOW program = run_vmsteward_window(iterations);
        WINDOW floor = run_floor_window(iterations);
        if (!program.complete || !floor.complete) {
            std::printf("pair %d: a run did not complete (vmsteward %s, floor %s)\n", pair,
                        program.complete ? "ok" : "failed", floor.complete ? "ok" : "failed");
            for (const WINDOW* run : {&program, &floor}) {
                if (!run->complete) std::printf("    %s\n", run->problem.c_str());
            }
            failures++;
            continue;
        }
        double ratio = program.per_iteration() / floor.per_iteration();
        std::printf(
            "pair %d: vmsteward %.1f us per iteration over %ld, floor %.1f us over %ld: "
            "%.2f\n",
            pair, program.per_iteration() * 1e6, program.iterations, floor.per_iteration() * 1e6,
            floor.iterations, ratio);
        print_threads("vmsteward", program);
        print_threads("floor    ", floor);
        std::fflush(stdout);
        ratios.add(ratio);
    }
    bool met = print_ratio("vmsteward / floor, own CPU per loop iteration", ratios, 1.20);
    return met && static_cast<int>(ratios.values.size()) == pairs ? 0 : 1;
}
