// VM_CONTROLLER: construction, logging and the failure classification.
#include "vm/vm_controller.hpp"

#include <unistd.h>

#include <climits>
#include <cstdarg>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "vm/process_runner.hpp"

namespace vmsteward {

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
