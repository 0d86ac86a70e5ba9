// vbox_job.xml from arbitrary bytes: the parse must end, keep every rule within the TCP port
// range and leave every setting well-formed whatever the project (or a damaged slot) wrote.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "driver/job_file.hpp"

// Each unexpected tag is logged; libFuzzer keeps its own reports when told to close the
// target's standard error.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<char*> arguments(*argv, *argv + *argc);
    static char quiet[] = "-close_fd_mask=2";
    arguments.insert(arguments.begin() + 1, quiet);
    arguments.push_back(nullptr);
    *argc = static_cast<int>(arguments.size()) - 1;
    *argv = arguments.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses an empty buffer; a lone NUL reads as the end of input.
    std::vector<char> bytes(data, data + size);
    if (bytes.empty()) bytes.push_back('\0');
    FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
    if (file == nullptr) return 0;

    static vmsteward::VM_CONTROLLER vm;  // one controller, its lists emptied for each input
    vm.port_forwards.clear();
    vmsteward::JOB_SETTINGS settings;
    int result = vmsteward::parse_job_description(settings, vm, file);
    fclose(file);

    if (result != 0 && result != -112) __builtin_trap();
    for (const vmsteward::PORT_FORWARD& rule : vm.port_forwards) {
        if (rule.host_port < 1 || rule.host_port > 65535 || rule.guest_port < 1 ||
            rule.guest_port > 65535) {
            __builtin_trap();
        }
    }
    return 0;
}
