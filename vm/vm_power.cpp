// Starting, watching, pausing and stopping the machine; VirtualBox's logs.
#include <sys/resource.h>
#include <sys/wait.h>

#include "lib/error_codes.hpp"
#include "lib/files.hpp"
#include "lib/process_info.hpp"
#include "lib/strings.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

namespace {

constexpr size_t LOG_TAIL_BYTES = 8192;
constexpr int START_POLL_LIMIT = 45;
constexpr double POWER_OFF_WAIT = 300;

}  // namespace

int VM_CONTROLLER::bring_up(bool restore_from_snapshot) {
    int result = vm_is_known();
    if (result == ERR_NOT_FOUND) {
        if (settings_file_exists()) {
            result = register_settings_file();
        } else {
            result = 0;
            if (disk_is_known()) result = release_stale_disk();
            if (result == 0) result = define_vm();
        }
        if (result != 0) return result;
    }
    if (register_only) return ERR_FOPEN;

    vm_name = desired_vm_name;
    refresh_state(false);
    // A machine of this name still running belongs to an earlier process of this job.
    if (online && poweroff() != 0) return ERR_NOT_EXITED;
    if (restore_from_snapshot) {
        result = restore_current_snapshot();
        if (result != 0) return result;
    }
    return start_vm();
}

