// Readers of VirtualBox's VM log: process id, the line-boundary cut of the tail, the guest
// log lines, which must come out once each and in time order, and the split of every word
// between the host's part of a line and the guest's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vm/vbox_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int pid = 0;
    vmsteward::find_process_id(text, pid);
    const std::string tail = vmsteward::start_at_line_boundary(text);
    if (tail.size() > text.size()) __builtin_trap();

    vmsteward::VM_LOG_TIME last;
    vmsteward::new_guest_log_lines(tail, last);
    // Reading the same tail again finds nothing new.
    if (!vmsteward::new_guest_log_lines(tail, last).empty()) __builtin_trap();

    // Every occurrence is the host's or the guest's, never neither.
    for (const char* word : {"VERR_NO_MEMORY", "Guest Log:", "G"}) {
        bool present = text.find(word) != std::string::npos;
        if (present != (vmsteward::host_says(text, word) || vmsteward::guest_says(text, word)))
            __builtin_trap();
    }
    return 0;
}
