// Test support shared by every folder's tests and by the whole-job scenarios: temporary
// directories and slots, whole-file reads and writes, a count of open descriptors, a child process
// run with a deadline and its output captured, an XML scanner over text held in memory, a capture
// of standard error, the environment of a child that runs under the sped-up clock, and injected
// failures of the file helpers' system calls.
//
// Header-only; link the target vmsteward_testing (it brings GoogleTest's assertions and the
// build's libfaketime paths).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "lib/file_operations.hpp"
#include "lib/xml_scanner.hpp"
#include "testing/fake_clock.hpp"

extern char** environ;

namespace vmsteward::testing {

// ---- files ----

// The whole file; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

// Replaces the file's content (creates it, mode 0644 under the usual umask).
inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

// Adds to the end of the file (creates it when missing), as a log's writer does.
inline void append_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::app);
    file << content;
}

inline bool path_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// Descriptors this process has open, to show that what a piece of code opened it also closed.
inline int open_descriptors() {
    return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                          std::filesystem::directory_iterator{}));
}

// ---- directories ----

// A fresh directory under /tmp (its canonical path), removed with everything in it.
struct TEMPORARY_DIRECTORY {
    std::string path;
    explicit TEMPORARY_DIRECTORY(const char* stem = "vmsteward-test") {
        std::string pattern = std::string("/tmp/") + stem + "-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path = std::filesystem::canonical(pattern).string();
        }
    }
    ~TEMPORARY_DIRECTORY() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    TEMPORARY_DIRECTORY(const TEMPORARY_DIRECTORY&) = delete;
    TEMPORARY_DIRECTORY& operator=(const TEMPORARY_DIRECTORY&) = delete;

    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Makes `path` the working directory for the life of the object.
struct WORKING_DIRECTORY {
    std::string previous;
    explicit WORKING_DIRECTORY(const std::string& path) {
        previous = std::filesystem::current_path().string();
        std::filesystem::current_path(path);
    }
    ~WORKING_DIRECTORY() {
        std::error_code ignored;
        std::filesystem::current_path(previous, ignored);
    }
    WORKING_DIRECTORY(const WORKING_DIRECTORY&) = delete;
    WORKING_DIRECTORY& operator=(const WORKING_DIRECTORY&) = delete;
};

// A temporary directory that is also the working directory: the slot of a unit test.
struct TEMPORARY_SLOT {
    TEMPORARY_DIRECTORY directory;
    WORKING_DIRECTORY working;
    explicit TEMPORARY_SLOT(const char* stem = "vmsteward-slot")
        : directory(stem), working(directory.path) {}
    const std::string& path() const { return directory.path; }
    std::string operator/(const std::string& name) const { return directory / name; }
};

// ---- clocks ----

// Seconds of the monotonic clock, for test deadlines (never the clock under test).
inline double real_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// This process's environment with the clock and sanitizer variables replaced, for a child
// run under libfaketime; `speed` is libfaketime's rate, e.g. "x50".
//
// The sanitizer settings make a sanitized child work under the preloaded clock library: it
// comes before the sanitizer runtime in the link order; the sanitizers' allocators would ask
// the time while holding their lock and libfaketime allocates when first asked, so periodic
// release to the system is off; a program's own SIGSEGV handler may take over; and
// libfaketime's own races (it rereads its settings into one static buffer from every thread)
// are suppressed for ThreadSanitizer. The build defines VMSTEWARD_FAKETIME_LIB and
// VMSTEWARD_FAKETIME_TSAN_SUPPRESSIONS for every target that links vmsteward_testing.
inline std::vector<std::string> fast_clock_environment(const std::string& speed,
                                                       std::vector<std::string> base = {}) {
    static const char* const replaced[] = {
        "LD_PRELOAD=", "FAKETIME=", "FAKETIME_NO_CACHE=", "ASAN_OPTIONS=", "TSAN_OPTIONS="};
    if (base.empty()) {
        for (char** variable = environ; *variable != nullptr; ++variable) base.push_back(*variable);
    }
    std::vector<std::string> environment;
    for (const std::string& variable : base) {
        bool keep = true;
        for (const char* name : replaced) {
            if (variable.rfind(name, 0) == 0) keep = false;
        }
        if (keep) environment.push_back(variable);
    }
    environment.push_back(std::string("LD_PRELOAD=") + VMSTEWARD_FAKETIME_LIB);
    environment.push_back("FAKETIME=+0 " + speed);
    environment.push_back("FAKETIME_NO_CACHE=1");
    environment.push_back(
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:allow_user_segv_handler=1:"
        "allocator_release_to_os_interval_ms=-1");
    environment.push_back(
        std::string("TSAN_OPTIONS=halt_on_error=1:allocator_release_to_os_interval_ms=-1:"
                    "suppressions=") +
        VMSTEWARD_FAKETIME_TSAN_SUPPRESSIONS);
    return environment;
}

