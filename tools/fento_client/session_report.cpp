/*
 * Keeps a record of one client session and renders it as a single HTML page with inline SVG. The
 * caller feeds SESSION_RECORD through event() and log_line() as things happen and calls end()
 * last; both work on the newest run, runs_.back(). Log lines drive two small state machines,
 * block_ for a failed command's report and note_ for a note of several lines, so their order
 * matters. render_session_report() then reads the finished record: headline() explains the ending,
 * timeline() and curves() draw it. keep_earlier_report() is separate and gives an older report a
 * numbered second name.
 */
#include "tools/fento_client/session_report.hpp"

#include "tools/fento_client/init_data_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vmsteward {

namespace {

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool digits(const std::string& text, size_t from, size_t count) {
    // A text that is too short gives false rather than a read past its end. own_text() relies on
    // this: a successful call also proves that the characters up to from + count exist.
    if (from + count > text.size()) return false;
    for (size_t i = from; i < from + count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

// vmsteward's own time-stamped line: "2026-12-22 08:40:06 (10190): TEXT", or "08:40:06
// (10190): TEXT" as fento_finish writes it. Sets `text` (empty for a prefix alone on its line).
// Anything else (a command's output, a note's body, a dumped log) is not vmsteward's own line.
bool own_text(const std::string& line, std::string& text) {
    size_t at = 0;
    if (digits(line, 0, 4) && line.size() > 10 && line[4] == '-' && line[7] == '-' &&
        line[10] == ' ' && digits(line, 5, 2) && digits(line, 8, 2)) {
        at = 11;
    }
    // The digit checks come first because they prove that the line reaches at + 8. The two colons
    // can then be indexed, and compare() gets a position within the string, without which it would
    // throw.
    if (!(digits(line, at, 2) && digits(line, at + 3, 2) && digits(line, at + 6, 2) &&
          line[at + 2] == ':' && line[at + 5] == ':' && line.compare(at + 8, 2, " (") == 0)) {
        return false;
    }
    // For "08:40:06 (10190): TEXT" at is 0, pid is 10, close stops at 15 on the bracket, from is
    // 17 and the text starts at 18. With a date in front at is 11 and the rest shifts by as much.
    size_t pid = at + 10, close = pid;
    while (close < line.size() && std::isdigit(static_cast<unsigned char>(line[close]))) ++close;
    if (close == pid || line.compare(close, 2, "):") != 0) return false;
    size_t from = close + 2;
    // One space after the prefix is dropped and further ones stay in the text. own_line() needs
    // them to recognise the indented lines of a note.
    if (from < line.size() && line[from] != ' ') return false;
    text = from < line.size() ? line.substr(from + 1) : "";
    return true;
}

// Lines that tear the VM down, drop a replaced snapshot or say an old log was read: they are how
// every run ends, never why it ended.
bool tear_down_line(const std::string& text) {
    for (const char* line :
         {"Powering off VM.", "Successfully powered off VM.", "Deregistering VM.",
          "Restoring VM Process priority.", "Deleting stale snapshot.",
          "Status Report: virtualbox/vboxheadless is no longer running."}) {
        if (text == line) return true;
    }
    return starts_with(text, "Removing ") || starts_with(text, "WARNING: Stale VirtualBox ");
}

std::string trimmed(const std::string& text) {
    // Tabs and spaces count as blank here. For a text of nothing else find_first_not_of() returns
    // npos, which the return below turns into an empty string.
    size_t from = text.find_first_not_of(" \t");
    size_t to = text.find_last_not_of(" \t");
    return from == std::string::npos ? "" : text.substr(from, to - from + 1);
}

// The text between `open` and the next `close` after it, or "".
std::string between(const std::string& text, const std::string& open, const std::string& close) {
    size_t from = text.find(open);
    if (from == std::string::npos) return "";
    from += open.size();
    size_t to = text.find(close, from);
    return to == std::string::npos ? "" : text.substr(from, to - from);
}

// A value of a status line "name=value name=value ...".
bool field(const std::string& details, const std::string& name, double& value) {
    std::string key = name + "=";
    for (size_t at = details.find(key); at != std::string::npos; at = details.find(key, at + 1)) {
        // The name has to stand at the start or after a space. Looking for "cpu_time" in
        // "current_cpu_time=5 cpu_time=7" skips the first match and gives 7.
        if (at != 0 && details[at - 1] != ' ') continue;
        char* end = nullptr;
        double parsed = std::strtod(details.c_str() + at + key.size(), &end);
        // When no finite number follows the name, value stays as the caller set it. sample()
        // depends on that for its zero defaults.
        if (end == details.c_str() + at + key.size() || !std::isfinite(parsed)) return false;
        value = parsed;
        return true;
    }
    return false;
}

void keep_last(std::deque<std::string>& lines, const std::string& line, size_t limit) {
    lines.push_back(line);
    while (lines.size() > limit) lines.pop_front();
}

}  // namespace

double SESSION_RECORD::since_start(double now) {
    // A time before the start counts as 0, and duration_ only grows. The length of the session is
    // therefore the latest time seen in an event, a log line or end(), even if the clock steps
    // back.
    double at = std::max(0.0, now - start_);
    duration_ = std::max(duration_, at);
    return at;
}

void SESSION_RECORD::mark(double at, const std::string& kind, const std::string& details) {
    // Once the list is full, new events are counted but not stored, so the page shows the
    // beginning of a very long session and says how many are left out. The runs are updated
    // separately and go on past this limit.
    if (events_.size() >= EVENT_LIMIT) {
        ++events_left_out_;
        return;
    }
    events_.push_back({at, kind, details});
}

void SESSION_RECORD::event(double now, const std::string& kind, const std::string& details) {
    double at = since_start(now);
    // Status reports go to the curves and are not stored as events, so they do not use up
    // EVENT_LIMIT.
    if (kind == "status") {
        sample(at, details);
    } else if (kind == "start") {
        PROGRAM_RUN run;
        run.number = static_cast<int>(runs_.size()) + 1;
        run.start = at;
        // Has to come before the new run is added: an open failure report belongs to the previous
        // run, and close_failure_block() writes to runs_.back().
        close_failure_block();
        runs_.push_back(run);
        recent_lines_.clear();
        note_ = NOTE::none;
        mark(at, kind, details);
    } else if (kind == "exit") {
        program_exit(at, details);
    } else if (kind == "temporary_exit" || kind == "restart" || kind == "note") {
        // These kinds describe a run that is over, so the exit event has to arrive first. While
        // the run is still going its end is negative, and then the event is listed but changes no
        // run.
        if (!runs_.empty() && runs_.back().end >= 0) {
            PROGRAM_RUN& run = runs_.back();
            if (kind == "temporary_exit") run.temporary = details;
            if (kind == "note" && has(details, "ended without finishing")) run.unfinished = true;
            if (kind == "restart" && starts_with(details, "in ")) {
                // The number follows the three characters of "in ": an event at 100 with "in 30 s"
                // gives 130. Text that is no number counts as 0, and so does a negative delay.
                run.restart_at = at + std::max(0.0, std::strtod(details.c_str() + 3, nullptr));
            }
        }
        mark(at, kind, details);
    } else if (kind == "job ended") {
        ending_ = details;
        // Stored as "end", a kind that MARK_STYLES does not list, so it appears in the events
        // table but gets no mark on the timeline.
        mark(at, "end", details);
    } else if (kind == "action") {
        std::string word = details.substr(0, details.find(' '));
        // A request counts for a run only while that run is going. One that arrives between two
        // runs is listed as an event and explains no exit.
        if (!runs_.empty() && runs_.back().end < 0) {
            if (word == "quit" || word == "restart") runs_.back().asked_to_quit = true;
            if (word == "abort") runs_.back().asked_to_abort = true;
        }
        mark(at, kind, details);
    } else if (kind == "trickle_up" || kind == "web_graphics_url" ||
               kind == "remote_desktop_addr" || kind == "graphics_addr" || kind == "signal" ||
               kind == "kill" || kind == "error") {
        mark(at, kind, details);
    }
}

void SESSION_RECORD::sample(double at, const std::string& details) {
    STATUS_SAMPLE values{at, 0, 0, 0, static_cast<int>(runs_.size())};
    // A status without a usable CPU time is dropped as a whole. The other two values are optional
    // and stay 0 when absent.
    if (!field(details, "current_cpu_time", values.cpu)) return;
    field(details, "checkpoint_cpu_time", values.checkpoint_cpu);
    field(details, "fraction_done", values.fraction);
    last_status_ = values;
    has_status_ = true;
    // last_status_ is set above, before this check, so the newest values are known even when the
    // status is not kept as a sample. curves() adds them as the final point.
    if (statuses_seen_++ % sample_stride_ != 0) return;
    if (samples_.size() >= SAMPLE_LIMIT) {
        // Every other sample goes, and from now on only every other status is kept.
        std::vector<STATUS_SAMPLE> halved;
        // Thinning bounds the memory while the samples still span the whole session. With a limit
        // of 4, statuses 0 to 3 would shrink to 0 and 2, status 4 is added, and the doubled stride
        // then takes 6, 8 and so on, evenly spaced.
        halved.reserve(SAMPLE_LIMIT / 2 + 1);
        for (size_t i = 0; i < samples_.size(); i += 2) halved.push_back(samples_[i]);
        samples_ = std::move(halved);
        sample_stride_ *= 2;
    }
    samples_.push_back(values);
}

void SESSION_RECORD::program_exit(double at, const std::string& details) {
    mark(at, "exit", details);
    // The log may end in the middle of a failed command's report. It is completed here, so the
    // run's cause is settled when the run ends.
    close_failure_block();
    note_ = NOTE::none;
    if (runs_.empty()) return;
    PROGRAM_RUN& run = runs_.back();
    run.end = at;
    std::string text = details.substr(std::min(details.size(), details.find(": ") + 2));
    // Cuts off how long the run took: "exit status 0 after 12 s" becomes "exit status 0".
    // timeline() compares the result with exactly that text to call a run finished.
    size_t after = text.rfind(" after ");
    run.exit_text = after == std::string::npos ? text : text.substr(0, after);
    // A run that called fento_finish had its last lines copied at that moment by own_line().
    // Copying again would replace them with what was logged during the exit.
    if (!run.called_finish) run.last_lines.assign(recent_lines_.begin(), recent_lines_.end());
}

void SESSION_RECORD::log_line(double now, const std::string& line) {
    double at = since_start(now);
    std::string text;
    if (own_text(line, text)) {
        own_line(at, line, text);
    } else {
        other_line(line);
    }
}

// What vmsteward said last about the job, as long as it has not called fento_finish.
void SESSION_RECORD::say(PROGRAM_RUN& run, const std::string& text) {
    // From the call of fento_finish on, the last word is frozen, so messages logged while the
    // program winds down do not hide the reason it gave.
    if (run.called_finish) return;
    constexpr size_t LIMIT = 600;
    run.last_word = text.substr(0, LIMIT);
}

void SESSION_RECORD::own_line(double at, const std::string& line, const std::string& text) {
    // A stamped line cannot belong to the body of a command's report, so it ends a report that is
    // still being read.
    close_failure_block();
    PROGRAM_RUN* run = runs_.empty() ? nullptr : &runs_.back();
    // A note is one statement: "NOTE: ..." and the indented lines after it, or a prefix alone
    // followed by the note's lines without one.
    bool note_begins = note_ == NOTE::fresh;
    // This and note_begins look at the state the previous line left, so both must be worked out
    // before note_ is assigned below.
    bool continues_note =
        note_ != NOTE::none && !text.empty() && (text[0] == ' ' || text[0] == '\t');
    // A prefix alone makes the note fresh, meaning its text is still to come. "NOTE:" or an
    // indented continuation makes it open, and any other stamped line ends it.
    note_ = text.empty()                                   ? NOTE::fresh
            : starts_with(text, "NOTE:") || continues_note ? NOTE::open
                                                           : NOTE::none;
    if (has(text, "called fento_finish(")) {
        // The first call counts. A later one is marked on the timeline but changes neither the
        // status nor the saved lines.
        if (run != nullptr && !run->called_finish) {
            run->last_lines.assign(recent_lines_.begin(), recent_lines_.end());
            run->finish_status =
                static_cast<int>(std::strtol(text.c_str() + text.find('(') + 1, nullptr, 10));
            run->called_finish = true;
        }
        mark(at, run != nullptr && run->finish_status != 0 ? "finish_failed" : "finish", text);
        return;
    }
    if (starts_with(text, "Guest Log:")) {
        // The guest's output has its own short list. Returning here keeps it out of the program's
        // recent lines and its last word.
        keep_last(guest_lines_, line, GUEST_LINES);
        return;
    }
    if (has(text, "VM state change detected.")) {
        // Takes the new state from the quotes: "new = 'paused'" gives paused. If the pattern is
        // missing the details are empty, which timeline() shows as unknown.
        mark(at, "vm_state", between(text, "new = '", "'"));
    } else if (text == "Starting VM.") {
        mark(at, "vm_state", "starting");
    } else if (text == "Successfully powered off VM.") {
        mark(at, "vm_state", "poweroff");
    } else if (text == "VM failed to start.") {
        mark(at, "vm_failed", text);
    } else if (text == "Creating new snapshot for VM.") {
        mark(at, "checkpoint_begin", text);
    } else if (text == "Checkpoint completed.") {
        mark(at, "checkpoint", text);
    } else if (text == "Restore from previously saved snapshot.") {
        mark(at, "restore_begin", text);
    } else if (text == "Restore completed.") {
        mark(at, "restore", text);
    } else if (text == "Enabling network access for VM.") {
        mark(at, "network_enable", text);
    } else if (text == "Disabling network access for VM.") {
        mark(at, "network_disable", text);
    } else if (starts_with(text, "Error in ") && has(text, " for VM: ")) {
        mark(at, "command_error", text);
        // A run keeps its first failure, since later errors often follow from it. Errors logged
        // after fento_finish was called are marked but do not become the cause.
        if (run != nullptr && run->failure.at < 0 && !run->called_finish) {
            block_ = BLOCK::header;
            // The code is what follows the last ": ", which exists because the condition above
            // found " for VM: ". The logged text serves as the cause until close_failure_block()
            // can build a better one from the lines that follow.
            block_code_ = text.substr(text.rfind(": ") + 2);
            block_command_.clear();
            block_text_.clear();
            run->failure.at = at;
            run->failure.cause = text;
            run->failure.lines = {line};
        }
    } else if (starts_with(text, "ERROR:") || has(text, "Premature Shutdown")) {
        mark(at, "log_error", text);
        if (run != nullptr && run->failure.at < 0 && !run->called_finish) {
            // Such an error is complete in one line, so no block is opened and its text is the
            // cause as it stands.
            run->failure = {at, text, {line}};
        }
    }
    if (text.empty()) return;  // a prefix alone introduces a note: it says nothing by itself
    // Checked after the events were marked: "Successfully powered off VM." still changes the VM's
    // state on the timeline but does not push useful lines out of the short list kept for the
    // report.
    if (tear_down_line(text)) return;
    keep_last(recent_lines_, line, LAST_LINES);
    if (run == nullptr) return;
    // The parts of a note are joined with single spaces into one last word. The first part after a
    // bare prefix replaces what was said before, and the following ones are appended.
    if (continues_note) {
        say(*run, note_begins ? trimmed(text) : run->last_word + " " + trimmed(text));
    } else {
        say(*run, text);
    }
}

// A line without vmsteward's prefix: the body of a failed command's report, of a note, or of a
// log vmsteward dumped.
void SESSION_RECORD::other_line(const std::string& line) {
    PROGRAM_RUN* run = runs_.empty() ? nullptr : &runs_.back();
    if (block_ != BLOCK::none && run != nullptr) {
        RUN_FAILURE& failure = run->failure;
        // The copy for the report is limited in length and leaves out empty lines. The state
        // machine below still sees every line of the block.
        if (failure.lines.size() < FAILURE_LINES && !line.empty()) failure.lines.push_back(line);
        const std::string error_word = "VBoxManage: error: ";
        // The expected order is "Command:" or "Arguments:", the command itself, "Output:", then
        // output up to an empty line. Another line in place of a heading ends the block: before
        // the command is known the logged text remains the cause, afterwards the cause is built
        // without VirtualBox's words.
        switch (block_) {
            case BLOCK::header:
                block_ = line == "Command:" || line == "Arguments:" ? BLOCK::command : BLOCK::none;
                break;
            case BLOCK::command:
                block_command_ = line;
                block_ = BLOCK::output_header;
                break;
            case BLOCK::output_header:
                block_ = line == "Output:" ? BLOCK::output : BLOCK::none;
                break;
            case BLOCK::output:
                if (line.empty()) {
                    close_failure_block();
                } else if (block_text_.empty() && starts_with(line, error_word.c_str()) &&
                           !starts_with(line, (error_word + "Details: ").c_str())) {
                    // Keeps the first error line that is not a Details line, without its prefix.
                    // "VBoxManage: error: Not found" gives "Not found", and later error lines are
                    // passed over because block_text_ is no longer empty.
                    block_text_ = line.substr(error_word.size());
                }
                break;
            case BLOCK::none:
                break;
        }
        // Empty lines within the report are kept, while the one that closes it is not, as the
        // block is then already none.
        if (block_ != BLOCK::none || !line.empty()) keep_last(recent_lines_, line, LAST_LINES);
        // Covers a block that ended on an unexpected heading. After an ordinary end the report has
        // been closed above, and this second call returns at once.
        if (block_ == BLOCK::none) close_failure_block();
        return;
    }
    if (line.empty()) return;
    keep_last(recent_lines_, line, LAST_LINES);
    if (note_ != NOTE::none && run != nullptr) {
        // Unstamped lines after a bare prefix or an open note are part of that note. The first one
        // after a bare prefix starts the last word anew, the others are added to it.
        say(*run, note_ == NOTE::fresh ? trimmed(line) : run->last_word + " " + trimmed(line));
        note_ = NOTE::open;
    }
}

// The failed command's report has been read: its cause is the command, the code vmsteward
// logged and VirtualBox's own words for it.
void SESSION_RECORD::close_failure_block() {
    // A block that is none may still hold a command, when the line after the command was not
    // "Output:". That command still has to go into the cause, so both are tested.
    if (block_ == BLOCK::none && block_command_.empty()) return;
    block_ = BLOCK::none;
    if (!runs_.empty() && !block_command_.empty()) {
        std::string cause = block_command_ + " failed with code " + block_code_;
        char* end = nullptr;
        // VirtualBox result codes are better known in hexadecimal, but are logged as negative
        // decimals: -2147467259 becomes 0x80004005. The text has to be a number to its end and fit
        // 32 bits; a code such as 1 is left as it is.
        long long code = std::strtoll(block_code_.c_str(), &end, 10);
        if (end != block_code_.c_str() && *end == '\0' && code < 0 && code >= INT32_MIN) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(code));
            cause += std::string(" (") + hex + ")";
        }
        if (!block_text_.empty()) cause += ": " + block_text_;
        // runs_.back() is still the run in which the command failed, because event() closes the
        // block before it adds another run.
        runs_.back().failure.cause = cause;
    }
    // With the command cleared a further call returns at once, so the callers need not know
    // whether the report was closed before.
    block_command_.clear();
    block_text_.clear();
}

