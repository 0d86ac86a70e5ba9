// The control loop: about once a second, from the end of the start-up until the job ends.
//
// Each iteration polls the VM's state, obeys the client's requests, watches for the VM's end,
// keeps CPU time, progress and network counters up to date and reports them, takes a snapshot
// when a checkpoint is due and the client allows it, hands trickle-ups to the client one at a
// time and advances the job's elapsed time. It reads each RUNTIME_STATUS flag once, at its step; a
// request that arrives during an iteration is seen in the next one. It does only this work: the
// expensive queries are rationed (CPU time and trigger files every 10 iterations, byte counters
// every 600 and only with a daily transfer limit) and nothing it holds grows from one iteration to
// the next.
//
// How the job ends (what the VM is left as, the disposition that main carries out, then the
// exit):
// - client gone or quit: priority restored, powered off, kept; temporary exit, no reason;
// - abort: removed, logs dumped; fento_finish(194);
// - VM stopped, host out of memory: powered off, kept; temporary exit "VM Hypervisor was
//   unable to allocate enough memory.";
// - VM found saved (by something outside the job, e.g. a host shutting down): kept as it is;
//   temporary exit "VM was saved outside of the job, resuming it later.";
// - VM stopped after a crash (aborted, guru meditation) or before job_duration: removed, logs
//   dumped; fento_finish with the VM process's wait status, 194 when there is none;
// - VM stopped otherwise (the guest shut down): removed; fento_finish(0);
// - guest out of memory: logs dumped, torn down (powered off and removed); fento_finish(205);
// - VM paused by VirtualBox itself (a full host disk: resumed at most once every 5 minutes)
//   and still paused after 30 minutes: priority restored, powered off, kept; temporary exit
//   "VM stayed paused by VirtualBox, restarting later.";
// - pause or resume refused with the session lock, snapshot failed: powered off, kept;
//   temporary exit "VM job unmanageable, restarting later.";
// - job_duration passed: removed, "output" written for the orvo data format; fento_finish(0);
// - completion trigger file there for more than 60 s: removed, logs dumped; fento_finish(0).
//
// Before each of the three successful ends (the guest shut down, job_duration passed, the
// completion file) the iteration hands over what the guest left last: the triggers are
// scanned and the progress read once more, the last status is reported and the waiting
// trickle-ups go to the client one by one, for at most 10 s each and 60 s in all. A quit,
// abort or lost heartbeat meanwhile ends the job as it would in the loop instead; what was not
// handed over is logged.
#pragma once

#include "driver/job.hpp"

namespace vmsteward {

// Iterations until one of them ends the job; returns that decision.
JOB_END run_control_loop(JOB& job);

// One iteration, all its steps; keep_going when the job goes on.
JOB_END run_iteration(JOB& job);

// The client's requests, as every wait of the job obeys them: heartbeat lost or quit, then
// abort (the first two ways out above); keep_going when none was made.
JOB_END obey_quit_or_abort(const JOB& job);
// The end of a VM found stopped (the VM-stopped ways out above), judged by the last poll.
JOB_END end_after_stop(const JOB& job);
// `end`, or for a successful end the hand-over before it (the loop's, as run_iteration does).
JOB_END with_hand_over(JOB& job, const JOB_END& end);

}  // namespace vmsteward
