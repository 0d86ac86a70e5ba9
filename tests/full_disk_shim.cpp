// A full disk under one directory, for whole-job tests: preloaded (LD_PRELOAD) into every
// process of a job, it makes writes to files below VMSTEWARD_FULL_DISK_DIR fail with ENOSPC
// while the file named by VMSTEWARD_FULL_DISK_TRIGGER exists, as they fail when the volunteer's
// disk fills up: files can still be created, opened, truncated, renamed and removed, but no
// byte reaches them.
//
// How: a descriptor opened for writing only (open, openat, creat, fopen, freopen and their
// 64-bit and fortified forms, and so also C++ streams) below the directory is swapped for one
// of /dev/full, which refuses every write with ENOSPC, also the writes that stdio makes inside
// the C library where no preloaded function can see them. When a process first notices the
// trigger (at its next open of any file) it also swaps the write-only descriptors it already
// holds there (a log kept open); when it notices the trigger gone it reopens them in their
// place, appending. Descriptors open for reading and writing are left alone (a lock file
// keeps its lock).
//
// VMSTEWARD_FULL_DISK_SPARE names files or directories (relative to the directory, separated by
// colons) that stay writable, with all below them: the job's log, so that a test can read what
// the job said about the full disk, or the machine's folder, where the VBoxManage stand-in keeps
// state that real VirtualBox holds in memory.
//
// Test-only; never part of the program.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr int MAX_SWAPPED = 64;
constexpr size_t PATH_SIZE = PATH_MAX * 2;

struct SWAPPED {
    int fd;
    int flags;
    char path[PATH_MAX];
};

// Everything below is used under `lock`. The path buffers are static, not on the stack: a
// thread with a small stack (the runtime's timer thread has 32 KiB) may open files too.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
struct SCRATCH {
    char joined[PATH_SIZE];
    char root[PATH_SIZE];
    char base[PATH_SIZE];
    char absolute[PATH_SIZE];
    char target[PATH_SIZE];
} scratch;
SWAPPED swapped[MAX_SWAPPED];
int swapped_count = 0;
bool was_full = false;

template <typename FUNCTION>
FUNCTION next(const char* name) {
    return reinterpret_cast<FUNCTION>(dlsym(RTLD_NEXT, name));
}

using OPENAT = int (*)(int, const char*, int, ...);
using FOPEN = FILE* (*)(const char*, const char*);
using FREOPEN = FILE* (*)(const char*, const char*, FILE*);

int real_open(const char* path, int flags, mode_t mode) {
    static OPENAT function = next<OPENAT>("openat");
    return function(AT_FDCWD, path, flags, mode);
}

int real_close(int fd) {
    using CLOSE = int (*)(int);
    static CLOSE function = next<CLOSE>("close");
    return function(fd);
}

bool trigger_present() {
    const char* trigger = getenv("VMSTEWARD_FULL_DISK_TRIGGER");
    return trigger != nullptr && access(trigger, F_OK) == 0;
}

// `path` made absolute (against `base`) with "." and ".." taken out, in `out`.
void normalise(const char* base, const char* path, char* out) {
    char* joined = scratch.joined;
    if (path[0] == '/') {
        snprintf(joined, PATH_SIZE, "%s", path);
    } else {
        snprintf(joined, PATH_SIZE, "%s/%s", base, path);
    }
    size_t length = 0;
    out[0] = '\0';
    char* rest = nullptr;
    for (char* part = strtok_r(joined, "/", &rest); part != nullptr;
         part = strtok_r(nullptr, "/", &rest)) {
        if (strcmp(part, ".") == 0) continue;
        if (strcmp(part, "..") == 0) {
            while (length > 0 && out[length - 1] != '/') --length;
            if (length > 0) --length;
            out[length] = '\0';
            continue;
        }
        length += static_cast<size_t>(snprintf(out + length, PATH_SIZE - length, "/%s", part));
        if (length >= PATH_SIZE) length = PATH_SIZE - 1;
    }
    if (length == 0) snprintf(out, PATH_SIZE, "/");
}

// The directory a relative path of openat starts from.
bool directory_of(int dirfd, char* out) {
    if (dirfd == AT_FDCWD) return getcwd(out, PATH_SIZE) != nullptr;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
    ssize_t n = readlink(link, out, PATH_SIZE - 1);
    if (n < 0) return false;
    out[n] = '\0';
    return true;
}

// True when the absolute `path` lies on the full disk and is not spared.
bool on_full_disk(const char* path) {
    const char* directory = getenv("VMSTEWARD_FULL_DISK_DIR");
    if (directory == nullptr || directory[0] != '/') return false;
    char* root = scratch.root;
    normalise("/", directory, root);
    size_t length = strlen(root);
    if (strncmp(path, root, length) != 0 || path[length] != '/') return false;
    const char* relative = path + length + 1;
    const char* spare = getenv("VMSTEWARD_FULL_DISK_SPARE");
    while (spare != nullptr && *spare != '\0') {
        const char* end = strchr(spare, ':');
        size_t size = end ? static_cast<size_t>(end - spare) : strlen(spare);
        bool below = strncmp(spare, relative, size) == 0 &&
                     (relative[size] == '\0' || relative[size] == '/');
        if (size > 0 && below) return false;
        spare = end ? end + 1 : nullptr;
    }
    return true;
}

void remember(int fd, int flags, const char* path) {
    for (int i = 0; i < swapped_count; ++i) {
        if (swapped[i].fd == fd) swapped[i] = swapped[--swapped_count];
    }
    if (swapped_count == MAX_SWAPPED) return;
    SWAPPED& entry = swapped[swapped_count++];
    entry.fd = fd;
    entry.flags = flags;
    snprintf(entry.path, sizeof entry.path, "%s", path);
}

