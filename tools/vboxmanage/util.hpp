// Small helpers of the VBoxManage stand-in: field escaping for its state files, JSON text for
// the call log, files written atomically, the clock and host facts.
//
// The stand-in is standalone (it does not use the project's support library), so it carries
// its own versions of these few helpers.
#pragma once

#include <string>
#include <vector>

namespace vmsteward::standin {

// Percent-escapes blanks, '%' and control characters so that a value is one blank-free field;
// the empty text becomes "%". unescape_field reverses it (a bad escape is kept as written).
std::string escape_field(const std::string& text);
std::string unescape_field(const std::string& field);

// Splits a state-file line into unescaped fields (separated by single blanks).
std::vector<std::string> split_fields(const std::string& line);
// Joins fields, escaping each.
std::string join_fields(const std::vector<std::string>& fields);

// A JSON string literal: quotes, backslashes and every control character escaped; bytes of
// 0x80 and above pass unchanged.
std::string json_string(const std::string& text);
// A JSON array of strings.
std::string json_array(const std::vector<std::string>& items);

// Whole-file read; false when the file cannot be opened.
bool read_file(const std::string& path, std::string& text);
// Writes a temporary file beside `path`, syncs it and renames it over `path`; the temporary is
// removed on failure. Returns false on failure.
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

// Clock: gettimeofday, so that libfaketime speeds it up.
double now_seconds();
// Sleeps through nanosleep, resuming after signals until `seconds` have passed.
void sleep_for(double seconds);
// "2022-12-17T09:55:20.000000000" (UTC, nine fraction digits, no zone letter).
std::string state_time_text(double seconds);
// "2021-07-26T01:17:17.290000000Z".
std::string iso_time_text(double seconds);
// "HH:MM:SS.ffffff" for a duration.
std::string elapsed_text(double seconds);

// A random version-4 UUID in lower case, without braces.
std::string new_uuid();
// Lower case, braces stripped: the form used to compare UUID arguments.
std::string normal_uuid(const std::string& text);
bool looks_like_uuid(const std::string& text);

std::string trim(const std::string& text);
std::string lower(const std::string& text);
bool starts_with(const std::string& text, const std::string& prefix);
// Whole-text decimal integer; false on anything else (blanks, signs other than '-', overflow).
bool parse_integer(const std::string& text, long long& value);
// Splits `text` at `separator`, keeping empty parts.
std::vector<std::string> split_text(const std::string& text, char separator);
// The text's lines without their line feeds; a final piece without one counts as a line.
std::vector<std::string> text_lines(const std::string& text);

// True when a process with that id exists and is not a zombie.
bool process_alive(int pid);
// Directory holding the running executable.
std::string executable_directory();

}  // namespace vmsteward::standin
