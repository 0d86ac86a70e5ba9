// VirtualBox's logs: the slot's copies of VBox.log and VBoxSVC.log, the trace file, the
// guest's own log lines and the dump of all three when a job ends badly.
#include <cstdio>
#include <string>
#include <vector>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

namespace {

constexpr size_t LOG_TAIL_BYTES = 8192;

// The whole file, or its last 8192 bytes from a line start so that no partial line is read
// as a guest log line or shown in a dump. Every byte: a zero byte the guest logged must not
// hide the lines after it (an out-of-memory report among them) until it leaves the tail.
void read_log_text(const std::string& path, bool tail, std::string& text) {
    read_file_bytes(path.c_str(), text, tail ? LOG_TAIL_BYTES : 0, tail);
    if (tail) text = start_at_line_boundary(text);
}

}  // namespace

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
    read_log_text(copy, tail, text);
    return 0;
}

std::string VM_CONTROLLER::vm_log_source() const {
    return desired_vm_name + "/Logs/VBox.log";
}

int VM_CONTROLLER::read_vm_log(std::string& text, bool tail) {
    return read_log_copy(vm_log_copy, vm_log_source(), in_slot("VBox.log"), tail, text,
                         "%s WARNING: Stale VirtualBox VM Log used.\n",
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
    read_log_text(path, tail, text);
    return 0;
}

bool VM_CONTROLLER::log_is_this_starts() const {
    FILE_IDENTITY copied = vm_log_copy.source();
    return start_issued && copied.exists && copied != vm_log_before_start;
}

void VM_CONTROLLER::echo_guest_log() {
    // The guest lines of an older log were shown by the run that wrote them.
    if (!log_is_this_starts()) return;
    if (vm_log_copy.source() != echoed_vm_log) {
        echoed_vm_log = vm_log_copy.source();
        last_guest_log_time = VM_LOG_TIME();
    }
    std::vector<std::string> lines = new_guest_log_lines(vm_log_tail, last_guest_log_time);
    // A chatty guest leaves a hundred new lines in the tail every second: one prefix and one
    // write for all of them, which are echoed in the same instant, not one of each per line.
    std::string text =
        guest_log_echo.admit(lines, current_clock().monotonic(), std::string(prefix()) + " ");
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), log_file);
    std::fflush(log_file);
}

void VM_CONTROLLER::end_guest_log_echo() {
    std::string text = guest_log_echo.held_back_line(std::string(prefix()) + " ");
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), log_file);
    std::fflush(log_file);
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
