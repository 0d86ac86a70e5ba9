#include "records/field_text.hpp"

#include <cstring>

#include "lib/strings.hpp"

namespace vmsteward {

bool read_cut_text_field(XML_SCANNER& xp, const char* name, char* buffer, int size) {
    // Cheap refusal first: most calls are for another tag, and the big buffer is not needed.
    size_t length = strlen(name);
    if (strncmp(xp.tag, name, length) != 0) return false;
    if (xp.tag[length] != '\0' && strcmp(xp.tag + length, "/") != 0) return false;

    char value[XML_SCANNER::TAG_SIZE];
    value[0] = '\0';
    if (!xp.read_text_field(name, value, sizeof value)) return false;
    copy_bounded(buffer, value, static_cast<size_t>(size));
    return true;
}

}  // namespace vmsteward
