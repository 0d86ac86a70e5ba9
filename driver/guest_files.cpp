#include "driver/guest_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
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

constexpr const char* TRICKLE_UP_FILE = "trickle_up.xml";
constexpr const char* PERIODIC_VARIETY = "cpu_time";
// A client that reads the trickle-up file where it lies has it read by then.
constexpr double READ_IN_PLACE_SECONDS = 2;

TRIGGER_VERSION version_of(const std::string& content) {
    return {content.size(), std::hash<std::string>{}(content)};
}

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

// The whole content of a trigger file the guest made, never through a link, and the version
// that was read.
TRIGGER_READ read_trigger(const GUEST_PATH& place, std::string& content, TRIGGER_VERSION& version) {
    content.clear();
    TRIGGER_READ kind = classify_trigger(place);
    if (kind != TRIGGER_READ::read) return kind;
    // The guest may swap the file between the look and the open: judge the opened file.
    int fd =
        openat(place.directory(), place.name(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ELOOP ? TRIGGER_READ::link : TRIGGER_READ::unreadable;
    FILE_OPERATIONS& files = file_operations();
    TRIGGER_READ outcome = read_opened_trigger(files, fd, content);
    if (outcome == TRIGGER_READ::read) version = version_of(content);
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

// What is not sent of a trigger: logged, and removed unless it is a directory or lies beyond
// a link (each only logged, once), which are not the guest's to have removed. Removed in the
// directory that was judged, so that a directory swapped for a link since cannot lead the
// removal elsewhere; a link itself is removed, never what it names.
void refuse_trigger(TRIGGER_READ kind, const std::string& name, const std::string& path,
                    const GUEST_PATH& place, DRIVER_STATE& state) {
    switch (kind) {
        case TRIGGER_READ::missing:
        case TRIGGER_READ::read:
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
    }
    unlinkat(place.directory(), place.name(), 0);
}

// Looks at one trigger: a plain file is noted for the hand-over, anything else refused.
void look_at_trigger(const std::string& name, DRIVER_STATE& state) {
    std::string path = in_shared_directory(name);
    GUEST_PATH place;
    TRIGGER_READ kind = place.open_directory(path);
    if (kind == TRIGGER_READ::read) kind = classify_trigger(place);
    if (kind == TRIGGER_READ::read) {
        // The message on its way is not noted again: once taken its file goes, or, written
        // anew meanwhile, is found by the next scan.
        const TRICKLE_OUTBOX& outbox = state.trickles;
        bool on_its_way =
            outbox.in_flight && outbox.in_flight_is_trigger && outbox.in_flight_variety == name;
        if (!on_its_way && outbox.abandoned_triggers.count(name) == 0) {
            state.trickles.found_triggers.insert(name);
        }
        return;
    }
    state.trickles.found_triggers.erase(name);
    refuse_trigger(kind, name, path, place, state);
}

// Hands one trigger's content to the client: true when it is on its way. What cannot be read
// is refused; a send that fails leaves the file for the next scan.
bool hand_over_trigger(const std::string& name, DRIVER_STATE& state, CLIENT& client) {
    std::string path = in_shared_directory(name);
    GUEST_PATH place;
    std::string content;
    TRIGGER_VERSION version;
    TRIGGER_READ kind = place.open_directory(path);
    if (kind == TRIGGER_READ::read) kind = read_trigger(place, content, version);
    if (kind != TRIGGER_READ::read) {
        refuse_trigger(kind, name, path, place, state);
        return false;
    }
    int result = client.send_trickle_up(name.c_str(), content.c_str());
    if (result != 0) {
        fprintf(stderr, "%s fento_send_trickle_up() failed: %s\n", driver_log_prefix(),
                error_text(result));
        state.trickles.failed_triggers.insert(name);
        return false;
    }
    fprintf(stderr, "%s sent trickle-up of variety %s\n", driver_log_prefix(), name.c_str());
    TRICKLE_OUTBOX& outbox = state.trickles;
    outbox.in_flight_is_trigger = true;
    outbox.in_flight_version = version;
    return true;
}

// The trigger file of a message the client has taken is removed, unless the guest has
// written it anew meanwhile: that version goes out with the next scan.
void remove_taken_trigger(const std::string& name, const TRIGGER_VERSION& sent) {
    GUEST_PATH place;
    if (place.open_directory(in_shared_directory(name)) != TRIGGER_READ::read) return;
    std::string content;
    TRIGGER_VERSION now;
    if (read_trigger(place, content, now) != TRIGGER_READ::read || !(now == sent)) return;
    unlinkat(place.directory(), place.name(), 0);
}

bool hand_over_cpu_time(TRICKLE_OUTBOX& outbox, CLIENT& client) {
    std::string text;
    text.swap(outbox.waiting_cpu_time);
    int result = client.send_trickle_up(PERIODIC_VARIETY, text.c_str());
    if (result != 0) {
        fprintf(stderr, "%s Sending Trickle-Up Event failed (%d).\n", driver_log_prefix(), result);
        return false;
    }
    outbox.in_flight_is_trigger = false;
    return true;
}

void log_not_handed_over(const std::string& variety) {
    fprintf(stderr, "%s WARNING: trickle-up of variety %s not handed over to the client\n",
            driver_log_prefix(), variety.c_str());
}

// True when the client has taken the message in flight: it took the notice, and moved
// "trickle_up.xml" away or had 2 s to read it where it is. Standalone, there is nobody to
// wait for: each message replaces the last.
bool in_flight_taken(TRICKLE_OUTBOX& outbox, CLIENT& client) {
    if (client.standalone()) return true;
    if (!client.trickle_up_notice_taken()) {
        outbox.notice_taken_at = -1;
        return false;
    }
    struct stat status;
    if (lstat(TRICKLE_UP_FILE, &status) != 0 && errno == ENOENT) return true;
    double now = current_clock().monotonic();
    if (outbox.notice_taken_at < 0) outbox.notice_taken_at = now;
    return now - outbox.notice_taken_at >= READ_IN_PLACE_SECONDS;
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

void scan_trickle_triggers(const std::vector<std::string>& names, DRIVER_STATE& state) {
    for (const std::string& name : names) {
        if (trigger_name_usable(name, state)) look_at_trigger(name, state);
    }
    state.trickles.failed_triggers.clear();
}

bool hand_over_trickle_ups(const std::vector<std::string>& names, DRIVER_STATE& state,
                           CLIENT& client) {
    TRICKLE_OUTBOX& outbox = state.trickles;
    for (;;) {
        if (outbox.in_flight) {
            if (!in_flight_taken(outbox, client)) return false;
            if (outbox.in_flight_is_trigger) {
                remove_taken_trigger(outbox.in_flight_variety, outbox.in_flight_version);
            }
            outbox.in_flight = false;
        }
        outbox.notice_taken_at = -1;
        // The guest's messages in job-file order, then the periodic one.
        std::string next;
        for (const std::string& name : names) {
            if (outbox.failed_triggers.count(name) != 0) continue;
            if (outbox.found_triggers.erase(name) == 0) continue;
            if (hand_over_trigger(name, state, client)) {
                next = name;
                break;
            }
        }
        if (next.empty() && !outbox.waiting_cpu_time.empty() &&
            hand_over_cpu_time(outbox, client)) {
            next = PERIODIC_VARIETY;
        }
        if (next.empty())
            return outbox.found_triggers.empty() && outbox.failed_triggers.empty() &&
                   outbox.waiting_cpu_time.empty();
        outbox.in_flight = true;
        outbox.in_flight_variety = next;
        outbox.in_flight_since = current_clock().monotonic();
    }
}

void give_up_trickle_ups(DRIVER_STATE& state, bool in_flight_only) {
    TRICKLE_OUTBOX& outbox = state.trickles;
    if (outbox.in_flight) {
        log_not_handed_over(outbox.in_flight_variety);
        if (outbox.in_flight_is_trigger) outbox.abandoned_triggers.insert(outbox.in_flight_variety);
        outbox.in_flight = false;
        outbox.notice_taken_at = -1;
    }
    if (in_flight_only) return;
    for (const std::string& name : outbox.found_triggers) log_not_handed_over(name);
    for (const std::string& name : outbox.failed_triggers) log_not_handed_over(name);
    outbox.found_triggers.clear();
    outbox.failed_triggers.clear();
    if (!outbox.waiting_cpu_time.empty()) {
        log_not_handed_over(PERIODIC_VARIETY);
        outbox.waiting_cpu_time.clear();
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

void queue_periodic_trickle(DRIVER_STATE& state) {
    if (state.trickle_interval > state.elapsed_time - state.last_trickle_time) return;
    state.last_trickle_time = state.elapsed_time;
    fprintf(stderr, "%s Status Report: Trickle-Up Event.\n", driver_log_prefix());
    char text[512];
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", state.last_trickle_time);
    state.trickles.waiting_cpu_time = text;
}

}  // namespace vmsteward
