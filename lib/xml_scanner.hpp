// A small streaming scanner for the system's XML inputs, and text-level tag helpers.
//
// XML_SCANNER returns one item at a time: a tag name ("x" start, "/x" end, "x/" empty
// element) or a piece of text. It drops attributes unless asked for them, skips comments and
// turns CDATA sections into text. Record parsers loop over next_tag and offer each tag to a
// row of field readers, each consuming <name>value</name> when the current tag is `name`.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace vmsteward {

// A character source or sink over a standard file stream it does not own.
// `line` is the number of the line the next character comes from (1 for the first), counted
// over what was read and unread through this stream since attach_file.
struct TEXT_STREAM {
    FILE* file = nullptr;
    int line = 1;

    void attach_file(FILE* f) {
        file = f;
        line = 1;
    }
    int read_char();  // 0..255, or -1 at the end; a NUL byte reads as 0 (= end for readers)
    void unread_char(int c);
    char* read_line(char* buffer, int size);  // fgets; nullptr at the end
    int print(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

struct XML_SCANNER {
    static constexpr int TAG_SIZE = 4096;

    char tag[TAG_SIZE] = {};
    TEXT_STREAM* stream = nullptr;
    // The line on which next_tag's item (or the item it failed on) began; 0 before the
    // first call and when the input ended without another item.
    int line = 0;

    void attach_stream(TEXT_STREAM* s) { stream = s; }

    // True at the end of the input or on an error (truncated item, or a text, tag name or
    // CDATA section over 4095 characters); false when a new item is in `tag`, cut to its first
    // 246 characters. Comments are skipped; CDATA comes back as text. Attribute text (every
    // character after the tag name's first white space, except a '/' right before the '>',
    // which goes to `tag` and marks the element self-closing) goes to `attributes` when given:
    // emptied first, at most attributes_size-1 characters, always terminated.
    bool next_tag(char* attributes = nullptr, int attributes_size = 0);

    bool is_tag() const { return tag_flag; }  // the current item is a tag
    bool is_tag(const char* name) const;      // `tag` equals name exactly

    // The first element (after an optional XML declaration and comments) is `name`.
    bool expect_start_tag(const char* name);

    // Each reader returns false without reading when `tag` is not `name` (the bool and text
    // readers also take the empty element `name/`: true, and the empty text). Numbers convert
    // the whole text in base 0 (int within 32 bits); <name></name> gives 0 for numbers, the
    // empty text for texts and false for the bool reader. Values longer than 255 characters
    // (numbers, bools), size-1 (buffer texts) or 262143 (string texts) fail. Texts are
    // entity-decoded unless they came from a CDATA section. On false input may have been
    // consumed but `tag` still holds `name`; numbers and bools are stored only on success.
    bool read_int_field(const char* name, int& value);
    bool read_double_field(const char* name, double& value);
    bool read_uint64_field(const char* name, uint64_t& value);
    bool read_bool_field(const char* name, bool& value);
    bool read_text_field(const char* name, char* buffer, int size);
    bool read_text_field(const char* name, std::string& value);

    // Skips the element whose start tag is current, balancing nested elements.
    void skip_element(bool verbose, const char* context_name);

    // Copies the element's lines verbatim, start and end tag included, into `text`; call
    // right after next_tag returned `name`. Content before the end tag on its line is kept.
    // 0, -101 or -112 (end of file first).
    int read_element_text(FILE* file, const char* name, std::string& text);

  private:
    bool tag_flag = false;
};

// The text after the next ">" following `pattern` up to the next "<", cut to size-1 bytes,
// stripped and entity-decoded. False when pattern, ">" or "<" is missing.
bool find_tag_text(const char* text, const char* pattern, char* buffer, int size);

// <name/>, <name /> → true; <name>N</name> → N != 0. False when absent or out of range.
bool find_bool_tag(const char* text, const char* name, bool& value);

// The text between the first two double quotes after `pattern`; empty when missing.
void find_quoted_value(const char* text, const char* pattern, char* buffer, int size);

// Decodes &lt; &gt; &quot; &apos; &amp; and &#NNN (decimal, one byte: NNN modulo 256,
// with its ';' when one follows the digits) in place; any other '&' stays.
void decode_entities(char* text);

}  // namespace vmsteward
