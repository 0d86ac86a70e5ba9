// VBOX_MANAGE: the thin VBoxManage layer. One execute() runs every command (the argument
// vector, tracing, retries and the error report), and one short method per operation names
// the machine it addresses as an argument, so no caller can address a machine by accident.
// It keeps no state about any machine; the decisions and state flags are VM_CONTROLLER's.
//
// The runner and the log file are the controller's seams, read at each call, so a test can
// replace them after construction. Main thread only.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "vm/command_runner.hpp"
#include "vm/vbox_command.hpp"

namespace vmsteward {

// The flags of one execute call, named by the shapes in use.
struct VBM_CALL {
    bool report_errors;
    bool retry_all;
    bool trace_attempts;
};
// A plain action: reported, retried, traced (E R T).
inline constexpr VBM_CALL VBM_ACTION{true, true, true};
// A probe whose failure is an expected answer: traced only (T).
inline constexpr VBM_CALL VBM_PROBE{false, false, true};
// The once-a-second state poll: one attempt, never traced or reported.
inline constexpr VBM_CALL VBM_POLL{false, false, false};
// An action that must not be repeated (start, power-off, restore): reported, traced (E T).
inline constexpr VBM_CALL VBM_ONCE{true, false, true};
// Clean-up worth a second try that nobody needs to read about: retried, traced (R T).
inline constexpr VBM_CALL VBM_QUIET_RETRY{false, true, true};

// What one command came to (its last attempt).
struct VBOX_RESULT {
    // 0; a VirtualBox code as judge_answer reads it (vbox_output.hpp: the "(0x...)" after a
    // code name, 0x80004005 for a non-zero exit without one, 0x800706BA whenever the output
    // holds "RPC_S_SERVER_UNAVAILABLE", 0 for the expected answers of a machine without
    // snapshots); -108 when the tool could not be started; -178 when an argument was refused
    // before anything ran; -182 when the runner stopped it.
    int code = 0;
    bool exited = false;  // the tool ran and exited by itself
    int exit_status = 0;  // its exit status when `exited`, kept apart from `code`
    // Standard output and error of the last attempt, without a shell's "cannot change
    // locale" lines; on a reported failure the notes for the reader follow it
    // ("\nNotes:\n\n" + notes).
    std::string output;

    bool ok() const { return code == 0; }
};

// The result code of one run of the command with these arguments (without "VBoxManage -q"),
// VBOX_RESULT::code, judged from the run alone: no log, no state.
int run_result_code(const std::vector<std::string>& arguments, const RUN_RESULT& run);
class VBOX_MANAGE {
  public:
    VBOX_MANAGE(std::unique_ptr<COMMAND_RUNNER>& runner, FILE*& log_file)
        : runner(runner), log_file(log_file) {}

    // Runs `command` (completed in place to "VBoxManage -q ...", which callers may print) up
    // to 6 times and returns the last attempt. "vbm_popen popen failed! errno = %d" and
    // "ERROR: could not run '<program>' (<errno text>); it is looked for in the directories of
    // PATH=<PATH>" when the tool could not be started; "vbm_popen command did not finish in
    // time and was stopped." when the runner gave up on it. Retries: the session lock
    // 0x80BB0007 and the unreachable service (is_service_unreachable: 0x80080005 and Linux's
    // 0x80040154, 0xC1F30200 and 0x800706BE) always, with waits of 1 s that double from the
    // second retry on and a note for the reader added once each; any other failure only with
    // `retry_all`, 1 s apart. Every wait is a sleep of current_clock(). With `trace_attempts`
    // each attempt appends its command line to vbox_replay.txt and then a record to
    // vbox_trace.txt (files that cannot be opened are skipped). With `report_errors` a final
    // failure writes "Error in <item> for VM: <code>" with the command line and the output;
    // nothing else is logged. An argument holding a NUL byte is refused before anything runs:
    // -178 after "vbm_popen refused an argument holding a NUL byte.", no attempt, no trace; the
    // error report when asked for.
    VBOX_RESULT execute(VBOX_COMMAND& command, const char* item_name, const VBM_CALL& shape);
    // One attempt: runs the command and judges it (no retry, no trace, no report).
    VBOX_RESULT attempt(const VBOX_COMMAND& command);

    // ---- commands that address one machine (name or UUID) ----
    static VBOX_COMMAND modify(const std::string& machine);          // modifyvm "<machine>"
    static VBOX_COMMAND attach(const std::string& machine);          // storageattach "<machine>"
    static VBOX_COMMAND controller(const std::string& machine);      // storagectl "<machine>"
    static std::string bandwidth_group(const std::string& machine);  // "<machine>_net"

    // "showvminfo "<machine>" --machinereadable ".
    static VBOX_COMMAND show_vm_info_command(const std::string& machine);
    VBOX_RESULT show_vm_info(const std::string& machine, const char* item_name,
                             const VBM_CALL& shape);
    VBOX_RESULT start(const std::string& machine, bool headless);        // start VM (E T)
    VBOX_RESULT control(const std::string& machine, const char* action,  // controlvm
                        const char* item_name, const VBM_CALL& shape);
    VBOX_RESULT set_link_state(const std::string& machine, bool on, const char* item_name);
    VBOX_RESULT set_cpu_cap(const std::string& machine, int percent);
    // "bandwidthctl "<machine>" set "<machine>_net" --limit <limit> ".
    VBOX_RESULT set_bandwidth_limit(const std::string& machine, const std::string& limit,
                                    const char* item_name);
    // "modifyvm "<machine>" --nicbandwidthgroup1 "<group>" ": adapter 1 joins the bandwidth
    // group, or leaves it with "none" (VirtualBox refuses to remove a group in use).
    VBOX_RESULT set_adapter_bandwidth_group(const std::string& machine, const std::string& group,
                                            const char* item_name, const VBM_CALL& shape);
    VBOX_RESULT statistics(const std::string& machine, const char* pattern, const char* item_name);
    VBOX_RESULT take_snapshot(const std::string& machine, const std::string& name);
    VBOX_RESULT restore_current_snapshot(const std::string& machine);
    VBOX_RESULT list_snapshots(const std::string& machine, const VBM_CALL& shape);
    VBOX_RESULT delete_snapshot(const std::string& machine, const std::string& uuid,
                                const VBM_CALL& shape);
    // "unregistervm "<machine>" --delete " (trace only).
    VBOX_RESULT unregister(const std::string& machine);

  private:
    std::unique_ptr<COMMAND_RUNNER>& runner;
    FILE*& log_file;
    char prefix_buffer[256] = {};

    const char* prefix();
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void trace_attempt(const VBOX_COMMAND& command, const VBOX_RESULT& result);
    void explain_start_failure(const std::string& program, int error);
    void report_failure(const char* item_name, const VBOX_RESULT& result,
                        const VBOX_COMMAND& command);
};

}  // namespace vmsteward
