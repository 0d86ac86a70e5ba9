// For tests only: the environment of a child process that runs under libfaketime at a
// speed-up, so that waits of minutes of job time take seconds.
//
// The sanitizer settings make a sanitized child work under the preloaded clock library: it
// comes before the sanitizer runtime in the link order; the sanitizers' allocators would ask
// the time while holding their lock and libfaketime allocates when first asked, so periodic
// release to the system is off; a program's own SIGSEGV handler may take over; and
// libfaketime's own races (it rereads its settings into one static buffer from every thread)
// are suppressed for ThreadSanitizer. The build defines VMSTEWARD_FAKETIME_LIB and
// VMSTEWARD_FAKETIME_TSAN_SUPPRESSIONS for every unit test.
#pragma once

#include <string>
#include <vector>

extern char** environ;

namespace vmsteward {

// This process's environment with the clock and sanitizer variables replaced; `speed` is
// libfaketime's rate, e.g. "x50".
inline std::vector<std::string> fast_clock_environment(const std::string& speed) {
    static const char* const replaced[] = {
        "LD_PRELOAD=", "FAKETIME=", "FAKETIME_NO_CACHE=", "ASAN_OPTIONS=", "TSAN_OPTIONS="};
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        bool keep = true;
        for (const char* name : replaced) {
            if (std::string(*variable).rfind(name, 0) == 0) keep = false;
        }
        if (keep) environment.push_back(*variable);
    }
    environment.push_back(std::string("LD_PRELOAD=") + VMSTEWARD_FAKETIME_LIB);
    environment.push_back("FAKETIME=+0 " + speed);
    environment.push_back("FAKETIME_NO_CACHE=1");
    environment.push_back(
        "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:allow_user_segv_handler=1:"
        "allocator_release_to_os_interval_ms=-1");
    environment.push_back(
        std::string("TSAN_OPTIONS=halt_on_error=1:allocator_release_to_os_interval_ms=-1:"
                    "suppressions=") +
        VMSTEWARD_FAKETIME_TSAN_SUPPRESSIONS);
    return environment;
}

}  // namespace vmsteward
