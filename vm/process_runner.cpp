#include "vm/process_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>

#include "lib/clock.hpp"
#include "lib/text_locale.hpp"

extern char** environ;

namespace vmsteward {

namespace {

// File actions and attributes of one spawn, released on every path.
struct SPAWN_SETUP {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;

    explicit SPAWN_SETUP(int output_fd) {
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, output_fd, 2);
        // Whatever this process holds open (the slot lock, the shared-memory file, other
        // helpers' descriptors without close-on-exec) stays here.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        posix_spawnattr_init(&attributes);
        // Its own process group, so that a hung tool can be killed with everything it
        // started; no signal blocked or caught in the child, whatever this thread does.
        sigset_t none;
        sigemptyset(&none);
        sigset_t defaults;
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGALRM, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) {
            sigaddset(&defaults, sig);
        }
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~SPAWN_SETUP() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SPAWN_SETUP(const SPAWN_SETUP&) = delete;
    SPAWN_SETUP& operator=(const SPAWN_SETUP&) = delete;
};

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Reads `fd` to its end; false when the deadline came first. The interval timer of the
// runtime interrupts the calls ten times a second, hence the EINTR loops. `while_waiting`
// (may be empty) runs whenever 0.2 s passed without output.
bool read_until_closed(int fd, double deadline, std::string& output,
                       const std::function<void()>& while_waiting) {
    char chunk[4096];
    for (;;) {
        double remaining = deadline - monotonic_seconds();
        if (remaining <= 0) return false;
        pollfd watch{fd, POLLIN, 0};
        double wait = while_waiting ? 0.2 : 1.0;
        int timeout_ms = static_cast<int>(std::ceil(std::min(remaining, wait) * 1000));
        int ready = poll(&watch, 1, timeout_ms);
        if (ready < 0 && errno != EINTR) return true;
        if (ready == 0 && while_waiting) while_waiting();
        if (ready <= 0) continue;
        ssize_t count = read(fd, chunk, sizeof chunk);
        if (count > 0) {
            output.append(chunk, static_cast<size_t>(count));
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            return true;
        }
    }
}

// Reaps `pid` once it has exited; false when the deadline came first. A tool normally exits
// right after closing its output, so the first look usually finds it.
bool reap_by(pid_t pid, double deadline, int& wait_status) {
    double pause = 0.001;
    for (;;) {
        pid_t done = waitpid(pid, &wait_status, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return true;  // not our child any more
        if (done == 0) {
            if (monotonic_seconds() > deadline) return false;
            sleep_seconds(pause);
            pause = std::min(pause * 2, 0.1);
        }
    }
}

void reap_blocking(pid_t pid, int& wait_status) {
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::vector<std::string> child_environment(char** environment) {
    std::vector<std::string> result;
    for (char** entry = environment; entry && *entry; ++entry) {
        if (std::strncmp(*entry, "LC_ALL=", 7) == 0 || std::strncmp(*entry, "LANG=", 5) == 0) {
            continue;
        }
        result.emplace_back(*entry);
    }
    result.emplace_back(std::string("LC_ALL=") + child_locale());
    result.emplace_back(std::string("LANG=") + child_locale());
    return result;
}

bool holds_nul_byte(const std::vector<std::string>& argv) {
    for (const std::string& argument : argv) {
        if (argument.find('\0') != std::string::npos) return true;
    }
    return false;
}

RUN_RESULT PROCESS_RUNNER::run(const std::vector<std::string>& argv) {
    RUN_RESULT result;
    if (argv.empty() || holds_nul_byte(argv)) {
        result.outcome = RUN_RESULT::START_FAILED;
        result.start_error = EINVAL;
        return result;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.outcome = RUN_RESULT::START_FAILED;
        result.start_error = errno;
        return result;
    }

    std::vector<std::string> arguments = argv;
    std::vector<std::string> environment = child_environment(environ);
    std::vector<char*> argument_pointers = pointers_to(arguments);
    std::vector<char*> environment_pointers = pointers_to(environment);

    pid_t pid = 0;
    int spawn_error = 0;
    {
        SPAWN_SETUP setup(pipe_fds[1]);
        spawn_error = posix_spawnp(&pid, argument_pointers[0], &setup.actions, &setup.attributes,
                                   argument_pointers.data(), environment_pointers.data());
    }
    close(pipe_fds[1]);
    if (spawn_error != 0) {
        close(pipe_fds[0]);
        result.outcome = RUN_RESULT::START_FAILED;
        result.start_error = spawn_error;
        return result;
    }

    // On the monotonic clock: a wall clock set forward would time out every call in flight.
    double deadline = monotonic_seconds() + time_limit;
    bool finished = read_until_closed(pipe_fds[0], deadline, result.output, while_waiting);
    close(pipe_fds[0]);
    if (finished) finished = reap_by(pid, deadline, result.wait_status);
    if (!finished) {
        kill(-pid, SIGKILL);
        reap_blocking(pid, result.wait_status);
        result.outcome = RUN_RESULT::TIMED_OUT;
    }
    return result;
}

}  // namespace vmsteward
