#include "driver/checkpoint_state.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "lib/error_codes.hpp"
#include "lib/files.hpp"

namespace vmsteward {

namespace {

// The line is a few hundred bytes at most; anything longer is not a file this program wrote.
constexpr size_t CHECKPOINT_READ_LIMIT = 4096;

// A decimal as "%lf" reads it, then at least 0 and finite.
bool read_time(const char*& cursor, double& value) {
    char* end = nullptr;
    errno = 0;
    value = strtod(cursor, &end);
    if (end == cursor) return false;
    cursor = end;
    return std::isfinite(value) && value >= 0;
}

// A decimal integer as "%d" reads it, then within the TCP port range (0: none).
bool read_port(const char*& cursor, int& port) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(cursor, &end, 10);
    if (end == cursor || errno == ERANGE || value < 0 || value > 65535) return false;
    cursor = end;
    port = static_cast<int>(value);
    return true;
}

}  // namespace

int write_checkpoint_state(double elapsed_time, double cpu_time, int pf_host_port,
                           int remote_desktop_port) {
    char line[1024];
    snprintf(line, sizeof line, "%f %f %d %d\n", elapsed_time, cpu_time, pf_host_port,
             remote_desktop_port);
    return replace_file(CHECKPOINT_STATE_FILE, line);
}

CHECKPOINT_TIMES read_checkpoint_state(int& pf_host_port, int& remote_desktop_port) {
    std::string text;
    if (read_file_to_string(CHECKPOINT_STATE_FILE, text, CHECKPOINT_READ_LIMIT, false) != 0) {
        return {};
    }
    CHECKPOINT_TIMES times;
    int host_port = 0;
    int desktop_port = 0;
    const char* cursor = text.c_str();
    if (!read_time(cursor, times.elapsed_time) || !read_time(cursor, times.cpu_time) ||
        !read_port(cursor, host_port) || !read_port(cursor, desktop_port)) {
        return {};
    }
    pf_host_port = host_port;
    remote_desktop_port = desktop_port;
    return times;
}

}  // namespace vmsteward
