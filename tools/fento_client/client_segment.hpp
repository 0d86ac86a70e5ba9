// The client's side of the shared block: the stand-in creates it before the first start of the
// program, keeps it across restarts and removes it when the session ends.
#pragma once

#include <string>

#include "runtime/client_shm.hpp"

namespace vmsteward {

class CLIENT_SEGMENT {
  public:
    CLIENT_SEGMENT() = default;
    CLIENT_SEGMENT(const CLIENT_SEGMENT&) = delete;
    CLIENT_SEGMENT& operator=(const CLIENT_SEGMENT&) = delete;
    ~CLIENT_SEGMENT() { remove(); }

    // Creates a new System V segment of 8192 bytes, readable and writable by this user only.
    // With `key_given` that key must be free; otherwise free keys derived from the slot path
    // are tried. A segment that already exists is never taken over: it may belong to another
    // client. False with `error` on failure.
    bool create_system_v(const std::string& slot_path, bool key_given, int key, std::string& error);

    // Creates `slot_path`/fento_mmap_file (8192 zero bytes, this user only) and maps it. A
    // leftover file of that name is replaced. False with `error` on failure.
    bool create_mapped_file(const std::string& slot_path, std::string& error);

    // Null until created and after remove.
    SHARED_SEGMENT* segment() const { return segment_; }
    // The shm_key for init_data.xml: the System V key, or -1 for the mapped file.
    int shm_key() const { return mapped_ ? MAPPED_FILE_SHM_KEY : key_; }
    int segment_id() const { return id_; }
    const std::string& mapped_path() const { return mapped_path_; }

    // Empties every channel, so a restarted program does not find its predecessor's messages.
    void clear_channels();

    // Detaches and removes the segment (or unmaps and deletes the file). Safe to call twice.
    void remove();

  private:
    SHARED_SEGMENT* segment_ = nullptr;
    bool mapped_ = false;
    int key_ = 0;
    int id_ = -1;
    std::string mapped_path_;
};

}  // namespace vmsteward
