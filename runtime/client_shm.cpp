#include "runtime/client_shm.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vmsteward {

namespace {

constexpr int ERR_SHMGET = -144;
constexpr int ERR_SHMAT = -146;

// The same cut as the system's bounded copy; kept local so that this file links alone.
void copy_message(char* destination, const char* source) {
    size_t length = strnlen(source, MESSAGE_TEXT_SIZE - 1);
    memcpy(destination, source, length);
    destination[length] = '\0';
}

// The flag is the whole handshake with the other side: acquire on load so the text is seen
// complete, release on store so the text is published (or consumed) before the flag moves.
char load_full(const char* full) {
    return __atomic_load_n(full, __ATOMIC_ACQUIRE);
}
void store_full(char* full, char value) {
    __atomic_store_n(full, value, __ATOMIC_RELEASE);
}

}  // namespace

bool MESSAGE_CHANNEL::send(const char* message) {
    if (load_full(&full)) return false;
    copy_message(text, message);
    store_full(&full, 1);
    return true;
}

bool MESSAGE_CHANNEL::receive(char* buffer) {
    if (!load_full(&full)) return false;
    copy_message(buffer, text);
    store_full(&full, 0);
    return true;
}

bool MESSAGE_CHANNEL::has_message() const {
    return load_full(&full) != 0;
}

int attach_shmem(int key, CLIENT_SHM& shm) {
    int id = shmget(key, 0, 0);
    if (id < 0) {
        perror("shmget in attach_shmem");
        return ERR_SHMGET;
    }
    // A segment smaller than the eight channels would fault on the first access to a high
    // channel, so it counts as not found.
    struct shmid_ds info;
    if (shmctl(id, IPC_STAT, &info) == 0 && info.shm_segsz < SHARED_SEGMENT_SIZE) {
        fprintf(stderr, "shmget in attach_shmem: segment of %zu bytes is too small\n",
                static_cast<size_t>(info.shm_segsz));
        return ERR_SHMGET;
    }
    void* address = shmat(id, nullptr, 0);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat's failure value is (void*)-1
    if (address == reinterpret_cast<void*>(-1)) {
        perror("shmat");
        return ERR_SHMAT;
    }
    shm.segment = static_cast<SHARED_SEGMENT*>(address);
    return 0;
}

int map_shared_file(const char* path, CLIENT_SHM& shm) {
    shm.segment = nullptr;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return ERR_SHMGET;
    struct stat status;
    if (fstat(fd, &status) != 0 || status.st_size < static_cast<off_t>(SHARED_SEGMENT_SIZE)) {
        close(fd);
        return ERR_SHMGET;
    }
    void* address = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ | PROT_WRITE,
                         MAP_SHARED, fd, 0);
    close(fd);
    if (address == MAP_FAILED) return ERR_SHMGET;
    shm.segment = static_cast<SHARED_SEGMENT*>(address);
    return 0;
}

}  // namespace vmsteward
