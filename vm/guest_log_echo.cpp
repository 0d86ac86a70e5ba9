#include "vm/guest_log_echo.hpp"

#include <cstdio>

namespace vmsteward {

namespace {

constexpr double MINUTE_SECONDS = 60;

bool continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence that starts at `at` (2 to 4), or 0 when the
// bytes there are not one: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8_sequence_length(const std::string& text, size_t at) {
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if (!continuation(byte(at + i))) return 0;
    }
    unsigned char second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // surrogate
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // above U+10FFFF
    return length;
}

std::string escaped(unsigned char byte) {
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02X", byte);
    return text;
}

// The next piece of the shown text at `at` (one character or one escape) and how many bytes
// of `text` it stands for.
std::string next_piece(const std::string& text, size_t at, size_t& consumed) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    consumed = 1;
    if (byte == '\t' || (byte >= 0x20 && byte < 0x7F)) return std::string(1, text[at]);
    if (byte < 0x80) return escaped(byte);
    size_t length = utf8_sequence_length(text, at);
    // U+0080 to U+009F, the C1 controls, are 0xC2 0x80 to 0xC2 0x9F.
    bool c1_control =
        length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    if (length == 0) return escaped(byte);
    consumed = length;
    if (c1_control) return escaped(byte) + escaped(static_cast<unsigned char>(text[at + 1]));
    return text.substr(at, length);
}

}  // namespace

std::string shown_guest_text(const std::string& text) {
    std::string shown;
    const size_t room = GUEST_LINE_SHOWN_BYTES - std::string(GUEST_LINE_CUT_MARK).size();
    size_t cut_at = std::string::npos;  // length of `shown` where the cut mark would go
    for (size_t at = 0, consumed = 0; at < text.size(); at += consumed) {
        std::string piece = next_piece(text, at, consumed);
        if (cut_at == std::string::npos && shown.size() + piece.size() > room)
            cut_at = shown.size();
        shown += piece;
        if (shown.size() > GUEST_LINE_SHOWN_BYTES) {
            shown.resize(cut_at);
            return shown + GUEST_LINE_CUT_MARK;
        }
    }
    return shown;
}

std::string GUEST_LOG_ECHO::admit(const std::vector<std::string>& lines, double now,
                                  const std::string& prefix) {
    std::string text;
    if (minute_running_ && now - minute_start_ >= MINUTE_SECONDS) text = held_back_line(prefix);
    for (const std::string& line : lines) {
        if (!minute_running_) {
            minute_running_ = true;
            minute_start_ = now;
            shown_in_minute_ = 0;
        }
        if (shown_in_minute_ >= GUEST_LINES_PER_MINUTE) {
            ++held_back_;
            continue;
        }
        ++shown_in_minute_;
        text += prefix;
        text += shown_guest_text(line);
        text += '\n';
    }
    return text;
}

std::string GUEST_LOG_ECHO::held_back_line(const std::string& prefix) {
    minute_running_ = false;
    if (held_back_ == 0) return "";
    char count[160];
    std::snprintf(count, sizeof count,
                  "NOTE: %ld guest log line(s) not shown (at most %d a minute).\n", held_back_,
                  GUEST_LINES_PER_MINUTE);
    held_back_ = 0;
    return prefix + count;
}

}  // namespace vmsteward
