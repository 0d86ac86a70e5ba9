/*
 * Converts values to and from the text forms the tool stores and prints. State-file lines go out
 * through join_fields, which escapes each value into a blank-free word, and come back through
 * split_fields, which cuts at blanks and then decodes; the two must stay exact inverses or stored
 * values change on reload. The JSON half only writes. UUID checks first normalise case and braces,
 * so both spellings compare alike. Apart from the random generator inside new_uuid, nothing here
 * keeps state between calls.
 */
#include "tools/vboxmanage/text.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

#include "tools/vboxmanage/host.hpp"

namespace vmsteward::standin {

namespace {

// Takes an unsigned char so that UTF-8 bytes of 0x80 and above compare as large values and stay
// unescaped; as a negative plain char they would pass the <= 0x20 test.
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

// "a b" becomes "a%20b" and a literal "%" becomes "%25", which leaves the lone "%" free to mean
// the empty text.
std::string escape_field(const std::string& text) {
    if (text.empty()) return "%";
    std::string out;
    for (unsigned char c : text) {
        if (needs_escape(c)) {
            // Four bytes hold the percent sign, two hex digits and the terminating null.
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
        // Decoding needs two hex digits after the sign; otherwise the '%' is copied as it stands,
        // so "5%" and "%zz" come back unchanged.
        if (field[i] == '%' && i + 2 < field.size() && hex_value(field[i + 1]) >= 0 &&
            hex_value(field[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(field[i + 1]) * 16 + hex_value(field[i + 2]));
            i += 2;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    for (const std::string& part : split_text(line, ' ')) {
        // Doubled or trailing blanks give empty parts, which are skipped. A value that is really
        // empty was written as "%" and so survives. Decoding must follow the split, or an escaped
        // blank would cut its own value in two.
        if (!part.empty()) fields.push_back(unescape_field(part));
    }
    return fields;
}

std::string join_fields(const std::vector<std::string>& fields) {
    std::string line;
    for (const std::string& field : fields) {
        // Testing the line instead of an index works because escape_field never returns an empty
        // string, so the line is non-empty after the first field.
        if (!line.empty()) line += ' ';
        line += escape_field(field);
    }
    return line;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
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

std::string new_uuid() {
    // Seeded once, on the first call. Process id and clock are mixed into the random device's
    // words, so separate processes differ even where that device yields repeatable numbers.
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
    // The high four bits of byte 6 are the version (0xff becomes 0x4f) and the top two bits of
    // byte 8 the variant (0xff becomes 0xbf); the remaining bits stay random.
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
    // 38 is the 36 characters of a UUID plus two braces. Text of another length, or with one
    // brace, is only lower-cased.
    if (out.size() == 38 && out.front() == '{' && out.back() == '}') out = out.substr(1, 36);
    return out;
}

bool looks_like_uuid(const std::string& text) {
    std::string id = normal_uuid(text);
    if (id.size() != 36) return false;
    for (size_t i = 0; i < id.size(); ++i) {
        // Dashes belong after 8, 12, 16 and 20 digits, hence at indexes 8, 13, 18 and 23; the
        // other positions must be hex digits. Version and variant bits are not checked.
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
        // Only ASCII letters change, whatever the locale, so UTF-8 names keep their bytes.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool parse_integer(const std::string& text, long long& value) {
    if (text.empty()) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    long long result = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        // Checked before multiplying, since signed overflow is undefined. A result of at most
        // 922337203685477579 leaves room for any next digit: times 10 plus 9 is
        // 9223372036854775799.
        if (result > (9223372036854775807LL - 9) / 10) return false;
        result = result * 10 + (text[i] - '0');
    }
    value = text[0] == '-' ? -result : result;
    return true;
}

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
    // Drops just the one empty piece after a final line feed: "a\n" gives one line, "a\n\n" gives
    // "a" and an empty line, and empty text gives none.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace vmsteward::standin
