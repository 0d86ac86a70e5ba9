// For fuzz targets whose code waits or retries through the clock seam: fake time that moves
// only when slept on, so no input ever waits, and a count of the sleeps for the targets'
// bounds. Install it with vmsteward::SCOPED_CLOCK.
#pragma once

#include "lib/clock.hpp"

namespace fuzz_support {

struct FAKE_TIME : vmsteward::CLOCK {
    double time = 1000000000.0;
    int sleeps = 0;

    double now() override { return time; }
    double monotonic() override { return time; }
    void sleep(double seconds) override {
        if (seconds > 0) time += seconds;
        ++sleeps;
    }
};

}  // namespace fuzz_support
