#include "tools/vboxmanage/vm_link.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/model.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

namespace {

// Even indexes hold keys and odd ones values; a last key without a value is skipped and the first
// of duplicate keys wins. An absent key and an empty value both give "", so callers cannot tell
// them apart.
std::string value_of(const std::vector<std::string>& fields, const std::string& key) {
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        if (fields[i] == key) return fields[i + 1];
    }
    return "";
}

long long number_of(const std::vector<std::string>& fields, const std::string& key) {
    long long value = 0;
    parse_integer(value_of(fields, key), value);
    return value;
}

// close_range closes everything from 3 up in one call. If the headers lack it or the kernel
// refuses it, the loop closes descriptors one by one, up to 1024 when sysconf gives no limit.
void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) return;
#endif
    long limit = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (limit > 0 ? limit : 1024); ++fd) close(static_cast<int>(fd));
}

void redirect_standard_streams() {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) return;
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    // If the caller had a standard stream closed, open() may have returned 0, 1 or 2 itself;
    // closing it then would undo the redirection.
    if (null_fd > 2) close(null_fd);
}

// Runs in the grandchild: becomes the VM process.
[[noreturn]] void exec_vm_process(const std::string& home, const std::string& name,
                                  const std::string& uuid, const std::string& powerup_failure) {
    close_inherited_descriptors();
    redirect_standard_streams();
    // Like any daemon it keeps no directory of the caller busy; it only uses absolute paths.
    if (chdir("/") != 0) _exit(126);
    setenv("VBOX_USER_HOME", home.c_str(), 1);
    std::string program = executable_directory() + "/VBoxHeadless";
    std::vector<std::string> args = {program};
    for (const std::string& word : vm_process_arguments(name, uuid)) args.push_back(word);
    if (!powerup_failure.empty()) {
        args.push_back("--powerup-failure");
        args.push_back(powerup_failure);
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

// Double fork: the VM process belongs to no caller's session and outlives every caller.
// Returns the VM process's id, or -1.
int spawn_detached(const std::string& home, const std::string& name, const std::string& uuid,
                   const std::string& powerup_failure) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
    pid_t child = fork();
    if (child < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return -1;
    }
    if (child == 0) {
        close(pipe_fds[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild == 0) exec_vm_process(home, name, uuid, powerup_failure);
        int id = static_cast<int>(grandchild);
        ssize_t ignored = write(pipe_fds[1], &id, sizeof id);
        (void)ignored;
        _exit(grandchild < 0 ? 1 : 0);
    }
    close(pipe_fds[1]);
    int id = -1;
    ssize_t n;
    do {
        n = read(pipe_fds[0], &id, sizeof id);
    } while (n < 0 && errno == EINTR);
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof id) ? id : -1;
}

// `own_child`: the process was just forked by this call and may not run VBoxHeadless yet.
bool wait_for_answer(const std::string& home, const std::string& uuid, int pid, long long sequence,
                     bool own_child, double extra_seconds, Report& answer) {
    double deadline = now_seconds() + kAnswerTimeout + extra_seconds;
    while (now_seconds() < deadline) {
        Report report;
        if (read_report(report_path(home, uuid), report) && report.sequence >= sequence &&
            (pid == 0 || report.pid == pid)) {
            answer = report;
            return true;
        }
        if (pid > 0 && !(own_child ? process_alive(pid) : vm_process_alive(pid, uuid))) {
            // It may have answered just before it went away.
            if (read_report(report_path(home, uuid), report) && report.sequence >= sequence &&
                report.pid == pid) {
                answer = report;
                return true;
            }
            return false;
        }
        sleep_for(0.005);
    }
    return false;
}

}  // namespace

bool vm_process_alive(int pid, const std::string& uuid) {
    if (!process_alive(pid)) return false;
    std::string command_line;
    if (!read_file("/proc/" + std::to_string(pid) + "/cmdline", command_line)) return false;
    std::vector<std::string> args = split_text(command_line, '\0');
    // The comment is the machine's name, which a command may not know; the UUID decides.
    std::vector<std::string> wanted = vm_process_arguments(args.size() > 2 ? args[2] : "", uuid);
    if (args.size() < wanted.size() + 1) return false;
    const std::string& program = args[0];
    const std::string name = "VBoxHeadless";
    bool headless = program.size() >= name.size() &&
                    program.compare(program.size() - name.size(), name.size(), name) == 0;
    return headless && std::equal(wanted.begin(), wanted.end(), args.begin() + 1);
}

