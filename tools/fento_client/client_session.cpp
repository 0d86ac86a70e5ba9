/*
 * Plays the client for one program: it prepares the slot directory and the shared segment, starts
 * the program and then works in ticks until ended_ is set. A tick turns signals, keys and due
 * schedule entries into actions, shows new log lines, takes the program's messages and sends
 * heartbeats and queued requests. When a run ends, on_program_exit chooses between another run,
 * timed by restart_at_, and finish. A pid_ above 0 means a run is alive, and a restart_at_ of 0 or
 * more means one is awaited. The segment has to exist before the init data is written, because its
 * key goes in there.
 */
#include "tools/fento_client/client_session.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "lib/clock.hpp"
#include "lib/files.hpp"

namespace vmsteward {

namespace {

constexpr double TICK_SECONDS = 0.1;
constexpr double HEARTBEAT_SECONDS = 1.0;
constexpr size_t TRICKLE_READ_LIMIT = 1 << 20;
constexpr const char* TEMPORARY_EXIT_FILE = "fento_temporary_exit";
constexpr const char* FINISH_CALLED_FILE = "fento_finish_called";
constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
constexpr size_t REPORT_JOB_FILE_LIMIT = size_t{256} * 1024;

// A count rather than a flag, so that on_signals can tell a second signal from the first by
// comparing it with signals_seen_. Several signals within one tick are handled as one.
std::atomic<int> signal_count{0};
std::atomic<int> last_signal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// Only touches the two atomics, as little else is allowed inside a signal handler; on_signals does
// the work at the next tick.
void on_termination_signal(int signal_number) {
    last_signal.store(signal_number, std::memory_order_relaxed);
    signal_count.fetch_add(1, std::memory_order_relaxed);
}

// Reads at most `limit` bytes, and a longer file is cut there without an error. An empty file
// gives true with empty content; when the file cannot be opened the result is false and `content`
// is left as it was.
bool read_small_file(const std::string& path, std::string& content, size_t limit) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::string text(limit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(file.gcount()));
    content = std::move(text);
    return true;
}

bool path_exists(const std::string& path) {
    struct stat info;
    // lstat does not follow links, so a symbolic link counts as present even when its target is
    // missing.
    return lstat(path.c_str(), &info) == 0;
}

// `format` must consume exactly one double. Text beyond 63 characters is cut.
std::string number_text(double value, const char* format) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// One argument as a shell would need it to run the same command: in single quotes (a quote
// inside as '"'"'), control characters escaped so they cannot drive the terminal.
std::string quoted_argument(const std::string& word) {
    // The word it's becomes 'it'"'"'s': the quoting is closed, a quote is added within double
    // quotes, and the quoting is opened again.
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return printable(quoted + "'");
}

const char* KEY_HELP =
    "s suspend, r resume, q quit, a abort, i reread, n network suspend/resume, "
    "h heartbeats off/on, k kill and restart, ? help";

}  // namespace

