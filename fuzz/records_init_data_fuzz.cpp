// init_data.xml with every nested record, from arbitrary bytes: the parse must stay inside
// the records whatever the client (or a damaged slot) left in the file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "records/app_init_data.hpp"

// The parsers name every stray tag and text on standard error; at libFuzzer's pace that
// output costs more than the parse itself. The sanitizers and libFuzzer write to descriptor 2
// directly, so their reports stay visible.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (FILE* sink = fopen("/dev/null", "w")) stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // fmemopen refuses an empty buffer; a lone NUL reads as the end of input.
    std::vector<char> bytes(data, data + size);
    if (bytes.empty()) bytes.push_back('\0');
    FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
    if (file == nullptr) return 0;

    static vmsteward::APP_INIT_DATA aid;  // large record: keep it off the stack
    vmsteward::parse_init_data_file(file, aid);
    fclose(file);

    // Every text must still be terminated inside its buffer.
    if (strnlen(aid.result_name, sizeof aid.result_name) == sizeof aid.result_name)
        __builtin_trap();
    if (strnlen(aid.host_info.p_features, sizeof aid.host_info.p_features) ==
        sizeof aid.host_info.p_features) {
        __builtin_trap();
    }
    if (aid.host_info.num_opencl_cpu_platforms < 0 ||
        aid.host_info.num_opencl_cpu_platforms > vmsteward::HOST_INFO::MAX_OPENCL_CPU_PLATFORMS ||
        aid.host_info.coprocs.count < 1 ||
        aid.host_info.coprocs.count > vmsteward::COPROCS::MAX_ENTRIES) {
        __builtin_trap();
    }

    // A copy owns its project preferences: clearing the source must not touch it.
    static vmsteward::APP_INIT_DATA copy;
    copy = aid;
    aid.clear();
    if (copy.project_preferences &&
        copy.project_preferences->find("project_preferences") == std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
