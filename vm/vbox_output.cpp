/*
 * Turns the text of VBoxManage and of VirtualBox's logs into values a program can act on: result
 * codes, causes of a failed start, versions, machine states, snapshot lists and counter sums. Each
 * function works only on the strings it is given and keeps nothing between calls; what must last,
 * such as the last log time seen, belongs to the caller. A command's answer goes through
 * judge_answer(), judge_result() and scan_result_code(), while the host failure checks rest on
 * says(), which separates VirtualBox's own words from those a guest wrote into the log. Functions
 * that return a bool and fill a parameter leave that parameter untouched on false.
 */
#include "vm/vbox_output.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "lib/strings.hpp"

namespace vmsteward {

namespace {

// Reads a decimal integer the way "%d" does (leading white space, optional sign, at least
// one digit), saturating instead of overflowing. Advances `pos` past it.
bool read_decimal(const std::string& text, size_t& pos, int32_t& value) {
    // Works on a copy, so a failed read leaves both pos and value as they were.
    size_t p = pos;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        negative = text[p] == '-';
        ++p;
    }
    // A digit must follow the sign directly: "-5" is read, "- 5" is not.
    if (p >= text.size() || !std::isdigit(static_cast<unsigned char>(text[p]))) return false;
    int64_t magnitude = 0;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
        // The cap is 2147483648, one more than INT32_MAX, so that the lowest negative value can
        // still be reached; ten times the cap fits easily in 64 bits. Every digit is consumed even
        // after the cap is hit, so pos ends behind the whole number.
        magnitude = std::min<int64_t>(magnitude * 10 + (text[p] - '0'), int64_t{INT32_MAX} + 1);
        ++p;
    }
    // The positive side is cut once more: "99999999999" gives 2147483647, "-99999999999" gives
    // -2147483648.
    int64_t signed_value = negative ? -magnitude : std::min<int64_t>(magnitude, INT32_MAX);
    value = static_cast<int32_t>(std::max<int64_t>(signed_value, INT32_MIN));
    pos = p;
    return true;
}

// Skips no white space itself, while read_decimal() does: "7. 1" passes as two numbers around a
// point, "7 .1" fails.
bool expect_char(const std::string& text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

bool contains(const std::string& text, const std::string& word) {
    return text.find(word) != std::string::npos;
}

namespace {

bool is_code_name_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The code of the first `label` that is followed by a code name and "(0x<hex>)"; false when
// no occurrence has that shape.
bool code_after(const std::string& output, const std::string& label, uint32_t& code) {
    // Moves on to the next occurrence whenever the shape does not fit, so prose that happens to
    // contain the label does not hide a real code further on.
    for (size_t at = output.find(label); at != std::string::npos; at = output.find(label, at + 1)) {
        size_t p = at + label.size();
        size_t name_start = p;
        while (p < output.size() && is_code_name_char(output[p])) ++p;
        if (p == name_start) continue;
        // p may equal the size here, which compare() allows and answers with a mismatch. The
        // second test makes sure there is a character behind the "0" for the next line to read.
        if (output.compare(p, 3, " (0") != 0 || p + 3 >= output.size()) continue;
        p += 3;
        if (output[p] != 'x' && output[p] != 'X') continue;
        ++p;
        size_t digits_start = p;
        uint64_t value = 0;
        while (p < output.size() && std::isxdigit(static_cast<unsigned char>(output[p]))) {
            char c = static_cast<char>(std::tolower(static_cast<unsigned char>(output[p])));
            // Each digit shifts the value by four bits, and the mask keeps the last eight digits,
            // so a longer number cannot overflow: "0x180004005" becomes 0x80004005. Letters were
            // lowered first, so "F" counts as 'f' - 'a' + 10 = 15.
            value = ((value << 4) | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10)) &
                    0xFFFFFFFFu;
            ++p;
        }
        // Without the closing bracket the number may have been cut off in the output, and a part
        // of a code would be a different code.
        if (p == digits_start || p >= output.size() || output[p] != ')') continue;
        code = static_cast<uint32_t>(value);
        return true;
    }
    return false;
}

// Whether `word` occurs in `text` with "Guest Log:" before it on its line (`after_label`),
// or occurs without one (!`after_label`).
bool says(const std::string& text, const std::string& word, bool after_label) {
    static const std::string LABEL = "Guest Log:";
    for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
        // The test for 0 keeps at - 1 from wrapping round to the largest size_t, which would make
        // rfind() search the whole text.
        size_t line_start = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        size_t label = text.find(LABEL, line_start);
        // The label search does not stop at the end of the line, so a label from a later line can
        // turn up; it lies behind the word and therefore does not count. In "Guest Log: X" the
        // label ends at 10 and X stands at 11, so the guest wrote it.
        bool guest_written = label != std::string::npos && label + LABEL.size() <= at;
        if (guest_written == after_label) return true;
    }
    return false;
}

