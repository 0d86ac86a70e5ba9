/*
 * Finds the job's program, starts it in a child process and turns its wait status into words or an
 * exit code. start_program() prepares the arguments, the environment and a pipe before it forks,
 * and the child then runs become_program(), which either execs or sends an errno through the pipe.
 * The parent blocks on that pipe, so a reported failure reaches the caller as -1 and not as the
 * pid of a dead child. After a successful start, waiting for the pid is the caller's task.
 */
#include "tools/fento_client/program_runner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vmsteward {

namespace {

bool is_executable_file(const std::string& path) {
    // Directories can carry the execute bit too, so the file type is checked besides access().
    // stat() follows symbolic links, so a link to a program counts.
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
           access(path.c_str(), X_OK) == 0;
}

// Everything between fork and exec uses only async-signal-safe calls; the failing step's
// errno goes back to the parent through the pipe.
[[noreturn]] void become_program(const char* path, char* const* argv, char* const* envp,
                                 const char* slot, const char* out_path, const char* err_path,
                                 int report_fd) {
    // Holds the errno of the step that failed. Later steps do nothing once it is set, so the
    // parent hears of the original failure and not of one that follows from it.
    int error = 0;
    setpgid(0, 0);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = SIG_DFL;
    // The stand-in ignores SIGPIPE; an ignored signal would stay ignored across exec.
    for (int signal_number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) {
        sigaction(signal_number, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The output files are opened after this change of directory, so start_program() needs an
    // absolute slot path when the output goes to files.
    if (chdir(slot) != 0) error = errno;
    int in = error ? -1 : open("/dev/null", O_RDONLY);
    if (!error && (in < 0 || dup2(in, STDIN_FILENO) < 0)) error = errno;
    // If a standard descriptor was closed in the parent, open() may itself return 0, 1 or 2, and
    // closing that would take away a standard stream. A higher number is a spare copy.
    if (in > STDERR_FILENO) close(in);
    if (!error && out_path != nullptr) {
        int out = open(out_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        int err = open(err_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            error = errno;
        }
        if (out > STDERR_FILENO) close(out);
        if (err > STDERR_FILENO) close(err);
    }
    if (!error) {
        // On success execve() does not return, and the close-on-exec pipe closes with nothing
        // written. Reaching the next line means that it failed.
        execve(path, argv, envp);
        error = errno;
    }
    ssize_t ignored = write(report_fd, &error, sizeof error);
    (void)ignored;
    // _exit() leaves alone the atexit handlers and stdio buffers copied from the parent, which
    // exit() would run and flush a second time.
    _exit(127);
}

// The statuses with a fixed meaning in the job wrapper; negative results reach the client
// cut to a byte and are not told apart here.
const char* exit_status_meaning(int code) {
    switch (code) {
        case 193:
            return "fatal signal";
        case 194:
            return "aborted, or the VM stopped early";
        case 197:
            return "the job's time was used up already";
        case 205:
            return "the guest ran out of memory";
        default:
            return nullptr;
    }
}

// This process's environment with the settings in place of the variables they name.
std::vector<std::string> environment_with(const std::vector<std::string>& settings) {
    std::vector<std::string> result;
    // The name keeps its equals sign: "PATH=/bin" gives "PATH=". Without a sign find() returns
    // npos, npos + 1 wraps to 0 and the name is empty, so such a setting replaces no ordinary
    // variable.
    auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        bool replaced = false;
        for (const std::string& setting : settings) {
            if (name_of(setting) == name_of(*entry)) replaced = true;
        }
        if (!replaced) result.emplace_back(*entry);
    }
    result.insert(result.end(), settings.begin(), settings.end());
    return result;
}

}  // namespace

bool resolve_program(const std::string& name, std::string& path, std::string& error) {
    if (name.find('/') != std::string::npos) {
        char absolute[PATH_MAX];
        if (realpath(name.c_str(), absolute) == nullptr || !is_executable_file(absolute)) {
            error = "no executable program " + name;
            return false;
        }
        path = absolute;
        return true;
    }
    const char* search = getenv("PATH");
    std::string directories = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // The comparison includes the end so that an empty last element is seen. For "/bin:" the first
    // round takes "/bin" and sets start to 5, which equals the size; the second finds an empty
    // element, meaning the current directory.
    while (start <= directories.size()) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string candidate = directories.substr(start, end - start);
        if (candidate.empty()) candidate = ".";
        candidate.append("/").append(name);
        if (is_executable_file(candidate)) {
            char absolute[PATH_MAX];
            path = realpath(candidate.c_str(), absolute) != nullptr ? absolute : candidate;
            return true;
        }
        start = end + 1;
    }
    error = "program " + name + " not found on PATH";
    return false;
}

pid_t start_program(const std::string& path, const std::vector<std::string>& arguments,
                    const std::string& slot_path, bool inherit_output, std::string& error,
                    const std::vector<std::string>& settings) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& word : arguments) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<std::string> environment = environment_with(settings);
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string out_path = slot_path + "/stdout.txt";
    std::string err_path = slot_path + "/stderr.txt";
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        close(report[0]);
        close(report[1]);
        return -1;
    }
    if (pid == 0) {
        close(report[0]);
        become_program(path.c_str(), argv.data(), envp.data(), slot_path.c_str(),
                       inherit_output ? nullptr : out_path.c_str(), err_path.c_str(), report[1]);
    }
    // While the parent held this end open, the read below would not see end of file after a
    // successful exec and would block.
    close(report[1]);
    // Also set here, so that the group exists before anything signals it.
    setpgid(pid, pid);
    int child_error = 0;
    ssize_t n;
    do {
        n = read(report[0], &child_error, sizeof child_error);
    } while (n < 0 && errno == EINTR);
    close(report[0]);
    if (n > 0) {
        // The child that reported an error is about to exit. It is reaped here because the caller
        // gets -1 and has no pid to wait for.
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        error = "cannot start " + path + ": " + strerror(child_error);
        return -1;
    }
    return pid;
}

std::string describe_wait_status(int status) {
    if (WIFEXITED(status)) {
        int code = WEXITSTATUS(status);
        std::string text = "exit status " + std::to_string(code);
        const char* meaning = exit_status_meaning(code);
        if (meaning != nullptr) text += std::string(" (") + meaning + ")";
        return text;
    }
    if (WIFSIGNALED(status)) {
        int signal_number = WTERMSIG(status);
        return "killed by signal " + std::to_string(signal_number) + " (" +
               strsignal(signal_number) + ")";
    }
    return "wait status " + std::to_string(status);
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Signal 9 gives 137, the number a shell would report.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 2;
}

}  // namespace vmsteward