// Puts /dev/full in the place of `fd`, keeping its close-on-exec flag.
void swap_for_full(int fd, int flags, const char* path) {
    int full = real_open("/dev/full", O_WRONLY | O_CLOEXEC, 0);
    if (full < 0) return;
    int descriptor_flags = fcntl(fd, F_GETFD);
    dup3(full, fd, descriptor_flags >= 0 && (descriptor_flags & FD_CLOEXEC) ? O_CLOEXEC : 0);
    real_close(full);
    remember(fd, flags, path);
}

// The disk filled: every write-only descriptor this process holds there fails from now on.
void swap_held_descriptors() {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return;
    int own = dirfd(directory);
    while (dirent* entry = readdir(directory)) {
        int fd = static_cast<int>(std::strtol(entry->d_name, nullptr, 10));
        if (entry->d_name[0] == '.' || fd == own) continue;
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY) continue;
        char link[64];
        char* target = scratch.target;
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = readlink(link, target, PATH_SIZE - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        if (on_full_disk(target)) swap_for_full(fd, flags, target);
    }
    closedir(directory);
}

bool still_full(int fd) {
    char link[64];
    char* target = scratch.target;
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, PATH_SIZE - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strcmp(target, "/dev/full") == 0;
}

// The disk has room again: the swapped descriptors write to their files once more, at the end.
// A number closed behind the shim's back (inside the C library) and reused is left alone.
void restore_swapped_descriptors() {
    for (int i = 0; i < swapped_count; ++i) {
        if (!still_full(swapped[i].fd)) continue;
        int flags = (swapped[i].flags & ~(O_CREAT | O_TRUNC | O_EXCL)) | O_APPEND | O_CLOEXEC;
        int fd = real_open(swapped[i].path, flags, 0);
        if (fd < 0) continue;
        int descriptor_flags = fcntl(swapped[i].fd, F_GETFD);
        dup3(fd, swapped[i].fd,
             descriptor_flags >= 0 && (descriptor_flags & FD_CLOEXEC) ? O_CLOEXEC : 0);
        real_close(fd);
    }
    swapped_count = 0;
}

// Called after every open: follows the trigger and swaps the new descriptor when it must.
int judge(int fd, int dirfd, const char* path, int flags) {
    if (fd < 0 || path == nullptr) return fd;
    int saved = errno;
    pthread_mutex_lock(&lock);
    bool full = trigger_present();
    if (full && !was_full) swap_held_descriptors();
    if (!full && was_full) restore_swapped_descriptors();
    was_full = full;
    if (full && (flags & O_ACCMODE) == O_WRONLY) {
        char* base = scratch.base;
        char* absolute = scratch.absolute;
        if (directory_of(path[0] == '/' ? AT_FDCWD : dirfd, base)) {
            normalise(base, path, absolute);
            if (on_full_disk(absolute)) swap_for_full(fd, flags, absolute);
        }
    }
    pthread_mutex_unlock(&lock);
    errno = saved;
    return fd;
}

// A closed descriptor is no longer swapped: its number may be reused for another file.
void forget(int fd) {
    pthread_mutex_lock(&lock);
    for (int i = 0; i < swapped_count; ++i) {
        if (swapped[i].fd == fd) swapped[i--] = swapped[--swapped_count];
    }
    pthread_mutex_unlock(&lock);
}

mode_t mode_argument(int flags, va_list arguments) {
    bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
    return has_mode ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// The open flags of an fopen mode: only "w" and "a" without "+" open for writing only.
int flags_of_mode(const char* mode) {
    if (mode == nullptr || strchr(mode, '+') != nullptr) return O_RDWR;
    return mode[0] == 'w' || mode[0] == 'a' ? O_WRONLY : O_RDONLY;
}

FILE* judge_stream(FILE* file, const char* path, const char* mode) {
    if (file != nullptr) judge(fileno(file), AT_FDCWD, path, flags_of_mode(mode));
    return file;
}

// Every open ends here: open(path) is openat(AT_FDCWD, path), and on x86-64 the 64-bit forms
// are the same calls.
int opened(int dirfd, const char* path, int flags, mode_t mode) {
    static OPENAT function = next<OPENAT>("openat");
    return judge(function(dirfd, path, flags, mode), dirfd, path, flags);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return opened(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return opened(dirfd, path, flags, mode);
}

int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int __open_2(const char* path, int flags) {
    return opened(AT_FDCWD, path, flags, 0);
}

int __openat_2(int dirfd, const char* path, int flags) {
    return opened(dirfd, path, flags, 0);
}

int __open64_2(const char* path, int flags) __attribute__((alias("__open_2")));
int __openat64_2(int dirfd, const char* path, int flags) __attribute__((alias("__openat_2")));

int creat(const char* path, mode_t mode) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

int creat64(const char* path, mode_t mode) __attribute__((alias("creat")));

FILE* fopen(const char* path, const char* mode) {
    static FOPEN function = next<FOPEN>("fopen");
    return judge_stream(function(path, mode), path, mode);
}

FILE* fopen64(const char* path, const char* mode) __attribute__((alias("fopen")));

FILE* freopen(const char* path, const char* mode, FILE* stream) {
    static FREOPEN function = next<FREOPEN>("freopen");
    return judge_stream(function(path, mode, stream), path, mode);
}

FILE* freopen64(const char* path, const char* mode, FILE* stream) __attribute__((alias("freopen")));

int close(int fd) {
    forget(fd);
    return real_close(fd);
}

int fclose(FILE* stream) {
    using FCLOSE = int (*)(FILE*);
    static FCLOSE function = next<FCLOSE>("fclose");
    if (stream != nullptr) forget(fileno(stream));
    return function(stream);
}

}  // extern "C"
