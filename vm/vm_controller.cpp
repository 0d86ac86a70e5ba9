// VM_CONTROLLER: construction, logging, the command runner and the failure classification.
#include "vm/vm_controller.hpp"

#include <unistd.h>

#include <climits>
#include <cstdarg>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "vm/process_runner.hpp"

namespace vmsteward {

namespace {

const char* const TRACE_FILE = "vbox_trace.txt";
const char* const REPLAY_FILE = "vbox_replay.txt";

constexpr int MAX_RETRIES = 5;  // so at most 6 attempts

// The command text as a log can show it: a NUL byte as "\0" rather than the end of the text.
std::string shown(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == '\0') {
            result += "\\0";
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

VM_CONTROLLER::VM_CONTROLLER()
    : runner(std::make_unique<PROCESS_RUNNER>()),
      process_control(std::make_unique<VM_PROCESS_CONTROL>()),
      init_data([] { return APP_INIT_DATA(); }) {}

VM_CONTROLLER::~VM_CONTROLLER() = default;

void VM_CONTROLLER::log(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(log_file, format, arguments);
    va_end(arguments);
    std::fflush(log_file);
}

const char* VM_CONTROLLER::prefix() {
    return log_prefix(prefix_buffer, sizeof prefix_buffer);
}

std::string VM_CONTROLLER::slot_directory() const {
    char path[PATH_MAX];
    if (getcwd(path, sizeof path) == nullptr) return ".";
    return path;
}

std::string VM_CONTROLLER::in_slot(const std::string& name) const {
    return slot_directory() + "/" + name;
}

VBOX_COMMAND VM_CONTROLLER::modify_command() const {
    VBOX_COMMAND command("modifyvm");
    command.quoted(vm_name);
    return command;
}

VBOX_COMMAND VM_CONTROLLER::attach_command() const {
    VBOX_COMMAND command("storageattach");
    command.quoted(vm_name);
    return command;
}

VBOX_COMMAND VM_CONTROLLER::control_command() const {
    VBOX_COMMAND command("storagectl");
    command.quoted(vm_name);
    return command;
}

int VM_CONTROLLER::run_vbox_command(const VBOX_COMMAND& command, std::string& output) {
    RUN_RESULT run = runner->run(command.argv());
    output = run.output;
    int result = 0;
    switch (run.outcome) {
        case RUN_RESULT::START_FAILED:
            log("%s vbm_popen popen failed! errno = %d\n", prefix(), run.start_error);
            result = ERR_FOPEN;
            break;
        case RUN_RESULT::TIMED_OUT:
            // A tool call that hangs for good must not hang the job with it.
            log("%s vbm_popen command did not finish in time and was stopped.\n", prefix());
            result = ERR_TIMEOUT;
            break;
        case RUN_RESULT::FINISHED:
            // The tool's exit status says nothing reliable; its text does.
            return scan_result_code(output);
    }
    if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) result = VBOX_E_RPC_SERVER_UNAVAILABLE;
    return result;
}

void VM_CONTROLLER::trace_attempt(const VBOX_COMMAND& command, int result,
                                  const std::string& output) {
    // A trace that cannot be written is skipped at once: no retry delays on every command.
    if (FILE* replay = std::fopen(REPLAY_FILE, "ae")) {
        std::fprintf(replay, "%s\n", command.text.c_str());
        std::fclose(replay);
    }
    if (FILE* trace = std::fopen(TRACE_FILE, "ae")) {
        std::fprintf(trace, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", prefix(),
                     command.text.c_str(), result, output.c_str());
        std::fclose(trace);
    }
}

int VM_CONTROLLER::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item_name,
                             bool report_errors, bool retry_all, bool trace_attempts) {
    command.complete();
    // The tool would act on another value than the one traced (a cut UUID names another
    // snapshot or disk), so such a command never runs.
    if (holds_nul_byte(command.arguments)) {
        log("%s vbm_popen refused an argument holding a NUL byte.\n", prefix());
        output.clear();
        if (report_errors) report_failure(item_name, ERR_INVALID_PARAM, command, output);
        return ERR_INVALID_PARAM;
    }
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    int result = 0;
    for (;;) {
        result = run_vbox_command(command, output);
        if (trace_attempts) trace_attempt(command, result, output);
        if (result == 0) return 0;

        bool retried_code = false;
        if (result == VBOX_E_SESSION_LOCKED) {
            retried_code = true;
            if (!contains(notes, "Another VirtualBox management")) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. FENTO cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
            if (retries != 0) delay *= 2;
        }
        if (result == VBOX_E_SERVICE_UNREACHABLE) {
            retried_code = true;
            if (!contains(notes, "Unable to communicate with VirtualBox")) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retries != 0) delay *= 2;
        }
        if (!retry_all && !retried_code) break;
        if (retries >= MAX_RETRIES) break;
        ++retries;
        current_clock().sleep(delay);
    }
    if (report_errors) {
        if (!notes.empty()) output += "\nNotes:\n\n" + notes;
        report_failure(item_name, result, command, output);
    }
    return result;
}

void VM_CONTROLLER::report_failure(const char* item_name, int result, const VBOX_COMMAND& command,
                                   const std::string& output) {
    log("%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", prefix(), item_name, result,
        shown(command.text).c_str(), output.c_str());
}

int VM_CONTROLLER::vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item_name,
                             const VBM_CALL& shape) {
    return vbm_popen(command, output, item_name, shape.report_errors, shape.retry_all,
                     shape.trace_attempts);
}

bool VM_CONTROLLER::is_vm_out_of_memory() const {
    return contains(vm_log_tail, "EXIT_OUT_OF_MEMORY");
}

bool VM_CONTROLLER::is_host_out_of_memory() const {
    return contains(vm_log_tail, "VERR_EM_NO_MEMORY") || contains(vm_log_tail, "VERR_NO_MEMORY") ||
           contains(vm_log_tail, "VERR_NO_LOW_MEMORY");
}

bool VM_CONTROLLER::is_hwaccel_unsupported() const {
    return contains(vm_log_tail, "VERR_VMX_NO_VMX") || contains(vm_log_tail, "VERR_SVM_NO_SVM");
}

bool VM_CONTROLLER::is_hwaccel_locked() const {
    return contains(vm_log_tail, "VERR_VMX_IN_VMX_ROOT_MODE") ||
           contains(vm_log_tail, "VERR_SVM_IN_USE");
}

bool VM_CONTROLLER::is_hwaccel_disabled() const {
    return contains(vm_log_tail, "VERR_VMX_MSR_LOCKED_OR_DISABLED") ||
           contains(vm_log_tail, "VERR_SVM_DISABLED") ||
           contains(vm_log_tail, "VERR_VMX_MSR_VMXON_DISABLED") ||
           contains(vm_log_tail, "VERR_VMX_MSR_SMX_VMXON_DISABLED") ||
           // The words of VirtualBox 5.0 and later for the same firmware setting.
           contains(vm_log_tail, "VERR_VMX_MSR_ALL_VMX_DISABLED") ||
           contains(vm_log_tail, "VERR_VMX_MSR_VMX_DISABLED") ||
           contains(vm_log_tail, "VERR_VMX_MSR_SMX_VMX_DISABLED");
}

bool VM_CONTROLLER::is_session_lock_error(int code) {
    return code == VBOX_E_SESSION_LOCKED;
}

}  // namespace vmsteward
