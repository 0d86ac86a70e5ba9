// A copy of one of VirtualBox's logs in the slot, kept in step with its source.
//
// VBox.log is copied once a second for the whole job and grows to many megabytes; copying it
// whole each time would make every loop iteration cost more the longer the job runs. While
// the source is the same file (same device and inode), has not shrunk and the copy still has
// the length this object left it with, only the bytes appended since the last refresh are
// added to the copy; otherwise the copy is made whole again. Either way the copy ends up
// equal to the source.
#pragma once

#include <sys/types.h>

#include <string>

namespace vmsteward {

struct LOG_COPY {
    dev_t device = 0;
    ino_t inode = 0;
    off_t copied = 0;  // length of the copy after the last refresh
    bool valid = false;

    // 0, or the code of copy_file (-108 when a side cannot be opened, -105).
    int refresh(const std::string& source, const std::string& copy);

  private:
    int copy_whole(const std::string& source, const std::string& copy);
    bool append_new_bytes(const std::string& source, const std::string& copy, off_t length);
};

}  // namespace vmsteward
