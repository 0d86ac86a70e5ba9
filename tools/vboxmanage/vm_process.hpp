// The stand-in's VM process (VBoxHeadless): one shell around a guest engine.
//
// The shell owns everything VirtualBox's VM process shows whatever runs the guest: the
// control protocol with VBoxManage (see vm_link.hpp), VBox.log with its header and state
// lines, the statistics block at power-off, the end of the session in the registry, the
// watch on a removed VirtualBox home, and the reports. The engine runs the guest: the
// scripted guest (guest.hpp) or a real one under QEMU (qemu_engine.hpp). The shell calls the
// engine from one thread only, and only between two polls.
#pragma once

#include <signal.h>

#include <atomic>
#include <string>
#include <vector>

#include "tools/vboxmanage/model.hpp"
#include "tools/vboxmanage/vm_link.hpp"

namespace vmsteward::standin {

// What the engine may use of the VM process around it.
class VmHost {
  public:
    virtual ~VmHost() = default;
    virtual const std::string& home() const = 0;
    virtual const std::string& uuid() const = 0;
    // The machine as registered when the VM process started.
    virtual const Machine& machine() const = 0;
    // The latest request from VBoxManage: the CPU cap and the cable state live here.
    virtual const Control& control() const = 0;
    // One time-stamped VBox.log line; a guest line is "VMMDev: Guest Log: " and its text.
    virtual void log(const std::string& text) = 0;
    virtual void guest_log(const std::string& text) = 0;
    // Guest lines in one append, each with a time stamp a microsecond after the one before.
    virtual void guest_log_batch(const std::vector<std::string>& texts) = 0;
    // From now on every VBox.log line is written in two halves with `pause` seconds between
    // them (a negative pause: whole lines again).
    virtual void split_log_lines(double pause) = 0;
};

// How the machine ended on its own, as a poll reports it.
enum class Ending {
    none,         // it runs on
    powered_off,  // the guest powered off
    aborted,      // the machine stopped (the hypervisor is gone); the VM process logs it
    crashed,      // the VM process itself dies and writes nothing more
    stuck,        // a guru meditation: the VM process stays, holding the session
    disk_full,    // the host's disk is full: the VM pauses itself until resumed
};

struct ByteCounts {
    long long received = 0;
    long long sent = 0;
};

// One way of running the guest. Every method but start() is called only after a start()
// that succeeded.
class GuestEngine {
  public:
    virtual ~GuestEngine() = default;
    // Powers the machine on and lets it run; a machine in the saved state goes on from its
    // saved position when the engine can (`restored`). False with the VERR_ code to report
    // when it cannot start; the engine may log why first.
    virtual bool start(VmHost& host, bool& restored, std::string& failure) = 0;
    // The guest's CPUs stop (no CPU used) or go on. False when the engine could not.
    virtual bool pause() = 0;
    virtual bool resume() = 0;
    // Saves the guest's state as a position that a later start() goes on from; the guest
    // goes on (or stays paused). False when the state could not be saved.
    virtual bool save_state(std::string& position) = 0;
    // Ends the guest for good; the VM process ends next. May be called more than once.
    virtual void stop() = 0;
    // Lets the guest run for a while, at most about `seconds`, and returns early when a
    // request arrives (vm_request_pending()). Says whether the machine ended on its own.
    virtual Ending poll(double seconds) = 0;
    // A request arrived; `before` is the control it replaces (the new one is the host's).
    virtual void settings_changed(const Control& before) = 0;
    // Where the guest is, for reports (save_state gives the position to restore from).
    virtual std::string position() = 0;
    virtual ByteCounts counters() = 0;
    // False while the guest ignores a power-off request (the machine then runs on).
    virtual bool accepts_power_off() { return true; }
    // The guest reports its Guest Additions at start, as one with them installed does.
    virtual bool has_guest_additions() { return false; }
};

// Runs the VM process of the machine with `engine` until the machine ends; returns the
// process exit code (1: the machine is unknown or could not power up). With a
// `powerup_failure` (a VERR_ code) the machine fails to power up with it.
int run_vm_process(const std::string& home, const std::string& uuid,
                   const std::string& powerup_failure, GuestEngine& engine);

// Set by the VM process's signal handlers: SIGUSR1 asks it to read its control file;
// SIGTERM, SIGINT and SIGHUP ask it to power off, as a host shutting down does.
extern std::atomic<bool> vm_control_requested;
extern std::atomic<bool> vm_stop_requested;
inline bool vm_request_pending() {
    return vm_control_requested.load() || vm_stop_requested.load();
}
// The signals above, which an engine that blocks signals lets through only while it waits.
inline constexpr int kVmRequestSignals[] = {SIGUSR1, SIGTERM, SIGINT, SIGHUP};

}  // namespace vmsteward::standin
