// What VM control does to the VM's own process: make sure a process id is this machine's VM
// process, ask whether it lives, kill it, renice it, reap its exit status and measure its CPU
// time. Behind this one seam so that tests and fuzzing never signal, renice or reap a real
// process; the default acts on the system.
//
// A process id read from VBox.log is only a number: the process may have ended and its number
// gone to an unrelated process. So the VM process is first adopted: checked by its command
// line and then held, as a pidfd (close-on-exec) that names that very process whatever becomes
// of its number, or, where the kernel has no pidfds, by its start time in /proc, compared
// again just before each act. kill, set_priority and cpu_seconds act on the adopted process
// only, and only while it is still that process.
#pragma once

#include <cstdint>
#include <string>

namespace vmsteward {

class VM_PROCESS_CONTROL {
  public:
    VM_PROCESS_CONTROL() = default;
    virtual ~VM_PROCESS_CONTROL();
    VM_PROCESS_CONTROL(const VM_PROCESS_CONTROL&) = delete;
    VM_PROCESS_CONTROL& operator=(const VM_PROCESS_CONTROL&) = delete;

    // True when `pid` is the VM process of the machine `uuid`: a live process whose argv[0]
    // ends in "VBoxHeadless" and whose arguments hold "--startvm" followed by `uuid`
    // (VirtualBox adds others, such as "--comment <name>" and "--vrde config"). It is then
    // the adopted process; otherwise nothing is adopted. False for pids of 0 or below and an
    // empty `uuid`.
    virtual bool adopt(int pid, const std::string& uuid);
    // False when no such process exists or it has ended (reaped or not); false for pids of 0
    // or below. Asked once a second for the whole job, so the process last asked about is
    // kept open as a pidfd and each later answer is one poll of it; where the kernel has no
    // pidfds, /proc answers.
    virtual bool alive(int pid);
    // SIGKILL to the adopted process, through its pidfd: 0, or -164 when `pid` is not the
    // adopted process, it is no longer that process, or the system refuses.
    virtual int kill(int pid);
    // Sets the nice value of every thread of the adopted process while it is still that process
    // (Linux keeps one per thread, and VirtualBox runs the guest on threads other than the main
    // one). False when the system refused it for a thread (raising a priority again needs a
    // privilege); threads that end meanwhile, and a pid that is not the adopted process, do not
    // count. One pass over /proc/<pid>/task.
    virtual bool set_priority(int pid, int nice);
    // The raw wait status of `pid` when it is a child of this process that has ended, read
    // without waiting; 0 otherwise (never for pids of 0 or below, which would reap another
    // child).
    virtual int64_t exit_status(int pid);
    // User plus system seconds of the adopted process and all its descendants; 0 when it is
    // gone or `pid` is not the adopted process.
    virtual double cpu_seconds(int pid);

  private:
    // Holds `pid` (its pidfd, or its start time), adopted or only watched by alive.
    void hold(int pid);
    // The held process is the adopted `pid` and has not ended.
    bool still_adopted(int pid);

    int held_pid_ = 0;
    int pidfd_ = -1;                     // of held_pid_, -1 when it could not be opened
    unsigned long long start_time_ = 0;  // of held_pid_ in clock ticks; 0 when unknown
    bool adopted_ = false;
};

// The start time of `pid` (field 22 of /proc/<pid>/stat, clock ticks since boot); 0 when it
// cannot be read.
unsigned long long process_start_time(int pid);

// Whether a /proc cmdline (arguments each ended by a zero byte) is the VM process of `uuid`,
// by the rule of VM_PROCESS_CONTROL::adopt.
bool is_vm_process_command_line(const std::string& command_line, const std::string& uuid);

}  // namespace vmsteward
