// The start-up sequence: from the running client runtime to a VM that is online, its guest
// context sent and its addresses published, ready for the control loop.
//
// The steps run strictly in this order, each at most once; every one of them that can end the
// job returns a JOB_END (keep_going to go on) and leaves what becomes of the VM to its
// disposition and the ending to end_process. Log lines go to standard error, each beginning
// with the log prefix. Exits and their texts:
// - VirtualBox not detected, not talking, a sandbox with a window: temporary exits;
//   VirtualBox 4.2.6, 4.2.18 or 4.3.0 (substring match): a temporary exit sent as a notice;
// - a job file that cannot be read: fento_finish with the parser's code (-108, -112);
// - a boot disk image missing or empty: fento_finish(-163 or -200), before any VM command;
// - a job whose duration was already used up: exit status 197 at once, the VM untouched;
// - a failed bring_up: the BRING_UP_FAILURE row that matches;
// - a VM that no poll of the 300 s after bring_up found online: powered off, temporary exit.
#pragma once

#include <string>
#include <vector>

#include "driver/command_line.hpp"
#include "driver/job.hpp"
#include "driver/start_watch.hpp"

namespace vmsteward {

// The program's version, as the first log line gives it.
constexpr int VMSTEWARD_MAJOR = 7;
constexpr int VMSTEWARD_MINOR = 5;
constexpr int VMSTEWARD_RELEASE = 26099;

// The whole start of a job, from the starting line to the VM online and handed over (the steps
// below, in their order), after the runtime started and the driver took its copy of the init
// data. keep_going means the control loop may begin.
JOB_END start_up(JOB& job, const COMMAND_LINE& line);

// ---- the steps, in their order ----

// The starting line, one line per value-taking option that had no value, the random seed,
// the checkpoint offset and the feature lines.
void announce_start(JOB& job, const COMMAND_LINE& line);
// VirtualBox detected, its version usable, the host ready, the configuration consistent.
JOB_END check_virtualbox(JOB& job);
// The job file, the shared directory, the VM's names, its CPU count, the restored state, the
// boot disk images.
JOB_END configure_job(JOB& job);
// bring_up, judged by BRING_UP_FAILURE on failure. The client's quit, abort or loss during
// it (bring_up's waits give way to them) ends the job as in the loop, whatever bring_up gave.
JOB_END bring_vm_up(JOB& job);
// The VM's process id to the client, then up to 300 s for the VM to be online. A poll that
// finds it online ends the wait with keep_going, also when it came at or after the deadline.
// Before each further poll the client's quit, abort or loss, and a VM that a poll after the
// start found stopped, end the job at once as in the loop.
JOB_END wait_until_online(JOB& job);
// Floppy context, published addresses, checkpoint state; the first loop iteration is then
// told to apply the preferences.
void hand_over(JOB& job);

// ---- pure parts ----

// The seed of the random checkpoint offset: the low 32 bits of the modification time of
// `image` times `now` (both whole seconds, multiplied in 64 bits); `now` alone when the file
// cannot be examined.
unsigned random_seed(const char* image, double now);
// The disk images the machine boots from, as the slot names them: the disk image, or the boot
// image and (when enabled) the cache disk of a boot-image job.
std::vector<std::string> boot_images(const VM_CONTROLLER& vm);
// A draw of rand() as whole seconds 0 to 599.
int checkpoint_offset_from(int random_value);
// "fento_" and the first 16 hexadecimal digits of the result name's MD5 digest.
std::string vm_name_for_result(const std::string& result_name);
// The VM's CPU count as decimal text: the ceiling of `thread_count` when given (non-zero),
// else of `ncpus`, when either is above 1; "1" otherwise.
std::string cpu_count_for(double ncpus, double thread_count);
// True for the VirtualBox versions known to break jobs.
bool is_incompatible_version(const std::string& version);

// How a failed bring_up ends the job, judged by the first case that matches: the VM still
// running from before, an outdated client, VirtualBox's service gone, then what the start
// shows about the host (start_failure_on_host: the kernel driver missing, hardware
// acceleration disabled in the firmware, acceleration unsupported, acceleration held by
// another hypervisor, the host out of memory), a session lock, anything else. The host's
// failures are temporary except the two of the processor's set-up.
struct BRING_UP_FAILURE {
    bool temporary = false;   // temporary exit after 5 s, else fento_finish(status)
    bool tear_down = false;   // final: remove the VM first
    bool dump_logs = false;   // final: VirtualBox's logs into the job's log
    int status = 0;           // final
    const char* reason = "";  // temporary
    const char* note = "";    // written after a log prefix and a line feed; empty: none
};

// Classifies bring_up's result `r` with what this start left (START_WATCH): the VBox.log it
// wrote and the failing command's output. The guest's own log lines are never read here.
BRING_UP_FAILURE classify_bring_up_failure(int r, const START_EVIDENCE& evidence);

// The note when hardware acceleration is disabled in the firmware, eight lines.
extern const char* const FIRMWARE_NOTE;

}  // namespace vmsteward
