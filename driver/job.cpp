#include "driver/job.hpp"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "driver/checkpoint_state.hpp"
#include "driver/driver_log.hpp"
#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"
#include "runtime/runtime.hpp"

namespace vmsteward {

namespace {

constexpr double PAUSE_BEFORE_RETRY_SECONDS = 5;
constexpr const char* ORVO_OUTPUT_FILE = "output";

// Written whole or not at all: on a full disk an empty "output" would pass for the result; a
// missing one is seen by the client as the failure it is.
void write_orvo_output() {
    int result = replace_file(ORVO_OUTPUT_FILE, "Work Unit completed!\n");
    if (result != 0) {
        fprintf(stderr, "%s ERROR: can't write the output file: %s\n", driver_log_prefix(),
                error_text(result));
    }
}

void carry_out(JOB& job, JOB_END& end, VM_ACT act) {
    VM_CONTROLLER& vm = job.vm;
    switch (act) {
        case VM_ACT::write_log:
            // Each line gets its prefix when written: its time stamp is that of the moment
            // after the acts before it.
            for (const std::string& line : end.log_lines) {
                fprintf(stderr, "%s%s", driver_log_prefix(), line.c_str());
            }
            return;
        case VM_ACT::restore_priority:
            vm.restore_priority();
            return;
        case VM_ACT::power_off:
            vm.poweroff();
            return;
        case VM_ACT::tear_down:
            vm.tear_down();
            return;
        case VM_ACT::dump_logs:
            vm.dump_logs(true);
            return;
        case VM_ACT::dump_exit_code:
            vm.dump_logs(false);
            return;
        case VM_ACT::take_exit_status: {
            int64_t status = 0;
            vm.get_exit_code(status);
            if (status != 0) end.status = static_cast<int>(status);
            return;
        }
        case VM_ACT::save_checkpoint_state:
            job.save_checkpoint_state();
            return;
        case VM_ACT::write_output_file:
            write_orvo_output();
            return;
        case VM_ACT::pause_before_retry:
            current_clock().sleep(PAUSE_BEFORE_RETRY_SECONDS);
            return;
    }
}

}  // namespace

JOB_END JOB_END::finish_with(int status) {
    JOB_END end;
    end.kind = finish;
    end.status = status;
    return end;
}

JOB_END JOB_END::retry_later(const std::string& reason, bool is_notice) {
    JOB_END end;
    end.kind = temporary_exit;
    end.reason = reason;
    end.is_notice = is_notice;
    return end;
}

JOB_END JOB_END::exit_with(int status) {
    JOB_END end;
    end.kind = exit_directly;
    end.status = status;
    return end;
}

JOB_END JOB_END::with_disposition(std::vector<VM_ACT> acts, std::vector<std::string> lines) const {
    JOB_END end = *this;
    end.disposition = std::move(acts);
    end.log_lines = std::move(lines);
    return end;
}

JOB::JOB() : client(std::make_unique<RUNTIME_CLIENT>()) {
    vm.init_data = [this] { return init_data; };
}

int JOB::report_status_with_pid() {
    return client->report_status_ex(vm.vm_pid, state.cpu_time, state.checkpoint_cpu_time,
                                    state.fraction_done, state.bytes_sent, state.bytes_received);
}

int JOB::save_checkpoint_state() const {
    return write_checkpoint_state(state.elapsed_time, state.cpu_time, vm.pf_host_port,
                                  vm.remote_desktop_port);
}

void carry_out_disposition(JOB& job, JOB_END& end) {
    for (VM_ACT act : end.disposition) carry_out(job, end, act);
    // No later poll will count the guest lines held back in the last minute.
    job.vm.end_guest_log_echo();
}

void end_process(const JOB_END& end) {
    // Each way out ends the process in its own branch: fento_finish and runtime_exit never
    // return, and fento_temporary_exit returns only when its file could not be written.
    if (end.kind == JOB_END::finish) fento_finish(end.status);
    if (end.kind == JOB_END::temporary_exit) {
        const char* reason = end.reason.empty() ? nullptr : end.reason.c_str();
        int result = fento_temporary_exit(end.delay, reason, end.is_notice);
        // The client will not know when to retry, but the job must not run on: the VM was
        // already stopped or left for the next run.
        fprintf(stderr, "%s ERROR: can't write the temporary exit file: %s\n", driver_log_prefix(),
                error_text(result));
        runtime_exit(0);
    }
    // exit_directly (and keep_going, which main never passes): the bare exit.
    runtime_exit(end.status);
}

}  // namespace vmsteward
