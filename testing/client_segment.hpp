// The client's side of the shared memory for tests: a System V segment of a fresh key, made
// the way the client makes it before it starts the application.
//
// Header-only; a test using it links vmsteward_client_shm for the channel operations.
#pragma once

#include <sys/ipc.h>
#include <sys/shm.h>

#include <random>

#include "runtime/client_shm.hpp"

namespace vmsteward::testing {

// Created with a key no other segment has (0600, `size` bytes) and attached; detached and
// removed at the end. `segment` is null when no segment could be made.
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
        // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat's failure value is (void*)-1
        if (address != reinterpret_cast<void*>(-1)) {
            segment = static_cast<SHARED_SEGMENT*>(address);
        }
    }
    ~TEST_SEGMENT() {
        if (segment) shmdt(segment);
        if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    }
    TEST_SEGMENT(const TEST_SEGMENT&) = delete;
    TEST_SEGMENT& operator=(const TEST_SEGMENT&) = delete;

    static int random_key() {
        static std::mt19937 generator(std::random_device{}());
        return std::uniform_int_distribution<int>(0x10000000, 0x7ffffff0)(generator);
    }
    // A key that names no segment right now.
    static int unused_key() {
        for (;;) {
            int key = random_key();
            if (shmget(key, 0, 0) < 0) return key;
        }
    }
};

}  // namespace vmsteward::testing
