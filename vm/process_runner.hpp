// Runs VBoxManage and friends as real child processes, without a shell.
//
// The child gets: stdin from /dev/null; stdout and stderr on one pipe (so the output keeps
// the order in which it was written); no other descriptor of this process (a lock file or a
// shared-memory descriptor inherited by VirtualBox's service would outlive the job); its own
// process group; the environment of this process at the moment of the call with LC_ALL and
// LANG set to child_locale() (C.UTF-8, or C where that is missing), because VirtualBox
// translates the texts that the readers of its output match.
//
// An empty vector, or one with an argument holding a NUL byte, is not started: START_FAILED
// with EINVAL.
//
// A child that has not finished within time_limit seconds (monotonic clock) is killed with its
// whole process group and reported TIMED_OUT with the output read so far.
#pragma once

#include "vm/command_runner.hpp"

namespace vmsteward {

class PROCESS_RUNNER : public COMMAND_RUNNER {
  public:
    explicit PROCESS_RUNNER(double time_limit_seconds = 900) : time_limit(time_limit_seconds) {}
    RUN_RESULT run(const std::vector<std::string>& argv) override;

    double time_limit;
};

// True when an argument holds a NUL byte, which would end it early where the program
// receives it.
bool holds_nul_byte(const std::vector<std::string>& argv);

// The environment handed to children: `environment` (NULL-terminated, like environ) without
// its LC_ALL and LANG entries, followed by "LC_ALL=<child_locale()>" and "LANG=<the same>".
std::vector<std::string> child_environment(char** environment);

}  // namespace vmsteward
