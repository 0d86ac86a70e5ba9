// The guest's fraction-done file from arbitrary bytes: the progress read is always a number
// from 0 to 1, and an empty file leaves it as it was.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "driver/guest_files.hpp"
#include "scratch_directory.hpp"

constexpr const char* PROGRESS_FILE = "progress";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::make_scratch_directory("fraction-fuzz", PROGRESS_FILE);
    fuzz_support::SCRATCH_VISIT visit(data, size);
    if (!visit.written) return 0;

    // A progress already within range: an empty file keeps it.
    vmsteward::DRIVER_STATE state;
    state.fraction_done = 0.5;
    vmsteward::read_fraction_done_file(PROGRESS_FILE, state);
    double fraction = state.fraction_done;
    if (std::isnan(fraction) || fraction < 0 || fraction > 1) __builtin_trap();
    if (size == 0 && fraction != 0.5) __builtin_trap();
    return 0;
}