void SESSION_RECORD::end(double now) {
    // Completes a report cut short by the end of the log. Call end() before rendering, since it
    // also extends the duration to the session's end.
    close_failure_block();
    since_start(now);
}

std::vector<std::pair<std::string, std::string>> report_values(const CLIENT_OPTIONS& options) {
    auto decimal = [](double value) {
        char buffer[64];
        // "%g" drops trailing zeros: 120 prints as 120 and 2.5 as 2.5. From a million on it may
        // switch to an exponent, as in 2e+06.
        std::snprintf(buffer, sizeof buffer, "%g", value);
        return std::string(buffer);
    };
    std::string schedule;
    for (const SCHEDULED_ACTION& entry : options.schedule) {
        // Entries are joined with commas, and the CPU limit also shows its value. Such an entry at
        // 60 with the value 50 reads as "60 s", the action's name and "=50".
        schedule += (schedule.empty() ? "" : ", ") + decimal(entry.at) + " s " +
                    action_name(entry.action) +
                    (entry.action == CLIENT_ACTION::cpu_limit ? "=" + decimal(entry.value) : "");
    }
    return {
        {"result_name", options.result_name},
        {"checkpoint_period", decimal(options.checkpoint_period) + " s"},
        {"ncpus", decimal(options.ncpus)},
        {"cpu_usage_limit", decimal(options.cpu_usage_limit) + " %"},
        {"client_pid",
         options.client_pid_self ? "the stand-in's own" : std::to_string(options.client_pid)},
        {"client_version", std::to_string(options.client_major) + "." +
                               std::to_string(options.client_minor) + "." +
                               std::to_string(options.client_release)},
        {"shared_block", options.use_mapped_file ? "mapped file" : "System V segment"},
        {"heartbeats", options.heartbeats ? "every second" : "none"},
        {"schedule", schedule.empty() ? "none" : schedule},
        {"delay_scale", decimal(options.delay_scale)},
        {"max_restarts",
         options.max_restarts < 0 ? "no limit" : std::to_string(options.max_restarts)},
    };
}

