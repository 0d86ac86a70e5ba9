// What VM control does to the VM's own process: ask whether it lives, kill it, renice it,
// reap its exit status and measure its CPU time. Behind this one seam so that tests and
// fuzzing never signal, renice or reap a real process; the default acts on the system.
#pragma once

#include <cstdint>

namespace vmsteward {

class VM_PROCESS_CONTROL {
  public:
    virtual ~VM_PROCESS_CONTROL() = default;

    // False only when no such process exists; false for pids of 0 or below.
    virtual bool alive(int pid);
    // SIGKILL: 0, or -164 when the system refuses (and for pids of 0 or below, which would
    // name a process group).
    virtual int kill(int pid);
    // Sets the nice value of the process; a refusal is not reported.
    virtual void set_priority(int pid, int nice);
    // The raw wait status of `pid` when it is a child of this process that has ended, read
    // without waiting; 0 otherwise (never for pids of 0 or below, which would reap another
    // child).
    virtual int64_t exit_status(int pid);
    // User plus system seconds of the process and all its descendants; 0 when it is gone.
    virtual double cpu_seconds(int pid);
};

}  // namespace vmsteward
