// The XML scanner and every field reader over arbitrary bytes: whatever a damaged job file,
// init data or client message holds, each item and value must stay inside its buffer.
//
// The first byte picks the sizes of the caller's buffers and the order in which the readers
// are offered the current tag; the rest is the document.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/xml_scanner.hpp"

using namespace vmsteward;

namespace {

void check_terminated(const char* buffer, size_t size) {
    if (strnlen(buffer, size) == size) __builtin_trap();
}

// Offers the current item to one reader, named after it so that the reader really reads.
void offer(XML_SCANNER& xp, FILE* file, int reader, int text_size) {
    std::string name = xp.tag;
    if (!name.empty() && name.back() == '/') name.pop_back();
    int int_value = 0;
    double double_value = 0;
    uint64_t u64_value = 0;
    bool bool_value = false;
    std::string text;
    std::vector<char> guarded(text_size + 2, '#');
    switch (reader) {
        case 0:
            xp.read_int_field(name.c_str(), int_value);
            break;
        case 1:
            xp.read_double_field(name.c_str(), double_value);
            break;
        case 2:
            xp.read_uint64_field(name.c_str(), u64_value);
            break;
        case 3:
            xp.read_bool_field(name.c_str(), bool_value);
            break;
        case 4:
            if (xp.read_text_field(name.c_str(), guarded.data() + 1, text_size)) {
                check_terminated(guarded.data() + 1, text_size);
            }
            if (guarded.front() != '#' || guarded.back() != '#') __builtin_trap();
            break;
        case 5:
            if (xp.read_text_field(name.c_str(), text) && text.size() > 262143) __builtin_trap();
            break;
        case 6:
            xp.skip_element(false, "fuzz");
            break;
        case 7:
            if (xp.is_tag()) xp.read_element_text(file, name.c_str(), text);
            break;
        default:
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    uint8_t choice = data[0];
    std::vector<char> bytes(data + 1, data + size);
    if (bytes.empty()) bytes.push_back('\0');  // fmemopen refuses an empty buffer
    FILE* file = fmemopen(bytes.data(), bytes.size(), "r");
    if (file == nullptr) return 0;

    TEXT_STREAM stream;
    stream.attach_file(file);
    static XML_SCANNER xp;  // 4 KB item buffer: keep it off the fuzzer's stack
    xp = XML_SCANNER{};
    xp.attach_stream(&stream);
    if (choice & 0x80) xp.expect_start_tag("vbox_job");

    int attributes_size = 1 + (choice & 0x0f) * 17;
    int text_size = 1 + ((choice >> 4) & 0x07) * 9;
    std::vector<char> attributes(attributes_size + 2, '#');
    for (int round = 0; !xp.next_tag(attributes.data() + 1, attributes_size); round++) {
        check_terminated(xp.tag, sizeof xp.tag);
        if (strlen(xp.tag) > 246) __builtin_trap();
        check_terminated(attributes.data() + 1, attributes_size);
        if (attributes.front() != '#' || attributes.back() != '#') __builtin_trap();
        offer(xp, file, (choice + round) % 9, text_size);
        check_terminated(xp.tag, sizeof xp.tag);
    }
    fclose(file);
    return 0;
}
