// Readers and writers of the texts that pass through the client channels.
//
// Readers treat a message as a bag of keywords found by plain substring search, not as XML:
// the client may put several requests into one message and pad it with anything. They never
// read past the terminating NUL and accept any bytes.
#pragma once

#include <cstddef>

namespace vmsteward {

// The requests found in one control message; every keyword present is set.
struct CONTROL_MESSAGE {
    bool suspend = false;
    bool resume = false;
    bool quit = false;
    bool abort = false;
    bool reread_app_info = false;
    bool network_available = false;
};
CONTROL_MESSAGE read_control_message(const char* text);

// What one heartbeat message carries. A wss or max_wss number counts only when it converts
// without error and is finite; suspend_network is false when the element is absent.
struct HEARTBEAT_MESSAGE {
    bool heartbeat = false;
    bool has_wss = false;
    double wss = 0;
    bool has_max_wss = false;
    double max_wss = 0;
    bool suspend_network = false;
};
HEARTBEAT_MESSAGE read_heartbeat_message(const char* text);

// The status message: the CPU-time, checkpoint-time and fraction-done lines always, then
// other_pid, bytes_sent and bytes_received each only when nonzero (NaN counts as nonzero).
// Cut to size-1 bytes; returns buffer.
char* format_status_message(char* buffer, size_t size, int other_pid, double cpu_time,
                            double checkpoint_cpu_time, double fraction_done, double bytes_sent,
                            double bytes_received);

// "<web_graphics_url>%s</web_graphics_url>" and "<remote_desktop_addr>%s</remote_desktop_addr>",
// cut to size-1 bytes; return buffer.
char* format_web_graphics_message(char* buffer, size_t size, const char* url);
char* format_remote_desktop_message(char* buffer, size_t size, const char* address);

}  // namespace vmsteward
