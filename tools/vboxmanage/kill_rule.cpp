/*
 * Keeps a count for each kill rule across separate runs of the tool, keyed by the rule's line in
 * the fault file. apply_kill_rule loads the counts, raises those of the matching rules, stores
 * them, and then kills the parent process if a count has just reached its target. The load and the
 * store are separate file operations, which is why the caller must hold the home lock around them.
 */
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

std::map<int, long long> read_kill_counts(const std::string& home) {
    std::map<int, long long> counts;
    std::string text;
    if (!read_file(count_path(home), text)) return counts;
    for (const std::string& line : text_lines(text)) {
        std::vector<std::string> f = split_fields(line);
        long long rule_line = 0, count = 0;
        // A line that does not hold exactly two integers is dropped, so the rule it stood for
        // counts from zero again.
        if (f.size() == 2 && parse_integer(f[0], rule_line) && parse_integer(f[1], count)) {
            counts[static_cast<int>(rule_line)] = count;
        }
    }
    return counts;
}

void write_kill_counts(const std::string& home, const std::map<int, long long>& counts) {
    std::string text;
    for (const auto& [line, count] : counts) {
        text += std::to_string(line) + " " + std::to_string(count) + "\n";
    }
    write_file_atomic(count_path(home), text);
}

// The name the kernel keeps for the process (its executable's name, cut to 15 characters).
std::string process_name(pid_t pid) {
    std::string name;
    if (!read_file("/proc/" + std::to_string(pid) + "/comm", name)) return "";
    return trim(name);
}

// Gone, or a zombie waiting for its parent to reap it.
bool has_died(pid_t pid) {
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return true;
    size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] == 'Z' ||
           stat[end + 2] == 'X';
}

void wait_until_dead(pid_t pid) {
    // Counted in steps, not timed: the call may run under a sped-up clock.
    for (int step = 0; step < 2000 && !has_died(pid); ++step) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

void kill_caller(const std::string& home, const std::vector<std::string>& arguments) {
    pid_t caller = getppid();
    // A parent id of 1 means that the real caller has already gone and this process was handed to
    // init, which must not be signalled.
    if (caller <= 1 || process_name(caller) != "vmsteward") return;
    append_file(home + "/kills.log", std::to_string(caller) + " " + json_array(arguments) + "\n");
    kill(caller, SIGKILL);
    wait_until_dead(caller);
}

}  // namespace

void apply_kill_rule(const std::string& home, const std::vector<FaultRule>& matching,
                     const std::vector<std::string>& arguments) {
    std::map<int, long long> counts;
    bool read = false, due = false;
    for (const FaultRule& rule : matching) {
        if (rule.action != "kill") continue;
        // The file is read at the first kill rule met, so calls without such a rule neither read
        // nor write it.
        if (!read) counts = read_kill_counts(home), read = true;
        long long at = 1;
        // An argument that is no integer or is below 1 disables the rule, and the call is not
        // counted for it.
        if (!trim(rule.argument).empty() && (!parse_integer(trim(rule.argument), at) || at < 1))
            continue;
        long long& seen = counts[rule.line];
        ++seen;
        // Equality makes the rule fire once: with N = 3 the counts 1 and 2 pass, 3 kills, and 4
        // onwards pass again.
        if (seen == at) due = true;
    }
    if (!read) return;
    // Stored before the kill, so the count is on disk even if this process ends while it waits for
    // the caller to die.
    write_kill_counts(home, counts);
    if (due) kill_caller(home, arguments);
}

}  // namespace vmsteward::standin
