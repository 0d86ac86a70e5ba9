// Starting, watching, pausing and stopping the machine; the VM process's priority, exit
// status and CPU time.
#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

namespace {

// Takes the machine from whatever an earlier run left to running, then polls, pauses and stops it.
// bring_up settles registration, powers off a leftover machine, restores a snapshot if asked and
// ends in start_vm, which waits until VBox.log yields the process id. refresh_state turns
// VirtualBox's answer into the state flags, and poweroff decides by those flags, so they must be
// fresh before it is called. A vm_pid of 0 means that the process is not known, and the code that
// kills, reaps, measures or changes priority then does nothing to it.
constexpr int START_POLL_LIMIT = 45;
constexpr double POWER_OFF_WAIT = 300;

}  // namespace

int VM_CONTROLLER::bring_up(bool restore_from_snapshot) {
    int result = vm_is_known();
    if (result == ERR_NOT_FOUND && settings_file_exists()) {
        result = register_settings_file();
        if (result != 0) return result;
    }
    if (result == 0 && !job_state_saved) {
        result = remove_unfinished_vm();
        if (result != ERR_NOT_FOUND) return result;
    }
    if (result == ERR_NOT_FOUND) {
        result = 0;
        if (disk_is_known()) result = release_stale_disk();
        if (result == 0) result = define_vm();
        if (result != 0) return result;
    }
    if (register_only) return ERR_FOPEN;

    refresh_state(false);
    // A machine of this name still running, or stuck, belongs to an earlier process of this
    // job.
    if ((online || stuck()) && poweroff() != 0) return ERR_NOT_EXITED;
    if (restore_from_snapshot) {
        result = restore_current_snapshot();
        if (result != 0) return result;
        // The snapshot brings back the cable as it was when it was taken, unplugged if the
        // client had cut the network then; a job starts with its network on.
        if (enable_network) set_network_enabled(true);
    }
    return start_vm();
}

int VM_CONTROLLER::start_vm() {
    log("%s Starting VM.\n", prefix());
    start_issued = true;
    vm_log_before_start = file_identity(vm_log_source());
    // "startvm" returns only once the power-up is done, and a starting machine refuses
    // "controlvm poweroff" ("Invalid machine state: Starting"): a client that asks to stop
    // meanwhile is obeyed through the VM process that this start's log names.
    runner->while_waiting = [this] { stop_starting_vm(); };
    int result = vbox.start(desired_vm_name, headless).code;
    runner->while_waiting = nullptr;
    int polls = 0;
    while (result == 0) {
        current_clock().sleep(1);
        ++polls;
        get_vm_pid();
        if (vm_pid != 0 || start_process_ended) break;
        if (polls > START_POLL_LIMIT) result = ERR_TIMEOUT;
        if (result == 0 && asked_to_stop()) result = ERR_ABORTED_ON_EXIT;
    }
    if (result != 0) {
        log("%s VM failed to start.\n", prefix());
    } else {
        log("%s Successfully started VM. (PID = '%d')\n", prefix(), vm_pid);
    }
    return result;
}

int VM_CONTROLLER::get_vm_pid() {
    std::string text;
    read_vm_log(text, false);
    if (!log_is_this_starts()) return ERR_NOT_FOUND;
    int pid = 0;
    if (!find_process_id(text, pid)) return ERR_NOT_FOUND;
    if (vm_uuid.empty()) {
        VBOX_RESULT poll = vbox.show_vm_info(desired_vm_name, "VM state", VBM_POLL);
        if (poll.ok()) find_vm_uuid(poll.output, vm_uuid);
    }
    // Signalled and reniced later: it must be this machine's VM process, not whatever
    // process has the number now.
    if (!process_control->adopt(pid, vm_uuid)) {
        // This start's own process, ended already (a guest that shut down at once): there is
        // nothing left to signal, and the next poll of the machine tells how it ended.
        if (!process_control->alive(pid)) {
            log("%s NOTE: the VM process %d of this start has already ended.\n", prefix(), pid);
            start_process_ended = true;
            return ERR_NOT_FOUND;
        }
        if (pid != refused_pid) {
            log("%s WARNING: process %d named in VBox.log is not the VM process of '%s'; it is "
                "not used.\n",
                prefix(), pid, vm_uuid.c_str());
            refused_pid = pid;
        }
        return ERR_NOT_FOUND;
    }
    vm_pid = pid;
    return 0;
}

