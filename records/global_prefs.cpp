#include "records/global_prefs.hpp"

namespace vmsteward {}  // namespace vmsteward
