// The system's one clock (wall time, monotonic time, sleeping) and the time-stamp prefixes of
// log lines.
//
// Every component that reads the time, waits or retries (the driver, VM control, the client
// runtime, the floppy channel, the file helpers, the records) asks current_clock(); none keeps
// a `now` or `sleep` of its own. A unit test or fuzz target installs one fake clock for all of
// them (testing/fake_clock.hpp) and drives every wait without waiting; the whole program runs
// under libfaketime at a speed-up, which fakes the real clock's system calls. Only the
// process runner measures its children's time limit on the real monotonic clock directly: it
// waits on real processes.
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

// The clock: now() and sleep() are wall_clock_seconds and sleep_seconds, monotonic() is
// monotonic_seconds, unless a derived clock overrides them. Deadlines and the lengths of
// iterations are measured with monotonic(); now() is only for times compared with dates (the
// random seed, a preferences file's date). A derived clock that fakes time should override
// monotonic() too (by default it is the real one).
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
