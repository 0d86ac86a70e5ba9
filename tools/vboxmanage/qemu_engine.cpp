#include "tools/vboxmanage/qemu_engine.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/model.hpp"
#include "tools/vboxmanage/text.hpp"
#include "tools/vboxmanage/vm_process.hpp"

extern char** environ;

namespace vmsteward::standin {

// Accepts two shapes: a VDI by its signature, or a raw image whose first 512 bytes end in the boot
// sector mark 0x55 0xaa. A file that cannot be opened counts as no image.
bool is_real_disk_image(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[512];
    ssize_t n = pread(fd, head, sizeof head, 0);
    close(fd);
    // The signature's four bytes end at 0x44; a shorter read would leave them uninitialised in the
    // buffer.
    if (n < 0x44) return false;
    // A VDI's header signature 0xbeda107f, little-endian at offset 0x40.
    if (head[0x40] == 0x7f && head[0x41] == 0x10 && head[0x42] == 0xda && head[0x43] == 0xbe)
        return true;
    return n == 512 && head[510] == 0x55 && head[511] == 0xaa;
}

// Gives the image path only for the disk at port 0, device 0 of the controller with this exact
// name. An unknown machine, an unregistered medium or a file without a known signature gives an
// empty string.
std::string real_boot_disk(const std::string& home, const std::string& uuid) {
    Registry registry;
    if (!load_registry(home, registry)) return "";
    Machine* m = registry.find_machine(uuid);
    if (!m) return "";
    for (const Attachment& a : m->attachments) {
        if (a.controller != "Hard Disk Controller" || a.port != 0 || a.device != 0) continue;
        Medium* medium = registry.find_medium(a.medium_uuid);
        if (medium && is_real_disk_image(medium->location)) return medium->location;
    }
    return "";
}

namespace {

// The real clock, past any clock the caller runs on (libfaketime wraps the library calls,
// not the system calls): QEMU and the guest run in real time, so waits for them are real.
double real_now() {
    timespec now{};
    // The monotonic clock does not jump when the host's time is set, so the difference of two
    // readings is a true duration; a single reading is no calendar time.
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void real_sleep(double seconds) {
    // Splits into whole seconds and nanoseconds: 0.2 becomes 0 s and about 200000000 ns. A sleep
    // that a signal cuts short is not resumed.
    timespec wanted{
        static_cast<time_t>(seconds),
        static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
    syscall(SYS_nanosleep, &wanted, nullptr);
}

// The guest's network card, so that the byte counters can tell sent frames from received ones.
const char* const kGuestMac = "52:54:00:12:34:56";
// Must spell the same address as kGuestMac: QEMU gets the text, count_bytes compares these bytes.
// If they differ, the guest's own frames count as received.
const unsigned char kGuestMacBytes[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// QEMU's option syntax: a comma inside a value is written twice.
std::string option_value(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        // Without the doubling, a path such as a,b.img would end at the comma and QEMU would read
        // b.img as another option.
        if (c == ',') out += ',';
    }
    return out;
}

// Tests the characters, not whether the address is well formed. An empty text passes, which a
// forwarding rule uses when it names no address; "::1" or a host name does not.
bool plain_address(const std::string& text) {
    return text.find_first_not_of("0123456789.") == std::string::npos;
}

// The value of a JSON string member `"name": "value"` in one QMP message; empty when absent.
std::string json_member(const std::string& message, const std::string& name) {
    // Expects exactly one blank after the colon and takes the first match at whatever depth, so
    // {"return": {"status": "paused"}} gives paused for status. Escapes in the value are not
    // decoded, and a member that is not a string counts as absent.
    std::string key = "\"" + name + "\": \"";
    size_t at = message.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    size_t end = message.find('"', at);
    return end == std::string::npos ? "" : message.substr(at, end - at);
}

// The environment of QEMU and qemu-img: the real clock, whatever clock the caller runs on.
std::vector<std::string> real_clock_environment() {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        // The whole LD_PRELOAD entry goes, so other libraries preloaded through it are not passed
        // on either.
        if (starts_with(entry, "LD_PRELOAD=") || starts_with(entry, "FAKETIME") ||
            starts_with(entry, "DONT_FAKE_MONOTONIC="))
            continue;
        out.push_back(entry);
    }
    return out;
}

// Forks and executes the argument vector (no shell) with `keep` descriptors moved to 3, 4, ...
// and standard error on `error_file`; the child dies with its parent. Returns the pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<int>& keep,
            const std::string& error_file) {
    std::vector<std::string> env = real_clock_environment();
    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = open("/dev/null", O_RDWR);
    int error = open(error_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Moved above every target first, so that no kept descriptor is overwritten.
    std::vector<int> high;
    high.reserve(keep.size());
    for (int fd : keep) high.push_back(fcntl(fd, F_DUPFD, 100));
    dup2(null, 0);
    dup2(null, 1);
    dup2(error >= 0 ? error : null, 2);
    for (size_t i = 0; i < high.size(); ++i) dup2(high[i], static_cast<int>(3 + i));
    for (int fd = static_cast<int>(3 + high.size()); fd < 1024; ++fd) close(fd);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
}

// True only for a normal exit with code 0; death by a signal counts as failure. The caller blocks
// until the tool ends, so requests wait meanwhile.
bool run_tool(const std::vector<std::string>& argv, const std::string& error_file) {
    pid_t pid = spawn(argv, {}, error_file);
    if (pid < 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class QemuEngine final : public GuestEngine {
  public:
    explicit QemuEngine(std::string disk) : image_(std::move(disk)) {}
    ~QemuEngine() override { stop_qemu(); }
    bool start(VmHost& host, bool& restored, std::string& failure) override;
    bool pause() override;
    bool resume() override;
    bool save_state(std::string& position) override;
    void stop() override { stop_qemu(); }
    Ending poll(double seconds) override;
    void settings_changed(const Control& before) override;
    std::string position() override { return "qemu"; }
    ByteCounts counters() override {
        count_bytes();
        return {received_, sent_};
    }

  private:
    void log(const std::string& text) { host_->log(text); }
    void guest_output(const std::string& bytes);
    bool boot(bool& restored);
    bool set_link(bool up);

    // QEMU.
    bool prepare_disk(bool restoring);
    std::vector<std::string> qemu_command(bool restoring);
    bool start_qemu(bool restoring);
    bool qmp(const std::string& command, std::string& reply, int fd_to_pass = -1);
    bool qmp_ok(const std::string& command) {
        std::string reply;
        return qmp(command, reply) && reply.find("\"return\"") != std::string::npos;
    }
    void read_qmp(int timeout_ms);
    void on_message(const std::string& message);
    std::string status();
    bool wait_status(const std::vector<std::string>& wanted, std::string& seen);
    bool load_state(const std::string& state_file);
    void remove_unused_states(const std::string& keep);
    void stop_qemu();
    void count_bytes();

    VmHost* host_ = nullptr;
    std::string image_;
    std::string dir_, disk_, pcap_;
    pid_t qemu_ = -1;
    int qmp_fd_ = -1, serial_fd_ = -1;
    std::string qmp_buffer_, serial_buffer_;
    std::vector<std::string> replies_;
    std::string shutdown_reason_;
    bool paused_ = false;
    long long received_ = 0, sent_ = 0;
    long pcap_offset_ = 24;  // past the file header
};

// Each line the guest writes on its serial port is a guest log line; terminal control
// sequences and carriage returns are dropped.
void QemuEngine::guest_output(const std::string& bytes) {
    serial_buffer_ += bytes;
    size_t end;
    while ((end = serial_buffer_.find('\n')) != std::string::npos) {
        std::string line, raw = serial_buffer_.substr(0, end);
        serial_buffer_.erase(0, end + 1);
        for (size_t i = 0; i < raw.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(raw[i]);
            if (c == 0x1b) {  // ESC [ ... letter
                while (i + 1 < raw.size() && !std::isalpha(static_cast<unsigned char>(raw[i + 1])))
                    ++i;
                ++i;
            } else if (c >= 0x20 || c == '\t') {
                line += static_cast<char>(c);
            }
        }
        line = trim(line);
        if (!line.empty()) host_->guest_log(line);
    }
}

// The job's image is never written: the machine runs on a qcow2 copy (QEMU cannot save the
// state of a machine whose disk is a VDI). A restored machine runs on its snapshot's copy.
bool QemuEngine::prepare_disk(bool restoring) {
    if (restoring) return true;
    unlink(disk_.c_str());
    return run_tool({"qemu-img", "convert", "-O", "qcow2", image_, disk_}, dir_ + "/qemu.log");
}

std::vector<std::string> QemuEngine::qemu_command(bool restoring) {
    const char* binary = std::getenv("VBOX_STAND_IN_QEMU");
    const char* accel = std::getenv("VBOX_STAND_IN_QEMU_ACCEL");
    std::vector<std::string> c = {
        binary && *binary ? binary : "qemu-system-x86_64",
        "-nodefaults",
        "-no-user-config",
        "-display",
        "none",
        "-no-reboot",
        "-S",
        "-accel",
        accel && *accel ? accel : "tcg",
        "-m",
        host_->machine().option("memory", "128"),
        "-smp",
        host_->machine().option("cpus", "1"),
        "-chardev",
        "socket,id=qmp,fd=3",
        "-mon",
        "chardev=qmp,mode=control",
        "-chardev",
        "socket,id=guestlog,fd=4",
        "-serial",
        "chardev:guestlog",
        "-drive",
        "file=" + option_value(disk_) + ",if=ide,index=0,media=disk,format=qcow2"};
    Registry registry;
    load_registry(host_->home(), registry);
    for (const Attachment& a : host_->machine().attachments) {
        const Controller* controller = host_->machine().find_controller(a.controller);
        Medium* medium = registry.find_medium(a.medium_uuid);
        if (medium && (a.type == "fdd" || (controller && controller->bus == "floppy"))) {
            c.insert(c.end(), {"-drive", "file=" + option_value(medium->location) +
                                             ",if=floppy,index=0,format=raw"});
        }
    }
    int n = 0;
    for (const SharedFolder& s : host_->machine().shared_folders) {
        std::string id = "share" + std::to_string(n++);
        c.insert(c.end(),
                 {"-fsdev",
                  "local,id=" + id + ",path=" + option_value(s.host_path) + ",security_model=none" +
                      (s.writable ? "" : ",readonly=on"),
                  "-device", "virtio-9p-pci,fsdev=" + id + ",mount_tag=" + option_value(s.name)});
    }
    std::string net = "user,id=net0";
    for (const std::string& rule : host_->machine().forwards) {
        std::vector<std::string> part = split_text(rule, ',');
        long long host_port = 0, guest_port = 0;
        if (part.size() != 6 || (part[1] != "tcp" && part[1] != "udp") || !plain_address(part[2]) ||
            !plain_address(part[4]) || !parse_integer(part[3], host_port) ||
            !parse_integer(part[5], guest_port)) {
            log("NAT: rule '" + rule + "' not used by this engine");
            continue;
        }
        net +=
            ",hostfwd=" + part[1] + ":" + part[2] + ":" + part[3] + "-" + part[4] + ":" + part[5];
        log("NAT: set redirect " + std::string(part[1] == "udp" ? "UDP" : "TCP") + " host port " +
            part[3] + " => guest port " + part[5] + " @ " +
            (part[2].empty() ? "0.0.0.0" : part[2]));
    }
    c.insert(c.end(), {"-netdev", net, "-device", std::string("e1000,netdev=net0,mac=") + kGuestMac,
                       "-object",
                       "filter-dump,id=count0,netdev=net0,maxlen=64,file=" + option_value(pcap_)});
    if (restoring) c.insert(c.end(), {"-incoming", "defer"});
    return c;
}

bool QemuEngine::start_qemu(bool restoring) {
    int qmp_pair[2], serial_pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, qmp_pair) != 0) return false;
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, serial_pair) != 0) return false;
    unlink(pcap_.c_str());
    qemu_ = spawn(qemu_command(restoring), {qmp_pair[1], serial_pair[1]}, dir_ + "/qemu.log");
    close(qmp_pair[1]);
    close(serial_pair[1]);
    qmp_fd_ = qmp_pair[0];
    serial_fd_ = serial_pair[0];
    if (qemu_ < 0) return false;
    std::string reply;
    // The greeting comes first, then the answer to the capabilities negotiation.
    return qmp("{\"execute\": \"qmp_capabilities\"}", reply) &&
           reply.find("\"return\"") != std::string::npos;
}

// Sends one command (with a descriptor for "getfd") and waits for its answer; events read on
// the way are handled. False when QEMU is gone or does not answer in time.
bool QemuEngine::qmp(const std::string& command, std::string& reply, int fd_to_pass) {
    std::string text = command + "\n";
    msghdr message{};
    iovec part{const_cast<char*>(text.data()), text.size()};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd_to_pass >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &fd_to_pass, sizeof(int));
    }
    if (sendmsg(qmp_fd_, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return false;
    for (int waited = 0; waited < 300; ++waited) {
        if (!replies_.empty()) {
            reply = replies_.front();
            replies_.erase(replies_.begin());
            return true;
        }
        read_qmp(100);
        if (qmp_fd_ < 0) return false;
    }
    return false;
}

void QemuEngine::read_qmp(int timeout_ms) {
    pollfd fds[2] = {{qmp_fd_, POLLIN, 0}, {serial_fd_, POLLIN, 0}};
    sigset_t open_mask;
    sigemptyset(&open_mask);
    timespec timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    if (ppoll(fds, 2, &timeout, &open_mask) <= 0) return;
    char bytes[4096];
    if (fds[1].revents) {
        ssize_t n = read(serial_fd_, bytes, sizeof bytes);
        if (n > 0) guest_output(std::string(bytes, static_cast<size_t>(n)));
    }
    if (fds[0].revents) {
        ssize_t n = read(qmp_fd_, bytes, sizeof bytes);
        if (n <= 0) {
            close(qmp_fd_);
            qmp_fd_ = -1;
            return;
        }
        qmp_buffer_.append(bytes, static_cast<size_t>(n));
        size_t end;
        while ((end = qmp_buffer_.find('\n')) != std::string::npos) {
            std::string line = qmp_buffer_.substr(0, end);
            qmp_buffer_.erase(0, end + 1);
            on_message(line);
        }
    }
}

void QemuEngine::on_message(const std::string& message) {
    std::string event = json_member(message, "event");
    if (event == "SHUTDOWN") {
        shutdown_reason_ = json_member(message, "reason");
    } else if (event == "GUEST_PANICKED") {
        shutdown_reason_ = "guest-panic";
    } else if (event.empty() && message.find("\"QMP\"") == std::string::npos) {
        replies_.push_back(message);
    }
}

std::string QemuEngine::status() {
    std::string reply;
    if (!qmp("{\"execute\": \"query-status\"}", reply)) return "";
    return json_member(reply, "status");
}

bool QemuEngine::wait_status(const std::vector<std::string>& wanted, std::string& seen) {
    for (int attempt = 0; attempt < 600; ++attempt) {
        seen = status();
        if (seen.empty()) return false;
        for (const std::string& w : wanted) {
            if (seen == w) return true;
        }
        read_qmp(50);
    }
    return false;
}

bool QemuEngine::load_state(const std::string& state_file) {
    int fd = open(state_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string reply;
    bool ok =
        qmp("{\"execute\": \"getfd\", \"arguments\": {\"fdname\": \"restore\"}}", reply, fd) &&
        reply.find("\"return\"") != std::string::npos &&
        qmp_ok(
            "{\"execute\": \"migrate-incoming\", \"arguments\": {\"uri\": "
            "\"fd:restore\"}}");
    close(fd);
    std::string seen;
    return ok && wait_status({"paused"}, seen);
}

// Saves the device state (QMP stop, migrate to a descriptor of the state file) and a copy of
// the disk; the guest then goes on as before. QEMU refuses while the guest has a 9p export
// mounted, so the save is tried again for a few seconds. `position` names the saved files.
bool QemuEngine::save_state(std::string& position) {
    static int saves = 0;
    std::string name = std::to_string(getpid()) + "-" + std::to_string(++saves);
    std::string state_file = dir_ + "/state-" + name, disk_copy = dir_ + "/disk-" + name;
    bool saved = false;
    double give_up = real_now() + 5;
    for (int attempt = 0; !saved && (attempt == 0 || real_now() < give_up); ++attempt) {
        if (attempt > 0) real_sleep(0.2);
        if (!paused_ && !qmp_ok("{\"execute\": \"stop\"}")) return false;
        int fd = open(state_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::string reply, seen;
        if (fd >= 0 &&
            qmp("{\"execute\": \"getfd\", \"arguments\": {\"fdname\": \"snapshot\"}}", reply, fd) &&
            reply.find("\"return\"") != std::string::npos) {
            if (qmp("{\"execute\": \"migrate\", \"arguments\": {\"uri\": \"fd:snapshot\"}}",
                    reply) &&
                reply.find("\"return\"") != std::string::npos) {
                for (int poll_count = 0; poll_count < 600; ++poll_count) {
                    std::string state;
                    if (!qmp("{\"execute\": \"query-migrate\"}", state)) break;
                    seen = json_member(state, "status");
                    if (seen == "completed" || seen == "failed" || seen == "cancelled") break;
                    read_qmp(50);
                }
                saved = seen == "completed";
                if (!saved) log("Snapshot: the migration ended " + seen);
            } else {
                qmp_ok("{\"execute\": \"closefd\", \"arguments\": {\"fdname\": \"snapshot\"}}");
                if (attempt == 0) log("Snapshot: " + json_member(reply, "desc") + "; trying again");
            }
        } else {
            log("Snapshot: the state file could not be passed to QEMU");
        }
        if (fd >= 0) close(fd);
        // Copied while the guest stands still, after the migration flushed the disk.
        if (saved) saved = run_tool({"cp", "--", disk_, disk_copy}, dir_ + "/qemu.log");
        if (!paused_ && !qmp_ok("{\"execute\": \"cont\"}")) return false;
    }
    if (!saved) {
        unlink(state_file.c_str());
        unlink(disk_copy.c_str());
        log("Snapshot: the device state could not be saved");
        return false;
    }
    position = "qemu:" + name;
    remove_unused_states(name);
    return true;
}

// Saved states of snapshots that are gone (a job keeps deleting its older checkpoints) are
// removed, so a long job does not fill the disk with them.
void QemuEngine::remove_unused_states(const std::string& keep) {
    Machine current;
    if (!load_machine_file(host_->machine().settings_file, current)) return;
    std::vector<std::string> used = {keep};
    for (const Snapshot& s : current.snapshots) {
        if (starts_with(s.position, "qemu:")) used.push_back(s.position.substr(5));
    }
    if (starts_with(current.saved_position, "qemu:"))
        used.push_back(current.saved_position.substr(5));
    DIR* folder = opendir(dir_.c_str());
    if (!folder) return;
    std::vector<std::string> unused;
    while (dirent* entry = readdir(folder)) {
        std::string file = entry->d_name;
        std::string name = starts_with(file, "state-") || starts_with(file, "disk-")
                               ? file.substr(file.find('-') + 1)
                               : "";
        if (!name.empty() && std::find(used.begin(), used.end(), name) == used.end())
            unused.push_back(dir_ + "/" + file);
    }
    closedir(folder);
    for (const std::string& path : unused) unlink(path.c_str());
}

void QemuEngine::stop_qemu() {
    if (qemu_ <= 0) return;
    qmp_ok("{\"execute\": \"quit\"}");
    for (int waited = 0; waited < 100; ++waited) {
        if (waitpid(qemu_, nullptr, WNOHANG) == qemu_) {
            qemu_ = -1;
            return;
        }
        usleep(50000);
    }
    kill(qemu_, SIGKILL);
    waitpid(qemu_, nullptr, 0);
    qemu_ = -1;
}

// Frame bytes from the packet dump (whole frame lengths, though only 64 bytes of each are
// kept): frames from the guest's address were sent, every other one received.
void QemuEngine::count_bytes() {
    int fd = open(pcap_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char record[16 + 64];
    for (;;) {
        ssize_t n = pread(fd, record, 16, pcap_offset_);
        if (n != 16) break;
        uint32_t captured, length;
        std::memcpy(&captured, record + 8, 4);
        std::memcpy(&length, record + 12, 4);
        if (captured > 64 ||
            pread(fd, record + 16, captured, pcap_offset_ + 16) != static_cast<ssize_t>(captured))
            break;
        pcap_offset_ += 16 + static_cast<long>(captured);
        bool from_guest = captured >= 12 && std::memcmp(record + 16 + 6, kGuestMacBytes, 6) == 0;
        (from_guest ? sent_ : received_) += length;
    }
    close(fd);
}

bool QemuEngine::set_link(bool up) {
    return qmp_ok(std::string("{\"execute\": \"set_link\", \"arguments\": {\"name\": \"net0\", "
                              "\"up\": ") +
                  (up ? "true" : "false") + "}}");
}

void QemuEngine::settings_changed(const Control& before) {
    bool cable = host_->control().cable;
    if (cable == before.cable) return;
    set_link(cable);
    log(std::string("E1000#0: link ") + (cable ? "up" : "down"));
}

bool QemuEngine::pause() {
    if (paused_ || !qmp_ok("{\"execute\": \"stop\"}")) return false;
    paused_ = true;
    return true;
}

bool QemuEngine::resume() {
    if (!paused_ || !qmp_ok("{\"execute\": \"cont\"}")) return false;
    paused_ = false;
    return true;
}

// QEMU and the guest start in real time, off the caller's clock; a machine in the saved state
// goes on from its saved device state and disk when they are still there.
bool QemuEngine::boot(bool& restored) {
    const Machine& machine = host_->machine();
    dir_ = host_->home() + "/run/qemu/" + host_->uuid();
    make_directories(dir_);
    disk_ = dir_ + "/disk.qcow2";
    pcap_ = dir_ + "/net.pcap";
    std::string saved = machine.state == "saved" ? machine.saved_position : "";
    std::string name = starts_with(saved, "qemu:") ? saved.substr(5) : "";
    restored = !name.empty() && path_exists(dir_ + "/state-" + name) &&
               run_tool({"cp", "--", dir_ + "/disk-" + name, disk_}, dir_ + "/qemu.log");
    if (!saved.empty() && !restored) log("Saved state '" + saved + "' not found: booting");
    if (!prepare_disk(restored) || !start_qemu(restored) ||
        (restored && !load_state(dir_ + "/state-" + name)))
        return false;
    if (!host_->control().cable) set_link(false);
    return qmp_ok("{\"execute\": \"cont\"}");
}

bool QemuEngine::start(VmHost& host, bool& restored, std::string& failure) {
    host_ = &host;
    // Requests arrive only while the engine waits (ppoll), never inside a QMP exchange.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal_number : kVmRequestSignals) sigaddset(&blocked, signal_number);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    if (boot(restored)) return true;
    log("Power up failed: QEMU did not start (see " + dir_ + "/qemu.log)");
    failure = "VERR_VM_DRIVER_NOT_ACCESSIBLE";
    return false;
}

// The machine ends on its own when the guest powers off (or QEMU is stopped from outside), or
// when it resets or panics, which this engine counts as an abort.
Ending QemuEngine::poll(double seconds) {
    read_qmp(static_cast<int>(std::min(0.5, seconds) * 1000));
    int status = 0;
    if (qmp_fd_ >= 0 && waitpid(qemu_, &status, WNOHANG) != qemu_) return Ending::none;
    if (qmp_fd_ >= 0) qemu_ = -1;
    if (shutdown_reason_ == "guest-shutdown") {
        log("ACPI: power off requested by the guest");
        return Ending::powered_off;
    }
    log("QEMU ended (" + (shutdown_reason_.empty() ? "no reason" : shutdown_reason_) + ")");
    return Ending::aborted;
}

}  // namespace

std::unique_ptr<GuestEngine> make_qemu_engine(const std::string& disk) {
    return std::make_unique<QemuEngine>(disk);
}

}  // namespace vmsteward::standin
