// FAKE_CLOCK: the one fake of lib's CLOCK, for unit tests and fuzz targets alike (it needs
// nothing but the standard library and lib/clock.hpp).
//
// Time stands still until something sleeps: sleep(s) moves wall time and monotonic time on by
// s at once and records the sleep (its length, in order; sleeps of zero or less too, moving
// nothing). advance() and set() move both without a sleep; move_wall_clock() moves wall time alone,
// as a volunteer or NTP setting the date does, while monotonic time stays. The clock installs
// itself for the whole process (every thread) while it lives and restores the clock before it
// afterwards. `on_sleep`, when set, runs after each sleep with the new monotonic time, so a
// test can act at a chosen moment of a wait (the other side of a channel answering, a file
// going away). Safe to use from several threads; `on_sleep` runs outside the clock's lock.
#pragma once

#include <functional>
#include <mutex>
#include <numeric>
#include <vector>

#include "lib/clock.hpp"

namespace vmsteward::testing {

class FAKE_CLOCK : public CLOCK {
  public:
    explicit FAKE_CLOCK(double start = 1000000000.0)
        : monotonic_(start), wall_(start), scope_(*this) {}

    double now() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return wall_;
    }
    double monotonic() override {
        std::lock_guard<std::mutex> guard(mutex_);
        return monotonic_;
    }
    void sleep(double seconds) override {
        double reached;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            if (seconds > 0) {
                monotonic_ += seconds;
                wall_ += seconds;
            }
            sleeps_.push_back(seconds);
            reached = monotonic_;
        }
        if (on_sleep) on_sleep(reached);
    }

    // Both clocks on by `seconds`, no sleep recorded.
    void advance(double seconds) {
        std::lock_guard<std::mutex> guard(mutex_);
        monotonic_ += seconds;
        wall_ += seconds;
    }
    // Monotonic time set to `seconds`, wall time moved by as much; for a test that visits
    // moments out of order. No sleep recorded.
    void set(double seconds) {
        std::lock_guard<std::mutex> guard(mutex_);
        wall_ += seconds - monotonic_;
        monotonic_ = seconds;
    }
    // The wall clock set forward (or back, with a negative value); monotonic time stays.
    void move_wall_clock(double seconds) {
        std::lock_guard<std::mutex> guard(mutex_);
        wall_ += seconds;
    }

    // The length of every sleep so far, in order.
    std::vector<double> sleep_lengths() {
        std::lock_guard<std::mutex> guard(mutex_);
        return sleeps_;
    }
    int sleeps() {
        std::lock_guard<std::mutex> guard(mutex_);
        return static_cast<int>(sleeps_.size());
    }
    // The time slept so far (sleeps of zero or less count nothing).
    double slept() {
        std::lock_guard<std::mutex> guard(mutex_);
        return std::accumulate(sleeps_.begin(), sleeps_.end(), 0.0,
                               [](double sum, double s) { return s > 0 ? sum + s : sum; });
    }
    void forget_sleeps() {
        std::lock_guard<std::mutex> guard(mutex_);
        sleeps_.clear();
    }

    std::function<void(double now)> on_sleep;

  private:
    std::mutex mutex_;
    double monotonic_;
    double wall_;
    std::vector<double> sleeps_;
    SCOPED_CLOCK scope_;  // last: installed once the rest is ready, removed first
};

}  // namespace vmsteward::testing
