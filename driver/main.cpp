// vmsteward: runs one FENTO work unit as one VirtualBox virtual machine.
#include <cstdio>

#include "driver/command_line.hpp"
#include "driver/control_loop.hpp"
#include "driver/job.hpp"
#include "driver/startup.hpp"
#include "runtime/runtime.hpp"

using namespace vmsteward;

namespace {

// Usage and version are answered before the runtime starts: nothing in the working directory
// is touched (no stderr.txt, no lock file, no trace files).
int answer_request(const COMMAND_LINE& line) {
    if (line.request == COMMAND_LINE::SHOW_USAGE) {
        std::fputs(usage_text().c_str(), stdout);
    } else {
        std::printf("vmsteward %d.%d.%d\n", VMSTEWARD_MAJOR, VMSTEWARD_MINOR, VMSTEWARD_RELEASE);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    COMMAND_LINE line = parse_command_line(argc, argv);
    if (line.request != COMMAND_LINE::RUN_JOB) return answer_request(line);
    // Never destroyed: exit handlers run while the runtime's timer thread still works.
    static JOB* const the_job = new JOB;
    JOB& job = *the_job;
    job.state.trickle_interval = line.trickle_interval;
    job.state.thread_count = line.thread_count;
    job.state.vm_image_number = line.vm_image_number;
    job.vm.register_only = line.register_only;

    fento_init_runtime(driver_runtime_options());
    job.client->current_init_data(job.init_data);

    JOB_END end = start_up(job, line);
    if (!end.ends_job()) end = run_control_loop(job);
    carry_out_disposition(job, end);
    end_process(end);
}
