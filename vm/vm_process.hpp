// What VM control does to the VM's own process: ask whether it lives, kill it, renice it,
// reap its exit status and measure its CPU time. Behind this one seam so that tests and
// fuzzing never signal, renice or reap a real process; the default acts on the system.
#pragma once

#include <cstdint>

namespace vmsteward {

class VM_PROCESS_CONTROL {
  public:
    VM_PROCESS_CONTROL() = default;
    virtual ~VM_PROCESS_CONTROL();
    VM_PROCESS_CONTROL(const VM_PROCESS_CONTROL&) = delete;
    VM_PROCESS_CONTROL& operator=(const VM_PROCESS_CONTROL&) = delete;

    // False when no such process exists or it has ended (reaped or not); false for pids of 0
    // or below. Asked once a second for the whole job, so the process last asked about is
    // kept open as a pidfd (close-on-exec) and each later answer is one poll of it; where the
    // kernel has no pidfds, /proc answers.
    virtual bool alive(int pid);
    // SIGKILL: 0, or -164 when the system refuses (and for pids of 0 or below, which would
    // name a process group).
    virtual int kill(int pid);
    // Sets the nice value of every thread of the process (Linux keeps one per thread, and
    // VirtualBox runs the guest on threads other than the main one). False when the system
    // refused it for a thread (raising a priority again needs a privilege); threads that end
    // meanwhile do not count. One pass over /proc/<pid>/task.
    virtual bool set_priority(int pid, int nice);
    // The raw wait status of `pid` when it is a child of this process that has ended, read
    // without waiting; 0 otherwise (never for pids of 0 or below, which would reap another
    // child).
    virtual int64_t exit_status(int pid);
    // User plus system seconds of the process and all its descendants; 0 when it is gone.
    virtual double cpu_seconds(int pid);

  private:
    int watched_pid_ = 0;
    int pidfd_ = -1;  // of watched_pid_, -1 when it could not be opened
};

}  // namespace vmsteward
