#include "vm/vbox_output.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "lib/strings.hpp"

namespace vmsteward {

namespace {

// Reads a decimal integer the way "%d" does (leading white space, optional sign, at least
// one digit), saturating instead of overflowing. Advances `pos` past it.
bool read_decimal(const std::string& text, size_t& pos, int32_t& value) {
    size_t p = pos;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        negative = text[p] == '-';
        ++p;
    }
    if (p >= text.size() || !std::isdigit(static_cast<unsigned char>(text[p]))) return false;
    int64_t magnitude = 0;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
        magnitude = std::min<int64_t>(magnitude * 10 + (text[p] - '0'), int64_t{INT32_MAX} + 1);
        ++p;
    }
    int64_t signed_value = negative ? -magnitude : std::min<int64_t>(magnitude, INT32_MAX);
    value = static_cast<int32_t>(std::max<int64_t>(signed_value, INT32_MIN));
    pos = p;
    return true;
}

bool expect_char(const std::string& text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

bool contains(const std::string& text, const std::string& word) {
    return text.find(word) != std::string::npos;
}

int scan_result_code(const std::string& output) {
    if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) return VBOX_E_RPC_SERVER_UNAVAILABLE;
    std::string code;
    if (!text_between(output, "(0x", ")", code)) return 0;
    // strtoull reads the "0x" prefix itself; a number too long for 32 bits keeps its low bits.
    std::string hex = "0x" + code;
    unsigned long long number = std::strtoull(hex.c_str(), nullptr, 16);
    return static_cast<int>(static_cast<uint32_t>(number));
}

bool text_between(const std::string& text, const std::string& start, const std::string& end,
                  std::string& found) {
    size_t begin = text.find(start);
    if (begin == std::string::npos) return false;
    begin += start.size();
    size_t stop = text.find(end, begin);
    found = text.substr(begin, stop == std::string::npos ? std::string::npos : stop - begin);
    return true;
}

std::string version_text(const std::string& output) {
    // A library warning or a kernel-module notice may come first; the version is the line
    // that begins with three dotted numbers, and what follows it.
    int major = 0, minor = 0, release = 0;
    for (size_t start = 0; start < output.size();) {
        size_t line_feed = output.find('\n', start);
        std::string line = output.substr(start, line_feed - start);
        if (std::isdigit(static_cast<unsigned char>(line[0])) &&
            read_version(line, major, minor, release)) {
            return without_line_breaks(output.substr(start));
        }
        if (line_feed == std::string::npos) break;
        start = line_feed + 1;
    }
    return without_line_breaks(output);
}

std::string without_line_breaks(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') result += c;
    }
    return result;
}

bool find_guest_additions_iso(const std::string& output, std::string& path) {
    std::string found;
    if (!text_between(output, "Default Guest Additions ISO:", "\n", found)) return false;
    trim_white_space(found);
    if (found.empty()) return false;
    path = found;
    return true;
}

bool read_version(const std::string& version, int& major, int& minor, int& release) {
    size_t pos = 0;
    int32_t a = 0, b = 0, c = 0;
    if (!read_decimal(version, pos, a) || !expect_char(version, pos, '.') ||
        !read_decimal(version, pos, b) || !expect_char(version, pos, '.') ||
        !read_decimal(version, pos, c)) {
        return false;
    }
    major = a;
    minor = b;
    release = c;
    return true;
}

bool version_after(const std::string& version, int major, int minor, int release) {
    int a = 0, b = 0, c = 0;
    if (!read_version(version, a, b, c)) return false;
    if (a != major) return a > major;
    if (b != minor) return b > minor;
    return c > release;
}

bool find_vm_state(const std::string& output, std::string& state) {
    return text_between(output, "VMState=\"", "\"", state);
}

bool find_vm_uuid(const std::string& output, std::string& uuid) {
    const std::string key = "UUID=\"";
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1)) {
        if (at != 0 && output[at - 1] != '\n') continue;
        std::string found;
        text_between(output.substr(at), key, "\"", found);
        if (found.empty()) return false;
        uuid = found;
        return true;
    }
    return false;
}

