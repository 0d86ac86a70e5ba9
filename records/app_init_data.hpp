// The client's description of the job: init_data.xml, which the client writes into the slot
// before it starts the application, and the record it is read into.
//
// The runtime reads the file at start-up and whenever the client says it changed; the driver
// and VM control work on copies. The application never writes the file.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "records/global_prefs.hpp"
#include "records/host_info.hpp"
#include "records/proxy_info.hpp"

namespace vmsteward {

// Text fields are fixed buffers that always hold a terminated string; longer values are cut
// (255 characters, 63 for gpu_type). The record owns its project_preferences text: a copy gets
// its own text (none stays none), clearing or destroying the record releases it, and copying a
// record onto itself changes nothing. authenticator is the user's secret and is never logged.
struct APP_INIT_DATA {
    int major_version;  // client version
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The project's <project_preferences> element verbatim, start and end tags included.
    std::optional<std::string> project_preferences;
    int userid;
    int teamid;
    int hostid;
    char user_name[256];  // XML entities decoded
    char team_name[256];  // XML entities decoded
    char project_dir[256];
    char fento_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];  // secret
    int slot;
    int client_pid;  // 0 = not given
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;
    double starting_elapsed_time;  // seconds
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;      // bytes
    double rsc_disk_bound;        // bytes
    double computation_deadline;  // seconds since the epoch
    double fraction_done_start;   // kept, not acted on
    double fraction_done_end;     // kept, not acted on
    char gpu_type[64];
    int gpu_device_num;        // -1 = none
    int gpu_opencl_dev_index;  // -1 = none
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // seconds; 0 lets the runtime use 300
    int shm_key;               // -1 = the client uses a memory-mapped file
    double wu_cpu_time;        // CPU seconds of earlier runs; kept, not acted on

    APP_INIT_DATA() { clear(); }

    // Releases project_preferences and puts every field to its cleared value: numbers, flags
    // and texts 0/false/empty except gpu_device_num and gpu_opencl_dev_index -1; host_info
    // and proxy_info reset, global_prefs to its defaults.
    void clear();
};

inline void clear(APP_INIT_DATA& aid) {
    aid.clear();
}

// Reads an open init_data.xml from its current position into `aid`.
// 0 on </app_init_data>. -112 (ERR_XML_PARSE) when the first element is not app_init_data
// ("no start tag in app init data\n" on standard error, `aid` untouched) or the input ends or
// breaks before the end tag ("parse_init_data_file: no end tag\n", `aid` keeps what was read).
// Otherwise the error of the project_preferences copy or of the preferences parse.
// `aid` is cleared first with fraction_done_start 0 and fraction_done_end 1. Loose text is
// reported ("unexpected text in init_data.xml: %s\n") and passed over; unknown elements are
// skipped; a repeated field keeps its last value.
int parse_init_data_file(FILE* file, APP_INIT_DATA& aid);

}  // namespace vmsteward
