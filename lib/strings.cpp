#include "lib/strings.hpp"

#include <cmath>
#include <cstring>

namespace vmsteward {

namespace {

// Only the six ASCII white-space bytes count; the C library's isspace would also take bytes
// of 0x80 and above as white space in some locales and eat the start of a UTF-8 text.
bool is_ascii_white_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

size_t copy_bounded(char* destination, const char* source, size_t size) {
    size_t length = strlen(source);
    if (size == 0) return length;
    size_t count = length < size - 1 ? length : size - 1;
    memmove(destination, source, count);
    destination[count] = '\0';
    return length;
}

size_t append_bounded(char* destination, const char* source, size_t size) {
    size_t source_length = strlen(source);
    // A destination that is not terminated inside its buffer has no room left at all.
    size_t length = strnlen(destination, size);
    if (size == 0 || length >= size) return length + source_length;
    size_t room = size - length - 1;
    size_t count = source_length < room ? source_length : room;
    memmove(destination + length, source, count);
    destination[length + count] = '\0';
    return length + source_length;
}

void trim_white_space(char* text) {
    size_t start = 0;
    while (text[start] != '\0' && is_ascii_white_space(static_cast<unsigned char>(text[start])))
        start++;
    size_t length = strlen(text + start);
    if (start > 0) memmove(text, text + start, length + 1);
    while (length > 0 && is_ascii_white_space(static_cast<unsigned char>(text[length - 1]))) {
        text[--length] = '\0';
    }
}

void trim_white_space(std::string& text) {
    size_t start = 0;
    while (start < text.size() && is_ascii_white_space(static_cast<unsigned char>(text[start])))
        start++;
    text.erase(0, start);
    size_t end = text.size();
    while (end > 0 && is_ascii_white_space(static_cast<unsigned char>(text[end - 1]))) end--;
    text.erase(end);
}

bool is_finite(double value) {
    return std::isfinite(value);
}

}  // namespace vmsteward
