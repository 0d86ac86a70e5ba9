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
    std::vector<std::string> last_lines;
    bool called_finish = false;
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
    static constexpr size_t LAST_LINES = 8;
    static constexpr size_t GUEST_LINES = 12;

  private:
    double since_start(double now);
    void mark(double at, const std::string& kind, const std::string& details);
    void sample(double at, const std::string& details);
    void program_exit(double at, const std::string& details);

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
};

// The whole page. Every text from the program, the guest or the job file is escaped (as for
// XML, which also holds inside HTML elements and quoted attributes); a
// published address becomes a link only when it is an http(s) URL or a plain host:port.
std::string render_session_report(const SESSION_RECORD& record, const REPORT_SETTINGS& settings);

// The client settings the page lists: the values in effect, defaults included.
std::vector<std::pair<std::string, std::string>> report_values(const CLIENT_OPTIONS& options);

}  // namespace vmsteward