// Without these handlers a Ctrl-C would end the process on the spot and leave a System V segment
// behind. SA_RESTART lets interrupted system calls that support it carry on, and with SIGPIPE
// ignored a write to a closed pipe fails with an error instead of ending the session.
void install_client_signal_handlers() {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// console_ and record_ are built from session_start_, so the class must declare it before them:
// members are initialised in the order of declaration, not of this list.
CLIENT_SESSION::CLIENT_SESSION(CLIENT_OPTIONS options)
    : options_(std::move(options)),
      session_start_(monotonic_seconds()),
      session_start_date_(wall_clock_seconds()),
      console_(session_start_),
      record_(session_start_) {
    // Copied because keys and the schedule switch heartbeats during the session.
    heartbeats_on_ = options_.heartbeats;
    if (options_.report) {
        // The listener keeps `this`, so the session object must stay where it is for as long as
        // console_ may call it.
        console_.listen([this](double now, const std::string& kind, const std::string& details) {
            record_.event(now, kind, details);
        });
    }
}

// Returns 2 when preparation failed, no run ever started or a restart could not be carried out;
// otherwise the code comes from the wait status of the last run. The steps after the loop also run
// when preparation failed halfway, so a segment made before a failed first start is still removed.
int CLIENT_SESSION::run() {
    install_client_signal_handlers();
    // The session's own times (schedule, heartbeats, grace) go by the monotonic clock, as a
    // client's should: a wall clock set back an hour would hold every request for that hour.
    bool ready = prepare() && start_run(monotonic_seconds());
    while (ready && !ended_) {
        step(monotonic_seconds());
        if (!ended_) sleep_seconds(TICK_SECONDS);
    }
    double now = monotonic_seconds();
    // The destructor would remove the segment too, but doing it here makes the removal an event
    // that comes before the report is written.
    if (segment_.segment() != nullptr) {
        segment_.remove();
        console_.event(now, "segment", "removed");
    }
    write_report(now);
    console_.restore();
    if (!ready || !program_ran_ || restart_failed_) return 2;
    return exit_code_of(final_status_);
}

// Gathers everything a run needs, in order of dependence: the absolute slot path first, then the
// facts for the init data, then the segment. A failure is shown as an event and returns false.
bool CLIENT_SESSION::prepare() {
    double now = monotonic_seconds();
    std::string error;
    std::error_code failure;
    std::filesystem::create_directories(options_.slot_directory, failure);
    if (failure) {
        console_.event(
            now, "error",
            "cannot create slot directory " + options_.slot_directory + ": " + failure.message());
        return false;
    }
    char absolute[PATH_MAX];
    // Makes the path absolute, so that file names built from it do not depend on the working
    // directory. Until this succeeds slot_path_ stays empty, which write_report checks.
    if (realpath(options_.slot_directory.c_str(), absolute) == nullptr) {
        console_.event(now, "error", "no slot directory " + options_.slot_directory);
        return false;
    }
    slot_path_ = absolute;
    carried_clock_.attach(slot_path_);
    // program[0] exists because the parser refuses a command line that names no program.
    if (!resolve_program(options_.program[0], program_path_, error)) {
        console_.event(now, "error", error);
        return false;
    }
    if (!options_.project_preferences_file.empty() &&
        !load_project_preferences(options_.project_preferences_file, facts_.project_preferences,
                                  error)) {
        console_.event(now, "error", error);
        return false;
    }
    gather_host_facts(slot_path_, facts_);
    // Reads cpu_flags, so it must follow the gathering of host facts.
    facts_.p_features = chosen_features(options_, facts_.cpu_flags);
    facts_.project_dir = options_.project_dir.empty() ? slot_path_ : options_.project_dir;
    char working[PATH_MAX];
    facts_.fento_dir = getcwd(working, sizeof working) != nullptr ? working : slot_path_;
    facts_.computation_deadline = now + 14 * 86400.0;
    facts_.client_pid = options_.client_pid_self ? static_cast<int>(getpid()) : options_.client_pid;
    bool created =
        options_.use_mapped_file
            ? segment_.create_mapped_file(slot_path_, error)
            : segment_.create_system_v(slot_path_, options_.shm_key_given, options_.shm_key, error);
    if (!created) {
        console_.event(now, "error", error);
        return false;
    }
    // Must be set before start_run renders the init data. With a mapped file the value is -1
    // instead of a System V key.
    facts_.shm_key = segment_.shm_key();
    struct stat log;
    if (stat((slot_path_ + "/stderr.txt").c_str(), &log) == 0) log_offset_ = log.st_size;
    console_.event(now, "segment",
                   options_.use_mapped_file ? "mapped file " + segment_.mapped_path()
                                            : "System V key " + std::to_string(segment_.shm_key()) +
                                                  " id " + std::to_string(segment_.segment_id()));
    // The terminal is opened last, when nothing more can fail here; run restores it at the end.
    console_.open_terminal();
    if (console_.has_keyboard()) console_.event(now, "keys", KEY_HELP);
    return true;
}

// Renders the whole file anew from options_ and facts_. A change to either reaches a running
// program only through this call followed by a reread request.
bool CLIENT_SESSION::rewrite_init_data(double now) {
    std::string error;
    if (write_init_data(slot_path_, render_init_data(options_, facts_), error)) return true;
    console_.event(now, "error", error);
    return false;
}

// The client consumes these files after each run; one left from an earlier session would be
// taken for this run's result.
void CLIENT_SESSION::remove_leftovers(double now) {
    for (const char* name : {TEMPORARY_EXIT_FILE, FINISH_CALLED_FILE}) {
        std::string path = slot_path_ + "/" + name;
        if (path_exists(path) && unlink(path.c_str()) == 0) {
            console_.event(now, "note", std::string("removed leftover ") + name);
        }
    }
}

// Serves the first start and each restart. Leftovers, init data and channels are dealt with before
// the program exists, since afterwards it could read or write them at the same time. Run state
// changes only once the start has succeeded. control_queue_ is not emptied, so requests still
// waiting go to the new run.
bool CLIENT_SESSION::start_run(double now) {
    remove_leftovers(now);
    if (!rewrite_init_data(now)) return false;
    segment_.clear_channels();
    std::vector<std::string> arguments = options_.program;
    std::string error;
    std::vector<std::string> settings;
    std::string fake_time = carried_clock_.setting_for_run(wall_clock_seconds());
    if (!fake_time.empty()) settings.push_back("FAKETIME=" + fake_time);
    pid_t pid = start_program(program_path_, arguments, slot_path_, options_.inherit_output, error,
                              settings);
    if (pid < 0) {
        console_.event(now, "error", error);
        return false;
    }
    pid_ = pid;
    program_ran_ = true;
    ++runs_;
    run_start_ = now;
    // Set once and kept across restarts: schedule times and the elapsed time count from the first
    // start, not from the current run.
    if (first_start_ < 0) first_start_ = now;
    restart_at_ = -1;
    // Makes the first heartbeat due at the next tick instead of a second later.
    next_heartbeat_ = now;
    std::string command;
    for (const std::string& word : arguments) command += " " + quoted_argument(word);
    console_.event(now, "start",
                   "run " + std::to_string(runs_) + " pid " + std::to_string(pid) + ":" + command);
    return true;
}

// Input comes first, so a request made in this tick can already be sent in it. check_program comes
// last in a live run because it may set pid_ to -1, which the calls before it should not meet.
// Signals and actions end the session directly only between runs; during a run they ask the
// program first.
void CLIENT_SESSION::step(double now) {
    on_signals(now);
    on_keyboard(now);
    run_schedule(now);
    if (options_.show_log || options_.report) show_new_log_lines(now);
    if (pid_ > 0) {
        take_messages(now);
        send_heartbeat(now);
        send_control(now);
        send_flood(now);
        check_program(now);
    } else if (restart_at_ >= 0 && now >= restart_at_ && !ended_) {
        // A restart that fails ends the session, and restart_failed_ turns the result into 2
        // although earlier runs had a status.
        if (!start_run(now)) {
            restart_failed_ = true;
            ended_ = true;
        }
    }
    if (!ended_) show_live_line(now);
}

// Between runs a signal ends the session. During a run the first one asks the program to quit and
// sets a deadline; a later one moves that deadline to now. With 10 seconds of grace, a signal at
// 100 sets it to 110, and another at 103 makes check_program kill in that same tick.
void CLIENT_SESSION::on_signals(double now) {
    int count = signal_count.load(std::memory_order_relaxed);
    if (count == signals_seen_) return;
    signals_seen_ = count;
    const char* name = strsignal(last_signal.load(std::memory_order_relaxed));
    if (pid_ <= 0) {
        console_.event(now, "signal", std::string(name) + ": ending the session");
        finish(final_status_, now);
        return;
    }
    if (!shutting_down_) {
        shutting_down_ = true;
        kill_deadline_ = now + options_.grace_seconds;
        console_.event(now, "signal",
                       std::string(name) + ": asking the program to quit; killing it in " +
                           number_text(options_.grace_seconds, "%g") + " s or at the next signal");
        queue_control(CONTROL_QUIT);
        return;
    }
    kill_deadline_ = now;
}

// Handles all keys waiting at this tick, until read_key returns a negative value. It stops as soon
// as a key has ended the session, so keys typed after that have no effect.
void CLIENT_SESSION::on_keyboard(double now) {
    for (int key = console_.read_key(); key >= 0 && !ended_; key = console_.read_key()) {
        switch (key) {
            case 's':
                apply(CLIENT_ACTION::suspend, 0, "key", now);
                break;
            case 'r':
                apply(CLIENT_ACTION::resume, 0, "key", now);
                break;
            case 'q':
                apply(CLIENT_ACTION::quit, 0, "key", now);
                break;
            case 'a':
                apply(CLIENT_ACTION::abort, 0, "key", now);
                break;
            case 'i':
                apply(CLIENT_ACTION::reread, 0, "key", now);
                break;
            case 'n':
                apply(network_suspended_ ? CLIENT_ACTION::network_resume
                                         : CLIENT_ACTION::network_suspend,
                      0, "key", now);
                break;
            case 'h':
                apply(
                    heartbeats_on_ ? CLIENT_ACTION::heartbeat_stop : CLIENT_ACTION::heartbeat_start,
                    0, "key", now);
                break;
            case 'k':
                apply(CLIENT_ACTION::kill, 0, "key", now);
                break;
            case '?':
                console_.event(now, "keys", KEY_HELP);
                break;
            default:
                break;
        }
    }
}

// Runs entries strictly in sorted order. One that is due but still waits for a trickle or file
// also holds back everything behind it: if the entry at 130 waits for a trickle, a quit at 140
// waits as well.
void CLIENT_SESSION::run_schedule(double now) {
    // Schedule times have no starting point before the first run.
    if (first_start_ < 0) return;
    while (next_action_ < options_.schedule.size() &&
           now - first_start_ >= options_.schedule[next_action_].at) {
        const SCHEDULED_ACTION& entry = options_.schedule[next_action_];
        for (const std::string& variety : entry.after_trickles) {
            if (std::find(trickles_since_action_.begin(), trickles_since_action_.end(), variety) ==
                trickles_since_action_.end()) {
                return;
            }
        }
        for (const std::string& file : entry.after_files) {
            // file[0] is valid because the parser refuses an empty path. A relative name is looked
            // up in the slot directory.
            std::string path = file[0] == '/' ? file : options_.slot_directory + "/" + file;
            if (access(path.c_str(), F_OK) != 0) return;
        }
        ++next_action_;
        // Starts the collection afresh, so a trickle that released one entry cannot release the
        // next one too.
        trickles_since_action_.clear();
        apply(entry.action, entry.value, "schedule", now);
        if (ended_) return;
    }
}

// Keys and schedule meet here. Flags change at once, while anything the program must be told goes
// through queue_control and arrives when the channel is free. Between runs, requests other than
// quit and abort may still be queued and are then delivered to the next run.
void CLIENT_SESSION::apply(CLIENT_ACTION action, double value, const char* source, double now) {
    std::string what = action_name(action);
    if (action == CLIENT_ACTION::cpu_limit) what += "=" + number_text(value, "%g");
    console_.event(now, "action", what + " (" + source + ")");
    // Between runs there is no program to ask: quitting or aborting then ends the session.
    if (pid_ <= 0 && (action == CLIENT_ACTION::quit || action == CLIENT_ACTION::abort)) {
        console_.event(now, "note", "no program running: ending the session");
        finish(final_status_, now);
        return;
    }
    switch (action) {
        case CLIENT_ACTION::suspend:
            // Remembered for the live line and for stop_flood, which repeats the wanted state.
            suspended_ = true;
            queue_control(CONTROL_SUSPEND);
            break;
        case CLIENT_ACTION::resume:
            suspended_ = false;
            queue_control(CONTROL_RESUME);
            break;
        case CLIENT_ACTION::quit:
            // Tells on_program_exit not to start the program again, even if it leaves a temporary
            // exit file.
            quit_sent_ = true;
            queue_control(CONTROL_QUIT);
            break;
        case CLIENT_ACTION::abort:
            queue_control(CONTROL_ABORT);
            break;
        case CLIENT_ACTION::cpu_limit:
            // The limit is stored in options_ first, so that the file rendered by the case below
            // already contains it.
            options_.cpu_usage_limit = value;
            [[fallthrough]];
        case CLIENT_ACTION::reread:
            // The program is told to reread only when the new file was written.
            if (rewrite_init_data(now)) queue_control(CONTROL_REREAD_APP_INFO);
            break;
        case CLIENT_ACTION::network_suspend:
            // No request is queued for this: the program learns of it from the next heartbeat,
            // which carries the flag. Resuming sends a request as well.
            network_suspended_ = true;
            break;
        case CLIENT_ACTION::network_resume:
            network_suspended_ = false;
            queue_control(CONTROL_NETWORK_AVAILABLE);
            break;
        case CLIENT_ACTION::heartbeat_stop:
            heartbeats_on_ = false;
            break;
        case CLIENT_ACTION::heartbeat_start:
            heartbeats_on_ = true;
            next_heartbeat_ = now;
            break;
        case CLIENT_ACTION::restart:
            // During a run this asks for a quit and has on_program_exit start again. While a
            // restart is awaited, the wait is cut short and the run starts within the same tick.
            if (pid_ > 0) {
                restart_requested_ = true;
                queue_control(CONTROL_QUIT);
            } else if (restart_at_ >= 0) {
                restart_at_ = now;
            }
            break;
        case CLIENT_ACTION::flood_start:
            flooding_ = true;
            break;
        case CLIENT_ACTION::flood_stop:
            stop_flood(now);
            break;
        case CLIENT_ACTION::status_stop:
            reading_status_ = false;
            break;
        case CLIENT_ACTION::status_start:
            reading_status_ = true;
            break;
        case CLIENT_ACTION::kill:
            // Only the program's own process gets the signal here, not its group. kill_restart_
            // then turns the exit into an immediate restart instead of the end of the session.
            if (pid_ > 0 && kill(pid_, SIGKILL) == 0) {
                kill_restart_ = true;
            } else {
                console_.event(now, "note", "no program running to kill");
            }
            break;
    }
}

// The control channel holds one message at a time; requests wait here in their order until
// the program has taken the one before.
void CLIENT_SESSION::queue_control(const char* message) {
    control_queue_.push_back(message);
}

void CLIENT_SESSION::send_control(double now) {
    SHARED_SEGMENT* shared = segment_.segment();
    if (control_queue_.empty() || shared == nullptr) return;
    // A refused send means the last message has not been taken yet. The request stays at the front
    // and is tried again at the next tick, so none is lost and at most one goes out per tick.
    if (!shared->control.send(control_queue_.front().c_str())) return;
    console_.event(now, "sent", control_queue_.front());
    control_queue_.pop_front();
}

namespace {

// What a broken or hostile client may put in the control channel, one per tick: requests that
// contradict each other, near misses, bytes that are no text, an empty and a full-length
// message. Quit and abort are left out: they are final, and the flood is meant to be survived.
std::vector<std::string> flood_messages() {
    // Suspended for the first half of each round, so that a loop reading the flag once a
    // second sees both states.
    return {CONTROL_SUSPEND,
            "<suspend/ >",
            "<quit",
            CONTROL_REREAD_APP_INFO,
            "\x01\xfe\xff<<>>&amp;&#0;",
            "",
            std::string(MESSAGE_TEXT_SIZE - 1, 'x'),
            CONTROL_RESUME,
            CONTROL_NETWORK_AVAILABLE,
            std::string(CONTROL_SUSPEND) + CONTROL_RESUME,
            "<abort >",
            std::string(CONTROL_RESUME) + CONTROL_SUSPEND,
            "\xc3\x28\xa0\xa1",
            "<resume/>garbage<resume/>"};
}

}  // namespace

// A flood message goes only into an empty channel, behind every queued request, so the
// client's real requests still arrive in their order.
void CLIENT_SESSION::send_flood(double) {
    SHARED_SEGMENT* shared = segment_.segment();
    if (!flooding_ || !control_queue_.empty() || shared == nullptr) return;
    static const std::vector<std::string> messages = flood_messages();
    // flood_sent_ grows only after a successful send, so no message in the list is skipped. The
    // list has 14 entries; when 14 have been sent, the index is 0 again and a new round begins.
    if (!shared->control.send(messages[flood_sent_ % messages.size()].c_str())) return;
    ++flood_sent_;
}

// Ends the flood and says once more what the client wants: the flood's last word may have
// been a suspend or a resume.
void CLIENT_SESSION::stop_flood(double now) {
    // Stopping when no flood is on must not queue a suspend or resume that nobody asked for.
    if (!flooding_) return;
    flooding_ = false;
    console_.event(now, "sent", "flood of " + std::to_string(flood_sent_) + " control messages");
    flood_sent_ = 0;
    queue_control(suspended_ ? CONTROL_SUSPEND : CONTROL_RESUME);
}

void CLIENT_SESSION::send_heartbeat(double now) {
    SHARED_SEGMENT* shared = segment_.segment();
    if (shared == nullptr || now < next_heartbeat_) return;
    // Counted from now and not from the missed due time, so a late tick is not followed by a
    // burst. The time moves on even if the channel is full or the message turns out empty.
    next_heartbeat_ = now + HEARTBEAT_SECONDS;
    std::string message =
        heartbeat_message(heartbeats_on_, options_.wss, options_.max_wss, network_suspended_);
    // A heartbeat the program has not taken yet is not replaced: it still proves the client
    // alive, and the next second brings a fresh one.
    if (!message.empty()) shared->heartbeat.send(message.c_str());
}

// Takes at most one message from each channel per tick. on_program_exit calls it once more, since
// the segment still holds what the program sent last.
void CLIENT_SESSION::take_messages(double now) {
    SHARED_SEGMENT* shared = segment_.segment();
    if (shared == nullptr) return;
    char buffer[MESSAGE_CHANNEL_SIZE];
    // With reading_status_ off, receive is not called at all, so the message stays in the channel
    // as it would with a client that has stopped reading.
    if (reading_status_ && shared->status.receive(buffer)) {
        STATUS_VALUES values;
        // A message that cannot be parsed is still shown, but the last good values stay for the
        // live line and the summary.
        if (parse_status_message(buffer, values)) last_status_ = values;
        console_.event(now, "status", describe_elements(buffer));
    }
    // The channel only announces the trickle; its content is read from trickle_up.xml in the slot.
    if (shared->trickle_up.receive(buffer)) {
        std::string content;
        bool found =
            read_small_file(slot_path_ + "/" + TRICKLE_UP_FILE, content, TRICKLE_READ_LIMIT);
        console_.event(now, "trickle_up",
                       found ? describe_trickle_file(content)
                             : "notice " + printable(buffer) + " but no trickle_up.xml");
        // run_schedule compares these entries with the trickles a scheduled action waits for.
        if (found) trickles_since_action_.push_back(trickle_variety(content));
    }
    if (shared->graphics_addr.receive(buffer)) {
        std::string text = buffer;
        std::string kind = "graphics_addr";
        std::string details = printable(text);
        for (const char* name : {"web_graphics_url", "remote_desktop_addr"}) {
            std::string open = std::string("<") + name + ">";
            std::string close = std::string("</") + name + ">";
            // The length test comes before the subtraction. It makes sure the opening and closing
            // parts do not overlap and that the length of the text between them cannot wrap below
            // zero.
            if (text.rfind(open, 0) == 0 && text.size() >= open.size() + close.size() &&
                text.compare(text.size() - close.size(), close.size(), close) == 0) {
                kind = name;
                details =
                    printable(text.substr(open.size(), text.size() - open.size() - close.size()));
            }
        }
        console_.event(now, kind, details);
    }
}

void CLIENT_SESSION::check_program(double now) {
    if (kill_deadline_ >= 0 && now >= kill_deadline_) {
        console_.event(now, "kill", "program did not quit; SIGKILL to its process group");
        // The negative number addresses a whole process group, so the program must lead its own
        // group for this to reach it and its children. Clearing the deadline afterwards keeps the
        // signal from being sent again at each tick.
        kill(-pid_, SIGKILL);
        kill_deadline_ = -1;
    }
    int status = 0;
    // WNOHANG returns 0 while the program still runs, so the loop is not held up. An interrupted
    // call is simply repeated at the next tick; after any other error no status can be expected
    // and the session ends.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
        on_program_exit(status, now);
    } else if (done < 0 && errno != EINTR) {
        console_.event(now, "error", std::string("waitpid: ") + strerror(errno));
        finish(final_status_, now);
    }
}

