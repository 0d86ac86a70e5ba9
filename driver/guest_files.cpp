#include "driver/guest_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/driver_log.hpp"
#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "lib/file_operations.hpp"
#include "lib/files.hpp"

namespace vmsteward {

namespace {

// Only the end of a progress file counts; the guest may append for days.
constexpr long FRACTION_DONE_TAIL = 32;
constexpr int FRACTION_DONE_LINE = 256;

constexpr size_t TRIGGER_NAME_LIMIT = 255;
constexpr size_t TRIGGER_PATH_LIMIT = 4096;
// A trigger is read whole; a guest file of gigabytes must not exhaust the host's memory.
constexpr off_t TRIGGER_SIZE_LIMIT = off_t{16} * 1024 * 1024;

constexpr double COMPLETION_GRACE_SECONDS = 60;

std::string in_shared_directory(const std::string& name) {
    return "shared/" + name;
}

// The number at the start of a line of the progress file, as "%lf" reads it; NaN is no
// progress.
bool read_progress_line(const char* line, double& value) {
    char* end = nullptr;
    double number = strtod(line, &end);
    if (end == line || std::isnan(number)) return false;
    value = number;
    return true;
}

enum class TRIGGER_READ {
    missing,
    beyond_link,
    directory,
    link,
    not_regular,
    too_large,
    zero_byte,
    unreadable,
    read
};

// A file named by a path that may run through the shared folder, reached without following a
// symbolic link in any part of the path: the guest owns that folder, and a link it made there,
// to the file or to a directory on the way, could name any file the volunteer's account can
// read. Holds the opened directory of the path's last part.
class GUEST_PATH {
  public:
    GUEST_PATH() = default;
    GUEST_PATH(const GUEST_PATH&) = delete;
    GUEST_PATH& operator=(const GUEST_PATH&) = delete;
    ~GUEST_PATH() {
        if (directory_ >= 0) close(directory_);
    }

