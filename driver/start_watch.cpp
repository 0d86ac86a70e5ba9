/*
 * Passes commands on to another runner and keeps evidence for explaining a failed start. Just
 * before a start command it marks the state of the VM log, and it keeps the output of the latest
 * command that failed. The evidence compares the log with that mark, so log text is returned only
 * after a start was issued through this object.
 */
#include "driver/start_watch.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "lib/files.hpp"
#include "vm/vbox_manage.hpp"
#include "vm/vbox_output.hpp"

namespace vmsteward {

namespace {

constexpr size_t LOG_TAIL_BYTES = 8192;

bool is_start_command(const std::vector<std::string>& argv) {
    // "VBoxManage", "-q", then the sub-command.
    return argv.size() > 2 && argv[2] == "startvm";
}

// Judged as VM control judges it.
bool failed(const std::vector<std::string>& argv, const RUN_RESULT& result) {
    // The cap at argv.size() keeps the iterator within a vector shorter than two, which then
    // yields no arguments.
    std::vector<std::string> arguments(
        argv.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, argv.size())), argv.end());
    return run_result_code(arguments, result) != 0;
}

}  // namespace

START_WATCH::START_WATCH(std::unique_ptr<COMMAND_RUNNER> inner, std::string vm_log)
    : inner_(std::move(inner)), vm_log_(std::move(vm_log)) {}

START_WATCH::FILE_MARK START_WATCH::mark_of(const std::string& path) {
    FILE_MARK mark;
    struct stat status;
    // Any stat failure, not just a missing file, returns the default mark.
    if (stat(path.c_str(), &status) != 0) return mark;
    mark.exists = true;
    mark.device = status.st_dev;
    mark.inode = status.st_ino;
    mark.size = status.st_size;
    mark.modified_ns =
        static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec;
    return mark;
}

RUN_RESULT START_WATCH::run(const std::vector<std::string>& argv) {
    if (is_start_command(argv)) {
        start_issued_ = true;
        // Marked before the command runs, or the start's own lines would count as old. A later
        // start replaces the mark.
        log_at_start_ = mark_of(vm_log_);
    }
    // Copied for each command, so a callback changed on this object reaches the inner runner.
    inner_->while_waiting = while_waiting;
    RUN_RESULT result = inner_->run(argv);
    if (failed(argv, result)) failed_output_ = result.output;
    return result;
}

std::string START_WATCH::new_vm_log() const {
    if (!start_issued_) return "";
    FILE_MARK now = mark_of(vm_log_);
    if (!now.exists) return "";
    const FILE_MARK& before = log_at_start_;
    // VirtualBox begins a new VBox.log at every start (the old one becomes VBox.log.1); the
    // same file grown means lines were appended to it since.
    off_t new_bytes = now.size;
    // Inode numbers are unique only within one device, so both must match.
    bool same_file = before.exists && before.device == now.device && before.inode == now.inode;
    if (same_file) {
        if (now.size == before.size && now.modified_ns == before.modified_ns) return "";
        // Grown from 1000 to 1500 bytes, 500 are new; shrunk to 300, the whole 300 count as new.
        if (now.size >= before.size) new_bytes = now.size - before.size;
    }
    if (new_bytes <= 0) return "";
    std::string text;
    size_t wanted = static_cast<size_t>(new_bytes) < LOG_TAIL_BYTES ? static_cast<size_t>(new_bytes)
                                                                    : LOG_TAIL_BYTES;
    if (read_file_to_string(vm_log_.c_str(), text, wanted, true) != 0) return "";
    // A cut by byte count can fall inside a line.
    return start_at_line_boundary(text);
}

START_EVIDENCE START_WATCH::evidence() const {
    return {new_vm_log(), failed_output_};
}

}  // namespace vmsteward