// Collects the last messages and log lines, then decides what follows. A restart asked for by the
// user comes first and happens at once. Otherwise the program runs again only if it left a
// temporary exit file, ended with code 0, nobody asked it to quit and the restart limit is not
// reached. Anything else leads to finish.
void CLIENT_SESSION::on_program_exit(int status, double now) {
    // What the program sent and logged last (its final status report) is still there.
    take_messages(now);
    if (options_.show_log || options_.report) show_new_log_lines(now);
    // From here on the session counts as between runs, and actions no longer reach for the old
    // process.
    pid_ = -1;
    carried_clock_.run_ended(wall_clock_seconds());
    final_status_ = status;
    console_.event(now, "exit",
                   "run " + std::to_string(runs_) + ": " + describe_wait_status(status) +
                       " after " + number_text(now - run_start_, "%.1f") + " s");
    std::string path = slot_path_ + "/" + TEMPORARY_EXIT_FILE;
    std::string content;
    bool temporary = read_small_file(path, content, 4096);
    TEMPORARY_EXIT request;
    if (temporary) {
        bool valid = parse_temporary_exit(content, request);
        console_.event(now, "temporary_exit",
                       "delay=" + std::to_string(request.delay) + (valid ? "" : " (unreadable)") +
                           " reason=" + printable(request.reason) +
                           " notice=" + (request.notice ? "yes" : "no"));
        // The request is used up. Left in place, it would be reported as a leftover by the next
        // start_run.
        unlink(path.c_str());
    }
    // A real client counts a program that ends with neither file as one that ended without
    // finishing, whatever its exit status.
    if (!temporary && !path_exists(slot_path_ + "/" + FINISH_CALLED_FILE)) {
        console_.event(now, "note",
                       "run " + std::to_string(runs_) +
                           " ended without finishing (no fento_finish_called, no "
                           "fento_temporary_exit)");
    }
    if (kill_restart_ || restart_requested_) {
        kill_restart_ = restart_requested_ = false;
        quit_sent_ = false;
        // A quit the old run never took would otherwise stop the new one at once. Other waiting
        // requests are kept for it.
        std::erase(control_queue_, std::string(CONTROL_QUIT));
        restart_at_ = now;
        console_.event(now, "restart", "now, as asked");
        return;
    }
    bool normal_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A temporary exit file alone is not enough: with exit code 1 or death by a signal the session
    // ends with that status.
    if (!temporary || !normal_exit || shutting_down_ || quit_sent_) {
        if (temporary && (shutting_down_ || quit_sent_)) {
            console_.event(now, "restart", "no: the program was asked to quit");
        }
        finish(status, now);
        return;
    }
    // A negative limit means no limit. With 2, the third temporary exit ends the session.
    // restarts_ does not include restarts asked for by key or schedule.
    if (options_.max_restarts >= 0 && restarts_ >= options_.max_restarts) {
        console_.event(now, "restart",
                       "no: --max-restarts " + std::to_string(options_.max_restarts) + " reached");
        finish(status, now);
        return;
    }
    ++restarts_;
    // A delay of 300 with a scale of 0.01 waits 3 seconds. Zero or less starts the program at the
    // next tick.
    double wait = request.delay > 0 ? request.delay * options_.delay_scale : 0;
    restart_at_ = now + wait;
    console_.event(
        now, "restart",
        "in " + number_text(wait, "%g") + " s (delay " + std::to_string(request.delay) + " s)");
}

