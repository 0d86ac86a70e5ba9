// JOB: everything one run of vmsteward holds for the life of the process, and JOB_END, the
// decision of how the process ends.
//
// The start-up sequence and the control loop decide; they never end the process themselves.
// Each step returns a JOB_END: `keep_going` to go on, otherwise the way out with its status or
// reason. Only end_process (main's last act) calls fento_finish, fento_temporary_exit or exits,
// so every decision can be checked in a unit test.
//
// Seams: `client` reaches the client runtime without ending the process (tests give a fake);
// time, for the driver and VM control alike, is lib's current_clock() (tests install a fake
// one). Main thread only.
#pragma once

#include <memory>
#include <string>

#include "driver/client.hpp"
#include "driver/driver_state.hpp"
#include "records/app_init_data.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

// Every temporary exit of the driver asks the client to retry after a day.
constexpr int RETRY_DELAY_SECONDS = 86400;

struct JOB_END {
    enum KIND { keep_going, finish, temporary_exit, exit_directly };

    KIND kind = keep_going;
    int status = 0;          // finish, exit_directly: the exit status
    std::string reason;      // temporary_exit: empty for none
    bool is_notice = false;  // temporary_exit: the reason is shown to the volunteer
    int delay = RETRY_DELAY_SECONDS;

    static JOB_END go_on() { return {}; }
    static JOB_END finish_with(int status);
    static JOB_END retry_later(const std::string& reason = "", bool is_notice = false);
    static JOB_END exit_with(int status);  // no fento_finish, no finish marker

    bool ends_job() const { return kind != keep_going; }
};

struct JOB {
    JOB();

    VM_CONTROLLER vm;
    APP_INIT_DATA init_data;
    DRIVER_STATE state;
    std::unique_ptr<CLIENT> client;  // default: RUNTIME_CLIENT

    // Values reported with every status report that carries the VM's process id.
    int report_status_with_pid();
};

// Carries out a decision that ends the job: fento_finish(status), fento_temporary_exit, or
// the bare exit with `status` (the lock released, nothing written for the client). A
// temporary-exit file that cannot be created is logged and the process still ends, with 0.
[[noreturn]] void end_process(const JOB_END& end);

}  // namespace vmsteward
