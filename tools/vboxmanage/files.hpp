// Files of the VBoxManage stand-in: whole reads, crash-safe replacement, appends that never
// interleave, directories and paths.
#pragma once

#include <string>

namespace vmsteward::standin {

// Whole-file read; false when the file cannot be opened.
bool read_file(const std::string& path, std::string& text);
// Writes a temporary file beside `path`, syncs it, renames it over `path` and syncs the
// directory, so a power cut leaves the old or the new content; the temporary is removed on
// failure. Returns false on failure.
bool write_file_atomic(const std::string& path, const std::string& text);
// Appends with one write(2) on an O_APPEND descriptor, so lines of concurrent writers never
// interleave. Returns false on failure.
bool append_file(const std::string& path, const std::string& text);
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);
// mkdir -p; true when the directory exists afterwards.
bool make_directories(const std::string& path);
// Removes a directory tree (best effort).
void remove_tree(const std::string& path);
std::string parent_directory(const std::string& path);
// `path` made absolute against the working directory; "." and ".." parts and doubled slashes
// are folded away textually (no symbolic links are resolved, like VirtualBox's own paths).
std::string absolute_path(const std::string& path);

}  // namespace vmsteward::standin
