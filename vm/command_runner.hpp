// The one seam between VM control and child processes: run an argument vector to the end
// and hand back everything it wrote. Production uses PROCESS_RUNNER (process_runner.hpp);
// unit tests use a scripted runner that answers from a table and records each vector.
#pragma once

#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

namespace vmsteward {

struct RUN_RESULT {
    enum OUTCOME { FINISHED, START_FAILED, TIMED_OUT };

    OUTCOME outcome = FINISHED;
    std::string output;   // standard output and standard error, in the order written
    int start_error = 0;  // errno of a failed start (START_FAILED)
    int wait_status = 0;  // raw wait status of a FINISHED child

    // The program's exit status (0 for success); 128 + the signal that ended it.
    int exit_status() const {
        if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
        if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
        return 0;
    }
};

class COMMAND_RUNNER {
  public:
    virtual ~COMMAND_RUNNER() = default;
    // argv[0] is the program, found through PATH. Blocks until the program has closed its
    // output and has been reaped, or until the runner gives up on it (TIMED_OUT).
    virtual RUN_RESULT run(const std::vector<std::string>& argv) = 0;

    // When set, called about every 0.2 s of a program's run while its output is awaited, so
    // the caller can act meanwhile (stop what the program waits for). A runner that does not
    // wait calls it once per run.
    std::function<void()> while_waiting;
};

}  // namespace vmsteward
