// vbox_checkpoint.txt from arbitrary bytes: a restored state is either usable (finite times
// of at least 0, ports in the TCP range) or nothing at all, never half of one.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "driver/checkpoint_state.hpp"
#include "scratch_directory.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::make_scratch_directory("checkpoint-fuzz", vmsteward::CHECKPOINT_STATE_FILE);
    fuzz_support::SCRATCH_VISIT visit(data, size);
    if (!visit.written) return 0;

    int pf_host_port = -1;
    int remote_desktop_port = -1;
    vmsteward::CHECKPOINT_TIMES times =
        vmsteward::read_checkpoint_state(pf_host_port, remote_desktop_port);

    bool restored = pf_host_port != -1;
    if (restored != (remote_desktop_port != -1)) __builtin_trap();
    if (!restored && (times.elapsed_time != 0 || times.cpu_time != 0)) __builtin_trap();
    if (!std::isfinite(times.elapsed_time) || times.elapsed_time < 0 ||
        !std::isfinite(times.cpu_time) || times.cpu_time < 0) {
        __builtin_trap();
    }
    if (restored && (pf_host_port < 0 || pf_host_port > 65535 || remote_desktop_port < 0 ||
                     remote_desktop_port > 65535)) {
        __builtin_trap();
    }
    return 0;
}
