// VM_CONTROLLER: the job's one virtual machine, driven only through VBoxManage commands.
//
// The driver creates one object at start-up, fills the naming fields and the job settings,
// and keeps it until the process ends. Every VirtualBox action is one vbm_popen call: the
// command is run without a shell through `runner`, traced, retried and judged there.
// Operations return the system's result codes (0 = success; VirtualBox's own 32-bit codes
// travel in the same int) and write their log lines, each beginning with log_prefix, to
// `log_file`. Main thread only.
//
// Seams (set by tests; the driver keeps the defaults except init_data): `runner` executes
// the commands, `init_data` yields the client's current init data, `now` and `sleep` are the
// wall clock and the sleeper behind every wait and retry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "floppy/floppy_io.hpp"
#include "records/app_init_data.hpp"
#include "vm/command_runner.hpp"
#include "vm/log_copy.hpp"
#include "vm/vbox_command.hpp"
#include "vm/vbox_output.hpp"

namespace vmsteward {

// One NAT forwarding rule of the job.
struct PORT_FORWARD {
    int host_port = 0;
    int guest_port = 0;
    bool is_remote = false;  // accept connections on every host address, not 127.0.0.1 only
};

struct VM_CONTROLLER {
    VM_CONTROLLER();
    ~VM_CONTROLLER();
    VM_CONTROLLER(const VM_CONTROLLER&) = delete;
    VM_CONTROLLER& operator=(const VM_CONTROLLER&) = delete;

    // ---- record (declaration order as the job's state is described) ----
    std::string vbox_user_home;
    std::string vbox_tool_directory;
    std::string guest_additions_iso;
    std::string vbox_version;
    std::unique_ptr<FloppyIO> floppy;  // created by define_vm, deleted with the object
    std::string vm_log_tail;           // last 8192 bytes of VBox.log from a line start
    VM_LOG_TIME last_guest_log_time;   // newest guest log line already echoed
    std::string desired_vm_name;
    std::string vm_description;
    std::string vm_name;  // name or UUID that commands address
    std::string cpu_count;
    std::string memory_size_mb;
    std::string disk_image_file;
    std::string iso_image_file;
    std::string cache_disk_file;
    std::string floppy_image_file;
    double peak_cpu_time = 0;
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool enable_orvo_dataformat = false;
    bool register_only = false;
    int remote_desktop_port = 0;
    bool headless = true;
    std::string os_name;
    std::string vm_disk_controller_type = "ide";
    std::string vm_disk_controller_model = "PIIX4";
    bool enable_isocontextualization = false;
    bool enable_cache_disk = false;
    bool enable_network = false;
    bool enable_shared_directory = false;
    bool enable_floppyio = false;
    bool enable_remotedesktop = false;
    double job_duration = 0;
    std::string fraction_done_filename;
    int pf_guest_port = 0;
    int pf_host_port = 0;
    std::vector<PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval = 600;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::string completion_trigger_file;
    int vm_pid = 0;  // the VM's VirtualBox process; 0 until start_vm found it

    // VirtualBox state word of the last poll that logged; "poweroff" at first.
    std::string last_vm_state = "poweroff";

    // The slot's copies of VBox.log and VBoxSVC.log, refreshed by appending what is new.
    LOG_COPY vm_log_copy;
    LOG_COPY system_log_copy;

    // ---- seams ----
    std::unique_ptr<COMMAND_RUNNER> runner;    // default: PROCESS_RUNNER (900 s limit)
    std::function<APP_INIT_DATA()> init_data;  // default: a cleared record (standalone)
    std::function<double()> now;               // default: wall_clock_seconds
    std::function<void(double)> sleep;         // default: sleep_seconds
    FILE* log_file = stderr;

