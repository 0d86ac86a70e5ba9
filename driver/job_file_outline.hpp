// The shape of a job file, checked before its settings are read: one <vbox_job> element whose
// elements all close, in order. The settings hold text; only <port_forward> holds settings of
// its own. A file of another shape is refused whole, with the place of the fault, rather than
// read in part: a setting left open would swallow the settings after it.
//
// The one log line (standard error, after the log prefix) is "ERROR: job file <name> line
// <n>: " followed by one of
//   "the job description must begin with <vbox_job>, not <X>" (or "not text")
//   "<X> is not closed: <Y> follows on line <m>"      a setting holding a tag, or an end tag
//                                                     that closes an element further out
//   "</X> closes nothing that is open"
//   "<X> is not closed: the file ends on line <m>"
//   "the file cannot be read from here: an item is cut off or longer than 4095 characters"
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace vmsteward {

struct JOB_FILE_OUTLINE {
    // The line of the last start (or empty-element) tag of each name directly in <vbox_job>.
    std::map<std::string, int> setting_lines;

    // The line of `setting`, 0 when the file does not name it.
    int line_of(const std::string& setting) const;
};

// The settings whose text goes to VirtualBox as it is, checked once the file is read. `name` is
// the file's name for the messages, each after the log prefix.

// memory_size_mb, when the file names it, must be a whole number of megabytes (digits, no
// leading zero, at most nine): 0, or -112 after "ERROR: job file <name> line <n>:
// <memory_size_mb> holds '<text>', not a whole number of megabytes".
int check_memory_size(const std::string& memory_size_mb, const JOB_FILE_OUTLINE& outline,
                      const char* name);

// A port setting (pf_guest_port, pf_host_port) other than 0 outside 1 to 65535 becomes 0, after
// "WARNING: job file <name> line <n>: <setting> <port> lies outside 1 to 65535; " and
// `instead`.
void check_port_setting(const char* setting, int& port, const JOB_FILE_OUTLINE& outline,
                        const char* name, const char* instead);

// Reads `file` from its current position to the end of the <vbox_job> element and puts it
// back where it was. 0 with `outline` filled; -112 after the log line. `name` is the file's
// name for the message.
int outline_job_file(FILE* file, const char* name, JOB_FILE_OUTLINE& outline);

}  // namespace vmsteward
