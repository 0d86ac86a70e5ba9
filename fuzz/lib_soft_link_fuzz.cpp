// Soft-link files and the tag-text helpers over arbitrary first lines: the physical name must
// stay inside the caller's buffer however the client (or a damaged slot) wrote the file.
//
// The first byte picks the size of the output buffer.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/files.hpp"
#include "lib/xml_scanner.hpp"

using namespace vmsteward;

namespace {

const std::string& scratch_file() {
    static const std::string path = [] {
        char pattern[] = "/tmp/vmsteward-soft-link-fuzz-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        return std::string(pattern);
    }();
    // Registered after `path` is built, so at exit the handler runs before the string it reads is
    // destroyed.
    static const bool removed_at_exit = [] {
        atexit([] { unlink(path.c_str()); });
        return true;
    }();
    (void)removed_at_exit;
    return path;
}

void check_guarded(const std::vector<char>& guarded, int size) {
    if (guarded.front() != '#' || guarded.back() != '#') __builtin_trap();
    // A full-length strnlen means no zero byte within the caller's `size` bytes.
    if (strnlen(guarded.data() + 1, size) == static_cast<size_t>(size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // Gives 1 to 64: a first byte of 63 gives 64, while 64 wraps to 1, room for the terminator
    // alone.
    int buffer_size = 1 + data[0] % 64;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    // The file is reused between inputs, so without O_TRUNC the tail of a longer earlier text
    // would remain.
    int fd = open(scratch_file().c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return 0;
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written) return 0;

    std::vector<char> physical(buffer_size + 2, '#');
    if (resolve_soft_link(scratch_file().c_str(), physical.data() + 1, buffer_size) != 0) {
        __builtin_trap();
    }
    check_guarded(physical, buffer_size);

    // Cut at the first zero, so `line.size()` is the length the C-string helpers see.
    std::string line = text.substr(0, text.find('\0'));
    std::vector<char> value(buffer_size + 2, '#');
    // Checked only on success, since a buffer still all '#' would fail for want of a terminator.
    if (find_tag_text(line.c_str(), "<soft_link>", value.data() + 1, buffer_size)) {
        check_guarded(value, buffer_size);
    }
    // Refilled so no earlier terminator remains; the check below demands one even when nothing is
    // found.
    std::fill(value.begin(), value.end(), '#');
    find_quoted_value(line.c_str(), "day_of_week", value.data() + 1, buffer_size);
    check_guarded(value, buffer_size);
    bool flag = false;
    find_bool_tag(line.c_str(), "suspend_network", flag);

    std::string decoded = line;
    decode_entities(decoded.data());
    // Decoding is in place and leaves `decoded.size()` unchanged, hence strlen.
    if (strlen(decoded.c_str()) > line.size()) __builtin_trap();
    return 0;
}
