#include "lib/text_locale.hpp"

#include <locale.h>

namespace vmsteward {

const char* child_locale_for(bool utf8_accepted) {
    return utf8_accepted ? "C.UTF-8" : "C";
}

const char* child_locale() {
    static const char* const chosen = [] {
        locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8 != static_cast<locale_t>(0)) freelocale(utf8);
        return child_locale_for(utf8 != static_cast<locale_t>(0));
    }();
    return chosen;
}

}  // namespace vmsteward
