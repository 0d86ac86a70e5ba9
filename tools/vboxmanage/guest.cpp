/*
 * Plays a virtual machine from a text script, or hands the machine to QEMU when its disk is a real
 * one. VmProcess loads the machine from the registry, starts a log and executes the parsed steps
 * in order. Steps spend guest time in advance, which calls service on every slice; there, flags
 * for pending requests lead to the control file being read and a report written. The step index
 * and the seconds done in it live in position_, which is what a restored VM resumes from, so a
 * timed step must keep its progress there. A started VM ends through _exit deep inside these
 * calls, not by returning to run.
 */
#include "tools/vboxmanage/guest.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

#include "tools/vboxmanage/commands.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/model.hpp"
#include "tools/vboxmanage/qemu_engine.hpp"
#include "tools/vboxmanage/text.hpp"
#include "tools/vboxmanage/vm_link.hpp"

namespace vmsteward::standin {

namespace {

// Bounds on the words after an operation. execute indexes the words without looking at their
// number, so a lower bound here must cover each word that it reads unconditionally.
struct StepShape {
    const char* op;
    size_t min_words;
    size_t max_words;  // SIZE_MAX: free text
};

const std::vector<StepShape>& step_shapes() {
    static const size_t text = std::numeric_limits<size_t>::max();
    // An operation needs an entry here and a branch in execute: without the entry its line is
    // refused as unknown, and without the branch the step passes check_step and then does nothing.
    static const std::vector<StepShape> shapes = {
        {"run", 1, 1},
        {"burn", 2, 2},
        {"progress", 2, 2},
        {"write", 1, text},
        {"append", 1, text},
        {"touch", 1, 1},
        {"complete", 1, 1},
        {"floppy-file", 1, 2},
        {"floppy-log", 0, 1},
        {"log", 0, text},
        {"vmlog", 1, text},
        {"net", 2, 3},
        {"poweroff", 0, 0},
        {"crash", 1, 1},
        {"oom", 0, 0},
        {"ignore-poweroff", 0, 0},
        {"accept-poweroff", 0, 0},
        {"torn-writes", 1, 2},
        {"split-log", 1, 1},
        {"fill", 3, text},
        {"rewrite", 3, text},
        {"log-flood", 2, text},
        {"mkdir", 1, 1},
        {"link", 2, 2},
        {"files", 2, 3},
    };
    return shapes;
}

// The whole word must be consumed: "1.5" and "1e3" pass, "12x" does not because parsing stops at
// the x. Signs and the infinity spelling of strtod pass too, so callers that need a range clamp
// the value themselves.
bool is_number(const std::string& text) {
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return !text.empty() && end && *end == '\0';
}

// Returns an empty string for a well-formed step, otherwise the reason. The word count is tested
// first, which is what lets the later tests index words directly.
std::string check_step(const GuestStep& step) {
    for (const StepShape& shape : step_shapes()) {
        if (step.op != shape.op) continue;
        if (step.words.size() < shape.min_words || step.words.size() > shape.max_words) {
            return "wrong number of arguments for '" + step.op + "'";
        }
        if ((step.op == "run" || step.op == "burn") && !is_number(step.words[0]))
            return "bad duration";
        if (step.op == "burn" && !is_number(step.words[1])) return "bad duty cycle";
        if (step.op == "net" && (!is_number(step.words[0]) || !is_number(step.words[1])))
            return "bad byte count";
        if (step.op == "torn-writes" && step.words[0] != "off" &&
            (step.words.size() != 2 || !is_number(step.words[0]) || !is_number(step.words[1]))) {
            return "torn-writes needs PIECES PAUSE, or off";
        }
        if (step.op == "split-log" && step.words[0] != "off" && !is_number(step.words[0]))
            return "split-log needs PAUSE, or off";
        if (step.op == "fill" && !is_number(step.words[1])) return "bad size";
        if (step.op == "rewrite" && (!is_number(step.words[1]) || !is_number(step.words[2])))
            return "rewrite needs FILE PER-SECOND SECONDS";
        if (step.op == "log-flood" && (!is_number(step.words[0]) || !is_number(step.words[1])))
            return "log-flood needs PER-SECOND SECONDS";
        if (step.op == "files" &&
            (!is_number(step.words[1]) || (step.words.size() > 2 && !is_number(step.words[2]))))
            return "files needs DIR COUNT [BYTES]";
        if (step.op == "crash" && step.words[0] != "aborted" && step.words[0] != "gurumeditation") {
            return "crash needs aborted or gurumeditation";
        }
        return "";
    }
    return "unknown step '" + step.op + "'";
}

// The step's text after its first `count` words, as written (inner blanks kept).
std::string words_after(const GuestStep& step, size_t count) {
    // `text` no longer holds the operation, so counting starts at its first argument: for "a.txt
    // two  words" and a count of 1 the result is "two  words". Too few words give an empty string.
    std::string rest = step.text;
    for (size_t i = 0; i < count; ++i) {
        size_t blank = rest.find_first_of(" \t");
        rest = blank == std::string::npos ? std::string() : trim(rest.substr(blank));
    }
    return rest;
}

}  // namespace

// A bad line does not stop the parse. It becomes an "invalid" step in its place, so the steps
// before it still run and the problem is told when the guest gets there. Blank lines and comments
// make no step, so an index into the result is not a script line number; `line` holds that,
// counted from 1.
std::vector<GuestStep> parse_guest_script(const std::string& script) {
    std::vector<GuestStep> steps;
    std::vector<std::string> lines = text_lines(script);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string line = trim(lines[i]);
        if (line.empty() || line[0] == '#') continue;
        GuestStep step;
        step.line = static_cast<int>(i + 1);
        size_t blank = line.find_first_of(" \t");
        step.op = line.substr(0, blank);
        step.text = blank == std::string::npos ? "" : trim(line.substr(blank));
        for (const std::string& word : split_text(step.text, ' ')) {
            // Repeated spaces yield empty parts, which must not count as arguments.
            if (!word.empty()) step.words.push_back(word);
        }
        std::string problem = check_step(step);
        if (!problem.empty()) {
            step.op = "invalid";
            step.text = "guest script line " + std::to_string(step.line) + ": " + problem;
        }
        steps.push_back(step);
    }
    return steps;
}