int VM_CONTROLLER::start_vm() {
    log("%s Starting VM.\n", prefix());
    std::string output;
    VBOX_COMMAND command("startvm");
    command.quoted(vm_name);
    if (headless) command.words("--type headless");
    int result = vbm_popen(command, output, "start VM", true, false, true);
    int polls = 0;
    while (result == 0) {
        sleep(1);
        ++polls;
        get_vm_pid();
        if (vm_pid != 0) break;
        if (polls > START_POLL_LIMIT) result = ERR_TIMEOUT;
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
    int pid = 0;
    if (!find_process_id(text, pid)) return ERR_NOT_FOUND;
    vm_pid = pid;
    return 0;
}

int VM_CONTROLLER::read_log_copy(LOG_COPY& log_copy, const std::string& source,
                                 const std::string& copy, bool tail, std::string& text,
                                 const char* stale_used, const char* stale_missing) {
    if (file_exists(source.c_str())) {
        log_copy.refresh(source, copy);
    } else {
        log(stale_used, prefix());
    }
    text.clear();
    if (!file_exists(copy.c_str())) {
        log(stale_missing, prefix());
        return ERR_NOT_FOUND;
    }
    read_file_to_string(copy.c_str(), text, tail ? LOG_TAIL_BYTES : 0, tail);
    if (tail) text = start_at_line_boundary(text);
    return 0;
}

int VM_CONTROLLER::read_vm_log(std::string& text, bool tail) {
    return read_log_copy(vm_log_copy, desired_vm_name + "/Logs/VBox.log", in_slot("VBox.log"), tail,
                         text, "%s WARNING: Stale VirtualBox VM Log used.\n",
                         "%s WARNING: Stale VirtualBox VM Log Not Found.\n");
}

int VM_CONTROLLER::read_system_log(std::string& text, bool tail) {
    return read_log_copy(system_log_copy, vbox_user_home + "/VBoxSVC.log", in_slot("VBoxSVC.log"),
                         tail, text, "%s WARNING: Stale VirtualBox System Log used.\n",
                         "%s WARNING: Stale VirtualBox System Log Not Found.\n");
}

int VM_CONTROLLER::read_trace_log(std::string& text, bool tail) {
    std::string path = in_slot("vbox_trace.txt");
    text.clear();
    if (!file_exists(path.c_str())) return ERR_NOT_FOUND;
    read_file_to_string(path.c_str(), text, tail ? LOG_TAIL_BYTES : 0, tail);
    if (tail) text = start_at_line_boundary(text);
    return 0;
}

void VM_CONTROLLER::refresh_state(bool log_state) {
    if (vm_pid != 0 && !process_alive(vm_pid)) {
        log("%s Status Report: virtualbox/vboxheadless is no longer running.\n", prefix());
    }
    std::string output;
    VBOX_COMMAND command("showvminfo");
    command.quoted(vm_name).words("--machinereadable").end_with_blank();
    // No flags: the once-a-second poll must not fill the trace file.
    int result = vbm_popen(command, output, "VM state", false, false, false);
    std::string state;
    if (result == 0 && find_vm_state(output, state)) {
        VM_STATE_FLAGS flags = flags_for_state(state);
        online = flags.online;
        saving = flags.saving;
        restoring = flags.restoring;
        suspended = flags.suspended;
        crashed = flags.crashed;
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
    echo_guest_log();
}

void VM_CONTROLLER::echo_guest_log() {
    for (const std::string& line : new_guest_log_lines(vm_log_tail, last_guest_log_time)) {
        log("%s %s\n", prefix(), line.c_str());
    }
}

int VM_CONTROLLER::poweroff() {
    log("%s Powering off VM.\n", prefix());
    if (!online) return 0;
    std::string output;
    VBOX_COMMAND command("controlvm");
    command.quoted(vm_name).words("poweroff");
    if (vbm_popen(command, output, "poweroff VM", true, false, true) == 0) wait_for_power_off();
    if (online) {
        log("%s VM did not power off when requested.\n", prefix());
        // Without a process id (a machine found running before this process started it)
        // there is nothing to kill; kill(0) would hit this process's own group.
        int result = vm_pid != 0 ? kill_process(vm_pid) : ERR_KILL;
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
    double start = now();
    for (;;) {
        refresh_state(false);
        if (!online && !saving) return 0;
        sleep(1);
        if (now() > start + POWER_OFF_WAIT) return ERR_TIMEOUT;
    }
}

int VM_CONTROLLER::pause() {
    restore_priority();
    std::string output;
    VBOX_COMMAND command("controlvm");
    command.quoted(vm_name).words("pause");
    int result = vbm_popen(command, output, "pause VM", true, true, true);
    if (result == 0) suspended = true;
    return result;
}

int VM_CONTROLLER::resume() {
    lower_priority();
    std::string output;
    VBOX_COMMAND command("controlvm");
    command.quoted(vm_name).words("resume");
    int result = vbm_popen(command, output, "resume VM", true, true, true);
    if (result == 0) suspended = false;
    return result;
}

void VM_CONTROLLER::lower_priority() {
    if (vm_pid == 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 10);
    log("%s Lowering VM Process priority.\n", prefix());
}

void VM_CONTROLLER::restore_priority() {
    if (vm_pid == 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(vm_pid), 0);
    log("%s Restoring VM Process priority.\n", prefix());
}

int VM_CONTROLLER::get_exit_code(int64_t& status) {
    status = 0;
    // waitpid(0) or a negative id would reap some other child of this process.
    if (vm_pid <= 0) return 0;
    int wait_status = 0;
    if (waitpid(vm_pid, &wait_status, WNOHANG) == vm_pid) status = wait_status;
    return 0;
}

double VM_CONTROLLER::get_cpu_time() {
    if (vm_pid != 0) {
        double measured = tree_cpu_seconds(vm_pid);
        if (measured > peak_cpu_time) peak_cpu_time = measured;
    }
    return peak_cpu_time;
}

void VM_CONTROLLER::dump_logs(bool include_logs) {
    std::string system_text, vm_text, trace_text;
    read_system_log(system_text, true);
    read_vm_log(vm_text, true);
    read_trace_log(trace_text, true);
    int64_t code = 0;
    get_exit_code(code);
    if (include_logs) {
        log("\n    Hypervisor System Log:\n\n%s\n    VM Execution Log:\n\n%s\n    VM Trace "
            "Log:\n\n%s",
            system_text.c_str(), vm_text.c_str(), trace_text.c_str());
    }
    if (code != 0) {
        log("\n    VM Exit Code: %d (0x%x)\n\n", static_cast<int>(code),
            static_cast<unsigned>(code));
    }
}

}  // namespace vmsteward
