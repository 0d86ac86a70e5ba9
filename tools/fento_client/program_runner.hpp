// Starting the job's program the way the client does: in the slot directory, in a process
// group of its own (so the terminal's Ctrl-C reaches only the stand-in, which then asks the
// program to quit), with no shell in between.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vmsteward {

// The program's path as exec will use it: a name without a slash is looked up on PATH, a
// relative path is made absolute against the current directory (the program starts in the
// slot). False with `error` when no executable file is found.
bool resolve_program(const std::string& name, std::string& path, std::string& error);

// Starts `path` with `arguments` (argv[0] is the name as given) in `slot_path`: stdin from
// /dev/null; stdout and stderr appended to stdout.txt and stderr.txt of the slot unless
// `inherit_output`; default signal handling and mask. Returns the child's pid, or -1 with
// `error` when the child could not be set up or exec failed (reported back through a
// close-on-exec pipe, so the caller learns of it before it goes on). The program gets this
// process's environment with each "NAME=value" of `settings` put in place of NAME's value.
pid_t start_program(const std::string& path, const std::vector<std::string>& arguments,
                    const std::string& slot_path, bool inherit_output, std::string& error,
                    const std::vector<std::string>& settings = {});

// A wait status in words: "exit status 3", "exit status 194 (aborted, ...)" for the statuses
// with a fixed meaning, or "killed by signal 9 (Killed)".
std::string describe_wait_status(int status);

// The stand-in's own exit status for the program's wait status: its exit status, or 128+N
// after signal N.
int exit_code_of(int status);

}  // namespace vmsteward