// ---- the page ----

namespace {

// Units of the SVG view box, not pixels, as the page scales the drawing to its width. LEFT leaves
// room for the lane names, and 1000 - 120 - 20 = 860 units remain for the time axis.
constexpr double WIDTH = 1000;
constexpr double LEFT = 120;
constexpr double RIGHT = 20;
constexpr double PLOT = WIDTH - LEFT - RIGHT;
constexpr const char* PANEL_COLOUR = "#f4f6ee";  // the timeline's own background

std::string number(double value, const char* format = "%.1f") {
    char buffer[64];
    // A value that is not finite is printed as 0, because "nan" or "inf" in a coordinate would
    // make the SVG attribute invalid.
    std::snprintf(buffer, sizeof buffer, format, std::isfinite(value) ? value : 0.0);
    return buffer;
}

std::string clock(double seconds) {
    // Fractions are cut off, not rounded: 3725.9 gives 3725 and so 1:02:05. Hours are not wrapped
    // into days.
    long long whole = static_cast<long long>(std::max(0.0, seconds));
    char buffer[48];
    std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
                  whole % 60);
    return buffer;
}

struct SCALE {
    double duration;
    // With a duration of 200 a time of 50 lies at 120 + 0.25 * 860 = 335. Times outside the
    // session are drawn at its edge. The duration has to be above 0, which render_session_report()
    // ensures by using at least 1.
    double x(double at) const { return LEFT + std::clamp(at / duration, 0.0, 1.0) * PLOT; }
};

// A safe link for a published address: an http(s) URL of plain characters, or host:port.
std::string address_link(const std::string& kind, const std::string& address) {
    // Addresses come from the running program, so anything unusual gets no link and is shown as
    // plain text by the callers. An ampersand passes this check, which is why the callers still
    // escape the link.
    bool plain = !address.empty() && address.size() < 512 &&
                 std::all_of(address.begin(), address.end(), [](unsigned char c) {
                     return c > 0x20 && c < 0x7f && c != '"' && c != '\'' && c != '<' && c != '>' &&
                            c != '\\' && c != '`';
                 });
    if (!plain) return "";
    if (kind == "web_graphics_url" &&
        (starts_with(address, "http://") || starts_with(address, "https://"))) {
        return address;
    }
    if (kind == "remote_desktop_addr" &&
        std::all_of(address.begin(), address.end(),
                    [](unsigned char c) {
                        return std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' ||
                               c == ']';
                    }) &&
        has(address, ":")) {
        return "rdp://" + address;
    }
    return "";
}

std::string rectangle(double x0, double x1, double y, double height, const std::string& cls,
                      const std::string& title, double at) {
    // The width is at least 1 unit, so that a very short interval stays visible and a negative
    // width cannot arise. The title is escaped here but the class is not, so callers must pass
    // fixed words for it.
    return "<rect class=\"" + cls + "\" data-at=\"" + number(at) + "\" x=\"" + number(x0) +
           "\" y=\"" + number(y) + "\" width=\"" + number(std::max(1.0, x1 - x0)) + "\" height=\"" +
           number(height) + "\"><title>" + xml_escape(title) + "</title></rect>\n";
}

struct MARK_STYLE {
    const char* kind;
    const char* shape;  // "diamond", "triangle", "circle", "square", "cross", "down"
    const char* lane;   // "program", "vm", "client", "marks"
};

