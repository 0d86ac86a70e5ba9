/*
 * Builds a private directory tree for one job, runs vmsteward in it as a child process and turns
 * what is left behind into values that tests can compare. A test first fills the slot and the
 * VirtualBox home, then calls run_client or run_alone; both end in run, which takes its variables
 * from environment. Afterwards the slot's files, calls.log and the captured output go through the
 * parsers in the lower half, which yield EVENT and CALL values for searching and counting. The
 * VirtualBox home is the state shared between the job, the fault and seed files and the later
 * machine queries.
 */
#include "tests/slot.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "lib/md5.hpp"

namespace vmsteward::scenarios {

using testing::CHILD_OPTIONS;
using testing::run_child;

// The answer is kept for the whole process, so the client is started for its usage text just once,
// even with several threads asking. Output without the option's name, for whatever reason, counts
// as no, and run_client then leaves the option out.
bool client_takes_processor_features() {
    static std::once_flag asked;
    static bool takes = false;
    std::call_once(asked, [] {
        CHILD_OPTIONS options;
        options.deadline_seconds = 20;
        takes = run_child({FENTO_CLIENT_PATH, "--help"}, options).output.find("--p-features") !=
                std::string::npos;
    });
    return takes;
}

namespace {

// Suite (without an instantiation's prefix) and test name, "*" for the whole suite.
std::map<std::pair<std::string, std::string>, JOB_CLOCK>& declared_clocks() {
    // A function-local static is built on first use. Declarations run while constants of other
    // source files are initialised, when a map at namespace scope might not have been constructed
    // yet.
    static std::map<std::pair<std::string, std::string>, JOB_CLOCK> clocks;
    return clocks;
}

}  // namespace

bool declare_job_clock(const std::string& suite, const std::string& name, JOB_CLOCK clock) {
    // A second declaration for the same suite and name replaces the first.
    declared_clocks()[{suite, name}] = clock;
    return true;
}

// Splits at the first dot, then looks up the shortened suite.
// "Table/Scenario.Runs/guest_shuts_down" gives suite "Scenario" and name "Runs/guest_shuts_down".
// When nothing is found, `clock` keeps the caller's value.
bool declared_job_clock(const std::string& full_name, JOB_CLOCK& clock) {
    size_t dot = full_name.find('.');
    if (dot == std::string::npos) return false;
    std::string suite = full_name.substr(0, dot);
    // Without a slash rfind returns npos, and npos + 1 wraps to 0, so nothing is erased.
    suite.erase(0, suite.rfind('/') + 1);  // "Table/Scenario": instantiated as "Table"
    // The test's own name is tried before "*", so a single declaration overrides the one for its
    // whole suite.
    for (const std::string& name : {full_name.substr(dot + 1), std::string("*")}) {
        auto found = declared_clocks().find({suite, name});
        if (found != declared_clocks().end()) {
            clock = found->second;
            return true;
        }
    }
    return false;
}

// The settings go in verbatim: characters special to XML must already be escaped by the caller.
std::string job_with(const std::string& settings) {
    return "<vbox_job>\n  <os_name>Linux26</os_name>\n  <memory_size_mb>256</memory_size_mb>\n"
           "  <enable_shared_directory/>\n" +
           settings + "</vbox_job>\n";
}

std::string vm_name_for(const std::string& result_name) {
    // The name is 22 characters long: the 6 of the prefix and 16 of the digest's 32 hexadecimal
    // digits.
    return "fento_" + md5_hex_string(result_name).substr(0, 16);
}

std::string default_vm_name() {
    return vm_name_for(DEFAULT_RESULT_NAME);
}

std::string program_on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string search = path ? path : "/usr/bin:/bin";
    // The bound is inclusive and `start` moves past each colon. For "/a:/b" (size 5) the entries
    // start at 0 and 3, then start becomes 6 and the loop ends.
    for (size_t start = 0; start <= search.size();) {
        size_t end = search.find(':', start);
        if (end == std::string::npos) end = search.size();
        std::string candidate = search.substr(start, end - start) + "/" + name;
        // Empty entries, as in "/a::/b", are skipped; without the length test they would be looked
        // up in the root directory.
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

namespace {

void make_directory(const std::string& path) {
    mkdir(path.c_str(), 0755);
}

}  // namespace

// The slot and both homes are siblings below parent_, which the initialiser sets up before any
// path is formed from it. The slot name must be a single path component, as mkdir makes no missing
// parents.
SLOT::SLOT(const std::string& slot_name) : parent_("vmsteward-job") {
    slot_ = parent_ / slot_name;
    vbox_home_ = parent_ / "vbox";
    home_ = parent_ / "home";
    make_directory(slot_);
    make_directory(vbox_home_);
    make_directory(home_);
}

SLOT::~SLOT() {
    // Members are destroyed only after this body, so parent_ and the paths used to recognise the
    // processes are still valid here.
    power_off_leftovers();
}

void SLOT::write(const std::string& name, const std::string& content) const {
    testing::write_file(slot_ + "/" + name, content);
}

void SLOT::link(const std::string& name, const std::string& target) const {
    std::filesystem::path at = slot_ + "/" + name;
    // create_symlink makes no directories itself, and it throws if something already exists at the
    // link's own path.
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(target, at);
}

void SLOT::faults(const std::string& rules) const {
    testing::write_file(vbox_home_ + "/faults", rules);
}

void SLOT::seed(const std::string& entries) const {
    testing::write_file(vbox_home_ + "/seed", entries);
}

// Assembles the variables in layers: the base environment, the clock file, the slot's own paths,
// the test's variables and last the preloaded libraries. The order decides which value stands when
// two layers name the same variable.
std::vector<std::string> SLOT::environment(const std::string& speed) const {
    std::vector<std::string> environment =
        speed.empty() ? testing::current_environment() : testing::fast_clock_environment(speed);
    if (!clock_file_.empty()) {
        // libfaketime prefers FAKETIME to a timestamp file, so a value left here would make the
        // file, and every later jump_clock, have no effect.
        std::erase_if(environment,
                      [](const std::string& v) { return v.rfind("FAKETIME=", 0) == 0; });
        testing::set_variable(environment, "FAKETIME_TIMESTAMP_FILE", clock_file_);
    }
    const char* path = getenv("PATH");
    std::string search = path ? path : "/usr/bin:/bin";
    testing::set_variable(
        environment, "PATH",
        vboxmanage_on_path_ ? std::string(VBOXMANAGE_DIR) + ":" + search : search);
    testing::set_variable(environment, "VBOX_USER_HOME", vbox_home_);
    testing::set_variable(environment, "HOME", home_);
    // A window needs a display; the stand-in only asks that one is named.
    testing::set_variable(environment, "DISPLAY", ":0");
    // Applied after the defaults, so a test can override even PATH, HOME or DISPLAY through
    // set_environment.
    for (const auto& [name, value] : variables_) testing::set_variable(environment, name, value);
    // Extends the LD_PRELOAD already in the environment instead of replacing it, which would drop
    // a libfaketime named there. With "/a.so" present and "/b.so" added the result is
    // "/a.so:/b.so". It has to follow the test's variables, since one of them may be LD_PRELOAD.
    if (!preloaded_.empty()) {
        std::string libraries;
        for (const std::string& variable : environment) {
            if (variable.rfind("LD_PRELOAD=", 0) == 0) libraries = variable.substr(11);
        }
        for (const std::string& library : preloaded_) {
            libraries += (libraries.empty() ? "" : ":") + library;
        }
        testing::set_variable(environment, "LD_PRELOAD", libraries);
    }
    return environment;
}

void SLOT::set_environment(const std::string& name, const std::string& value) {
    // Dropping the earlier entry keeps one value per name.
    std::erase_if(variables_, [&](const auto& variable) { return variable.first == name; });
    variables_.emplace_back(name, value);
}

void SLOT::use_clock_file(const std::string& setting) {
    // The file lies beside the slot, not in it, so it does not show up among the job's files. The
    // path must be set before jump_clock, which writes to it; from then on environment names the
    // file for each run.
    clock_file_ = parent_ / "faketime";
    jump_clock(setting);
}

// Needs an earlier use_clock_file, which sets the path. The temporary file sits in the same
// directory because a rename is atomic only within one filesystem.
void SLOT::jump_clock(const std::string& setting) const {
    // Replaced atomically: a clock reading a half-written setting would go anywhere.
    std::string temporary = clock_file_ + ".new";
    testing::write_file(temporary, setting + "\n");
    std::rename(temporary.c_str(), clock_file_.c_str());
}

// Builds the command line as client path, fixed options, the test's client options, "--", the
// vmsteward path and the program's words. The separator keeps vmsteward's options apart from the
// client's.
JOB_RUN SLOT::run_client(const std::vector<std::string>& client,
                         const std::vector<std::string>& program, const std::string& speed,
                         double deadline_seconds, void (*watch)(const std::string&, pid_t, void*),
                         void* watch_context) const {
    // One run unless a row asks for more: a temporary exit would wait a day for the next.
    std::vector<std::string> words = {FENTO_CLIENT_PATH, "--slot-dir", slot_, "--max-restarts",
                                      "0"};
    if (client_takes_processor_features()) {
        words.push_back("--p-features");
        words.push_back(FIXED_PROCESSOR_FEATURES);
    }
    // No session report unless a test asks for one: the slot holds only what the job left.
    if (std::find(client.begin(), client.end(), "--report") == client.end()) {
        words.push_back("--no-report");
    }
    words.insert(words.end(), client.begin(), client.end());
    words.push_back("--");
    words.push_back(VMSTEWARD_PATH);
    words.insert(words.end(), program.begin(), program.end());
    return run(words, speed, deadline_seconds, watch, watch_context);
}

JOB_RUN SLOT::run_alone(const std::vector<std::string>& program, const std::string& speed,
                        double deadline_seconds) const {
    std::vector<std::string> words = {VMSTEWARD_PATH};
    words.insert(words.end(), program.begin(), program.end());
    return run(words, speed, deadline_seconds, nullptr, nullptr);
}

// Common end of run_client and run_alone: starts the words in the slot directory and measures the
// time with the real clock, so a speed-up does not distort real_seconds.
JOB_RUN SLOT::run(const std::vector<std::string>& words, const std::string& speed,
                  double deadline_seconds, void (*watch)(const std::string&, pid_t, void*),
                  void* watch_context) const {
#ifdef VMSTEWARD_STATIC_PROGRAM
    if (!speed.empty()) {
        // The stand-ins would run sped up beside a program at the real clock's pace.
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Starts as libfaketime, so a test without a declaration is not taken for one declared
        // real.
        JOB_CLOCK clock = JOB_CLOCK::libfaketime;
        bool real =
            test != nullptr &&
            declared_job_clock(std::string(test->test_suite_name()) + "." + test->name(), clock) &&
            clock == JOB_CLOCK::real;
        ADD_FAILURE() << "the job would run under libfaketime (" << speed
                      << "), which cannot reach the static program: "
                      << (real ? "this test is wrongly declared JOB_CLOCK::real"
                               : "this test does not run against the release binary");
        // No child is started. The result reads as exit status -1 and timed out, so it cannot pass
        // for a completed run.
        return {-1, true, "", 0};
    }
#endif
    CHILD_OPTIONS options;
    options.environment = environment(speed);
    options.directory = slot_;
    options.deadline_seconds = deadline_seconds;
    options.watch = watch;
    options.watch_context = watch_context;
    double start = testing::real_seconds();
    testing::CHILD_RESULT child = run_child(words, options);
    return {child.exit_status, child.timed_out, child.output, testing::real_seconds() - start};
}

bool SLOT::has(const std::string& name) const {
    return testing::path_exists(slot_ + "/" + name);
}

std::string SLOT::read(const std::string& name) const {
    return testing::read_file(slot_ + "/" + name);
}

std::vector<CALL> SLOT::calls() const {
    return parse_calls_log(testing::read_file(vbox_home_ + "/calls.log"));
}

std::string SLOT::vboxmanage(const std::vector<std::string>& arguments) const {
    std::vector<std::string> words = {std::string(VBOXMANAGE_DIR) + "/VBoxManage"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    CHILD_OPTIONS options;
    options.environment = environment("");
    options.deadline_seconds = 30;
    // Called by path: found whether or not the job had the stand-in on PATH.
    return run_child(words, options).output;
}

std::string SLOT::registered_vms() const {
    return vboxmanage({"list", "vms"});
}

std::string SLOT::running_vms() const {
    return vboxmanage({"list", "runningvms"});
}

// A failed scenario, or one whose guest ignores power-off, may leave VM processes of this
// test's homes running: they are the test's own, found by their VirtualBox home.
void SLOT::power_off_leftovers() const {
    // The same home can be spelled in different ways in a process's environment, and the
    // comparison is purely textual, so each spelling is listed.
    const std::string homes[] = {"VBOX_USER_HOME=" + vbox_home_,
                                 "VBOX_USER_HOME=" + parent_.path + "/virtualbox",
                                 "VBOX_USER_HOME=" + slot_ + "/../virtualbox"};
    std::error_code ignored;
    // With an error code passed, a /proc that cannot be opened gives an end iterator and the loop
    // does nothing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string name = entry.path().filename().string();
        // Process directories have all-digit names; this also guarantees that std::stoi below gets
        // a number.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string command = testing::read_file(entry.path().string() + "/cmdline");
        // The arguments in cmdline are separated by NUL bytes, so the program is matched either
        // bare at the very start or after a slash.
        if (command.rfind("VBoxHeadless", 0) != 0 &&
            command.find("/VBoxHeadless") == std::string::npos) {
            continue;
        }
        std::string environment = testing::read_file(entry.path().string() + "/environ");
        for (const std::string& home : homes) {
            // Entries in environ end in a NUL byte. Including it in the search keeps a home ending
            // in "/vbox" from matching another one ending in "/vbox2"; the second form allows a
            // trailing slash.
            if (environment.find(home + '\0') != std::string::npos ||
                environment.find(home + '/' + '\0') != std::string::npos) {
                kill(std::stoi(name), SIGKILL);
                break;
            }
        }
    }
}

namespace {

// One JSON string starting at text[at] == '"'; `at` ends past its closing quote.
bool parse_json_string(const std::string& text, size_t& at, std::string& value) {
    value.clear();
    for (++at; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            ++at;
            return true;
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++at >= text.size()) return false;
        switch (text[at]) {
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'u':
                if (at + 4 >= text.size()) return false;
                value += static_cast<char>(std::stoi(text.substr(at + 1, 4), nullptr, 16));
                at += 4;
                break;
            default:
                // A quote, backslash or slash after a backslash stands for itself.
                value += text[at];
        }
    }
    return false;
}

}  // namespace

// Lines of any other shape are skipped, so vmsteward's own output may be mixed in. "[1.5] status:
// a=2" has its bracket at 4 and its colon at 12, giving time 1.5, kind "status" and details "a=2".
// Details may contain ": " themselves, as the first one after the bracket ends the kind.
std::vector<EVENT> all_events(const std::string& output) {
    std::vector<EVENT> events;
    for (const std::string& line : testing::lines_of(output)) {
        size_t close = line.find("] ");
        if (line.empty() || line[0] != '[' || close == std::string::npos) continue;
        size_t colon = line.find(": ", close);
        if (colon == std::string::npos) continue;
        events.push_back({std::strtod(line.c_str() + 1, nullptr),
                          line.substr(close + 2, colon - close - 2), line.substr(colon + 2)});
    }
    return events;
}

std::vector<EVENT> events_of(const std::string& output, const std::string& kind) {
    std::vector<EVENT> events = all_events(output);
    std::erase_if(events, [&](const EVENT& event) { return event.kind != kind; });
    return events;
}

double field_of(const std::string& details, const std::string& name) {
    size_t at = details.find(name + "=");
    return at == std::string::npos ? -1
                                   : std::strtod(details.c_str() + at + name.size() + 1, nullptr);
}

// Collects the quoted strings of each line and steps over brackets and commas.
// ["/x/VBoxManage","-q","list"] becomes {"-q", "list"}.
std::vector<CALL> parse_calls_log(const std::string& text) {
    std::vector<CALL> calls;
    size_t line_start = 0;
    while (line_start < text.size()) {
        size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos) line_end = text.size();
        CALL call;
        size_t at = line_start;
        while (at < line_end) {
            if (text[at] != '"') {
                ++at;
                continue;
            }
            std::string value;
            if (!parse_json_string(text, at, value)) break;
            call.push_back(value);
        }
        // argv[0] is the stand-in's own path.
        if (!call.empty()) call.erase(call.begin());
        // Added even when empty, so the result has one entry per line and keeps the log's
        // numbering.
        calls.push_back(call);
        line_start = line_end + 1;
    }
    return calls;
}