// Sets ended_, which stops the loop in run, and keeps the status from which run derives its
// result. If no run ever started there is nothing to sum up, and first_start_ would not be a valid
// time.
void CLIENT_SESSION::finish(int status, double now) {
    ended_ = true;
    restart_at_ = -1;
    final_status_ = status;
    if (!program_ran_) return;
    bool finish_called = path_exists(slot_path_ + "/" + FINISH_CALLED_FILE);
    std::string summary =
        describe_wait_status(status) + "; fento_finish_called " +
        (finish_called ? "present" : "absent") + "; runs " + std::to_string(runs_) + "; elapsed " +
        number_text(now - first_start_, "%.1f") + " s; cpu " +
        number_text(last_status_.current_cpu_time, "%.1f") + " s; fraction " +
        number_text(last_status_.fraction_done, "%.4f") + "; log " + slot_path_ + "/stderr.txt";
    console_.event(now, "job ended", summary);
}

// The log is followed from where it stood when the session began (earlier sessions' lines
// are not shown again). A log that shrank was replaced and is read from its start. Everything
// added since the last look is shown, a chunk at a time: a log that grows faster than a chunk
// a tick (a flooding guest on a loaded machine) is never left behind, and its last lines are
// shown before the job's end.
void CLIENT_SESSION::show_new_log_lines(double now) {
    std::string path = slot_path_ + "/stderr.txt";
    struct stat info;
    // A missing log counts as size 0, so after earlier output it is treated like one that shrank
    // and is read from the start when it reappears.
    long long size = stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
    if (size < log_offset_) {
        log_offset_ = 0;
        log_partial_.clear();
    }
    if (size == log_offset_) return;
    std::ifstream file(path, std::ios::binary);
    file.seekg(log_offset_);
    std::string chunk;
    while (log_offset_ < size) {
        // Reads at most 65536 bytes at a time: 150000 new bytes come as 65536, 65536 and 18928.
        chunk.assign(static_cast<size_t>(std::min<long long>(size - log_offset_, 1 << 16)), '\0');
        file.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<size_t>(file.gcount()));
        // Nothing came although the size promised more, for example because the file was cut
        // meanwhile. Leaving the loop avoids spinning; the next tick looks again.
        if (chunk.empty()) break;
        log_offset_ += static_cast<long long>(chunk.size());
        // A line may be split between two chunks or two ticks. Its first part waits in
        // log_partial_ until the newline arrives.
        log_partial_ += chunk;
        size_t shown = 0;
        for (size_t end = log_partial_.find('\n'); end != std::string::npos;
             shown = end + 1, end = log_partial_.find('\n', shown)) {
            std::string line = printable(log_partial_.substr(shown, end - shown));
            if (options_.report) record_.log_line(now, line);
            if (options_.show_log) console_.event(now, "log", line);
        }
        // Removes all shown lines in one go, which spares moving the rest of the text once per
        // line.
        log_partial_.erase(0, shown);
    }
}

