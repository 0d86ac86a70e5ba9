// For fuzz targets whose parser reads a file of the working directory: a scratch directory
// of their own, entered on first use and removed, with the one file in it, at exit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace fuzz_support {

inline char scratch_path[64];
inline const char* scratch_file_name = nullptr;

inline void remove_scratch_directory() {
    unlink(scratch_file_name);
    rmdir(scratch_path);
}

// Enters /tmp/vmsteward-<stem>-XXXXXX, where the target writes only `file_name`.
inline void enter_scratch_directory(const char* stem, const char* file_name) {
    if (scratch_file_name != nullptr) return;
    snprintf(scratch_path, sizeof scratch_path, "/tmp/vmsteward-%s-XXXXXX", stem);
    if (mkdtemp(scratch_path) == nullptr || chdir(scratch_path) != 0) abort();
    scratch_file_name = file_name;
    atexit(remove_scratch_directory);
}

// Replaces the scratch file with the input; false when it cannot be written.
inline bool write_scratch_file(const unsigned char* data, size_t size) {
    FILE* file = fopen(scratch_file_name, "wb");
    if (file == nullptr) return false;
    bool written = fwrite(data, 1, size, file) == size;
    return fclose(file) == 0 && written;
}

}  // namespace fuzz_support
