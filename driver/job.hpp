// JOB: everything one run of vmsteward holds for the life of the process, and JOB_END, the
// decision of how the process ends.
//
// The start-up sequence and the control loop decide; they neither end the process nor act on
// the VM to end the job themselves. Each step returns a JOB_END: `keep_going` to go on,
// otherwise the way out with its status or reason and its disposition, the acts that leave
// the VM as the way out needs it (and the log lines that go with them). Main then carries out
// the disposition (carry_out_disposition) and ends the process (end_process), the only place
// that calls fento_finish, fento_temporary_exit or exits; so every decision can be checked in
// a unit test, and the acts of every way out in one.
//
// Seams: `client` reaches the client runtime without ending the process (tests give a fake);
// time, for the driver and VM control alike, is lib's current_clock() (tests install a fake
// one). Main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "driver/client.hpp"
#include "driver/driver_state.hpp"
#include "driver/job_settings.hpp"
#include "records/app_init_data.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

// Every temporary exit of the driver asks the client to retry after a day.
constexpr int RETRY_DELAY_SECONDS = 86400;

// One act of a disposition. The acts on the VM are VM_CONTROLLER's operations of that name.
enum class VM_ACT {
    write_log,              // the decision's log_lines, each after a log prefix
    restore_priority,       // restore_priority()
    power_off,              // poweroff(): the machine stays registered for the next run
    tear_down,              // tear_down(): powered off and removed with its media
    dump_logs,              // dump_logs(true): VirtualBox's logs, the trace, the exit code
    dump_exit_code,         // dump_logs(false): the VM's exit code alone
    take_exit_status,       // status := the VM process's wait status when it has one (not 0)
    save_checkpoint_state,  // vbox_checkpoint.txt with the job's times and the VM's ports
    write_output_file,      // "Work Unit completed!" in "output" (the orvo data format)
    pause_before_retry,     // 5 s on the clock before a temporary exit
};

struct JOB_END {
    enum KIND { keep_going, finish, temporary_exit, exit_directly };

    KIND kind = keep_going;
    int status = 0;          // finish, exit_directly: the exit status
    std::string reason;      // temporary_exit: empty for none
    bool is_notice = false;  // temporary_exit: the reason is shown to the volunteer
    int delay = RETRY_DELAY_SECONDS;
    std::vector<VM_ACT> disposition;     // carried out in this order; empty: the VM untouched
    std::vector<std::string> log_lines;  // written by write_log, e.g. " NOTE: ...\n"

    static JOB_END go_on() { return {}; }
    static JOB_END finish_with(int status);
    static JOB_END retry_later(const std::string& reason = "", bool is_notice = false);
    static JOB_END exit_with(int status);  // no fento_finish, no finish marker

    // The same decision with `acts` as its disposition and `lines` for its write_log.
    JOB_END with_disposition(std::vector<VM_ACT> acts, std::vector<std::string> lines = {}) const;

    bool ends_job() const { return kind != keep_going; }
    bool operator==(const JOB_END&) const = default;
};

struct JOB {
    JOB();

    VM_CONTROLLER vm;
    JOB_SETTINGS settings;  // from the job file
    APP_INIT_DATA init_data;
    DRIVER_STATE state;
    std::unique_ptr<CLIENT> client;  // default: RUNTIME_CLIENT

    // Values reported with every status report that carries the VM's process id.
    int report_status_with_pid();
    // vbox_checkpoint.txt with the job's elapsed and CPU time and the VM's two host ports;
    // write_checkpoint_state's result.
    int save_checkpoint_state() const;
};

// Carries out end.disposition in order, on job.vm and the slot; take_exit_status may change
// end.status. Then the count of guest log lines held back in the last minute, if any, is
// written. Nothing else when the disposition is empty. Main calls it once, just before
// end_process; tests call it to see what a decision does to the VM.
void carry_out_disposition(JOB& job, JOB_END& end);

// Carries out a decision that ends the job: fento_finish(status), fento_temporary_exit, or
// the bare exit with `status` (the lock released, nothing written for the client). A
// temporary-exit file that cannot be created is logged and the process still ends, with 0.
[[noreturn]] void end_process(const JOB_END& end);

}  // namespace vmsteward
