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
#include "lib/file_operations.hpp"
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

// The open flags of an fopen mode ("r", "w+", "ab", "wx"...); false for a mode fopen refuses.
// Close-on-exec is always set, atomically, so a VBoxManage child started by another thread
// cannot inherit the descriptor between the open and a later fcntl.
bool open_flags(const char* mode, int& flags) {
    bool update = strchr(mode, '+') != nullptr;
    switch (mode[0]) {
        case 'r':
            flags = update ? O_RDWR : O_RDONLY;
            break;
        case 'w':
            flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
            break;
        case 'a':
            flags = (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
            break;
        default:
            return false;
    }
    if (strchr(mode, 'x') != nullptr) flags |= O_EXCL;
    flags |= O_CLOEXEC;
    return true;
}

// The open with up to 5 retries after interrupted calls, each after a random pause of up to a
// second; any other failure also costs one such pause before it is given up.
int open_retrying(const char* path, int flags, mode_t mode) {
    int fd = file_operations().open(path, flags, mode);
    for (int retry = 0; fd < 0 && retry < OPEN_RETRIES; retry++) {
        int error = errno;
        current_clock().sleep(random_fraction());
        if (error != EINTR) {
            errno = error;
            return -1;
        }
        fd = file_operations().open(path, flags, mode);
    }
    return fd;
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
    int flags = 0;
    if (!open_flags(mode, flags)) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = open_retrying(path, flags, 0666);
    if (fd < 0) return nullptr;
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) file_operations().close(fd);
    return file;
}