// Ties an event kind to the shape and lane of its mark. A kind missing here, such as start, exit
// or vm_state, gets no mark, though it may be drawn as a band and is listed in the events table.
const MARK_STYLE MARK_STYLES[] = {
    {"checkpoint", "diamond", "marks"},
    {"restore", "diamond", "marks"},
    {"trickle_up", "triangle", "marks"},
    {"web_graphics_url", "circle", "marks"},
    {"remote_desktop_addr", "circle", "marks"},
    {"graphics_addr", "circle", "marks"},
    {"temporary_exit", "square", "program"},
    {"finish", "square", "program"},
    {"finish_failed", "square", "program"},
    {"vm_failed", "cross", "vm"},
    {"command_error", "cross", "vm"},
    {"network_enable", "bar", "client"},
    {"network_disable", "bar", "client"},
    {"log_error", "cross", "vm"},
    {"kill", "cross", "program"},
    {"signal", "cross", "program"},
    {"error", "cross", "program"},
    {"action", "down", "client"},
    {"restart", "down", "program"},
};

const MARK_STYLE* style_of(const std::string& kind) {
    for (const MARK_STYLE& style : MARK_STYLES) {
        if (kind == style.kind) return &style;
    }
    return nullptr;
}

std::string shape(const char* name, double x, double y) {
    auto points = [](std::initializer_list<std::pair<double, double>> list) {
        std::string text;
        for (auto [px, py] : list) text += number(px) + "," + number(py) + " ";
        return "<polygon points=\"" + text + "\"/>";
    };
    // Converted to a string so that the comparisons below look at the characters and not at
    // pointers. A name that matches none of them, "circle" included, draws the circle at the end.
    std::string which = name;
    if (which == "diamond") return points({{x, y - 7}, {x + 6, y}, {x, y + 7}, {x - 6, y}});
    if (which == "triangle") return points({{x, y - 7}, {x + 6, y + 5}, {x - 6, y + 5}});
    if (which == "down") return points({{x - 5, y - 6}, {x + 5, y - 6}, {x, y + 4}});
    if (which == "square") {
        return "<rect x=\"" + number(x - 5) + "\" y=\"" + number(y - 5) +
               "\" width=\"10\" height=\"10\"/>";
    }
    if (which == "bar") {
        return "<rect x=\"" + number(x - 2) + "\" y=\"" + number(y - 8) +
               "\" width=\"4\" height=\"16\"/>";
    }
    if (which == "cross") {
        return "<path d=\"M" + number(x - 5) + " " + number(y - 5) + " L" + number(x + 5) + " " +
               number(y + 5) + " M" + number(x - 5) + " " + number(y + 5) + " L" + number(x + 5) +
               " " + number(y - 5) + "\"/>";
    }
    return "<circle cx=\"" + number(x) + "\" cy=\"" + number(y) + "\" r=\"5\"/>";
}

struct LANES {
    // Vertical centres of the lanes in a drawing 200 units high. Bands and marks are placed around
    // them, so moving a lane closer to its neighbour can make the two overlap.
    double program = 40, vm = 72, snapshot = 100, client = 124, marks = 156, axis = 180;
    double of(const std::string& lane) const {
        if (lane == "program") return program;
        if (lane == "vm") return vm;
        if (lane == "client") return client;
        return marks;
    }
};

std::string vm_state_class(const std::string& state) {
    // The state is text from the log, so only known words become a CSS class. Anything else is
    // coloured as other, while its own name still shows in the tooltip.
    for (const char* known : {"running", "paused", "starting", "poweroff", "saved", "aborted"}) {
        if (state == known) return state;
    }
    return state == "setting up" ? "setup" : "other";
}

// The word of an action line "suspend (schedule)".
std::string action_word(const std::string& details) {
    return details.substr(0, details.find(' '));
}

// The time axis's labels, each on a round time.
std::string time_axis(const SCALE& scale, double y) {
    std::string svg;
    for (double at : time_ticks(scale.duration)) {
        svg += "<text class=\"tick\" x=\"" + number(scale.x(at)) + "\" y=\"" + number(y) + "\">" +
               clock(at) + "</text>\n";
    }
    return svg;
}

std::string timeline(const SESSION_RECORD& record, const SCALE& scale) {
    LANES lane;
    std::string svg = "<svg id=\"timeline\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      number(WIDTH, "%.0f") + " 200\" role=\"img\" aria-label=\"timeline\">\n";
    svg += std::string("<rect class=\"panel\" x=\"0\" y=\"0\" width=\"") + number(WIDTH, "%.0f") +
           "\" height=\"200\" fill=\"" + PANEL_COLOUR + "\"/>\n";
    const char* names[][2] = {{"program", "program"},
                              {"vm", "VM state"},
                              {"snapshot", "snapshots"},
                              {"client", "client"},
                              {"marks", "marks"}};
    // Parallel to names: entry i of both belongs to the same lane, so a change to one needs the
    // same change in the other.
    double ys[] = {lane.program, lane.vm, lane.snapshot, lane.client, lane.marks};
    for (int i = 0; i < 5; ++i) {
        svg += "<text class=\"lane\" x=\"8\" y=\"" + number(ys[i] + 4) + "\">" + names[i][1] +
               "</text>\n";
        svg += "<line class=\"guide\" x1=\"" + number(LEFT) + "\" x2=\"" + number(WIDTH - RIGHT) +
               "\" y1=\"" + number(ys[i]) + "\" y2=\"" + number(ys[i]) + "\"/>\n";
    }
    const double end_of_session = record.duration();
    // Program runs, and the waits between them.
    for (const PROGRAM_RUN& run : record.runs()) {
        double end = run.end >= 0 ? run.end : end_of_session;
        // A run that called fento_finish failed by its status; the client also counts it
        // as one that ended without finishing.
        std::string outcome =
            run.end < 0              ? "running"
            : !run.temporary.empty() ? "temporary"
            : run.exit_text == "exit status 0" && run.called_finish && run.finish_status == 0
                ? "finished"
            : run.called_finish ? "failed"
                                : "unfinished";
        // The outcome is the second CSS class and sets the colour. A temporary exit is tested
        // before the finish status; a run counts as finished only if it called fento_finish with 0
        // and also exited with status 0.
        svg += rectangle(scale.x(run.start), scale.x(end), lane.program - 9, 18, "run " + outcome,
                         "run " + std::to_string(run.number) + ": " + clock(run.start) + " to " +
                             clock(end) + (run.exit_text.empty() ? "" : ", " + run.exit_text),
                         run.start);
        if (run.restart_at >= 0) {
            // The session may end before the restart was due, and the wait is then drawn only up
            // to the session's end.
            double until = std::min(run.restart_at, end_of_session);
            svg += rectangle(scale.x(end), scale.x(until), lane.program - 3, 6, "wait",
                             "waiting to restart: " + run.temporary, end);
        }
    }
    // VM states, snapshots and client states: each lasts from its event to the next.
    std::string vm_state;
    // A negative time means that no such interval is open. 0 could not serve, as an interval may
    // begin at the very start of the session.
    double vm_since = 0, snapshot_since = -1, restore_since = -1;
    auto close_vm = [&](double at) {
        // An empty state means there is nothing to draw, and a state replaced at the very time it
        // began is left out too. Clearing it afterwards lets the caller set the next state or
        // leave a gap.
        if (!vm_state.empty() && at > vm_since) {
            svg += rectangle(scale.x(vm_since), scale.x(at), lane.vm - 8, 16,
                             "vm " + vm_state_class(vm_state),
                             "VM " + vm_state + " from " + clock(vm_since), vm_since);
        }
        vm_state.clear();
    };
    double suspended_since = -1, network_since = -1, silent_since = -1;
    auto client_band = [&](double& since, double at, const char* cls, const char* what, double y) {
        // since is a reference and is reset below, so a resume without a suspend draws nothing and
        // no band is drawn twice. The three kinds of band are 6 units high at offsets -9, -3 and
        // 3, so they stack without overlapping.
        if (since < 0) return;
        svg += rectangle(scale.x(since), scale.x(at), y, 6, std::string("client ") + cls,
                         std::string(what) + " from " + clock(since) + " to " + clock(at), since);
        since = -1;
    };
    for (const SESSION_EVENT& event : record.events()) {
        if (event.kind == "start") {
            close_vm(event.at);
            // The log names no VM state at first, so the time from the start of a run to its first
            // VM state is shown as setting up.
            vm_state = "setting up";
            vm_since = event.at;
        } else if (event.kind == "exit") {
            close_vm(event.at);
        } else if (event.kind == "vm_state") {
            close_vm(event.at);
            vm_state = event.details.empty() ? "unknown" : event.details;
            vm_since = event.at;
        } else if (event.kind == "checkpoint_begin") {
            // An attempt that did not complete draws no band. The next beginning overwrites its
            // time, and what is still open at the end is not drawn.
            snapshot_since = event.at;
        } else if (event.kind == "checkpoint" && snapshot_since >= 0) {
            svg += rectangle(scale.x(snapshot_since), scale.x(event.at), lane.snapshot - 5, 10,
                             "snapshot", "snapshot taken from " + clock(snapshot_since),
                             snapshot_since);
            snapshot_since = -1;
        } else if (event.kind == "restore_begin") {
            restore_since = event.at;
        } else if (event.kind == "restore" && restore_since >= 0) {
            svg += rectangle(scale.x(restore_since), scale.x(event.at), lane.snapshot - 5, 10,
                             "restoring", "restored from " + clock(restore_since), restore_since);
            restore_since = -1;
        } else if (event.kind == "action") {
            std::string word = action_word(event.details);
            // A repeated suspend keeps the first time: suspended at 10 and again at 20, then
            // resumed at 30, gives one band from 10 to 30. The other two pairs work alike.
            if (word == "suspend" && suspended_since < 0) suspended_since = event.at;
            if (word == "resume") {
                client_band(suspended_since, event.at, "suspended", "suspended", lane.client - 9);
            }
            if (word == "network-suspend" && network_since < 0) network_since = event.at;
            if (word == "network-resume") {
                client_band(network_since, event.at, "network", "network suspended",
                            lane.client - 3);
            }
            if (word == "heartbeat-stop" && silent_since < 0) silent_since = event.at;
            if (word == "heartbeat-start") {
                client_band(silent_since, event.at, "silent", "no heartbeats", lane.client + 3);
            }
        }
    }
    // What is still open when the session ends is drawn up to its end. Bands that are not open are
    // skipped by client_band().
    close_vm(end_of_session);
    client_band(suspended_since, end_of_session, "suspended", "suspended", lane.client - 9);
    client_band(network_since, end_of_session, "network", "network suspended", lane.client - 3);
    client_band(silent_since, end_of_session, "silent", "no heartbeats", lane.client + 3);

    // Marks, each with its time and text as a tooltip; addresses are links.
    for (const SESSION_EVENT& event : record.events()) {
        // The marks get a second pass over the events because SVG paints in document order: drawn
        // after the bands, they lie on top of them.
        const MARK_STYLE* style = style_of(event.kind);
        if (style == nullptr) continue;
        double x = scale.x(event.at);
        std::string title = clock(event.at) + " " + event.kind + ": " + event.details;
        std::string cls = event.kind;
        // The request's first word becomes a further class, so "suspend (schedule)" gives "action
        // suspend" and can be told from other requests in the page.
        if (event.kind == "action") cls += " " + action_word(event.details);
        std::string mark = "<g class=\"mark " + xml_escape(cls) + "\" data-at=\"" +
                           number(event.at) + "\"><title>" + xml_escape(title) + "</title>" +
                           shape(style->shape, x, lane.of(style->lane)) + "</g>\n";
        std::string link = address_link(event.kind, event.details);
        if (link.empty()) {
            svg += mark;
        } else {
            svg += "<a href=\"" + xml_escape(link) + "\">";
            svg += mark;
            svg += "</a>\n";
        }
    }
    // The end, and the time axis.
    svg += "<line class=\"end\" x1=\"" + number(scale.x(end_of_session)) + "\" x2=\"" +
           number(scale.x(end_of_session)) + "\" y1=\"22\" y2=\"" + number(lane.axis - 8) +
           "\"/>\n";
    svg += time_axis(scale, lane.axis + 12);
    svg += "</svg>\n";
    return svg;
}