bool host_says_any(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (host_says(text, word)) return true;
    }
    return false;
}

}  // namespace

int scan_result_code(const std::string& output) {
    if (contains(output, "RPC_S_SERVER_UNAVAILABLE")) return VBOX_E_RPC_SERVER_UNAVAILABLE;
    uint32_t code = 0;
    // The "Details" form wins wherever it stands in the output; the other label is tried only when
    // no complete "Details" code exists.
    if (code_after(output, "Details: code ", code) || code_after(output, "error: Code ", code)) {
        // Codes with the top bit set become negative: 0x80004005 is returned as -2147467259, so
        // compare with the named constants rather than testing for values above 0.
        return static_cast<int>(code);
    }
    return 0;
}

// A printed code wins even when the tool exits with 0. Only a non-zero exit without a code becomes
// VBOX_E_FAIL.
int judge_result(const std::string& output, int exit_status) {
    int code = scan_result_code(output);
    if (code == 0 && exit_status != 0) return VBOX_E_FAIL;
    return code;
}

int judge_answer(const std::vector<std::string>& arguments, const std::string& output,
                 int exit_status) {
    // A machine without snapshots: nothing to list, nothing to restore (a job stopped before
    // its first checkpoint starts from its disks as they are).
    bool on_snapshots = arguments.size() >= 3 && arguments[0] == "snapshot" &&
                        (arguments[2] == "list" || arguments[2] == "restorecurrent");
    // arguments[1] is the machine, so the operation stands at index 2. A real code in the output
    // still counts as a failure, even next to this message.
    if (on_snapshots && scan_result_code(output) == 0 &&
        contains(output, "does not have any snapshots")) {
        return 0;
    }
    return judge_result(output, exit_status);
}

// execute() repeats these codes whatever the shape of the call, so adding one here makes every
// command wait and retry on it.
bool is_service_unreachable(int code) {
    return code == VBOX_E_SERVICE_UNREACHABLE || code == VBOX_E_CLASS_NOT_REGISTERED ||
           code == VBOX_E_IPC_SOCKET_FAIL || code == VBOX_E_RPC_CALL_FAILED;
}

std::string without_locale_warnings(const std::string& output) {
    if (!contains(output, "cannot change locale")) return output;
    std::string kept;
    kept.reserve(output.size());
    for (size_t start = 0; start < output.size();) {
        size_t end = output.find('\n', start);
        // Each line keeps its line feed, so the remaining text stays byte for byte the same; a
        // last line without one runs to the end of the output.
        size_t next = end == std::string::npos ? output.size() : end + 1;
        std::string line = output.substr(start, next - start);
        // Both parts must be on the same line, which spares a VirtualBox line that contains only
        // one of them.
        if (!(contains(line, "setlocale: ") && contains(line, "cannot change locale"))) {
            kept += line;
        }
        start = next;
    }
    return kept;
}

// A guest can print any text into the VM log, so an error name counts as VirtualBox's own only
// where no guest label precedes it. One text can satisfy both this and guest_says(), on different
// lines.
bool host_says(const std::string& text, const std::string& word) {
    return says(text, word, false);
}

bool guest_says(const std::string& text, const std::string& word) {
    return says(text, word, true);
}

// The reverse of the host checks: this word tells of memory running out inside the guest, so it
// must come from a guest line.
bool shows_vm_out_of_memory(const std::string& text) {
    return guest_says(text, "EXIT_OUT_OF_MEMORY");
}