    // missing (errno set) when a part is missing or no directory, beyond_link when one of the
    // directories on the way is a symbolic link, else read: directory() and name() are set.
    TRIGGER_READ open_directory(const std::string& path) {
        std::vector<std::string> parts;
        for (size_t start = 0; start <= path.size();) {
            size_t slash = std::min(path.find('/', start), path.size());
            std::string part = path.substr(start, slash - start);
            if (!part.empty() && part != ".") parts.push_back(part);
            start = slash + 1;
        }
        if (parts.empty()) return TRIGGER_READ::missing;
        name_ = parts.back();
        directory_ = open(path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        for (size_t i = 0; directory_ >= 0 && i + 1 < parts.size(); ++i) {
            int next = openat(directory_, parts[i].c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0) return refused_part(parts[i]);
            close(directory_);
            directory_ = next;
        }
        return directory_ >= 0 ? TRIGGER_READ::read : TRIGGER_READ::missing;
    }
    int directory() const { return directory_; }
    const char* name() const { return name_.c_str(); }
    // Something of any kind is at the name (after open_directory succeeded), judged without
    // following a link: a link counts, and what it names is never looked at.
    bool has_entry() const {
        struct stat status;
        return fstatat(directory_, name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    }

  private:
    // Why a directory on the way could not be opened: a link, or missing.
    TRIGGER_READ refused_part(const std::string& part) {
        int saved = errno;
        struct stat status;
        bool link = fstatat(directory_, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(status.st_mode);
        errno = saved;
        return link ? TRIGGER_READ::beyond_link : TRIGGER_READ::missing;
    }

    int directory_ = -1;
    std::string name_;
};

// What lies at the trigger's place, judged without following a link.
TRIGGER_READ classify_trigger(const GUEST_PATH& place) {
    struct stat status;
    if (fstatat(place.directory(), place.name(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? TRIGGER_READ::missing
                                                   : TRIGGER_READ::unreadable;
    }
    if (S_ISDIR(status.st_mode)) return TRIGGER_READ::directory;
    if (S_ISLNK(status.st_mode)) return TRIGGER_READ::link;
    if (!S_ISREG(status.st_mode)) return TRIGGER_READ::not_regular;
    return TRIGGER_READ::read;
}

// Reads the opened trigger whole, within the size limit.
TRIGGER_READ read_opened_trigger(FILE_OPERATIONS& files, int fd, std::string& content) {
    struct stat status;
    if (fstat(fd, &status) != 0) return TRIGGER_READ::unreadable;
    if (!S_ISREG(status.st_mode)) return TRIGGER_READ::not_regular;
    if (status.st_size > TRIGGER_SIZE_LIMIT) return TRIGGER_READ::too_large;
    char buffer[65536];
    for (;;) {
        ssize_t n = files.read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return TRIGGER_READ::unreadable;
        // The message travels as a C string: a zero byte would cut it short unseen.
        if (n == 0) {
            return content.find('\0') == std::string::npos ? TRIGGER_READ::read
                                                           : TRIGGER_READ::zero_byte;
        }
        content.append(buffer, static_cast<size_t>(n));
        // Still growing while read: the limit holds for what is read, not what was stat'ed.
        if (content.size() > static_cast<size_t>(TRIGGER_SIZE_LIMIT)) {
            return TRIGGER_READ::too_large;
        }
    }
}

// The whole content of a trigger file the guest made, never through a link.
TRIGGER_READ read_trigger(const GUEST_PATH& place, std::string& content) {
    content.clear();
    TRIGGER_READ kind = classify_trigger(place);
    if (kind != TRIGGER_READ::read) return kind;
    // The guest may swap the file between the look and the open: judge the opened file.
    int fd =
        openat(place.directory(), place.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? TRIGGER_READ::link : TRIGGER_READ::unreadable;
    FILE_OPERATIONS& files = file_operations();
    TRIGGER_READ outcome = read_opened_trigger(files, fd, content);
    files.close(fd);
    if (outcome != TRIGGER_READ::read) content.clear();
    return outcome;
}

// True when the name can be used; a refused one is logged the first time only.
bool trigger_name_usable(const std::string& name, DRIVER_STATE& state) {
    if (name.size() <= TRIGGER_NAME_LIMIT &&
        in_shared_directory(name).size() < TRIGGER_PATH_LIMIT) {
        return true;
    }
    if (state.refused_trigger_names.insert(name).second) {
        fprintf(stderr,
                "%s WARNING: trickle trigger file name of %zu bytes is too long (at most %zu); "
                "ignored\n",
                driver_log_prefix(), name.size(), TRIGGER_NAME_LIMIT);
    }
    return false;
}

void send_trigger(const std::string& name, const std::string& content, CLIENT& client) {
    int result = client.send_trickle_up(name.c_str(), content.c_str());
    if (result != 0) {
        fprintf(stderr, "%s fento_send_trickle_up() failed: %s\n", driver_log_prefix(),
                error_text(result));
    } else {
        fprintf(stderr, "%s sent trickle-up of variety %s\n", driver_log_prefix(), name.c_str());
    }
}

// Reads, sends and removes one trigger file. A directory cannot be removed and stays, and a
// path through a link is not the guest's to have removed: each is only logged, once.
void handle_trigger(const std::string& name, DRIVER_STATE& state, CLIENT& client) {
    std::string path = in_shared_directory(name);
    GUEST_PATH place;
    std::string content;
    TRIGGER_READ kind = place.open_directory(path);
    if (kind == TRIGGER_READ::read) kind = read_trigger(place, content);
    switch (kind) {
        case TRIGGER_READ::missing:
            return;
        case TRIGGER_READ::beyond_link:
            if (state.trigger_paths_through_links.insert(path).second) {
                fprintf(stderr,
                        "%s WARNING: trickle trigger file %s lies beyond a symbolic link; not "
                        "sent\n",
                        driver_log_prefix(), name.c_str());
            }
            return;
        case TRIGGER_READ::directory:
            if (state.trigger_directories.insert(path).second) {
                fprintf(stderr, "%s WARNING: trickle trigger file %s is a directory; left alone\n",
                        driver_log_prefix(), name.c_str());
            }
            return;
        case TRIGGER_READ::link:
            fprintf(stderr, "%s WARNING: trickle trigger file %s is a symbolic link; not sent\n",
                    driver_log_prefix(), name.c_str());
            break;
        case TRIGGER_READ::not_regular:
            fprintf(stderr, "%s WARNING: trickle trigger file %s is not a regular file; not sent\n",
                    driver_log_prefix(), name.c_str());
            break;
        case TRIGGER_READ::too_large:
            fprintf(stderr, "%s WARNING: trickle trigger file %s is larger than 16 MiB; not sent\n",
                    driver_log_prefix(), name.c_str());
            break;
        case TRIGGER_READ::zero_byte:
            fprintf(stderr, "%s WARNING: trickle trigger file %s holds a zero byte; not sent\n",
                    driver_log_prefix(), name.c_str());
            break;
        case TRIGGER_READ::unreadable:
            fprintf(stderr, "%s can't read trickle trigger file %s\n", driver_log_prefix(),
                    name.c_str());
            break;
        case TRIGGER_READ::read:
            send_trigger(name, content, client);
            break;
    }
    // Removed in the directory that was judged, so that a directory swapped for a link since
    // cannot lead the removal elsewhere; a link itself is removed, never what it names.
    unlinkat(place.directory(), place.name(), 0);
}

// A progress file refused for a link, said once: the guest may keep the link for days.
void log_progress_link(const std::string& path, TRIGGER_READ kind, DRIVER_STATE& state) {
    if (state.progress_link_logged) return;
    state.progress_link_logged = true;
    fprintf(stderr, "%s WARNING: progress file %s %s; not read\n", driver_log_prefix(),
            path.c_str(),
            kind == TRIGGER_READ::link ? "is a symbolic link" : "lies beyond a symbolic link");
}

// The progress file opened for reading, or nullptr. The guest may leave a FIFO or a device at
// the path: opened without waiting and read only when it is a plain file, so the loop never
// blocks on it; nor is it read through a link the guest made.
FILE* open_progress_file(const std::string& path, DRIVER_STATE& state) {
    GUEST_PATH place;
    TRIGGER_READ kind = place.open_directory(path);
    if (kind == TRIGGER_READ::beyond_link) log_progress_link(path, kind, state);
    if (kind != TRIGGER_READ::read) return nullptr;
    int fd =
        openat(place.directory(), place.name(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP) log_progress_link(path, TRIGGER_READ::link, state);
    if (fd < 0) return nullptr;
    struct stat status;
    FILE* file = nullptr;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) file = fdopen(fd, "r");
    if (file == nullptr) close(fd);
    return file;
}

// Something of any kind lies at "shared/<name>": a link counts as present, whatever the guest
// pointed it at. A name beyond a linked directory lies outside the shared folder and is not
// there.
bool present_in_shared(const std::string& name) {
    GUEST_PATH place;
    return place.open_directory(in_shared_directory(name)) == TRIGGER_READ::read &&
           place.has_entry();
}

}  // namespace

void copy_files_to_shared(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        GUEST_PATH place;
        bool reached = place.open_directory(in_shared_directory(name)) == TRIGGER_READ::read;
        if (reached && place.has_entry()) continue;
        int result =
            reached ? copy_file_into(name.c_str(), place.directory(), place.name()) : ERR_FOPEN;
        if (result == 0) {
            fprintf(stderr, "%s successfully copied '%s' to the shared directory.\n",
                    driver_log_prefix(), name.c_str());
        } else {
            fprintf(stderr, "%s failed to copy '%s' to the shared directory.\n",
                    driver_log_prefix(), name.c_str());
        }
    }
}

void read_fraction_done_file(const std::string& filename, DRIVER_STATE& state) {
    double& fraction = state.fraction_done;
    FILE* file = open_progress_file(filename, state);
    if (file == nullptr) return;
    // A file shorter than the tail cannot be positioned before its start: read it whole.
    if (fseek(file, -FRACTION_DONE_TAIL, SEEK_END) != 0) fseek(file, 0, SEEK_SET);
    double value = 0;
    bool read_any = false;
    char line[FRACTION_DONE_LINE];
    while (fgets(line, sizeof line, file) != nullptr) {
        read_any = true;
        read_progress_line(line, value);
    }
    fclose(file);
    // Nothing to read: a guest that rewrites its progress in place cuts the file to nothing
    // before the new number lands. That says nothing of the progress, and must not show the
    // job as back at its start.
    if (!read_any) return;
    if (value < 0) value = 0;
    if (value > 1) value = 1;
    fraction = value;
}

void scan_trickle_triggers(const std::vector<std::string>& names, DRIVER_STATE& state,
                           CLIENT& client) {
    for (const std::string& name : names) {
        if (trigger_name_usable(name, state)) handle_trigger(name, state, client);
    }
}

COMPLETION_DECISION watch_completion_file(const std::string& name, DRIVER_STATE& state) {
    if (state.completion_seen_time != 0) {
        // Monotonic: a wall clock set forward would end the job before the guest finished
        // writing its results, one set back would hold the finished job for hours.
        return current_clock().monotonic() - state.completion_seen_time > COMPLETION_GRACE_SECONDS
                   ? COMPLETION_DECISION::end_job_successfully
                   : COMPLETION_DECISION::keep_running;
    }
    if (present_in_shared(name)) state.completion_seen_time = current_clock().monotonic();
    return COMPLETION_DECISION::keep_running;
}

void send_periodic_trickle(DRIVER_STATE& state, CLIENT& client) {
    if (state.trickle_interval > state.elapsed_time - state.last_trickle_time) return;
    state.last_trickle_time = state.elapsed_time;
    fprintf(stderr, "%s Status Report: Trickle-Up Event.\n", driver_log_prefix());
    char text[512];
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", state.last_trickle_time);
    int result = client.send_trickle_up("cpu_time", text);
    if (result != 0) {
        fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n", driver_log_prefix(), result);
    }
}

}  // namespace vmsteward
