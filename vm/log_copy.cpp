#include "vm/log_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "lib/error_codes.hpp"
#include "lib/file_operations.hpp"

namespace vmsteward {

namespace {

// Enough to hold VBox.log's opening lines, which name the time the log was opened.
constexpr size_t HEAD_SAMPLE_BYTES = 512;

bool write_all(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t written = file_operations().write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

ssize_t read_some(int fd, char* buffer, size_t size) {
    for (;;) {
        ssize_t got = file_operations().read(fd, buffer, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// The first `size` bytes of the file (fewer at its end or on an error).
std::string read_head(int fd, size_t size) {
    std::string bytes(size, '\0');
    size_t got = 0;
    if (lseek(fd, 0, SEEK_SET) != 0) return std::string();
    while (got < size) {
        ssize_t n = read_some(fd, bytes.data() + got, size - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Copies from the current offset of `in` to its end, or up to `limit` bytes when positive,
// and fills `head` up to its sample size with the bytes that pass; the count copied, or -1
// when writing failed.
off_t copy_bytes(int in, int out, off_t limit, std::string& head) {
    char chunk[65536];
    off_t total = 0;
    while (limit <= 0 || total < limit) {
        size_t wanted = sizeof chunk;
        if (limit > 0) wanted = static_cast<size_t>(std::min<off_t>(limit - total, sizeof chunk));
        ssize_t got = read_some(in, chunk, wanted);
        if (got <= 0) break;  // the source was cut meanwhile; the next refresh sees it
        if (!write_all(out, chunk, static_cast<size_t>(got))) return -1;
        size_t wanted_head = HEAD_SAMPLE_BYTES - std::min(head.size(), HEAD_SAMPLE_BYTES);
        head.append(chunk, std::min(wanted_head, static_cast<size_t>(got)));
        total += got;
    }
    return total;
}

}  // namespace

FILE_IDENTITY file_identity(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return {};
    return {true, status.st_dev, status.st_ino};
}

FILE_IDENTITY LOG_COPY::source() const {
    if (!valid) return {};
    return {true, device, inode};
}

int LOG_COPY::refresh(const std::string& source, const std::string& copy) {
    int in = file_operations().open(source.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (in < 0) {
        valid = false;
        return ERR_FOPEN;
    }
    // Identity and length come from the opened descriptor, so they belong to the very bytes
    // read below even if the path is replaced meanwhile.
    struct stat source_status {};
    int result = 0;
    if (fstat(in, &source_status) != 0) {
        valid = false;
        result = ERR_FOPEN;
    } else if (!in_step(in, source_status, copy) ||
               (source_status.st_size > copied &&
                !append_new_bytes(in, copy, source_status.st_size))) {
        result = copy_whole(in, source_status, copy);
    }
    file_operations().close(in);
    return result;
}

bool LOG_COPY::in_step(int source_fd, const struct stat& source_status, const std::string& copy) {
    struct stat copy_status {};
    return valid && source_status.st_dev == device && source_status.st_ino == inode &&
           source_status.st_size >= copied && stat(copy.c_str(), &copy_status) == 0 &&
           copy_status.st_size == copied &&
           read_head(source_fd, std::min<size_t>(static_cast<size_t>(copied), HEAD_SAMPLE_BYTES)) ==
               head;
}

int LOG_COPY::copy_whole(int source_fd, const struct stat& source_status, const std::string& copy) {
    valid = false;
    int out = file_operations().open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return ERR_FOPEN;
    head.clear();
    off_t written = lseek(source_fd, 0, SEEK_SET) == 0 ? copy_bytes(source_fd, out, 0, head) : -1;
    bool closed = file_operations().close(out) == 0;
    if (written < 0 || !closed) return ERR_FWRITE;
    device = source_status.st_dev;
    inode = source_status.st_ino;
    copied = written;
    valid = true;
    return 0;
}

bool LOG_COPY::append_new_bytes(int source_fd, const std::string& copy, off_t length) {
    int out = file_operations().open(copy.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (out < 0) return false;
    off_t added = lseek(source_fd, copied, SEEK_SET) == copied
                      ? copy_bytes(source_fd, out, length - copied, head)
                      : -1;
    bool closed = file_operations().close(out) == 0;
    if (added < 0 || !closed) {
        valid = false;
        return false;
    }
    copied += added;
    return true;
}

}  // namespace vmsteward
