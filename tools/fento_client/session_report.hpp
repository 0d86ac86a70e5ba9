// The session report: what the client stand-in saw of one session, kept as it happened, and
// one self-contained HTML page drawn from it when the session ends (inline SVG, no script, no
// network). The page shows a timeline of every run (program, VM state, client requests,
// marks), fraction done and CPU time over the session's wall-clock time, how the job ended in
// words, and the settings of the run.
//
// The record is fed the stand-in's own event lines (kind and details, as printed) and the lines
// of the program's log, each at the time the stand-in read it. Feeding costs a few
// comparisons and a bounded copy; nothing is written until the end, so the report never slows
// the job. Memory stays bounded however long a session runs: status samples are thinned to
// half when they reach their limit, timeline events and log lines are capped (the page says how
// many were left out).
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "tools/fento_client/client_options.hpp"

namespace vmsteward {

// One point of the curves, from a status message.
struct STATUS_SAMPLE {
    double at = 0;  // seconds since the session began
    double cpu = 0;
    double checkpoint_cpu = 0;
    double fraction = 0;
    int run = 0;  // the run that sent it (1 for the first)
};

// Something placed on the timeline: a mark, or the start of a state that lasts.
struct SESSION_EVENT {
    double at = 0;
    std::string kind;     // "checkpoint", "vm_state", "suspend", "trickle_up", ... (see .cpp)
    std::string details;  // escaped text as the stand-in printed it
};

// The first thing that went wrong in a run, as vmsteward logged it: a VirtualBox command that
// failed ("Error in ... for VM: CODE" with the command and its output), or one of vmsteward's
// own "ERROR:" lines (or its "Premature Shutdown" line). Only vmsteward's own time-stamped lines
// count: the guest's words and the logs vmsteward dumps never make a failure.
struct RUN_FAILURE {
    double at = -1;     // -1: the run had none
    std::string cause;  // one sentence: the command, the code vmsteward logged and the text
    std::vector<std::string> lines;  // the lines as logged (bounded)
};

// One run of the program, from its start to its exit.
struct PROGRAM_RUN {
    int number = 0;
    double start = 0;
    double end = -1;          // -1 while it runs
    std::string exit_text;    // "exit status 0", "killed by signal 9", ...
    std::string temporary;    // the temporary exit's "delay=... reason=... notice=..."
    bool unfinished = false;  // ended with neither fento_finish_called nor fento_temporary_exit
    double restart_at = -1;   // when the next run was due after its temporary exit
    // The program's last log lines before it called fento_finish (or, without that call, before
    // it exited); the last of them is what it said last.
    // Tear-down lines and the stale-log warnings are left out: they are not how a run ended.
    std::vector<std::string> last_lines;
    // The last thing vmsteward said about the job before it called fento_finish (or exited):
    // its last own line that is not tear-down or a stale-log warning, a note as one text.
    std::string last_word;
    bool called_finish = false;
    int finish_status = 0;       // the status it passed to fento_finish
    RUN_FAILURE failure;         // the run's first failure
    bool asked_to_quit = false;  // the client asked it to quit (or to quit and restart)
    bool asked_to_abort = false;
};

class SESSION_RECORD {
  public:
    explicit SESSION_RECORD(double start) : start_(start) {}

    // One event line of the stand-in at wall-clock time `now`.
    void event(double now, const std::string& kind, const std::string& details);
    // One line of the program's log (its prefix included), read at `now`.
    void log_line(double now, const std::string& line);
    // The session ends at `now` (the last event's time otherwise).
    void end(double now);

    double start() const { return start_; }
    double duration() const { return duration_; }
    const std::vector<STATUS_SAMPLE>& samples() const { return samples_; }
    const std::vector<SESSION_EVENT>& events() const { return events_; }
    const std::vector<PROGRAM_RUN>& runs() const { return runs_; }
    const std::deque<std::string>& guest_lines() const { return guest_lines_; }
    const std::string& ending() const { return ending_; }  // the "job ended:" details
    long long events_left_out() const { return events_left_out_; }
    bool has_status() const { return has_status_; }
    const STATUS_SAMPLE& last_status() const { return last_status_; }

