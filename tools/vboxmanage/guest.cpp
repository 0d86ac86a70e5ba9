#include "tools/vboxmanage/guest.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/model.hpp"
#include "tools/vboxmanage/text.hpp"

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
        {"diskfull", 0, 1},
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
        if (step.op == "diskfull" && !step.words.empty() && !is_number(step.words[0]))
            return "diskfull needs a number of times";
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

GuestPosition parse_position(const std::string& text) {
    GuestPosition p;
    for (const std::string& word : split_text(text, ' ')) {
        if (starts_with(word, "step="))
            p.step = static_cast<size_t>(std::strtoll(word.c_str() + 5, nullptr, 10));
        else if (starts_with(word, "done="))
            p.done = std::strtod(word.c_str() + 5, nullptr);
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

// The guest script's interpreter. It runs in slices, one poll at a time: a step that takes
// guest time does a slice of it per poll (a tenth of a second while it burns CPU, else half a
// second) and keeps its progress in the position, so that a snapshot restores the guest in
// the middle of a step.
class ScriptedEngine final : public GuestEngine {
  public:
    bool start(VmHost& host, bool& restored, std::string& failure) override;
    bool pause() override {
        paused_ = true;
        return true;
    }
    bool resume() override {
        paused_ = false;
        return true;
    }
    bool save_state(std::string& position) override {
        position = position_text(position_);
        return true;
    }
    void stop() override {}
    Ending poll(double seconds) override;
    void settings_changed(const Control&) override { reload_shared_folder(); }
    std::string position() override { return position_text(position_); }
    ByteCounts counters() override {
        return {static_cast<long long>(rx_), static_cast<long long>(tx_)};
    }
    bool accepts_power_off() override { return !position_.ignore_poweroff; }
    bool has_guest_additions() override { return true; }

  private:
    // Host side.
    void bind_forwarded_ports();
    void bind_forwarded_port(const std::string& rule);
    void bind_remote_desktop();
    void reload_shared_folder();

    // Guest.
    void wait_for_request(double seconds);
    Ending run_step(const GuestStep& step, bool entering, bool& done);
    bool advance(double seconds, double duty, double rx_rate, double tx_rate);
    double idle(double seconds);
    void count_bytes(double rx, double tx);
    std::string shared_file(const std::string& relative);
    void write_shared(const std::string& relative, const std::string& text, bool append);
    bool write_in_pieces(const std::string& path, const std::string& text);
    bool repeat(double seconds, double period, const std::function<void()>& action);
    void fill_file(const std::string& relative, double megabytes, const std::string& line);
    bool rewrite_file(const std::string& relative, double per_second, double seconds,
                      const std::string& text, bool entering);
    bool flood_log(double per_second, double seconds, const std::string& text, bool entering);
    void make_link(const std::string& relative, const std::string& target);
    void make_files(const std::string& relative, long count, size_t bytes);
    bool floppy_text(double wait, bool entering, std::string& text);

    VmHost* host_ = nullptr;
    std::string script_path_, shared_path_, floppy_path_;
    std::vector<GuestStep> steps_;
    bool bootable_ = false;
    GuestPosition position_;
    bool entered_ = false;     // the current step has begun (its first slice is done)
    long disk_full_hits_ = 0;  // times the current diskfull step paused the machine
    bool paused_ = false;
    // A step's own progress besides the position: the guest seconds a floppy step waited, the
    // end of a repeating step's period (negative: its action is due), the file a rewrite
    // writes and whether a write failed, the number of the next flood line.
    double floppy_waited_ = 0;
    double period_end_ = -1;
    std::string step_path_;
    bool step_failed_ = false;
    long flood_number_ = 0;
    // Guest writes that are not atomic (truncate, then `torn_pieces_` pieces with a pause).
    int torn_pieces_ = 0;
    double torn_pause_ = 0;
    std::vector<int> listening_;  // the bound NAT and remote-desktop sockets
    double rx_ = 0, tx_ = 0;
};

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

bool ScriptedEngine::start(VmHost& host, bool& restored, std::string& failure) {
    host_ = &host;
    const Machine& machine = host.machine();
    Registry registry;
    if (!load_registry(host.home(), registry)) {
        failure = "VERR_FILE_NOT_FOUND";
        return false;
    }
    for (const Attachment& a : machine.attachments) {
        const Controller* c = machine.find_controller(a.controller);
        if (a.type == "fdd" || (c && c->bus == "floppy")) {
            if (floppy_path_.empty()) floppy_path_ = medium_path(registry, a);
        } else if (a.controller == "Hard Disk Controller" && a.port == 0 && a.device == 0) {
            script_path_ = medium_path(registry, a);
        }
    }
    for (const SharedFolder& s : machine.shared_folders) {
        if (shared_path_.empty() || s.name == "shared") shared_path_ = s.host_path;
    }
    std::string script;
    bootable_ = !script_path_.empty() && read_file(script_path_, script);
    if (bootable_) steps_ = parse_guest_script(script);
    restored = machine.state == "saved";
    if (restored) position_ = parse_position(machine.saved_position);
    bind_forwarded_ports();
    bind_remote_desktop();
    return true;
}

// A transient shared folder may be added while the VM runs.
void ScriptedEngine::reload_shared_folder() {
    Machine current;
    if (!load_machine_file(host_->machine().settings_file, current)) return;
    for (const SharedFolder& s : current.shared_folders) {
        if (shared_path_.empty() || s.name == "shared") shared_path_ = s.host_path;
    }
}

void ScriptedEngine::bind_forwarded_ports() {
    for (const std::string& rule : host_->machine().forwards) bind_forwarded_port(rule);
}

void ScriptedEngine::bind_forwarded_port(const std::string& rule) {
    std::vector<std::string> part = split_text(rule, ',');
    if (part.size() != 6) return;
    bool udp = part[1] == "udp";
    int port = static_cast<int>(std::strtol(part[3].c_str(), nullptr, 10));
    std::string shown_host = part[2].empty() ? "0.0.0.0" : part[2];
    std::string shown_guest = part[4].empty() ? "10.0.2.15" : part[4];
    std::string protocol = udp ? "UDP" : "TCP";
    int fd = listen_on(part[2], port, udp);
    if (fd < 0) {
        // VirtualBox's NAT logs the failed redirect and the machine runs on without it.
        host_->log("NAT: failed to redirect " + protocol + " " + shown_host + ":" + part[3] +
                   " -> " + shown_guest + ":" + part[5] + " (" + std::strerror(errno) + ")");
        return;
    }
    listening_.push_back(fd);
    host_->log("NAT: set redirect " + protocol + " host port " + part[3] + " => guest port " +
               part[5] + " @ " + shown_host);
}

// The remote-desktop server listens on the first free port of its list ("5000,5010-5012").
void ScriptedEngine::bind_remote_desktop() {
    const Machine& machine = host_->machine();
    if (machine.option("vrde", "off") != "on") return;
    std::string address = machine.option("vrdeaddress", "");
    std::vector<int> ports;
    for (const std::string& item : split_text(machine.option("vrdeport", "3389"), ',')) {
        std::vector<std::string> range = split_text(item, '-');
        int first = static_cast<int>(std::strtol(range[0].c_str(), nullptr, 10));
        int last =
            range.size() > 1 ? static_cast<int>(std::strtol(range[1].c_str(), nullptr, 10)) : first;
        for (int port = first; port <= last && ports.size() < 1024; ++port) ports.push_back(port);
    }
    host_->log("VRDE: loaded version 1 of the server.");
    for (int port : ports) {
        int fd = listen_on(address, port, false);
        if (fd >= 0) {
            listening_.push_back(fd);
            host_->log("VRDP: TCP server listening on port " + std::to_string(port) + ".");
            return;
        }
        host_->log("VRDP: TCP server failed to listen on port " + std::to_string(port) + " (" +
                   std::strerror(errno) + ").");
    }
}

// A paused VM waits in ppoll with the requests' signals blocked up to then, so a request that
// arrives just before the wait still ends it; it uses no CPU meanwhile.
void ScriptedEngine::wait_for_request(double seconds) {
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int signal_number : kVmRequestSignals) sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    if (!vm_request_pending()) {
        timespec timeout{static_cast<time_t>(seconds),
                         static_cast<long>((seconds - std::floor(seconds)) * 1e9)};
        ppoll(nullptr, 0, &timeout, &previous);
    }
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

Ending ScriptedEngine::poll(double seconds) {
    if (paused_) {
        wait_for_request(seconds);
        return Ending::none;
    }
    if (position_.step >= steps_.size()) {
        // No bootable medium, or the script is done: the guest stays up until powered off.
        if (!bootable_ && !entered_)
            host_->guest_log("BIOS: No bootable medium found! System halted.");
        entered_ = true;
        advance(std::numeric_limits<double>::infinity(), 0, 0, 0);
        return Ending::none;
    }
    bool entering = !entered_, done = false;
    entered_ = true;
    Ending ending = run_step(steps_[position_.step], entering, done);
    if (done) {
        ++position_.step;
        position_.done = 0;
        entered_ = false;
    }
    return ending;
}

void ScriptedEngine::count_bytes(double rx, double tx) {
    // An unplugged cable carries nothing.
    if (!host_->control().cable) return;
    rx_ += rx;
    tx_ += tx;
}

// One slice of a step that lasts `seconds` guest seconds, busy for `duty` percent of it
// (times the CPU cap); true when the step has lasted that long. A request cuts the slice
// short.
bool ScriptedEngine::advance(double seconds, double duty, double rx_rate, double tx_rate) {
    if (position_.done >= seconds) return true;
    double slice = std::min(duty > 0 ? 0.1 : 0.5, seconds - position_.done);
    double start = now_seconds();
    double busy = slice * duty / 100.0 * host_->control().cpu_cap / 100.0;
    while (now_seconds() - start < busy && !vm_request_pending()) {
    }
    double rest = slice - (now_seconds() - start);
    if (rest > 0 && !vm_request_pending()) {
        timespec wanted{
            static_cast<time_t>(rest),
            static_cast<long>((rest - static_cast<double>(static_cast<time_t>(rest))) * 1e9)};
        nanosleep(&wanted, nullptr);  // a request cuts it short
    }
    double spent = std::clamp(now_seconds() - start, 0.0, seconds - position_.done);
    position_.done += spent;
    // The adapter's bandwidth group caps what it carries each way.
    double limit = static_cast<double>(host_->control().network_limit);
    if (limit > 0) {
        rx_rate = std::min(rx_rate, limit);
        tx_rate = std::min(tx_rate, limit);
    }
    count_bytes(rx_rate * spent, tx_rate * spent);
    return position_.done >= seconds;
}

// A slice of idling that does not count as the step's time; the guest seconds it took.
double ScriptedEngine::idle(double seconds) {
    double before = position_.done;
    advance(before + seconds, 0, 0, 0);
    double spent = position_.done - before;
    position_.done = before;
    return spent;
}

std::string ScriptedEngine::shared_file(const std::string& relative) {
    if (shared_path_.empty()) {
        host_->guest_log("guest: no shared folder for '" + relative + "'");
        return "";
    }
    if (!safe_guest_path(relative)) {
        host_->guest_log("guest: '" + relative + "' is outside the shared folder");
        return "";
    }
    return shared_path_ + "/" + relative;
}

void ScriptedEngine::write_shared(const std::string& relative, const std::string& text,
                                  bool append) {
    std::string path = shared_file(relative);
    if (path.empty()) return;
    make_directories(parent_directory(path));
    bool ok = append             ? append_file(path, text)
              : torn_pieces_ > 0 ? write_in_pieces(path, text)
                                 : write_file_atomic(path, text);
    if (!ok) host_->guest_log("guest: cannot write '" + relative + "'");
}

// As a guest program without care writes: the file is cut to nothing first, then filled in
// pieces with a pause between them, so a reader may find it empty or half written.
bool ScriptedEngine::write_in_pieces(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t piece = std::max<size_t>(1, (text.size() + static_cast<size_t>(torn_pieces_) - 1) /
                                           static_cast<size_t>(torn_pieces_));
    bool ok = true;
    for (size_t at = 0; ok && at < text.size(); at += piece) {
        sleep_for(torn_pause_);
        size_t length = std::min(piece, text.size() - at);
        ok = write(fd, text.data() + at, length) == static_cast<ssize_t>(length);
    }
    return close(fd) == 0 && ok;
}

// Runs `action` at the start of every `period` guest seconds until the step has lasted
// `seconds`; the position keeps the time done, so a restored guest goes on where it was. The
// action's own time counts: a host too slow for the rate gets fewer actions, not a longer
// step. One slice per call; true when the step is done.
bool ScriptedEngine::repeat(double seconds, double period, const std::function<void()>& action) {
    if (position_.done >= seconds) return true;
    if (period_end_ < 0) {
        period_end_ = std::min(seconds, position_.done + period);
        double start = now_seconds();
        action();
        position_.done = std::min(seconds, position_.done + std::max(0.0, now_seconds() - start));
    }
    if (advance(period_end_, 0, 0, 0)) period_end_ = -1;
    return position_.done >= seconds;
}

void ScriptedEngine::fill_file(const std::string& relative, double megabytes,
                               const std::string& line) {
    std::string one = line + "\n";
    size_t wanted = static_cast<size_t>(std::max(0.0, megabytes) * 1024 * 1024);
    std::string text;
    text.reserve(wanted + one.size());
    while (text.size() < wanted) text += one;
    write_shared(relative, text, false);
}

// In place, as a guest program that reopens its progress file each time: the file is cut to
// nothing, then written, so a reader may find it empty.
bool ScriptedEngine::rewrite_file(const std::string& relative, double per_second, double seconds,
                                  const std::string& text, bool entering) {
    if (entering) {
        step_failed_ = false;
        step_path_ = shared_file(relative);
        if (!step_path_.empty()) make_directories(parent_directory(step_path_));
    }
    const std::string& path = step_path_;
    if (path.empty()) return true;
    double period = std::max(0.01, 1 / std::max(per_second, 1e-9));
    long writes = std::max(1L, std::lround(per_second * period));
    bool done = repeat(seconds, period, [&] {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, "%.6f", position_.done / seconds);
        const std::string& content = text.empty() ? std::string(fraction) : text;
        for (long i = 0; i < writes && !step_failed_; ++i) {
            int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            step_failed_ = fd < 0 || write(fd, content.data(), content.size()) !=
                                         static_cast<ssize_t>(content.size());
            if (fd >= 0) close(fd);
        }
    });
    if (done && step_failed_) host_->guest_log("guest: cannot write '" + relative + "'");
    return done;
}

// Guest log lines in batches of a tenth of a second, one append each, every line with a time
// stamp of its own (a microsecond apart) as the guest's lines have on VirtualBox.
bool ScriptedEngine::flood_log(double per_second, double seconds, const std::string& text,
                               bool entering) {
    if (entering) flood_number_ = 0;
    double period = std::max(0.1, 1 / std::max(per_second, 1e-9));
    long lines = std::max(1L, std::lround(per_second * period));
    return repeat(seconds, period, [&] {
        std::vector<std::string> batch;
        for (long i = 0; i < lines; ++i, ++flood_number_)
            batch.push_back(text + " " + std::to_string(flood_number_));
        host_->guest_log_batch(batch);
    });
}

// The guest's links are its own business: the target may be anything, outside the shared
// folder or missing; only the link itself lies inside.
void ScriptedEngine::make_link(const std::string& relative, const std::string& target) {
    std::string path = shared_file(relative);
    if (path.empty()) return;
    make_directories(parent_directory(path));
    unlink(path.c_str());
    if (symlink(target.c_str(), path.c_str()) != 0)
        host_->guest_log("guest: cannot make link '" + relative + "'");
}

void ScriptedEngine::make_files(const std::string& relative, long count, size_t bytes) {
    std::string directory = shared_file(relative);
    if (directory.empty()) return;
    make_directories(directory);
    std::string content(bytes, 'x');
    for (long i = 0; i < count; ++i) {
        if (!append_file(directory + "/" + std::to_string(i), content)) {
            host_->guest_log("guest: cannot write '" + relative + "/" + std::to_string(i) + "'");
            return;
        }
    }
}

// Waits up to `wait` guest seconds for the host's message flag, then takes the message (once
// the wait is over, whatever the area holds). One look per call: true when the step is done,
// with the text (empty when there is no floppy).
bool ScriptedEngine::floppy_text(double wait, bool entering, std::string& text) {
    if (entering) floppy_waited_ = 0;
    if (floppy_path_.empty()) return true;
    int fd = open(floppy_path_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
        unsigned char flag = 0;
        if (pread(fd, &flag, 1, kFloppyHostFlag) == 1 && (flag == 1 || floppy_waited_ >= wait)) {
            std::string area(kFloppyArea, '\0');
            ssize_t n = pread(fd, area.data(), kFloppyArea, 0);
            text = area.substr(0, n > 0 ? area.find('\0') : 0);
            unsigned char cleared = 0;
            if (flag == 1 && pwrite(fd, &cleared, 1, kFloppyHostFlag) != 1)
                host_->guest_log("guest: cannot clear the floppy flag");
            close(fd);
            return true;
        }
        close(fd);
    }
    if (floppy_waited_ >= wait) return true;
    floppy_waited_ += idle(0.5);
    return false;
}

Ending ScriptedEngine::run_step(const GuestStep& s, bool entering, bool& done) {
    const std::vector<std::string>& w = s.words;
    done = true;
    if (s.op == "run")
        done = advance(std::strtod(w[0].c_str(), nullptr), 0, 0, 0);
    else if (s.op == "burn")
        done =
            advance(std::strtod(w[0].c_str(), nullptr), std::strtod(w[1].c_str(), nullptr), 0, 0);
    else if (s.op == "progress")
        write_shared(w[0], w[1], false);
    else if (s.op == "write")
        write_shared(w[0], words_after(s, 1) + "\n", false);
    else if (s.op == "append")
        write_shared(w[0], words_after(s, 1) + "\n", true);
    else if (s.op == "touch" || s.op == "complete")
        write_shared(w[0], "", true);
    else if (s.op == "floppy-file" || s.op == "floppy-log") {
        bool to_file = s.op == "floppy-file";
        size_t wait_word = to_file ? 1 : 0;
        double wait = w.size() > wait_word ? std::strtod(w[wait_word].c_str(), nullptr) : 60;
        std::string text;
        done = floppy_text(wait, entering, text);
        if (done && to_file) write_shared(w[0], text, false);
        if (done && !to_file) {
            for (const std::string& line : text_lines(text)) host_->guest_log(line);
        }
    } else if (s.op == "log")
        host_->guest_log(s.text);
    else if (s.op == "vmlog")
        host_->log(s.text);
    else if (s.op == "net") {
        double rx = std::strtod(w[0].c_str(), nullptr), tx = std::strtod(w[1].c_str(), nullptr);
        double seconds = w.size() > 2 ? std::strtod(w[2].c_str(), nullptr) : 0;
        // Under a bandwidth limit the bytes take the time the limit gives them.
        double limit = static_cast<double>(host_->control().network_limit);
        if (seconds <= 0 && limit > 0) seconds = std::max(rx, tx) / limit;
        if (seconds > 0)
            done = advance(seconds, 0, rx / seconds, tx / seconds);
        else
            count_bytes(rx, tx);
    } else if (s.op == "poweroff") {
        host_->log("ACPI: power off requested by the guest");
        done = false;
        return Ending::powered_off;
    } else if (s.op == "crash") {
        done = false;  // a stuck guest stays at the step that crashed it
        return w[0] == "gurumeditation" ? Ending::stuck : Ending::crashed;
    } else if (s.op == "oom")
        host_->guest_log("EXIT_OUT_OF_MEMORY");
    else if (s.op == "diskfull") {
        // Each resume writes again and finds the disk still full, until the last time.
        if (entering) disk_full_hits_ = 0;
        long times = w.empty() ? 1 : std::atol(w[0].c_str());
        if (disk_full_hits_ < times) {
            ++disk_full_hits_;
            done = false;
            return Ending::disk_full;
        }
    } else if (s.op == "ignore-poweroff")
        position_.ignore_poweroff = true;
    else if (s.op == "accept-poweroff")
        position_.ignore_poweroff = false;
    else if (s.op == "torn-writes") {
        torn_pieces_ = w[0] == "off"
                           ? 0
                           : std::max(1, static_cast<int>(std::strtol(w[0].c_str(), nullptr, 10)));
        torn_pause_ = w[0] == "off" ? 0 : std::strtod(w[1].c_str(), nullptr);
    } else if (s.op == "split-log")
        host_->split_log_lines(w[0] == "off" ? -1 : std::strtod(w[0].c_str(), nullptr));
    else if (s.op == "fill")
        fill_file(w[0], std::strtod(w[1].c_str(), nullptr), words_after(s, 2));
    else if (s.op == "rewrite")
        done = rewrite_file(w[0], std::strtod(w[1].c_str(), nullptr),
                            std::strtod(w[2].c_str(), nullptr), words_after(s, 3), entering);
    else if (s.op == "log-flood")
        done = flood_log(std::strtod(w[0].c_str(), nullptr), std::strtod(w[1].c_str(), nullptr),
                         words_after(s, 2), entering);
    else if (s.op == "mkdir") {
        std::string path = shared_file(w[0]);
        if (!path.empty() && !make_directories(path))
            host_->guest_log("guest: cannot make directory '" + w[0] + "'");
    } else if (s.op == "link")
        make_link(w[0], w[1]);
    else if (s.op == "files")
        make_files(w[0], std::strtol(w[1].c_str(), nullptr, 10),
                   w.size() > 2 ? static_cast<size_t>(std::strtol(w[2].c_str(), nullptr, 10)) : 0);
    else if (s.op == "invalid") {
        // The guest halts here.
        if (entering) host_->guest_log(s.text);
        done = advance(std::numeric_limits<double>::infinity(), 0, 0, 0);
    }
    return Ending::none;
}

}  // namespace

std::unique_ptr<GuestEngine> make_scripted_engine() {
    return std::make_unique<ScriptedEngine>();
}

}  // namespace vmsteward::standin
