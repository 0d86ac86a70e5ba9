#include "lib/xml_scanner.hpp"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lib/error_codes.hpp"
#include "lib/strings.hpp"

namespace vmsteward {

// A stream without a file reads as empty and writes nothing.
int TEXT_STREAM::read_char() {
    if (file == nullptr) return -1;
    int c = fgetc(file);
    if (c == '\n') line++;
    return c == EOF ? -1 : c;
}

void TEXT_STREAM::unread_char(int c) {
    if (file == nullptr) return;
    if (ungetc(c, file) == '\n') line--;
}

char* TEXT_STREAM::read_line(char* buffer, int size) {
    char* read = file ? fgets(buffer, size, file) : nullptr;
    if (read != nullptr && std::strchr(read, '\n') != nullptr) line++;
    return read;
}

int TEXT_STREAM::print(const char* format, ...) {
    if (file == nullptr) return -1;
    va_list arguments;
    va_start(arguments, format);
    int written = vfprintf(file, format, arguments);
    va_end(arguments);
    return written;
}

namespace {

// Field values, end tags and the first element are read into buffers of this size.
constexpr int FIELD_SIZE = 256;
// Longer items are cut: record fields never hold more, and a cut item still names its tag.
constexpr size_t ITEM_CUT = 246;
// The working buffer of the string-text reader (project preferences and the like).
constexpr int STRING_FIELD_SIZE = 262144;

// The stream of a scanner that was never attached reads as an empty document.
TEXT_STREAM& source(TEXT_STREAM* stream) {
    static TEXT_STREAM nothing;
    return stream ? *stream : nothing;
}

bool is_white(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

enum class ITEM { text, tag, end, error, abandoned, comment };

// Where one item goes. Text (also from CDATA) goes to `text`, tag names to `tag`; both may be
// the same buffer. Sizes count the terminating NUL.
struct ITEM_BUFFERS {
    char* text = nullptr;
    int text_size = 0;
    char* tag = nullptr;
    int tag_size = 0;
    char* attributes = nullptr;
    int attributes_size = 0;
    // Skipping an element: text is not kept, and a tag or CDATA section too long for its
    // buffer is read past instead of ending the scan.
    bool skipping = false;
    bool cdata = false;  // out: the text came from a CDATA section
    int line = 0;        // out: the line of the item's first character
};

// A bounded text being filled one byte at a time; always terminated.
struct FILL {
    char* buffer;
    int size;
    int length = 0;

    FILL(char* b, int s) : buffer(b), size(s) {
        if (buffer && size > 0) buffer[0] = '\0';
    }
    bool put(int c) {
        if (buffer == nullptr || length >= size - 1) return false;
        buffer[length++] = static_cast<char>(c);
        buffer[length] = '\0';
        return true;
    }
};

class ITEM_READER {
  public:
    ITEM_READER(TEXT_STREAM& stream, ITEM_BUFFERS& buffers) : in_(stream), b_(buffers) {}

    ITEM read() {
        b_.cdata = false;
        for (;;) {
            int c = in_.read_char();
            while (c > 0 && is_white(c)) c = in_.read_char();
            if (c <= 0) return ITEM::end;
            b_.line = in_.line;
            if (c != '<') return read_text(c);
            ITEM item = read_tag();
            if (item != ITEM::comment) return item;
        }
    }

  private:
    ITEM read_text(int c) {
        FILL text(b_.skipping ? nullptr : b_.text, b_.text_size);
        for (;; c = in_.read_char()) {
            if (c <= 0) return ITEM::error;
            if (c == '<') break;
            if (!b_.skipping && !text.put(c)) return ITEM::error;
        }
        in_.unread_char('<');
        if (!b_.skipping) trim_white_space(b_.text);
        return ITEM::text;
    }

    ITEM read_tag() {
        FILL tag(b_.tag, b_.tag_size);
        FILL attributes(b_.attributes, b_.attributes_size);
        bool in_attributes = false;
        for (int count = 1;; count++) {
            int c = in_.read_char();
            if (c <= 0) return ITEM::error;
            if (c == '>') break;
            if (!in_attributes && is_white(c)) {
                in_attributes = true;
                continue;
            }
            // A "/" among the attributes marks a self-closing tag only right before the ">"
            // (it then goes to the tag name, "name/"); any other is attribute text, as in a
            // venue named "a/b".
            if (in_attributes && !(c == '/' && next_is('>'))) {
                attributes.put(c);  // beyond the buffer the attribute text is dropped
                continue;
            }
            if (!tag.put(c)) return b_.skipping ? abandon_tag() : ITEM::error;
            if (count == 3 && strcmp(b_.tag, "!--") == 0) return skip_comment();
            if (count == 8 && strcmp(b_.tag, "![CDATA[") == 0) return read_cdata();
        }
        trim_white_space(b_.tag);
        return ITEM::tag;
    }

    bool next_is(int wanted) {
        int next = in_.read_char();
        if (next > 0) in_.unread_char(next);
        return next == wanted;
    }

    ITEM abandon_tag() {
        for (;;) {
            int c = in_.read_char();
            if (c <= 0) return ITEM::end;
            if (c == '>') return ITEM::abandoned;
        }
    }

    // Reads up to and including `marker` (three characters), counting only what follows the
    // opening, so "<!-->" does not close itself. Calls keep(c) for every character read.
    template <typename KEEP>
    bool read_through(const char* marker, KEEP keep) {
        char window[3] = {0, 0, 0};
        for (;;) {
            int c = in_.read_char();
            if (c <= 0) return false;
            window[0] = window[1];
            window[1] = window[2];
            window[2] = static_cast<char>(c);
            keep(c);
            if (memcmp(window, marker, 3) == 0) return true;
        }
    }

    ITEM skip_comment() {
        return read_through("-->", [](int) {}) ? ITEM::comment : ITEM::error;
    }

    // The section's characters are kept from the start of the text buffer; a section longer
    // than the buffer is an over-long item.
    ITEM read_cdata() {
        b_.cdata = true;
        bool keep = !b_.skipping && b_.text != nullptr && b_.text_size > 0;
        FILL text(keep ? b_.text : nullptr, b_.text_size);
        long length = 0;
        bool ended = read_through("]]>", [&](int c) {
            length++;
            if (keep) text.put(c);
        });
        if (!ended) return ITEM::error;
        if (!keep) return ITEM::text;
        if (length - 3 > text.size - 1) return ITEM::error;
        b_.text[length - 3] = '\0';
        trim_white_space(b_.text);
        return ITEM::text;
    }

    TEXT_STREAM& in_;
    ITEM_BUFFERS& b_;
};

bool is_end_tag_of(const char* tag, const char* name) {
    return tag[0] == '/' && strcmp(tag + 1, name) == 0;
}

bool is_empty_element_of(const char* tag, const char* name) {
    size_t length = strlen(name);
    return strncmp(tag, name, length) == 0 && tag[length] == '/' && tag[length + 1] == '\0';
}

// strtol in base 0 over the whole text, within the range of a 32-bit int.
bool convert_int(const char* text, int& value) {
    errno = 0;
    char* end = nullptr;
    long converted = strtol(text, &end, 0);
    if (errno == ERANGE || end == text || *end != '\0') return false;
    if (converted < INT_MIN || converted > INT_MAX) return false;
    value = static_cast<int>(converted);
    return true;
}

bool convert_double(const char* text, double& value) {
    errno = 0;
    char* end = nullptr;
    double converted = strtod(text, &end);
    if (errno == ERANGE || end == text || *end != '\0') return false;
    value = converted;
    return true;
}

bool convert_uint64(const char* text, uint64_t& value) {
    errno = 0;
    char* end = nullptr;
    unsigned long long converted = strtoull(text, &end, 0);
    if (errno == ERANGE || end == text || *end != '\0') return false;
    value = converted;
    return true;
}

}  // namespace

bool XML_SCANNER::next_tag(char* attributes, int attributes_size) {
    ITEM_BUFFERS buffers;
    buffers.text = buffers.tag = tag;
    buffers.text_size = buffers.tag_size = TAG_SIZE;
    buffers.attributes = attributes;
    buffers.attributes_size = attributes_size;
    // A text item or a comment leaves no attributes; the caller must not see the last tag's.
    if (attributes && attributes_size > 0) attributes[0] = '\0';
    ITEM item = ITEM_READER(source(stream), buffers).read();
    line = buffers.line;
    if (item != ITEM::text && item != ITEM::tag) return true;
    if (strlen(tag) > ITEM_CUT) tag[ITEM_CUT] = '\0';
    tag_flag = item == ITEM::tag;
    return false;
}

bool XML_SCANNER::is_tag(const char* name) const {
    return strcmp(tag, name) == 0;
}

namespace {

// One item into a field-sized buffer for text and tags alike.
ITEM read_small_item(TEXT_STREAM& stream, char* buffer, bool& cdata) {
    ITEM_BUFFERS buffers;
    buffers.text = buffers.tag = buffer;
    buffers.text_size = buffers.tag_size = FIELD_SIZE;
    ITEM item = ITEM_READER(stream, buffers).read();
    cdata = buffers.cdata;
    return item;
}

}  // namespace

bool XML_SCANNER::expect_start_tag(const char* name) {
    char item_text[FIELD_SIZE];
    bool cdata = false;
    ITEM item = read_small_item(source(stream), item_text, cdata);
    if (item != ITEM::tag) return false;
    if (strstr(item_text, "?xml")) {
        item = read_small_item(source(stream), item_text, cdata);
        if (item != ITEM::tag) return false;
    }
    copy_bounded(tag, item_text, TAG_SIZE);
    tag_flag = true;
    return strcmp(item_text, name) == 0;
}

namespace {

// The outcome of reading a field's content.
enum class FIELD_CONTENT { value, empty, failed };

// The item after <name>: text into `value` (at most size-1 characters), the end tag of `name`
// (empty content), or anything else (failed). `is_tag` receives whether the item was a tag.
FIELD_CONTENT read_content(TEXT_STREAM& stream, const char* name, char* value, int size,
                           bool& is_tag, bool& cdata) {
    char tag[FIELD_SIZE];
    ITEM_BUFFERS buffers;
    buffers.text = value;
    buffers.text_size = size;
    buffers.tag = tag;
    buffers.tag_size = FIELD_SIZE;
    ITEM item = ITEM_READER(stream, buffers).read();
    cdata = buffers.cdata;
    if (item == ITEM::text) {
        is_tag = false;
        return FIELD_CONTENT::value;
    }
    if (item != ITEM::tag) return FIELD_CONTENT::failed;
    is_tag = true;
    return is_end_tag_of(tag, name) ? FIELD_CONTENT::empty : FIELD_CONTENT::failed;
}

bool read_end_tag(TEXT_STREAM& stream, const char* name, bool& is_tag) {
    char tag[FIELD_SIZE];
    bool cdata = false;
    ITEM item = read_small_item(stream, tag, cdata);
    if (item != ITEM::tag && item != ITEM::text) return false;
    is_tag = item == ITEM::tag;
    return is_tag && is_end_tag_of(tag, name);
}

template <typename T, typename CONVERT>
bool read_number(XML_SCANNER& scanner, TEXT_STREAM& stream, const char* name, T& value,
                 bool& is_tag, CONVERT convert) {
    if (!scanner.is_tag(name)) return false;
    char text[FIELD_SIZE];
    bool cdata = false;
    FIELD_CONTENT content = read_content(stream, name, text, FIELD_SIZE, is_tag, cdata);
    if (content == FIELD_CONTENT::empty) {
        value = 0;
        return true;
    }
    T converted{};
    if (content != FIELD_CONTENT::value || !convert(text, converted)) return false;
    if (!read_end_tag(stream, name, is_tag)) return false;
    value = converted;
    return true;
}

}  // namespace

bool XML_SCANNER::read_int_field(const char* name, int& value) {
    return read_number(*this, source(stream), name, value, tag_flag, convert_int);
}

bool XML_SCANNER::read_double_field(const char* name, double& value) {
    return read_number(*this, source(stream), name, value, tag_flag, convert_double);
}

bool XML_SCANNER::read_uint64_field(const char* name, uint64_t& value) {
    return read_number(*this, source(stream), name, value, tag_flag, convert_uint64);
}

bool XML_SCANNER::read_bool_field(const char* name, bool& value) {
    if (is_empty_element_of(tag, name)) {
        value = true;
        return true;
    }
    if (!is_tag(name)) return false;
    char text[FIELD_SIZE];
    bool cdata = false;
    // Empty content is not a boolean: only <name/> means true without a number.
    if (read_content(source(stream), name, text, FIELD_SIZE, tag_flag, cdata) !=
        FIELD_CONTENT::value)
        return false;
    int number = 0;
    if (!convert_int(text, number) || !read_end_tag(source(stream), name, tag_flag)) return false;
    value = number != 0;
    return true;
}

bool XML_SCANNER::read_text_field(const char* name, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return false;
    if (is_empty_element_of(tag, name)) {
        buffer[0] = '\0';
        return true;
    }
    if (!is_tag(name)) return false;
    bool cdata = false;
    FIELD_CONTENT content = read_content(source(stream), name, buffer, size, tag_flag, cdata);
    if (content == FIELD_CONTENT::empty) {
        buffer[0] = '\0';
        return true;
    }
    if (content != FIELD_CONTENT::value || !read_end_tag(source(stream), name, tag_flag))
        return false;
    // A CDATA section is taken literally: "&amp;" in it is what the writer meant.
    if (!cdata) decode_entities(buffer);
    return true;
}

bool XML_SCANNER::read_text_field(const char* name, std::string& value) {
    if (is_empty_element_of(tag, name)) {
        value.clear();
        return true;
    }
    if (!is_tag(name)) return false;
    std::unique_ptr<char[]> working(new (std::nothrow) char[STRING_FIELD_SIZE]);
    if (!working) return false;
    if (!read_text_field(name, working.get(), STRING_FIELD_SIZE)) return false;
    value = working.get();
    return true;
}

void XML_SCANNER::skip_element(bool verbose, const char* context_name) {
    if (verbose) {
        fprintf(stderr, "Unrecognized XML tag '<%s>' in %s; skipping\n", tag, context_name);
    }
    if (strchr(tag, '/')) return;
    // Open elements, innermost last; only the end tag of the innermost one closes it, so
    // nested elements of the same name balance.
    std::vector<std::string> open{tag};
    char item_tag[FIELD_SIZE];
    ITEM_BUFFERS buffers;
    buffers.tag = item_tag;
    buffers.tag_size = FIELD_SIZE;
    buffers.skipping = true;
    while (!open.empty()) {
        ITEM item = ITEM_READER(source(stream), buffers).read();
        if (item == ITEM::end || item == ITEM::error) return;
        if (item != ITEM::tag) continue;
        if (is_end_tag_of(item_tag, open.back().c_str())) {
            open.pop_back();
        } else if (!strchr(item_tag, '/')) {
            open.emplace_back(item_tag);
        }
    }
}

// Lines are read in pieces of at most 255 bytes, so the end tag is looked for in the text
// gathered so far rather than in one piece: an end tag split across two pieces of a long line
// still ends the copy. What shares the end tag's line before it (a whole element written on
// one line) is kept; white space alone there is dropped, as the end tag starts its own line.
int XML_SCANNER::read_element_text(FILE* file, const char* name, std::string& text) {
    text.clear();
    if (file == nullptr || name == nullptr) return ERR_XML_PARSE;
    std::string end_tag = std::string("</") + name + ">";
    try {
        text = "<" + std::string(name) + ">\n";
        const size_t body = text.size();
        char line[FIELD_SIZE];
        while (fgets(line, sizeof line, file)) {
            size_t search_from =
                text.size() >= body + end_tag.size() ? text.size() - end_tag.size() + 1 : body;
            text += line;
            size_t found = text.find(end_tag, search_from);
            if (found == std::string::npos) continue;
            size_t line_start = text.rfind('\n', found - 1) + 1;
            bool blank_before = text.find_first_not_of(" \t\r", line_start) >= found;
            text.resize(blank_before ? line_start : found);
            text += end_tag + "\n";
            return 0;
        }
    } catch (const std::bad_alloc&) {
        text.clear();
        return ERR_MALLOC;
    }
    text.clear();
    return ERR_XML_PARSE;
}

bool find_tag_text(const char* text, const char* pattern, char* buffer, int size) {
    if (text == nullptr || pattern == nullptr || buffer == nullptr || size <= 0) return false;
    const char* found = strstr(text, pattern);
    if (found == nullptr) return false;
    const char* start = strchr(found, '>');
    if (start == nullptr) return false;
    start++;
    const char* end = strchr(start, '<');
    if (end == nullptr) return false;
    size_t length = static_cast<size_t>(end - start);
    if (length > static_cast<size_t>(size - 1)) length = size - 1;
    memcpy(buffer, start, length);
    buffer[length] = '\0';
    trim_white_space(buffer);
    decode_entities(buffer);
    return true;
}

bool find_bool_tag(const char* text, const char* name, bool& value) {
    if (text == nullptr || name == nullptr || strstr(text, name) == nullptr) return false;
    std::string element(name);
    if (strstr(text, ("<" + element + "/>").c_str()) ||
        strstr(text, ("<" + element + " />").c_str())) {
        value = true;
        return true;
    }
    std::string start_tag = "<" + element + ">";
    const char* found = strstr(text, start_tag.c_str());
    if (found == nullptr) return false;
    errno = 0;
    long number = strtol(found + start_tag.size(), nullptr, 0);
    if (errno == ERANGE) return false;
    value = number != 0;
    return true;
}

void find_quoted_value(const char* text, const char* pattern, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    buffer[0] = '\0';
    if (text == nullptr || pattern == nullptr) return;
    const char* found = strstr(text, pattern);
    if (found == nullptr) return;
    const char* open = strchr(found + strlen(pattern), '"');
    if (open == nullptr) return;
    const char* close = strchr(open + 1, '"');
    if (close == nullptr) return;
    size_t length = static_cast<size_t>(close - open - 1);
    if (length > static_cast<size_t>(size - 1)) length = size - 1;
    memcpy(buffer, open + 1, length);
    buffer[length] = '\0';
}

namespace {

struct NAMED_ENTITY {
    const char* text;
    size_t length;
    char value;
};

constexpr NAMED_ENTITY NAMED_ENTITIES[] = {
    {"&lt;", 4, '<'}, {"&gt;", 4, '>'}, {"&quot;", 6, '"'}, {"&apos;", 6, '\''}, {"&amp;", 5, '&'},
};

}  // namespace

void decode_entities(char* text) {
    if (text == nullptr) return;
    char* in = text;
    char* out = text;
    while (*in) {
        if (*in != '&') {
            *out++ = *in++;
            continue;
        }
        bool decoded = false;
        for (const NAMED_ENTITY& entity : NAMED_ENTITIES) {
            if (strncmp(in, entity.text, entity.length) == 0) {
                *out++ = entity.value;
                in += entity.length;
                decoded = true;
                break;
            }
        }
        if (decoded) continue;
        if (in[1] == '#' && in[2] >= '0' && in[2] <= '9') {
            unsigned value = 0;
            in += 2;
            while (*in >= '0' && *in <= '9') value = (value * 10 + (*in++ - '0')) % 256;
            // Only a ';' right after the digits belongs to the reference; text further on
            // is kept.
            if (*in == ';') in++;
            *out++ = static_cast<char>(value);
            continue;
        }
        *out++ = *in++;
    }
    *out = '\0';
}

}  // namespace vmsteward
