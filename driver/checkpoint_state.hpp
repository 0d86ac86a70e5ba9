// vbox_checkpoint.txt: the job's state carried from one run to the next, one line in the
// working directory written with "%f %f %d %d\n": elapsed time, CPU time, and the machine's
// two host ports (VM_CONTROLLER pf_host_port and remote_desktop_port).
#pragma once

#include <string>

namespace vmsteward {

constexpr const char* CHECKPOINT_STATE_FILE = "vbox_checkpoint.txt";

// Times restored from the checkpoint state; both 0 without a usable file.
struct CHECKPOINT_TIMES {
    double elapsed_time = 0;
    double cpu_time = 0;
};

// Replaces vbox_checkpoint.txt with the two times and the two ports, crash-safely:
// the file holds either the old line or the new one, never a cut one. Returns 0, or the
// replace's negative code with the file unchanged. Never fatal: callers go on either way.
int write_checkpoint_state(double elapsed_time, double cpu_time, int pf_host_port,
                           int remote_desktop_port);

// Reads vbox_checkpoint.txt. The file is usable when it begins with four numbers (two
// decimals, two integers, separated by white space) whose times are finite and at least 0
// and whose ports lie in 0 to 65535; then the times are returned and the ports set.
// Otherwise (missing, unreadable, fewer fields, values out of range) both times are 0 and
// the ports keep their values. Never fails.
CHECKPOINT_TIMES read_checkpoint_state(int& pf_host_port, int& remote_desktop_port);

}  // namespace vmsteward
