#include "tools/fento_client/client_options.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace vmsteward {

namespace {

// Pairs an action with its command-line word. The same table is read in both directions: by
// action_name for printing and by parse_scheduled_action for reading.
struct ACTION_WORD {
    const char* word;
    CLIENT_ACTION action;
};

// An action without an entry here prints as "?" and cannot be named in --at. The words are also
// listed by hand in client_usage.
constexpr ACTION_WORD ACTION_WORDS[] = {
    {"suspend", CLIENT_ACTION::suspend},
    {"resume", CLIENT_ACTION::resume},
    {"quit", CLIENT_ACTION::quit},
    {"abort", CLIENT_ACTION::abort},
    {"reread", CLIENT_ACTION::reread},
    {"cpu-limit", CLIENT_ACTION::cpu_limit},
    {"network-suspend", CLIENT_ACTION::network_suspend},
    {"network-resume", CLIENT_ACTION::network_resume},
    {"heartbeat-stop", CLIENT_ACTION::heartbeat_stop},
    {"heartbeat-start", CLIENT_ACTION::heartbeat_start},
    {"restart", CLIENT_ACTION::restart},
    {"kill", CLIENT_ACTION::kill},
    {"flood-start", CLIENT_ACTION::flood_start},
    {"flood-stop", CLIENT_ACTION::flood_stop},
    {"status-stop", CLIENT_ACTION::status_stop},
    {"status-start", CLIENT_ACTION::status_start},
};

// A whole, finite decimal number; trailing text is an error rather than silently ignored,
// so that "--at 3O:quit" does not become a quit at 3 seconds.
bool read_number(const std::string& text, double& value) {
    // For empty text strtod stops at the terminator at once, so the `*end` test below would pass
    // it as 0.
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(text.c_str(), &end);
    // strtod also accepts "inf" and "nan", which the isfinite test turns away.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    value = v;
    return true;
}

// Base 0 lets the prefix choose the notation: "0x10" is 16 and "010" is 8. Callers that want plain
// digits test the text themselves.
bool read_integer(const std::string& text, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// A System V key: every 32-bit value, written in decimal (signed or not) or hex, as a key_t.
bool read_key(const std::string& text, int& key) {
    if (text.empty()) return false;
    bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    // strtoll would skip leading blanks and accept a plus sign; this filter refuses both for
    // decimal keys. A misplaced minus, as in "1-2", passes here but fails the `*end` test.
    if (!hex && text.find_first_not_of("-0123456789") != std::string::npos) return false;
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text.c_str(), &end, hex ? 16 : 10);
    // The range joins signed and unsigned 32-bit values, from INT_MIN up to 4294967295, which is
    // why the text is read as long long.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > static_cast<long long>(UINT32_MAX)) {
        return false;
    }
    // Going through uint32_t keeps the bit pattern, so "4294967295", "0xffffffff" and "-1" all
    // give the key -1.
    key = static_cast<int>(static_cast<uint32_t>(v));
    return true;
}

// "MAJOR.MINOR.RELEASE", each a whole number.
bool read_version(const std::string& text, CLIENT_OPTIONS& o) {
    // The parts are collected here first, so a bad version leaves the options as they were.
    int parts[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t dot = i < 2 ? text.find('.', start) : text.size();
        if (dot == std::string::npos) return false;
        std::string part = text.substr(start, dot - start);
        // The digit test refuses signs, blanks and hex, which read_integer alone would let
        // through.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
            !read_integer(part, parts[i])) {
            return false;
        }
        start = dot + 1;
    }
    o.client_major = parts[0];
    o.client_minor = parts[1];
    o.client_release = parts[2];
    return true;
}

// Takes the text by value because the unit letter is cut off before the number is read: "2m" gives
// 120 and "1.5h" gives 5400. Only one letter is removed, so "5ms" leaves "5m" and fails, as does a
// lone "s", which leaves nothing.
bool read_seconds(std::string text, double& seconds) {
    double unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 's':
                unit = 1;
                text.pop_back();
                break;
            case 'm':
                unit = 60;
                text.pop_back();
                break;
            case 'h':
                unit = 3600;
                text.pop_back();
                break;
            default:
                break;
        }
    }
    double value = 0;
    if (!read_number(text, value) || value < 0) return false;
    seconds = value * unit;
    return true;
}