bool shows_host_disk_full(const std::string& text) {
    return host_says(text, "DrvVD_DISKFULL");
}

bool shows_host_out_of_memory(const std::string& text) {
    return host_says_any(text, {"VERR_EM_NO_MEMORY", "VERR_NO_MEMORY", "VERR_NO_LOW_MEMORY"});
}

bool shows_hwaccel_unsupported(const std::string& text) {
    return host_says_any(text, {"VERR_VMX_NO_VMX", "VERR_SVM_NO_SVM"});
}

bool shows_hwaccel_in_use(const std::string& text) {
    if (host_says_any(text, {"VERR_VMX_IN_VMX_ROOT_MODE", "VERR_SVM_IN_USE",
                             "VERR_SVM_HOST_SVME_NOT_ENABLED"})) {
        return true;
    }
    // VirtualBox 7.1 reports KVM's hold on VT-x as a general "not available" of HM's ring-0
    // set-up; on any other line the word means something else.
    static const std::string HM_FAILED = "HM ring-0 init failed";
    for (size_t at = text.find(HM_FAILED); at != std::string::npos;
         at = text.find(HM_FAILED, at + 1)) {
        // Cuts out the line around the match, so that the general error name counts only when it
        // stands beside the HM message and not elsewhere in the log.
        size_t line_start = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        size_t line_end = text.find('\n', at);
        std::string line = text.substr(
            line_start, line_end == std::string::npos ? std::string::npos : line_end - line_start);
        if (host_says(line, HM_FAILED) && host_says(line, "VERR_NOT_AVAILABLE")) return true;
    }
    return false;
}

bool shows_hwaccel_disabled(const std::string& text) {
    return host_says_any(text,
                         {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VERR_SVM_DISABLED",
                          "VERR_VMX_MSR_VMXON_DISABLED", "VERR_VMX_MSR_SMX_VMXON_DISABLED",
                          // The words of VirtualBox 5.0 and later for the same firmware setting.
                          "VERR_VMX_MSR_ALL_VMX_DISABLED", "VERR_VMX_MSR_VMX_DISABLED",
                          "VERR_VMX_MSR_SMX_VMX_DISABLED"});
}

// An empty new_vm_log is itself evidence in the last test, so pass an empty string only when this
// start really wrote no log.
bool shows_driver_missing(const std::string& new_vm_log, const std::string& start_output) {
    for (const std::string* text : {&new_vm_log, &start_output}) {
        if (host_says_any(*text, {"VERR_VM_DRIVER_NOT_INSTALLED", "VERR_VM_DRIVER_NOT_ACCESSIBLE",
                                  "VERR_VM_DRIVER_VERSION_MISMATCH", "VERR_SUP_DRIVERLESS",
                                  "rc=-1908", "rc=-1909", "rc=-1912"})) {
            return true;
        }
    }
    // Without the driver the VM process ends before it opens its log.
    return new_vm_log.empty() &&
           contains(start_output,
                    "has terminated unexpectedly during startup with exit code 1 "
                    "(0x1)");
}

// The first cause that matches wins, so the order of the tests decides when the texts show
// several. The driver comes first and gets the two texts separately, because it needs to know
// whether the log is empty.
HOST_FAILURE start_failure_on_host(const std::string& new_vm_log, const std::string& start_output) {
    if (shows_driver_missing(new_vm_log, start_output)) return HOST_FAILURE::driver_missing;
    // The line feed keeps the texts apart: if the log ended in an unfinished "Guest Log:" line,
    // the first line of the start output would otherwise count as the guest's words and be
    // ignored.
    const std::string evidence = new_vm_log + "\n" + start_output;
    if (shows_hwaccel_disabled(evidence)) return HOST_FAILURE::hwaccel_disabled;
    if (shows_hwaccel_unsupported(evidence)) return HOST_FAILURE::hwaccel_unsupported;
    if (shows_hwaccel_in_use(evidence)) return HOST_FAILURE::hwaccel_in_use;
    if (shows_host_out_of_memory(evidence)) return HOST_FAILURE::out_of_memory;
    return HOST_FAILURE::none;
}