// One path over all samples; each run's line starts afresh, so no line joins two runs.
std::string curve(const std::vector<STATUS_SAMPLE>& samples, const SCALE& scale, double top,
                  double height, double maximum, double STATUS_SAMPLE::*value,
                  const std::string& cls) {
    std::string path;
    double last = 0;
    // No sample belongs to run -1, so the first one begins the path with a move instead of a line.
    int run = -1;
    for (const STATUS_SAMPLE& sample : samples) {
        last = sample.*value;
        // SVG counts downwards, so the height is subtracted from the bottom edge. With top 10,
        // height 90 and maximum 1, a value of 0.25 lies at 100 - 22.5 = 77.5. The maximum has to
        // be above 0.
        double y = top + height - std::clamp(last / maximum, 0.0, 1.0) * height;
        path +=
            (sample.run != run ? "M" : "L") + number(scale.x(sample.at)) + " " + number(y) + " ";
        run = sample.run;
    }
    // data-last carries the last value as a number, before it is clamped to the frame. Without
    // samples the path is a single move, which draws nothing.
    return "<path class=\"curve " + cls + "\" data-last=\"" + number(last, "%.6g") + "\" d=\"" +
           (path.empty() ? "M0 0" : path) + "\"/>\n";
}

std::string curves(const SESSION_RECORD& record, const SCALE& scale) {
    std::vector<STATUS_SAMPLE> samples = record.samples();
    // Thinning may have skipped the newest status, and the curve would then stop short of the
    // values shown in the table. Equal times mean that it is already the last sample.
    if (record.has_status() && (samples.empty() || samples.back().at != record.last_status().at)) {
        samples.push_back(record.last_status());
    }
    double most_cpu = 0;
    for (const STATUS_SAMPLE& sample : samples) most_cpu = std::max(most_cpu, sample.cpu);
    const double cpu_top = axis_top(most_cpu);
    std::string svg = "<svg id=\"curves\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                      number(WIDTH, "%.0f") + " 250\" role=\"img\" aria-label=\"progress\">\n";
    auto frame = [&](double top, const std::string& name, const std::string& high) {
        svg += "<rect class=\"frame\" x=\"" + number(LEFT) + "\" y=\"" + number(top) +
               "\" width=\"" + number(PLOT) + "\" height=\"90\"/>\n";
        svg += "<text class=\"lane\" x=\"8\" y=\"" + number(top + 50) + "\">" + name + "</text>\n";
        svg += "<text class=\"tick\" x=\"" + number(LEFT - 4) + "\" y=\"" + number(top + 10) +
               "\" text-anchor=\"end\">" + high + "</text>\n";
        svg += "<text class=\"tick\" x=\"" + number(LEFT - 4) + "\" y=\"" + number(top + 90) +
               "\" text-anchor=\"end\">0</text>\n";
    };
    frame(10, "fraction done", "100%");
    // The curve gets the same top and height as the frame drawn before it; the two have to be
    // changed together.
    svg += curve(samples, scale, 10, 90, 1.0, &STATUS_SAMPLE::fraction, "fraction");
    frame(130, "CPU time", number(cpu_top, "%g") + " s");
    svg += curve(samples, scale, 130, 90, cpu_top, &STATUS_SAMPLE::cpu, "cpu");
    svg += time_axis(scale, 240);
    svg += "</svg>\n";
    return svg;
}

std::string row(const std::string& key, const std::string& name, const std::string& value) {
    // Only the value is escaped. The key and the name go into the page as they are, so they have
    // to be plain words.
    return "<tr data-key=\"" + key + "\"><th>" + name + "</th><td>" + xml_escape(value) +
           "</td></tr>\n";
}

std::string sentence(std::string text) {
    if (!text.empty() && text.back() != '.') text += '.';
    return text;
}

// Why a run stopped, in a few words: its first failure, else the client's request or how it
// exited.
std::string run_cause(const PROGRAM_RUN& run) {
    // The order is a ranking: a logged failure explains more than a request by the client, and a
    // request more than the way the program exited. The exit text is the fallback.
    if (run.failure.at >= 0) return run.failure.cause;
    if (run.asked_to_quit) return "the client asked it to quit";
    if (run.asked_to_abort) return "the client asked it to abort";
    if (!run.temporary.empty()) return "a temporary exit (" + run.temporary + ")";
    return run.exit_text;
}

