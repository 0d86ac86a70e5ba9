// JOB_SETTINGS: what the job description asks of the driver rather than of the machine (the
// machine's settings live in VM_CONTROLLER). Filled once at start-up by parse_job_file and read
// by the start-up, the guest-file operations and the control loop.
#pragma once

#include <string>
#include <vector>

namespace vmsteward {

struct JOB_SETTINGS {
    double job_duration = 0;  // seconds of job time; 0: until the guest ends the job
    double minimum_checkpoint_interval = 600;
    std::string fraction_done_filename;              // progress file of the guest; empty: none
    std::vector<std::string> copy_to_shared;         // slot files placed in "shared" at start
    std::vector<std::string> trickle_trigger_files;  // names under "shared", sent as trickle-ups
    std::string completion_trigger_file;             // name under "shared"; empty: none
    bool enable_orvo_dataformat = false;             // floppy context as lines, "output" at the end
};

}  // namespace vmsteward
