// The user's computing preferences carried into the running machine.
#pragma once

#include "records/app_init_data.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

// What the preferences ask of the machine.
struct PREFERENCE_LIMITS {
    int cpu_cap_percent = 100;     // 1 to 100: cpu_usage_limit, 0 meaning 100
    int network_limit_kbytes = 0;  // the smaller non-zero byte rate / 1024; 0: leave alone
};

PREFERENCE_LIMITS preference_limits(const GLOBAL_PREFS& prefs);

// Sets the CPU cap always, and the network throttle only when a byte-rate limit is set.
// Results are not used: a refused change is tried again at the next preference change.
void apply_preferences(const APP_INIT_DATA& init_data, VM_CONTROLLER& vm);

}  // namespace vmsteward
