#include "tools/vboxmanage/vm_process.hpp"

#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "tools/vboxmanage/commands.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

std::atomic<bool> vm_control_requested{false};
std::atomic<bool> vm_stop_requested{false};

namespace {

void on_control_request(int) {
    vm_control_requested.store(true);
}
void on_stop_request(int) {
    vm_stop_requested.store(true);
}

void install_signal_handlers() {
    struct sigaction request {};
    request.sa_handler = on_control_request;
    sigaction(SIGUSR1, &request, nullptr);
    struct sigaction stop {};
    stop.sa_handler = on_stop_request;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGHUP, &stop, nullptr);
}

// Seconds between two looks at whether the VirtualBox home still exists.
constexpr double kHomeCheckPeriod = 10;

class VmShell final : public VmHost {
  public:
    VmShell(std::string home, std::string uuid, GuestEngine& engine)
        : home_(std::move(home)), uuid_(std::move(uuid)), engine_(engine) {}
    int run(const std::string& powerup_failure);

    const std::string& home() const override { return home_; }
    const std::string& uuid() const override { return uuid_; }
    const Machine& machine() const override { return machine_; }
    const Control& control() const override { return control_; }
    void log(const std::string& text) override;
    void guest_log(const std::string& text) override { log("VMMDev: Guest Log: " + text); }
    void guest_log_batch(const std::vector<std::string>& texts) override;
    void split_log_lines(double pause) override { split_log_pause_ = pause; }

  private:
    bool load_machine();
    void open_log();
    void log_header();
    void state_change(const std::string& from, const std::string& to) {
        log("Changing the VM state from '" + from + "' to '" + to + "'");
    }
    std::string state_word() const { return stuck_ ? "stuck" : paused_ ? "paused" : "running"; }
    std::string vm_state_name() const {
        return stuck_ ? "GURU_MEDITATION" : paused_ ? "SUSPENDED" : "RUNNING";
    }
    void report(const std::string& state, const std::string& position = "");
    int power_up_failed(const std::string& verr);

    [[noreturn]] void serve();
    void watch_home();
    void handle_control();
    void pause_machine();
    void pause_on_full_disk();
    void resume_machine();
    void take_snapshot();
    void save_and_end();
    void become_stuck();
    [[noreturn]] void power_off_on_request();
    [[noreturn]] void end(Ending ending);
    [[noreturn]] void log_power_off_and_exit(int code);
    bool record_state(const std::string& state_word, bool session_ends);
    int lock_home_answering(bool session_ends);

    std::string home_, uuid_;
    GuestEngine& engine_;
    Machine machine_;
    std::string log_path_;
    double started_ = now_seconds();
    Control control_;
    long long handled_ = -1;
    bool paused_ = false;
    bool stuck_ = false;
    double split_log_pause_ = -1;
    double last_home_check_ = now_seconds();
    // The version of the VBoxManage call that started this process.
    std::string version_ = std::getenv("VBOX_STAND_IN_VERSION")
                               ? std::getenv("VBOX_STAND_IN_VERSION")
                               : kDefaultVersion;
};

void VmShell::log(const std::string& text) {
    std::string line = elapsed_text(now_seconds() - started_) + " " + text + "\n";
    if (split_log_pause_ < 0 || line.size() < 2) {
        append_file(log_path_, line);
        return;
    }
    // A reader of the log may meet a line whose end is not written yet.
    size_t half = line.size() / 2;
    append_file(log_path_, line.substr(0, half));
    sleep_for(split_log_pause_);
    append_file(log_path_, line.substr(half));
}

void VmShell::guest_log_batch(const std::vector<std::string>& texts) {
    double at = now_seconds() - started_;
    std::string batch;
    for (size_t i = 0; i < texts.size(); ++i) {
        batch += elapsed_text(at + static_cast<double>(i) * 1e-6) +
                 " VMMDev: Guest Log: " + texts[i] + "\n";
    }
    append_file(log_path_, batch);
}

