// The client runtime: the application's side of the FENTO client protocol, the operations
// the job driver calls (implemented in process_runtime.cpp over the state of runtime_state.hpp).
//
// One process-wide runtime, started once by fento_init_runtime on the main thread. It takes
// the slot lock, reads init_data.xml, attaches the client's shared memory (or runs standalone
// when either is missing) and starts a timer thread that reads the client's requests into
// fento_status every 0.1 s. With the driver's options the runtime never acts on a request
// itself: the driver reads the flags once per loop iteration and decides. Every process-ending
// operation here runs on the main thread; the timer thread never ends the process.
#pragma once

#include <atomic>

#include "records/app_init_data.hpp"

namespace vmsteward {

// Eight switches, nonzero = on.
//
//   owns_slot        take the slot lock "fento_lockfile" at start-up (or wait once and ask to
//                    be run later), leave "fento_finish_called" after fento_finish(0), release
//                    the lock at exit.
//   watch_client     read the heartbeat channel and judge the client's liveness (by its process
//                    id when init data names one, else by heartbeats); off when standalone.
//   accept_control   read the control channel into fento_status's request flags.
//   act_on_control   off: the runtime only records the client's requests, and whoever reads
//                    fento_status acts on them. On: the end of a checkpoint's critical section
//                    (fento_checkpoint_done) also ends the process on a recorded quit (0) or
//                    abort (194), right there, without anything else being cleaned up.
//
// option_0, timer_sends_status, fork_worker and control_child_processes are reserved: no
// code reads them, and they stay 0.
struct RUNTIME_OPTIONS {
    int option_0 = 0;
    int owns_slot = 0;
    int watch_client = 0;
    int accept_control = 0;
    int timer_sends_status = 0;
    int act_on_control = 0;
    int fork_worker = 0;
    int control_child_processes = 0;
};

// The options of the job driver: owns_slot, watch_client and accept_control on, everything
// else off. With act_on_control off the runtime never ends the process on a request: a quit
// or abort that arrives during a checkpoint stays recorded in fento_status, and the driver's
// next loop iteration handles it like any other (power-off, tear-down, exit), so the VM is
// never left running or registered behind the process.
RUNTIME_OPTIONS driver_runtime_options();

// The client's requests as the timer thread last saw them. Each field has one writer (the
// timer thread; init_data_changed also the driver, which clears it after a re-read) and is
// read by the driver without a lock; a change may be seen one loop iteration late.
struct RUNTIME_STATUS {
    std::atomic<int> heartbeat_lost{0};     // the client is gone; only ever set
    std::atomic<int> suspended{0};          // "<suspend/>" sets, "<resume/>" clears
    std::atomic<int> quit_requested{0};     // only ever set
    std::atomic<int> init_data_changed{0};  // "<reread_app_info/>"; not cleared at start-up
    std::atomic<int> abort_requested{0};    // only ever set
    std::atomic<double> wss{0};             // last heartbeat "<wss>" value
    std::atomic<double> max_wss{0};         // last heartbeat "<max_wss>" value
    std::atomic<int> network_suspended{0};  // suspend_network of the last heartbeat, 0 if absent
};

// The process-wide status that the timer thread fills in.
extern RUNTIME_STATUS fento_status;

// Starts the runtime: runtime_setup, the timer thread, the SIGALRM handler and a 0.1 s
// interval timer on the main thread. 0 (also when standalone), or the first error: the
// diagnostics' code, the pthread_create error number, or -1 when the signal handler or the
// interval timer cannot be installed. Does not return when the slot stays locked (temporary
// exit of 600 s).
int fento_init_runtime(const RUNTIME_OPTIONS& options);

// The start-up without the timer: diagnostics (once), cleared requests, the slot lock (one
// retry after 35 s, then fento_temporary_exit(600, "Waiting to acquire lock", false)), init
// data, shared memory, checkpoint clock and heartbeat deadline. 0 or the diagnostics' code.
int runtime_setup(const RUNTIME_OPTIONS& options);

// Re-reads "init_data.xml" into the runtime's record. 0 when it parsed, and the record is
// the file's; -108 when the file is missing or cannot be opened, or the parser's error (a
// file cut short, say while the client rewrites it): the record stays as the last good read
// left it, client_pid included, so a client watched by its process id stays watched that
// way. Before any good read the record is cleared with checkpoint_period 300. Prints a
// "running in standalone mode" line on every failure; only start-up acts on it.
int fento_reload_init_data();

// Copies the runtime's init data into `out`; always 0.
int fento_current_init_data(APP_INIT_DATA& out);

// True when start-up found no usable init data or shared memory.
bool fento_running_standalone();

// Ends the job with `status`: stops the timer thread's work, waits 2 s so the client can
// take the last messages, leaves "fento_finish_called" when owns_slot and status 0, and
// exits through runtime_exit.
[[noreturn]] void fento_finish(int status);

// Asks the client to run the job again after `delay_seconds`: writes "fento_temporary_exit"
// (the delay; the reason when given; "notice" when given and is_notice), replaced whole as
// replace_file does, and exits with 0. Returns only when the file could not be written, and
// then leaves none: -108 when it cannot be created, -105 when it cannot be written whole (a
// full disk); the process then goes on.
int fento_temporary_exit(int delay_seconds, const char* reason, bool is_notice);

// The common exit: releases the slot lock, records `status` for a late fatal signal,
// flushes all streams and exits with `status`, running exit handlers.
[[noreturn]] void runtime_exit(int status);

// Status reports for the client, main thread only. 0 when standalone or stored; -103 when
// the client has not taken the previous report yet (the new one is dropped).
int fento_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done);
int fento_report_status_ex(int other_pid, double cpu_time, double checkpoint_cpu_time,
                           double fraction_done, double bytes_sent, double bytes_received);

// The checkpoint clock. fento_checkpoint_allowed is true once checkpoint_interval() seconds
// have passed since start-up or the last checkpoint, and then enters a critical section in
// which the client's liveness is not judged. fento_checkpoint_done restarts the clock, leaves
// the section and returns 0; only with act_on_control on, and when a quit (status 0) or
// abort (194) arrived meanwhile, does it end the process instead, through runtime_exit.
// Main thread only.
bool fento_checkpoint_allowed();
int fento_checkpoint_done();
// The integer part of init data checkpoint_period; 300 when that is 0 or less.
int checkpoint_interval();

// Writes "trickle_up.xml" ("<variety>%s</variety>\n" and the message byte for byte) and has
// the timer thread tell the client within a second (never when standalone). 0; -108 when
// the file cannot be created; -103 when it is not written completely (no notice then). The
// file is replaced whole, so a failure leaves the previous trickle-up as it was.
int fento_send_trickle_up(const char* variety, const char* message);
// True once the client took the notice of the last trickle-up out of its channel (it may
// still be reading "trickle_up.xml"); false while the notice waits, and when standalone.
bool fento_trickle_up_notice_taken();

// Hands an address to the client (cut to 255 characters); the timer thread sends it once,
// when the graphics channel is free, the URL before the desktop address. A new call before
// the old value went out replaces it. Nothing happens when standalone.
void fento_publish_web_graphics_url(const char* url);
void fento_publish_remote_desktop_addr(const char* address);

}  // namespace vmsteward