// Returns a string literal, which the caller must not free, or nullptr when neither warning is
// present. With both present the missing module is named.
const char* kernel_driver_warning(const std::string& output) {
    if (contains(output, "WARNING: The vboxdrv kernel module is not loaded.")) {
        return "The vboxdrv kernel module is not loaded.";
    }
    if (contains(output, "WARNING: The character device /dev/vboxdrv does not exist.")) {
        return "The character device /dev/vboxdrv does not exist.";
    }
    return nullptr;
}

// The end mark is searched only behind the start mark, so both may hold the same quote character.
// When the end is missing the rest of the text is taken and the answer is still true, as for a
// last line without a line feed.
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
        // On the last line line_feed is npos; the count is then still far larger than the rest,
        // and substr() stops at the end.
        std::string line = output.substr(start, line_feed - start);
        // The digit test is needed because read_version() would also accept leading blanks or a
        // sign. On an empty line line[0] is the terminating NUL, which is no digit.
        if (std::isdigit(static_cast<unsigned char>(line[0])) &&
            read_version(line, major, minor, release)) {
            // Takes everything from the version line on: a warning line followed by
            // "7.0.10r158379" and a line feed gives "7.0.10r158379".
            return without_line_breaks(output.substr(start));
        }
        if (line_feed == std::string::npos) break;
        start = line_feed + 1;
    }
    // Without a version line the whole output comes back, so the result is not proof that a
    // version was found.
    return without_line_breaks(output);
}

// Line breaks are removed, not replaced by blanks, so the end of one line joins the start of the
// next.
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
    // A label with nothing but white space behind it counts as not found, so on true the path is
    // never empty.
    if (found.empty()) return false;
    path = found;
    return true;
}

// Text behind the third number is ignored: "7.0.10r158379" gives 7, 0 and 10, while "7.0" fails.
// The numbers are handed over only once all three are read.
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

// Strictly later: 7.0.10 is not after 7.0.10, and 7.0.0 is after 6.1.50 because the major number
// decides. An unreadable version counts as not later.
bool version_after(const std::string& version, int major, int minor, int release) {
    int a = 0, b = 0, c = 0;
    if (!read_version(version, a, b, c)) return false;
    if (a != major) return a > major;
    if (b != minor) return b > minor;
    return c > release;
}

// The equals sign and quote belong to the key, so that a longer name such as VMStateChangeTime
// does not match.
bool find_vm_state(const std::string& output, std::string& state) {
    return text_between(output, "VMState=\"", "\"", state);
}

bool find_vm_uuid(const std::string& output, std::string& uuid) {
    const std::string key = "UUID=\"";
    for (size_t at = output.find(key); at != std::string::npos; at = output.find(key, at + 1)) {
        // Only a key at the start of a line is the machine's own; SnapshotUUID="..." contains the
        // same characters further along.
        if (at != 0 && output[at - 1] != '\n') continue;
        std::string found;
        text_between(output.substr(at), key, "\"", found);
        if (found.empty()) return false;
        uuid = found;
        return true;
    }
    return false;
}

// online stays true while a machine is paused, saving or restoring, and the extra flag tells
// which; a crashed machine is not online.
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
        // Every state not listed above ends here with known false, "saved" and "poweroff"
        // included, so known means that one of the listed states was recognised and not that the
        // text was valid.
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

// A text of more than 7999 characters is taken to begin in the middle of a line, so everything up
// to and including its first line feed is dropped. Without a line feed no whole line is left and
// the result is empty.
std::string start_at_line_boundary(const std::string& tail) {
    if (tail.size() <= 7999) return tail;
    size_t line_feed = tail.find('\n');
    if (line_feed == std::string::npos) return std::string();
    return tail.substr(line_feed + 1);
}

// Reads into a local first, so a line that breaks off halfway cannot leave a mixed time behind.
// "00:01:02.345678 Guest Log:" gives 0, 1, 2 and 345678.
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

// The fraction is compared as a whole number, which is right only as long as both stamps have the
// same number of digits.
bool is_later(const VM_LOG_TIME& a, const VM_LOG_TIME& b) {
    if (a.hours != b.hours) return a.hours > b.hours;
    if (a.minutes != b.minutes) return a.minutes > b.minutes;
    if (a.seconds != b.seconds) return a.seconds > b.seconds;
    return a.fraction > b.fraction;
}