// Written in the form that parse_position reads, for example "step=3 done=12.500000 ignore=0". The
// step time is rounded to a microsecond.
std::string position_text(const GuestPosition& p) {
    char done[64];
    std::snprintf(done, sizeof done, "%.6f", p.done);
    return "step=" + std::to_string(p.step) + " done=" + done +
           " ignore=" + (p.ignore_poweroff ? "1" : "0");
}

// The order of the words does not matter and unknown ones are skipped; a missing key leaves the
// default of GuestPosition. The offset 5 is the length of both "step=" and "done=".
GuestPosition parse_position(const std::string& text) {
    GuestPosition p;
    for (const std::string& word : split_text(text, ' ')) {
        if (starts_with(word, "step="))
            p.step = static_cast<size_t>(std::atoll(word.c_str() + 5));
        else if (starts_with(word, "done="))
            p.done = std::atof(word.c_str() + 5);
        else if (starts_with(word, "ignore="))
            p.ignore_poweroff = word == "ignore=1";
    }
    return p;
}

// Works on the text alone: only a whole part equal to ".." is refused, so "a..b/c" passes while
// "a/../b" does not, although it would stay inside.
bool safe_guest_path(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    for (const std::string& part : split_text(path, '/')) {
        if (part == "..") return false;
    }
    return true;
}

namespace {

// The message text starts at offset 0 of the floppy image and fills at most this many bytes. The
// flag byte lies beyond that area, so reading the text cannot pick it up.
constexpr size_t kFloppyArea = 14335;
constexpr long kFloppyHostFlag = 28670;

// One running VM, which has the process to itself. Requests are handled wherever a step calls
// service, so what a request may change or report (position, counters, pause state) sits in
// members and not in locals of the step. The object is meant for a single call of run.
class VmProcess {
  public:
    VmProcess(std::string home, std::string uuid)
        : home_(std::move(home)), uuid_(std::move(uuid)) {}
    int run(const std::string& powerup_failure);

  private:
    // Log ------------------------------------------------------------------------------
    void log(const std::string& text);
    void guest_log(const std::string& text) { log("VMMDev: Guest Log: " + text); }
    void state_change(const std::string& from, const std::string& to) {
        log("Changing the VM state from '" + from + "' to '" + to + "'");
    }
    void open_log();
    void log_header();
    void log_statistics();

    // Control --------------------------------------------------------------------------
    void report(const std::string& state);
    void service();
    void handle_control();
    void wait_while_paused();
    // Marked noreturn because the callers depend on it: handle_control and execute have no return
    // after these calls and would otherwise carry on with a VM that has ended.
    [[noreturn]] void power_off_now(const std::string& state_word, int code);
    [[noreturn]] void finish(const std::string& state_word, int code);
    bool record_state(const std::string& state_word, bool session_ends);
    [[noreturn]] void become_stuck();

    // Host side ------------------------------------------------------------------------
    void bind_forwarded_ports();
    void bind_remote_desktop();

    // Guest ----------------------------------------------------------------------------
    bool load_machine();
    void reload_shared_folder();
    void run_steps();
    void execute(const GuestStep& step);
    void advance(double seconds, double duty, double rx_rate, double tx_rate);
    void count_bytes(double rx, double tx);
    std::string shared_file(const std::string& relative);
    void write_shared(const std::string& relative, const std::string& text, bool append);
    bool write_in_pieces(const std::string& path, const std::string& text);
    void repeat(double seconds, double period, const std::function<void()>& action);
    void fill_file(const std::string& relative, double megabytes, const std::string& line);
    void rewrite_file(const std::string& relative, double per_second, double seconds,
                      const std::string& text);
    void flood_log(double per_second, double seconds, const std::string& text);
    void make_link(const std::string& relative, const std::string& target);
    void make_files(const std::string& relative, long count, size_t bytes);
    bool floppy_text(double wait, std::string& text);
    int powerup_fails(const std::string& verr);

