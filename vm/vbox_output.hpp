// Readers of what VBoxManage prints and of VirtualBox's VM log: pure functions over a text,
// no state, no I/O, safe on any input (they are fuzzed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmsteward {

// VirtualBox result codes with a meaning of their own here.
constexpr int VBOX_E_SESSION_LOCKED = static_cast<int>(0x80BB0007u);
constexpr int VBOX_E_SERVICE_UNREACHABLE = static_cast<int>(0x80080005u);
constexpr int VBOX_E_RPC_SERVER_UNAVAILABLE = static_cast<int>(0x800706BAu);
// The general failure (NS_ERROR_FAILURE on Linux, E_FAIL on Windows): what a command that
// exited non-zero without printing a code failed with.
constexpr int VBOX_E_FAIL = static_cast<int>(0x80004005u);
// How Linux hosts say the VirtualBox service cannot be reached: the class is not registered
// (NS_ERROR_FACTORY_NOT_REGISTERED), the IPC daemon's socket failed (NS_ERROR_SOCKET_FAIL) and
// the remote call failed (RPC_S_CALL_FAILED, also seen when a VM process dies at start).
constexpr int VBOX_E_CLASS_NOT_REGISTERED = static_cast<int>(0x80040154u);
constexpr int VBOX_E_IPC_SOCKET_FAIL = static_cast<int>(0xC1F30200u);
constexpr int VBOX_E_RPC_CALL_FAILED = static_cast<int>(0x800706BEu);

// True when `word` occurs in `text` (case-sensitive): how VirtualBox's answers are judged.
bool contains(const std::string& text, const std::string& word);

// The code an answer of VBoxManage carries, as a signed 32-bit value: the "(0x...)" right
// after the code name of the first "Details: code NAME (0x...)", or, when there is none, of
// the first "error: Code NAME (0x...)" (the form printed when the service cannot be reached);
// 0 without either. A "(0x...)" anywhere else (a VM process's exit status, a path the tool
// echoes) is no code. Any output that holds "RPC_S_SERVER_UNAVAILABLE" is 0x800706BA.
int scan_result_code(const std::string& output);

// The result of a VBoxManage run that finished with `exit_status` (0 for success): the code
// of its output; 0x80004005 when it printed none but exited non-zero (option errors, "Could
// not find a controller named ..."); 0 otherwise. The expected non-zero answers (a machine
// without snapshots) are the callers' to recognise.
int judge_result(const std::string& output, int exit_status);

// judge_result for the command with these arguments (without "VBoxManage -q"), knowing the
// non-zero exits that are answers: "snapshot <vm> list" and "snapshot <vm> restorecurrent" on
// a machine without snapshots ("This machine does not have any snapshots", exit 1) are 0, as
// they were when only the text was read.
int judge_answer(const std::vector<std::string>& arguments, const std::string& output,
                 int exit_status);

// The codes retried as an unreachable service: 0x80080005 and the three Linux forms above.
bool is_service_unreachable(int code);

// `output` without the lines a shell prints when it cannot switch to the locale it was given
// ("...: warning: setlocale: LC_ALL: cannot change locale (C.UTF-8)"): they are no answer of
// VirtualBox's and must not be read as one.
std::string without_locale_warnings(const std::string& output);

// ---- what a host failure looks like ----
// VBox.log holds lines the guest wrote ("Guest Log:" and what follows it on the line). The
// guest is untrusted, so the host is judged only by the rest: `host_says` finds `word` only
// before any "Guest Log:" of its line; `guest_says` only after one. Both read any text (a log
// tail, a command's output, both joined).
bool host_says(const std::string& text, const std::string& word);
bool guest_says(const std::string& text, const std::string& word);

// The guest's own report that it ran out of memory: "EXIT_OUT_OF_MEMORY" in a guest line.
bool shows_vm_out_of_memory(const std::string& text);
// The host could not give the VM memory: VERR_EM_NO_MEMORY, VERR_NO_MEMORY, VERR_NO_LOW_MEMORY.
bool shows_host_out_of_memory(const std::string& text);
// VirtualBox paused the VM by itself because the host's disk is full: DrvVD_DISKFULL.
bool shows_host_disk_full(const std::string& text);
// The processor has no VT-x or AMD-V: VERR_VMX_NO_VMX, VERR_SVM_NO_SVM.
bool shows_hwaccel_unsupported(const std::string& text);
// Another hypervisor holds VT-x or AMD-V (KVM; Linux 6.12 and later take it at boot):
// VERR_VMX_IN_VMX_ROOT_MODE, VERR_SVM_IN_USE, VERR_SVM_HOST_SVME_NOT_ENABLED, and
// VERR_NOT_AVAILABLE on a line that says "HM ring-0 init failed" (VirtualBox 7.1 and 7.2).
bool shows_hwaccel_in_use(const std::string& text);
// VT-x or AMD-V switched off in the firmware: VERR_VMX_MSR_LOCKED_OR_DISABLED,
// VERR_SVM_DISABLED, VERR_VMX_MSR_VMXON_DISABLED, VERR_VMX_MSR_SMX_VMXON_DISABLED, and the
// words of VirtualBox 5.0 on, VERR_VMX_MSR_ALL_VMX_DISABLED, VERR_VMX_MSR_VMX_DISABLED and
// VERR_VMX_MSR_SMX_VMX_DISABLED.
bool shows_hwaccel_disabled(const std::string& text);
// The host's kernel driver is missing or unusable, judged from what one start left: its own
// VBox.log (`new_vm_log`, empty when the start wrote none) and the start command's output.
// VERR_VM_DRIVER_NOT_INSTALLED (rc=-1908), VERR_VM_DRIVER_NOT_ACCESSIBLE (rc=-1909),
// VERR_VM_DRIVER_VERSION_MISMATCH (rc=-1912) or VERR_SUP_DRIVERLESS in either; or the VM
// process ended with "exit code 1 (0x1)" before it wrote any VBox.log (it could not open
// the driver).
bool shows_driver_missing(const std::string& new_vm_log, const std::string& start_output);
// What a failed start of the VM shows about the host, the first that matches in this order.
enum class HOST_FAILURE {
    none,
    driver_missing,       // shows_driver_missing
    hwaccel_disabled,     // shows_hwaccel_disabled
    hwaccel_unsupported,  // shows_hwaccel_unsupported
    hwaccel_in_use,       // shows_hwaccel_in_use
    out_of_memory,        // shows_host_out_of_memory
};
HOST_FAILURE start_failure_on_host(const std::string& new_vm_log, const std::string& start_output);
// The warning that VirtualBox's wrapper script prints before every answer on a host without
// the loaded kernel driver: the warning's first sentence ("The vboxdrv kernel module is not
// loaded." from Oracle's packages, "The character device /dev/vboxdrv does not exist." from
// Debian's and Ubuntu's), or nullptr without one.
const char* kernel_driver_warning(const std::string& output);

