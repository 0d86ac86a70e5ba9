// Command line of the client stand-in: what the job looks like to the application
// (init_data.xml), how the shared block is made, and what the client does while the job runs.
#pragma once

#include <string>
#include <vector>

namespace vmsteward {

// What the client can do to a running job, from the schedule or the keyboard.
enum class CLIENT_ACTION {
    suspend,          // "<suspend/>"
    resume,           // "<resume/>"
    quit,             // "<quit/>"; the session then ends when the program exits
    abort,            // "<abort/>"
    reread,           // rewrite init_data.xml, then "<reread_app_info/>"
    cpu_limit,        // change cpu_usage_limit, rewrite init_data.xml, "<reread_app_info/>"
    network_suspend,  // heartbeats carry suspend_network from now on
    network_resume,   // heartbeats stop carrying it; "<network_available/>"
    heartbeat_stop,   // no more "<heartbeat/>"
    heartbeat_start,  // "<heartbeat/>" every second again
    restart,          // "<quit/>", then start the program again at once when it has exited
    kill,             // SIGKILL the program and start it again at once
    flood_start,      // a control message every tick: contradicting, malformed, garbage
    flood_stop,       // end of the flood; the client's own suspend or resume once more
    status_stop,      // stop taking status messages out of their channel
    status_start,     // take them again
};

struct SCHEDULED_ACTION {
    double at = 0;  // seconds since the program was first started
    CLIENT_ACTION action = CLIENT_ACTION::suspend;
    double value = 0;  // the percentage of cpu_limit
    // Due at `at` and not before the client has taken a trickle-up of each of these
    // varieties since the schedule's previous action (or the session's start); later entries
    // wait behind it.
    std::vector<std::string> after_trickles;
    // Nor before each of these files exists (a path relative to the slot directory): lets a
    // test hold an action until it has seen what it waits for.
    std::vector<std::string> after_files;
};

struct CLIENT_OPTIONS {
    // The slot and the program.
    std::string slot_directory = ".";
    std::vector<std::string> program;  // path or name on PATH, then its arguments
    bool inherit_output = false;       // else stdout.txt and stderr.txt in the slot
    bool show_log = false;             // print what the program appends to stderr.txt
    // The session report: written at the end unless `report` is off; an empty path is
    // report.html in the slot.
    bool report = true;
    std::string report_path;
    std::vector<std::string> command_line;  // the stand-in's own words, as given

    // init_data.xml.
    int slot = 0;
    std::string app_name = "vmsteward";
    std::string result_name = "fento_client_result_0";
    std::string wu_name;      // empty: the result name
    std::string project_dir;  // empty: the slot directory's absolute path
    std::string user_name = "fento_client";
    std::string team_name;
    std::string project_preferences_file;  // its content goes in as the element
    double checkpoint_period = 60;
    double ncpus = 1;
    // client_pid is the stand-in's own process id, as a real client writes it; off, the
    // number below is written instead (0: the program relies on heartbeats alone).
    bool client_pid_self = true;
    int client_pid = 0;
    // The client's version (major_version, minor_version, release).
    int client_major = 8;
    int client_minor = 0;
    int client_release = 0;
    bool vm_extensions_disabled = false;  // a VM job failed here with acceleration before
    // The processor's flag words for p_features; empty: the stand-in host's (hardware
    // virtualisation present, no hypervisor), "host" the CPU's own from /proc/cpuinfo.
    std::string p_features;
    bool using_sandbox = false;
    bool vbox_window = false;
    double rsc_fpops_est = 0;
    double rsc_memory_bound = 0;
    double rsc_disk_bound = 0;
    double wu_cpu_time = 0;
    double cpu_usage_limit = 100;
    double max_bytes_sec_up = 0;
    double max_bytes_sec_down = 0;
    double daily_xfer_limit_mb = 0;
    int daily_xfer_period_days = 0;

    // The shared block.
    bool use_mapped_file = false;  // "fento_mmap_file" instead of System V, shm_key -1
    bool shm_key_given = false;
    int shm_key = 0;  // any 32-bit key but 0 (IPC_PRIVATE) and -1 (the mapped file)

    // Behaviour while the job runs.
    bool heartbeats = true;
    double wss = 0;
    double max_wss = 0;
    std::vector<SCHEDULED_ACTION> schedule;  // in the order of `at`
    double delay_scale = 1.0;                // applied to temporary-exit delays
    int max_restarts = -1;                   // after temporary exits; -1: no limit
    double grace_seconds = 30;               // after SIGINT/SIGTERM before SIGKILL
};

enum class PARSE_RESULT { run, help, error };

// Parses argv[1..]; the first word that is not an option (or every word after "--") starts
// the program's command line. On error `error` says what is wrong in one line.
PARSE_RESULT parse_client_options(int argc, char** argv, CLIENT_OPTIONS& options,
                                  std::string& error);

// One schedule entry "TIME:ACTION", TIME in seconds or with an s, m or h suffix, ACTION one of
// the words of action_name or "cpu-limit=PERCENT". False with `error` set on bad input.
bool parse_scheduled_action(const std::string& text, SCHEDULED_ACTION& entry, std::string& error);

// The word used on the command line and in the output for an action.
const char* action_name(CLIENT_ACTION action);

// The usage text printed by --help.
const char* client_usage();

}  // namespace vmsteward
