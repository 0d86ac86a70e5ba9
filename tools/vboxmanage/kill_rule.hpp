// The kill rule of the fault file: `<selector> kill [N] [pid=P] [parent=P]` sends SIGKILL to
// the program that made the call (the program under test) at the Nth call matching the
// selector (the first when N is left out), as a volunteer's machine does when it loses power
// or the client is killed. The rule fires once: its count is kept in <home>/kill.count (delete
// it, or write a new rule on another line, to arm it again). The call itself goes on after its
// caller died, as VirtualBox's own tool does, so a half-done step is left as the real one
// leaves it.
//
// The target is chosen by process id, never by name: it is the caller, the process that
// started this call (its parent when it started, and only while it still is: a call whose
// caller is gone, handed to init or to a subreaper, kills nothing). With `pid=P` the rule
// strikes only the caller whose id is P, with `parent=P` only a caller whose own parent is P;
// calls by other callers do not count. A rule with another word is ignored. Each kill appends
// "<pid> <argument vector>" to <home>/kills.log and waits (up to about two seconds) until the
// caller has died.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tools/vboxmanage/faults.hpp"

namespace vmsteward::standin {

// Counts this call against the kill rules among `matching` and kills `caller` (the parent of
// this process when it started) when one is due. Must run under the home lock; `arguments` is
// the whole argument vector, for the log.
void apply_kill_rule(const std::string& home, const std::vector<FaultRule>& matching,
                     const std::vector<std::string>& arguments, pid_t caller);

}  // namespace vmsteward::standin
