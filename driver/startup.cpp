/*
 * Takes a job from its first log line to an online, published VM, or to the JOB_END that says how
 * it ends instead. The steps share one JOB: the job file sets flags in job.vm, the file names
 * follow from those flags, and the restored times in job.state decide whether a snapshot is
 * restored. A later step therefore relies on what an earlier one stored, and the order cannot be
 * changed freely. A failed bring-up is judged by its result and by the evidence of that start, and
 * becomes a BRING_UP_FAILURE, then a JOB_END with a list of acts to carry out afterwards.
 */
#include "driver/startup.hpp"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/checkpoint_state.hpp"
#include "driver/control_loop.hpp"
#include "driver/disk_images.hpp"
#include "driver/driver_log.hpp"
#include "driver/floppy_context.hpp"
#include "driver/guest_files.hpp"
#include "driver/job_file.hpp"
#include "driver/published_addresses.hpp"
#include "driver/start_watch.hpp"
#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"
#include "lib/md5.hpp"
#include "vm/vbox_output.hpp"

namespace vmsteward {

namespace {

constexpr const char* VM_NAME_PREFIX = "fento_";
// Names the default disk image and also the file whose modification time goes into the random
// seed, so a change here affects both.
constexpr const char* SEED_IMAGE = "vm_image.vdi";
constexpr const char* SHARED_DIRECTORY = "shared";
// Counted from the moment wait_until_online has reported the process id; the time bring_up took is
// not part of it.
constexpr double ONLINE_TIMEOUT_SECONDS = 300;
constexpr int JOB_ALREADY_DONE_STATUS = 197;

// The NOTE_ texts are written to the job's log, while the REASON_ texts travel in the JOB_END as
// its reason.
const char* const NOTE_ALREADY_RUNNING =
    "   NOTE: VM was already running.\n"
    "    FENTO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const NOTE_SERVICE_CRASHED =
    "    VboxSvc crashed while attempting to restore the current snapshot.  This is a "
    "critical\n"
    "    operation and this job cannot be recovered.\n";
const char* const NOTE_HWACCEL_UNSUPPORTED =
    "   NOTE: VirtualBox has reported an improperly configured virtual machine. It was "
    "configured to require\n"
    "    hardware acceleration for virtual machines, but your processor does not support the "
    "required feature.\n"
    "    Please report this issue to the project so that it can be addresssed.\n";
const char* const NOTE_HWACCEL_LOCKED =
    "   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
    "acceleration\n"
    "    for virtual machines feature in exclusive mode.\n";
const char* const NOTE_HOST_OUT_OF_MEMORY =
    "   NOTE: VirtualBox has failed to allocate enough memory to start the configured virtual "
    "machine.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";
const char* const NOTE_SESSION_LOCK =
    "   NOTE: VM session lock error encountered.\n"
    "    FENTO will be notified that it needs to clean up the environment.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

const char* const NOTE_DRIVER_MISSING =
    "   NOTE: VirtualBox could not use its kernel driver (vboxdrv) on this host: it is not "
    "loaded,\n"
    "    not accessible or does not match this version of VirtualBox.\n"
    "    This might be a temporary problem and so this job will be rescheduled for another "
    "time.\n";

// Shared by two cases, a VM still running from before and a session lock; their notes tell them
// apart in the log.
const char* const REASON_CLEAN_UP = "VM environment needed to be cleaned up.";
// The same words as the host check's when the kernel driver is missing.
const char* const REASON_DRIVER_MISSING = "Please update/recompile VirtualBox kernel drivers.";

// A note of the failure table as log lines: the prefix alone on its line, then the note's own
// lines; none for an empty note.
std::vector<std::string> note_lines(const char* note) {
    if (*note == '\0') return {};
    return {std::string("\n") + note};
}

// Problems here are logged and nothing more: no result is returned, so configure_job goes on even
// without a usable directory. An existing directory is kept with its contents, so files from an
// earlier run of the job survive.
void prepare_shared_directory(const VM_CONTROLLER& vm) {
    if (!vm.enable_shared_directory) return;
    if (file_exists(SHARED_DIRECTORY)) {
        if (!is_directory(SHARED_DIRECTORY)) {
            fprintf(stderr, "%s 'shared' exists but is not a directory.\n", driver_log_prefix());
        }
    } else {
        int result = make_directory(SHARED_DIRECTORY);
        if (result != 0) {
            fprintf(stderr, "%s couldn't created shared directory: %s.\n", driver_log_prefix(),
                    error_text(result));
        }
    }
}

// The stem "vm_image" with number 2 and extension "vdi" gives "vm_image_2.vdi". A name longer than
// 255 characters is cut by snprintf instead of running past the buffer.
std::string numbered_file(const char* stem, int number, const char* extension) {
    char name[256];
    snprintf(name, sizeof name, "%s_%d.%s", stem, number, extension);
    return name;
}

// Must run after parse_job_file, whose flags decide which optional names are set, and before
// boot_images and bring_vm_up, which read them. An option that is off leaves its file name as it
// was.
void name_vm_and_files(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    vm.disk_image_file = SEED_IMAGE;
    // A standalone run gets fixed names and takes no account of the image number or the slot.
    if (job.client->standalone()) {
        vm.desired_vm_name = std::string(VM_NAME_PREFIX) + "standalone";
        vm.vm_description = "standalone";
        if (vm.enable_floppyio) vm.floppy_image_file = "vm_floppy.img";
    } else {
        vm.desired_vm_name = vm_name_for_result(job.init_data.result_name);
        vm.vm_description = job.init_data.result_name;
        // Number 0 keeps the plain vm_image.vdi.
        if (job.state.vm_image_number != 0) {
            vm.disk_image_file = numbered_file("vm_image", job.state.vm_image_number, "vdi");
        }
        if (vm.enable_floppyio) {
            vm.floppy_image_file = numbered_file("vm_floppy", job.init_data.slot, "img");
        }
    }
    if (vm.enable_cache_disk) vm.cache_disk_file = "vm_cache.vdi";
    if (vm.enable_isocontextualization) vm.iso_image_file = "vm_isocontext.iso";
}

// `temporary` stays false, so end_after_failure finishes with `status` instead of retrying.
// dump_logs stays off too; the fallback case of the classification switches it on afterwards.
BRING_UP_FAILURE final_failure(int status, const char* note) {
    BRING_UP_FAILURE failure;
    failure.tear_down = true;
    failure.status = status;
    failure.note = note;
    return failure;
}

// tear_down keeps its default, so the machine stays registered for the retry. Both pointers are
// stored as they are, so the texts must outlive the failure, as string literals do.
BRING_UP_FAILURE temporary_failure(const char* reason, const char* note) {
    BRING_UP_FAILURE failure;
    failure.temporary = true;
    failure.reason = reason;
    failure.note = note;
    return failure;
}

// Turns a classified failure into the end of the job. Nothing is done to the machine here; the
// acts are a plan, in the order they are listed.
JOB_END end_after_failure(JOB& job, const BRING_UP_FAILURE& failure) {
    if (failure.temporary) {
        // A start can fail after the VM process exists; its id is then still reported. Zero means
        // that no process is known.
        if (job.vm.vm_pid != 0) job.report_status_with_pid();
        return JOB_END::retry_later(failure.reason)
            .with_disposition({VM_ACT::pause_before_retry, VM_ACT::write_log},
                              note_lines(failure.note));
    }
    // With both flags set the list is tear_down, save_checkpoint_state, write_log, dump_logs,
    // which puts the note ahead of VirtualBox's logs.
    std::vector<VM_ACT> acts;
    if (failure.tear_down) acts.push_back(VM_ACT::tear_down);
    acts.push_back(VM_ACT::save_checkpoint_state);
    acts.push_back(VM_ACT::write_log);
    if (failure.dump_logs) acts.push_back(VM_ACT::dump_logs);
    return JOB_END::finish_with(failure.status).with_disposition(acts, note_lines(failure.note));
}

}  // namespace

// Defined outside the unnamed namespace because the header declares it extern, which lets the
// tests compare against it.
const char* const FIRMWARE_NOTE =
    "   NOTE: FENTO has detected that your computer's processor supports hardware acceleration "
    "for\n"
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n"
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n"
    "    Please enable this feature in your computer's BIOS.\n"
    "    Intel calls it 'VT-x'\n"
    "    AMD calls it 'AMD-V'\n"
    "    More information can be found here: https://en.wikipedia.org/wiki/X86_virtualization\n"
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n";

unsigned random_seed(const char* image, double now) {
    int64_t seconds = static_cast<int64_t>(now);
    struct stat status;
    // Without the file there is no time to mix in: a `now` of 1700000000.7 gives the seed
    // 1700000000.
    if (stat(image, &status) != 0) return static_cast<unsigned>(seconds);
    int64_t modified = static_cast<int64_t>(static_cast<uint32_t>(status.st_mtim.tv_sec));
    // Multiplied as unsigned because signed overflow would be undefined. The outer cast keeps the
    // low 32 bits: 1600000000 times 1700000000 is 2.72e18, which fits in 64 bits but not in the
    // seed.
    return static_cast<unsigned>(static_cast<uint64_t>(modified) * static_cast<uint64_t>(seconds));
}

int checkpoint_offset_from(int random_value) {
    // Scales the draw to 0 to 100000, cuts the fraction and takes the remainder by 600. The
    // largest draw, 2147483647, gives 100000 and so 400; 21474836 gives 999.99, cut to 999, and so
    // 399. The divisor is RAND_MAX as glibc has it.
    return static_cast<int>(100000.0 * (random_value / 2147483647.0)) % 600;
}

std::string vm_name_for_result(const std::string& result_name) {
    // Depends on nothing but the result name, so a restarted job arrives at the same machine name
    // as its earlier run. The length is fixed at 6 + 16 = 22 characters.
    return VM_NAME_PREFIX + md5_hex_string(result_name).substr(0, 16);
}

std::string cpu_count_for(double ncpus, double thread_count) {
    // Either value above 1 gets past this test, but a non-zero thread_count then wins even when it
    // is the smaller: 4 CPUs with 0.5 threads give the ceiling of 0.5, "1", and 2.5 CPUs without a
    // thread count give "3".
    if (!(ncpus > 1.0 || thread_count > 1.0)) return "1";
    double wanted = thread_count != 0 ? thread_count : ncpus;
    char text[32];
    snprintf(text, sizeof text, "%d", static_cast<int>(std::ceil(wanted)));
    return text;
}

// The match may be anywhere in the text, so "4.3.0r91027" counts, and so does "4.2.60" through
// "4.2.6". "4.3.10" does not contain "4.3.0" and passes, as does an empty version.
bool is_incompatible_version(const std::string& version) {
    for (const char* broken : {"4.2.6", "4.2.18", "4.3.0"}) {
        if (version.find(broken) != std::string::npos) return true;
    }
    return false;
}

// The order of the cases is the rule. The three results tested first speak for themselves, so a
// VERR_SVM_DISABLED in the log does not override them; the evidence is consulted for the remaining
// results.
BRING_UP_FAILURE classify_bring_up_failure(int r, const START_EVIDENCE& evidence) {
    if (r == ERR_NOT_EXITED) return temporary_failure(REASON_CLEAN_UP, NOTE_ALREADY_RUNNING);
    if (r == ERR_INVALID_PARAM)
        return temporary_failure("Please upgrade FENTO to the latest version.", "");
    // A final end: the machine is removed first, or it would stay registered on the
    // volunteer's host for good. VirtualBox starts its service again for the next command.
    if (r == VBOX_E_RPC_SERVER_UNAVAILABLE) return final_failure(ERR_EXEC, NOTE_SERVICE_CRASHED);
    // Asked before the session lock test, so a cause found on the host takes precedence over a
    // lock error in `r`. Log and output go in separately because the same "terminated unexpectedly
    // during startup" output points to the driver when the log is empty, but not when the VM
    // process wrote one.
    switch (start_failure_on_host(evidence.vm_log, evidence.output)) {
        case HOST_FAILURE::driver_missing:
            return temporary_failure(REASON_DRIVER_MISSING, NOTE_DRIVER_MISSING);
        case HOST_FAILURE::hwaccel_disabled:
            // Ends with the fixed ERR_EXEC, whereas the unsupported case below passes `r` on as
            // the job's status.
            return final_failure(ERR_EXEC, FIRMWARE_NOTE);
        case HOST_FAILURE::hwaccel_unsupported:
            return final_failure(r, NOTE_HWACCEL_UNSUPPORTED);
        case HOST_FAILURE::hwaccel_in_use:
            return temporary_failure("Forign VM Hypervisor locked hardware acceleration features.",
                                     NOTE_HWACCEL_LOCKED);
        case HOST_FAILURE::out_of_memory:
            return temporary_failure(
                "VM Hypervisor was unable to allocate enough memory to start VM.",
                NOTE_HOST_OUT_OF_MEMORY);
        case HOST_FAILURE::none:
            break;
    }
    if (VM_CONTROLLER::is_session_lock_error(r)) {
        return temporary_failure(REASON_CLEAN_UP, NOTE_SESSION_LOCK);
    }
    // Nothing was recognised: the job ends with bring_up's own result, and as no note explains it,
    // VirtualBox's logs are asked for as well.
    BRING_UP_FAILURE failure = final_failure(r, "");
    failure.dump_logs = true;
    return failure;
}

void announce_start(JOB& job, const COMMAND_LINE& line) {
    fprintf(stderr, "%s vmsteward (%d.%d.%d): starting\n", driver_log_prefix(), VMSTEWARD_MAJOR,
            VMSTEWARD_MINOR, VMSTEWARD_RELEASE);
    for (const std::string& option : line.options_without_value) {
        fprintf(stderr, "%s WARNING: option '%s' has no value and is ignored.\n",
                driver_log_prefix(), option.c_str());
    }
    // Must come before the draw below; an unseeded rand() gives the same sequence in each run, and
    // so the same offset.
    srand(random_seed(SEED_IMAGE, current_clock().now()));
    job.state.checkpoint_offset = checkpoint_offset_from(rand());
    fprintf(stderr, "%s Feature: Checkpoint interval offset (%d seconds)\n", driver_log_prefix(),
            static_cast<int>(job.state.checkpoint_offset));
    if (job.state.trickle_interval > 0) {
        fprintf(stderr, "%s Feature: Enabling trickle-ups (Interval: %f)\n", driver_log_prefix(),
                job.state.trickle_interval);
    }
}

// The first check that fails decides the reason, and its exit is a temporary one. The job file has
// not been read yet, so the checks rest on the client's init data and on VirtualBox's answers.
JOB_END check_virtualbox(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    const APP_INIT_DATA& aid = job.init_data;
    if (vm.detect_hypervisor() != 0) {
        fprintf(stderr,
                "%s Could not detect VM Hypervisor. Rescheduling execution for a later date.\n",
                driver_log_prefix());
        return JOB_END::retry_later("Detection of VM Hypervisor failed.");
    }
    if (!vm.vbox_version.empty()) {
        fprintf(stderr, "%s Detected: VirtualBox %s\n", driver_log_prefix(),
                vm.vbox_version.c_str());
    }
    std::string anonymous_platform = std::string(aid.project_dir) + "/app_info.xml";
    if (file_exists(anonymous_platform.c_str())) {
        fprintf(stderr, "%s Detected: Anonymous Platform Enabled\n", driver_log_prefix());
    }
    if (aid.using_sandbox) {
        fprintf(stderr, "%s Detected: Sandbox Configuration Enabled\n", driver_log_prefix());
    }
    if (aid.vbox_window || job.client->standalone()) {
        fprintf(stderr, "%s Detected: Headless Mode Disabled\n", driver_log_prefix());
        // Cleared for a standalone run as well. The conflict check below looks at vbox_window
        // alone, so being standalone in a sandbox does not trip it.
        vm.headless = false;
    }
    if (aid.using_sandbox && aid.vbox_window) {
        fprintf(
            stderr,
            "%s Invalid configuration detected.\n%s NOTE: FENTO cannot be installed as a service "
            "and run VirtualBox in headfull mode at the same time.\n",
            driver_log_prefix(), driver_log_prefix());
        return JOB_END::retry_later("Incompatible configuration detected.");
    }
    if (is_incompatible_version(vm.vbox_version)) {
        fprintf(stderr,
                "%s Incompatible version of VirtualBox detected. Please upgrade to a later "
                "version.\n",
                driver_log_prefix());
        // The second argument sends this exit as a notice, unlike the other exits of this step.
        return JOB_END::retry_later("Incompatible version of VirtualBox detected; please upgrade.",
                                    true);
    }
    std::string message;
    // check_host_ready supplies the text that becomes the reason of the exit.
    if (!vm.check_host_ready(message)) {
        fprintf(stderr,
                "%s Could not communicate with VM Hypervisor. Rescheduling execution for a later "
                "date.\n",
                driver_log_prefix());
        return JOB_END::retry_later(message);
    }
    return JOB_END::go_on();
}

std::vector<std::string> boot_images(const VM_CONTROLLER& vm) {
    // The names must have been set by name_vm_and_files. A cache disk counts just for a boot-image
    // job: with enable_cache_disk alone the result is still the disk image by itself.
    if (!vm.enable_isocontextualization) return {vm.disk_image_file};
    std::vector<std::string> images = {vm.iso_image_file};
    if (vm.enable_cache_disk) images.push_back(vm.cache_disk_file);
    return images;
}

JOB_END configure_job(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    DRIVER_STATE& state = job.state;
    // Comes first because the shared directory, the names and the boot images below depend on
    // flags it sets in `vm`. Its error code becomes the job's final status unchanged.
    int result = parse_job_file(job.settings, vm);
    if (result != 0) {
        fprintf(stderr, "%s can't parse job file: %d\n", driver_log_prefix(), result);
        return JOB_END::finish_with(result);
    }
    fprintf(stderr, "%s Detected: Minimum checkpoint interval (%f seconds)\n", driver_log_prefix(),
            job.settings.minimum_checkpoint_interval);
    prepare_shared_directory(vm);
    if (vm.enable_shared_directory) copy_files_to_shared(job.settings.copy_to_shared);
    name_vm_and_files(job);
    vm.cpu_count = cpu_count_for(job.init_data.ncpus, state.thread_count);

    vm.job_state_saved = file_exists(CHECKPOINT_STATE_FILE);
    CHECKPOINT_TIMES restored = read_checkpoint_state(vm.pf_host_port, vm.remote_desktop_port);
    state.elapsed_time = restored.elapsed_time;
    // cpu_time_base matters beyond the accounting: a value above zero makes bring_vm_up restore
    // the snapshot.
    state.cpu_time = state.cpu_time_base = state.checkpoint_cpu_time = restored.cpu_time;
    // The schedule runs on job time: with several processors the CPU time runs ahead of it.
    state.checkpoint_mark = restored.elapsed_time;
    double duration = job.settings.job_duration;
    // A duration of zero means no limit. The comparison is strict: with a duration of 100, a
    // restored time of 200 ends the job here, while exactly 100 goes on.
    if (duration != 0 && duration < state.elapsed_time) {
        return JOB_END::exit_with(JOB_ALREADY_DONE_STATUS);
    }
    // Found now rather than by VirtualBox a dozen commands into the machine's creation.
    result = check_disk_images(boot_images(vm));
    if (result != 0) return JOB_END::finish_with(result);
    return JOB_END::go_on();
}

JOB_END bring_vm_up(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    bool restore_from_snapshot = job.state.cpu_time_base > 0;
    // bring_up's waits (a machine left running powered off, the process id of the start)
    // give way to the client's quit, abort or loss, which then ends the job as in the loop.
    vm.stop_requested = [&job] { return obey_quit_or_abort(job).ends_job(); };
    auto watch =
        std::make_unique<START_WATCH>(std::move(vm.runner), vm.desired_vm_name + "/Logs/VBox.log");
    // Ownership moves into vm.runner on the next line, so a plain pointer is kept to reach the
    // watch afterwards. It is valid until vm.runner is assigned again.
    START_WATCH* watching = watch.get();
    vm.runner = std::move(watch);
    int result = vm.bring_up(restore_from_snapshot);
    // The failure is judged by what this start left behind, never by an older log.
    START_EVIDENCE evidence = watching->evidence();
    // release() takes the inner runner out before the assignment destroys the watch. `watching`
    // dangles from here on, so the evidence has to be copied out first.
    vm.runner = watching->release();
    vm.stop_requested = nullptr;
    // Asked before `result` is looked at: a bring-up cut short by a quit would otherwise be
    // classified as a failure of the start and might have the machine removed.
    JOB_END requested = obey_quit_or_abort(job);
    if (requested.ends_job()) {
        // The power-off of the way out goes by the machine's state now, not before the start.
        vm.refresh_state(false);
        return requested;
    }
    if (result == 0) return JOB_END::go_on();
    vm.vm_log_tail = evidence.joined();
    return end_after_failure(job, classify_bring_up_failure(result, evidence));
}

JOB_END wait_until_online(JOB& job) {
    VM_CONTROLLER& vm = job.vm;
    fprintf(stderr, "%s Reporting VM Process ID to FENTO.\n", driver_log_prefix());
    job.report_status_with_pid();

    // Monotonic: the wall clock set back would stretch the wait by as much.
    double deadline = current_clock().monotonic() + ONLINE_TIMEOUT_SECONDS;
    // Compared below, this tells a state read since the start from the one that `vm` already held.
    int polls_before = vm.state_polls;
    bool came_online = false;
    // The body runs at least once, and `<=` admits a poll exactly at the deadline: with instant
    // polls at seconds 0, 1, 2 and so on, the last one falls on second 300.
    do {
        vm.refresh_state(false);
        // A machine still restoring its snapshot has `online` set too, so it is neither accepted
        // here nor taken for a stopped one below.
        came_online = vm.online && !vm.restoring;
        if (came_online) break;
        // The client is obeyed here as in the loop: a quit at 30 s is not left for 300 s.
        JOB_END requested = obey_quit_or_abort(job);
        if (requested.ends_job()) return requested;
        // A machine that stopped (powered off, aborted, saved) will not come online: it ends
        // the job as the loop would, judged by a poll made after the start.
        if (vm.state_polls > polls_before && !vm.online) {
            return with_hand_over(job, end_after_stop(job));
        }
        current_clock().sleep(1);
    } while (current_clock().monotonic() <= deadline);

    // Reached on success and on timeout, but not by the early returns above; that is why the
    // timeout's disposition includes restore_priority.
    vm.lower_priority();
    vm.refresh_state(true);
    // Judged by what the polls saw, not by the clock again: a machine that came up on the
    // last poll, or whose last poll was slow, is online.
    if (came_online) return JOB_END::go_on();
    // The machine is powered off but not removed, so a later run can take it up again.
    return JOB_END::retry_later(
               "VM Hypervisor failed to enter an online state in a timely fashion.")
        .with_disposition({VM_ACT::write_log, VM_ACT::restore_priority, VM_ACT::power_off},
                          {" NOTE: VM failed to enter an online state within the timeout period.\n",
                           "   This might be a temporary problem and so this job will be "
                           "rescheduled for another time.\n"});
}

void hand_over(JOB& job) {
    write_floppy_context(job.init_data, job.settings.enable_orvo_dataformat, job.vm);
    publish_web_graphics(job.vm, *job.client);
    publish_remote_desktop(job.vm, *job.client);
    job.save_checkpoint_state();
    job.client->status().init_data_changed.store(1);
}

JOB_END start_up(JOB& job, const COMMAND_LINE& line) {
    announce_start(job, line);
    // The steps share one signature, so this list fixes their order. The first step that ends the
    // job has its JOB_END returned unchanged, and neither the later steps nor hand_over run.
    for (JOB_END (*step)(JOB&) :
         {check_virtualbox, configure_job, bring_vm_up, wait_until_online}) {
        JOB_END end = step(job);
        if (end.ends_job()) return end;
    }
    hand_over(job);
    return JOB_END::go_on();
}

}  // namespace vmsteward
