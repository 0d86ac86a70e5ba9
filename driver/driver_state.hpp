// DRIVER_STATE: the job driver's run-time values, one record per process.
//
// The start-up sequence fills it, the control loop advances it and the job-file operations
// (checkpoint state, trigger files, periodic trickle-up, published addresses) read and write
// it. Main thread only. Times are seconds in doubles: `elapsed_time` and the marks compared
// with it are job time, `loop_start` and `completion_seen_time` are monotonic-clock time (the
// wall clock may be set back or forward by hours while the job runs; neither an iteration's
// length nor the completion file's grace may follow it).
//
// Fields:
// - elapsed_time: job time accounted so far; restored from vbox_checkpoint.txt and advanced
//   by the loop only while neither the client nor the VM has the job paused. The time base of
//   job duration, checkpoints, status reports, trickle-ups and snapshot names.
// - cpu_time: total CPU time of the job, cpu_time_base plus the VM process's in this run.
// - cpu_time_base: CPU time restored from vbox_checkpoint.txt; 0 on a first run.
// - checkpoint_mark: elapsed_time of the last checkpoint (at start-up the restored elapsed
//   time). The base of the checkpoint test.
// - checkpoint_cpu_time: cpu_time at the last checkpoint (at start-up the restored CPU time);
//   sent as the checkpoint CPU time in status reports.
// - checkpoint_offset: random whole seconds 0 to 599 added to the first checkpoint of a run.
// - fraction_done: progress last computed, 0 to 1.
// - bytes_sent, bytes_received: network byte totals last read from VirtualBox.
// - last_status_report: elapsed_time at the last 6000-second status report.
// - byte_poll_countdown: loop iterations left until the next byte-counter poll.
// - report_pending: a status report with byte counters still has to reach the client.
// - iteration_count: loop iterations so far.
// - loop_start: monotonic time at which the current loop iteration began.
// - trickle_interval: seconds between periodic trickle-ups ("--trickle"); 0 means none.
// - last_trickle_time: elapsed_time at the last periodic trickle-up; 0 in every new process.
// - completion_seen_time: monotonic time the completion trigger file was first seen; 0
//   until then.
// - trickles: the trickle-ups on their way to the client (TRICKLE_OUTBOX below).
// - thread_count: value of "--nthreads"; 0 when not given.
// - vm_image_number: value of "--vmimage"; 0 when not given.
//
// Besides the values, the record remembers which refused trickle trigger names and which
// trigger directories were already logged (each is logged once per process). Time is read from
// lib's current_clock(); the client is reached through CLIENT (driver/client.hpp).
#pragma once

#include <set>
#include <string>

namespace vmsteward {

// What identifies one version of a trigger file: a guest that writes the file anew while its
// earlier content is on its way keeps the new one for the next trickle-up. Judged by the
// content (file times are no guide: a guest may keep them, and a faked clock fakes them).
struct TRIGGER_VERSION {
    size_t size = 0;
    size_t content_hash = 0;
    bool operator==(const TRIGGER_VERSION&) const = default;
};

// Trickle-ups on their way to the client. The runtime keeps one trickle-up file, which each
// send replaces: one message is handed over at a time, the next only once the client has
// taken it. The others wait here: the guest's trigger files stay in "shared" until their
// message is taken (so a killed job sends them again rather than never), and of the periodic
// message only the newest waits.
struct TRICKLE_OUTBOX {
    std::set<std::string> found_triggers;      // trigger names seen as plain files, not yet sent
    std::set<std::string> failed_triggers;     // of those, the ones whose send failed: until the
                                               // next scan, they are not tried again
    std::set<std::string> abandoned_triggers;  // given up on at the job's end: never sent again
    std::string waiting_cpu_time;              // the newest periodic message; empty: none
    bool in_flight = false;                    // a message is handed over, not taken yet
    std::string in_flight_variety;
    bool in_flight_is_trigger = false;  // else the periodic message
    TRIGGER_VERSION in_flight_version;  // of the trigger file that was read
    double in_flight_since = 0;         // monotonic time it was handed over
    double notice_taken_at = -1;        // monotonic time the client's notice was seen taken
};

struct DRIVER_STATE {
    double elapsed_time = 0;
    double cpu_time = 0;
    double cpu_time_base = 0;
    double checkpoint_mark = 0;
    double checkpoint_cpu_time = 0;
    double checkpoint_offset = 0;
    double fraction_done = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
    double last_status_report = 0;
    double byte_poll_countdown = 600;
    bool report_pending = false;
    int iteration_count = 0;
    double loop_start = 0;
    double trickle_interval = 0;
    double last_trickle_time = 0;
    double completion_seen_time = 0;
    // A pause VirtualBox made by itself (monotonic seconds; -1: none): since when the VM has
    // been in it, and when it was last resumed.
    double unasked_pause_since = -1;
    double unasked_pause_resumed = -1;
    double thread_count = 0;
    int vm_image_number = 0;
    TRICKLE_OUTBOX trickles;

    // Trickle trigger names refused for their length, and trigger paths found to be
    // directories or to run through a symbolic link: each is logged the first time only.
    std::set<std::string> refused_trigger_names;
    std::set<std::string> trigger_directories;
    std::set<std::string> trigger_paths_through_links;
    // The progress file was refused for a symbolic link: logged the first time only.
    bool progress_link_logged = false;
};

}  // namespace vmsteward