// Drawn from what the session recorded, once the program has gone: it never holds up the job.
void CLIENT_SESSION::write_report(double now) {
    // An empty slot_path_ means preparation failed before the directory was resolved, so there is
    // no slot to report on.
    if (!options_.report || slot_path_.empty()) return;
    record_.end(now);
    REPORT_SETTINGS settings;
    settings.slot = slot_path_;
    for (const std::string& word : options_.command_line) {
        settings.command_line += (settings.command_line.empty() ? "" : " ") + quoted_argument(word);
    }
    settings.client_values = report_values(options_);
    settings.job_file_found =
        read_small_file(slot_path_ + "/vbox_job.xml", settings.job_file, REPORT_JOB_FILE_LIMIT);
    settings.finish_called = path_exists(slot_path_ + "/" + FINISH_CALLED_FILE);
    // The wall clock time taken at construction, since the monotonic clock gives no calendar date.
    settings.started_at = session_start_date_;
    std::string path =
        options_.report_path.empty() ? slot_path_ + "/report.html" : options_.report_path;
    // An earlier session's report stays, under a numbered name; when it cannot be kept, it is
    // not replaced either.
    int kept = keep_earlier_report(path, settings.earlier_reports);
    // When the earlier report could not be kept, the new one is not even rendered, and `kept`
    // serves as the result.
    int result =
        kept != 0 ? kept : replace_file(path.c_str(), render_session_report(record_, settings));
    console_.event(now, result == 0 ? "report" : "error",
                   result == 0 ? path
                   : kept != 0
                       ? "cannot keep the earlier report " + path + " (" + std::strerror(kept) +
                             "); the new one is not written"
                       : "cannot write the report " + path + " (" + std::to_string(result) + ")");
}

// Shows the figures of the last status that could be parsed: a fraction of 0.1234 appears as
// 12.34% done. While a restart is awaited it counts down to it, and in any other case an empty
// line is passed on.
void CLIENT_SESSION::show_live_line(double now) {
    std::string line;
    if (pid_ > 0) {
        line = "run " + std::to_string(runs_) + " | " +
               number_text(last_status_.fraction_done * 100, "%.2f") + "% done | cpu " +
               clock_text(last_status_.current_cpu_time) + " | elapsed " +
               clock_text(now - first_start_);
        if (suspended_) line += " | suspended";
        if (network_suspended_) line += " | network suspended";
        if (!heartbeats_on_) line += " | no heartbeats";
    } else if (restart_at_ >= 0) {
        line = "waiting " + clock_text(restart_at_ - now) + " to start run " +
               std::to_string(runs_ + 1) + " (q ends the session)";
    }
    console_.live(line);
}

}  // namespace vmsteward
