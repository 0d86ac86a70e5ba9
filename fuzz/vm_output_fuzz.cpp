// Readers of VBoxManage's answers: result codes, version, Guest Additions path, VM state,
// snapshot listing, statistics counters, extension packs, and the host-failure readers of
// answers and logs, all on the same input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vm/vbox_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vmsteward::scan_result_code(text);
    vmsteward::judge_answer({"snapshot", "x", "list"}, text, 1);
    vmsteward::without_locale_warnings(text);
    vmsteward::kernel_driver_warning(text);
    vmsteward::shows_vm_out_of_memory(text);
    // The input split in two: the start's own log, then its command's output.
    const std::string log = text.substr(0, size / 2);
    vmsteward::start_failure_on_host(log, text.substr(size / 2));
    std::string found;
    vmsteward::text_between(text, "(UUID: ", ")", found);
    vmsteward::without_line_breaks(text);
    vmsteward::version_text(text);
    vmsteward::find_guest_additions_iso(text, found);
    int major = 0, minor = 0, release = 0;
    vmsteward::read_version(text, major, minor, release);
    vmsteward::version_after(text, 4, 3, 0);
    if (vmsteward::find_vm_state(text, found)) vmsteward::flags_for_state(found);
    for (bool delete_all : {false, true}) {
        for (const std::string& uuid : vmsteward::snapshots_to_delete(text, delete_all)) {
            if (uuid.find('\n') != std::string::npos) __builtin_trap();
        }
    }
    vmsteward::sum_statistics_counters(text);
    vmsteward::has_usable_remote_desktop_pack(text);
    vmsteward::shows_host_disk_full(text);
    return 0;
}
