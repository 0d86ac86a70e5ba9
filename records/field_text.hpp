// Text fields of the records, read the way the client's files need them.
//
// The scanner's buffer reader refuses a value that does not fit the destination; the records
// instead keep what fits, since a long host or preference text is still better than none.
// The value is read through a buffer as large as the scanner's item, then cut.
#pragma once

#include <cstddef>

#include "lib/xml_scanner.hpp"

namespace vmsteward {

// As XML_SCANNER::read_text_field, but a value longer than size-1 characters is cut to
// size-1 instead of being refused. size must be at least 1.
bool read_cut_text_field(XML_SCANNER& xp, const char* name, char* buffer, int size);

template <size_t N>
bool read_cut_text_field(XML_SCANNER& xp, const char* name, char (&buffer)[N]) {
    return read_cut_text_field(xp, name, buffer, static_cast<int>(N));
}

}  // namespace vmsteward