// One option: its name, whether it takes a value, and what it does with it.
struct OPTION {
    // Only the pointer is kept, here and in the error lambdas, so a name must outlive the table;
    // string literals do.
    const char* name;
    bool takes_value;
    // Returns false after setting the error text, which is its third argument. A flag is called
    // with an empty value.
    std::function<bool(CLIENT_OPTIONS&, const std::string&, std::string&)> apply;
};

// The pointer to member lets one lambda serve each text field. It accepts any text, even empty, so
// options that need more are checked elsewhere.
OPTION text_option(const char* name, std::string CLIENT_OPTIONS::*field) {
    return {name, true, [field](CLIENT_OPTIONS& o, const std::string& v, std::string&) {
                o.*field = v;
                return true;
            }};
}

// `minimum` itself is allowed. The error text prints it as a whole number, so a fractional minimum
// would be shown cut off.
OPTION number_option(const char* name, double CLIENT_OPTIONS::*field, double minimum) {
    return {name, true,
            [field, minimum, name](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
                double value = 0;
                if (!read_number(v, value) || value < minimum) {
                    error = std::string(name) + ": not a number of at least " +
                            std::to_string(static_cast<long long>(minimum)) + ": '" + v + "'";
                    return false;
                }
                o.*field = value;
                return true;
            }};
}

OPTION integer_option(const char* name, int CLIENT_OPTIONS::*field) {
    return {name, true, [field, name](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
                // Reading straight into the field works because read_integer writes only on
                // success. There is no range check, so negative numbers pass.
                if (!read_integer(v, o.*field)) {
                    error = std::string(name) + ": not an integer: '" + v + "'";
                    return false;
                }
                return true;
            }};
}

// An option that holds back the --at entry before it until `what` (a trickle-up variety, a
// file) was seen; repeatable.
OPTION hold_option(const char* name, std::vector<std::string> SCHEDULED_ACTION::*list,
                   const char* what) {
    return {name, true,
            [name, list, what](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
                if (o.schedule.empty()) {
                    error = std::string(name) + ": no --at entry before it to hold back";
                    return false;
                }
                if (v.empty()) {
                    error = std::string(name) + ": empty " + what;
                    return false;
                }
                (o.schedule.back().*list).push_back(v);
                return true;
            }};
}

// `value` is what the flag stores when present: true for switches such as --mmap, false for the
// "--no-" forms.
OPTION flag_option(const char* name, bool CLIENT_OPTIONS::*field, bool value) {
    return {name, false, [field, value](CLIENT_OPTIONS& o, const std::string&, std::string&) {
                o.*field = value;
                return true;
            }};
}

