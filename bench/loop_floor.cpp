// The floor of one control-loop iteration: only the work every iteration must do, with the
// same building blocks the program uses. Once a second (on the clock, so libfaketime speeds it
// up as it does the program) it asks VBoxManage for the machine's state through an
// argument-vector spawn, refreshes the slot's copy of VBox.log and reads the copy's last 8 KB;
// beside it run a timer thread that wakes every 0.1 s and a 0.1 s interval timer whose signal
// cuts the main thread's sleeps short, as the client runtime has them.
//
// Usage: loop_floor VM_NAME VBOX_LOG COPY. Runs until it is killed.
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <string>

#include "lib/clock.hpp"
#include "lib/files.hpp"
#include "vm/log_copy.hpp"
#include "vm/process_runner.hpp"

using namespace vmsteward;

namespace {

void* idle_timer_thread(void*) {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    for (;;) sleep_seconds(0.1);
    return nullptr;
}

void on_alarm(int) {}

bool start_timers() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, idle_timer_thread, nullptr) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGALRM, &action, nullptr) != 0) return false;
    itimerval interval{};
    interval.it_value.tv_usec = 100000;
    interval.it_interval.tv_usec = 100000;
    return setitimer(ITIMER_REAL, &interval, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: loop_floor VM_NAME VBOX_LOG COPY\n");
        return 2;
    }
    const std::string vm_name = argv[1], source = argv[2], copy = argv[3];
    if (!start_timers()) {
        std::perror("loop_floor: timers");
        return 1;
    }
    const std::vector<std::string> query = {"VBoxManage", "-q", "showvminfo", vm_name,
                                            "--machinereadable"};
    PROCESS_RUNNER runner;
    LOG_COPY log_copy;
    std::string tail;
    for (;;) {
        double start = wall_clock_seconds();
        runner.run(query);
        log_copy.refresh(source, copy);
        read_file_to_string(copy.c_str(), tail, 8192, true);
        double remaining = 1 - (wall_clock_seconds() - start);
        if (remaining > 0) sleep_seconds(remaining);
    }
}
