// Wall clock, sleeping and the time-stamp prefixes of log lines.
//
// All time in the system goes through wall_clock_seconds and sleep_seconds, so the whole
// program can run under libfaketime at a speed-up. Code that waits or retries asks
// current_clock() instead, so a unit test can install a clock of its own (a fake one that
// moves on only when slept on) and drive the waits without waiting.
#pragma once

#include <cstddef>

namespace vmsteward {

// Seconds since the epoch with microsecond resolution (gettimeofday).
double wall_clock_seconds();

// Seconds of CLOCK_MONOTONIC, from an arbitrary start. The wall clock may be set back or
// forward by hours while the program runs (by the volunteer, by NTP); this one only moves on,
// so every wait and deadline goes by it. libfaketime fakes it like the wall clock.
double monotonic_seconds();

// Sleeps `seconds` of the monotonic clock, making up for sleeps cut short by signals; returns
// within 10 ms of the wanted end, whatever happens to the wall clock meanwhile. Zero or less
// returns at once.
void sleep_seconds(double seconds);

// The clock that waits and retries go by: now() and sleep() are wall_clock_seconds and
// sleep_seconds, monotonic() is monotonic_seconds, unless a derived clock overrides them.
// Deadlines are measured with monotonic(); now() is for times compared with dates. A derived
// clock that fakes time should override monotonic() too (by default it is the real one).
class CLOCK {
  public:
    virtual ~CLOCK() = default;
    virtual double now();
    virtual void sleep(double seconds);
    virtual double monotonic();
};

// The clock in force: the real one unless a SCOPED_CLOCK installed another.
CLOCK& current_clock();

// Installs `clock` for the whole process (every thread) while it lives and restores the one
// before it afterwards. Scopes nest; the clock must outlive the scope.
class SCOPED_CLOCK {
  public:
    explicit SCOPED_CLOCK(CLOCK& clock);
    ~SCOPED_CLOCK();
    SCOPED_CLOCK(const SCOPED_CLOCK&) = delete;
    SCOPED_CLOCK& operator=(const SCOPED_CLOCK&) = delete;

  private:
    CLOCK* previous_;
};

// "HH:MM:SS (pid):" cut to size-1 bytes; the runtime's line prefix. On failure the buffer
// holds "time() failed", "localtime() failed", "strftime() failed" or "sprintf() failed".
// Returns buffer.
char* time_prefix(char* buffer, int size);

// "YYYY-MM-DD HH:MM:SS (pid):" cut to size-1 bytes; the driver's and VM control's line
// prefix. Failure texts as for time_prefix (without the time() case). Returns buffer.
char* log_prefix(char* buffer, int size);

}  // namespace vmsteward
