#include "driver/job.hpp"

#include <cstdio>

#include "driver/driver_log.hpp"
#include "lib/error_codes.hpp"
#include "runtime/runtime.hpp"

namespace vmsteward {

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

JOB::JOB() : client(std::make_unique<RUNTIME_CLIENT>()) {
    vm.init_data = [this] { return init_data; };
}

int JOB::report_status_with_pid() {
    return client->report_status_ex(vm.vm_pid, state.cpu_time, state.checkpoint_mark,
                                    state.fraction_done, state.bytes_sent, state.bytes_received);
}

void end_process(const JOB_END& end) {
    switch (end.kind) {
        case JOB_END::finish:
            fento_finish(end.status);
        case JOB_END::temporary_exit: {
            const char* reason = end.reason.empty() ? nullptr : end.reason.c_str();
            int result = fento_temporary_exit(end.delay, reason, end.is_notice);
            // The client will not know when to retry, but the job must not run on: the VM
            // was already stopped or left for the next run.
            fprintf(stderr, "%s ERROR: can't write the temporary exit file: %s\n",
                    driver_log_prefix(), error_text(result));
            runtime_exit(0);
        }
        case JOB_END::exit_directly:
        case JOB_END::keep_going:
            break;
    }
    runtime_exit(end.status);
}

}  // namespace vmsteward
