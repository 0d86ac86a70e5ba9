// VM_CONTROLLER: construction, logging and the failure classification.
#include "vm/vm_controller.hpp"

#include <unistd.h>

#include <climits>
#include <cstdarg>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "vm/process_runner.hpp"

namespace vmsteward {

// Members initialise in declaration order, so runner and log_file are ready before vbox is built
// from them; keep them declared ahead of it.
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
    // Flushed after each message, so lines already written survive if the process dies abruptly.
    std::fflush(log_file);
}

// The buffer belongs to the object and is reused, so use the text before calling this again.
const char* VM_CONTROLLER::prefix() {
    return log_prefix(prefix_buffer, sizeof prefix_buffer);
}

std::string VM_CONTROLLER::slot_directory() const {
    char path[PATH_MAX];
    // When the working directory cannot be read, "." keeps in_slot's paths usable: "VBox.log"
    // becomes "./VBox.log".
    if (getcwd(path, sizeof path) == nullptr) return ".";
    return path;
}

std::string VM_CONTROLLER::in_slot(const std::string& name) const {
    return slot_directory() + "/" + name;
}

// Judges the tail stored by the last refresh and reads no log itself, as do the classifiers below.
bool VM_CONTROLLER::is_vm_out_of_memory() const {
    return shows_vm_out_of_memory(vm_log_tail);
}

bool VM_CONTROLLER::is_host_out_of_memory() const {
    return shows_host_out_of_memory(vm_log_tail);
}

bool VM_CONTROLLER::is_host_disk_full() const {
    return shows_host_disk_full(vm_log_tail);
}

bool VM_CONTROLLER::is_hwaccel_unsupported() const {
    return shows_hwaccel_unsupported(vm_log_tail);
}

bool VM_CONTROLLER::is_hwaccel_locked() const {
    return shows_hwaccel_in_use(vm_log_tail);
}

bool VM_CONTROLLER::is_hwaccel_disabled() const {
    return shows_hwaccel_disabled(vm_log_tail);
}

bool VM_CONTROLLER::is_session_lock_error(int code) {
    // In a 32-bit int, 0x80BB0007 is the negative number -2135228409.
    return code == VBOX_E_SESSION_LOCKED;
}

}  // namespace vmsteward
