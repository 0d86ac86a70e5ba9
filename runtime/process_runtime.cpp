// The process's one runtime: the fento_ operations of runtime.hpp over one RUNTIME_STATE,
// the timer thread, the alarm and every way out of the process.
#include "runtime/runtime.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"
#include "runtime/diagnostics.hpp"
#include "runtime/runtime_state.hpp"

namespace vmsteward {

RUNTIME_STATUS fento_status;

namespace {

constexpr double LOCK_RETRY_WAIT_SECONDS = 35;
constexpr int LOCK_TEMPORARY_EXIT_SECONDS = 600;
constexpr double FINISH_WAIT_SECONDS = 2.0;
constexpr long ALARM_INTERVAL_MICROSECONDS = 100000;
#if defined(VMSTEWARD_SANITIZED)
// The sanitizers' own bookkeeping does not fit into the small stack.
constexpr size_t TIMER_STACK_SIZE = 1 << 20;
#else
constexpr size_t TIMER_STACK_SIZE = 32768;
#endif

// Never destroyed: the timer thread keeps running while exit handlers run.
RUNTIME_STATE& the_runtime() {
    static RUNTIME_STATE* runtime = new RUNTIME_STATE(fento_status);
    return *runtime;
}

pthread_t main_thread_id;

void take_slot_lock(RUNTIME_STATE& runtime) {
    char prefix[256];
    int result = runtime.slot_lock().acquire(LOCK_FILE_NAME);
    if (result == 0) return;
    // Usually the previous run of this job in the slot is still shutting down.
    fprintf(stderr, "%s Can't acquire lockfile (%d) - waiting %ds\n",
            time_prefix(prefix, sizeof(prefix)), result, static_cast<int>(LOCK_RETRY_WAIT_SECONDS));
    current_clock().sleep(LOCK_RETRY_WAIT_SECONDS);
    result = runtime.slot_lock().acquire(LOCK_FILE_NAME);
    if (result == 0) return;
    fprintf(stderr, "%s Can't acquire lockfile (%d) - exiting\n",
            time_prefix(prefix, sizeof(prefix)), result);
    fento_temporary_exit(LOCK_TEMPORARY_EXIT_SECONDS, "Waiting to acquire lock", false);
    // Without the lock this process must not run beside the other one in the same slot,
    // even when the client cannot be told to retry.
    runtime_exit(0);
}

void* timer_thread_main(void*) {
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    RUNTIME_STATE& runtime = the_runtime();
    // On the clock in force like every wait; a test that installs a fake clock drives
    // RUNTIME_STATE::tick itself instead, since these sleeps would move that clock too.
    for (;;) {
        current_clock().sleep(1.0 / TICKS_PER_SECOND);
        runtime.tick();
    }
    return nullptr;
}

// glibc carves the thread's static TLS out of the requested stack, so a small stack is
// refused (EINVAL) once the program's thread-local data outgrows it; the thread then gets the
// default stack instead of the job failing to start.
int create_timer_thread() {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, TIMER_STACK_SIZE);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int result = pthread_create(&thread, &attributes, timer_thread_main, nullptr);
    if (result == EINVAL) {
        pthread_attr_destroy(&attributes);
        pthread_attr_init(&attributes);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        result = pthread_create(&thread, &attributes, timer_thread_main, nullptr);
    }
    pthread_attr_destroy(&attributes);
    return result;
}

int start_timer_thread() {
    main_thread_id = pthread_self();
    // Created with SIGALRM blocked, so the alarm never reaches the timer thread, not even
    // before the thread's own first instruction.
    sigset_t alarm_only, previous;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm_only, &previous);
    int result = create_timer_thread();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (result != 0) {
        char prefix[256];
        fprintf(stderr, "%s start_timer_thread(): pthread_create(): %d",
                time_prefix(prefix, sizeof(prefix)), result);
    }
    return result;
}

// The alarm only cuts the main thread's sleeps short, which the real clock makes up for.
void alarm_handler(int) {}

int start_alarm() {
    struct sigaction action = {};
    action.sa_handler = alarm_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    int result = sigaction(SIGALRM, &action, nullptr);
    if (result != 0) {
        perror("fento start_timer_thread() sigaction");
        return result;
    }
    struct itimerval interval = {};
    interval.it_value.tv_usec = ALARM_INTERVAL_MICROSECONDS;
    interval.it_interval.tv_usec = ALARM_INTERVAL_MICROSECONDS;
    result = setitimer(ITIMER_REAL, &interval, nullptr);
    if (result != 0) perror("fento start_timer_thread() setitimer");
    return result;
}

}  // namespace