const std::vector<OPTION>& option_table() {
    static const std::vector<OPTION> table = {
        text_option("--slot-dir", &CLIENT_OPTIONS::slot_directory),
        flag_option("--inherit-output", &CLIENT_OPTIONS::inherit_output, true),
        flag_option("--show-log", &CLIENT_OPTIONS::show_log, true),
        {"--report", true,
         [](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
             if (v.empty()) {
                 error = "--report: empty path";
                 return false;
             }
             o.report = true;
             o.report_path = v;
             return true;
         }},
        flag_option("--no-report", &CLIENT_OPTIONS::report, false),
        integer_option("--slot", &CLIENT_OPTIONS::slot),
        text_option("--app-name", &CLIENT_OPTIONS::app_name),
        text_option("--result-name", &CLIENT_OPTIONS::result_name),
        text_option("--wu-name", &CLIENT_OPTIONS::wu_name),
        text_option("--project-dir", &CLIENT_OPTIONS::project_dir),
        text_option("--user-name", &CLIENT_OPTIONS::user_name),
        text_option("--team-name", &CLIENT_OPTIONS::team_name),
        text_option("--project-prefs", &CLIENT_OPTIONS::project_preferences_file),
        number_option("--checkpoint-period", &CLIENT_OPTIONS::checkpoint_period, 0),
        number_option("--ncpus", &CLIENT_OPTIONS::ncpus, 0),
        {"--client-pid", true,
         [](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
             o.client_pid_self = v == "self";
             if (o.client_pid_self) return true;
             if (!read_integer(v, o.client_pid) || o.client_pid < 0 ||
                 v.find_first_not_of("0123456789") != std::string::npos) {
                 error = "--client-pid: not 'self' or a process id: '" + v + "'";
                 return false;
             }
             return true;
         }},
        {"--client-version", true,
         [](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
             if (read_version(v, o)) return true;
             error = "--client-version: not MAJOR.MINOR.RELEASE: '" + v + "'";
             return false;
         }},
        flag_option("--vm-extensions-disabled", &CLIENT_OPTIONS::vm_extensions_disabled, true),
        text_option("--p-features", &CLIENT_OPTIONS::p_features),
        flag_option("--sandbox", &CLIENT_OPTIONS::using_sandbox, true),
        flag_option("--window", &CLIENT_OPTIONS::vbox_window, true),
        number_option("--fpops-est", &CLIENT_OPTIONS::rsc_fpops_est, 0),
        number_option("--memory-bound", &CLIENT_OPTIONS::rsc_memory_bound, 0),
        number_option("--disk-bound", &CLIENT_OPTIONS::rsc_disk_bound, 0),
        number_option("--wu-cpu-time", &CLIENT_OPTIONS::wu_cpu_time, 0),
        number_option("--cpu-usage-limit", &CLIENT_OPTIONS::cpu_usage_limit, 0),
        number_option("--max-bytes-sec-up", &CLIENT_OPTIONS::max_bytes_sec_up, 0),
        number_option("--max-bytes-sec-down", &CLIENT_OPTIONS::max_bytes_sec_down, 0),
        number_option("--daily-xfer-limit-mb", &CLIENT_OPTIONS::daily_xfer_limit_mb, 0),
        {"--daily-xfer-period-days", true,
         [](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
             if (!read_integer(v, o.daily_xfer_period_days) || o.daily_xfer_period_days < 0) {
                 error = "--daily-xfer-period-days: not a number of days: '" + v + "'";
                 return false;
             }
             return true;
         }},
        flag_option("--mmap", &CLIENT_OPTIONS::use_mapped_file, true),
        {"--shm-key", true,
         [](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
             // 0 is IPC_PRIVATE and -1 means the mapped file, so neither can name a segment.
             if (!read_key(v, o.shm_key) || o.shm_key == 0 || o.shm_key == -1) {
                 error =
                     "--shm-key: not a segment key (a 32-bit number, decimal or 0x hex, other "
                     "than 0 and -1): '" +
                     v + "'";
                 return false;
             }
             o.shm_key_given = true;
             return true;
         }},
        flag_option("--no-heartbeat", &CLIENT_OPTIONS::heartbeats, false),
        number_option("--wss", &CLIENT_OPTIONS::wss, 0),
        number_option("--max-wss", &CLIENT_OPTIONS::max_wss, 0),
        {"--at", true,
         [](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
             SCHEDULED_ACTION entry;
             if (!parse_scheduled_action(v, entry, error)) return false;
             o.schedule.push_back(entry);
             return true;
         }},
        hold_option("--after-trickle", &SCHEDULED_ACTION::after_trickles, "variety"),
        hold_option("--after-file", &SCHEDULED_ACTION::after_files, "path"),
        number_option("--delay-scale", &CLIENT_OPTIONS::delay_scale, 0),
        {"--max-restarts", true,
         [](CLIENT_OPTIONS& o, const std::string& v, std::string& error) {
             if (!read_integer(v, o.max_restarts) || o.max_restarts < -1) {
                 error = "--max-restarts: not a count (or -1 for no limit): '" + v + "'";
                 return false;
             }
             return true;
         }},
        number_option("--grace", &CLIENT_OPTIONS::grace_seconds, 0),
    };
    return table;
}

// Names must match exactly; abbreviations are not recognised. Returns null for an unknown name,
// which the caller reports.
const OPTION* find_option(const std::string& name) {
    for (const OPTION& option : option_table()) {
        if (name == option.name) return &option;
    }
    return nullptr;
}

}  // namespace

const char* action_name(CLIENT_ACTION action) {
    for (const ACTION_WORD& entry : ACTION_WORDS) {
        if (entry.action == action) return entry.word;
    }
    // A printable fallback instead of null lets callers use the result as text without a check.
    return "?";
}

