// Temporary: a crash-safe replace of a whole file until lib/files.hpp has replace_file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "lib/error_codes.hpp"

namespace vmsteward::pending {

// Writes the whole content to "<path>.tmp", flushes it, and only then renames it over path, so a
// crash leaves either the old file or the complete new one. A short write counts as failure, and a
// failed replace removes the temporary file.
inline int replace_file(const char* path, const std::string& content) {
    std::string temporary = std::string(path) + ".tmp";
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ERR_FOPEN;
    bool written =
        write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    written = fsync(fd) == 0 && written;
    // The call stands before "&& written" so that the descriptor is closed even after a failed
    // write or flush.
    written = close(fd) == 0 && written;
    if (!written || rename(temporary.c_str(), path) != 0) {
        unlink(temporary.c_str());
        return written ? ERR_RENAME : ERR_FWRITE;
    }
    return 0;
}

}  // namespace vmsteward::pending
