// The driver's log lines go to standard error, each beginning with the log prefix:
//     fprintf(stderr, "%s sent trickle-up of variety %s\n", driver_log_prefix(), name);
#pragma once

namespace vmsteward {

// The log prefix ("YYYY-MM-DD HH:MM:SS (pid):") of a line written now, in one buffer that
// the next call overwrites. Main thread only.
const char* driver_log_prefix();

}  // namespace vmsteward
