// One session of the client stand-in: from creating the shared block and starting the
// program, through every restart after a temporary exit, to the end of the job and the
// removal of the block.
#pragma once

#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "tools/fento_client/carried_clock.hpp"
#include "tools/fento_client/client_console.hpp"
#include "tools/fento_client/client_messages.hpp"
#include "tools/fento_client/client_options.hpp"
#include "tools/fento_client/client_segment.hpp"
#include "tools/fento_client/init_data_writer.hpp"
#include "tools/fento_client/program_runner.hpp"
#include "tools/fento_client/session_report.hpp"

namespace vmsteward {

// Installs the stand-in's handlers: SIGINT, SIGTERM and SIGHUP ask the session to end (the
// first asks the program to quit, the second kills it); SIGPIPE is ignored.
void install_client_signal_handlers();

class CLIENT_SESSION {
  public:
    explicit CLIENT_SESSION(CLIENT_OPTIONS options);

    // Runs the whole session and returns the stand-in's exit status: the program's last exit
    // status (128+N after signal N), or 2 when the session could not be set up. The shared
    // block is removed on every way out.
    int run();

  private:
    bool prepare();
    bool start_run(double now);
    void step(double now);
    void on_signals(double now);
    void on_keyboard(double now);
    void run_schedule(double now);
    void apply(CLIENT_ACTION action, double value, const char* source, double now);
    void queue_control(const char* message);
    void send_control(double now);
    void send_flood(double now);
    void stop_flood(double now);
    void send_heartbeat(double now);
    void take_messages(double now);
    void check_program(double now);
    void on_program_exit(int status, double now);
    void finish(int status, double now);
    bool rewrite_init_data(double now);
    void remove_leftovers(double now);
    void show_live_line(double now);
    void show_new_log_lines(double now);
    void write_report(double now);

    CLIENT_OPTIONS options_;
    double session_start_;       // monotonic: event times are counted from it
    double session_start_date_;  // wall clock, for the report's date
    CLIENT_CONSOLE console_;
    SESSION_RECORD record_;
    CLIENT_SEGMENT segment_;
    INIT_DATA_FACTS facts_;
    std::string slot_path_;  // absolute
    CARRIED_CLOCK carried_clock_;
    std::string program_path_;  // as exec uses it

    pid_t pid_ = -1;
    int runs_ = 0;
    int restarts_ = 0;  // after temporary exits
    double first_start_ = -1;
    double run_start_ = 0;
    double restart_at_ = -1;  // >= 0 while waiting to start the program again
    double next_heartbeat_ = 0;
    double kill_deadline_ = -1;
    size_t next_action_ = 0;
    std::vector<std::string> trickles_since_action_;  // varieties taken since the last one
    std::deque<std::string> control_queue_;
    long long log_offset_ = 0;  // bytes of stderr.txt already shown
    std::string log_partial_;   // a last line not yet ended

    bool heartbeats_on_ = true;
    bool network_suspended_ = false;
    bool suspended_ = false;
    bool quit_sent_ = false;  // the session ends when the program exits
    bool restart_requested_ = false;
    bool kill_restart_ = false;
    bool shutting_down_ = false;
    bool flooding_ = false;
    size_t flood_sent_ = 0;
    bool reading_status_ = true;
    int signals_seen_ = 0;

    STATUS_VALUES last_status_;
    bool ended_ = false;
    int final_status_ = 0;  // wait status
    bool program_ran_ = false;
    bool restart_failed_ = false;
};

}  // namespace vmsteward