bool VmShell::load_machine() {
    Registry registry;
    if (!load_registry(home_, registry)) return false;
    Machine* m = registry.find_machine(uuid_);
    if (!m) return false;
    machine_ = *m;
    log_path_ = machine_.log_folder() + "/VBox.log";
    return true;
}

void VmShell::open_log() {
    make_directories(machine_.log_folder());
    // VirtualBox keeps three older logs: VBox.log.1 is the previous run.
    for (int n = 3; n >= 1; --n) {
        std::string older = log_path_ + "." + std::to_string(n);
        std::string newer = n == 1 ? log_path_ : log_path_ + "." + std::to_string(n - 1);
        rename(newer.c_str(), older.c_str());
    }
}

void VmShell::log_header() {
    std::string number = version_number(version_), revision = version_revision(version_);
    struct utsname names;
    uname(&names);
    log("VirtualBox VM " + number + " r" + revision +
        " linux.amd64 (Jan  1 2024 00:00:00) release log");
    log("Log opened " + iso_time_text(now_seconds()));
    log("Build Type: release");
    log("OS Product: Linux");
    log(std::string("OS Release: ") + names.release);
    log(std::string("OS Version: ") + names.version);
    log("DMI Product Name: VirtualBox");
    log("Firmware type: BIOS");
    log("Executable: " + executable_directory() + "/VBoxHeadless");
    log("Process ID: " + std::to_string(getpid()));
    log("Package type: LINUX_64BITS_GENERIC");
    log("Installed Extension Packs:");
    log("  None installed!");
    log("Console: Machine state changed to 'Starting'");
    state_change("CREATED", "POWERING_ON");
}

void VmShell::report(const std::string& state, const std::string& position) {
    ByteCounts bytes = engine_.counters();
    Report r;
    r.sequence = handled_;
    r.pid = getpid();
    r.state = state;
    r.position = position.empty() ? engine_.position() : position;
    r.received = bytes.received;
    r.sent = bytes.sent;
    r.started = started_;
    write_report(report_path(home_, uuid_), r);
}

int VmShell::power_up_failed(const std::string& verr) {
    log("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
        "aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
        "aComponent={ConsoleWrap} aText={" +
        powerup_text(verr) + " (" + verr + ")}, preserve=false aResultDetail=-4009");
    log("Console: Machine state changed to 'PoweredOff'");
    log("Power up failed (vrc=" + verr + ", rc=NS_ERROR_FAILURE (0X80004005))");
    Report r;
    r.sequence = control_.sequence;
    r.pid = getpid();
    r.state = "failed";
    r.message = verr;
    r.started = started_;
    write_report(report_path(home_, uuid_), r);
    return 1;
}

int VmShell::run(const std::string& powerup_failure) {
    install_signal_handlers();
    if (!load_machine()) return 1;
    read_control(control_path(home_, uuid_), control_);
    handled_ = control_.sequence;
    open_log();
    log_header();
    // A slow power-up: the log is begun, the machine not running yet; a stop request ends it.
    for (double until = now_seconds() + control_.powerup_seconds; now_seconds() < until;) {
        if (vm_stop_requested.load()) return 1;
        sleep_for(0.05);
    }
    if (!powerup_failure.empty()) return power_up_failed(powerup_failure);
    bool restored = false;
    std::string failure;
    if (!engine_.start(*this, restored, failure)) {
        engine_.stop();
        return power_up_failed(failure);
    }
    if (restored) {
        state_change("POWERING_ON", "LOADING");
        state_change("LOADING", "RUNNING");
    } else {
        state_change("POWERING_ON", "RUNNING");
    }
    log("Console: Machine state changed to 'Running'");
    if (control_.run == "pause") pause_machine();
    report(state_word());
    if (!restored) guest_log("BIOS: Booting from Hard Disk...");
    if (engine_.has_guest_additions()) {
        std::string number = version_number(version_);
        log("VMMDev: Guest Additions information report: Version " + number + " r" +
            version_revision(version_) + " '" + number + "'");
    }
    serve();
}

