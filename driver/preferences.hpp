// The user's computing preferences carried into the running machine.
#pragma once

#include "records/app_init_data.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

// What the preferences ask of the machine.
struct PREFERENCE_LIMITS {
    // 1 to 100: cpu_usage_limit cut to a whole percent; 0, a negative, NaN or a value above
    // 100 means 100, a positive value below 1 means 1.
    int cpu_cap_percent = 100;
    // The smaller of the positive byte rates (0, negative and NaN rates limit nothing) / 1024:
    // at least 1, at most INT_MAX; 0 when neither is positive: leave alone.
    int network_limit_kbytes = 0;
};

PREFERENCE_LIMITS preference_limits(const GLOBAL_PREFS& prefs);

// Sets the CPU cap always, and the network throttle only when a byte-rate limit is set.
// Results are not used: a refused change is tried again at the next preference change.
void apply_preferences(const APP_INIT_DATA& init_data, VM_CONTROLLER& vm);

}  // namespace vmsteward
