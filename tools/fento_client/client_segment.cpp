/*
 * Creates the block of shared memory that client and program talk through, either as a System V
 * segment or as a file in the slot directory mapped into memory. Both ways end with the address in
 * segment_ and with mapped_ telling which kind it is, and remove later goes by these two. A step
 * that fails after creation undoes it before returning false with the error text.
 */
#include "tools/fento_client/client_segment.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vmsteward {

namespace {

constexpr int KEY_ATTEMPTS = 64;

// FNV-1a of the slot path mixed with the process id: slots of one host get different keys,
// and a collision only costs another attempt since creation is exclusive.
uint32_t key_seed(const std::string& slot_path) {
    uint32_t hash = 2166136261u;
    for (unsigned char c : slot_path) hash = (hash ^ c) * 16777619u;
    return hash ^ (static_cast<uint32_t>(getpid()) * 2654435761u);
}

}  // namespace

bool CLIENT_SEGMENT::create_system_v(const std::string& slot_path, bool key_given, int key,
                                     std::string& error) {
    uint32_t seed = key_seed(slot_path);
    int id = -1;
    int chosen = key;
    for (int attempt = 0; attempt < (key_given ? 1 : KEY_ATTEMPTS); ++attempt) {
        if (!key_given) {
            // Attempts lie 7919 apart from the seed. The mask clears the top bit, so a derived key
            // is never negative and cannot be mistaken for the mapped file's -1.
            chosen =
                static_cast<int>((seed + static_cast<uint32_t>(attempt) * 7919u) & 0x7fffffffu);
            if (chosen == 0) continue;  // IPC_PRIVATE
        }
        id = shmget(chosen, SHARED_SEGMENT_SIZE, IPC_CREAT | IPC_EXCL | 0600);
        // Only a key already in use is worth another attempt. Any other failure ends the loop with
        // errno intact for the message.
        if (id >= 0 || errno != EEXIST) break;
    }
    if (id < 0) {
        error = "cannot create a shared-memory segment" +
                (key_given ? " with key " + std::to_string(key) : std::string()) + ": " +
                strerror(errno);
        return false;
    }
    void* address = shmat(id, nullptr, 0);
    // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat's failure value is (void*)-1
    if (address == reinterpret_cast<void*>(-1)) {
        error = std::string("cannot attach the new shared-memory segment: ") + strerror(errno);
        // A System V segment outlives its creator, so it must be removed here or it would stay on
        // the host.
        shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    memset(address, 0, SHARED_SEGMENT_SIZE);
    segment_ = static_cast<SHARED_SEGMENT*>(address);
    mapped_ = false;
    key_ = chosen;
    id_ = id;
    return true;
}

bool CLIENT_SEGMENT::create_mapped_file(const std::string& slot_path, std::string& error) {
    std::string path = slot_path + "/" + MAPPED_FILE_NAME;
    // A leftover (from a stand-in that was killed) is removed rather than reused; unlink
    // removes a planted link itself, never what it points to.
    unlink(path.c_str());
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    // The new file is empty. Growing it supplies the zero bytes, and without it touching the
    // mapping would raise SIGBUS.
    if (ftruncate(fd, SHARED_SEGMENT_SIZE) != 0) {
        error = "cannot size " + path + ": " + strerror(errno);
        close(fd);
        unlink(path.c_str());
        return false;
    }
    void* address = mmap(nullptr, SHARED_SEGMENT_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved first, since close may change errno. The mapping itself stays valid without the
    // descriptor.
    int mmap_errno = errno;
    close(fd);
    if (address == MAP_FAILED) {
        error = "cannot map " + path + ": " + strerror(mmap_errno);
        unlink(path.c_str());
        return false;
    }
    segment_ = static_cast<SHARED_SEGMENT*>(address);
    mapped_ = true;
    mapped_path_ = path;
    return true;
}

void CLIENT_SEGMENT::clear_channels() {
    if (segment_ != nullptr) memset(static_cast<void*>(segment_), 0, SHARED_SEGMENT_SIZE);
}

void CLIENT_SEGMENT::remove() {
    if (segment_ == nullptr) return;
    if (mapped_) {
        munmap(segment_, SHARED_SEGMENT_SIZE);
        unlink(mapped_path_.c_str());
    } else {
        shmdt(segment_);
        // Marks the segment for removal; the system frees it once the last process has detached.
        shmctl(id_, IPC_RMID, nullptr);
    }
    // Makes a second call, such as the destructor's, return at once.
    segment_ = nullptr;
}

}  // namespace vmsteward
