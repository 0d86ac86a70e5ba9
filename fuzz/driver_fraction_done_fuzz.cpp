// The guest's fraction-done file from arbitrary bytes: the progress read is always a number
// from 0 to 1.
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

    static vmsteward::VM_CONTROLLER vm;
    vm.fraction_done_filename = PROGRESS_FILE;
    double fraction = -1;
    vmsteward::read_fraction_done_file(vm, fraction);
    if (std::isnan(fraction) || fraction < 0 || fraction > 1) __builtin_trap();
    return 0;
}
