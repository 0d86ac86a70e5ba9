#include "lib/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "lib/strings.hpp"
#include "lib/xml_scanner.hpp"

namespace vmsteward {

char fento_failed_file[4096];

namespace {

constexpr int OPEN_RETRIES = 5;
constexpr double DELETE_GIVE_UP_SECONDS = 5;
constexpr size_t COPY_BLOCK = 65536;

// A uniform fraction in [0, 1); one generator per thread, so the timer thread and the main
// thread never share its state.
double random_fraction() {
    static thread_local std::minstd_rand generator{std::random_device{}()};
    return std::uniform_real_distribution<double>(0, 1)(generator);
}

// fopen with the close-on-exec flag set atomically ("e"), so a VBoxManage child started by
// another thread cannot inherit the stream between the open and a later fcntl.
FILE* open_close_on_exec(const char* path, const char* mode) {
    char mode_e[16];
    if (copy_bounded(mode_e, mode, sizeof mode_e - 1) >= sizeof mode_e - 1) {
        return fopen(path, mode);
    }
    append_bounded(mode_e, "e", sizeof mode_e);
    return fopen(path, mode_e);
}

bool same_file(const char* a, const char* b) {
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

bool file_exists(const char* path) {
    struct stat status;
    return stat(path, &status) == 0;
}

bool is_directory(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool is_symbolic_link(const char* path) {
    struct stat status;
    return lstat(path, &status) == 0 && S_ISLNK(status.st_mode);
}

int file_length(const char* path, double& size) {
    struct stat status;
    if (stat(path, &status) != 0) return ERR_NOT_FOUND;
    size = static_cast<double>(status.st_size);
    return 0;
}

int make_directory(const char* path) {
    if (is_directory(path)) return 0;
    // chmod after mkdir instead of clearing the process's umask: the umask is shared by both
    // threads, and a file the timer thread created meanwhile would come out world-writable.
    if (mkdir(path, 0771) != 0) return ERR_MKDIR;
    chmod(path, 0771);
    return 0;
}

FILE* open_file_retrying(const char* path, const char* mode) {
    if (strchr(mode, 'r') && !file_exists(path)) return nullptr;
    FILE* file = open_close_on_exec(path, mode);
    for (int retry = 0; file == nullptr && retry < OPEN_RETRIES; retry++) {
        int error = errno;
        sleep_seconds(random_fraction());
        if (error != EINTR) return nullptr;
        file = open_close_on_exec(path, mode);
    }
    if (file == nullptr) return nullptr;
    fcntl(fileno(file), F_SETFD, FD_CLOEXEC);
    return file;
}

namespace {

// The block lives on the heap: the runtime's timer thread runs on a small stack, and static
// thread-local storage would be carved out of every thread's stack.
int copy_stream(FILE* source, FILE* destination) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[COPY_BLOCK]);
    if (!block) return ERR_MALLOC;
    for (;;) {
        size_t got = fread(block.get(), 1, COPY_BLOCK, source);
        if (got == 0) return 0;  // end of file, or a read error that ends the copy like it
        if (fwrite(block.get(), 1, got, destination) < got) return ERR_FWRITE;
    }
}

}  // namespace

int copy_file(const char* source, const char* destination) {
    // Opening the destination "w" would truncate the source itself and lose it.
    if (same_file(source, destination)) return 0;
    FILE* in = open_file_retrying(source, "r");
    FILE* out = in ? open_file_retrying(destination, "w") : nullptr;
    if (in == nullptr || out == nullptr) {
        if (in) fclose(in);
        return ERR_FOPEN;
    }
    int retval = copy_stream(in, out);
    fclose(in);
    // Buffered bytes are written at close; a full disk shows up only there.
    if (fclose(out) != 0 && retval == 0) retval = ERR_FWRITE;

    struct stat status;
    if (lstat(source, &status) == 0) {
        if (chown(destination, status.st_uid, status.st_gid) != 0) {
            // Not the owner's process: the destination keeps ours.
        }
        chmod(destination, status.st_mode & 0777);
    }
    return retval;
}

namespace {

constexpr int TEMPORARY_NAME_ATTEMPTS = 100;
constexpr size_t TEMPORARY_STEM_LIMIT = 200;  // leaves room for the suffix below NAME_MAX

// The directory part of `path` ("." for a bare name) and the name within it.
void split_path(const std::string& path, std::string& directory, std::string& name) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        directory = ".";
        name = path;
        return;
    }
    directory = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

// ".<name>.<six random letters or digits>" in the directory of the file it will replace.
std::string temporary_name(const std::string& directory, const std::string& name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string result = directory + "/." + name.substr(0, TEMPORARY_STEM_LIMIT) + ".";
    for (int i = 0; i < 6; i++) {
        result += letters[static_cast<size_t>(random_fraction() * (sizeof letters - 1))];
    }
    return result;
}

// A new file of a unique name, opened exclusively: an existing file (a stale temporary, one of
// another process) is never reused. -1 when none can be created.
int create_temporary(const std::string& directory, const std::string& name,
                     std::string& temporary) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; attempt++) {
        temporary = temporary_name(directory, name);
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// Writes all of `content`, resuming after interrupted and partial writes.
bool write_whole(int fd, const std::string& content) {
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A replaced file keeps its permission bits; the owner is the writer's in any case.
void keep_mode_of(const char* path, int fd) {
    struct stat status {};
    if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) fchmod(fd, status.st_mode & 07777);
}

// Some file systems cannot sync a directory (EINVAL); the rename stands there as it is.
int sync_directory(const std::string& directory) {
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return ERR_FSYNC;
    int result = fsync(fd) == 0 || errno == EINVAL ? 0 : ERR_FSYNC;
    close(fd);
    return result;
}

// Writes the temporary file whole and to the disk; 0 or the code of the failed step.
int fill_temporary(int fd, const char* path, const std::string& content) {
    keep_mode_of(path, fd);
    if (!write_whole(fd, content)) return ERR_FWRITE;
    if (fsync(fd) != 0) return ERR_FSYNC;
    return 0;
}

}  // namespace

int replace_file(const char* path, const std::string& content) {
    if (path == nullptr || *path == '\0') return ERR_FOPEN;
    std::string directory, name, temporary;
    split_path(path, directory, name);
    int fd = create_temporary(directory, name, temporary);
    if (fd < 0) return ERR_FOPEN;
    int retval = fill_temporary(fd, path, content);
    // A close that fails can mean lost data on network file systems.
    if (close(fd) != 0 && retval == 0) retval = ERR_FWRITE;
    if (retval == 0 && rename(temporary.c_str(), path) != 0) retval = ERR_RENAME;
    if (retval != 0) {
        unlink(temporary.c_str());
        return retval;
    }
    return sync_directory(directory);
}

int delete_file(const char* path) {
    if (!file_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    // Another process (a virus scanner, VirtualBox still closing a medium) may hold the file
    // for a moment.
    double first_failure = wall_clock_seconds();
    for (;;) {
        sleep_seconds(2 * random_fraction());
        if (unlink(path) == 0) return 0;
        if (wall_clock_seconds() - first_failure >= DELETE_GIVE_UP_SECONDS) break;
    }
    copy_bounded(fento_failed_file, path, sizeof fento_failed_file);
    return ERR_UNLINK;
}

int read_file_to_buffer(const char* path, char*& buffer, size_t limit, bool tail) {
    double length = 0;
    int retval = file_length(path, length);
    if (retval) return retval;
    FILE* file = fopen(path, "rbe");
    if (file == nullptr) return ERR_FOPEN;
    size_t size = static_cast<size_t>(length);
    if (limit != 0 && size > limit) {
        if (tail) fseeko(file, static_cast<off_t>(size - limit), SEEK_SET);
        size = limit;
    }
    char* data = static_cast<char*>(malloc(size + 1));
    if (data == nullptr) {
        fclose(file);
        return ERR_MALLOC;
    }
    size_t got = fread(data, 1, size, file);
    data[got] = '\0';
    fclose(file);
    buffer = data;
    return 0;
}

int read_file_to_string(const char* path, std::string& text, size_t limit, bool tail) {
    text.clear();
    char* buffer = nullptr;
    int retval = read_file_to_buffer(path, buffer, limit, tail);
    if (retval) return retval;
    text = buffer;
    free(buffer);
    return 0;
}

int resolve_soft_link(const char* name, char* physical, int size) {
    if (name == nullptr || physical == nullptr) return ERR_NULL;
    if (size <= 0) return 0;
    copy_bounded(physical, name, size);
    if (is_symbolic_link(name)) return 0;
    FILE* file = open_file_retrying(name, "r");
    if (file == nullptr) return 0;
    char line[512];
    bool got = fgets(line, sizeof line, file) != nullptr;
    fclose(file);
    if (got && strstr(line, "<soft_link>")) find_tag_text(line, "<soft_link>", physical, size);
    return 0;
}

namespace {

// The open file `fd` is the one that `path` names now.
bool descriptor_is_path(int fd, const char* path) {
    struct stat opened {
    }, named{};
    if (fstat(fd, &opened) != 0 || stat(path, &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

int LOCK_FILE::acquire(const char* path) {
    // The holder deletes the lock file when it lets go. A waiter that kept its descriptor
    // open across the wait then gets a lock on a deleted file, and the next instance would
    // create a new file and lock that too: two jobs in one slot. Such a lock counts for
    // nothing; the file at the path is opened and locked afresh (a few times at most, should
    // the file keep being replaced).
    for (int attempt = 0;; attempt++) {
        if (fd == -1) {
            fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
            if (fd < 0) {
                fd = -1;
                return ERR_OPEN;
            }
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_start = 0;
        lock.l_len = 0;
        if (fcntl(fd, F_SETLK, &lock) != 0) return ERR_FCNTL;
        if (descriptor_is_path(fd, path)) break;
        close(fd);
        fd = -1;
        if (attempt == 2) return ERR_FCNTL;
    }
    locked = true;
    return 0;
}

int LOCK_FILE::release(const char* path) {
    if (fd != -1) close(fd);
    fd = -1;
    delete_file(path);
    locked = false;
    return 0;
}

LOCK_FILE::~LOCK_FILE() {
    if (fd != -1) close(fd);
}

}  // namespace vmsteward
