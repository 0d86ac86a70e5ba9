// The locale VirtualBox's tools are run in, so that their texts are the untranslated ones that
// the readers of their output match.
#pragma once

namespace vmsteward {

// "C.UTF-8" when this system's C library accepts it (newlocale), otherwise "C". Some
// VirtualBox 7.0 hosts print nothing at all for "list systemproperties" in the plain "C"
// locale, while C.UTF-8 is untranslated as well. Decided once per process.
const char* child_locale();

// The choice itself, for a given answer of newlocale.
const char* child_locale_for(bool utf8_accepted);

}  // namespace vmsteward