void VM_CONTROLLER::refresh_state(bool log_state) {
    if (vm_pid != 0 && !process_control->alive(vm_pid)) {
        log("%s Status Report: virtualbox/vboxheadless is no longer running.\n", prefix());
    }
    // No flags: the once-a-second poll must not fill the trace file.
    VBOX_RESULT poll = vbox.show_vm_info(desired_vm_name, "VM state", VBM_POLL);
    if (poll.ok()) find_vm_uuid(poll.output, vm_uuid);
    std::string state;
    if (poll.ok() && find_vm_state(poll.output, state)) {
        VM_STATE_FLAGS flags = flags_for_state(state);
        online = flags.online;
        saving = flags.saving;
        restoring = flags.restoring;
        suspended = flags.suspended;
        crashed = flags.crashed;
        saved = flags.saved;
        vm_state = state;
        ++state_polls;
        if (!flags.known && log_state) {
            log("%s VM is no longer is a running state. It is in '%s'.\n", prefix(), state.c_str());
        }
        if (log_state && state != last_vm_state) {
            log("%s VM state change detected. (old = '%s', new = '%s')\n", prefix(),
                last_vm_state.c_str(), state.c_str());
            last_vm_state = state;
        }
    }
    read_vm_log(vm_log_tail, true);
    // An older log's words (an out-of-memory report, VERR_ codes) say nothing of this start.
    if (start_issued && !log_is_this_starts()) vm_log_tail.clear();
    echo_guest_log();
}

int VM_CONTROLLER::poweroff() {
    log("%s Powering off VM.\n", prefix());
    // A guest in guru meditation is not online, yet its VM process lives on and holds the
    // session until it is powered off.
    if (!online && !stuck()) return 0;
    if (vbox.control(desired_vm_name, "poweroff", "poweroff VM", VBM_ONCE).ok()) {
        wait_for_power_off();
    } else {
        // A machine that stopped since the last poll is refused as "not currently running".
        refresh_state(false);
    }
    if (online || stuck()) {
        log("%s VM did not power off when requested.\n", prefix());
        // Without a process id (a machine found running before this process started it)
        // there is nothing to kill; kill(0) would hit this process's own group.
        int result = vm_pid != 0 ? process_control->kill(vm_pid) : ERR_KILL;
        if (result != 0) {
            log("%s VM was NOT successfully terminated.\n", prefix());
        } else {
            log("%s VM was successfully terminated.\n", prefix());
        }
        return result;
    }
    log("%s Successfully powered off VM.\n", prefix());
    return 0;
}

int VM_CONTROLLER::wait_for_power_off() {
    double start = current_clock().monotonic();
    for (;;) {
        refresh_state(false);
        if (!online && !saving && !stuck()) return 0;
        if (asked_to_stop()) return ERR_ABORTED_ON_EXIT;
        current_clock().sleep(1);
        if (current_clock().monotonic() > start + POWER_OFF_WAIT) return ERR_TIMEOUT;
    }
}

void VM_CONTROLLER::stop_starting_vm() {
    // get_vm_pid may ask VirtualBox for the machine's UUID, whose run calls this again.
    if (starting_vm_stopped || checking_start || !asked_to_stop()) return;
    checking_start = true;
    if (vm_pid == 0) get_vm_pid();
    checking_start = false;
    if (vm_pid == 0) return;  // no process of this start yet: looked for again in 0.2 s
    starting_vm_stopped = true;
    log("%s Stopping the starting VM through its process. (PID = '%d')\n", prefix(), vm_pid);
    if (process_control->kill(vm_pid) != 0) {
        log("%s VM was NOT successfully terminated.\n", prefix());
    }
}

bool VM_CONTROLLER::asked_to_stop() const {
    return stop_requested && stop_requested();
}

// The crashed flag would not do, as it is also set for an aborted machine, which has no process
// left to stop.
bool VM_CONTROLLER::stuck() const {
    return vm_state == "gurumeditation";
}

int VM_CONTROLLER::pause() {
    restore_priority();
    int result = vbox.control(desired_vm_name, "pause", "pause VM", VBM_ACTION).code;
    if (result == 0) suspended = pause_asked = true;
    return result;
}

int VM_CONTROLLER::resume() {
    lower_priority();
    int result = vbox.control(desired_vm_name, "resume", "resume VM", VBM_ACTION).code;
    if (result == 0) suspended = pause_asked = false;
    return result;
}

void VM_CONTROLLER::lower_priority() {
    if (vm_pid == 0) return;
    process_control->set_priority(vm_pid, 10);
    priority_lowered = true;
    log("%s Lowering VM Process priority.\n", prefix());
}

void VM_CONTROLLER::restore_priority() {
    if (vm_pid == 0) return;
    priority_lowered = false;
    bool restored = process_control->set_priority(vm_pid, 0);
    log("%s Restoring VM Process priority.\n", prefix());
    if (!restored && !priority_refusal_logged) {
        priority_refusal_logged = true;
        log("%s NOTE: The system refused to restore the VM process's priority.\n", prefix());
    }
}

int VM_CONTROLLER::get_exit_code(int64_t& status) {
    // waitpid(0) or a negative id would reap some other child of this process.
    status = vm_pid > 0 ? process_control->exit_status(vm_pid) : 0;
    return 0;
}

double VM_CONTROLLER::get_cpu_time() {
    // The VM process starts threads as the guest runs: they take the lowered priority here,
    // with the CPU walk, not with a scan every second.
    if (vm_pid != 0 && priority_lowered) process_control->set_priority(vm_pid, 10);
    if (vm_pid != 0) {
        double measured = process_control->cpu_seconds(vm_pid);
        if (measured > peak_cpu_time) peak_cpu_time = measured;
    }
    return peak_cpu_time;
}

}  // namespace vmsteward