    // ---- command runner and classification ----
    // Runs `command` (completed to "VBoxManage -q ..." in place) up to 6 times: the session
    // lock 0x80BB0007 and the unreachable service 0x80080005 are always retried, with waits of
    // 1 s doubling from the second retry on; any other failure only with `retry_all`, 1 s
    // apart. `output` holds the last attempt's output (plus the notes on a reported failure).
    // With `trace_attempts` each attempt appends to vbox_replay.txt and vbox_trace.txt; with
    // `report_errors` a final failure is logged. Returns the last attempt's result: 0, a
    // VirtualBox code, -108 (the tool could not be started) or -182 (it did not finish).
    int vbm_popen(VBOX_COMMAND& command, std::string& output, const char* item_name,
                  bool report_errors, bool retry_all, bool trace_attempts);
    // One attempt: runs the command and judges its output (no retry, no trace).
    int run_vbox_command(const VBOX_COMMAND& command, std::string& output);

    bool is_vm_out_of_memory() const;
    bool is_host_out_of_memory() const;
    bool is_hwaccel_unsupported() const;
    bool is_hwaccel_locked() const;
    bool is_hwaccel_disabled() const;
    static bool is_session_lock_error(int code);

    // ---- detection and environment ----
    // 0 when the tool answered the version and system-properties queries and named a Guest
    // Additions image; otherwise the failing code (-161 without that image).
    int detect_hypervisor();
    // True when "list hostinfo" gave usable text; else `message` holds the reason.
    bool check_host_ready(std::string& message);
    bool has_remote_desktop_pack();
    bool version_after(int major, int minor, int release) const;

    // ---- creation, registration, removal ----
    int vm_is_known();  // 0 known (or not classifiable), -161 not registered, else the failure
    bool settings_file_exists();
    int register_settings_file();
    bool disk_is_known();
    int release_stale_disk();
    int define_vm();
    int deregister(bool delete_files);         // best effort, always 0
    int tear_down();                           // poweroff, deregister(true), 5 s pause; 0
    int floppy_send(const std::string& text);  // 1 without a floppy channel, else 0

    // ---- power and state ----
    int bring_up(bool restore_from_snapshot);
    void refresh_state(bool log_state);
    int poweroff();
    int pause();
    int resume();
    void lower_priority();
    void restore_priority();
    int get_exit_code(int64_t& status);
    double get_cpu_time();
    void dump_logs(bool include_logs);

    int start_vm();
    int get_vm_pid();
    int read_vm_log(std::string& text, bool tail);
    int read_system_log(std::string& text, bool tail);
    int read_trace_log(std::string& text, bool tail);
    void echo_guest_log();

    // ---- snapshots ----
    int take_snapshot(double elapsed_time);
    int restore_current_snapshot();
    int prune_snapshots(bool delete_all);

    // ---- network, throttles, statistics ----
    int set_network_enabled(bool enabled);
    int set_network_throttle(int kbytes_per_second);
    int set_cpu_cap(int percent);
    int get_bytes_received(double& total);
    int get_bytes_sent(double& total);

  private:
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* prefix();
    std::string slot_directory() const;
    std::string in_slot(const std::string& name) const;  // slot directory + "/" + name
    VBOX_COMMAND modify_command() const;                 // modifyvm "<vm_name>"
    VBOX_COMMAND attach_command() const;                 // storageattach "<vm_name>"
    VBOX_COMMAND control_command() const;                // storagectl "<vm_name>"
    void trace_attempt(const VBOX_COMMAND& command, int result, const std::string& output);
    int read_log_copy(LOG_COPY& log_copy, const std::string& source, const std::string& copy,
                      bool tail, std::string& text, const char* stale_used,
                      const char* stale_missing);
    int configure_hardware_acceleration(const APP_INIT_DATA& aid);
    int attach_media();
    int create_floppy_channel();
    int configure_network();
    int configure_remote_desktop();
    int wait_for_power_off();
    int count_bytes(const char* pattern, const char* item_name, double& total);

    char prefix_buffer[256] = {};
};

}  // namespace vmsteward
