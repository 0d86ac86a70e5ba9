// Small fixtures for the runtime's tests: a temporary slot directory, a System V segment
// made the way the client makes it, and a capture of standard error.
#pragma once

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "runtime/client_shm.hpp"

namespace vmsteward {

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

inline std::string read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

inline bool path_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

struct TEMPORARY_DIRECTORY {
    std::string path;
    TEMPORARY_DIRECTORY() {
        char pattern[] = "/tmp/vmsteward-runtime-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TEMPORARY_DIRECTORY() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

// Makes the directory the working directory (the slot) for the life of the object.
struct WORKING_DIRECTORY {
    std::string previous;
    explicit WORKING_DIRECTORY(const std::string& path) {
        previous = std::filesystem::current_path().string();
        std::filesystem::current_path(path);
    }
    ~WORKING_DIRECTORY() { std::filesystem::current_path(previous); }
};

// A System V segment of a fresh key, created as the client does; removed at the end.
struct TEST_SEGMENT {
    int key = 0;
    int id = -1;
    SHARED_SEGMENT* segment = nullptr;

    explicit TEST_SEGMENT(size_t size = SHARED_SEGMENT_SIZE) {
        for (int attempt = 0; attempt < 100 && id < 0; ++attempt) {
            key = random_key();
            id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
        }
        if (id < 0) return;
        void* address = shmat(id, nullptr, 0);
        if (address != reinterpret_cast<void*>(-1)) {
            segment = static_cast<SHARED_SEGMENT*>(address);
        }
    }
    ~TEST_SEGMENT() {
        if (segment) shmdt(segment);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    static int random_key() {
        static std::mt19937 generator(std::random_device{}());
        return std::uniform_int_distribution<int>(0x10000000, 0x7ffffff0)(generator);
    }
    static int unused_key() {
        for (;;) {
            int key = random_key();
            if (shmget(key, 0, 0) < 0) return key;
        }
    }
};

// Sends standard error into a file while it lives; text() gives what was written so far.
struct STDERR_CAPTURE {
    int saved = -1;
    std::string path;
    STDERR_CAPTURE() {
        char pattern[] = "/tmp/vmsteward-stderr-XXXXXX";
        int fd = mkstemp(pattern);
        path = pattern;
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~STDERR_CAPTURE() {
        fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        unlink(path.c_str());
    }
    std::string text() {
        fflush(stderr);
        return read_file(path);
    }
};

}  // namespace vmsteward
