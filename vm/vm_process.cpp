#include "vm/vm_process.hpp"

#include <sys/resource.h>
#include <sys/wait.h>

#include "lib/process_info.hpp"

namespace vmsteward {

bool VM_PROCESS_CONTROL::alive(int pid) {
    return process_alive(pid);
}

int VM_PROCESS_CONTROL::kill(int pid) {
    return kill_process(pid);
}

void VM_PROCESS_CONTROL::set_priority(int pid, int nice) {
    if (pid <= 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(pid), nice);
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