    static constexpr size_t SAMPLE_LIMIT = 4096;
    static constexpr size_t EVENT_LIMIT = 5000;
    static constexpr size_t LAST_LINES = 12;
    static constexpr size_t FAILURE_LINES = 16;
    static constexpr size_t GUEST_LINES = 12;

  private:
    double since_start(double now);
    void mark(double at, const std::string& kind, const std::string& details);
    void sample(double at, const std::string& details);
    void program_exit(double at, const std::string& details);
    void own_line(double at, const std::string& line, const std::string& text);
    void other_line(const std::string& line);
    void close_failure_block();
    void say(PROGRAM_RUN& run, const std::string& text);

    double start_;
    double duration_ = 0;
    std::vector<STATUS_SAMPLE> samples_;
    size_t sample_stride_ = 1;  // every how many status messages one is kept
    size_t statuses_seen_ = 0;
    STATUS_SAMPLE last_status_;
    bool has_status_ = false;
    std::vector<SESSION_EVENT> events_;
    long long events_left_out_ = 0;
    std::vector<PROGRAM_RUN> runs_;
    std::deque<std::string> recent_lines_;  // of the running program's log
    std::deque<std::string> guest_lines_;
    std::string ending_;
    // A failed command's block being read: "Command:", the command, "Output:", its output.
    enum class BLOCK { none, header, command, output_header, output };
    BLOCK block_ = BLOCK::none;
    std::string block_code_, block_command_, block_text_;
    // Whether the lines that follow continue a note, and whether it has begun.
    enum class NOTE { none, fresh, open };
    NOTE note_ = NOTE::none;
};

// What the page shows beside the record.
struct REPORT_SETTINGS {
    std::string slot;                                                // absolute
    std::string command_line;                                        // the stand-in's own, quoted
    std::vector<std::pair<std::string, std::string>> client_values;  // effective settings
    std::string job_file;                                            // the text of vbox_job.xml
    bool job_file_found = false;
    bool finish_called = false;  // fento_finish_called in the slot at the end
    double started_at = 0;       // wall-clock time of the session's start
    // The reports of earlier sessions kept beside this one (file names, oldest first).
    std::vector<std::string> earlier_reports;
};

// The whole page. Every text from the program, the guest or the job file is escaped (as for
// XML, which also holds inside HTML elements and quoted attributes); a
// published address becomes a link only when it is an http(s) URL or a plain host:port.
std::string render_session_report(const SESSION_RECORD& record, const REPORT_SETTINGS& settings);

// The page's headline: how the session ended, led by the cause when the job failed or was
// retried (the first failure vmsteward logged, else how its run ended); after a quit, where the
// job resumes from.
std::string report_headline(const SESSION_RECORD& record, const REPORT_SETTINGS& settings);

// Where the time axis has its ticks, from 0 to at most `duration` seconds: every 1, 2, 5, 10,
// 15 or 30 seconds, 1, 2, 5, 10, 15 or 30 minutes, 1, 2, 3, 6 or 12 hours or whole days, the
// smallest of them that gives at most six intervals.
std::vector<double> time_ticks(double duration);

// The top of a value axis for curves up to `maximum`: the smallest 1, 2, 2.5 or 5 times a power
// of ten that is not below it (1 for nothing above zero).
double axis_top(double maximum);

// Before a new report replaces `path`, the one there (an earlier session's) is kept under the
// next free numbered name ("report.html" -> "report_1.html", "report_2.html", ...). Returns 0
// (also when there was none) or an errno value; `kept` names every numbered report beside
// `path`, oldest first, the one just kept included.
int keep_earlier_report(const std::string& path, std::vector<std::string>& kept);

// The client settings the page lists: the values in effect, defaults included.
std::vector<std::pair<std::string, std::string>> report_values(const CLIENT_OPTIONS& options);

}  // namespace vmsteward
