/*
 * Binds the record's clock and client-runtime seams to their real implementations, and supplies
 * the prefix that begins the driver's log lines.
 */
#include "driver/driver_state.hpp"

#include "driver/driver_log.hpp"
#include "lib/clock.hpp"
#include "runtime/runtime.hpp"

namespace vmsteward {

DRIVER_STATE::DRIVER_STATE()
    : now(wall_clock_seconds),
      monotonic(monotonic_seconds),
      send_trickle_up(fento_send_trickle_up),
      publish_web_graphics_url(fento_publish_web_graphics_url),
      publish_remote_desktop_addr(fento_publish_remote_desktop_addr) {}

const char* driver_log_prefix() {
    // Static, so the returned pointer stays valid after the call.
    static char buffer[256];
    return log_prefix(buffer, sizeof buffer);
}

}  // namespace vmsteward
