#include "records/proxy_info.hpp"

namespace vmsteward {}  // namespace vmsteward
