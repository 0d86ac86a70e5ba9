#include "vm/vm_process.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lib/process_info.hpp"

namespace vmsteward {

VM_PROCESS_CONTROL::~VM_PROCESS_CONTROL() {
    if (pidfd_ >= 0) close(pidfd_);
}

// A pidfd turns readable once its process has ended, reaped or not, and it names that very
// process even when its number is reused; reading /proc/<pid>/stat instead costs a path walk
// and the kernel's whole stat line every second.
bool VM_PROCESS_CONTROL::alive(int pid) {
    if (pid <= 0) return false;
    if (pid != watched_pid_) {
        if (pidfd_ >= 0) close(pidfd_);
        watched_pid_ = pid;
        pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    }
    if (pidfd_ < 0) return process_alive(pid);
    pollfd ended{pidfd_, POLLIN, 0};
    int ready = poll(&ended, 1, 0);
    if (ready < 0) return process_alive(pid);
    return ready == 0;
}

int VM_PROCESS_CONTROL::kill(int pid) {
    return kill_process(pid);
}

bool VM_PROCESS_CONTROL::set_priority(int pid, int nice) {
    if (pid <= 0) return true;
    // setpriority(PRIO_PROCESS, pid) changes the thread whose id is the pid, nothing more.
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (!folder)
        return setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice) == 0 || errno == ESRCH;
    bool allowed = true;
    while (dirent* entry = readdir(folder)) {
        char* end = nullptr;
        long tid = std::strtol(entry->d_name, &end, 10);
        if (tid <= 0 || *end != '\0') continue;
        if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH)
            allowed = false;
    }
    closedir(folder);
    return allowed;
}

int64_t VM_PROCESS_CONTROL::exit_status(int pid) {
    if (pid <= 0) return 0;
    int wait_status = 0;
    if (waitpid(pid, &wait_status, WNOHANG) == pid) return wait_status;
    return 0;
}

double VM_PROCESS_CONTROL::cpu_seconds(int pid) {
    return tree_cpu_seconds(pid);
}

}  // namespace vmsteward
