#include "driver/preferences.hpp"

#include <climits>
#include <cmath>

namespace vmsteward {

namespace {

constexpr double KILOBYTE = 1024;

// A byte rate the user set: a positive number. 0, a negative number and NaN limit nothing.
bool is_rate_limit(double bytes_per_second) {
    return bytes_per_second > 0;
}

// The kilobyte count VirtualBox is given: at least 1 (a positive limit below a kilobyte a
// second would otherwise set none), at most the highest an int holds (an infinite or larger
// rate would overflow it into a negative limit).
int limit_kbytes(double bytes_per_second) {
    double kbytes = bytes_per_second / KILOBYTE;
    if (kbytes < 1) return 1;
    if (kbytes >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(kbytes);
}

}  // namespace

PREFERENCE_LIMITS preference_limits(const GLOBAL_PREFS& prefs) {
    PREFERENCE_LIMITS limits;
    // 0, a negative or NaN cap is no cap; the comparisons are false for NaN.
    double cap = prefs.cpu_usage_limit;
    if (!(cap > 0) || cap > 100) cap = 100;
    if (cap < 1) cap = 1;
    limits.cpu_cap_percent = static_cast<int>(cap);

    double up = prefs.max_bytes_sec_up;
    double down = prefs.max_bytes_sec_down;
    double limit = is_rate_limit(up) ? up : 0;
    if (is_rate_limit(down) && (limit == 0 || limit > down)) limit = down;
    limits.network_limit_kbytes = limit > 0 ? limit_kbytes(limit) : 0;
    return limits;
}

void apply_preferences(const APP_INIT_DATA& init_data, VM_CONTROLLER& vm) {
    PREFERENCE_LIMITS limits = preference_limits(init_data.global_prefs);
    vm.set_cpu_cap(limits.cpu_cap_percent);
    if (limits.network_limit_kbytes != 0) vm.set_network_throttle(limits.network_limit_kbytes);
}

}  // namespace vmsteward
