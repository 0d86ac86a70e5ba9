#include "records/app_init_data.hpp"

namespace vmsteward {}  // namespace vmsteward