namespace {

// Reads what there is, resuming after interrupted calls: the byte count, 0 at the end, -1.
ssize_t read_some(int fd, char* buffer, size_t size) {
    for (;;) {
        ssize_t n = file_operations().read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Writes all of `size` bytes, resuming after interrupted and partial writes.
bool write_whole(int fd, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = file_operations().write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The block lives on the heap: the runtime's timer thread runs on a small stack, and static
// thread-local storage would be carved out of every thread's stack.
int copy_stream(int source, int destination) {
    std::unique_ptr<char[]> block(new (std::nothrow) char[COPY_BLOCK]);
    if (!block) return ERR_MALLOC;
    for (;;) {
        ssize_t got = read_some(source, block.get(), COPY_BLOCK);
        if (got == 0) return 0;
        // A copy cut short by a read error is not a copy.
        if (got < 0) return ERR_FREAD;
        if (!write_whole(destination, block.get(), static_cast<size_t>(got))) return ERR_FWRITE;
    }
}

// The copy belongs to whoever the source (a link's target, the file actually read) belongs
// to, where this process may give it away; its permission bits in any case.
void take_owner_and_mode(int source, int destination) {
    struct stat status {};
    if (fstat(source, &status) != 0) return;
    if (fchown(destination, status.st_uid, status.st_gid) != 0) {
        // Not the owner's process: the copy keeps ours.
    }
    fchmod(destination, status.st_mode & 0777);
}

}  // namespace

int copy_file(const char* source, const char* destination) {
    // Opening the destination for writing would truncate the source itself and lose it.
    if (same_file(source, destination)) return 0;
    if (!file_exists(source)) return ERR_FOPEN;
    int in = open_retrying(source, O_RDONLY | O_CLOEXEC, 0);
    int out =
        in >= 0 ? open_retrying(destination, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
    if (in < 0 || out < 0) {
        if (in >= 0) file_operations().close(in);
        return ERR_FOPEN;
    }
    int retval = copy_stream(in, out);
    take_owner_and_mode(in, out);
    file_operations().close(in);
    // Network file systems may report a failed write only at close.
    if (file_operations().close(out) != 0 && retval == 0) retval = ERR_FWRITE;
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

// ".<name>.<six random letters or digits>", the name of a temporary file beside `name`.
std::string temporary_name(const std::string& name) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string result = "." + name.substr(0, TEMPORARY_STEM_LIMIT) + ".";
    for (int i = 0; i < 6; i++) {
        result += letters[static_cast<size_t>(random_fraction() * (sizeof letters - 1))];
    }
    return result;
}

// Exclusive: a link at the name is never followed, whatever it names.
constexpr int TEMPORARY_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;

// A new file of a unique name made by `create` (an exclusive open of the name it is given):
// an existing file (a stale temporary, one of another process) is never reused. -1 when none
// can be created.
template <typename CREATE>
int create_unique(const std::string& name, std::string& temporary, CREATE create) {
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; attempt++) {
        temporary = temporary_name(name);
        int fd = create(temporary);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// A new temporary file in the directory of the file it will replace; `temporary` is its path.
int create_temporary(const std::string& directory, const std::string& name,
                     std::string& temporary) {
    return create_unique(name, temporary, [&directory](std::string& leaf) {
        leaf = directory + "/" + leaf;  // the path replace_file renames
        return file_operations().open(leaf.c_str(), TEMPORARY_FLAGS, 0666);
    });
}

// A replaced file keeps its permission bits; the owner is the writer's in any case.
void keep_mode_of(const char* path, int fd) {
    struct stat status {};
    if (stat(path, &status) == 0 && S_ISREG(status.st_mode)) fchmod(fd, status.st_mode & 07777);
}

// Some file systems cannot sync a directory (EINVAL); the rename stands there as it is.
int sync_directory(const std::string& directory) {
    int fd = file_operations().open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return ERR_FSYNC;
    int result = file_operations().fsync(fd) == 0 || errno == EINVAL ? 0 : ERR_FSYNC;
    file_operations().close(fd);
    return result;
}

// Writes the temporary file whole and to the disk; 0 or the code of the failed step.
int fill_temporary(int fd, const char* path, const std::string& content) {
    keep_mode_of(path, fd);
    if (!write_whole(fd, content.data(), content.size())) return ERR_FWRITE;
    if (file_operations().fsync(fd) != 0) return ERR_FSYNC;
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
    if (file_operations().close(fd) != 0 && retval == 0) retval = ERR_FWRITE;
    if (retval == 0 && file_operations().rename(temporary.c_str(), path) != 0) retval = ERR_RENAME;
    if (retval != 0) {
        unlink(temporary.c_str());
        return retval;
    }
    return sync_directory(directory);
}

namespace {

// Gives the finished temporary file its name in the same directory unless the name is taken.
// A file system without the no-replace rename (EINVAL) gets a hard link, which never replaces
// either.
int name_without_replacing(int directory, const std::string& temporary, const char* name) {
    if (renameat2(directory, temporary.c_str(), directory, name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return ERR_RENAME;
    if (linkat(directory, temporary.c_str(), directory, name, 0) != 0) return ERR_RENAME;
    unlinkat(directory, temporary.c_str(), 0);
    return 0;
}

}  // namespace

int copy_file_into(const char* source, int directory, const char* name) {
    int in = open_retrying(source, O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) return ERR_FOPEN;
    std::string temporary;
    int out = create_unique(name, temporary, [directory](const std::string& leaf) {
        return openat(directory, leaf.c_str(), TEMPORARY_FLAGS, 0666);
    });
    if (out < 0) {
        file_operations().close(in);
        return ERR_FOPEN;
    }
    int retval = copy_stream(in, out);
    take_owner_and_mode(in, out);
    file_operations().close(in);
    // On the disk before it has its name: after a power cut an empty file under the name would
    // count as the copy made.
    if (retval == 0 && file_operations().fsync(out) != 0) retval = ERR_FSYNC;
    if (file_operations().close(out) != 0 && retval == 0) retval = ERR_FWRITE;
    if (retval == 0) retval = name_without_replacing(directory, temporary, name);
    if (retval != 0) unlinkat(directory, temporary.c_str(), 0);
    return retval;
}

int delete_file(const char* path) {
    if (!file_exists(path)) return 0;
    if (unlink(path) == 0) return 0;
    // Another process (a virus scanner, VirtualBox still closing a medium) may hold the file
    // for a moment.
    CLOCK& clock = current_clock();
    double first_failure = clock.monotonic();
    for (;;) {
        clock.sleep(2 * random_fraction());
        if (unlink(path) == 0) return 0;
        if (clock.monotonic() - first_failure >= DELETE_GIVE_UP_SECONDS) break;
    }
    copy_bounded(fento_failed_file, path, sizeof fento_failed_file);
    return ERR_UNLINK;
}

namespace {

// The file's bytes (within `limit`, from its end with `tail`) in a new buffer with a NUL
// after them; `got` is their number, zero bytes included.
int read_file_data(const char* path, char*& buffer, size_t& got, size_t limit, bool tail) {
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
    got = fread(data, 1, size, file);
    data[got] = '\0';
    fclose(file);
    buffer = data;
    return 0;
}

}  // namespace

int read_file_to_buffer(const char* path, char*& buffer, size_t limit, bool tail) {
    size_t got = 0;
    return read_file_data(path, buffer, got, limit, tail);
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

int read_file_bytes(const char* path, std::string& bytes, size_t limit, bool tail) {
    bytes.clear();
    char* buffer = nullptr;
    size_t got = 0;
    int retval = read_file_data(path, buffer, got, limit, tail);
    if (retval) return retval;
    bytes.assign(buffer, got);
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
    // Removed while still locked: a waiter that locks the moment the lock goes then finds its
    // file gone and takes the one at the path, the same a third instance would create.
    delete_file(path);
    if (fd != -1) file_operations().close(fd);
    fd = -1;
    locked = false;
    return 0;
}

LOCK_FILE::~LOCK_FILE() {
    if (fd != -1) close(fd);
}

}  // namespace vmsteward