const PROGRAM_RUN* first_failed_run(const SESSION_RECORD& record) {
    // Runs are stored in the order they started, so this finds the earliest failed one. Null means
    // that no run logged a failure, which the callers have to check.
    for (const PROGRAM_RUN& run : record.runs()) {
        if (run.failure.at >= 0) return &run;
    }
    return nullptr;
}

std::string when_in(const SESSION_RECORD& record, const PROGRAM_RUN& run, double at) {
    // The run is named only when there were several: "at 0:01:05" for a single run, "in run 2 at
    // 0:01:05" otherwise.
    return (record.runs().size() > 1 ? "in run " + std::to_string(run.number) + " at "
                                     : std::string("at ")) +
           clock(at);
}

// The first failure of the session, as a sentence after the headline's first.
std::string first_failure_sentence(const SESSION_RECORD& record) {
    const PROGRAM_RUN* first = first_failed_run(record);
    if (first == nullptr) return "";
    // Begins with a space so that it can be appended to a finished sentence; without a failure the
    // result is empty and adds nothing.
    return " First failure, " + when_in(record, *first, first->failure.at) + ": " +
           sentence(first->failure.cause);
}

// Where a job that quit resumes: its last checkpoint of this session, or the one this
// session's run was restored from; "" when there is none.
std::string resume_point(const SESSION_RECORD& record, double before) {
    double checkpoint = -1;
    bool restored = false;
    for (const SESSION_EVENT& event : record.events()) {
        // Relies on the events being in time order. The last completed checkpoint up to that time
        // wins, and the restored one is named only when this session took none.
        if (event.at > before) break;
        if (event.kind == "checkpoint") checkpoint = event.at;
        if (event.kind == "restore") restored = true;
    }
    if (checkpoint >= 0) return "its checkpoint of " + clock(checkpoint);
    return restored ? "the checkpoint it was restored from" : "";
}

double quit_time(const SESSION_RECORD& record, const PROGRAM_RUN& run) {
    // The run's start is the fallback when no request is found, for instance because the event
    // list was already full. Among several requests the last one counts.
    double at = run.start;
    for (const SESSION_EVENT& event : record.events()) {
        if (event.kind != "action" || event.at < run.start || event.at > run.end) continue;
        std::string word = event.details.substr(0, event.details.find(' '));
        if (word == "quit" || word == "restart") at = event.at;
    }
    return at;
}

std::string headline(const SESSION_RECORD& record, const REPORT_SETTINGS& settings) {
    // The cases below are tried in order and the first that fits wins, so moving one changes the
    // explanation. A session without runs has to come first because the next line takes the last
    // run.
    if (record.runs().empty()) return "The program was never started.";
    const PROGRAM_RUN& last = record.runs().back();
    if (last.end < 0) return "The session ended while the program still ran.";
    const PROGRAM_RUN* first = first_failed_run(record);
    // The marker that the job finished outranks whatever the runs themselves show, such as an
    // earlier failure.
    if (settings.finish_called) {
        if (record.runs().size() == 1) {
            return "The job finished: the program called fento_finish(0) and left "
                   "fento_finish_called.";
        }
        std::string finished = "The job finished in run " + std::to_string(last.number) + ". ";
        if (first != nullptr) {
            return finished + "Run " + std::to_string(first->number) + " failed first, at " +
                   clock(first->failure.at) +
                   ", and was run again: " + sentence(first->failure.cause);
        }
        // No run logged a failure, so the page tells why the first run stopped, for instance at
        // the client's request or with a temporary exit.
        return finished + "Run 1 stopped first: " + sentence(run_cause(record.runs().front()));
    }
    // Tested before a quit, so a run that was asked for both is reported as aborted.
    if (last.asked_to_abort) {
        return "The client aborted the job: the program ended with " + last.exit_text +
               (last.called_finish
                    ? " after fento_finish(" + std::to_string(last.finish_status) + ")"
                    : "") +
               "." + first_failure_sentence(record);
    }
    // A request to quit explains the ending only if the program answered with a temporary exit. If
    // it ended in another way, the cases further down describe what happened.
    if (last.asked_to_quit && !last.temporary.empty()) {
        double quit = quit_time(record, last);
        std::string point = resume_point(record, last.end);
        return "The client asked the program to quit at " + clock(quit) + ". " +
               (point.empty()
                    ? "No checkpoint was taken: the job will start again from the "
                      "beginning when the client restarts it."
                    : "The job will resume from " + point + " when the client restarts it.") +
               first_failure_sentence(record);
    }
    if (!last.temporary.empty()) {
        std::string later =
            "vmsteward asked to be run again later (a temporary exit: " + last.temporary + ").";
        if (first == nullptr) return "The job is to be retried: " + later;
        return "The job is to be retried after a failure " +
               when_in(record, *first, first->failure.at) + ": " + sentence(first->failure.cause) +
               " " + later;
    }
    if (last.called_finish || last.failure.at >= 0) {
        // The earliest failure of the session is named, even if it belongs to a run before the
        // last. Without one the last run must have called fento_finish, so its status is valid in
        // the sentence below.
        if (first != nullptr) {
            return "The job failed " + when_in(record, *first, first->failure.at) + ": " +
                   sentence(first->failure.cause);
        }
        return "The job failed: the program called fento_finish(" +
               std::to_string(last.finish_status) + ") and ended with " + last.exit_text +
               "; no fento_finish_called.";
    }
    return "The program ended without finishing (" + last.exit_text +
           "), with neither fento_finish_called nor fento_temporary_exit." +
           first_failure_sentence(record);
}

// What followed the cause: how the program ended, for a page whose headline names a failure.
std::string consequence(const SESSION_RECORD& record, const REPORT_SETTINGS& settings) {
    if (record.runs().empty() || settings.finish_called) return "";
    const PROGRAM_RUN& last = record.runs().back();
    // Needed only where the headline names a failure and leaves out how the program ended. A
    // temporary exit is already part of the headline.
    if (last.end < 0 || !last.temporary.empty() || first_failed_run(record) == nullptr) return "";
    if (!last.called_finish) return "The program ended with " + last.exit_text + ".";
    return "vmsteward called fento_finish(" + std::to_string(last.finish_status) +
           ") and ended with " + last.exit_text + "; no fento_finish_called.";
}

std::string ending_section(const SESSION_RECORD& record, const REPORT_SETTINGS& settings) {
    std::string html = "<h2>How it ended</h2>\n<p id=\"outcome\">" +
                       xml_escape(headline(record, settings)) + "</p>\n<table id=\"ending\">\n";
    // Null when the program was never started. The rows and lists below test it before using the
    // run.
    const PROGRAM_RUN* last = record.runs().empty() ? nullptr : &record.runs().back();
    const PROGRAM_RUN* first = first_failed_run(record);
    html += row("exit_status", "exit status", last ? last->exit_text : "never started");
    html +=
        row("finish_called", "fento_finish_called", settings.finish_called ? "present" : "absent");
    html += row("runs", "runs", std::to_string(record.runs().size()));
    html += row("elapsed", "session time", number(record.duration()) + " s");
    // Without a status report these rows are left out, since zeros would look like reported
    // values.
    if (record.has_status()) {
        html += row("cpu_time", "CPU time", number(record.last_status().cpu, "%.2f") + " s");
        html += row("checkpoint_cpu_time", "checkpoint_cpu_time reported",
                    number(record.last_status().checkpoint_cpu, "%.2f"));
        html +=
            row("fraction_done", "fraction done", number(record.last_status().fraction, "%.4f"));
    }
    if (first != nullptr) {
        html += row("first_failure", "first failure",
                    when_in(record, *first, first->failure.at) + ": " + first->failure.cause);
    }
    html += row("last_line", "what vmsteward said last", last ? last->last_word : "");
    html += "</table>\n";
    if (first != nullptr) {
        html += "<p>The first failure, as vmsteward logged it:</p>\n<pre id=\"failure\">";
        for (const std::string& line : first->failure.lines) html += xml_escape(line) + "\n";
        html += "</pre>\n";
    }
    if (last != nullptr && !last->last_lines.empty()) {
        // The wording follows the moment at which the lines were saved: at the call of
        // fento_finish if there was one, otherwise at the exit.
        html += "<p>The program's last lines before it " +
                std::string(last->called_finish        ? "called fento_finish"
                            : !last->temporary.empty() ? "asked for a temporary exit"
                                                       : "exited") +
                " (tear-down and stale-log lines left out):</p>\n<pre id=\"last-lines\">";
        for (const std::string& line : last->last_lines) html += xml_escape(line) + "\n";
        html += "</pre>\n";
    }
    html += "<p>The guest's last log lines:</p>\n<pre id=\"guest-log\">";
    for (const std::string& line : record.guest_lines()) html += xml_escape(line) + "\n";
    if (record.guest_lines().empty()) html += "(none)\n";
    html += "</pre>\n";
    return html;
}

