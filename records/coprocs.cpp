#include "records/coprocs.hpp"

namespace vmsteward {}  // namespace vmsteward