// Reads TIME:ACTION or TIME:ACTION=VALUE. The result is built in `parsed` and copied to `entry`
// only after the last check, so a failure sets `error` and leaves `entry` alone.
bool parse_scheduled_action(const std::string& text, SCHEDULED_ACTION& entry, std::string& error) {
    size_t colon = text.find(':');
    if (colon == std::string::npos) {
        error = "--at: expected TIME:ACTION, got '" + text + "'";
        return false;
    }
    SCHEDULED_ACTION parsed;
    if (!read_seconds(text.substr(0, colon), parsed.at)) {
        error = "--at: bad time '" + text.substr(0, colon) + "' (seconds, or with s, m or h)";
        return false;
    }
    std::string word = text.substr(colon + 1);
    std::string value;
    // Needed besides `value` because "quit" and "quit=" both leave it empty, yet the second must
    // be refused.
    bool has_value = false;
    // In "30:cpu-limit=50" the colon is at 2 and the word starts as "cpu-limit=50". The "=" at 9
    // splits it into the word "cpu-limit" and the value "50".
    if (size_t equals = word.find('='); equals != std::string::npos) {
        value = word.substr(equals + 1);
        word.resize(equals);
        has_value = true;
    }
    const ACTION_WORD* found = nullptr;
    for (const ACTION_WORD& candidate : ACTION_WORDS) {
        if (word == candidate.word) found = &candidate;
    }
    if (found == nullptr) {
        error = "--at: unknown action '" + word + "'";
        return false;
    }
    parsed.action = found->action;
    bool wants_value = parsed.action == CLIENT_ACTION::cpu_limit;
    // One comparison catches both mistakes: a missing value for cpu-limit and a value given to an
    // action that takes none.
    if (wants_value != has_value) {
        error = wants_value ? "--at: cpu-limit needs a percentage, as in 30:cpu-limit=50"
                            : "--at: action '" + word + "' takes no value";
        return false;
    }
    // The short circuit keeps `value` from being read for other actions. 0 is excluded and 100
    // allowed.
    if (wants_value &&
        (!read_number(value, parsed.value) || parsed.value <= 0 || parsed.value > 100)) {
        error = "--at: cpu-limit must be above 0 and at most 100: '" + value + "'";
        return false;
    }
    entry = parsed;
    return true;
}

// Expects `options` to hold the defaults on entry, since only fields named on the command line are
// changed. Options before a failing one have already been stored when it returns an error.
PARSE_RESULT parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options,
                                  std::string& error) {
    // Copied before any parsing, program name included, so it is filled for help and errors as
    // well.
    options.command_line.assign(argv, argv + argc);
    int index = 1;
    for (; index < argc; ++index) {
        std::string word = argv[index];
        // "--" is dropped and ends the options, which allows a program whose name itself begins
        // with "--".
        if (word == "--") {
            ++index;
            break;
        }
        // Must come before the prefix test below, which would take "-h" for the program. Later
        // words are not looked at, but an error in an earlier one is reported first.
        if (word == "--help" || word == "-h") return PARSE_RESULT::help;
        // The first word without "--" is the program, so options after it, even "--help", belong
        // to the program.
        if (word.rfind("--", 0) != 0) break;
        std::string value;
        bool has_inline_value = false;
        // The split is at the first "=", so a value may contain more of them:
        // "--at=30:cpu-limit=50" gives "--at" and "30:cpu-limit=50".
        if (size_t equals = word.find('='); equals != std::string::npos) {
            value = word.substr(equals + 1);
            word.resize(equals);
            has_inline_value = true;
        }
        const OPTION* option = find_option(word);
        if (option == nullptr) {
            error = "unknown option " + word + " (see --help)";
            return PARSE_RESULT::error;
        }
        if (option->takes_value && !has_inline_value) {
            if (index + 1 >= argc) {
                error = word + " needs a value";
                return PARSE_RESULT::error;
            }
            // The next word is taken whatever it looks like, which makes "--max-restarts -1" work.
            // The increment keeps the loop from reading it again as an option.
            value = argv[++index];
        } else if (!option->takes_value && has_inline_value) {
            error = word + " takes no value";
            return PARSE_RESULT::error;
        }
        if (!option->apply(options, value, error)) return PARSE_RESULT::error;
    }
    // `index` is at the first program word here, whether the loop ended at that word or just after
    // "--".
    for (; index < argc; ++index) options.program.push_back(argv[index]);
    if (options.program.empty()) {
        error = "no program to run (see --help)";
        return PARSE_RESULT::error;
    }
    // text_option stores empty text too, so "--slot-dir=" is caught here.
    if (options.slot_directory.empty()) {
        error = "--slot-dir: empty path";
        return PARSE_RESULT::error;
    }
    if (options.use_mapped_file && options.shm_key_given) {
        error = "--shm-key and --mmap exclude each other (the mapped file has no key)";
        return PARSE_RESULT::error;
    }
    // The sort is stable so that actions due at the same time keep their command-line order: after
    // "--at 60:suspend --at 1m:resume", both at 60 seconds, suspend stays first.
    std::stable_sort(
        options.schedule.begin(), options.schedule.end(),
        [](const SCHEDULED_ACTION& a, const SCHEDULED_ACTION& b) { return a.at < b.at; });
    return PARSE_RESULT::run;
}