std::string runs_section(const SESSION_RECORD& record) {
    std::string html =
        "<h2>Runs</h2>\n<table id=\"runs\">\n<tr><th>run</th><th>from</th><th>to</th><th>exit</"
        "th><th>temporary exit</th><th>first failure</th><th>what vmsteward said last</th></tr>\n";
    for (const PROGRAM_RUN& run : record.runs()) {
        html +=
            "<tr class=\"run\" data-run=\"" + std::to_string(run.number) + "\"><td>" +
            std::to_string(run.number) + "</td><td>" + clock(run.start) + "</td><td>" +
            (run.end >= 0 ? clock(run.end) : "running") + "</td><td>" + xml_escape(run.exit_text) +
            (run.unfinished ? " (ended without finishing)" : "") + "</td><td>" +
            xml_escape(run.temporary) + "</td><td>" +
            xml_escape(run.failure.at >= 0 ? clock(run.failure.at) + " " + run.failure.cause : "") +
            "</td><td>" + xml_escape(run.last_word) + "</td></tr>\n";
    }
    return html + "</table>\n";
}

std::string events_section(const SESSION_RECORD& record) {
    std::string html = "<details open><summary>Events</summary>\n<table id=\"events\">\n";
    for (const SESSION_EVENT& event : record.events()) {
        std::string details = event.details;
        std::string link = address_link(event.kind, event.details);
        // The link goes through the same check as on the timeline. The visible text is escaped in
        // both cases, as it may hold anything the program published.
        std::string shown =
            link.empty() ? xml_escape(details)
                         : "<a href=\"" + xml_escape(link) + "\">" + xml_escape(details) + "</a>";
        html += "<tr class=\"event\" data-kind=\"" + xml_escape(event.kind) + "\" data-at=\"" +
                number(event.at) + "\"><td>" + clock(event.at) + "</td><td>" +
                xml_escape(event.kind) + "</td><td>" + shown + "</td></tr>\n";
    }
    html += "</table>\n";
    if (record.events_left_out() > 0) {
        html +=
            "<p>" + std::to_string(record.events_left_out()) + " later events were not kept.</p>\n";
    }
    return html + "</details>\n";
}

std::string settings_section(const REPORT_SETTINGS& settings) {
    std::string html = "<h2>Settings</h2>\n<p>Client stand-in:</p>\n<pre id=\"command-line\">" +
                       xml_escape(settings.command_line) + "</pre>\n<table id=\"client\">\n";
    for (const auto& [name, value] : settings.client_values) html += row(name, name, value);
    html += "</table>\n<p>vbox_job.xml:</p>\n<pre id=\"job-file\">";
    html += settings.job_file_found ? xml_escape(settings.job_file) : "(no vbox_job.xml)";
    return html + "</pre>\n";
}

