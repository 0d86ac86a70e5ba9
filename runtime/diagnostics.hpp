// Diagnostics: standard error kept in the slot's stderr.txt, and the fatal-signal handler.
//
// Everything the application reports goes to standard error; the client may read stderr.txt
// after the job. The file is only ever appended to, so it keeps the text of every run of the
// job in the same slot, oldest first.
#pragma once

namespace vmsteward {

// The standard-error file in the working directory (the slot).
constexpr const char* STDERR_FILE_NAME = "stderr.txt";
// Exit status after a fatal signal until the exit path records the job's own status.
constexpr int CRASH_EXIT_STATUS = 193;

// Reopens standard error on stderr.txt for appending, unbuffered, leaves standard output
// alone, and routes SIGILL, SIGABRT, SIGBUS, SIGSEGV, SIGSYS and SIGPIPE to
// fento_catch_signal (a signal the process ignores stays ignored; the flags and mask of the
// existing action are kept). 0; -178 when already set up (nothing changes); -108 when
// stderr.txt cannot be opened (standard error may then be closed).
int diagnostics_setup();

// True from a successful diagnostics_setup until diagnostics_finish.
bool diagnostics_ready();

// Called on the way out of the process: marks the diagnostics finished and makes `status`
// the exit status of a fatal signal that still arrives, so a crash in exit handlers does not
// hide the job's real result.
void diagnostics_finish(int status);

// The exit status a fatal signal would end the process with now.
int crash_exit_status();

// Handler for fatal signals, async-signal-safe: writes the signal's name to the standard-error
// descriptor; for SIGHUP and SIGPIPE it returns (the interrupted write fails with EPIPE),
// for every other signal it writes a stack trace and "\nExiting...\n" and ends the process at
// once with crash_exit_status(), without exit handlers.
extern "C" void fento_catch_signal(int signal);

}  // namespace vmsteward
