// VM_CONTROLLER: the job's one virtual machine, driven only through VBoxManage commands.
//
// The driver creates one object at start-up, fills the naming fields and the machine's settings,
// and keeps it until the process ends. Every VirtualBox action is one VBOX_MANAGE::execute call:
// the command is run without a shell through `runner`, traced, retried and judged there. Operations
// return the system's result codes (0 = success; VirtualBox's own 32-bit codes travel in the same
// int) and write their log lines, each beginning with log_prefix, to `log_file`. Main thread only.
//
// Seams (set by tests; the driver keeps the defaults except init_data): `runner` executes
// the commands, `process_control` acts on the VM process itself, `init_data` yields the
// client's current init data. Every wait and retry goes by lib's current_clock(): deadlines
// on its monotonic time, pauses through its sleep.
//
// Flags in the contracts below: E, R and T are VBM_CALL's report_errors, retry_all and
// trace_attempts (vbox_manage.hpp). Quoted texts are log lines, each written after log_prefix and
// ended by a line feed.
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
#include "vm/guest_log_echo.hpp"
#include "vm/log_copy.hpp"
#include "vm/vbox_command.hpp"
#include "vm/vbox_manage.hpp"
#include "vm/vbox_output.hpp"
#include "vm/vm_process.hpp"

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

    // ---- record: VirtualBox's environment, naming, media, machine settings, run-time flags ----
    std::string vbox_user_home;
    std::string vbox_tool_directory;
    std::string guest_additions_iso;
    std::string vbox_version;
    std::unique_ptr<FloppyIO> floppy;  // created by define_vm, deleted with the object
    std::string vm_log_tail;           // last 8192 bytes of VBox.log from a line start
    VM_LOG_TIME last_guest_log_time;   // newest guest log line already echoed
    // The job's machine, chosen once at start-up; every command of the job addresses it.
    std::string desired_vm_name;
    std::string vm_description;
    std::string cpu_count;
    std::string memory_size_mb;
    std::string disk_image_file;
    std::string iso_image_file;
    std::string cache_disk_file;
    std::string floppy_image_file;
    double peak_cpu_time = 0;
    bool priority_lowered = false;
    // The last pause or resume asked for was a pause that succeeded: a paused VM without it
    // was paused by VirtualBox itself (a full host disk).
    bool pause_asked = false;
    bool priority_refusal_logged = false;
    bool suspended = false;
    bool network_suspended = false;
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool crashed = false;
    bool register_only = false;
    // Whether an earlier run of this job saved its state (the driver's checkpoint state
    // file). A run writes it only once its machine was complete and online, so a machine
    // found registered without it is one a killed run left half-made.
    bool job_state_saved = true;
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
    int pf_guest_port = 0;
    int pf_host_port = 0;
    std::vector<PORT_FORWARD> port_forwards;
    int vm_pid = 0;  // the VM's VirtualBox process; 0 until start_vm found and adopted it
    // The machine's UUID, from the last state poll that named it: the VM process is started
    // as "VBoxHeadless ... --startvm <uuid>".
    std::string vm_uuid;
    int refused_pid = 0;  // the last process id of VBox.log found not to be the VM process
    int state_polls = 0;  // polls that gave a state word
    // This start's log named a process that had already ended: start_vm stops waiting for a
    // process id (vm_pid stays 0).
    bool start_process_ended = false;
    bool starting_vm_stopped = false;  // stop_starting_vm killed this start's VM process
    bool checking_start = false;       // stop_starting_vm is at work

    // VirtualBox state word of the last poll that logged; "poweroff" at first.
    std::string last_vm_state = "poweroff";
    // State word of the last successful poll, logged or not; empty before the first.
    std::string vm_state;
    // The last poll found the machine saved (from outside the job: the next run resumes it).
    bool saved = false;

    // The slot's copies of VBox.log and VBoxSVC.log, refreshed by appending what is new.
    LOG_COPY vm_log_copy;
    LOG_COPY system_log_copy;
    // The machine's VBox.log just before this process issued "startvm" (start_vm notes it):
    // this start's log is any other file at that path. Until a start, none is this start's.
    bool start_issued = false;
    FILE_IDENTITY vm_log_before_start;
    // The log whose guest lines were echoed last; another file restarts last_guest_log_time
    // (its time stamps begin again at 0).
    FILE_IDENTITY echoed_vm_log;
    GUEST_LOG_ECHO guest_log_echo;

    // ---- seams ----
    std::unique_ptr<COMMAND_RUNNER> runner;               // default: PROCESS_RUNNER (900 s limit)
    std::unique_ptr<VM_PROCESS_CONTROL> process_control;  // default: the real system
    std::function<APP_INIT_DATA()> init_data;             // default: a cleared record (standalone)
    // Asked once a second by bring_up's waits; true ends the wait (see bring_up). Default
    // (empty): never.
    std::function<bool()> stop_requested;
    FILE* log_file = stderr;

    // Runs every VBoxManage command of the controller through the seams above.
    VBOX_MANAGE vbox{runner, log_file};

    // ---- failure classification ----
    // Failure classification of vm_log_tail by the shows_* readers of vbox_output.hpp: the
    // host is judged only by lines it wrote, the guest's report only by the guest's lines.
    bool is_vm_out_of_memory() const;     // EXIT_OUT_OF_MEMORY from the guest
    bool is_host_out_of_memory() const;   // VERR_EM_NO_MEMORY, VERR_NO_MEMORY, VERR_NO_LOW_MEMORY
    bool is_hwaccel_unsupported() const;  // no VT-x or AMD-V
    bool is_hwaccel_locked() const;       // VT-x or AMD-V in use by another hypervisor
    bool is_hwaccel_disabled() const;     // VT-x or AMD-V switched off in the firmware
    // VirtualBox paused the VM because the host's disk is full (shows_host_disk_full).
    bool is_host_disk_full() const;
    static bool is_session_lock_error(int code);  // exactly 0x80BB0007

    // ---- detection and environment ----
    // Run once at start-up, before any other command. Takes a fresh init-data copy and
    // chooses vbox_user_home: VBOX_USER_HOME when set; otherwise $HOME/.VirtualBox when that
    // exists, else $HOME/.config/VirtualBox (VirtualBox's own rule); the environment is not
    // changed in these cases. When the client runs sandboxed or HOME is unset, it is
    // project_dir + "/../virtualbox" instead, created when missing (a failure is not
    // reported), and VBOX_USER_HOME is set to it for every later child ("Failed to modify the
    // VBOX_USER_HOME path." when that fails; detection goes on).
    // Then "--version" (E R T): vbox_version is the answer from its first line that begins
    // with three dotted numbers to the end (warning lines before it are dropped; the whole
    // answer when no line does), without carriage returns and line feeds; a failure is
    // returned with the error text left in vbox_version. Then "list systemproperties"
    // (E R T): guest_additions_iso is the trimmed path after "Default Guest Additions ISO:".
    // 0; the failing code; -161 when the label is missing or the path empty.
    int detect_hypervisor();
    // "list hostinfo" (E R T). True when it succeeded with text holding "Processor count:"
    // and without a kernel-driver warning (kernel_driver_warning: "WARNING: <its sentence>"
    // and "WARNING: Please update/recompile VirtualBox kernel drivers."); otherwise false with
    // `message` set to the reason of the last check that failed (each failed check logs its WARNING
    // line). `message` is untouched on success.
    bool check_host_ready(std::string& message);
    // "list extpacks" (trace only, one attempt). True when it succeeded and names the
    // remote-desktop pack ("Oracle VM VirtualBox Extension Pack", or "Oracle VirtualBox
    // Extension Pack" as VirtualBox 7.1 renamed it) together with "VBoxVRDP".
    bool has_remote_desktop_pack();
    // vbox_version strictly newer than major.minor.release; false when it does not begin with
    // three dotted numbers.
    bool version_after(int major, int minor, int release) const;

    // ---- creation, registration, removal ----
    // The order bring_up uses: vm_is_known; on -161 only, register_settings_file when
    // settings_file_exists, else release_stale_disk when disk_is_known, then define_vm.
    //
    // "showvminfo" of desired_vm_name (trace only, one attempt; a lock is still retried).
    // -161 only when the output holds VBOX_E_OBJECT_NOT_FOUND; 0 when it succeeded and names
    // the machine; otherwise "Error in registration for VM: ..." and the result, which may be
    // 0: a lock, a timeout or an answer that cannot be read never leads to a second machine
    // or a deletion.
    int vm_is_known();
    // The settings file <slot>/<desired_vm_name>/<desired_vm_name>.vbox exists.
    bool settings_file_exists();
    // "Register VM. (<name>, slot#<n>) "; "registervm" of the
    // settings file (E R T); its result.
    int register_settings_file();
    // "showhdinfo" of the main disk (trace only): true when VirtualBox knows the image
    // (success without VBOX_E_FILE_ERROR, VBOX_E_OBJECT_NOT_FOUND, "does not match the value").
    bool disk_is_known();
    // Frees the main disk for a new machine. "showhdinfo" (E R T; a failure is returned).
    // Without a "(UUID: ...)" user the job's media are closed (results ignored) and 0
    // returned; otherwise that machine (named by its UUID) is removed as deregister(false)
    // removes the job's own (0); the job's machine is never repointed.
    int release_stale_disk();
    // Creates, registers and configures the machine desired_vm_name. Settings
    // that matter stop creation with their code and leave the half-made machine registered
    // for tear_down or the next run; cosmetic ones (description, USB, ports, audio,
    // clipboard, drag and drop) never stop it. -178 when a 64-bit guest type meets a host
    // where acceleration must be off (after the "Invalid configuration" line, before any
    // storage command); -105 when the floppy image cannot be made (`floppy` then holds the
    // failed channel); get_free_port's code when no port is free. The cable is plugged in
    // (set_network_enabled(true), result ignored) when the job enables networking; rules of
    // port_forwards are added in order, the extra rule of pf_guest_port last (pf_host_port 0
    // becomes a free loopback port, also written back); remote desktop only with the pack
    // (remote_desktop_port := a free loopback port), else a warning line and creation goes
    // on. 0 when everything was set.
    int define_vm();
    // Best effort, always 0, every command traced and none reported: snapshots, the bandwidth
    // group, the controllers, the machine (unregistervm --delete), then the job's media
    // (closemedium, with --delete when `delete_files`). Addresses desired_vm_name. A machine that
    // could not be removed (any failure but VBOX_E_OBJECT_NOT_FOUND) is named in one line:
    // "<prefix> WARNING: VM '<name>' could not be removed from VirtualBox (<code>); it stays
    // registered."
    int deregister(bool delete_files);
    // The half-made machine of desired_vm_name: powered off when live (-149 when that fails),
    // then deregister(false), so the job's media stay; -161 (not found) once it is gone.
    int remove_unfinished_vm();
    // poweroff() (result ignored), deregister(true), then a 5 s pause (current_clock()); 0.
    int tear_down();
    // 1 without a floppy channel (enable_floppyio off, or the machine was registered already
    // and no channel was made in this run); otherwise sends `text` and returns 0.
    int floppy_send(const std::string& text);

    // ---- power and state ----
    // Makes the machine run: registered or created as above (their first failure is
    // returned). Without job_state_saved a machine already registered (or registered here from
    // its settings file) is not trusted: remove_unfinished_vm, then created anew. -108 right after
    // registration when register_only is set (nothing started, nothing powered off); then one
    // refresh_state(false). A machine of this name still live, or stuck
    // in guru meditation (left by an earlier process of the job), is powered off first: -149 when
    // that fails. With `restore_from_snapshot` the current snapshot is restored (its code on
    // failure, nothing started), and with enable_network the cable plugged in again
    // (set_network_enabled(true), its result ignored). Then start_vm's result: 0 when the machine
    // runs and vm_pid is known, -182 when no process id appeared, or the start command's code. The
    // waits (the power-off of a machine left running, the polls for the process id) end early when
    // stop_requested says so: -232 from the polls, -149 from the power-off. On any failure the
    // machine stays registered as it is; the driver's tear_down or the next run deals with it.
    int bring_up(bool restore_from_snapshot);
    // One poll, no result. Logs "Status Report: virtualbox/vboxheadless is no longer
    // running." when vm_pid is known and its process is gone (nothing else follows from it).
    // "showvminfo --machinereadable" (no flags: one attempt, never traced, never reported).
    // When it succeeded with a state word: vm_state := the word, and online, saving,
    // restoring, suspended, crashed and saved are set from it:
    //   running, starting, stopping, livesnapshotting, deletingsnapshotlive(paused): online;
    //   paused: online, suspended; saving: online, saving; restoring: online, restoring;
    //   aborted, aborted-saved, gurumeditation: crashed (gurumeditation keeps the VM process
    //   and its session alive until "controlvm poweroff", see poweroff);
    //   saved: saved only (the machine was saved from outside the job, it is not a guest
    //   that shut down: the driver ends the job with a temporary exit and keeps the machine);
    //   any other word (poweroff, ...): all false.
    // With `log_state`: a word outside the live and crashed states logs "VM is no longer is a
    // running state. It is in '<word>'."; a word different from last_vm_state logs "VM state
    // change detected. (old = '...', new = '...')" and becomes last_vm_state. A failed poll or
    // an answer without a state word leaves every flag, vm_state and last_vm_state as they
    // were. In every case the VM log is refreshed into vm_log_tail and new guest log lines
    // are echoed (echo_guest_log). Once "startvm" was issued, vm_log_tail holds only the log
    // of this start: empty while VirtualBox has not begun it yet.
    void refresh_state(bool log_state);
    // "Powering off VM." Returns 0 at once when the machine is neither online nor stuck in
    // guru meditation by the last poll (no command). Otherwise "controlvm poweroff" (E T, one
    // attempt but the lock retries); on success up to 300 s (monotonic) of refresh_state(false)
    // 1 s apart until the machine is neither live, saving nor stuck, on a failure one
    // refresh_state(false) (a machine that stopped meanwhile is refused). Then "Successfully
    // powered off VM." and 0; or "VM did not power off when requested." and the VM process is
    // killed: 0 with "VM was successfully terminated.", -164 with "VM was NOT successfully
    // terminated." (also when vm_pid is 0: nothing of ours to kill).
    int poweroff();
    // restore_priority(), "controlvm pause" (E R T); suspended := true on success. The code.
    int pause();
    // lower_priority(), "controlvm resume" (E R T); suspended := false on success. The code.
    int resume();
    // With a known vm_pid: nice 10 on every thread of the VM process and "Lowering VM Process
    // priority."; get_cpu_time() then lowers the threads started since, until the priority is
    // restored.
    void lower_priority();
    // With a known vm_pid: nice 0 on every thread and "Restoring VM Process priority."; the
    // first refusal in this process (an unprivileged account may not raise a priority again)
    // adds "NOTE: The system refused to restore the VM process's priority." once.
    void restore_priority();
    // `status` := the VM process's raw wait status when it has ended and is our child, else 0
    // (never waits; never reaps another child while vm_pid is 0). Returns 0.
    int get_exit_code(int64_t& status);
    // CPU seconds of the VM process and its descendants; peak_cpu_time keeps the highest
    // value measured, so the answer never decreases (a gone process measures 0). While the
    // priority is lowered, first lowers the threads the VM process started since.
    double get_cpu_time();
    // For a job that ends badly: with `include_logs` the tails of VBoxSVC.log, VBox.log and
    // vbox_trace.txt under their headings (no prefix); then the VM exit code when non-zero.
    // vm_log_tail is not touched.
    void dump_logs(bool include_logs);

    // "Starting VM."; "startvm" (with "--type headless" when `headless`; E T, not retried).
    // On success polls the VM log 1 s apart for the process id: -182 after 46 polls without
    // one. "Successfully started VM. (PID = '<pid>')" or "VM failed to start."; the result.
    int start_vm();
    // vm_pid := the process id that VBox.log names after "Process ID: ", once
    // process_control adopted it as this machine's VM process (vm_uuid, asked for when not
    // known yet). -161 without one, while VBox.log is not yet this start's (an older log
    // names an older process), and when the process is not the VM process ("WARNING: process
    // <pid> named in VBox.log is not the VM process of '<uuid>'; it is not used.", once per
    // process id). A process that has already ended sets start_process_ended ("NOTE: the VM
    // process <pid> of this start has already ended.") and gives -161.
    int get_vm_pid();

    // The VirtualBox logs and their copies in the slot (vm_logs.cpp). The VM log is
    // <desired_vm_name>/Logs/VBox.log, copied to <slot>/VBox.log; the service log is
    // vbox_user_home/VBoxSVC.log, copied to <slot>/VBoxSVC.log. A missing source logs the
    // "Stale ... Log used." warning and the last copy is read; without a copy, the "Not
    // Found." warning, an empty text and -161. `text` is the whole copy, or with `tail` its
    // last 8192 bytes from a line start. 0 otherwise.
    int read_vm_log(std::string& text, bool tail);
    int read_system_log(std::string& text, bool tail);
    // vbox_trace.txt read like the copies above; -161 without a line when it does not exist.
    int read_trace_log(std::string& text, bool tail);
    // Writes each "Guest Log:" line of vm_log_tail later than last_guest_log_time once, only
    // from this start's log (none before a start), through guest_log_echo: escaped, cut, at
    // most 60 a minute, with the count of those held back. A log file other than the one
    // echoed last begins again from the first line.
    void echo_guest_log();
    // Whether the slot's copy was last refreshed from this start's VBox.log.
    bool log_is_this_starts() const;
    // Writes the count line of the guest log lines held back in the current minute, if any;
    // for the end of the job, when no later echo will.
    void end_guest_log_echo();

    // ---- snapshots ----
    // "Creating new snapshot for VM."; pause() (result ignored); "snapshot take fento_<n>"
    // (n = elapsed seconds, fraction dropped; E R T). A failed take returns its code with the
    // machine left paused. Then resume(), refresh_state(false), prune_snapshots(false) (its
    // code on failure) and "Checkpoint completed."; 0.
    int take_snapshot(double elapsed_time);
    // "Restore from previously saved snapshot."; "snapshot restorecurrent" (E T, not
    // retried); "Restore completed." on success. The code.
    int restore_current_snapshot();
    // Lists the snapshots (a failure is returned) and deletes, from the bottom of the listing
    // up, every one but the current ("*") one, or every one with `delete_all`; "Deleting stale
    // snapshot." each. The first failed deletion ends it with its code. Failures are reported
    // only without `delete_all`; nothing is retried but the lock.
    int prune_snapshots(bool delete_all);

    // ---- network, throttles, statistics ----  (E R T unless said otherwise)
    // network_suspended := !enabled first, whatever VirtualBox answers, so the driver does not
    // repeat a refused change each pass. "Enabling network access for VM." / "Disabling
    // network access for VM."; a live machine (online) gets "controlvm setlinkstate1 on|off",
    // a stopped one "modifyvm --cableconnected1 on|off" (a running machine's settings are
    // locked). Items "enable network" / "disable network". The code.
    int set_network_enabled(bool enabled);
    // 0 means no limit. VirtualBox newer than 4.2.0: the bandwidth group's limit (<n>K, or
    // 1024G for 0); 4.2.0 and older: "modifyvm --nicspeed1 <n>". The code.
    int set_network_throttle(int kbytes_per_second);
    // "controlvm cpuexecutioncap <percent>"; the code.
    int set_cpu_cap(int percent);
    // Sum of the machine's network byte counters; 0 and `total` set, or the failing code with
    // `total` unchanged.
    int get_bytes_received(double& total);
    int get_bytes_sent(double& total);

  private:
    // One fixed "modifyvm" setting of a new machine: its log line ("%s" the prefix, a second
    // "%s" the value; none when null), its options, the one value after them (none when
    // null), the item of its error report, and whether a failure stops creation.
    struct MODIFY_STEP {
        const char* log_format;
        const char* options;
        const std::string* value;
        bool quoted;
        const char* item;
        bool stops;
    };
    std::vector<MODIFY_STEP> fixed_settings() const;
    int apply_setting(const MODIFY_STEP& step);

    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    const char* prefix();
    std::string slot_directory() const;
    std::string in_slot(const std::string& name) const;  // slot directory + "/" + name
    std::string vm_log_source() const;                   // <desired_vm_name>/Logs/VBox.log
    // deregister's steps for `machine` (the job's or a stale one found by its disk).
    int remove_machine(const std::string& machine, bool delete_files);
    int prune_snapshots_of(const std::string& machine, bool delete_all);
    int read_log_copy(LOG_COPY& log_copy, const std::string& source, const std::string& copy,
                      bool tail, std::string& text, const char* stale_used,
                      const char* stale_missing);
    int configure_hardware_acceleration(const APP_INIT_DATA& aid);
    int add_controllers();
    int add_bandwidth_group();
    int attach_media();
    int create_floppy_channel();
    int configure_network();
    int configure_remote_desktop();
    int wait_for_power_off();
    bool stuck() const;          // the last poll said gurumeditation
    bool asked_to_stop() const;  // stop_requested says so
    // While "startvm" runs: once asked to stop, kills the VM process of this start when its
    // log names it (once).
    void stop_starting_vm();
    int count_bytes(const char* pattern, const char* item_name, double& total);

    char prefix_buffer[256] = {};
};

}  // namespace vmsteward
