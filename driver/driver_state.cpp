/*
 * Formats the log prefix through log_prefix into static storage that outlives the call.
 */
#include "driver/driver_state.hpp"

#include "driver/driver_log.hpp"
#include "lib/clock.hpp"

namespace vmsteward {

const char* driver_log_prefix() {
    static char buffer[256];
    return log_prefix(buffer, sizeof buffer);
}

}  // namespace vmsteward