// This process's environment as a list, for building a child's.
inline std::vector<std::string> current_environment() {
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        environment.push_back(*variable);
    }
    return environment;
}

// Sets NAME=value in `environment`, replacing an earlier value.
inline void set_variable(std::vector<std::string>& environment, const std::string& name,
                         const std::string& value) {
    std::string prefix = name + "=";
    for (std::string& variable : environment) {
        if (variable.rfind(prefix, 0) == 0) {
            variable = prefix + value;
            return;
        }
    }
    environment.push_back(prefix + value);
}

// Sets (or, with a null value, unsets) a variable of this process's environment for the life
// of the object, then puts the old value back.
class SCOPED_VARIABLE {
  public:
    SCOPED_VARIABLE(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            had_value_ = true;
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~SCOPED_VARIABLE() {
        if (had_value_) {
            setenv(name_.c_str(), old_.c_str(), 1);
        } else {
            unsetenv(name_.c_str());
        }
    }
    SCOPED_VARIABLE(const SCOPED_VARIABLE&) = delete;
    SCOPED_VARIABLE& operator=(const SCOPED_VARIABLE&) = delete;

  private:
    std::string name_;
    bool had_value_ = false;
    std::string old_;
};

// ---- child processes ----

struct CHILD_RESULT {
    int exit_status = -1;  // the exit status; 128 + signal when killed; -1 when never started
    int signal = 0;        // the signal that ended it, 0 when it exited
    bool timed_out = false;
    std::string output;  // standard output and standard error, interleaved (unless split)
};

struct CHILD_OPTIONS {
    std::vector<std::string> environment;  // empty: this process's environment
    std::string directory;                 // working directory; empty: this one's
    double deadline_seconds = 60;          // real seconds; then SIGTERM twice, then SIGKILL
    double grace_seconds = 5;              // between the SIGTERMs and the SIGKILL
    // Called with the output so far each time more arrives; may kill the child.
    void (*watch)(const std::string& output, pid_t pid, void* context) = nullptr;
    void* watch_context = nullptr;
    // When set, standard error goes to this file (created or emptied) instead of the pipe, so
    // a test can tell the two streams apart.
    std::string stderr_path;
};

// A started child whose output goes to one pipe; finish() reads it to the end and reaps.
class CHILD {
  public:
    CHILD(const std::vector<std::string>& arguments, const CHILD_OPTIONS& options = {})
        : options_(options) {
        int out[2];
        if (arguments.empty() || pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<std::string> words = arguments;
        std::vector<std::string> environment =
            options.environment.empty() ? current_environment() : options.environment;
        std::string error_path = options.stderr_path;
        std::vector<char*> argv, envp;
        for (std::string& word : words) argv.push_back(word.data());
        for (std::string& variable : environment) envp.push_back(variable.data());
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        pid_t child = fork();
        if (child == 0) {
            int null_input = open("/dev/null", O_RDONLY);
            dup2(null_input, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            int error_fd = error_path.empty()
                               ? out[1]
                               : open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(error_fd < 0 ? out[1] : error_fd, STDERR_FILENO);
            setpgid(0, 0);  // its own group, so a deadline kill reaches what it started
            if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(out[1]);
        if (child < 0) {
            close(out[0]);
            return;
        }
        pid_ = child;
        output_fd_ = out[0];
    }
    ~CHILD() {
        if (pid_ > 0 && !finished_) {
            kill(-pid_, SIGKILL);
            finish();
        }
    }
    CHILD(const CHILD&) = delete;
    CHILD& operator=(const CHILD&) = delete;

    pid_t pid() const { return pid_; }

    // Reads the output until the child closes it, killing the child's group at the deadline;
    // then reaps it.
    CHILD_RESULT finish() {
        CHILD_RESULT result;
        finished_ = true;
        if (pid_ <= 0) return result;
        double deadline = real_seconds() + options_.deadline_seconds;
        bool stopping = false;
        char buffer[4096];
        for (;;) {
            pollfd input = {output_fd_, POLLIN, 0};
            if (poll(&input, 1, 100) > 0) {
                ssize_t n = read(output_fd_, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                result.output.append(buffer, static_cast<size_t>(n));
                if (options_.watch) options_.watch(result.output, pid_, options_.watch_context);
            }
            if (real_seconds() > deadline) {
                result.timed_out = true;
                if (stopping) {
                    kill(-pid_, SIGKILL);
                    break;
                }
                // Two polite signals first, so a client stand-in removes its segment.
                kill(-pid_, SIGTERM);
                usleep(200000);
                kill(-pid_, SIGTERM);
                stopping = true;
                deadline = real_seconds() + options_.grace_seconds;
            }
        }
        close(output_fd_);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
        if (WIFSIGNALED(status)) {
            result.signal = WTERMSIG(status);
            result.exit_status = 128 + result.signal;
        }
        return result;
    }

  private:
    CHILD_OPTIONS options_;
    pid_t pid_ = -1;
    int output_fd_ = -1;
    bool finished_ = false;
};

// Runs the argument vector (the program as a path) to its end or its deadline.
inline CHILD_RESULT run_child(const std::vector<std::string>& arguments,
                              const CHILD_OPTIONS& options = {}) {
    CHILD child(arguments, options);
    return child.finish();
}

// ---- standard error ----

// Sends standard error into a file while it lives; text() gives what was written so far.
struct STDERR_CAPTURE {
    int saved = -1;
    std::string path;
    STDERR_CAPTURE() {
        char pattern[] = "/tmp/vmsteward-stderr-XXXXXX";
        int fd = mkstemp(pattern);
        path = pattern;
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~STDERR_CAPTURE() {
        restore();
        unlink(path.c_str());
    }
    void restore() {
        if (saved < 0) return;
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    std::string text() {
        fflush(stderr);
        return read_file(path);
    }
};

// The text with the log prefix ("YYYY-MM-DD HH:MM:SS (pid):") of each line removed; a
// line then starts with the blank that followed its prefix.
inline std::string without_log_prefixes(const std::string& text) {
    static const std::regex prefix("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\([0-9]+\\):");
    return std::regex_replace(text, prefix, "$1");
}

// ---- XML in memory ----

// The text as an open file, so parsers read it the way they read the slot's files.
class XML_TEXT {
  public:
    explicit XML_TEXT(const std::string& text) : text_(text) {
        // fmemopen refuses an empty buffer; a lone NUL byte reads as the end of input.
        if (text_.empty()) text_.push_back('\0');
        file_ = fmemopen(text_.data(), text_.size(), "r");
        stream_.attach_file(file_);
        xp.attach_stream(&stream_);
    }
    ~XML_TEXT() {
        if (file_ != nullptr) fclose(file_);
    }
    XML_TEXT(const XML_TEXT&) = delete;
    XML_TEXT& operator=(const XML_TEXT&) = delete;

    FILE* file() { return file_; }

    // Reads up to and including the first item, as a caller does before handing the scanner
    // to a record's parser; false when that item is not the start tag.
    bool enter(const char* start_tag) { return !xp.next_tag() && xp.is_tag(start_tag); }

    // The current item: tags in angle brackets, text as it is.
    std::string item() const { return xp.is_tag() ? "<" + std::string(xp.tag) + ">" : xp.tag; }

    XML_SCANNER xp;

  private:
    std::string text_;
    FILE* file_ = nullptr;
    TEXT_STREAM stream_;
};

// ---- file faults ----

enum class FILE_STEP { OPEN, READ, WRITE, FSYNC, RENAME, CLOSE, ANY };

// Makes the file helpers' system calls (lib/file_operations.hpp) fail while it lives: the
// `nth` call (1 for the first) of `step` fails with `error`, or every call of it when `nth` is
// 0; with FILE_STEP::ANY the count runs over the calls of all steps, so a loop over `nth`
// fails each step of an operation in turn. Every other call is made for real, and a failing
// close still closes the descriptor, as Linux does.
//
//     FILE_FAULT fault(FILE_STEP::FSYNC, EIO);
//     EXPECT_EQ(ERR_FSYNC, replace_file("state.xml", "new"));
class FILE_FAULT : public FILE_OPERATIONS {
  public:
    FILE_FAULT(FILE_STEP step, int error, int nth = 0)
        : step_(step), error_(error), nth_(nth), scope_(*this) {}

    bool struck() const { return struck_.load(); }  // a failure was injected
    int calls(FILE_STEP step) const { return calls_[index(step)].load(); }

    int open(const char* path, int flags, mode_t mode) override {
        return fails(FILE_STEP::OPEN) ? -1 : FILE_OPERATIONS::open(path, flags, mode);
    }
    ssize_t read(int fd, void* buffer, size_t size) override {
        return fails(FILE_STEP::READ) ? -1 : FILE_OPERATIONS::read(fd, buffer, size);
    }
    ssize_t write(int fd, const void* data, size_t size) override {
        return fails(FILE_STEP::WRITE) ? -1 : FILE_OPERATIONS::write(fd, data, size);
    }
    int fsync(int fd) override { return fails(FILE_STEP::FSYNC) ? -1 : FILE_OPERATIONS::fsync(fd); }
    int rename(const char* from, const char* to) override {
        return fails(FILE_STEP::RENAME) ? -1 : FILE_OPERATIONS::rename(from, to);
    }
    int close(int fd) override {
        bool failing = fails(FILE_STEP::CLOSE);
        int result = FILE_OPERATIONS::close(fd);
        if (!failing) return result;
        errno = error_;
        return -1;
    }

  private:
    static size_t index(FILE_STEP step) { return static_cast<size_t>(step); }

    bool fails(FILE_STEP step) {
        int of_step = ++calls_[index(step)];
        int of_any = ++calls_[index(FILE_STEP::ANY)];
        if (step_ != FILE_STEP::ANY && step != step_) return false;
        int count = step_ == FILE_STEP::ANY ? of_any : of_step;
        if (nth_ != 0 && count != nth_) return false;
        struck_.store(true);
        errno = error_;
        return true;
    }

    FILE_STEP step_;
    int error_;
    int nth_;
    std::array<std::atomic<int>, 7> calls_{};
    std::atomic<bool> struck_{false};
    SCOPED_FILE_OPERATIONS scope_;  // last: installed once the rest is ready, removed first
};

// ---- text ----

// The lines of `text`, without their line feeds; a last line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// ---- truncation ----

// Calls `check(prefix)` with every prefix of `text`, the empty one and the whole included.
template <typename CHECK>
void for_every_prefix(const std::string& text, CHECK check) {
    for (size_t length = 0; length <= text.size(); ++length) check(text.substr(0, length));
}

// The names of the entries of `directory`, sorted.
inline std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vmsteward::testing
