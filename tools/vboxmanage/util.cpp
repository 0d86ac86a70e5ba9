/*
 * Gathers the text encoding, file, path, clock and process helpers, built directly on POSIX calls
 * and /proc. The encoders and decoders for fields must remain inverses, because stored lines are
 * read back through them. File functions report failure through their result and leave it to the
 * caller to act; remove_tree reports nothing. Times travel as seconds in a double and are turned
 * into text only at the end. The seeded generator in new_uuid is the only state kept between
 * calls.
 */
#include "tools/vboxmanage/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>

namespace vmsteward::standin {

namespace {

// Blank and control bytes would break the one-line, blank-separated format, and a raw '%' would be
// taken for an escape when read back.
bool needs_escape(unsigned char c) {
    return c <= 0x20 || c == '%' || c == 0x7f;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Hex digits are written in upper case, so a tab becomes "%09" and byte 0x7f becomes "%7F";
// reading accepts either case.
std::string escape_field(const std::string& text) {
    if (text.empty()) return "%";
    std::string out;
    for (unsigned char c : text) {
        if (needs_escape(c)) {
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string unescape_field(const std::string& field) {
    if (field == "%") return "";
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // The bound makes sure both digits exist before they are read: in "%20" the index 0 + 2 is
        // still below the size 3, while in "%2" it is not and the text is kept.
        if (field[i] == '%' && i + 2 < field.size() && hex_value(field[i + 1]) >= 0 &&
            hex_value(field[i + 2]) >= 0) {
            // For "%2F" this is 2 * 16 + 15 = 47, the character '/'. The index then skips the two
            // digits, so decoded text is never decoded a second time.
            out += static_cast<char>(hex_value(field[i + 1]) * 16 + hex_value(field[i + 2]));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Works for lines with irregular spacing, since empty parts between blanks are ignored; a line of
// blanks gives no fields at all.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    for (const std::string& part : split_text(line, ' ')) {
        if (!part.empty()) fields.push_back(unescape_field(part));
    }
    return fields;
}

std::string join_fields(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty()) line += ' ';
        line += escape_field(field);
    }
    return line;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    // Iterating as unsigned char keeps bytes of 0x80 and above out of the control-character test
    // below, so UTF-8 passes through whole.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string json_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ",";
        out += json_string(items[i]);
    }
    return out + "]";
}

// On failure `text` keeps its earlier content. An empty file counts as a success and gives an
// empty text.
bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    text = buffer.str();
    return true;
}

bool write_file_atomic(const std::string& path, const std::string& text) {
    // The temporary sits in the same directory because rename cannot cross file systems. The
    // process id keeps concurrent processes from writing to one temporary.
    std::string temporary = path + ".tmp." + std::to_string(getpid());
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        // write may be interrupted or accept only part of the data, so the loop resumes at `done`.
        // Another error, or no progress, leaves `done` short and is noticed below.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // The data is synced before the rename, so that after a crash `path` should not name a file
    // whose content never reached the disk.
    bool ok = done == text.size() && fsync(fd) == 0;
    // close comes first in the expression so that the descriptor is released even when an earlier
    // step failed; its own error also counts as a failure.
    ok = close(fd) == 0 && ok;
    if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
    unlink(temporary.c_str());
    return false;
}

bool append_file(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ssize_t n;
    do {
        // Only an interrupted call that wrote nothing is repeated. A short write is reported as
        // failure and not continued, as a second write could land after another process's line.
        n = write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

bool path_exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

bool is_directory(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Creates missing parents by recursion, which ends at an existing directory such as "/" or ".".
// The parent's result is ignored because a missing parent makes the mkdir below fail anyway.
bool make_directories(const std::string& path) {
    if (path.empty()) return false;
    if (is_directory(path)) return true;
    std::string parent = parent_directory(path);
    if (parent != path && !parent.empty()) make_directories(parent);
    // The second test accepts a directory that another process made in the meantime. It also
    // covers "a/b/", whose parent step has already created "a/b".
    return mkdir(path.c_str(), 0755) == 0 || is_directory(path);
}

void remove_tree(const std::string& path) {
    struct stat info;
    // lstat does not follow symbolic links, so a link to a directory is unlinked itself and the
    // tree it points to is left alone.
    if (lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = opendir(path.c_str())) {
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            closedir(dir);
        }
        // Succeeds only when the directory is empty, so it has to come after the entries; if one
        // could not be removed, its parents stay too.
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// "a" gives ".", "/a" gives "/", "/a/b" gives "/a". The root is its own parent, which callers
// walking upwards must check for.
std::string parent_directory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string absolute_path(const std::string& path) {
    std::string full = path;
    if (full.empty() || full[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) full = std::string(cwd) + "/" + full;
    }
    std::vector<std::string> parts;
    for (const std::string& part : split_text(full, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // At the root there is nothing to remove, so "/../a" becomes "/a". With working
            // directory /home/u, "../x/./y" becomes "/home/x/y".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

double now_seconds() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

void sleep_for(double seconds) {
    if (seconds <= 0) return;
    timespec wanted;
    wanted.tv_sec = static_cast<time_t>(seconds);
    // The fraction becomes nanoseconds: 1.25 seconds is split into 1 second and 250000000 ns.
    wanted.tv_nsec = static_cast<long>((seconds - static_cast<double>(wanted.tv_sec)) * 1e9);
    timespec left;
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
}

namespace {

// Near present-day times a double resolves about a quarter of a microsecond, so the last fraction
// digits are rounding residue and not real precision. A time before 1970 would give a negative
// fraction, which is set to zero.
std::string utc_text(double seconds, const char* tail) {
    time_t whole = static_cast<time_t>(seconds);
    long nanos = static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    if (nanos < 0) nanos = 0;
    tm parts;
    gmtime_r(&whole, &parts);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%09ld%s", date, nanos, tail);
    return out;
}

}  // namespace

std::string state_time_text(double seconds) {
    return utc_text(seconds, "");
}
std::string iso_time_text(double seconds) {
    return utc_text(seconds, "Z");
}

std::string elapsed_text(double seconds) {
    if (seconds < 0) seconds = 0;
    // Splitting whole microseconds keeps the parts consistent: 3725.5 seconds is 3725500000,
    // printed as "01:02:05.500000". Hours are not wrapped into days and may take more than two
    // digits.
    long long micros = static_cast<long long>(seconds * 1e6);
    long long whole = micros / 1000000;
    char out[48];
    std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld.%06lld", whole / 3600, whole / 60 % 60,
                  whole % 60, micros % 1000000);
    return out;
}

std::string new_uuid() {
    static std::mt19937_64 generator([] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device() ^
               static_cast<unsigned long long>(getpid()) ^
               static_cast<unsigned long long>(now_seconds() * 1e6);
    }());
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 8) {
        unsigned long long value = generator();
        std::memcpy(bytes + i, &value, 8);
    }
    // Sets the version to 4 and, in the next line, the variant to binary 10, so the first digit of
    // the fourth group is 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    char out[40];
    std::snprintf(out, sizeof out,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return out;
}

std::string normal_uuid(const std::string& text) {
    std::string out = lower(text);
    if (out.size() == 38 && out.front() == '{' && out.back() == '}') out = out.substr(1, 36);
    return out;
}

// Accepts upper case and a braced form because it tests the normalised text; a caller that
// compares or stores the value still has to normalise it itself.
bool looks_like_uuid(const std::string& text) {
    std::string id = normal_uuid(text);
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? id[i] != '-' : hex_value(id[i]) < 0) return false;
    }
    return true;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // compare clips the length to the text, so a text shorter than the prefix is simply unequal;
    // an empty prefix matches everything.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// `value` is written only on success, so a caller's default survives bad input. A lone "-" is
// refused, and "-0" gives 0.
bool parse_integer(const std::string& text, long long& value) {
    if (text.empty()) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    long long result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        if (result > (9223372036854775807LL - 9) / 10) return false;
        result = result * 10 + (text[i] - '0');
    }
    value = text[0] == '-' ? -result : result;
    return true;
}

// Gives one more part than there are separators: "a,,b" split at ',' yields "a", "" and "b", and
// empty text yields one empty part.
std::vector<std::string> split_text(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t at = text.find(separator, start);
        if (at == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines = split_text(text, '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    // Signal 0 only probes. A failure other than ESRCH, such as lacking permission, still means
    // the process exists. Zombies pass this probe too, so the state is read from /proc next.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    // The command name stands in parentheses and may itself contain ')', so the last one is
    // searched. The state letter follows after one blank: in "12 (a) b) S" it is 'S'.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
}

std::string executable_directory() {
    char buffer[4096];
    // readlink adds no terminating null, so one byte of the buffer is held back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = '\0';
    return parent_directory(buffer);
}

}  // namespace vmsteward::standin
