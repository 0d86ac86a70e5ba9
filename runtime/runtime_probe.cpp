// A tiny application that runs the real runtime in a slot, for the tests of the paths that
// end the process: each scenario starts the runtime the way the job driver does and then
// finishes, exits, waits for the client to vanish or crashes. What it observes goes to
// standard output (standard error belongs to stderr.txt once the runtime runs).
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/clock.hpp"
#include "runtime/runtime.hpp"

using namespace vmsteward;

namespace {

__attribute__((format(printf, 1, 2))) void say(const char* format, ...) {
    va_list values;
    va_start(values, format);
    vprintf(format, values);
    va_end(values);
    fflush(stdout);
}

void start(RUNTIME_OPTIONS options = driver_runtime_options()) {
    fento_init_runtime(options);
}

// Waits (in job time) until the flag is set; false after `limit` seconds.
bool wait_for(std::atomic<int>& flag, double limit) {
    double start_time = wall_clock_seconds();
    while (!flag.load()) {
        if (wall_clock_seconds() - start_time > limit) return false;
        sleep_seconds(0.05);
    }
    return true;
}

int finish(int status) {
    start();
    say("standalone=%d\n", fento_running_standalone() ? 1 : 0);
    fento_finish(status);
}

int temporary_exit(int delay, const char* reason, bool is_notice) {
    start();
    fento_temporary_exit(delay, strcmp(reason, "-") == 0 ? nullptr : reason, is_notice);
    say("temporary exit returned\n");
    return 99;
}

int standalone() {
    start();
    APP_INIT_DATA data;
    fento_current_init_data(data);
    say("standalone=%d checkpoint_period=%g\n", fento_running_standalone() ? 1 : 0,
        data.checkpoint_period);
    say("report=%d\n", fento_report_status(1, 1, 0.5));
    say("trickle=%d\n", fento_send_trickle_up("standalone", "<x/>"));
    fento_publish_web_graphics_url("http://ignored");
    fento_finish(0);
}

// Like the driver's loop: the job ends when the client has gone.
int wait_lost() {
    double start_time = wall_clock_seconds();
    start();
    if (!wait_for(fento_status.heartbeat_lost, 600)) return 98;
    say("lost_after=%.1f\n", wall_clock_seconds() - start_time);
    fento_temporary_exit(86400, nullptr, false);
    return 97;
}

// The client's quit or abort is already waiting in the control channel when a checkpoint is
// taken. The driver's runtime only records it: the checkpoint returns, and the probe ends as
// the driver's loop would (exit status 42 here, to tell it apart). With act_on_control the
// checkpoint's end ends the process itself.
int checkpoint_after_request(bool act_on_control) {
    RUNTIME_OPTIONS options = driver_runtime_options();
    options.act_on_control = act_on_control ? 1 : 0;
    start(options);
    double start_time = wall_clock_seconds();
    while (!fento_status.quit_requested.load() && !fento_status.abort_requested.load()) {
        if (wall_clock_seconds() - start_time > 60) return 98;
        sleep_seconds(0.05);
    }
    while (!fento_checkpoint_allowed()) sleep_seconds(0.05);
    say("checkpoint after %.1f\n", wall_clock_seconds() - start_time);
    say("checkpoint done=%d\n", fento_checkpoint_done());
    say("quit=%d abort=%d\n", fento_status.quit_requested.load(),
        fento_status.abort_requested.load());
    runtime_exit(42);
}

// The client asks for a re-read of init data it has removed or cut short. The job must go on
// with its last good record: counted on the timer thread's own checkpoint clock (a period of
// 1 s from init data), it runs 60 checkpoints without being declared lost, though no
// heartbeat ever comes.
int reread_survives() {
    start();
    say("started\n");
    if (!wait_for(fento_status.init_data_changed, 600)) return 98;
    fento_status.init_data_changed.store(0);
    say("reread=%d\n", fento_reload_init_data());
    double start_time = wall_clock_seconds();
    for (int checkpoints = 0; checkpoints < 60;) {
        if (fento_status.heartbeat_lost.load()) {
            say("lost after %d checkpoints\n", checkpoints);
            runtime_exit(3);
        }
        if (wall_clock_seconds() - start_time > 600) return 97;
        if (fento_checkpoint_allowed()) {
            fento_checkpoint_done();
            ++checkpoints;
        }
        sleep_seconds(0.05);
    }
    APP_INIT_DATA data;
    fento_current_init_data(data);
    say("survived slot=%d client_pid=%d\n", data.slot, data.client_pid);
    runtime_exit(0);
}

int segmentation_fault() {
    start();
    say("crashing\n");
    volatile int* nowhere = nullptr;
    *nowhere = 1;  // NOLINT(clang-analyzer-core.NullDereference): a real fault, on purpose
    return 99;
}

int broken_pipe() {
    start();
    int ends[2];
    if (pipe(ends) != 0) return 98;
    close(ends[0]);
    errno = 0;
    ssize_t written = write(ends[1], "x", 1);
    say("write=%zd errno=%s\n", written, errno == EPIPE ? "EPIPE" : strerror(errno));
    fento_finish(0);
}

int ignored_broken_pipe() {
    signal(SIGPIPE, SIG_IGN);
    return broken_pipe();
}

void crash_at_exit() {
    volatile int* nowhere = nullptr;
    *nowhere = 1;  // NOLINT(clang-analyzer-core.NullDereference): a real fault, on purpose
}

int crash_in_exit(int status) {
    start();
    atexit(crash_at_exit);
    runtime_exit(status);
}

// Serves a client for a while: addresses, a trickle-up and one status report, then follows
// the client's requests until it says quit.
int serve() {
    start();
    fento_publish_web_graphics_url("http://localhost:8080/");
    fento_publish_remote_desktop_addr("localhost:5901");
    say("trickle=%d\n", fento_send_trickle_up("status", "<ready/>\n"));
    say("report=%d\n", fento_report_status_ex(4242, 10, 5, 0.25, 100, 200));
    if (!wait_for(fento_status.suspended, 120)) return 98;
    say("suspended\n");
    if (!wait_for(fento_status.quit_requested, 120)) return 98;
    say("quit suspended=%d\n", fento_status.suspended.load());
    fento_temporary_exit(86400, nullptr, false);
    return 97;
}

}  // namespace

int main(int argc, char** argv) {
    std::string scenario = argc > 1 ? argv[1] : "";
    auto number = [&](int index) {
        return argc > index ? static_cast<int>(std::strtol(argv[index], nullptr, 10)) : 0;
    };
    if (scenario == "finish") return finish(number(2));
    if (scenario == "temporary_exit" && argc > 4) {
        return temporary_exit(number(2), argv[3], number(4) != 0);
    }
    if (scenario == "standalone") return standalone();
    if (scenario == "wait_lost") return wait_lost();
    if (scenario == "checkpoint_after_request") {
        return checkpoint_after_request(argc > 2 && strcmp(argv[2], "act_on_control") == 0);
    }
    if (scenario == "reread_survives") return reread_survives();
    if (scenario == "segv") return segmentation_fault();
    if (scenario == "sigpipe") return broken_pipe();
    if (scenario == "sigpipe_ignored") return ignored_broken_pipe();
    if (scenario == "crash_in_exit") return crash_in_exit(number(2));
    if (scenario == "serve") return serve();
    fprintf(stderr, "usage: runtime_probe SCENARIO [ARGUMENTS]\n");
    return 2;
}
