#include "records/host_info.hpp"

namespace vmsteward {}  // namespace vmsteward
