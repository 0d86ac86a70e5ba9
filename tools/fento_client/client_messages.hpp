// The client's side of the message texts: what it puts into the heartbeat channel, and how it
// turns what the program sends (status, trickle-up, addresses, the temporary-exit file) into
// one printable line each.
#pragma once

#include <string>

namespace vmsteward {

// The heartbeat channel's message: "<heartbeat/>" when `heartbeat`, the working-set sizes
// when above 0, and "<suspend_network/>" while the network is suspended. Empty when there is
// nothing to say (heartbeats stopped, no sizes, network not suspended): then nothing is sent.
std::string heartbeat_message(bool heartbeat, double wss, double max_wss, bool network_suspended);

// The values of a status message; fields that the message lacks stay 0.
struct STATUS_VALUES {
    double current_cpu_time = 0;
    double checkpoint_cpu_time = 0;
    double fraction_done = 0;
    int other_pid = 0;
    double bytes_sent = 0;
    double bytes_received = 0;
};

// True when the message holds at least the three time and progress elements.
bool parse_status_message(const std::string& text, STATUS_VALUES& values);

// "name=value ..." for every <name>value</name> of a message, in order; text that is not
// such an element is shown escaped in the same line.
std::string describe_elements(const std::string& text);

// Bytes below 0x20, 0x7f and backslash escaped (\n, \t, \\, \xNN): what a program sends must
// not move the cursor or drive the terminal.
std::string printable(const std::string& text);

// "trickle_up.xml": "variety=V message=M" (message escaped), or a note on a file that does
// not begin with the variety line.
std::string describe_trickle_file(const std::string& content);

// The variety of "trickle_up.xml"; empty for a file without the variety line.
std::string trickle_variety(const std::string& content);

// The temporary-exit file: line 1 the delay, optional line 2 the reason, optional line 3
// "notice".
struct TEMPORARY_EXIT {
    int delay = 0;
    std::string reason;
    bool notice = false;
};

// False when the first line is not a decimal integer (the delay is then 0).
bool parse_temporary_exit(const std::string& content, TEMPORARY_EXIT& exit_request);

}  // namespace vmsteward
