#include "lib/clock.hpp"

#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "lib/strings.hpp"

namespace vmsteward {

double wall_clock_seconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1000000.0;
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1000000000.0;
}

namespace {

// nanosleep (not clock_nanosleep) so that libfaketime scales it like the clock it fakes; an
// interruption by a signal simply returns, and the caller works out what is left.
void sleep_once(double seconds) {
    timespec wanted{};
    if (seconds >= 1) {
        wanted.tv_sec = static_cast<time_t>(seconds);
    } else {
        long microseconds = static_cast<long>(seconds * 1000000);
        wanted.tv_nsec = microseconds * 1000L;
    }
    nanosleep(&wanted, nullptr);
}

// The local time `now` formatted with `format` into `text`; on failure the failure text goes
// into `buffer` instead.
bool format_local_time(time_t now, const char* format, char* text, size_t size, char* buffer,
                       int buffer_size) {
    tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        copy_bounded(buffer, "localtime() failed", buffer_size);
        return false;
    }
    if (strftime(text, size, format, &local) == 0) {
        copy_bounded(buffer, "strftime() failed", buffer_size);
        return false;
    }
    return true;
}

char* prefix_with_pid(const char* time_text, char* buffer, int size) {
    if (snprintf(buffer, size, "%s (%d):", time_text, static_cast<int>(getpid())) < 0) {
        copy_bounded(buffer, "sprintf() failed", size);
    }
    return buffer;
}

}  // namespace

void sleep_seconds(double seconds) {
    if (!(seconds > 0)) return;
    // Aim 10 ms early so that the last short sleep does not overshoot the wanted end.
    // Measured on the monotonic clock: a wall clock set back an hour during the sleep would
    // otherwise stretch it by that hour, and quit or suspend requests would wait as long.
    double target = monotonic_seconds() + seconds - 0.01;
    double remaining = seconds;
    while (remaining > 0) {
        sleep_once(remaining);
        remaining = target - monotonic_seconds();
    }
}

namespace {

CLOCK real_clock;
std::atomic<CLOCK*> installed_clock{&real_clock};

}  // namespace

double CLOCK::now() {
    return wall_clock_seconds();
}
void CLOCK::sleep(double seconds) {
    sleep_seconds(seconds);
}
double CLOCK::monotonic() {
    return monotonic_seconds();
}

CLOCK& current_clock() {
    return *installed_clock.load();
}

SCOPED_CLOCK::SCOPED_CLOCK(CLOCK& clock) : previous_(installed_clock.exchange(&clock)) {}
SCOPED_CLOCK::~SCOPED_CLOCK() {
    installed_clock.store(previous_);
}

char* time_prefix(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return buffer;
    time_t now = time(nullptr);
    if (now == static_cast<time_t>(-1)) {
        copy_bounded(buffer, "time() failed", size);
        return buffer;
    }
    char text[64];
    if (!format_local_time(now, "%H:%M:%S", text, sizeof text, buffer, size)) return buffer;
    return prefix_with_pid(text, buffer, size);
}

char* log_prefix(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return buffer;
    char text[64];
    if (!format_local_time(time(nullptr), "%Y-%m-%d %H:%M:%S", text, sizeof text, buffer, size))
        return buffer;
    return prefix_with_pid(text, buffer, size);
}

}  // namespace vmsteward
