// The scripted guest that the stand-in's VM process runs, read from the disk image attached at
// "Hard Disk Controller" port 0 (see the README for the step format).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/vboxmanage/vm_process.hpp"

namespace vmsteward::standin {

struct GuestStep {
    int line = 0;
    std::string op;
    std::vector<std::string> words;  // the words after the step name
    std::string text;                // the rest of the line after the step name
};

// Parses the script. Blank lines and lines starting with '#' are skipped; a line whose step
// is unknown or whose arguments are wrong becomes a step "invalid" whose text says why.
std::vector<GuestStep> parse_guest_script(const std::string& script);

// Where the guest is: the step it runs and the guest seconds it spent in that step.
struct GuestPosition {
    size_t step = 0;
    double done = 0;
    bool ignore_poweroff = false;
};

std::string position_text(const GuestPosition& position);
GuestPosition parse_position(const std::string& text);

// A relative path inside the shared folder: no leading '/', no ".." part. The guest cannot
// reach outside its shared folder, as on VirtualBox.
bool safe_guest_path(const std::string& path);

// Binds the host side of a NAT rule (its six comma-separated parts: name, protocol, host
// address, host port, guest address, guest port) as VirtualBox's NAT does at power-up: the
// bound socket, or -1 when the port cannot be had. `log_line` gets the VM log's line for it,
// the redirect that was set or the one that failed.
int claim_forwarded_port(const std::vector<std::string>& part, std::string& log_line);

// The engine that runs the scripted guest in the VM process.
std::unique_ptr<GuestEngine> make_scripted_engine();

}  // namespace vmsteward::standin