VM_STATE_FLAGS flags_for_state(const std::string& state) {
    VM_STATE_FLAGS flags;
    flags.known = true;
    if (state == "running" || state == "starting" || state == "stopping" ||
        state == "livesnapshotting" || state == "deletingsnapshotlive" ||
        state == "deletingsnapshotlivepaused") {
        flags.online = true;
    } else if (state == "paused") {
        flags.online = true;
        flags.suspended = true;
    } else if (state == "saving") {
        flags.online = true;
        flags.saving = true;
    } else if (state == "restoring") {
        flags.online = true;
        flags.restoring = true;
    } else if (state == "aborted" || state == "aborted-saved" || state == "gurumeditation") {
        // VirtualBox 7 calls a crashed machine that has a saved state "aborted-saved".
        flags.crashed = true;
    } else {
        flags.saved = state == "saved";
        flags.known = false;
    }
    return flags;
}

bool find_process_id(const std::string& log, int& pid) {
    std::string found;
    if (!text_between(log, "Process ID: ", "\n", found)) return false;
    trim_white_space(found);
    if (found.empty()) return false;
    size_t pos = 0;
    int32_t value = 0;
    pid = read_decimal(found, pos, value) ? value : 0;  // like atoi: no digits gives 0
    return true;
}

std::string start_at_line_boundary(const std::string& tail) {
    if (tail.size() <= 7999) return tail;
    size_t line_feed = tail.find('\n');
    if (line_feed == std::string::npos) return std::string();
    return tail.substr(line_feed + 1);
}

bool read_log_time(const std::string& line, VM_LOG_TIME& time) {
    size_t pos = 0;
    VM_LOG_TIME read;
    if (!read_decimal(line, pos, read.hours) || !expect_char(line, pos, ':') ||
        !read_decimal(line, pos, read.minutes) || !expect_char(line, pos, ':') ||
        !read_decimal(line, pos, read.seconds) || !expect_char(line, pos, '.') ||
        !read_decimal(line, pos, read.fraction)) {
        return false;
    }
    time = read;
    return true;
}

bool is_later(const VM_LOG_TIME& a, const VM_LOG_TIME& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

std::vector<std::string> new_guest_log_lines(const std::string& tail, VM_LOG_TIME& last) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = tail.find('\n'); end != std::string::npos;
         start = end + 1, end = tail.find('\n', start)) {
        std::string line = tail.substr(start, end - start);
        size_t label = line.find("Guest Log:");
        if (label == std::string::npos) continue;
        VM_LOG_TIME stamp;
        if (!read_log_time(line, stamp) || !is_later(stamp, last)) continue;
        last = stamp;
        lines.push_back(line.substr(label));
    }
    return lines;
}

std::vector<std::string> snapshots_to_delete(const std::string& listing, bool delete_all) {
    // The blank line in front makes the first line of the answer follow a line feed as well.
    const std::string text = " \n" + listing;
    std::vector<size_t> line_feeds;
    for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 1)) {
        line_feeds.push_back(pos);
    }
    std::vector<std::string> uuids;
    for (size_t i = line_feeds.size() - 1; i > 0; --i) {
        std::string line =
            text.substr(line_feeds[i - 1] + 1, line_feeds[i] - line_feeds[i - 1] - 1);
        if (contains(line, "does not have any snapshots")) break;
        if (!delete_all && contains(line, "*")) continue;
        std::string uuid;
        if (text_between(line, "(UUID: ", ")", uuid)) uuids.push_back(uuid);
    }
    return uuids;
}

double sum_statistics_counters(const std::string& output) {
    double total = 0;
    const std::string marker = "c=\"";
    for (size_t pos = output.find(marker); pos != std::string::npos;
         pos = output.find(marker, pos + marker.size())) {
        size_t begin = pos + marker.size();
        size_t end = output.find('"', begin);
        std::string number =
            output.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        double value = std::strtod(number.c_str(), nullptr);
        if (std::isfinite(value)) total += value;
    }
    return total;
}

}  // namespace vmsteward
