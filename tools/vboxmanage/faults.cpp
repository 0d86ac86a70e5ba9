/*
 * Reads the fault rules of a home directory and picks those that apply to a sub-command and its
 * verb. matching_faults parses the "faults" file, filters by selector and charges each limited
 * rule one use in "faults.count"; find_fault then searches the result by action. Uses are stored
 * under the rule's line number, so a rule moved to another line takes over the count kept for that
 * line.
 */
#include "tools/vboxmanage/faults.hpp"

#include <map>

#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

// Strips one outer pair of quotes, so that an argument can keep blanks at its ends. The size test
// stops a lone quote from being taken as both ends.
std::string unquote(const std::string& text) {
    std::string t = trim(text);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
    return t;
}

namespace {

// Splits off the first blank-separated word of `rest`.
std::string take_word(std::string& rest) {
    rest = trim(rest);
    size_t end = rest.find_first_of(" \t");
    std::string word = rest.substr(0, end);
    rest = end == std::string::npos ? "" : rest.substr(end);
    return word;
}

bool selector_matches(const std::string& selector, const std::string& command,
                      const std::string& verb) {
    // For "controlvm NAME pause" the selectors "*", "controlvm" and "controlvm.pause" match.
    return selector == "*" || selector == command || selector == command + "." + verb;
}

}  // namespace

// A missing file means no rule has been used yet. Lines that are not two integers are skipped.
std::map<int, long long> read_rule_counts(const std::string& path) {
    std::map<int, long long> counts;
    std::string text;
    if (!read_file(path, text)) return counts;
    for (const std::string& line : text_lines(text)) {
        std::vector<std::string> f = split_fields(line);
        long long line_number = 0, count = 0;
        if (f.size() == 2 && parse_integer(f[0], line_number) && parse_integer(f[1], count)) {
            counts[static_cast<int>(line_number)] = count;
        }
    }
    return counts;
}

void write_rule_counts(const std::string& path, const std::map<int, long long>& counts) {
    std::string text;
    for (const auto& [line, count] : counts) {
        text += std::to_string(line) + " " + std::to_string(count) + "\n";
    }
    write_file_atomic(path, text);
}

// Skipped lines still count towards a rule's number, which starts at 1. The optional "calls=" word
// must come between the selector and the action, and what follows the action becomes the argument.
std::vector<FaultRule> parse_faults(const std::string& text) {
    std::vector<FaultRule> rules;
    std::vector<std::string> lines = text_lines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string rest = lines[i];
        if (trim(rest).empty() || trim(rest)[0] == '#') continue;
        FaultRule rule;
        rule.line = static_cast<int>(i + 1);
        rule.selector = take_word(rest);
        std::string word = take_word(rest);
        if (starts_with(word, "calls=")) {
            // A negative limit drops the rule, because matching_faults reads a negative `calls` as
            // unlimited.
            if (!parse_integer(word.substr(6), rule.calls) || rule.calls < 0) continue;
            word = take_word(rest);
        }
        rule.action = word;
        rule.argument = unquote(rest);
        if (!rule.action.empty()) rules.push_back(rule);
    }
    return rules;
}

std::vector<FaultRule> matching_faults(const std::string& home, const std::string& command,
                                       const std::string& verb) {
    std::string text;
    if (!read_file(home + "/faults", text)) return {};
    std::vector<FaultRule> matching;
    std::map<int, long long> counts = read_rule_counts(home + "/faults.count");
    bool counted = false;
    for (const FaultRule& rule : parse_faults(text)) {
        if (!selector_matches(rule.selector, command, verb)) continue;
        if (rule.calls >= 0) {
            // A line without a stored count starts at 0. With calls=2 the first two matching calls
            // get the rule and raise the count to 2, and the third passes it by; calls=0 disables
            // the rule.
            long long& used = counts[rule.line];
            counted = true;
            if (used >= rule.calls) continue;
            ++used;
        }
        matching.push_back(rule);
    }
    if (counted) write_rule_counts(home + "/faults.count", counts);
    return matching;
}

// The earliest rule wins. The pointer refers into `rules`, so it is valid while that vector lives
// unchanged.
const FaultRule* find_fault(const std::vector<FaultRule>& rules, const std::string& action) {
    for (const FaultRule& rule : rules) {
        if (rule.action == action) return &rule;
    }
    return nullptr;
}

}  // namespace vmsteward::standin
