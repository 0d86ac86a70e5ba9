// For fuzz targets whose parser reads a file of the working directory: a scratch directory
// of their own, removed with the one file in it at exit. The target enters it only for the
// length of one input (SCRATCH_VISIT), because libFuzzer names its corpus and artifact
// directories relative to the directory it was started in.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

namespace fuzz_support {

inline char scratch_path[64];
inline const char* scratch_file_name = nullptr;

inline void remove_scratch_directory() {
    char path[128];
    snprintf(path, sizeof path, "%s/%s", scratch_path, scratch_file_name);
    unlink(path);
    rmdir(scratch_path);
}

// Makes /tmp/vmsteward-<stem>-XXXXXX once; the target writes only `file_name` in it.
inline void make_scratch_directory(const char* stem, const char* file_name) {
    if (scratch_file_name != nullptr) return;
    snprintf(scratch_path, sizeof scratch_path, "/tmp/vmsteward-%s-XXXXXX", stem);
    if (mkdtemp(scratch_path) == nullptr) abort();
    scratch_file_name = file_name;
    atexit(remove_scratch_directory);
}

// While it lives, the working directory is the scratch directory and its file holds the input.
struct SCRATCH_VISIT {
    int previous = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool written = false;

    SCRATCH_VISIT(const unsigned char* data, size_t size) {
        if (previous < 0 || chdir(scratch_path) != 0) abort();
        FILE* file = fopen(scratch_file_name, "wb");
        if (file == nullptr) return;
        written = fwrite(data, 1, size, file) == size;
        written = fclose(file) == 0 && written;
    }
    ~SCRATCH_VISIT() {
        if (fchdir(previous) != 0) abort();
        close(previous);
    }
    SCRATCH_VISIT(const SCRATCH_VISIT&) = delete;
    SCRATCH_VISIT& operator=(const SCRATCH_VISIT&) = delete;
};

}  // namespace fuzz_support
