// Wall clock, sleeping and the time-stamp prefixes of log lines.
//
// All time in the system goes through wall_clock_seconds and sleep_seconds, so the whole
// program can run under libfaketime at a speed-up.
#pragma once

#include <cstddef>

namespace vmsteward {

// Seconds since the epoch with microsecond resolution (gettimeofday).
double wall_clock_seconds();

// Sleeps `seconds`, making up for sleeps cut short by signals; returns within 10 ms of the
// wanted end. Zero or less returns at once.
void sleep_seconds(double seconds);

// "HH:MM:SS (pid):" cut to size-1 bytes; the runtime's line prefix. On failure the buffer
// holds "time() failed", "localtime() failed", "strftime() failed" or "sprintf() failed".
// Returns buffer.
char* time_prefix(char* buffer, int size);

// "YYYY-MM-DD HH:MM:SS (pid):" cut to size-1 bytes; the driver's and VM control's line
// prefix. Failure texts as for time_prefix (without the time() case). Returns buffer.
char* log_prefix(char* buffer, int size);

}  // namespace vmsteward
