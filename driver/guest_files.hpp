// Files through which the guest signals the host (in the working directory and its "shared"
// directory), the periodic trickle-up of the elapsed time, and the hand-over of trickle-ups to
// the client.
//
// Log lines go to standard error, each beginning with the log prefix. None of these ends the
// process: watch_completion_file only tells the loop when to end the job.
#pragma once

#include <string>
#include <vector>

#include "driver/client.hpp"
#include "driver/driver_state.hpp"

namespace vmsteward {

// Copies each of `names` (the job's copy_to_shared, slot files) to "shared/<name>", unless
// something of any kind is there already, judged without following a link: a restarted job
// keeps what the guest changed, and a link the guest left at the name is neither followed nor
// replaced, so the copy never creates or overwrites a file outside the slot. The copy is made
// through the opened directory, never through a linked directory on the way, and appears
// whole or not at all (copy_file_into). Logs "%s successfully copied '%s' to the shared
// directory.\n" or "%s failed to copy '%s' to the shared directory.\n" (also for a path
// beyond a link); a file left in place logs nothing.
void copy_files_to_shared(const std::vector<std::string>& names);

// Progress into state.fraction_done from the file `filename` (the job's
// fraction_done_filename): the last number in the file's last 32 bytes (the whole file when
// shorter), read line by line; 0 when no line there holds one. NaN lines do not count; the
// value is clamped to 0..1. A file that cannot be opened, that is no plain file (a FIFO or
// device the guest left there is never waited on), that is reached through a symbolic link in
// any part of its path (the guest's links could name any file of the volunteer's), or that is
// empty when read (cut to nothing by a guest rewriting it) leaves the progress unchanged. A
// last line longer than 32 bytes is read from its middle: its last 32 bytes are taken as the
// number. The first refusal for a link is logged, once per process: "%s WARNING: progress
// file %s is a symbolic link; not read\n", or "... lies beyond a symbolic link; not read\n"
// for a link to a directory on the way.
void read_fraction_done_file(const std::string& filename, DRIVER_STATE& state);

// For each of `names` (the job's trickle_trigger_files), the file "shared/<name>": a regular
// file is noted in state.trickles for hand_over_trickle_ups. A symbolic link (never followed)
// or another kind of non-regular file is refused with one log line and deleted. A directory
// is logged once per process and left alone, and so is a path that runs through a symbolic
// link to a directory ("%s WARNING: trickle trigger file %s lies beyond a symbolic link; not
// sent\n"): no link in any part of the path is followed, for reading or deleting. A name of
// 256 bytes or more is logged once per process and never sent, read or deleted. A missing
// file is passed over.
void scan_trickle_triggers(const std::vector<std::string>& names, DRIVER_STATE& state);

// Hands the waiting trickle-ups to `client` one at a time: the next only once the client has
// taken the one before (it emptied the trickle-up channel, and "trickle_up.xml" is gone or
// 2 s have passed since), so that none replaces another still unread; standalone, each
// replaces the last at once. The noted triggers go in `names` order, then the newest
// periodic message. A trigger is read whole when it is handed over: at most 16 MiB, no zero
// byte (the message is a C string), else refused with one log line and deleted unread (an
// unreadable file logs "%s can't read trickle trigger file %s\n"); a handed-over one logs
// "%s sent trickle-up of variety %s\n" and its file is deleted once taken, unless the guest
// wrote it anew meanwhile. A failed send logs "%s fento_send_trickle_up() failed: %s\n" (the
// file stays for the next scan) or, for the periodic message, "%s Sending Trickle-Up Event
// failed (%d).\n" (it is dropped). True when nothing waits or is in flight.
bool hand_over_trickle_ups(const std::vector<std::string>& names, DRIVER_STATE& state,
                           CLIENT& client);

// Gives up the message in flight, and unless `in_flight_only` every waiting one too, each
// logged "%s WARNING: trickle-up of variety %s not handed over to the client\n". The trigger
// files stay where they are.
void give_up_trickle_ups(DRIVER_STATE& state, bool in_flight_only);

// What the loop does after watch_completion_file.
enum class COMPLETION_DECISION {
    keep_running,
    // The guest declared the job finished more than 60 s ago: the loop ends the job with
    // fento_finish(0), the machine torn down and its logs dumped.
    end_job_successfully,
};

// Watches "shared/<name>", the job's completion_trigger_file (call only when it is not empty).
// The first time the file is seen, state.completion_seen_time becomes the monotonic time
// (current_clock().monotonic()); once that clock is more than 60 s past the mark the answer
// is end_job_successfully (again on every later call). The file is never read nor deleted.
// Judged without following links: a symbolic link at the name counts as the file, whatever it
// names (nothing behind it is looked at), and a name beyond a linked directory is not there.
COMPLETION_DECISION watch_completion_file(const std::string& name, DRIVER_STATE& state);

// When state.trickle_interval seconds of elapsed time have passed since
// state.last_trickle_time: sets last_trickle_time to elapsed_time, logs "%s Status Report:
// Trickle-Up Event.\n" and leaves "<cpu_time>%f</cpu_time>" (the elapsed time), variety
// "cpu_time", for hand_over_trickle_ups, replacing one still waiting. Call only with a
// non-zero trickle_interval.
void queue_periodic_trickle(DRIVER_STATE& state);

}  // namespace vmsteward
