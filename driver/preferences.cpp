/*
 * Turns the user's CPU and network preferences into whole-number limits and passes them to the VM
 * control.
 */
#include "driver/preferences.hpp"

namespace vmsteward {

PREFERENCE_LIMITS preference_limits(const GLOBAL_PREFS& prefs) {
    PREFERENCE_LIMITS limits;
    double cap = prefs.cpu_usage_limit;
    if (cap == 0) cap = 100;
    if (cap < 1) cap = 1;
    limits.cpu_cap_percent = static_cast<int>(cap);

    double limit = prefs.max_bytes_sec_up;
    double down = prefs.max_bytes_sec_down;
    // Zero means no limit, so it must not win as the smaller value: up 0 and down 51200 give
    // 51200, which is 50 after the division.
    if (down != 0 && (limit == 0 || limit > down)) limit = down;
    limits.network_limit_kbytes = static_cast<int>(limit / 1024);
    return limits;
}

void apply_preferences(const APP_INIT_DATA& init_data, VM_CONTROLLER& vm) {
    PREFERENCE_LIMITS limits = preference_limits(init_data.global_prefs);
    vm.set_cpu_cap(limits.cpu_cap_percent);
    if (limits.network_limit_kbytes != 0) vm.set_network_throttle(limits.network_limit_kbytes);
}

}  // namespace vmsteward