// The text is written by hand, defaults in parentheses included, so a change to option_table or
// ACTION_WORDS has to be repeated here. As a raw string it keeps its line breaks, and it would end
// early at a closing parenthesis followed directly by a double quote.
const char* client_usage() {
    return R"(usage: fento_client [OPTIONS] [--] PROGRAM [ARGUMENTS...]

Runs PROGRAM in a slot directory the way the FENTO client does: writes init_data.xml,
creates the shared block, sends heartbeats and control requests, prints every message the
program sends, and restarts it after a temporary exit until the job ends.

Slot and program:
  --slot-dir DIR            slot directory (created with its parents if missing;
                            default: .)
  --inherit-output          program's stdout/stderr are ours (default: appended to
                            stdout.txt and stderr.txt in the slot)
  --show-log                print each line the program adds to the slot's stderr.txt
  --report FILE             write the session report there (default: report.html in
                            the slot)
  --no-report               write no session report
init_data.xml:
  --slot N                  slot number (0)
  --app-name NAME           (vmsteward)
  --result-name NAME        (fento_client_result_0)
  --wu-name NAME            (the result name)
  --project-dir DIR         (the slot directory)
  --user-name NAME, --team-name NAME
  --project-prefs FILE      project_preferences element (or its content) from FILE
  --checkpoint-period SEC   (60)
  --ncpus N                 (1)
  --client-pid self|PID     client_pid (default self, as a real client; 0: the program
                            relies on heartbeats alone)
  --client-version M.N.R    major_version, minor_version, release (8.0.0)
  --vm-extensions-disabled  vm_extensions_disabled (acceleration failed here before)
  --p-features WORDS|host   host_info p_features (default: a host with hardware
                            virtualisation and no hypervisor; host: this CPU's flags)
  --sandbox                 using_sandbox
  --window                  vbox_window
  --fpops-est N, --memory-bound BYTES, --disk-bound BYTES, --wu-cpu-time SEC
  --cpu-usage-limit PCT     (100)
  --max-bytes-sec-up N, --max-bytes-sec-down N, --daily-xfer-limit-mb N,
  --daily-xfer-period-days N   the bandwidth preferences (0)
Shared block:
  --mmap                    the file fento_mmap_file in the slot (shm_key -1)
  --shm-key KEY             System V key to create, decimal or 0x hex, not 0 or -1
                            (default: a free one); not with --mmap
While the job runs:
  --no-heartbeat            never send <heartbeat/>
  --wss BYTES, --max-wss BYTES   sent with every heartbeat
  --at TIME:ACTION          TIME in seconds since the first start (suffix s, m or h);
                            ACTION: suspend resume quit abort reread cpu-limit=PCT
                            network-suspend network-resume heartbeat-stop
                            heartbeat-start restart kill flood-start flood-stop
                            status-stop status-start
  --after-trickle VARIETY   the --at entry before it waits, from its time on, until
                            a trickle-up of VARIETY came in since the schedule's last
                            action (repeatable; later entries wait behind it)
  --after-file PATH         the --at entry before it waits, from its time on, until
                            PATH (relative to the slot directory) exists (repeatable)
  --delay-scale F           multiply temporary-exit delays by F (1; e.g. 0.001)
  --max-restarts N          restarts after temporary exits (-1: no limit)
  --grace SEC               after SIGINT/SIGTERM, wait this long for the program to
                            quit before killing it (30)
Keyboard (when stdin is a terminal): s suspend, r resume, q quit, a abort, i reread,
  n network suspend/resume, h heartbeats off/on, k kill and restart, ? help.
Exit status: the program's last exit status (128+N after signal N), 2 on errors here.
)";
}

}  // namespace vmsteward
