/*
 * Forwards each operation to the system call of the same name and keeps one process-wide atomic
 * pointer to the object in force, which scopes swap in and put back.
 */
#include "lib/file_operations.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>

namespace vmsteward {

namespace {

FILE_OPERATIONS real_operations;
std::atomic<FILE_OPERATIONS*> installed{&real_operations};

}  // namespace

int FILE_OPERATIONS::open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}
ssize_t FILE_OPERATIONS::read(int fd, void* buffer, size_t size) {
    return ::read(fd, buffer, size);
}
ssize_t FILE_OPERATIONS::write(int fd, const void* data, size_t size) {
    return ::write(fd, data, size);
}
int FILE_OPERATIONS::fsync(int fd) {
    return ::fsync(fd);
}
int FILE_OPERATIONS::rename(const char* from, const char* to) {
    return ::rename(from, to);
}
int FILE_OPERATIONS::close(int fd) {
    return ::close(fd);
}

FILE_OPERATIONS& file_operations() {
    return *installed.load();
}

// The exchange installs the new object and fetches the old one in one atomic step. Nested scopes
// must end in reverse order, or a stale pointer is restored.
SCOPED_FILE_OPERATIONS::SCOPED_FILE_OPERATIONS(FILE_OPERATIONS& operations)
    : previous_(installed.exchange(&operations)) {}

SCOPED_FILE_OPERATIONS::~SCOPED_FILE_OPERATIONS() {
    installed.store(previous_);
}

}  // namespace vmsteward
