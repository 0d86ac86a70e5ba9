// The link between VBoxManage calls and a running VM process (the stand-in's VBoxHeadless).
//
// VBoxManage writes the wanted run state into the machine's control file and sends SIGUSR1;
// the VM process answers with its report file, which carries the sequence number of the
// request it answers, its guest position and its network byte counters. Both files are
// replaced atomically and live in <home>/run/. The VM process never needs the home lock to
// answer, so a command may hold the lock while it waits.
#pragma once

#include <string>
#include <vector>

namespace vmsteward::standin {

struct Control {
    long long sequence = 0;
    // The wanted run state: run, pause, poweroff, savestate, snapshot (save the guest's
    // position and go on as before) or stick (a guru meditation).
    std::string run = "run";
    int cpu_cap = 100;
    bool cable = true;
    // The limit of the bandwidth group adapter 1 is in, bytes per second; 0: in none.
    long long network_limit = 0;
    // At the start: seconds the power-up takes (a slow host), during which the VM process
    // has begun its log but the machine is not running yet.
    double powerup_seconds = 0;
};

struct Report {
    long long sequence = -1;
    int pid = 0;
    // running, paused, stuck (a guru meditation), off (the VM is going away), ignored (the
    // guest ignored a power-off),
    // saved (the state was saved and the VM is going away) or failed (power-up failed).
    std::string state;
    std::string position;
    long long received = 0;
    long long sent = 0;
    double started = 0;   // the VM process's start, on its clock
    std::string message;  // power-up failure text
};

std::string control_path(const std::string& home, const std::string& uuid);
std::string report_path(const std::string& home, const std::string& uuid);
bool read_control(const std::string& path, Control& control);
bool write_control(const std::string& path, const Control& control);
bool read_report(const std::string& path, Report& report);
bool write_report(const std::string& path, const Report& report);

// The VM process's command line after the program, VirtualBox's for a headless start:
// "--comment <name> --startvm <uuid> --vrde config". launch_vm starts it so, and
// vm_process_alive knows it by it.
std::vector<std::string> vm_process_arguments(const std::string& name, const std::string& uuid);

// True when `pid` is a live (not zombie) VM process of the machine: its command line is
// "VBoxHeadless" and vm_process_arguments() of any name and this UUID. A recorded id that now
// belongs to another program never gets a signal.
bool vm_process_alive(int pid, const std::string& uuid);

// Seconds a command waits for the VM process to answer (on the clock, which libfaketime may
// speed up like the VM process's own).
constexpr double kAnswerTimeout = 60.0;

// Writes `wanted` with the next sequence number, signals `pid` and waits for the answer. False
// when the process is gone or does not answer in time.
bool ask_vm(const std::string& home, const std::string& uuid, int pid, Control wanted,
            Report& answer);

// Starts VBoxHeadless for the machine as a detached process (double fork, new session, every
// descriptor closed, standard streams on /dev/null) with `control` as its first control file,
// and waits for its first report. Returns false with `answer.message` set when it could not
// be started; a power-up failure comes back as state "failed".
bool launch_vm(const std::string& home, const std::string& name, const std::string& uuid,
               const Control& control, const std::string& powerup_failure, Report& answer);

}  // namespace vmsteward::standin
