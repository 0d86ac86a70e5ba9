// GUEST_LOG_ECHO: how the guest's own lines of VBox.log reach the job's log (stderr.txt).
//
// The guest chooses every byte after "Guest Log:" and how many lines it writes. Written raw,
// its escape sequences and carriage returns would steer the terminal of whoever reads the log,
// and a guest that logs without pause would grow the log by hundreds of megabytes a day. So
// each line is shown escaped and cut to a bounded length, and at most 60 lines are shown per
// minute of monotonic time; the lines held back in a minute are counted in one line of their
// own when the minute is over (or when the job ends). No I/O: the caller writes what it gets.
#pragma once

#include <string>
#include <vector>

namespace vmsteward {

// Most guest lines shown in one minute of monotonic time.
constexpr int GUEST_LINES_PER_MINUTE = 60;
// Most bytes of one shown guest line (after escaping); a longer line is cut and ends in
// GUEST_LINE_CUT_MARK.
constexpr size_t GUEST_LINE_SHOWN_BYTES = 1024;
inline constexpr const char* GUEST_LINE_CUT_MARK = " [...]";

// `text` as the job's log shows it: bytes below 0x20 other than tab, 0x7f, bytes that are not
// part of well-formed UTF-8 and the UTF-8 forms of the C1 controls (U+0080 to U+009F, which
// some terminals obey as escapes) each as "\xNN" (upper-case hexadecimal); all other UTF-8 as
// it is. When that is longer than GUEST_LINE_SHOWN_BYTES, it is cut at a character or escape
// boundary and GUEST_LINE_CUT_MARK follows.
std::string shown_guest_text(const std::string& text);

class GUEST_LOG_ECHO {
  public:
    // What to write for `lines` (guest line texts, oldest first) seen at monotonic time `now`:
    // the shown form of each line (shown_guest_text) after `prefix` and before a line feed,
    // as long as the current minute has room. A minute begins with the first line seen when
    // none is running and lasts 60 s; at the first call after it ended, its held-back lines
    // are counted first (see held_back_line), also when `lines` is empty.
    std::string admit(const std::vector<std::string>& lines, double now, const std::string& prefix);
    // The count line for the lines held back in the current minute (and the minute closed),
    // or empty when none was held back: "<prefix>NOTE: <n> guest log line(s) not shown (at
    // most 60 a minute).\n".
    std::string held_back_line(const std::string& prefix);

  private:
    bool minute_running_ = false;
    double minute_start_ = 0;
    int shown_in_minute_ = 0;
    long held_back_ = 0;
};

}  // namespace vmsteward
