/*
 * Turns client channel texts into structs and runtime values into channel texts. Reading is done
 * by substring search, with a strict number conversion for the memory figures and find_bool_tag
 * for the one flag that can carry a value. Writing starts from an empty string and appends one
 * piece after another, each bounded by the space that is left. No state is kept between calls, and
 * the caller owns each buffer.
 */
#include "runtime/messages.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/strings.hpp"
#include "lib/xml_scanner.hpp"
#include "runtime/client_shm.hpp"

namespace vmsteward {

namespace {

bool contains(const char* text, const char* keyword) {
    return strstr(text, keyword) != nullptr;
}

// The number right after `tag`, as strtod reads it. False when the tag is absent, nothing
// converts, the value is out of range or not finite; `value` is then unchanged.
bool read_number_after(const char* text, const char* tag, double& value) {
    const char* found = strstr(text, tag);
    if (!found) return false;
    // strtod skips leading blanks and stops at the first character that doesn't fit, so "<wss>
    // 123</wss>" gives 123 without a look at the closing tag.
    const char* start = found + strlen(tag);
    char* end = nullptr;
    // strtod sets errno on a range error but doesn't clear it on success, so an old value would
    // reject a good number.
    errno = 0;
    double number = strtod(start, &end);
    // "inf" and "nan" convert without an error and are stopped by is_finite; "1e999" is stopped by
    // errno.
    if (end == start || errno != 0 || !is_finite(number)) return false;
    value = number;
    return true;
}

// Appends a formatted piece within size bytes, cutting silently like the bounded copy.
template <typename... ARGS>
void append_formatted(char* buffer, size_t size, const char* format, ARGS... args) {
    size_t used = strlen(buffer);
    // No room is left beside the NUL: with size 64 and 63 characters used, 64 >= 64 returns.
    if (used + 1 >= size) return;
    snprintf(buffer + used, size - used, format, args...);
}

}  // namespace

CONTROL_MESSAGE read_control_message(const char* text) {
    CONTROL_MESSAGE message;
    // The flags are independent, so a message with both suspend and resume sets both, and the
    // order in the text is lost.
    message.suspend = contains(text, CONTROL_SUSPEND);
    message.resume = contains(text, CONTROL_RESUME);
    message.quit = contains(text, CONTROL_QUIT);
    message.abort = contains(text, CONTROL_ABORT);
    message.reread_app_info = contains(text, CONTROL_REREAD_APP_INFO);
    message.network_available = contains(text, CONTROL_NETWORK_AVAILABLE);
    return message;
}

HEARTBEAT_MESSAGE read_heartbeat_message(const char* text) {
    HEARTBEAT_MESSAGE message;
    message.heartbeat = contains(text, HEARTBEAT_TAG);
    message.has_wss = read_number_after(text, HEARTBEAT_WSS_TAG, message.wss);
    message.has_max_wss = read_number_after(text, HEARTBEAT_MAX_WSS_TAG, message.max_wss);
    bool suspend_network = false;
    if (find_bool_tag(text, HEARTBEAT_SUSPEND_NETWORK, suspend_network)) {
        message.suspend_network = suspend_network;
    }
    return message;
}

char* format_status_message(char* buffer, size_t size, int other_pid, double cpu_time,
                            double checkpoint_cpu_time, double fraction_done, double bytes_sent,
                            double bytes_received) {
    if (size == 0) return buffer;
    // append_formatted finds its position with strlen, so the buffer has to hold a valid empty
    // string before the first piece.
    buffer[0] = '\0';
    append_formatted(buffer, size, STATUS_TIMES_FORMAT, cpu_time, checkpoint_cpu_time,
                     fraction_done);
    // A NaN compares unequal to 0, so it is reported like any other nonzero count.
    if (other_pid != 0) append_formatted(buffer, size, STATUS_OTHER_PID_FORMAT, other_pid);
    if (bytes_sent != 0) append_formatted(buffer, size, STATUS_BYTES_SENT_FORMAT, bytes_sent);
    if (bytes_received != 0) {
        append_formatted(buffer, size, STATUS_BYTES_RECEIVED_FORMAT, bytes_received);
    }
    return buffer;
}

char* format_web_graphics_message(char* buffer, size_t size, const char* url) {
    // With size 0 not even a NUL can be stored, so the buffer stays untouched.
    if (size != 0) snprintf(buffer, size, WEB_GRAPHICS_URL_FORMAT, url);
    return buffer;
}

char* format_remote_desktop_message(char* buffer, size_t size, const char* address) {
    if (size != 0) snprintf(buffer, size, REMOTE_DESKTOP_ADDR_FORMAT, address);
    return buffer;
}

}  // namespace vmsteward