RUNTIME_OPTIONS driver_runtime_options() {
    RUNTIME_OPTIONS options;
    options.owns_slot = 1;
    options.watch_client = 1;
    options.accept_control = 1;
    return options;
}

int fento_init_runtime(const RUNTIME_OPTIONS& options) {
    int result = runtime_setup(options);
    if (result != 0) return result;
    result = start_timer_thread();
    if (result != 0) return result;
    return start_alarm();
}

int runtime_setup(const RUNTIME_OPTIONS& options) {
    RUNTIME_STATE& runtime = the_runtime();
    runtime.set_options(options);
    if (!diagnostics_ready()) {
        int result = diagnostics_setup();
        if (result != 0) return result;
    }
    runtime.clear_requests();
    if (options.owns_slot) take_slot_lock(runtime);
    runtime.connect_to_client();
    return 0;
}

int fento_reload_init_data() {
    return the_runtime().reload_init_data();
}

int fento_current_init_data(APP_INIT_DATA& out) {
    the_runtime().current_init_data(out);
    return 0;
}

bool fento_running_standalone() {
    return the_runtime().standalone();
}

void fento_finish(int status) {
    RUNTIME_STATE& runtime = the_runtime();
    char prefix[256];
    fprintf(stderr, "%s called fento_finish(%d)\n", time_prefix(prefix, sizeof(prefix)), status);
    runtime.begin_finish();
    // Gives the client time to take the last status message before the process is gone.
    current_clock().sleep(FINISH_WAIT_SECONDS);
    runtime.stop_timer();
    if (runtime.options().owns_slot && status == 0) {
        FILE* marker = fopen(FINISH_CALLED_FILE_NAME, "w");
        if (marker) fclose(marker);
    }
    runtime_exit(status);
}

int fento_temporary_exit(int delay_seconds, const char* reason, bool is_notice) {
    std::string text = std::to_string(delay_seconds) + "\n";
    if (reason) {
        text += std::string(reason) + "\n";
        if (is_notice) text += "notice\n";
    }
    // Whole or not at all: on a full disk a cut or empty file would still send the client an
    // exit status 0 with a retry request it cannot read.
    int result = replace_file(TEMPORARY_EXIT_FILE_NAME, text);
    if (result == ERR_FOPEN || result == ERR_RENAME) return ERR_FOPEN;
    if (result != 0) return ERR_FWRITE;
    runtime_exit(0);
}

void runtime_exit(int status) {
    RUNTIME_STATE& runtime = the_runtime();
    // Nothing more goes to the client while the process winds down.
    runtime.stop_timer();
    if (runtime.options().owns_slot && runtime.slot_lock().locked) {
        runtime.slot_lock().release(LOCK_FILE_NAME);
    }
    debug_message("Exit Status: %d", status);
    diagnostics_finish(status);
    fflush(nullptr);
    exit(status);
}

int fento_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
    return fento_report_status_ex(0, cpu_time, checkpoint_cpu_time, fraction_done, 0, 0);
}

int fento_report_status_ex(int other_pid, double cpu_time, double checkpoint_cpu_time,
                           double fraction_done, double bytes_sent, double bytes_received) {
    return the_runtime().report_status_ex(other_pid, cpu_time, checkpoint_cpu_time, fraction_done,
                                          bytes_sent, bytes_received);
}

bool fento_checkpoint_allowed() {
    return the_runtime().checkpoint_allowed();
}

int fento_checkpoint_done() {
    std::optional<int> exit_status = the_runtime().checkpoint_done();
    if (exit_status) runtime_exit(*exit_status);
    return 0;
}

int checkpoint_interval() {
    return the_runtime().checkpoint_interval();
}

int fento_send_trickle_up(const char* variety, const char* message) {
    return the_runtime().send_trickle_up(variety, message);
}

bool fento_trickle_up_notice_taken() {
    return the_runtime().trickle_up_notice_taken();
}

void fento_publish_web_graphics_url(const char* url) {
    the_runtime().publish_web_graphics_url(url);
}

void fento_publish_remote_desktop_addr(const char* address) {
    the_runtime().publish_remote_desktop_addr(address);
}

}  // namespace vmsteward
