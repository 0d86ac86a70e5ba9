// The sped-up clock of a trial, carried from one run of the job to the next.
//
// A trial under libfaketime at a speed-up ("FAKETIME=+0 x50" in the environment of the whole
// process tree) gives every process the same fake clock, started when the stand-in started.
// A job tried again in a later session, in the same slot, would start that clock again at the
// real time, minutes of its own time before the moment the earlier run ended: its log times
// would go back. The stand-in therefore records in the slot the fake time at which each run
// ended ("fento_client_clock.txt", seconds since the epoch) and starts the next run's clock
// there when its own is behind, by giving the program a larger offset in FAKETIME. Its own
// clock is left alone, so the schedule and the heartbeats keep their times.
//
// Only a relative setting with a rate is carried ("+0 x50", "-30 x10", "+2h x20"); any other
// setting, a clock file (FAKETIME_TIMESTAMP_FILE) or no libfaketime at all leaves everything
// as it is and writes no record.
#pragma once

#include <string>

namespace vmsteward {

// FAKETIME's value split into its offset in seconds and the rest of the setting (" x50").
// False when the value is not a relative offset followed by a rate.
bool parse_relative_fake_time(const std::string& setting, double& offset_seconds,
                              std::string& rate);

class CARRIED_CLOCK {
  public:
    // Inactive until `attach`, which reads FAKETIME and FAKETIME_TIMESTAMP_FILE of this
    // process's environment; the record is kept in the slot at `slot_path`.
    void attach(std::string slot_path);

    bool active() const { return active_; }
    // Before a run starts, with this process's wall-clock time: the FAKETIME value the program
    // gets, or empty when its environment stays as it is (the clock is not behind).
    std::string setting_for_run(double now);
    // After a run ended: records the fake time the program saw last.
    void run_ended(double now) const;

    // The record's name in the slot.
    static const char* const RECORD_FILE;

  private:
    std::string slot_path_;
    bool active_ = false;
    double base_offset_ = 0;  // FAKETIME's own offset
    std::string rate_;
    double carried_ = 0;  // seconds added for the program, never less than before
};

}  // namespace vmsteward