std::vector<std::string> vm_process_arguments(const std::string& name, const std::string& uuid) {
    return {"--comment", name, "--startvm", uuid, "--vrde", "config"};
}

std::string control_path(const std::string& home, const std::string& uuid) {
    return home + "/run/" + uuid + ".control";
}

std::string report_path(const std::string& home, const std::string& uuid) {
    return home + "/run/" + uuid + ".report";
}

bool read_control(const std::string& path, Control& control) {
    std::string text;
    if (!read_file(path, text)) return false;
    std::vector<std::string> f = split_fields(trim(text));
    if (value_of(f, "seq").empty()) return false;
    control.sequence = number_of(f, "seq");
    control.run = value_of(f, "run");
    control.cpu_cap = static_cast<int>(number_of(f, "cap"));
    control.cable = value_of(f, "cable") != "off";
    control.network_limit = number_of(f, "limit");
    control.powerup_seconds = std::strtod(value_of(f, "powerup").c_str(), nullptr);
    return true;
}

bool write_control(const std::string& path, const Control& c) {
    make_directories(parent_directory(path));
    return write_file_atomic(
        path, join_fields({"seq", std::to_string(c.sequence), "run", c.run, "cap",
                           std::to_string(c.cpu_cap), "cable", c.cable ? "on" : "off", "limit",
                           std::to_string(c.network_limit), "powerup",
                           std::to_string(c.powerup_seconds)}) +
                  "\n");
}

bool read_report(const std::string& path, Report& report) {
    std::string text;
    if (!read_file(path, text)) return false;
    std::vector<std::string> f = split_fields(trim(text));
    if (value_of(f, "seq").empty()) return false;
    report.sequence = number_of(f, "seq");
    report.pid = static_cast<int>(number_of(f, "pid"));
    report.state = value_of(f, "state");
    report.position = value_of(f, "position");
    report.received = number_of(f, "rx");
    report.sent = number_of(f, "tx");
    report.started = std::strtod(value_of(f, "started").c_str(), nullptr);
    report.message = value_of(f, "message");
    return true;
}

bool write_report(const std::string& path, const Report& r) {
    make_directories(parent_directory(path));
    return write_file_atomic(
        path, join_fields({"seq", std::to_string(r.sequence), "pid", std::to_string(r.pid), "state",
                           r.state, "position", r.position, "rx", std::to_string(r.received), "tx",
                           std::to_string(r.sent), "started", std::to_string(r.started), "message",
                           r.message}) +
                  "\n");
}

bool ask_vm(const std::string& home, const std::string& uuid, int pid, Control wanted,
            Report& answer) {
    Control current;
    if (read_control(control_path(home, uuid), current)) wanted.sequence = current.sequence + 1;
    if (!write_control(control_path(home, uuid), wanted)) return false;
    if (pid <= 0 || !vm_process_alive(pid, uuid) || kill(pid, SIGUSR1) != 0) return false;
    return wait_for_answer(home, uuid, pid, wanted.sequence, false, 0, answer);
}

bool launch_vm(const std::string& home, const std::string& name, const std::string& uuid,
               const Control& control, const std::string& powerup_failure, Report& answer) {
    unlink(report_path(home, uuid).c_str());
    if (!write_control(control_path(home, uuid), control)) {
        answer.message = "cannot write the control file";
        return false;
    }
    int pid = spawn_detached(home, name, uuid, powerup_failure);
    if (pid <= 0) {
        answer.message = "cannot start the VM process";
        return false;
    }
    // startvm returns only when the power-up is done, however long it takes.
    if (wait_for_answer(home, uuid, pid, control.sequence, true, control.powerup_seconds, answer))
        return true;
    answer.pid = pid;
    answer.message = "the VM process did not report";
    return false;
}

}  // namespace vmsteward::standin