std::vector<std::string> new_guest_log_lines(const std::string& tail, VM_LOG_TIME& last) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Only lines that end in a line feed are read; an unfinished last line is left until a later
    // tail shows it whole.
    for (size_t end = tail.find('\n'); end != std::string::npos;
         start = end + 1, end = tail.find('\n', start)) {
        std::string line = tail.substr(start, end - start);
        size_t label = line.find("Guest Log:");
        if (label == std::string::npos) continue;
        VM_LOG_TIME stamp;
        // `last` carries over from call to call, so tails that overlap do not give the same line
        // twice. Keep it with the log it came from: the first line of a new log would seem old
        // against a later time.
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
    // Walks from the last line to the first, so a child snapshot, which VirtualBox lists below its
    // parent, comes out before it. The line put in front guarantees one line feed, so size() - 1
    // cannot wrap.
    for (size_t i = line_feeds.size() - 1; i > 0; --i) {
        // The text between two neighbouring line feeds: for the listing "A", "B", each with its
        // line feed, they stand at 1, 3 and 5, which gives "B" and then "A".
        std::string line =
            text.substr(line_feeds[i - 1] + 1, line_feeds[i] - line_feeds[i - 1] - 1);
        if (contains(line, "does not have any snapshots")) break;
        // VirtualBox marks the current snapshot with "*", so it is kept unless everything is to
        // go.
        if (!delete_all && contains(line, "*")) continue;
        std::string uuid;
        if (text_between(line, "(UUID: ", ")", uuid)) uuids.push_back(uuid);
    }
    return uuids;
}

namespace {

// The value after a "Label:" at the start of `line`, trimmed of blanks; false for other lines.
bool labelled_value(const std::string& line, const std::string& label, std::string& value) {
    if (line.compare(0, label.size(), label) != 0) return false;
    size_t begin = line.find_first_not_of(" \t", label.size());
    size_t end = line.find_last_not_of(" \t\r");
    // begin can lie behind end when only a carriage return follows the label, since begin stops at
    // it and end skips it; the value is then empty.
    value = begin == std::string::npos || end < begin ? "" : line.substr(begin, end - begin + 1);
    return true;
}

// unusable starts as false, so a pack whose block has no "Usable:" line passes as usable.
struct PACK_BLOCK {
    bool named = false, remote_desktop = false, unusable = false;
    bool offers_remote_desktop() const { return named && remote_desktop && !unusable; }
};

}  // namespace

bool has_usable_remote_desktop_pack(const std::string& listing) {
    bool found = false, in_block = false;
    PACK_BLOCK block;
    size_t start = 0;
    while (start < listing.size() && !found) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(start, end - start), value;
        start = end + 1;
        if (labelled_value(line, "Pack no.", value)) {
            // A block is complete only when the next one begins, so the previous pack is judged
            // here, before its flags are replaced.
            found = in_block && block.offers_remote_desktop();
            in_block = true;
            // VirtualBox 7.1 dropped the "VM" from the pack's name.
            block = PACK_BLOCK{contains(value, "Oracle VM VirtualBox Extension Pack") ||
                                   contains(value, "Oracle VirtualBox Extension Pack"),
                               false, false};
        } else if (!in_block) {
            // Lines before the first "Pack no.", such as the count of packs, belong to no block.
            continue;
        } else if (labelled_value(line, "VRDE Module:", value)) {
            block.remote_desktop = value == "VBoxVRDP";
        } else if (labelled_value(line, "Usable:", value)) {
            block.unusable = value != "true";
        }
    }
    // No further header follows the last pack, so it is judged here.
    return found || (in_block && block.offers_remote_desktop());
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
        // Text without a number gives 0 from strtod(), and "nan" or "inf" is left out below, since
        // one such value would spoil the whole sum. c="100" and c="250" give 350.
        double value = std::strtod(number.c_str(), nullptr);
        if (std::isfinite(value)) total += value;
    }
    return total;
}

}  // namespace vmsteward