// The text after the first `start` up to the next `end` (or to the end of the text when
// `end` does not follow); false when `start` does not occur.
bool text_between(const std::string& text, const std::string& start, const std::string& end,
                  std::string& found);

// `text` without any carriage return or line feed.
std::string without_line_breaks(const std::string& text);

// The version in a "--version" answer: from the first line that begins with three dotted
// numbers to the end, without line breaks (a version cut over two lines is joined); the whole
// answer without line breaks when no line begins so.
std::string version_text(const std::string& output);

// The path after "Default Guest Additions ISO:" up to the line end, trimmed; false when the
// label is missing or the path is empty.
bool find_guest_additions_iso(const std::string& output, std::string& path);

// Three dotted decimal numbers at the start of a version text ("4.3.12r93733"); false when
// fewer than three are there.
bool read_version(const std::string& version, int& major, int& minor, int& release);

// True when `version` is strictly newer than major.minor.release; never for a text that does
// not begin with three dotted numbers.
bool version_after(const std::string& version, int major, int minor, int release);

// The state word of "showvminfo --machinereadable" output (between VMState=" and the next
// double quote); false when there is none.
bool find_vm_state(const std::string& output, std::string& state);

// The machine's UUID in "showvminfo --machinereadable" output (the line UUID="...", not the
// snapshots' or the hardware's); false when there is none or it is empty.
bool find_vm_uuid(const std::string& output, std::string& uuid);

// The run-time flags a state word stands for.
struct VM_STATE_FLAGS {
    bool online = false;
    bool saving = false;
    bool restoring = false;
    bool suspended = false;
    bool crashed = false;
    bool saved = false;  // saved (not aborted-saved, a crash): neither live nor crashed
    bool known = false;  // the word is one of the live or crashed states
};
VM_STATE_FLAGS flags_for_state(const std::string& state);

// The decimal process id after "Process ID: " in a VM log; false when missing or empty.
bool find_process_id(const std::string& log, int& pid);

// The tail of a log made to start at a line boundary: a text longer than 7999 characters
// loses everything up to and including its first line feed (all of it without one).
std::string start_at_line_boundary(const std::string& tail);

// Time stamp at the start of a VBox.log line, hours:minutes:seconds.fraction.
struct VM_LOG_TIME {
    int32_t hours = 0;
    int32_t minutes = 0;
    int32_t seconds = 0;
    int32_t fraction = 0;
};
bool read_log_time(const std::string& line, VM_LOG_TIME& time);
bool is_later(const VM_LOG_TIME& a, const VM_LOG_TIME& b);  // a later than b

// The guest log lines of a log tail that are later than `last`, each as its text from
// "Guest Log:" to the end of the line; `last` advances to the newest one. Only lines ended by
// a line feed count; lines whose time stamp is not four numbers are passed over.
std::vector<std::string> new_guest_log_lines(const std::string& tail, VM_LOG_TIME& last);

// The snapshots a "snapshot list" answer asks to delete, in deletion order: lines taken from
// the last complete line upward, each "(UUID: ...)" line unless it is the current one ("*")
// and `delete_all` is false. The walk stops at a line saying "does not have any snapshots".
std::vector<std::string> snapshots_to_delete(const std::string& listing, bool delete_all);

// The sum of the counter values (c="...", read like atof) of a debugvm statistics answer.
double sum_statistics_counters(const std::string& output);

// True when a "list extpacks" answer holds a usable remote-desktop pack: a block from one
// "Pack no." line to the next whose header names "Oracle VM VirtualBox Extension Pack" (7.1
// and later: "Oracle VirtualBox Extension Pack"), with a "VRDE Module:" line naming VBoxVRDP
// and whose "Usable:" line, when it has one, says true. Lines before the first block belong to
// none.
bool has_usable_remote_desktop_pack(const std::string& listing);

}  // namespace vmsteward
