#include "tools/fento_client/client_messages.hpp"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vmsteward {

namespace {

// Rounds to a whole number and avoids exponent notation, so 268435456 is written out in full.
std::string number_text(double value) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.0f", value);
    return buffer;
}

// The text of <name>...</name> in `text`; false when the element is missing.
bool element_text(const std::string& text, const std::string& name, std::string& value) {
    // The tag must match exactly, so one with attributes or inner blanks counts as missing.
    std::string open = "<" + name + ">";
    size_t start = text.find(open);
    if (start == std::string::npos) return false;
    start += open.size();
    size_t end = text.find("</" + name + ">", start);
    if (end == std::string::npos) return false;
    value = text.substr(start, end - start);
    return true;
}

bool element_number(const std::string& text, const char* name, double& value) {
    std::string content;
    if (!element_text(text, name, content)) return false;
    errno = 0;
    char* end = nullptr;
    double v = strtod(content.c_str(), &end);
    // Text after the number is tolerated, so "12.5 s" reads as 12.5; content without a number, or
    // out of range, leaves the caller's value alone.
    if (end == content.c_str() || errno != 0) return false;
    value = v;
    return true;
}

}  // namespace

// Sizes of zero or less are left out, and with nothing to report the result is an empty string.
std::string heartbeat_message(bool heartbeat, double wss, double max_wss, bool network_suspended) {
    std::string message;
    if (heartbeat) message += "<heartbeat/>";
    if (wss > 0) message += "<wss>" + number_text(wss) + "</wss>";
    if (max_wss > 0) message += "<max_wss>" + number_text(max_wss) + "</max_wss>";
    if (network_suspended) message += "<suspend_network/>";
    return message;
}

bool parse_status_message(const std::string& text, STATUS_VALUES& values) {
    // Filled locally and copied out only at the end, so a message lacking one of the three
    // required numbers leaves the caller's values untouched.
    STATUS_VALUES parsed;
    bool complete = element_number(text, "current_cpu_time", parsed.current_cpu_time) &&
                    element_number(text, "checkpoint_cpu_time", parsed.checkpoint_cpu_time) &&
                    element_number(text, "fraction_done", parsed.fraction_done);
    if (!complete) return false;
    double number = 0;
    // The range is checked before the cast because converting a double that does not fit an int is
    // undefined; an unfit value leaves the default.
    if (element_number(text, "other_pid", number) && number >= INT_MIN && number <= INT_MAX) {
        parsed.other_pid = static_cast<int>(number);
    }
    // These two are optional, so their results are ignored and a missing one keeps its default.
    element_number(text, "bytes_sent", parsed.bytes_sent);
    element_number(text, "bytes_received", parsed.bytes_received);
    values = parsed;
    return true;
}

std::string printable(const std::string& text) {
    std::string out;
    // Unsigned, so bytes from 0x80 up do not compare as negative and UTF-8 text passes through
    // unchanged.
    for (unsigned char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\\') {
            // Doubling the backslash keeps a real newline distinct from a backslash followed by
            // the letter n in the input.
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7f) {
            char buffer[8];
            snprintf(buffer, sizeof buffer, "\\x%02x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Turns "<heartbeat/><wss>1024</wss>" into "<heartbeat/> wss=1024": elements with content become
// name=content, and other pieces are shown as they stand, separated by single blanks. Nested
// elements are not taken apart but appear inside their parent's content.
std::string describe_elements(const std::string& text) {
    std::string out;
    auto add = [&out](const std::string& part) {
        if (!out.empty()) out += ' ';
        out += part;
    };
    size_t position = 0;
    while (position < text.size()) {
        size_t next = text.find_first_not_of(" \t\r\n", position);
        if (next == std::string::npos) break;
        position = next;
        size_t name_end = text.find('>', position);
        bool opens = text[position] == '<' && name_end != std::string::npos &&
                     text.compare(position, 2, "</") != 0 && text[name_end - 1] != '/';
        if (opens) {
            std::string name = text.substr(position + 1, name_end - position - 1);
            std::string close = "</" + name + ">";
            size_t close_at = text.find(close, name_end + 1);
            // An opening tag that is never closed falls through to the code below, so "<a>5" is
            // shown as "<a> 5".
            if (close_at != std::string::npos) {
                add(printable(name) + "=" +
                    printable(text.substr(name_end + 1, close_at - name_end - 1)));
                position = close_at + close.size();
                continue;
            }
        }
        // Anything else (an empty element, stray text): shown as it is up to the next tag.
        size_t stop = text.find('<', position + 1);
        if (text[position] == '<' && name_end != std::string::npos) stop = name_end + 1;
        if (stop == std::string::npos) stop = text.size();
        add(printable(text.substr(position, stop - position)));
        // Each way of choosing stop puts it past position, so every pass advances and the loop
        // ends.
        position = stop;
    }
    return out;
}

namespace {

// Splits "trickle_up.xml" into its variety line and the message after it; false for a file
// that does not begin with the variety line.
bool split_trickle_file(const std::string& content, std::string& variety, std::string& message) {
    const std::string open = "<variety>";
    // The newline is part of the match, so the message begins on the line after the variety.
    const std::string close = "</variety>\n";
    size_t close_at = content.find(close);
    if (content.rfind(open, 0) != 0 || close_at == std::string::npos) return false;
    variety = content.substr(open.size(), close_at - open.size());
    message = content.substr(close_at + close.size());
    return true;
}

}  // namespace

std::string describe_trickle_file(const std::string& content) {
    std::string variety, message;
    if (!split_trickle_file(content, variety, message)) {
        return "no variety line; content=" + printable(content);
    }
    return "variety=" + printable(variety) + " message=" + printable(message);
}

// An empty result can mean either a missing variety line or an empty variety.
std::string trickle_variety(const std::string& content) {
    std::string variety, message;
    return split_trickle_file(content, variety, message) ? variety : std::string();
}

// Reads a delay, a reason and a notice mark from successive lines: "300\nwaiting\nnotice\n" gives
// 300, "waiting" and true. Only a bad delay makes it return false, and even then exit_request is
// overwritten, with delay 0 and whatever reason was found.
bool parse_temporary_exit(const std::string& content, TEMPORARY_EXIT& exit_request) {
    TEMPORARY_EXIT parsed;
    size_t line_end = content.find('\n');
    std::string first = content.substr(0, line_end);
    errno = 0;
    char* end = nullptr;
    long delay = strtol(first.c_str(), &end, 10);
    // The whole first line must be the number; errno catches overflow of long, and the bounds
    // protect the cast to int.
    bool valid =
        end != first.c_str() && *end == '\0' && errno == 0 && delay >= INT_MIN && delay <= INT_MAX;
    parsed.delay = valid ? static_cast<int>(delay) : 0;
    if (line_end != std::string::npos) {
        size_t second_end = content.find('\n', line_end + 1);
        parsed.reason = content.substr(line_end + 1, second_end == std::string::npos
                                                         ? std::string::npos
                                                         : second_end - line_end - 1);
        if (second_end != std::string::npos) {
            // The rest of the content must be exactly this word, with or without a final newline;
            // further text after it means no notice.
            parsed.notice = content.compare(second_end + 1, std::string::npos, "notice\n") == 0 ||
                            content.compare(second_end + 1, std::string::npos, "notice") == 0;
        }
    }
    exit_request = parsed;
    return valid;
}

}  // namespace vmsteward