    std::string home_, uuid_;
    Machine machine_;
    std::string log_path_, script_path_, shared_path_, floppy_path_;
    // Time zero of the log's stamps, also sent with each report.
    double started_ = now_seconds();
    std::vector<GuestStep> steps_;
    GuestPosition position_;
    Control control_;
    // Sequence number of the last request taken. A control file with this number or a lower one is
    // ignored, so a repeated signal does not carry out the same request twice.
    long long handled_ = -1;
    bool paused_ = false;
    bool stuck_ = false;
    // Guest writes that are not atomic (truncate, then `torn_pieces_` pieces with a pause),
    // and VBox.log lines flushed in two halves with a pause.
    int torn_pieces_ = 0;
    double torn_pause_ = 0;
    // Negative means that lines are written whole; 0 still splits them, only without a deliberate
    // pause.
    double split_log_pause_ = -1;
    std::vector<int> listening_;  // the bound NAT and remote-desktop sockets
    // Kept as fractions because a slice of time may carry less than a whole byte; they are cut to
    // integers only when reported or logged.
    double rx_ = 0, tx_ = 0;
    double last_home_check_ = now_seconds();
    // The version of the VBoxManage call that started this process.
    std::string version_ = std::getenv("VBOX_STAND_IN_VERSION")
                               ? std::getenv("VBOX_STAND_IN_VERSION")
                               : kDefaultVersion;
};

void VmProcess::log(const std::string& text) {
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

// A listening socket on `address`:`port` (an empty address: every address); -1 with errno
// set when the port cannot be had.
int listen_on(const std::string& address, int port, bool udp) {
    int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (address.empty()) {
        where.sin_addr.s_addr = htonl(INADDR_ANY);
    } else if (inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) {
        close(fd);
        // inet_pton returns 0 for a malformed address and leaves errno alone, so a value is set
        // here for the callers that print it.
        errno = EADDRNOTAVAIL;
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        (!udp && listen(fd, 8) != 0)) {
        // close may overwrite errno, and the caller needs the reason why bind or listen failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// An empty result stands for a medium that the registry does not know; the callers then behave as
// if none were attached.
std::string medium_path(Registry& registry, const Attachment& a) {
    Medium* medium = registry.find_medium(a.medium_uuid);
    return medium ? medium->location : "";
}

// A transient shared folder may be added while the VM runs.
void VmProcess::reload_shared_folder() {
    Machine current;
    // When the settings cannot be read, the folder known so far stays in use.
    if (!load_machine_file(machine_.settings_file, current)) return;
    for (const SharedFolder& s : current.shared_folders) {
        // The first folder serves until one named "shared" turns up. After a start with a folder,
        // a reload can therefore switch only to the one named "shared".
        if (shared_path_.empty() || s.name == "shared") shared_path_ = s.host_path;
    }
}

bool VmProcess::load_machine() {
    Registry registry;
    if (!load_registry(home_, registry)) return false;
    Machine* m = registry.find_machine(uuid_);
    if (!m) return false;
    // This is a copy taken at start. Later state changes must go through record_state, which loads
    // the registry afresh; saving from this copy would undo what other commands wrote.
    machine_ = *m;
    for (const Attachment& a : machine_.attachments) {
        Controller* c = machine_.find_controller(a.controller);
        // Either the drive type or the controller's bus marks a floppy, and the first one with a
        // known medium wins. The script comes only from port 0, device 0 of the controller with
        // the fixed name below.
        if (a.type == "fdd" || (c && c->bus == "floppy")) {
            if (floppy_path_.empty()) floppy_path_ = medium_path(registry, a);
        } else if (a.controller == "Hard Disk Controller" && a.port == 0 && a.device == 0) {
            script_path_ = medium_path(registry, a);
        }
    }
    for (const SharedFolder& s : machine_.shared_folders) {
        if (shared_path_.empty() || s.name == "shared") shared_path_ = s.host_path;
    }
    log_path_ = machine_.log_folder() + "/VBox.log";
    return true;
}

void VmProcess::open_log() {
    make_directories(machine_.log_folder());
    // VirtualBox keeps three older logs: VBox.log.1 is the previous run.
    for (int n = 3; n >= 1; --n) {
        std::string older = log_path_ + "." + std::to_string(n);
        std::string newer = n == 1 ? log_path_ : log_path_ + "." + std::to_string(n - 1);
        rename(newer.c_str(), older.c_str());
    }
}

void VmProcess::log_header() {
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

void VmProcess::log_statistics() {
    // The lines go through log, so they get the same time stamps and the same splitting as other
    // lines.
    log_vm_statistics([this](const std::string& line) { log(line); }, static_cast<long long>(rx_),
                      static_cast<long long>(tx_));
}

void VmProcess::report(const std::string& state) {
    Report r;
    // The number ties the answer to its request, so handled_ must be raised before this is called,
    // as handle_control does.
    r.sequence = handled_;
    r.pid = getpid();
    r.state = state;
    r.position = position_text(position_);
    r.received = static_cast<long long>(rx_);
    r.sent = static_cast<long long>(tx_);
    r.started = started_;
    write_report(report_path(home_, uuid_), r);
}

// Runs between slices and between steps, and may not return. A stop comes before a request. The
// pause test comes last, so a pause just taken from the control file holds the guest before it
// gets any more time.
void VmProcess::service() {
    if (vm_stop_requested.load()) finish("poweroff", 0);
    // A VM whose VirtualBox home has been removed (a test's temporary directory) has no one
    // left to power it off.
    if (now_seconds() - last_home_check_ > 10) {
        last_home_check_ = now_seconds();
        if (!path_exists(registry_path(home_))) _exit(0);
    }
    // The flag is cleared before the file is read. A request that arrives during the handling sets
    // it again and is seen at the next call; clearing it afterwards would lose that request.
    if (vm_control_requested.exchange(false)) handle_control();
    if (paused_) wait_while_paused();
}

// Takes the newest request and answers it with a report. It is called from service, from the
// paused wait and from the stuck loop, so it has to cope with each of those states. Power-off and
// save end the process here.
void VmProcess::handle_control() {
    Control c;
    if (!read_control(control_path(home_, uuid_), c) || c.sequence <= handled_) return;
    handled_ = c.sequence;
    // Beyond the run word this carries the cable state and CPU cap, which count_bytes and advance
    // read from control_ from now on.
    control_ = c;
    reload_shared_folder();
    // become_stuck does not return but calls this method again from its own loop; the test of
    // stuck_ keeps that from nesting further.
    if (c.run == "stick" && !stuck_) become_stuck();
    if (c.run == "poweroff" && stuck_) {
        // The answer must go out first, since the next call ends the process. The registry is not
        // written on this path, unlike in finish.
        report("off");
        power_off_now("poweroff", 0);
    }
    if (stuck_) {
        report("stuck");
        return;
    }
    if (c.run == "poweroff") {
        if (position_.ignore_poweroff) {
            // The request still counts as handled, so the VM runs on and only a request with a
            // higher number can try again.
            log("Guest ignored the power-off request");
            report("ignored");
            return;
        }
        report("off");
        power_off_now("poweroff", 0);
    }
    if (c.run == "savestate") {
        // This report carries position_ as text, in the form that run parses from saved_position
        // on a restore. It has to be written before the process exits below.
        report("saved");
        state_change(paused_ ? "SUSPENDED" : "RUNNING", "SAVING");
        state_change("SAVING", "OFF");
        log("Console: Machine state changed to 'Saved'");
        _exit(0);
    }
    if (c.run == "pause" && !paused_) {
        paused_ = true;
        state_change("RUNNING", "SUSPENDING");
        state_change("SUSPENDING", "SUSPENDED");
        log("Console: Machine state changed to 'Paused'");
    } else if (c.run == "run" && paused_) {
        paused_ = false;
        state_change("SUSPENDED", "RESUMING");
        state_change("RESUMING", "RUNNING");
        log("Console: Machine state changed to 'Running'");
    }
    // Requests that change nothing, such as a pause while paused, are answered too, as are those
    // that only set the cable or the CPU cap.
    report(paused_ ? "paused" : "running");
}

// A paused VM blocks in sigsuspend and uses no CPU until the next request.
void VmProcess::wait_while_paused() {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGHUP);
    // Blocking closes the gap between testing the flags and going to sleep: a signal landing there
    // would otherwise be spent before sigsuspend and the VM would sleep through it. sigsuspend
    // puts the previous mask back and waits in a single step.
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    while (paused_ && !vm_stop_requested.load()) {
        if (vm_control_requested.exchange(false)) {
            // A "run" request clears paused_ in here, which ends the loop; a power-off or save
            // does not come back.
            handle_control();
            continue;
        }
        sigsuspend(&previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (vm_stop_requested.load()) finish("poweroff", 0);
}

void VmProcess::power_off_now(const std::string& state_word, int code) {
    (void)state_word;
    // Stuck is tested before paused because a VM can get stuck while it is paused, and then both
    // are set.
    state_change(stuck_ ? "GURU_MEDITATION" : paused_ ? "SUSPENDED" : "RUNNING", "POWERING_OFF");
    log_statistics();
    state_change("POWERING_OFF", "OFF");
    log("Console: Machine state changed to 'PoweredOff'");
    _exit(code);
}

// Records the machine's state under the home lock, answering requests while a command holds
// the lock. With `session_ends` the VM process lets go of the machine: its session is then
// unlocked a while later, as VirtualBox's is. False when the machine is no longer ours.
bool VmProcess::record_state(const std::string& state_word, bool session_ends) {
    // Waiting in silence could lock both sides up: a command may hold the lock while it waits for
    // this VM's report. The callback answers it, so that it can finish and let go.
    int fd = lock_home_answering(home_, uuid_, handled_, [this](const Control& c) {
        report(c.run == "poweroff" || c.run == "savestate" ? "off" : "running");
    });
    bool ours = false;
    Registry registry;
    // The registry is loaded only once the lock is held; an earlier copy could overwrite what
    // another command has just saved.
    if (load_registry(home_, registry)) {
        Machine* m = registry.find_machine(uuid_);
        // The process id shows whether the machine still belongs to this process. If not, nothing
        // is saved and the newer owner's entry stays as it is.
        ours = m && m->vm_pid == getpid();
        if (ours && session_ends) {
            registry.end_session(*m, state_word, now_seconds());
            // A session that has ended has no position to resume from, so the next start begins
            // with the first step.
            m->saved_position.clear();
        } else if (ours) {
            m->set_state(state_word, now_seconds());
        }
        if (ours) save_registry(registry);
    }
    unlock_home(fd);
    return ours;
}

// The VM ends on its own.
void VmProcess::finish(const std::string& state_word, int code) {
    // The result is not needed: the process ends even if the machine has passed to someone else.
    record_state(state_word, true);
    // Only a power-off logs the closing state changes and statistics. Other endings, such as
    // "aborted", leave a log that just breaks off.
    if (state_word == "poweroff") power_off_now(state_word, code);
    _exit(code);
}

// A guru meditation: the VM process stays, stuck, and keeps the session until it is powered
// off; it answers every other request with "stuck".
void VmProcess::become_stuck() {
    log("!!!!!!!!!! VCPU0: Guru Meditation -2701 (VERR_TRPM_PANIC)");
    state_change("RUNNING", "GURU_MEDITATION");
    log("Console: Machine state changed to 'Stuck'");
    // Set before the report and the loop below, because handle_control and power_off_now choose
    // their answer and state name by it.
    stuck_ = true;
    report("stuck");  // before waiting for the home lock, which the asking command may hold
    if (!record_state("gurumeditation", false)) _exit(1);
    // It may have got stuck while paused, with the requests' signals blocked.
    sigset_t wanted;
    sigemptyset(&wanted);
    for (int signal_number : {SIGUSR1, SIGTERM, SIGINT, SIGHUP}) sigaddset(&wanted, signal_number);
    sigprocmask(SIG_UNBLOCK, &wanted, nullptr);
    // The ways out are a power-off request inside handle_control, a stop signal, which ends the
    // session as "aborted", and the loss of the home directory.
    for (;;) {
        if (vm_stop_requested.load()) finish("aborted", 1);
        // A stuck VM whose VirtualBox home was removed (a test's temporary directory) has no
        // one left to power it off.
        if (now_seconds() - last_home_check_ > 10) {
            last_home_check_ = now_seconds();
            if (!path_exists(registry_path(home_))) _exit(1);
        }
        if (vm_control_requested.exchange(false)) {
            handle_control();
            continue;
        }
        // A request's signal cuts the pause short.
        timespec pause{0, 200 * 1000 * 1000};
        // A signal that arrives between the tests above and this call does not shorten the sleep,
        // so the short interval limits the delay to about 0.2 seconds.
        nanosleep(&pause, nullptr);
    }
}

void VmProcess::bind_forwarded_ports() {
    for (const std::string& rule : machine_.forwards) {
        std::vector<std::string> part = split_text(rule, ',');
        if (part.size() != 6) continue;
        bool udp = part[1] == "udp";
        int port = std::atoi(part[3].c_str());
        std::string shown_host = part[2].empty() ? "0.0.0.0" : part[2];
        std::string shown_guest = part[4].empty() ? "10.0.2.15" : part[4];
        std::string protocol = udp ? "UDP" : "TCP";
        int fd = listen_on(part[2], port, udp);
        if (fd < 0) {
            // VirtualBox's NAT logs the failed redirect and the machine runs on without it.
            log("NAT: failed to redirect " + protocol + " " + shown_host + ":" + part[3] + " -> " +
                shown_guest + ":" + part[5] + " (" + std::strerror(errno) + ")");
            continue;
        }
        // Nothing accepts connections on it; holding the descriptor keeps the port taken until the
        // process ends.
        listening_.push_back(fd);
        log("NAT: set redirect " + protocol + " host port " + part[3] + " => guest port " +
            part[5] + " @ " + shown_host);
    }
}

// The remote-desktop server listens on the first free port of its list ("5000,5010-5012").
void VmProcess::bind_remote_desktop() {
    if (machine_.option("vrde", "off") != "on") return;
    std::string address = machine_.option("vrdeaddress", "");
    std::vector<int> ports;
    for (const std::string& item : split_text(machine_.option("vrdeport", "3389"), ',')) {
        std::vector<std::string> range = split_text(item, '-');
        int first = std::atoi(range[0].c_str());
        int last = range.size() > 1 ? std::atoi(range[1].c_str()) : first;
        // Both ends count, so "5000,5010-5012" gives 5000, 5010, 5011 and 5012. A reversed range
        // gives no port, and the cap keeps a huge range from causing endless bind attempts. When
        // every port fails, the VM runs on without the server.
        for (int port = first; port <= last && ports.size() < 1024; ++port) ports.push_back(port);
    }
    log("VRDE: loaded version 1 of the server.");
    for (int port : ports) {
        int fd = listen_on(address, port, false);
        if (fd >= 0) {
            listening_.push_back(fd);
            log("VRDP: TCP server listening on port " + std::to_string(port) + ".");
            return;
        }
        log("VRDP: TCP server failed to listen on port " + std::to_string(port) + " (" +
            std::strerror(errno) + ").");
    }
}

void VmProcess::count_bytes(double rx, double tx) {
    // An unplugged cable carries nothing.
    if (!control_.cable) return;
    rx_ += rx;
    tx_ += tx;
}

// `seconds` is where position_.done shall end up, not an amount to add: a step of 10 restored at 4
// runs 6 more. With an infinite value it does not return. `duty` is the percentage of time spent
// computing, and the rates are bytes per guest second.
void VmProcess::advance(double seconds, double duty, double rx_rate, double tx_rate) {
    while (position_.done < seconds) {
        service();
        // Load is spread over short slices so that it looks even; an idle guest wakes less often.
        double slice = std::min(duty > 0 ? 0.1 : 0.5, seconds - position_.done);
        // The clock is read after service, so time spent paused or answering a request is not
        // charged to the step.
        double start = now_seconds();
        // For a duty of 50 and a CPU cap of 50, a slice of 0.1 gives 0.1 * 0.5 * 0.5 = 0.025
        // seconds of spinning, and the rest is slept.
        double busy = slice * duty / 100.0 * control_.cpu_cap / 100.0;
        // Spinning burns real CPU time, which sleeping would not. Both flags are watched so that a
        // request need not wait for the end of the slice.
        while (now_seconds() - start < busy && !vm_control_requested.load() &&
               !vm_stop_requested.load()) {
        }
        double rest = slice - (now_seconds() - start);
        if (rest > 0 && !vm_control_requested.load() && !vm_stop_requested.load()) {
            timespec wanted{
                static_cast<time_t>(rest),
                static_cast<long>((rest - static_cast<double>(static_cast<time_t>(rest))) * 1e9)};
            nanosleep(&wanted, nullptr);  // a request cuts it short
        }
        // Measured, not assumed: a slice cut short by a request counts only for the time it had. A
        // late wake-up is clipped to the end of the step, and a clock set back counts as zero.
        double spent = now_seconds() - start;
        if (spent < 0) spent = 0;
        if (spent > seconds - position_.done) spent = seconds - position_.done;
        position_.done += spent;
        count_bytes(rx_rate * spent, tx_rate * spent);
    }
}

// An empty result means refused, and the reason is already in the log, so callers just return. The
// path is built at each call because a request may have changed the shared folder since.
std::string VmProcess::shared_file(const std::string& relative) {
    if (shared_path_.empty()) {
        guest_log("guest: no shared folder for '" + relative + "'");
        return "";
    }
    if (!safe_guest_path(relative)) {
        guest_log("guest: '" + relative + "' is outside the shared folder");
        return "";
    }
    return shared_path_ + "/" + relative;
}

void VmProcess::write_shared(const std::string& relative, const std::string& text, bool append) {
    std::string path = shared_file(relative);
    if (path.empty()) return;
    make_directories(parent_directory(path));
    // Torn writes affect only replacement: an append stays one write, and without the setting a
    // reader sees the old or the new file, not a part.
    bool ok = append             ? append_file(path, text)
              : torn_pieces_ > 0 ? write_in_pieces(path, text)
                                 : write_file_atomic(path, text);
    if (!ok) guest_log("guest: cannot write '" + relative + "'");
}

// As a guest program without care writes: the file is cut to nothing first, then filled in
// pieces with a pause between them, so a reader may find it empty or half written.
bool VmProcess::write_in_pieces(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Rounded up so that no more than the wanted number of pieces results: 10 bytes in 3 pieces
    // give 4, 4 and 2. A text shorter than the number of pieces goes out byte by byte.
    size_t piece = std::max<size_t>(1, (text.size() + static_cast<size_t>(torn_pieces_) - 1) /
                                           static_cast<size_t>(torn_pieces_));
    bool ok = true;
    for (size_t at = 0; ok && at < text.size(); at += piece) {
        // The pause also comes before the first piece, which is what leaves the file visibly empty
        // for a while.
        sleep_for(torn_pause_);
        size_t length = std::min(piece, text.size() - at);
        ok = write(fd, text.data() + at, length) == static_cast<ssize_t>(length);
    }
    return close(fd) == 0 && ok;
}

// Runs `action` at the start of every `period` guest seconds until the step has lasted
// `seconds`; the position keeps the time done, so a restored guest goes on where it was. The
// action's own time counts: a host too slow for the rate gets fewer actions, not a longer
// step.
void VmProcess::repeat(double seconds, double period, const std::function<void()>& action) {
    while (position_.done < seconds) {
        // With a period of 1 and an action of 0.2 seconds, `done` goes from 0 to 0.2 and advance
        // fills up to 1. An action of 1.5 seconds passes the period's end, advance returns at once
        // and the next action follows.
        double period_end = std::min(seconds, position_.done + period);
        double start = now_seconds();
        action();
        position_.done = std::min(seconds, position_.done + std::max(0.0, now_seconds() - start));
        advance(period_end, 0, 0, 0);
    }
}

void VmProcess::fill_file(const std::string& relative, double megabytes, const std::string& line) {
    std::string one = line + "\n";
    // Whole lines are added until the size is reached, so the file may exceed it by less than one
    // line: 1 megabyte of 3-byte lines takes 349526 lines, or 1048578 bytes. Zero or a negative
    // size gives an empty file.
    size_t wanted = static_cast<size_t>(std::max(0.0, megabytes) * 1024 * 1024);
    std::string text;
    text.reserve(wanted + one.size());
    while (text.size() < wanted) text += one;
    write_shared(relative, text, false);
}

// In place, as a guest program that reopens its progress file each time: the file is cut to
// nothing, then written, so a reader may find it empty.
void VmProcess::rewrite_file(const std::string& relative, double per_second, double seconds,
                             const std::string& text) {
    std::string path = shared_file(relative);
    if (path.empty()) return;
    make_directories(parent_directory(path));
    // High rates are bundled because the period does not go below 0.01 seconds: 1000 per second
    // make 10 writes per period, 2 per second make one every 0.5 seconds. The tiny lower bound
    // avoids a division by zero; a rate of 0 writes once and then waits.
    double period = std::max(0.01, 1 / std::max(per_second, 1e-9));
    long writes = std::max(1L, std::lround(per_second * period));
    bool failed = false;
    repeat(seconds, period, [&] {
        char fraction[32];
        // Without a text the file holds the share of the step already done, for example "0.250000"
        // after 1 of 4 seconds.
        std::snprintf(fraction, sizeof fraction, "%.6f", position_.done / seconds);
        const std::string& content = text.empty() ? std::string(fraction) : text;
        // After a failure the step keeps its length but stops writing, and the message comes once
        // at the end instead of once per write.
        for (long i = 0; i < writes && !failed; ++i) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            failed = fd < 0 || write(fd, content.data(), content.size()) !=
                                   static_cast<ssize_t>(content.size());
            if (fd >= 0) close(fd);
        }
    });
    if (failed) guest_log("guest: cannot write '" + relative + "'");
}

// Guest log lines in batches of a tenth of a second, one append each, every line with a time
// stamp of its own (a microsecond apart) as the guest's lines have on VirtualBox.
void VmProcess::flood_log(double per_second, double seconds, const std::string& text) {
    // Same bundling with a longer least period: 1000 lines per second make batches of 100, and 5
    // per second make one line every 0.2 seconds.
    double period = std::max(0.1, 1 / std::max(per_second, 1e-9));
    long lines = std::max(1L, std::lround(per_second * period));
    long number = 0;
    repeat(seconds, period, [&] {
        double at = now_seconds() - started_;
        std::string batch;
        // `number` runs on across batches, so a reader can tell whether lines are missing. It is a
        // local of the step and starts at 0 again when the step is resumed.
        for (long i = 0; i < lines; ++i, ++number) {
            batch += elapsed_text(at + static_cast<double>(i) * 1e-6) +
                     " VMMDev: Guest Log: " + text + " " + std::to_string(number) + "\n";
        }
        // Written past log, so the split-log setting has no effect on these lines.
        append_file(log_path_, batch);
    });
}

// The guest's links are its own business: the target may be anything, outside the shared
// folder or missing; only the link itself lies inside.
void VmProcess::make_link(const std::string& relative, const std::string& target) {
    std::string path = shared_file(relative);
    if (path.empty()) return;
    make_directories(parent_directory(path));
    // symlink refuses an existing name, so an old file or link is removed first; if there is none,
    // the failure does not matter.
    unlink(path.c_str());
    if (symlink(target.c_str(), path.c_str()) != 0)
        guest_log("guest: cannot make link '" + relative + "'");
}

void VmProcess::make_files(const std::string& relative, long count, size_t bytes) {
    std::string directory = shared_file(relative);
    if (directory.empty()) return;
    make_directories(directory);
    std::string content(bytes, 'x');
    for (long i = 0; i < count; ++i) {
        // The files are named from 0 to count - 1. Appending creates a file even for 0 bytes, but
        // a file already there grows instead of being replaced. The first failure ends the step,
        // so a full disk gives one message.
        if (!append_file(directory + "/" + std::to_string(i), content)) {
            guest_log("guest: cannot write '" + relative + "/" + std::to_string(i) + "'");
            return;
        }
    }
}

// Waits up to `wait` guest seconds for the host's message flag, then takes the message.
bool VmProcess::floppy_text(double wait, std::string& text) {
    // False means that no text could be read: no floppy, or an image that could not be opened or
    // read until the time was up. `text` is then left as the caller passed it.
    if (floppy_path_.empty()) return false;
    double waited = 0;
    while (true) {
        int fd = open(floppy_path_.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            unsigned char flag = 0;
            // Once the time is up, the area is read even though the flag is not set, so the caller
            // gets whatever is there.
            if (pread(fd, &flag, 1, kFloppyHostFlag) == 1 && (flag == 1 || waited >= wait)) {
                std::string area(kFloppyArea, '\0');
                ssize_t n = pread(fd, area.data(), kFloppyArea, 0);
                // The text ends at the first zero byte. The buffer starts out as zeros, so a short
                // read ends properly too, and without a zero the whole area is taken.
                text = area.substr(0, n > 0 ? area.find('\0') : 0);
                unsigned char cleared = 0;
                // Clearing the flag marks the message as taken; otherwise the next floppy step
                // would read the same one again without waiting.
                if (flag == 1 && pwrite(fd, &cleared, 1, kFloppyHostFlag) != 1)
                    guest_log("guest: cannot clear the floppy flag");
                close(fd);
                return true;
            }
            close(fd);
        }
        if (waited >= wait) return false;
        double before = position_.done;
        // advance measures time only in position_.done, so the wait borrows it for half a second
        // and puts it back afterwards. The time waited is summed separately.
        advance(before + 0.5, 0, 0, 0);
        waited += position_.done - before;
        position_.done = before;
    }
}

int VmProcess::powerup_fails(const std::string& verr) {
    log("ERROR [COM]: aRC=NS_ERROR_FAILURE (0x80004005) "
        "aIID={872da645-4a9b-1727-bee2-5585105b9eed} "
        "aComponent={ConsoleWrap} aText={" +
        powerup_text(verr) + " (" + verr + ")}, preserve=false aResultDetail=-4009");
    log("Console: Machine state changed to 'PoweredOff'");
    log("Power up failed (vrc=" + verr + ", rc=NS_ERROR_FAILURE (0X80004005))");
    Report r;
    // report is not used because it carries no message, and here the error code has to reach the
    // reader. The returned 1 becomes the result of run.
    r.sequence = control_.sequence;
    r.pid = getpid();
    r.state = "failed";
    r.message = verr;
    r.started = started_;
    write_report(report_path(home_, uuid_), r);
    return 1;
}

// Only parsed steps arrive here, so the words that each branch reads exist and the numbers have
// the right form. Steps that merely change a setting take no guest time.
void VmProcess::execute(const GuestStep& s) {
    const std::vector<std::string>& w = s.words;
    if (s.op == "run")
        advance(std::atof(w[0].c_str()), 0, 0, 0);
    else if (s.op == "burn")
        advance(std::atof(w[0].c_str()), std::atof(w[1].c_str()), 0, 0);
    else if (s.op == "progress")
        write_shared(w[0], w[1], false);
    else if (s.op == "write")
        write_shared(w[0], words_after(s, 1) + "\n", false);
    else if (s.op == "append")
        write_shared(w[0], words_after(s, 1) + "\n", true);
    else if (s.op == "touch" || s.op == "complete")
        write_shared(w[0], "", true);
    else if (s.op == "floppy-file") {
        std::string text;
        // The result is not looked at: without a message `text` stays empty and the file is still
        // written, so its appearance shows that the wait is over.
        floppy_text(w.size() > 1 ? std::atof(w[1].c_str()) : 60, text);
        write_shared(w[0], text, false);
    } else if (s.op == "floppy-log") {
        std::string text;
        floppy_text(w.empty() ? 60 : std::atof(w[0].c_str()), text);
        for (const std::string& line : text_lines(text)) guest_log(line);
    } else if (s.op == "log")
        guest_log(s.text);
    else if (s.op == "vmlog")
        log(s.text);
    else if (s.op == "net") {
        double rx = std::atof(w[0].c_str()), tx = std::atof(w[1].c_str());
        double seconds = w.size() > 2 ? std::atof(w[2].c_str()) : 0;
        // "net 1000 500 10" spreads the traffic as 100 and 50 bytes per second. Without a
        // duration, or with 0, everything is counted at once, which also avoids dividing by zero.
        if (seconds > 0)
            advance(seconds, 0, rx / seconds, tx / seconds);
        else
            count_bytes(rx, tx);
    } else if (s.op == "poweroff") {
        log("ACPI: power off requested by the guest");
        finish("poweroff", 0);
    } else if (s.op == "crash") {
        // become_stuck does not return, so the line below sees only "aborted".
        if (w[0] == "gurumeditation") become_stuck();
        finish(w[0], 1);
    } else if (s.op == "oom")
        guest_log("EXIT_OUT_OF_MEMORY");
    else if (s.op == "ignore-poweroff")
        position_.ignore_poweroff = true;
    else if (s.op == "accept-poweroff")
        position_.ignore_poweroff = false;
    else if (s.op == "torn-writes") {
        // Zero pieces is the value for off, so a request for 0 or fewer is raised to 1, which
        // still truncates and pauses before writing.
        torn_pieces_ = w[0] == "off" ? 0 : std::max(1, std::atoi(w[0].c_str()));
        torn_pause_ = w[0] == "off" ? 0 : std::atof(w[1].c_str());
    } else if (s.op == "split-log")
        split_log_pause_ = w[0] == "off" ? -1 : std::atof(w[0].c_str());
    else if (s.op == "fill")
        fill_file(w[0], std::atof(w[1].c_str()), words_after(s, 2));
    else if (s.op == "rewrite")
        rewrite_file(w[0], std::atof(w[1].c_str()), std::atof(w[2].c_str()), words_after(s, 3));
    else if (s.op == "log-flood")
        flood_log(std::atof(w[0].c_str()), std::atof(w[1].c_str()), words_after(s, 2));
    else if (s.op == "mkdir") {
        std::string path = shared_file(w[0]);
        if (!path.empty() && !make_directories(path))
            guest_log("guest: cannot make directory '" + w[0] + "'");
    } else if (s.op == "link")
        make_link(w[0], w[1]);
    else if (s.op == "files")
        make_files(w[0], std::atol(w[1].c_str()),
                   w.size() > 2 ? static_cast<size_t>(std::atol(w[2].c_str())) : 0);
    else if (s.op == "invalid") {
        // The guest tells the problem and then idles for good without going on to the next step,
        // but it still answers requests.
        guest_log(s.text);
        advance(std::numeric_limits<double>::infinity(), 0, 0, 0);
    }
}

void VmProcess::run_steps() {
    std::string script;
    if (script_path_.empty() || !read_file(script_path_, script)) {
        // With no script the step list stays empty, so the VM idles at the end of this method like
        // a machine without a boot disk, and can still be powered off.
        guest_log("BIOS: No bootable medium found! System halted.");
    } else {
        steps_ = parse_guest_script(script);
    }
    while (position_.step < steps_.size()) {
        // Steps that take no time do not call service themselves, so without this a long run of
        // them would leave requests unanswered.
        service();
        execute(steps_[position_.step]);
        // The index moves only after the step has finished, so a save in the middle names the step
        // to resume. `done` has to return to 0 here, or the next step would start with part of its
        // time already spent.
        ++position_.step;
        position_.done = 0;
    }
    // The script is done; the guest stays up until it is powered off.
    advance(std::numeric_limits<double>::infinity(), 0, 0, 0);
}

int VmProcess::run(const std::string& powerup_failure) {
    // Installed before anything else, since the default action of these signals would end the
    // process if a request came during the start.
    install_vm_signal_handlers();
    if (!load_machine()) return 1;
    read_control(control_path(home_, uuid_), control_);
    // The request present at the start counts as the one that started this VM; the first report
    // answers it under its number.
    handled_ = control_.sequence;
    open_log();
    log_header();
    // Tested after the log has been opened, so that the error can be found in a fresh VBox.log.
    if (!powerup_failure.empty()) return powerup_fails(powerup_failure);
    bool restoring = machine_.state == "saved";
    if (restoring) {
        // Only a machine in the saved state takes over its position; any other begins at the first
        // step, whatever position is stored.
        position_ = parse_position(machine_.saved_position);
        state_change("POWERING_ON", "LOADING");
        state_change("LOADING", "RUNNING");
    } else {
        state_change("POWERING_ON", "RUNNING");
    }
    // The ports are tried before "running" is reported, so whoever waits for that report finds the
    // sockets already bound or the failures logged.
    bind_forwarded_ports();
    bind_remote_desktop();
    log("Console: Machine state changed to 'Running'");
    report("running");
    if (!restoring) guest_log("BIOS: Booting from Hard Disk...");
    std::string number = version_number(version_);
    log("VMMDev: Guest Additions information report: Version " + number + " r" +
        version_revision(version_) + " '" + number + "'");
    run_steps();
    return 0;
}

}  // namespace

int run_vm_process(const std::string& home, const std::string& uuid,
                   const std::string& powerup_failure) {
    // A real disk image boots under QEMU; a guest script runs here.
    std::string disk = powerup_failure.empty() ? real_boot_disk(home, uuid) : "";
    // A given power-up failure skips the disk lookup and leaves `disk` empty, so the failure is
    // played by VmProcess whatever disk is attached.
    if (!disk.empty()) return run_qemu_vm(home, uuid, disk);
    VmProcess vm(home, uuid);
    return vm.run(powerup_failure);
}

}  // namespace vmsteward::standin
