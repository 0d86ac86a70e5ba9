// The host as the VBoxManage stand-in sees it: the clock (which libfaketime may speed up), the
// time texts of VirtualBox's output, and processes.
#pragma once

#include <string>

namespace vmsteward::standin {

// Clock: gettimeofday, so that libfaketime speeds it up.
double now_seconds();
// The host's own clock, which no preloaded clock library changes (a raw system call), for
// times that several processes compare: under libfaketime every process has a fake clock of
// its own, started when it started, so a long-lived VM process's fake time runs far ahead of
// a short command's.
double shared_seconds();
// How much faster than the host's clock the fake clock runs ("x50" in FAKETIME: 50; 1 when
// no fake clock is set), so that a while on the fake clock can be measured on the shared one.
double clock_rate();
// Sleeps through nanosleep, resuming after signals until `seconds` have passed.
void sleep_for(double seconds);
// "2022-12-17T09:55:20.000000000" (UTC, nine fraction digits, no zone letter).
std::string state_time_text(double seconds);
// "2021-07-26T01:17:17.290000000Z".
std::string iso_time_text(double seconds);
// "HH:MM:SS.ffffff" for a duration.
std::string elapsed_text(double seconds);

// True when a process with that id exists and is not a zombie.
bool process_alive(int pid);
// Directory holding the running executable.
std::string executable_directory();

}  // namespace vmsteward::standin