std::string describe(const CALL& call) {
    std::string text;
    for (const std::string& word : call) {
        if (!text.empty()) text += ' ';
        // Quoting keeps word boundaries visible: {"-q", "a b", ""} becomes -q 'a b' ''. An empty
        // word would otherwise vanish from the message.
        bool plain = !word.empty() && word.find_first_of(" \"'\\$`;\n\t()") == std::string::npos;
        text += plain ? word : "'" + word + "'";
    }
    return text;
}

std::string all_calls(const std::vector<CALL>& calls) {
    std::string text;
    for (const CALL& call : calls) text += describe(call) + "\n";
    return text;
}

namespace {

// Tries each start at which the words still fit. {"controlvm", "x"} is found at start 1 of {"-q",
// "controlvm", "x", "pause"}. An empty `words` matches every call.
bool holds_run(const CALL& call, const CALL& words) {
    if (words.size() > call.size()) return false;
    for (size_t start = 0; start + words.size() <= call.size(); ++start) {
        bool all = true;
        for (size_t i = 0; i < words.size() && all; ++i) all = call[start + i] == words[i];
        if (all) return true;
    }
    return false;
}

}  // namespace

bool has_call(const std::vector<CALL>& calls, const CALL& words) {
    return count_calls(calls, words) > 0;
}

