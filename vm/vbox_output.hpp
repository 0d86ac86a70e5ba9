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

// True when `word` occurs in `text` (case-sensitive): how VirtualBox's answers are judged.
bool contains(const std::string& text, const std::string& word);

// The result of one command judged from its text alone: the hexadecimal number after the
// first "(0x" up to the next ")" as a signed 32-bit value, 0 without "(0x"; any output that
// holds "RPC_S_SERVER_UNAVAILABLE" is 0x800706BA.
int scan_result_code(const std::string& output);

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

}  // namespace vmsteward
