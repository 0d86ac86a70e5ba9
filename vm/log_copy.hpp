// A copy of one of VirtualBox's logs in the slot, kept in step with its source.
//
// VBox.log is copied once a second for the whole job and grows to many megabytes; copying it
// whole each time would make every loop iteration cost more the longer the job runs. Only
// the bytes appended since the last refresh are added to the copy while the log is provably
// the file that was copied and has only grown: the opened source has the same device and
// inode, is not shorter, still begins with the same bytes as at the last copy (a log
// deleted and recreated with a reused inode, or rewritten in place, does not), and the copy
// still has the length this object left it with. Otherwise the copy is made whole again from
// the same opened source. Either way the copy ends up equal to the source. Files are opened,
// read, written and closed through lib/file_operations.hpp, so tests can make each step fail.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace vmsteward {

// Which file a path named at one moment: none, or its device and inode. VirtualBox begins a
// new VBox.log at every start of the machine (the old one is renamed to VBox.log.1), so the
// log of a start is told from the one before it by this, whatever its content.
struct FILE_IDENTITY {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;

    bool operator==(const FILE_IDENTITY&) const = default;
};

// The file at `path` now (links followed, as opening it would).
FILE_IDENTITY file_identity(const std::string& path);

struct LOG_COPY {
    dev_t device = 0;
    ino_t inode = 0;
    off_t copied = 0;  // length of the copy after the last refresh
    std::string head;  // the first bytes copied (at most 512), as the source had them
    bool valid = false;

    // 0; -108 when the source cannot be opened (the copy is left as it is) or the copy cannot
    // be written to; -105 when writing or closing the copy fails (it is made whole at the next
    // refresh). A failed append is followed at once by a whole copy.
    int refresh(const std::string& source, const std::string& copy);
    // The source file the copy holds after the last refresh; none (exists false) when that
    // refresh failed, so the copy may hold a part of some file.
    FILE_IDENTITY source() const;

  private:
    bool in_step(int source_fd, const struct stat& source_status, const std::string& copy);
    int copy_whole(int source_fd, const struct stat& source_status, const std::string& copy);
    bool append_new_bytes(int source_fd, const std::string& copy, off_t length);
};

}  // namespace vmsteward
