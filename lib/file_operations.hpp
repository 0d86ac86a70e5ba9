// The system calls through which the file helpers of files.hpp write: replace_file,
// copy_file, the open of open_file_retrying and the close of LOCK_FILE::release go through the
// installed FILE_OPERATIONS.
//
// The base class makes the real calls, so production never installs anything. A test derives
// from it, overrides the calls it wants to fail (or to watch) and passes the others on to the
// base class, and installs its object with SCOPED_FILE_OPERATIONS; every thread of the process
// then uses it until the scope ends. testing/test_support.hpp has FILE_FAULT, which fails a
// chosen step (or the Nth call of any step) with a chosen errno.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vmsteward {

class FILE_OPERATIONS {
  public:
    virtual ~FILE_OPERATIONS() = default;

    // Each behaves as the system call of its name: the same result, errno set on failure. A
    // failing write may also be short (fewer bytes than asked for, errno untouched).
    virtual int open(const char* path, int flags, mode_t mode);
    virtual ssize_t read(int fd, void* buffer, size_t size);
    virtual ssize_t write(int fd, const void* data, size_t size);
    virtual int fsync(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int close(int fd);
};

// The operations in force: the real ones unless a scope below installed others.
FILE_OPERATIONS& file_operations();

// Installs `operations` for the whole process while it lives and restores the ones before it
// afterwards. Scopes nest; the object must outlive the scope.
class SCOPED_FILE_OPERATIONS {
  public:
    explicit SCOPED_FILE_OPERATIONS(FILE_OPERATIONS& operations);
    ~SCOPED_FILE_OPERATIONS();
    SCOPED_FILE_OPERATIONS(const SCOPED_FILE_OPERATIONS&) = delete;
    SCOPED_FILE_OPERATIONS& operator=(const SCOPED_FILE_OPERATIONS&) = delete;

  private:
    FILE_OPERATIONS* previous_;
};

}  // namespace vmsteward