// The selectors match class names put together elsewhere: the run outcomes and client bands in
// timeline(), the words of vm_state_class() and the kinds in MARK_STYLES. A renamed class loses
// its colour unless it is changed here as well.
const char* STYLE = R"(body{font:14px sans-serif;margin:16px;color:#222;max-width:1100px}
h1{font-size:20px;margin:0 0 4px}h2{font-size:16px;margin:18px 0 6px}
svg{width:100%;height:auto;display:block}
.lane{font-size:12px;fill:#333}.tick{font-size:10px;fill:#555;text-anchor:middle}
.guide{stroke:#d8dccc}.end{stroke:#000;stroke-width:2}
.run.finished{fill:#3c9a4b}.run.temporary{fill:#d98b22}.run.unfinished,.run.failed{fill:#c0392b}
.run.running{fill:#7f8c8d}.wait{fill:#bbb}
.vm.running{fill:#56b870}.vm.paused{fill:#f1c40f}.vm.starting{fill:#95a5a6}
.vm.poweroff{fill:#34495e}.vm.saved{fill:#8e44ad}.vm.aborted{fill:#c0392b}.vm.other{fill:#e67e22}
.vm.setup{fill:#cfd4c5}.snapshot{fill:#2e86c1}.restoring{fill:#8e44ad}
.client.suspended{fill:#e67e22}.client.network{fill:#2980b9}.client.silent{fill:#c0392b}
.mark{fill:#555;stroke:#555;stroke-width:2}.mark.checkpoint{fill:#2e86c1;stroke:none}
.mark.restore{fill:#8e44ad;stroke:none}.mark.trickle_up{fill:#d35400;stroke:none}
.mark.web_graphics_url,.mark.remote_desktop_addr,.mark.graphics_addr{fill:#16a085;stroke:none}
.mark.finish{fill:#3c9a4b;stroke:none}.mark.finish_failed{fill:#c0392b;stroke:none}
.mark.network_enable{fill:#2980b9;stroke:none}.mark.network_disable{fill:#fff;stroke:#2980b9}
#consequence{margin-top:-6px}.mark.temporary_exit{fill:#d98b22;stroke:none}
.mark.vm_failed,.mark.log_error,.mark.command_error,.mark.kill,.mark.signal,.mark.error{stroke:#c0392b;fill:none}
.frame{fill:#fbfbf8;stroke:#ccc}.curve{fill:none;stroke-width:2}
.curve.fraction{stroke:#3c9a4b}.curve.cpu{stroke:#2e86c1}
table{border-collapse:collapse}td,th{border:1px solid #ddd;padding:2px 6px;text-align:left;
vertical-align:top}pre{background:#f6f6f6;padding:6px;overflow-x:auto;white-space:pre-wrap}
#outcome,#summary{font-size:16px;font-weight:bold}.legend{font-size:12px;color:#444}
)";

std::string legend() {
    // The colours are described in words and have to follow the rules in STYLE, and the shapes
    // those in MARK_STYLES.
    return "<p class=\"legend\">program: green finished, orange temporary exit, red failed or "
           "ended otherwise, grey wait before a restart. VM: light grey setting up, grey starting, "
           "green "
           "running, yellow paused, dark powered off. snapshots: blue taken, purple restored. "
           "client: orange suspended, blue network suspended, red no heartbeats; triangles "
           "down are requests; bars vmsteward giving the VM its network (solid) or taking it "
           "away (hollow). marks: diamonds checkpoints and restores, triangles trickle-ups, "
           "circles published addresses (links), squares the end of a run (green "
           "fento_finish(0), red fento_finish with a failure, orange temporary exit), crosses "
           "failures (on the VM lane: failed VirtualBox commands and vmsteward's errors). Hover "
           "for details.</p>\n";
}

}  // namespace

std::string render_session_report(const SESSION_RECORD& record, const REPORT_SETTINGS& settings) {
    // At least one second, because SCALE::x() divides by the duration and a session may end at
    // once.
    SCALE scale{std::max(1.0, record.duration())};
    char started[64] = "";
    time_t when = static_cast<time_t>(settings.started_at);
    struct tm local;
    // If the time cannot be converted, started remains an empty string and the page is still
    // produced.
    if (localtime_r(&when, &local) != nullptr) {
        strftime(started, sizeof started, "%Y-%m-%d %H:%M:%S", &local);
    }
    std::string html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    html += "<title>Session report: " + xml_escape(settings.slot) + "</title>\n<style>";
    html += STYLE;
    html += "</style>\n</head>\n<body>\n<h1>Session report</h1>\n<p>Slot " +
            xml_escape(settings.slot) + ", started " + started + ", " + number(record.duration()) +
            " s, " + std::to_string(record.runs().size()) +
            " run(s). Times are seconds since the session began, as the client stand-in "
            "printed them.</p>\n";
    html += "<p id=\"summary\">" + xml_escape(headline(record, settings)) + "</p>\n";
    std::string then = consequence(record, settings);
    if (!then.empty()) html += "<p id=\"consequence\">" + xml_escape(then) + "</p>\n";
    if (!settings.earlier_reports.empty()) {
        html += "<p id=\"earlier\">Earlier sessions' reports:";
        for (const std::string& name : settings.earlier_reports) {
            html += " <a href=\"" + xml_escape(name) + "\">" + xml_escape(name) + "</a>";
        }
        html += "</p>\n";
    }
    html += "<h2>Timeline</h2>\n" + timeline(record, scale) + legend();
    html += "<h2>Progress</h2>\n" + curves(record, scale);
    html +=
        "<p class=\"legend\">green: fraction done; blue: CPU time; both as the program last "
        "reported them.</p>\n";
    html += ending_section(record, settings);
    html += runs_section(record);
    html += events_section(record);
    html += settings_section(settings);
    html += "</body>\n</html>\n";
    return html;
}

std::string report_headline(const SESSION_RECORD& record, const REPORT_SETTINGS& settings) {
    // The same sentence as the page's summary, so that a caller can show it elsewhere without the
    // two differing.
    return headline(record, settings);
}

std::vector<double> time_ticks(double duration) {
    constexpr double MINUTE = 60, HOUR = 3600, DAY = 86400;
    const double steps[] = {1,      2,          5,          10,          15,          30,
                            MINUTE, 2 * MINUTE, 5 * MINUTE, 10 * MINUTE, 15 * MINUTE, 30 * MINUTE,
                            HOUR,   2 * HOUR,   3 * HOUR,   6 * HOUR,    12 * HOUR,   DAY};
    constexpr double MOST_INTERVALS = 6;
    if (!std::isfinite(duration) || duration < 0) duration = 0;
    double step = 0;
    // Takes the smallest step that gives at most six intervals. For 200 seconds a step of 30 gives
    // 6.7, too many, and 60 gives 3.3, so the ticks are at 0, 60, 120 and 180.
    for (double candidate : steps) {
        step = candidate;
        if (duration / candidate <= MOST_INTERVALS) break;
    }
    // Beyond six days the step becomes a whole number of days: ten days give ceil(10 / 6) = 2,
    // with ticks at days 0, 2, 4, 6, 8 and 10.
    if (duration / step > MOST_INTERVALS) step = DAY * std::ceil(duration / DAY / MOST_INTERVALS);
    std::vector<double> ticks;
    // The small allowance keeps a tick that falls on the end of the session when rounding left the
    // duration just below it.
    for (int i = 0; i * step <= duration + 1e-9; ++i) ticks.push_back(i * step);
    return ticks;
}

double axis_top(double maximum) {
    // curve() divides by the result, so it must not be 0. An empty or idle session gets an axis up
    // to 1.
    if (!std::isfinite(maximum) || maximum <= 0) return 1;
    double power = std::pow(10.0, std::floor(std::log10(maximum)));
    // Picks the first round number not below the maximum: for 37 the power is 10, the products 10,
    // 20 and 25 are too small, and 50 is returned.
    for (double factor : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        // A factor that rounding put a hair below the maximum is still the maximum itself.
        if (factor * power >= maximum * (1 - 1e-12)) return std::max(factor * power, maximum);
    }
    return 10 * power;
}

namespace {

// "report.html" -> {"report_", ".html"}: a numbered name is the stem, the number, the extension.
std::pair<std::string, std::string> numbered_parts(const std::string& name) {
    size_t dot = name.rfind('.');
    // A dot at the very front marks a hidden file and not an extension, so ".report" becomes
    // ".report_" with nothing after the number. Of several dots the last one counts.
    if (dot == 0 || dot == std::string::npos) return {name + "_", ""};
    return {name.substr(0, dot) + "_", name.substr(dot)};
}

// A kept report's name: its number between the stem and the extension of numbered_parts().
std::string numbered_name(const std::string& stem, long number, const std::string& extension) {
    return stem + std::to_string(number) + extension;
}

int copy_exclusively(const std::string& from, const std::string& to) {
    // Returns 0 or an errno. A symbolic link as the source is refused, in line with the lstat()
    // check in keep_earlier_report().
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return errno;
    // O_EXCL makes an existing target an error, so a kept report is not overwritten. The caller
    // takes EEXIST as a sign to try the next number.
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) {
        int error = errno;
        close(in);
        return error;
    }
    int error = 0;
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = read(in, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) error = errno;
            break;
        }
        // write() may take only part of the buffer, so the loop goes on from where it stopped
        // until the whole block is out or an error occurs.
        for (ssize_t done = 0; done < got && error == 0;) {
            ssize_t put = write(out, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) error = errno;
            if (put > 0) done += put;
        }
        if (error != 0) break;
    }
    // Some file systems report a failed write only on closing. An error found earlier is kept, as
    // it is the original one.
    if (close(out) != 0 && error == 0) error = errno;
    close(in);
    // Removes the incomplete copy, which would otherwise be listed as a kept report. The target is
    // known to be new, since it was created exclusively above.
    if (error != 0) unlink(to.c_str());
    return error;
}

// The numbers of the reports kept beside `name` in `directory`, in order.
std::vector<long> kept_numbers(const std::string& directory, const std::string& name) {
    auto [stem, extension] = numbered_parts(name);
    std::vector<long> numbers;
    DIR* listing = opendir(directory.c_str());
    if (listing == nullptr) return numbers;
    while (const dirent* entry = readdir(listing)) {
        std::string found = entry->d_name;
        // The name has to be longer than both parts together, so at least one character lies
        // between them. That keeps the parts from overlapping and makes middle[0] valid below.
        if (found.size() <= stem.size() + extension.size() || !starts_with(found, stem.c_str()) ||
            found.compare(found.size() - extension.size(), extension.size(), extension) != 0) {
            continue;
        }
        std::string middle =
            found.substr(stem.size(), found.size() - stem.size() - extension.size());
        // Nine digits fit a long on any platform. A leading zero is refused because the number
        // must lead back to the same name: "report_7.html" counts as 7, while "report_007.html"
        // would turn into another file's name.
        if (middle.size() > 9 || middle[0] == '0' ||
            !std::all_of(middle.begin(), middle.end(),
                         [](unsigned char c) { return std::isdigit(c); })) {
            continue;
        }
        numbers.push_back(std::strtol(middle.c_str(), nullptr, 10));
    }
    closedir(listing);
    // readdir() gives no particular order. keep_earlier_report() takes the last element as the
    // highest number, so the list has to be sorted.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

int keep_earlier_report(const std::string& path, std::vector<std::string>& kept) {
    kept.clear();
    size_t slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The prefix for new names, empty where path has no directory. directory itself has to be "."
    // in that case, because opendir() needs a name.
    std::string in_directory = slash == std::string::npos ? "" : directory;
    auto [stem, extension] = numbered_parts(name);
    std::vector<long> numbers = kept_numbers(directory, name);
    int error = 0;
    struct stat info;
    // lstat() does not follow links, so only a regular file at path is kept. If there is none, the
    // reports already kept are still listed and 0 is returned.
    if (lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        // A second name for the old report, never over a kept one: the new report then
        // replaces only the first name, so the old one is never missing or half-written.
        long next = numbers.empty() ? 1 : numbers.back() + 1;
        // The first number tried is one above the highest, so gaps are not reused: with 1 and 3
        // present the next is 4. Another process may take a number after the directory was read,
        // hence the further tries, limited to 100.
        for (int tries = 0; tries < 100; ++tries, ++next) {
            std::string target = in_directory + numbered_name(stem, next, extension);
            if (link(path.c_str(), target.c_str()) == 0) {
                numbers.push_back(next);
                error = 0;
                break;
            }
            error = errno;
            if (error == EEXIST) continue;
            // A file system without hard links: a copy under the new name, made exclusively.
            error = copy_exclusively(path, target);
            if (error == 0) numbers.push_back(next);
            // Ends the loop after a successful copy as well as after a real error. A name taken in
            // the meantime leads to the next number.
            if (error != EEXIST) break;
        }
    }
    // Filled even when keeping the newest one failed, so the page can still link to the others.
    // The names carry no directory and work as links from a page stored beside them.
    for (long number : numbers) kept.push_back(numbered_name(stem, number, extension));
    return error;
}

}  // namespace vmsteward