int count_calls(const std::vector<CALL>& calls, const CALL& words) {
    int count = 0;
    // Counts calls, not occurrences: a call that holds the run twice adds one.
    for (const CALL& call : calls) count += holds_run(call, words) ? 1 : 0;
    return count;
}

// Takes the earliest match of each part, which leaves the most text for the rest. Only the first
// failure is reported, and the calling test goes on because ADD_FAILURE is not fatal.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts,
                     const std::string& what) {
    size_t from = 0;
    for (const std::string& part : parts) {
        size_t at = text.find(part, from);
        if (at == std::string::npos) {
            // Searched again from the beginning to tell the two messages apart. A part listed
            // twice but present once is therefore reported as out of order.
            bool anywhere = text.find(part) != std::string::npos;
            ADD_FAILURE() << what << (anywhere ? ": out of order: " : ": missing: ") << part
                          << "\n---- " << what << " ----\n"
                          << text;
            return;
        }
        // Moving past the whole match means that parts cannot overlap.
        from = at + part.size();
    }
}

double log_line_time(const std::string& log, const std::string& part) {
    size_t at = log.find(part);
    if (at == std::string::npos) return -1;
    size_t line = log.rfind('\n', at);
    // No newline before the match means it is on the first line, which starts at 0.
    line = line == std::string::npos ? 0 : line + 1;
    std::tm fields{};
    if (strptime(log.c_str() + line, "%Y-%m-%d %H:%M:%S", &fields) == nullptr) return -1;
    // The log prefix does not say whether daylight saving time applied; -1 makes mktime work it
    // out from the local time zone, where the zero from the initialiser would mean standard time.
    fields.tm_isdst = -1;
    return static_cast<double>(mktime(&fields));
}

}  // namespace vmsteward::scenarios
