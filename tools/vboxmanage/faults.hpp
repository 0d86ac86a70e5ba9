// The fault file <home>/faults: failures a test wants a sub-command to show.
//
// One rule per line: `<selector> [calls=N] <action> [argument...]`; '#' starts a comment. The
// selector is a sub-command ("startvm"), a sub-command with its verb ("controlvm.pause",
// "list.hostinfo", "snapshot.take", "bandwidthctl.set") or "*" for every call. With calls=N a
// rule applies to the first N matching calls only (counted in <home>/faults.count). The
// actions are listed with apply_faults and in the README.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace vmsteward::standin {

struct FaultRule {
    int line = 0;
    std::string selector;
    long long calls = -1;  // -1: every call
    std::string action;
    std::string argument;  // the rest of the line, quotes removed
};

// The rules that match this call, counting the call against limited rules. Must run under the
// home lock.
std::vector<FaultRule> matching_faults(const std::string& home, const std::string& command,
                                       const std::string& verb);

// Parses the fault file's text (exposed for tests).
std::vector<FaultRule> parse_faults(const std::string& text);

// A count file: "<rule line> <count>" a line. A missing or unreadable file counts nothing.
std::map<int, long long> read_rule_counts(const std::string& path);
void write_rule_counts(const std::string& path, const std::map<int, long long>& counts);

// `text` trimmed, without the double quotes around it when it has them.
std::string unquote(const std::string& text);

// First rule with that action, or nullptr.
const FaultRule* find_fault(const std::vector<FaultRule>& rules, const std::string& action);

}  // namespace vmsteward::standin
