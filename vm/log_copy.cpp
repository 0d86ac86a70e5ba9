#include "vm/log_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/files.hpp"

namespace vmsteward {

namespace {

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

int LOG_COPY::refresh(const std::string& source, const std::string& copy) {
    struct stat source_status {};
    struct stat copy_status {};
    if (stat(source.c_str(), &source_status) != 0) {
        valid = false;
        return copy_file(source.c_str(), copy.c_str());
    }
    bool in_step = valid && source_status.st_dev == device && source_status.st_ino == inode &&
                   source_status.st_size >= copied && stat(copy.c_str(), &copy_status) == 0 &&
                   copy_status.st_size == copied;
    if (in_step) {
        if (source_status.st_size == copied) return 0;
        if (append_new_bytes(source, copy, source_status.st_size)) return 0;
    }
    return copy_whole(source, copy);
}

int LOG_COPY::copy_whole(const std::string& source, const std::string& copy) {
    valid = false;
    struct stat source_status {};
    if (stat(source.c_str(), &source_status) != 0) return copy_file(source.c_str(), copy.c_str());
    int result = copy_file(source.c_str(), copy.c_str());
    struct stat copy_status {};
    if (result == 0 && stat(copy.c_str(), &copy_status) == 0) {
        device = source_status.st_dev;
        inode = source_status.st_ino;
        copied = copy_status.st_size;
        valid = true;
    }
    return result;
}

bool LOG_COPY::append_new_bytes(const std::string& source, const std::string& copy, off_t length) {
    int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = lseek(in, copied, SEEK_SET) == copied;
    char chunk[65536];
    while (ok && copied < length) {
        size_t wanted = static_cast<size_t>(std::min<off_t>(length - copied, sizeof chunk));
        ssize_t got = read(in, chunk, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the source was cut meanwhile; the next refresh sees it
        ok = write_all(out, chunk, static_cast<size_t>(got));
        if (ok) copied += got;
    }
    close(in);
    if (close(out) != 0) ok = false;
    if (!ok) valid = false;
    return ok;
}

}  // namespace vmsteward
