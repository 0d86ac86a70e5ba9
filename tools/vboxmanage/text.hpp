// Text helpers of the VBoxManage stand-in: field escaping for its state files, JSON text for
// the call log, UUIDs, and small string functions.
//
// The stand-in is standalone (it does not use the project's support library), so it carries
// its own versions of these few helpers.
#pragma once

#include <string>
#include <vector>

namespace vmsteward::standin {

// Percent-escapes blanks, '%' and control characters so that a value is one blank-free field;
// the empty text becomes "%". unescape_field reverses it (a bad escape is kept as written).
std::string escape_field(const std::string& text);
std::string unescape_field(const std::string& field);

// Splits a state-file line into unescaped fields (separated by single blanks).
std::vector<std::string> split_fields(const std::string& line);
// Joins fields, escaping each.
std::string join_fields(const std::vector<std::string>& fields);

// A JSON string literal: quotes, backslashes and every control character escaped; bytes of
// 0x80 and above pass unchanged.
std::string json_string(const std::string& text);
// A JSON array of strings.
std::string json_array(const std::vector<std::string>& items);

// A random version-4 UUID in lower case, without braces.
std::string new_uuid();
// Lower case, braces stripped: the form used to compare UUID arguments.
std::string normal_uuid(const std::string& text);
bool looks_like_uuid(const std::string& text);

std::string trim(const std::string& text);
std::string lower(const std::string& text);
bool starts_with(const std::string& text, const std::string& prefix);
// Whole-text decimal integer; false on anything else (blanks, signs other than '-', overflow).
bool parse_integer(const std::string& text, long long& value);
// Splits `text` at `separator`, keeping empty parts.
std::vector<std::string> split_text(const std::string& text, char separator);
// The text's lines without their line feeds; a final piece without one counts as a line.
std::vector<std::string> text_lines(const std::string& text);

}  // namespace vmsteward::standin