void VmShell::serve() {
    for (;;) {
        if (vm_stop_requested.load()) {
            // A stuck machine cannot power off: it is taken down.
            end(stuck_ ? Ending::crashed : Ending::powered_off);
        }
        if (vm_control_requested.exchange(false)) handle_control();
        watch_home();
        double until_check = kHomeCheckPeriod - (now_seconds() - last_home_check_);
        Ending ending = engine_.poll(std::clamp(until_check, 0.01, kHomeCheckPeriod));
        if (ending == Ending::stuck)
            become_stuck();
        else if (ending == Ending::disk_full)
            pause_on_full_disk();
        else if (ending != Ending::none)
            end(ending);
    }
}

// A VM whose VirtualBox home has been removed (a test's temporary directory) has no one left
// to power it off.
void VmShell::watch_home() {
    if (now_seconds() - last_home_check_ <= kHomeCheckPeriod) return;
    last_home_check_ = now_seconds();
    if (path_exists(registry_path(home_))) return;
    engine_.stop();
    _exit(stuck_ ? 1 : 0);
}

void VmShell::handle_control() {
    Control c;
    if (!read_control(control_path(home_, uuid_), c) || c.sequence <= handled_) return;
    handled_ = c.sequence;
    Control before = control_;
    control_ = c;
    engine_.settings_changed(before);
    if (stuck_) {
        // A guru meditation answers every request but the power-off with "stuck".
        if (c.run == "poweroff") power_off_on_request();
        report("stuck");
        return;
    }
    if (c.run == "stick") return become_stuck();
    if (c.run == "poweroff") {
        if (!engine_.accepts_power_off()) {
            log("Guest ignored the power-off request");
            report("ignored");
            return;
        }
        power_off_on_request();
    }
    if (c.run == "savestate") save_and_end();  // goes on here only when the save failed
    if (c.run == "snapshot") return take_snapshot();
    if (c.run == "pause" && !paused_) pause_machine();
    if (c.run == "run" && paused_) resume_machine();
    report(state_word());
}

void VmShell::pause_machine() {
    if (!engine_.pause()) return;
    paused_ = true;
    state_change("RUNNING", "SUSPENDING");
    state_change("SUSPENDING", "SUSPENDED");
    log("Console: Machine state changed to 'Paused'");
}

// VirtualBox's storage driver suspends the VM by itself when the host reports its disk full,
// and says so as a runtime error; the machine is paused until someone resumes it.
void VmShell::pause_on_full_disk() {
    if (paused_ || !engine_.pause()) return;
    paused_ = true;
    log("VD#0: Host disk full");
    state_change("RUNNING", "SUSPENDING");
    state_change("SUSPENDING", "SUSPENDED");
    log("Console: VM runtime error: fatal=false, errorID=DrvVD_DISKFULL message=\"Host system "
        "reported disk full. VM execution is suspended. You can resume after freeing some "
        "space\"");
    log("Console: Machine state changed to 'Paused'");
    report(state_word());
    if (!record_state("paused", false)) _exit(1);
}

void VmShell::resume_machine() {
    if (!engine_.resume()) return;
    paused_ = false;
    state_change("SUSPENDED", "RESUMING");
    state_change("RESUMING", "RUNNING");
    log("Console: Machine state changed to 'Running'");
}

// The guest goes on; the answer carries the position the snapshot keeps (or, when the state
// could not be saved, where the guest is).
void VmShell::take_snapshot() {
    std::string position;
    if (!engine_.save_state(position)) position.clear();
    report(state_word(), position);
}

void VmShell::save_and_end() {
    std::string position;
    if (!engine_.save_state(position)) return;
    engine_.stop();
    report("saved", position);
    state_change(vm_state_name(), "SAVING");
    state_change("SAVING", "OFF");
    log("Console: Machine state changed to 'Saved'");
    _exit(0);
}

