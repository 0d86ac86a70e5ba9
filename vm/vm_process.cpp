#include "vm/vm_process.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/error_codes.hpp"
#include "lib/process_info.hpp"

namespace vmsteward {

namespace {

std::string read_proc_file(int pid, const char* name) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A pidfd turns readable once its process has ended, reaped or not.
bool pidfd_ended(int pidfd) {
    pollfd ended{pidfd, POLLIN, 0};
    return poll(&ended, 1, 0) != 0;
}

}  // namespace

unsigned long long process_start_time(int pid) {
    if (pid <= 0) return 0;
    std::string stat = read_proc_file(pid, "stat");
    // The name in parentheses may hold blanks and parentheses of its own: fields are counted
    // from the last ")", after which the state is field 3.
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return 0;
    const char* at = stat.c_str() + name_end + 1;
    for (int field = 3; field < 22; ++field) {
        while (*at == ' ') ++at;
        while (*at != ' ' && *at != '\0') ++at;
        if (*at == '\0') return 0;
    }
    return std::strtoull(at, nullptr, 10);
}

bool is_vm_process_command_line(const std::string& command_line, const std::string& uuid) {
    std::vector<std::string> args;
    size_t start = 0;
    for (size_t end = command_line.find('\0'); end != std::string::npos;
         start = end + 1, end = command_line.find('\0', start)) {
        args.push_back(command_line.substr(start, end - start));
    }
    if (args.empty() || uuid.empty() || !ends_with(args[0], "VBoxHeadless")) return false;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == "--startvm" && args[i + 1] == uuid) return true;
    }
    return false;
}

VM_PROCESS_CONTROL::~VM_PROCESS_CONTROL() {
    if (pidfd_ >= 0) close(pidfd_);
}

void VM_PROCESS_CONTROL::hold(int pid) {
    if (pidfd_ >= 0) close(pidfd_);
    held_pid_ = pid;
    adopted_ = false;
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    start_time_ = pidfd_ < 0 ? process_start_time(pid) : 0;
}

bool VM_PROCESS_CONTROL::adopt(int pid, const std::string& uuid) {
    if (pid <= 0 || uuid.empty()) return false;
    hold(pid);
    // The command line is read after the process is held and judged only if the process
    // is still the held one afterwards, so it cannot belong to a successor of the number.
    std::string command_line = read_proc_file(pid, "cmdline");
    bool same = pidfd_ >= 0 ? !pidfd_ended(pidfd_)
                            : start_time_ != 0 && process_start_time(pid) == start_time_;
    adopted_ = same && process_alive(pid) && is_vm_process_command_line(command_line, uuid);
    return adopted_;
}

bool VM_PROCESS_CONTROL::still_adopted(int pid) {
    if (!adopted_ || pid != held_pid_) return false;
    if (pidfd_ >= 0) return !pidfd_ended(pidfd_);
    return process_alive(pid) && process_start_time(pid) == start_time_;
}

bool VM_PROCESS_CONTROL::alive(int pid) {
    if (pid <= 0) return false;
    if (pid != held_pid_) hold(pid);
    if (pidfd_ < 0) return process_alive(pid);
    pollfd ended{pidfd_, POLLIN, 0};
    int ready = poll(&ended, 1, 0);
    if (ready < 0) return process_alive(pid);
    return ready == 0;
}

int VM_PROCESS_CONTROL::kill(int pid) {
    if (!still_adopted(pid)) return ERR_KILL;
    if (pidfd_ >= 0) {
        return syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) == 0 ? 0 : ERR_KILL;
    }
    return kill_process(pid);
}

bool VM_PROCESS_CONTROL::set_priority(int pid, int nice) {
    // There is no pidfd form of setpriority: the pidfd says the number is still this
    // process's just before the call (its number is free again only once it has ended).
    if (!still_adopted(pid)) return true;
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
    if (!still_adopted(pid)) return 0;
    return tree_cpu_seconds(pid);
}

}  // namespace vmsteward
