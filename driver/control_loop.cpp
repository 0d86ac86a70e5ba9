#include "driver/control_loop.hpp"

#include <cstdio>
#include <string>

#include "driver/driver_log.hpp"
#include "driver/guest_files.hpp"
#include "driver/preferences.hpp"
#include "lib/clock.hpp"
#include "lib/error_codes.hpp"

namespace vmsteward {

namespace {

constexpr int ABORT_STATUS = 194;
constexpr int GUEST_OUT_OF_MEMORY_STATUS = 205;
constexpr int SLOW_WORK_EVERY = 10;           // iterations between CPU time and trigger scans
constexpr double BYTE_POLL_ITERATIONS = 600;  // iterations between byte-counter polls
constexpr double STATUS_REPORT_SECONDS = 6000;
constexpr double LONGEST_COUNTED_ITERATION = 60;
// The hand-over before a successful end: its bounds, and how often it looks.
constexpr double HAND_OVER_SECONDS = 60;
constexpr double MESSAGE_SECONDS = 10;
constexpr double HAND_OVER_POLL_SECONDS = 0.25;
constexpr int POLLS_PER_SCAN = 4;
constexpr const char* UNMANAGEABLE = "VM job unmanageable, restarting later.";
constexpr double UNASKED_PAUSE_RESUME_EVERY = 5 * 60;  // monotonic seconds
constexpr double UNASKED_PAUSE_LONGEST = 30 * 60;

JOB_END watch_for_vm_end(const JOB& job) {
    const VM_CONTROLLER& vm = job.vm;
    if (!vm.online) return end_after_stop(job);
    if (vm.is_vm_out_of_memory()) {
        // A final end: the machine is removed with its session, as after an abort. Only
        // powered off, it would stay registered on the volunteer's host for good.
        return JOB_END::finish_with(GUEST_OUT_OF_MEMORY_STATUS)
            .with_disposition(
                {VM_ACT::write_log, VM_ACT::restore_priority, VM_ACT::dump_logs, VM_ACT::tear_down},
                {" ERROR: VM reports there is not enough memory to finish the "
                 "task.\n"});
    }
    return JOB_END::go_on();
}

// A temporary exit after a failed VM operation: the machine is powered off and kept.
JOB_END unmanageable(const std::string& line) {
    return JOB_END::retry_later(UNMANAGEABLE)
        .with_disposition({VM_ACT::write_log, VM_ACT::power_off}, {line});
}

// VirtualBox pauses the VM by itself when the host's disk fills, and a resume while it is
// still full only pauses it again: it is resumed at most once every 5 minutes, and a VM still
// in such a pause after 30 minutes is powered off and kept for a later try. The pause ends
// once the VM has run for 5 minutes after a resume.
JOB_END follow_unasked_pause(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    DRIVER_STATE& state = job.state;
    double now = current_clock().monotonic();
    if (state.unasked_pause_since < 0) {
        state.unasked_pause_since = now;
        fprintf(stderr, "%s NOTE: VM was paused by VirtualBox%s.\n", driver_log_prefix(),
                vm.is_host_disk_full() ? " because the host reported its disk full" : "");
    }
    if (now - state.unasked_pause_since >= UNASKED_PAUSE_LONGEST) {
        return JOB_END::retry_later("VM stayed paused by VirtualBox, restarting later.")
            .with_disposition({VM_ACT::write_log, VM_ACT::restore_priority, VM_ACT::power_off},
                              {" ERROR: VM stayed paused by VirtualBox for 30 minutes, "
                               "rescheduling task for a later time.\n"});
    }
    if (state.unasked_pause_resumed >= 0 &&
        now - state.unasked_pause_resumed < UNASKED_PAUSE_RESUME_EVERY) {
        return JOB_END::go_on();
    }
    state.unasked_pause_resumed = now;
    fprintf(stderr, "%s Resuming VM paused by VirtualBox.\n", driver_log_prefix());
    vm.resume();  // a refusal is tried again with the next resume
    return JOB_END::go_on();
}

// Whether the VM is in a pause VirtualBox made by itself; forgets a past one once it is over.
bool in_unasked_pause(JOB& job, bool client_suspended) {
    VM_CONTROLLER& vm = job.vm;
    DRIVER_STATE& state = job.state;
    bool unasked = vm.suspended && !vm.pause_asked && !client_suspended;
    bool over = !unasked && (client_suspended || state.unasked_pause_resumed < 0 ||
                             current_clock().monotonic() - state.unasked_pause_resumed >=
                                 UNASKED_PAUSE_RESUME_EVERY);
    if (over) state.unasked_pause_since = state.unasked_pause_resumed = -1;
    return unasked;
}

// Pauses or resumes the VM to follow the client; only a session-lock refusal ends the job,
// any other failure is tried again in the next iteration.
JOB_END follow_client_suspension(JOB& job, bool client_suspended) {
    VM_CONTROLLER& vm = job.vm;
    if (in_unasked_pause(job, client_suspended)) return follow_unasked_pause(job);
    if (client_suspended == vm.suspended) return JOB_END::go_on();
    int result = client_suspended ? vm.pause() : vm.resume();
    if (!VM_CONTROLLER::is_session_lock_error(result)) return JOB_END::go_on();
    return unmanageable(std::string(" ERROR: VM task failed to ") +
                        (client_suspended ? "pause" : "resume") +
                        ", rescheduling task for a later time.\n");
}

JOB_END do_slow_work(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    DRIVER_STATE& state = job.state;
    if (state.iteration_count % SLOW_WORK_EVERY != 0) return JOB_END::go_on();
    state.cpu_time = vm.get_cpu_time() + state.cpu_time_base;
    const JOB_SETTINGS& settings = job.settings;
    scan_trickle_triggers(settings.trickle_trigger_files, state);
    if (settings.completion_trigger_file.empty()) return JOB_END::go_on();
    if (watch_completion_file(settings.completion_trigger_file, state) !=
        COMPLETION_DECISION::end_job_successfully) {
        return JOB_END::go_on();
    }
    return JOB_END::finish_with(0).with_disposition({VM_ACT::tear_down, VM_ACT::dump_logs});
}

void update_progress(JOB& job) {
    const JOB_SETTINGS& settings = job.settings;
    DRIVER_STATE& state = job.state;
    if (settings.job_duration != 0) {
        state.fraction_done = state.elapsed_time / settings.job_duration;
    } else if (!settings.fraction_done_filename.empty()) {
        read_fraction_done_file(settings.fraction_done_filename, state);
    }
    if (state.fraction_done > 1) state.fraction_done = 1;
}

int report_progress(JOB& job) {
    update_progress(job);
    const DRIVER_STATE& state = job.state;
    return job.client->report_status(state.cpu_time, state.checkpoint_cpu_time,
                                     state.fraction_done);
}

void log_status_report(JOB& job) {
    DRIVER_STATE& state = job.state;
    if (state.elapsed_time - state.last_status_report < STATUS_REPORT_SECONDS) return;
    state.last_status_report = state.elapsed_time;
    const char* prefix = driver_log_prefix();
    if (job.settings.job_duration != 0) {
        fprintf(stderr, "%s Status Report: Job Duration: '%f'\n", prefix,
                job.settings.job_duration);
    }
    if (state.elapsed_time != 0) {
        fprintf(stderr, "%s Status Report: Elapsed Time: '%f'\n", prefix, state.elapsed_time);
    }
    fprintf(stderr, "%s Status Report: CPU Time: '%f'\n", prefix, state.cpu_time);
    if (job.init_data.global_prefs.daily_xfer_limit_mb != 0) {
        fprintf(stderr, "%s Status Report: Network Bytes Sent (Total): '%f'\n", prefix,
                state.bytes_sent);
        fprintf(stderr, "%s Status Report: Network Bytes Received (Total): '%f'\n", prefix,
                state.bytes_received);
    }
}

JOB_END take_checkpoint_when_due(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    DRIVER_STATE& state = job.state;
    double due =
        job.settings.minimum_checkpoint_interval + state.checkpoint_mark + state.checkpoint_offset;
    // Asked only when due: a yes opens the client's critical section, which only
    // checkpoint_done closes again.
    if (state.elapsed_time < due || !job.client->checkpoint_allowed()) return JOB_END::go_on();
    if (state.checkpoint_offset > 0) state.checkpoint_offset = 0;
    int result = vm.take_snapshot(state.elapsed_time);
    if (result != 0) {
        return unmanageable(
            " ERROR: Checkpoint maintenance failed, rescheduling task for a later time. (" +
            std::to_string(result) + ")\n");
    }
    // The mark moves only when the state is on the disk: the client is told of a checkpoint
    // (its CPU time) that a restart can really come back to, and a full disk makes the next
    // checkpoint be tried again as soon as the client allows.
    int written = job.save_checkpoint_state();
    if (written == 0) {
        state.checkpoint_mark = state.elapsed_time;
        state.checkpoint_cpu_time = state.cpu_time;
    } else {
        fprintf(stderr, "%s ERROR: can't write the checkpoint state file: %s\n",
                driver_log_prefix(), error_text(written));
    }
    job.client->checkpoint_done();
    return JOB_END::go_on();
}

void apply_changed_preferences(JOB& job) {
    if (job.client->status().init_data_changed.exchange(0) == 0) return;
    fprintf(stderr, "%s Preference change detected\n", driver_log_prefix());
    job.client->reload_init_data();
    job.client->current_init_data(job.init_data);
    apply_preferences(job.init_data, job.vm);
    fprintf(stderr, "%s Checkpoint Interval is now %d seconds.\n", driver_log_prefix(),
            static_cast<int>(job.init_data.checkpoint_period));
}

JOB_END end_when_duration_used(const JOB& job) {
    double duration = job.settings.job_duration;
    if (duration == 0 || job.state.elapsed_time <= duration) return JOB_END::go_on();
    if (!job.settings.enable_orvo_dataformat) {
        return JOB_END::finish_with(0).with_disposition({VM_ACT::tear_down});
    }
    return JOB_END::finish_with(0).with_disposition({VM_ACT::tear_down, VM_ACT::write_output_file});
}

// Steps that run only while the client lets the job run.
JOB_END do_running_work(JOB& job) {
    JOB_END end = do_slow_work(job);
    if (end.ends_job()) return end;
    report_progress(job);
    log_status_report(job);
    end = take_checkpoint_when_due(job);
    if (end.ends_job()) return end;
    if (job.state.trickle_interval != 0) queue_periodic_trickle(job.state);
    hand_over_trickle_ups(job.settings.trickle_trigger_files, job.state, *job.client);
    apply_changed_preferences(job);
    return end_when_duration_used(job);
}

// Results are not tested: VM control keeps network_suspended as asked, so a refused change is
// not repeated in every iteration.
void follow_network_suspension(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    if (!vm.enable_network) return;
    bool client_suspended = job.client->status().network_suspended.load() != 0;
    if (client_suspended && !vm.network_suspended) vm.set_network_enabled(false);
    if (!client_suspended && vm.network_suspended) vm.set_network_enabled(true);
}

void poll_byte_counters(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    DRIVER_STATE& state = job.state;
    if (job.init_data.global_prefs.daily_xfer_limit_mb == 0 || !vm.enable_network || vm.suspended) {
        return;
    }
    state.byte_poll_countdown -= 1;
    if (state.byte_poll_countdown > 0) return;
    state.byte_poll_countdown = BYTE_POLL_ITERATIONS;
    double total = 0;
    if (vm.get_bytes_sent(total) == 0 && total != state.bytes_sent) {
        state.bytes_sent = total;
        state.report_pending = true;
    }
    if (vm.get_bytes_received(total) == 0 && total != state.bytes_received) {
        state.bytes_received = total;
        state.report_pending = true;
    }
}

void deliver_pending_report(JOB& job) {
    if (job.state.report_pending && job.report_status_with_pid() == 0) {
        job.state.report_pending = false;
    }
}

// Sleeps what is left of the second; the job's time advances only while nobody pauses it,
// by 1 s, or by the iteration's own length when that was 1 to 60 s (longer counts 0). The
// length is measured on the monotonic clock: a wall clock set forward 30 s would count 30 s of
// job time that never ran.
void pace_and_count(JOB& job) {
    DRIVER_STATE& state = job.state;
    double dt = current_clock().monotonic() - state.loop_start;
    if (dt < 0 || dt > LONGEST_COUNTED_ITERATION) dt = 0;
    double remaining = 1 - dt;
    if (remaining > 0) current_clock().sleep(remaining);
    if (job.client->status().suspended.load() || job.vm.suspended) return;
    state.elapsed_time += remaining > 0 ? 1 : dt;
}

// Before a successful end, what the guest left last reaches the client: the triggers are
// scanned and the progress read once more, the last status is reported and every waiting
// trickle-up handed over. Each message may take 10 s and all of them 60 s; a client that
// quits, aborts or goes silent meanwhile is obeyed at once, and what was not handed over by
// then is logged.
JOB_END hand_over_before_success(JOB& job, const JOB_END& success) {
    DRIVER_STATE& state = job.state;
    const std::vector<std::string>& names = job.settings.trickle_trigger_files;
    state.cpu_time = job.vm.get_cpu_time() + state.cpu_time_base;
    scan_trickle_triggers(names, state);
    update_progress(job);
    bool status_reported = false;
    double start = current_clock().monotonic();
    for (int poll = 1;; ++poll) {
        if (!status_reported) {
            status_reported = job.client->report_status(state.cpu_time, state.checkpoint_cpu_time,
                                                        state.fraction_done) == 0;
        }
        bool handed_over = hand_over_trickle_ups(names, state, *job.client);
        if (handed_over && status_reported) return success;
        JOB_END request = obey_quit_or_abort(job);
        if (request.ends_job()) return request;
        double now = current_clock().monotonic();
        if (now - start >= HAND_OVER_SECONDS) {
            give_up_trickle_ups(state, false);
            if (!status_reported) {
                fprintf(stderr, "%s WARNING: the last status report was not taken by the client\n",
                        driver_log_prefix());
            }
            return success;
        }
        if (state.trickles.in_flight && now - state.trickles.in_flight_since >= MESSAGE_SECONDS) {
            give_up_trickle_ups(state, true);
            continue;
        }
        current_clock().sleep(HAND_OVER_POLL_SECONDS);
        // About once a second: what the guest writes meanwhile, and a send that failed.
        if (poll % POLLS_PER_SCAN == 0) scan_trickle_triggers(names, state);
    }
}

bool is_successful_end(const JOB_END& end) {
    return end.kind == JOB_END::finish && end.status == 0;
}

JOB_END run_steps(JOB& job) {
    DRIVER_STATE& state = job.state;
    state.loop_start = current_clock().monotonic();
    state.iteration_count += 1;
    job.vm.refresh_state(true);

    JOB_END end = obey_quit_or_abort(job);
    if (end.ends_job()) return end;
    end = watch_for_vm_end(job);
    if (end.ends_job()) return end;
    bool client_suspended = job.client->status().suspended.load() != 0;
    end = follow_client_suspension(job, client_suspended);
    if (end.ends_job()) return end;
    if (!client_suspended) {
        end = do_running_work(job);
        if (end.ends_job()) return end;
    }
    follow_network_suspension(job);
    poll_byte_counters(job);
    deliver_pending_report(job);
    pace_and_count(job);
    return JOB_END::go_on();
}

}  // namespace

JOB_END obey_quit_or_abort(const JOB& job) {
    const RUNTIME_STATUS& status = job.client->status();
    if (status.heartbeat_lost.load() || status.quit_requested.load()) {
        // The VM stays registered; the next run restores it from its last snapshot.
        return JOB_END::retry_later().with_disposition(
            {VM_ACT::restore_priority, VM_ACT::power_off});
    }
    if (status.abort_requested.load()) {
        return JOB_END::finish_with(ABORT_STATUS)
            .with_disposition({VM_ACT::restore_priority, VM_ACT::tear_down, VM_ACT::dump_logs});
    }
    return JOB_END::go_on();
}

JOB_END end_after_stop(const JOB& job) {
    const VM_CONTROLLER& vm = job.vm;
    if (vm.is_host_out_of_memory()) {
        return JOB_END::retry_later("VM Hypervisor was unable to allocate enough memory.")
            .with_disposition(
                {VM_ACT::write_log, VM_ACT::restore_priority, VM_ACT::power_off},
                {" NOTE: VirtualBox has failed to allocate enough memory to continue.\n",
                 "   This might be a temporary problem and so this job will be rescheduled for "
                 "another time.\n"});
    }
    if (vm.saved) {
        // Saved from outside (a host shutdown service, a volunteer): the guest did not end.
        return JOB_END::retry_later("VM was saved outside of the job, resuming it later.")
            .with_disposition({VM_ACT::write_log},
                              {" NOTE: VM was saved outside of the job.\n",
                               "   This job will be rescheduled and the VM resumed at a later "
                               "time.\n"});
    }
    // Judged before the tear-down, whose power-off polls the machine again.
    bool premature = vm.crashed || job.settings.job_duration > job.state.elapsed_time;
    if (!premature) {
        return JOB_END::finish_with(0).with_disposition(
            {VM_ACT::tear_down, VM_ACT::write_log, VM_ACT::dump_exit_code},
            {" Virtual machine exited.\n"});
    }
    // The status is the VM process's wait status, read once the machine is torn down.
    return JOB_END::finish_with(ABORT_STATUS)
        .with_disposition(
            {VM_ACT::tear_down, VM_ACT::write_log, VM_ACT::dump_logs, VM_ACT::take_exit_status},
            {" VM Premature Shutdown Detected.\n"});
}

JOB_END with_hand_over(JOB& job, const JOB_END& end) {
    return is_successful_end(end) ? hand_over_before_success(job, end) : end;
}

JOB_END run_iteration(JOB& job) {
    return with_hand_over(job, run_steps(job));
}

JOB_END run_control_loop(JOB& job) {
    for (;;) {
        JOB_END end = run_iteration(job);
        if (end.ends_job()) return end;
    }
}

}  // namespace vmsteward
