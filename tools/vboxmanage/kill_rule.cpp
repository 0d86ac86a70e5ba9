#include "tools/vboxmanage/kill_rule.hpp"

#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

namespace {

std::string count_path(const std::string& home) {
    return home + "/kill.count";
}

// What a kill rule's words ask for: the Nth call, and which callers.
struct KillRule {
    long long at = 1;
    long long pid = 0;     // 0: any caller
    long long parent = 0;  // 0: a caller of any parent
};

bool positive_value(const std::string& word, const std::string& key, long long& value) {
    return starts_with(word, key) && parse_integer(word.substr(key.size()), value) && value > 0;
}

bool parse_kill_rule(const std::string& argument, KillRule& rule) {
    bool counted = false;
    for (const std::string& word : split_text(trim(argument), ' ')) {
        if (word.empty()) continue;
        if (starts_with(word, "pid=")) {
            if (!positive_value(word, "pid=", rule.pid)) return false;
        } else if (starts_with(word, "parent=")) {
            if (!positive_value(word, "parent=", rule.parent)) return false;
        } else if (counted || !parse_integer(word, rule.at) || rule.at < 1) {
            return false;
        } else {
            counted = true;
        }
    }
    return true;
}

// The fields of /proc/<pid>/stat after the command name; empty when the process is gone.
std::vector<std::string> stat_fields(pid_t pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return {};
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return {};
    std::vector<std::string> fields;
    for (const std::string& field : split_text(stat.substr(end + 1), ' ')) {
        if (!field.empty()) fields.push_back(field);
    }
    return fields;
}

long long parent_of(pid_t pid) {
    std::vector<std::string> fields = stat_fields(pid);
    long long parent = 0;
    return fields.size() > 1 && parse_integer(fields[1], parent) ? parent : 0;
}

// Gone, or a zombie waiting for its parent to reap it.
bool has_died(pid_t pid) {
    std::vector<std::string> fields = stat_fields(pid);
    return fields.empty() || fields[0] == "Z" || fields[0] == "X";
}

void wait_until_dead(pid_t pid) {
    // Counted in steps, not timed: the call may run under a sped-up clock.
    for (int step = 0; step < 2000 && !has_died(pid); ++step) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

bool strikes(const KillRule& rule, pid_t caller) {
    return (rule.pid == 0 || rule.pid == caller) &&
           (rule.parent == 0 || rule.parent == parent_of(caller));
}

void kill_caller(const std::string& home, pid_t caller, const std::vector<std::string>& arguments) {
    // Still this process's parent, so the id cannot belong to another program yet.
    if (caller <= 1 || getppid() != caller) return;
    append_file(home + "/kills.log", std::to_string(caller) + " " + json_array(arguments) + "\n");
    kill(caller, SIGKILL);
    wait_until_dead(caller);
}

}  // namespace

void apply_kill_rule(const std::string& home, const std::vector<FaultRule>& matching,
                     const std::vector<std::string>& arguments, pid_t caller) {
    std::map<int, long long> counts;
    bool read = false, due = false;
    for (const FaultRule& fault : matching) {
        KillRule rule;
        if (fault.action != "kill" || !parse_kill_rule(fault.argument, rule) ||
            !strikes(rule, caller))
            continue;
        if (!read) counts = read_rule_counts(count_path(home)), read = true;
        long long& seen = counts[fault.line];
        ++seen;
        if (seen == rule.at) due = true;
    }
    if (!read) return;
    write_rule_counts(count_path(home), counts);
    if (due) kill_caller(home, caller, arguments);
}

}  // namespace vmsteward::standin
