// MD5 message digest (RFC 1321) as lower-case hexadecimal text.
#pragma once

#include <string>

namespace vmsteward {

// Writes the 32 hex digits of the digest of data[0..length) and a NUL into out (>= 33
// bytes). A length of 0 or less digests the empty message. Returns 0.
int md5_hex(const unsigned char* data, int length, char* out);

// The digest of all bytes of text (embedded NULs included).
std::string md5_hex_string(const std::string& text);

}  // namespace vmsteward
