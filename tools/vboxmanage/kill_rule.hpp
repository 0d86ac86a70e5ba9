// The kill rule of the fault file: `<selector> kill [N]` sends SIGKILL to the program that
// made the call (the vmsteward under test) at the Nth call matching the selector (the first
// when N is left out), as a volunteer's machine does when it loses power or the client is
// killed. The rule fires once: its count is kept in <home>/kill.count (delete it, or write a
// new rule on another line, to arm it again). The call itself goes on after its caller died,
// as VirtualBox's own tool does, so a half-done step is left as the real one leaves it.
//
// Only a caller whose process name is "vmsteward" is ever killed: a test or a shell that
// calls the stand-in directly is left alone. Each kill appends "<pid> <argument vector>" to
// <home>/kills.log and waits (up to about two seconds) until the caller has died.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/faults.hpp"

namespace vmsteward::standin {

// Counts this call against the kill rules among `matching` and kills the caller when one is
// due. Must run under the home lock; `arguments` is the whole argument vector, for the log.
void apply_kill_rule(const std::string& home, const std::vector<FaultRule>& matching,
                     const std::vector<std::string>& arguments);

}  // namespace vmsteward::standin
