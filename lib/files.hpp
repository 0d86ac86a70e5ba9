// File-system helpers and the slot's exclusive lock file.
//
// Paths are plain texts, relative to the working directory (the slot). Nothing here throws
// or prints; failures are the system's codes (error_codes.hpp).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace vmsteward {

// The path of the last file delete_file failed to remove (empty until then).
extern char fento_failed_file[4096];

bool file_exists(const char* path);               // stat, follows links
bool is_directory(const char* path);              // lstat: a link to a directory is not one
bool is_symbolic_link(const char* path);          // lstat
int file_length(const char* path, double& size);  // 0 or -161; follows links

// 0 (made with mode 0771 regardless of umask, or already a directory) or -192.
int make_directory(const char* path);

// fopen with up to 5 retries after interrupted calls (a random pause of up to a second before
// each; any other failure costs one such pause too); the stream is close-on-exec. With a mode
// containing 'r' a missing file gives nullptr at once. The open goes through
// file_operations().
FILE* open_file_retrying(const char* path, const char* mode);

// 0, -108 (either side cannot be opened; a missing source leaves the destination alone), -104
// (a read error: the copy is cut short) or -105 (a short write, also when closing). The
// destination gets the permission bits, and where this process may give it away the owner and
// group, of the file actually read (a symbolic link's target, not the link). Copying a file
// onto itself changes nothing and gives 0. Every call goes through file_operations().
int copy_file(const char* source, const char* destination);

// Copies `source` (opened as copy_file opens it: a link is followed, the file is the slot's)
// to a new file `name` (one part, no slash) in the opened directory `directory`, never through
// a link and never over what is at the name: the copy is written whole under a temporary name
// (".<name>." and six letters or digits, created exclusively), flushed to the disk, and then
// given its name with a rename that does not replace (a hard link where the file system has no
// such rename). A copy cut short never appears under the name, and whatever another process
// puts at the name meanwhile stays. The copy gets the source's permission bits and, where this
// process may give it away, its owner and group.
// Returns 0; or, with the temporary file removed and the name untouched: -108 (the source
// cannot be opened or no temporary file made), -104 and -105 as copy_file, -217 (the copy
// could not be flushed), -109 (the name is taken, or the file system can neither rename
// without replacing nor link). Reads, writes, fsync and closes go through file_operations().
int copy_file_into(const char* source, int directory, const char* name);

// Replaces the file at `path` with `content` so that a crash, a power cut or a failure at any
// step leaves either the old file whole or the new one whole, never a mix or a cut file.
//
// The content goes to a new temporary file in the same directory (a unique name beginning
// with "." and the file's own name, created exclusively and close-on-exec, so no child of
// another thread inherits it), is written whole and fsync'ed, and is renamed over `path`; then
// the directory is fsync'ed so the rename itself survives a power cut. The new file keeps the
// permission bits of the file it replaces, or gets 0666 less the umask when there was none. A
// symbolic link at `path` is replaced by the file, not followed.
//
// Returns 0; or, with `path` unchanged and the temporary file removed:
//   -108 (ERR_FOPEN)  the temporary file cannot be created (missing or unwritable directory),
//   -105 (ERR_FWRITE) the content could not be written whole (a full disk, a size limit, a
//                     failed close),
//   -217 (ERR_FSYNC)  the temporary file could not be flushed to the disk,
//   -109 (ERR_RENAME) the rename failed (for example `path` is a directory).
// A failed fsync of the directory after the rename also gives -217: `path` then holds the new
// content, which may not yet be on the disk. A process killed mid-replace may leave its
// temporary file behind, never a damaged `path`. Every call goes through file_operations().
int replace_file(const char* path, const std::string& content);

// 0 (removed or already missing) or -110 after retrying for 5 seconds (random pauses of up to
// 2 seconds); records the path in fento_failed_file on failure. Pauses and retries of this
// file go by current_clock().
int delete_file(const char* path);

// Reads the file (at most `limit` bytes unless 0; its last `limit` bytes when `tail`) into a
// new NUL-terminated buffer that the caller frees with free(). 0, -161, -108 or -101.
int read_file_to_buffer(const char* path, char*& buffer, size_t limit, bool tail);
// The buffer's text up to its first NUL.
int read_file_to_string(const char* path, std::string& text, size_t limit, bool tail);
// The same bytes, zero bytes included: for a log, where a zero byte (a guest's line, blocks a
// crash left) must not hide the lines after it.
int read_file_bytes(const char* path, std::string& bytes, size_t limit, bool tail);

// The physical file behind a logical slot name: the text of a <soft_link> element on the
// file's first line, else the name itself. 0, or -116 for a null name.
int resolve_soft_link(const char* name, char* physical, int size);

// An exclusive fcntl write lock on a file, held until release or process end.
struct LOCK_FILE {
    int fd = -1;
    bool locked = false;

    int acquire(const char* path);  // 0, -121 (cannot open) or -154 (held by another)
    int release(const char* path);  // deletes the file, then closes; always 0
    ~LOCK_FILE();                   // closes a still open descriptor
};

}  // namespace vmsteward