// A guru meditation: the VM process stays, stuck, and keeps the session until it is powered
// off; the guest runs no more.
void VmShell::become_stuck() {
    if (stuck_) return;
    log("!!!!!!!!!! VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)");
    state_change("RUNNING", "GURU_MEDITATION");
    log("Console: Machine state changed to 'Stuck'");
    stuck_ = true;
    engine_.pause();
    report("stuck");  // before waiting for the home lock, which the asking command may hold
    if (!record_state("gurumeditation", false)) _exit(1);
}

// The command that asked records the end of the session itself.
void VmShell::power_off_on_request() {
    engine_.stop();
    report("off");
    log_power_off_and_exit(0);
}

// The machine ends on its own.
void VmShell::end(Ending ending) {
    engine_.stop();
    record_state(ending == Ending::powered_off ? "poweroff" : "aborted", true);
    if (ending == Ending::powered_off) log_power_off_and_exit(0);
    if (ending == Ending::aborted) log("Console: Machine state changed to 'Aborted'");
    _exit(1);
}

void VmShell::log_power_off_and_exit(int code) {
    state_change(vm_state_name(), "POWERING_OFF");
    ByteCounts bytes = engine_.counters();
    // The statistics block VirtualBox writes when the machine powers off.
    log("************************* Statistics *************************");
    log("/Devices/E1k0/ReceiveBytes        " + std::to_string(bytes.received) + " bytes");
    log("/Devices/E1k0/TransmitBytes       " + std::to_string(bytes.sent) + " bytes");
    log("********************* End of statistics **********************");
    state_change("POWERING_OFF", "OFF");
    log("Console: Machine state changed to 'PoweredOff'");
    _exit(code);
}

// Records the machine's state under the home lock. With `session_ends` the VM process lets go
// of the machine: its session is then unlocked a while later, as VirtualBox's is. False when
// the machine is no longer this process's.
bool VmShell::record_state(const std::string& state_word, bool session_ends) {
    int fd = lock_home_answering(session_ends);
    bool ours = false;
    Registry registry;
    if (load_registry(home_, registry)) {
        Machine* m = registry.find_machine(uuid_);
        ours = m && m->vm_pid == getpid();
        if (ours && session_ends) {
            registry.end_session(*m, state_word, now_seconds());
            m->saved_position.clear();
        } else if (ours) {
            m->set_state(state_word, now_seconds());
        }
        if (ours) save_registry(registry);
    }
    unlock_home(fd);
    return ours;
}

// A command may hold the home lock while it waits for this process's answer, so the requests
// that arrive meanwhile are answered; the control file is read on every turn, since an engine
// may hold the request signal blocked.
int VmShell::lock_home_answering(bool session_ends) {
    int fd;
    while ((fd = try_lock_home(home_)) == -1) {
        vm_control_requested.store(false);
        Control c;
        if (read_control(control_path(home_, uuid_), c) && c.sequence > handled_) {
            handled_ = c.sequence;
            bool going = session_ends || c.run == "poweroff" || c.run == "savestate";
            report(going ? "off" : state_word());
        }
        sleep_for(0.01);
    }
    return fd;
}

}  // namespace

// VirtualBox runs the guest on threads of the VM process other than its main thread (the
// emulation thread "EMT"), so renicing the process id alone leaves the guest's CPU where it
// was. The main thread only waits; the requests' signals reach the guest's thread, since the
// main one keeps them blocked.
int run_vm_process(const std::string& home, const std::string& uuid,
                   const std::string& powerup_failure, GuestEngine& engine) {
    sigset_t requests, before;
    sigemptyset(&requests);
    for (int signal_number : kVmRequestSignals) sigaddset(&requests, signal_number);
    pthread_sigmask(SIG_BLOCK, &requests, &before);
    int status = 1;
    std::thread guest([&] {
        pthread_setname_np(pthread_self(), "EMT");
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        VmShell shell(home, uuid, engine);
        status = shell.run(powerup_failure);
    });
    guest.join();
    return status;
}

}  // namespace vmsteward::standin
