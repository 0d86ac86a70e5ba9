// The volunteer's computing preferences (<global_preferences> in init_data.xml).
//
// The job wrapper acts on four of them: cpu_usage_limit (the VM's CPU cap), max_bytes_sec_down
// and max_bytes_sec_up (the VM's network bandwidth limit) and daily_xfer_limit_mb (nonzero
// turns on the periodic reading of the VM's network byte counters). The rest is kept.
#pragma once

#include "lib/xml_scanner.hpp"

namespace vmsteward {

// Hours of the day, 0 to 24.
struct HOUR_WINDOW {
    bool present = false;
    double start_hour = 0;
    double end_hour = 0;
};

// One window for every day, overridden on the days whose entry is present.
struct WEEKLY_HOURS {
    double start_hour = 0;
    double end_hour = 0;
    HOUR_WINDOW days[7];  // indexed by day of the week, 0 to 6

    // Hours 0 and 0, all seven day entries absent with hours 0.
    void clear();
};

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): held once; fields in prefs order
struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    double battery_max_temperature;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    WEEKLY_HOURS cpu_hours;  // start_hour, end_hour and their day_prefs entries
    double cpu_usage_limit;  // percent
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;  // bytes per second
    double max_bytes_sec_up;    // bytes per second
    int max_cpus;
    double max_ncpus_pct;
    WEEKLY_HOURS net_hours;  // net_start_hour, net_end_hour and their day_prefs entries
    bool network_wifi_only;
    double ram_max_busy_fraction;  // ram_max_used_busy_pct / 100
    double ram_max_idle_fraction;  // ram_max_used_idle_pct / 100
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_fraction;  // vm_max_used_pct / 100
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;

    // Both week windows cleared, then reset_all().
    GLOBAL_PREFS();

    // Every preference to its default and both week windows cleared; mod_time,
    // source_project, source_scheduler and host_specific keep their values.
    void set_defaults();

    // set_defaults(), then mod_time 0, both source texts empty, host_specific false.
    void reset_all();

    // The flags whose absence in the client's element means false: run_on_batteries,
    // run_if_user_active, leave_apps_in_memory, confirm_before_connecting, hangup_if_dialed,
    // dont_verify_images false; network_wifi_only true.
    void reset_flags_for_parse();

    // After the scanner returned <global_preferences>: reset_all(), reset_flags_for_parse(),
    // then parse_override(). An empty host_venue selects the element without a venue name.
    int parse(XML_SCANNER& xp, const char* host_venue);

    // Reads preferences into the record as it is, up to </global_preferences> or the end of
    // the venue whose name equals host_venue (which first puts the record back to defaults);
    // other venues are passed over. Out-of-range values are corrected or ignored silently.
    // 0 at either end point, -112 (ERR_XML_PARSE) when the input ends first.
    int parse_override(XML_SCANNER& xp, const char* host_venue);

    // Body of one <day_prefs>: stores the day's cpu and/or net window. 0 on success; -112 on a
    // day_of_week outside 0 to 6 (nothing stored) or at end of input. Unknown tags are skipped
    // with the scanner's "Unrecognized XML tag" message.
    int parse_day(XML_SCANNER& xp);

  private:
    void read_preference(XML_SCANNER& xp);
};

}  // namespace vmsteward
