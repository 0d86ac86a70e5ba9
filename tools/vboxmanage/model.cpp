/*
 * Loads, searches, changes and saves the machines and media of a home directory, kept as text
 * files with a header line and one record per line. load_registry reads the registry file and,
 * through it, the settings file of each listed machine. save_registry writes the machines whose
 * changed flag is set, then the registry if its text differs, so code that edits a Machine
 * directly must set that flag as set_state does. HomeLock and try_lock_home lock one file in the
 * home so that processes take turns; loading and saving do not take that lock themselves.
 */
#include "tools/vboxmanage/model.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

namespace {

// The loaders compare the first line of a file with these texts as a whole, so changing one makes
// the files already written unreadable.
const char* const kMachineHeader = "vboxmanage-stand-in machine settings 1";
const char* const kRegistryHeader = "vboxmanage-stand-in registry 1";

std::string flag(bool value) {
    return value ? "on" : "off";
}
std::string number(long long value) {
    return std::to_string(value);
}
// std::to_string writes six decimals, so times are kept to the microsecond: 1.5 becomes
// "1.500000".
std::string time_field(double value) {
    return std::to_string(value);
}

long long to_number(const std::string& text) {
    long long value = 0;
    parse_integer(text, value);
    return value;
}

// A field past the end reads as empty, so a shorter record still loads; its missing flags then
// read as off.
std::string field(const std::vector<std::string>& fields, size_t index) {
    return index < fields.size() ? fields[index] : "";
}

void add_line(std::string& out, const std::vector<std::string>& fields) {
    out += join_fields(fields) + "\n";
}

// Applies one record to the machine; `f` must not be empty. List records append, so the machine
// should start out fresh, and a record with an unknown key is ignored.
void read_machine_line(const std::vector<std::string>& f, Machine& m) {
    const std::string& key = f[0];
    if (key == "uuid")
        m.uuid = field(f, 1);
    else if (key == "name")
        m.name = field(f, 1);
    else if (key == "ostype")
        m.os_type = field(f, 1);
    else if (key == "state") {
        m.state = field(f, 1);
        m.state_change = std::strtod(field(f, 2).c_str(), nullptr);
    } else if (key == "pid")
        m.vm_pid = static_cast<int>(to_number(field(f, 1)));
    else if (key == "session")
        m.session_pid = static_cast<int>(to_number(field(f, 1)));
    else if (key == "unlocked")
        m.unlocked_at = std::strtod(field(f, 1).c_str(), nullptr);
    else if (key == "saved")
        m.saved_position = field(f, 1);
    else if (key == "cpucap")
        m.cpu_cap = static_cast<int>(to_number(field(f, 1)));
    else if (key == "option")
        m.options[field(f, 1)] = field(f, 2);
    else if (key == "forward")
        m.forwards.push_back(field(f, 1));
    else if (key == "controller") {
        // The field positions here and in the other list records must match the order in which
        // machine_text writes them.
        m.controllers.push_back({field(f, 1), field(f, 2), field(f, 3), field(f, 4) == "on",
                                 static_cast<int>(to_number(field(f, 5))), field(f, 6) == "on"});
    } else if (key == "attach") {
        m.attachments.push_back({field(f, 1), static_cast<int>(to_number(field(f, 2))),
                                 static_cast<int>(to_number(field(f, 3))), field(f, 4),
                                 field(f, 5)});
    } else if (key == "bwgroup") {
        m.bandwidth_groups.push_back({field(f, 1), field(f, 2), to_number(field(f, 3))});
    } else if (key == "sharedfolder") {
        m.shared_folders.push_back({field(f, 1), field(f, 2), field(f, 3) == "on",
                                    field(f, 4) == "on", field(f, 5) == "on"});
    } else if (key == "snapshot") {
        Snapshot s;
        s.uuid = field(f, 1);
        s.parent = field(f, 2);
        s.name = field(f, 3);
        // The description comes after the position in the record, hence field 7 before field 4
        // here.
        s.description = field(f, 7);
        s.time = std::strtod(field(f, 4).c_str(), nullptr);
        s.online = field(f, 5) == "on";
        s.position = field(f, 6);
        // A record without this last field keeps the cap that a new Snapshot starts with.
        if (!field(f, 8).empty()) s.cpu_cap = static_cast<int>(to_number(field(f, 8)));
        m.snapshots.push_back(s);
    } else if (key == "snapshot-option" && !m.snapshots.empty()) {
        // The record names no snapshot: it belongs to the one read last, and is dropped if there
        // is none yet.
        m.snapshots.back().options[field(f, 1)] = field(f, 2);
    } else if (key == "snapshot-forward" && !m.snapshots.empty()) {
        m.snapshots.back().forwards.push_back(field(f, 1));
    } else if (key == "current")
        m.current_snapshot = field(f, 1);
    else if (key == "medium")
        m.own_media.push_back({field(f, 1), field(f, 2), field(f, 3), field(f, 4)});
}

}  // namespace

std::string Machine::folder() const {
    return parent_directory(settings_file);
}

// An option that is set to an empty text returns that text, not the fallback.
std::string Machine::option(const std::string& name, const std::string& fallback) const {
    auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
}

const Controller* Machine::find_controller(const std::string& name) const {
    for (const Controller& controller : controllers) {
        if (controller.name == name) return &controller;
    }
    return nullptr;
}

const BandwidthGroup* Machine::adapter_group() const {
    std::string name = option("nicbandwidthgroup1", "");
    for (const BandwidthGroup& g : bandwidth_groups) {
        // Without the check for an empty name, a machine with no group set would match a group
        // whose name is empty.
        if (!name.empty() && g.name == name) return &g;
    }
    return nullptr;
}

Controller* Machine::find_controller(const std::string& name) {
    // std::as_const selects the const overload; without it this method would call itself forever.
    // Casting the const away is allowed because this object is not const here.
    return const_cast<Controller*>(std::as_const(*this).find_controller(name));
}

// Tries the uuid on all snapshots before any name, so a uuid wins over a snapshot named like it.
// Among equal names the first in the list wins. The pointer leads into `snapshots` and must not be
// kept when that list changes.
Snapshot* Machine::find_snapshot(const std::string& name_or_uuid) {
    for (Snapshot& snapshot : snapshots) {
        if (snapshot.uuid == normal_uuid(name_or_uuid)) return &snapshot;
    }
    for (Snapshot& snapshot : snapshots) {
        if (snapshot.name == name_or_uuid) return &snapshot;
    }
    return nullptr;
}

// Compares the text exactly, without normal_uuid, so `id` must be spelled as it is stored.
const Snapshot* Machine::find_snapshot_by_uuid(const std::string& id) const {
    for (const Snapshot& snapshot : snapshots) {
        if (snapshot.uuid == id) return &snapshot;
    }
    return nullptr;
}

// Uses the shared clock because end_session may have set the time in another process, whose fake
// clock would differ.
bool Machine::unlocking() const {
    return shared_seconds() < unlocked_at;
}

void Machine::set_state(const std::string& word, double when) {
    // Setting the same word again keeps the old time, so state_change stays the moment the state
    // was entered.
    if (state != word) state_change = when;
    bool stays_live = word == "running" || word == "paused";
    // This must be asked before `state` is replaced below, since it looks for the step out of a
    // live state. Going from "running" to "paused" keeps the transient folders.
    if (is_live() && !stays_live) {
        // Transient shared folders belong to the session and end with it.
        std::vector<SharedFolder> kept;
        for (const SharedFolder& folder : shared_folders) {
            if (!folder.transient) kept.push_back(folder);
        }
        shared_folders = kept;
    }
    state = word;
    changed = true;
}

// The counterpart of read_machine_line: a new field needs a place in both, at the same position.
// Some records are left out when their value is empty or zero. The path of the settings file is
// not written; load_machine_file fills it in from where it read.
std::string machine_text(const Machine& m) {
    std::string out = std::string(kMachineHeader) + "\n";
    add_line(out, {"uuid", m.uuid});
    add_line(out, {"name", m.name});
    add_line(out, {"ostype", m.os_type});
    add_line(out, {"state", m.state, time_field(m.state_change)});
    add_line(out, {"pid", number(m.vm_pid)});
    if (m.session_pid > 0) add_line(out, {"session", number(m.session_pid)});
    if (m.unlocked_at > 0) add_line(out, {"unlocked", time_field(m.unlocked_at)});
    if (!m.saved_position.empty()) add_line(out, {"saved", m.saved_position});
    add_line(out, {"cpucap", number(m.cpu_cap)});
    for (const auto& [name, value] : m.options) add_line(out, {"option", name, value});
    for (const std::string& rule : m.forwards) add_line(out, {"forward", rule});
    for (const Controller& c : m.controllers) {
        add_line(out, {"controller", c.name, c.bus, c.model, flag(c.host_io_cache),
                       number(c.port_count), flag(c.bootable)});
    }
    for (const Attachment& a : m.attachments) {
        add_line(out,
                 {"attach", a.controller, number(a.port), number(a.device), a.type, a.medium_uuid});
    }
    for (const BandwidthGroup& g : m.bandwidth_groups) {
        add_line(out, {"bwgroup", g.name, g.type, number(g.limit)});
    }
    for (const SharedFolder& s : m.shared_folders) {
        add_line(out, {"sharedfolder", s.name, s.host_path, flag(s.writable), flag(s.automount),
                       flag(s.transient)});
    }
    for (const Snapshot& s : m.snapshots) {
        add_line(out, {"snapshot", s.uuid, s.parent, s.name, time_field(s.time), flag(s.online),
                       s.position, s.description, number(s.cpu_cap)});
        // These must follow their own snapshot's record before the next one starts, because the
        // reader attaches them to the last snapshot it saw.
        for (const auto& [name, value] : s.options) add_line(out, {"snapshot-option", name, value});
        for (const std::string& rule : s.forwards) add_line(out, {"snapshot-forward", rule});
    }
    if (!m.current_snapshot.empty()) add_line(out, {"current", m.current_snapshot});
    for (const Medium& medium : m.own_media) {
        add_line(out, {"medium", medium.uuid, medium.type, medium.location, medium.file_uuid});
    }
    return out;
}

// Fills the machine as it goes, so after a false result it may hold part of the text and should be
// thrown away. A text without a uuid or a name is refused at the end.
bool parse_machine_text(const std::string& text, Machine& machine) {
    std::vector<std::string> lines = text_lines(text);
    if (lines.empty() || lines[0] != kMachineHeader) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields = split_fields(lines[i]);
        if (!fields.empty()) read_machine_line(fields, machine);
    }
    return !machine.uuid.empty() && !machine.name.empty();
}

bool load_machine_file(const std::string& path, Machine& machine) {
    std::string text;
    if (!read_file(path, text) || !parse_machine_text(text, machine)) return false;
    machine.settings_file = path;
    return true;
}

// Creates the machine's folder first, since a new machine may not have one. The result is that of
// writing the settings themselves.
bool save_machine_file(const Machine& machine) {
    make_directories(machine.folder());
    std::string previous;
    // VirtualBox keeps the settings as they were before the last save beside the file.
    if (read_file(machine.settings_file, previous)) {
        write_file_atomic(machine.settings_file + "-prev", previous);
    }
    return write_file_atomic(machine.settings_file, machine_text(machine));
}

// Looks for a uuid among all machines before it tries names. The registry owns the machine
// returned; the pointer survives additions to the list, as each machine is allocated on its own,
// but not its unregistering.
Machine* Registry::find_machine(const std::string& name_or_uuid) {
    std::string id = normal_uuid(name_or_uuid);
    for (auto& machine : machines) {
        if (machine->uuid == id) return machine.get();
    }
    for (auto& machine : machines) {
        if (machine->name == name_or_uuid) return machine.get();
    }
    return nullptr;
}

// A plain text comparison: the path must be spelled as the registry holds it.
Machine* Registry::find_machine_by_file(const std::string& settings_file) {
    for (auto& machine : machines) {
        if (machine->settings_file == settings_file) return machine.get();
    }
    return nullptr;
}

const Registry::Inaccessible* Registry::find_inaccessible(const std::string& uuid) const {
    std::string id = normal_uuid(uuid);
    for (const Inaccessible& entry : inaccessible) {
        // An entry may have been registered without a uuid; skipping it keeps an id that comes out
        // empty from matching.
        if (!entry.uuid.empty() && entry.uuid == id) return &entry;
    }
    return nullptr;
}

// Tries the uuid first, then the location made absolute, so a relative path finds a medium stored
// by its full path. Don't keep the pointer across an addition to or a removal from `media`.
Medium* Registry::find_medium(const std::string& location_or_uuid) {
    std::string id = normal_uuid(location_or_uuid);
    for (Medium& medium : media) {
        if (medium.uuid == id) return &medium;
    }
    std::string location = absolute_path(location_or_uuid);
    for (Medium& medium : media) {
        if (medium.location == location) return &medium;
    }
    return nullptr;
}

Medium& Registry::open_medium(const std::string& location, const std::string& type) {
    // A known medium is returned as it is, and `type` is not compared with its own.
    if (Medium* known = find_medium(location)) return *known;
    media.push_back({new_uuid(), type, absolute_path(location), ""});
    changed = true;
    return media.back();
}

// Attachments that name the medium are left alone; users_of tells which machines still have it. An
// unknown uuid changes nothing.
void Registry::remove_medium(const std::string& uuid) {
    for (size_t i = 0; i < media.size(); ++i) {
        if (media[i].uuid == uuid) {
            media.erase(media.begin() + static_cast<long>(i));
            changed = true;
            return;
        }
    }
}

std::vector<Machine*> Registry::users_of(const std::string& medium_uuid) {
    std::vector<Machine*> users;
    for (auto& machine : machines) {
        for (const Attachment& attachment : machine->attachments) {
            if (attachment.medium_uuid == medium_uuid) {
                users.push_back(machine.get());
                // One match is enough: a machine that has the medium attached twice is listed
                // once.
                break;
            }
        }
    }
    return users;
}

// Finds the machine by its address, and erasing the entry destroys it, so no pointer to it may be
// used afterwards. Its settings file stays on disk.
void Registry::unregister(const Machine* machine) {
    for (size_t i = 0; i < machines.size(); ++i) {
        if (machines[i].get() == machine) {
            machines.erase(machines.begin() + static_cast<long>(i));
            changed = true;
            return;
        }
    }
}

void Registry::unregister_inaccessible(const std::string& uuid) {
    // Compares exactly, unlike find_inaccessible, which normalises the id first.
    std::erase_if(inaccessible, [&](const Inaccessible& entry) { return entry.uuid == uuid; });
    changed = true;
}

void Registry::end_session(Machine& machine, const std::string& state_word, double now) {
    machine.set_state(state_word, now);
    machine.vm_pid = 0;
    // The closing time is given in fake seconds but kept on the shared clock, so it is divided by
    // the rate: 2 seconds at "x50" last 0.04 shared seconds. The state change keeps the caller's
    // `now` instead.
    machine.unlocked_at = shared_seconds() + session_close_seconds / clock_rate();
}

// Rebuilds the list from the attachments, so a detached medium drops out and the settings file can
// describe its media without the registry. A medium attached twice is listed twice, which
// adopt_own_media evens out.
void Registry::record_own_media(Machine& machine) {
    machine.own_media.clear();
    for (const Attachment& attachment : machine.attachments) {
        if (Medium* medium = find_medium(attachment.medium_uuid))
            machine.own_media.push_back(*medium);
    }
}

void Registry::adopt_own_media(const Machine& machine) {
    for (const Medium& medium : machine.own_media) {
        // A medium already known by its uuid or by its location is not added, so the registry's
        // own entry wins.
        if (!find_medium(medium.uuid) && !find_medium(medium.location)) {
            media.push_back(medium);
            changed = true;
        }
    }
}

std::string registry_path(const std::string& home) {
    return home + "/VirtualBox.registry";
}

bool load_registry(const std::string& home, Registry& registry) {
    // Set before anything can fail, so that a registry whose file does not exist yet can still be
    // saved to this home.
    registry.home = home;
    std::string text;
    if (!read_file(registry_path(home), text)) return false;
    std::vector<std::string> lines = text_lines(text);
    if (lines.empty() || lines[0] != kRegistryHeader) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> f = split_fields(lines[i]);
        if (f.empty()) continue;
        if (f[0] == "machine") {
            auto machine = std::make_unique<Machine>();
            std::string uuid = field(f, 2);
            // A settings file replaced by another machine's (a createvm at the same path) no
            // longer describes the registered machine.
            if (load_machine_file(field(f, 1), *machine) &&
                (uuid.empty() || machine->uuid == uuid)) {
                registry.machines.push_back(std::move(machine));
            } else {
                // Kept rather than dropped: save_registry writes the entry back, so a later load
                // finds the machine again once its settings file can be read and matches.
                registry.inaccessible.push_back({field(f, 1), uuid});
            }
        } else if (f[0] == "medium") {
            registry.media.push_back({field(f, 1), field(f, 2), field(f, 3), field(f, 4)});
        } else if (f[0] == "extpack") {
            registry.extension_pack = field(f, 1) == "on";
        } else if (f[0] == "additions") {
            registry.additions_iso = field(f, 1);
        } else if (f[0] == "version") {
            registry.version = field(f, 1);
        } else if (f[0] == "host") {
            registry.hardware_virtualisation = field(f, 1) == "hwvirt";
            registry.cpu_vendor = field(f, 2);
        } else if (f[0] == "sessions") {
            registry.session_close_seconds = std::strtod(field(f, 1).c_str(), nullptr);
            registry.lock_hold_seconds = std::strtod(field(f, 2).c_str(), nullptr);
        }
    }
    return true;
}

// Saves the changed machines first, then the registry that lists them. False means that at least
// one write failed; the others were still tried.
bool save_registry(Registry& registry) {
    bool ok = true;
    for (auto& machine : registry.machines) {
        if (!machine->changed) continue;
        // Must come before the save, as machine_text writes the own_media list filled here.
        registry.record_own_media(*machine);
        // The save stands left of &&, so it runs even after an earlier machine failed.
        ok = save_machine_file(*machine) && ok;
        machine->changed = false;
    }
    std::string out = std::string(kRegistryHeader) + "\n";
    for (auto& machine : registry.machines) {
        add_line(out, {"machine", machine->settings_file, machine->uuid});
    }
    for (const Registry::Inaccessible& entry : registry.inaccessible) {
        // Written under the same key as the readable machines; the next load decides anew which of
        // the two lists an entry joins.
        add_line(out, {"machine", entry.settings_file, entry.uuid});
    }
    for (const Medium& m : registry.media) {
        add_line(out, {"medium", m.uuid, m.type, m.location, m.file_uuid});
    }
    add_line(out, {"extpack", flag(registry.extension_pack)});
    add_line(out, {"additions", registry.additions_iso});
    if (!registry.version.empty()) add_line(out, {"version", registry.version});
    add_line(out, {"host", registry.hardware_virtualisation ? "hwvirt" : "nohwvirt",
                   registry.cpu_vendor});
    add_line(out, {"sessions", std::to_string(registry.session_close_seconds),
                   std::to_string(registry.lock_hold_seconds)});
    std::string old;
    // The texts are compared instead of relying on registry.changed, so a call that altered
    // nothing leaves the file untouched.
    if (!read_file(registry_path(registry.home), old) || old != out) {
        ok = write_file_atomic(registry_path(registry.home), out) && ok;
    }
    registry.changed = false;
    return ok;
}

namespace {

// Reads the clock that libfaketime speeds up, so the waits in lock_waits are in that clock's
// seconds.
double clock_seconds() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

// Takes the lock, waiting while another call holds it; a wait is noted in <home>/lock_waits.
bool take_home_lock(int fd, const std::string& home) {
    // Trying without blocking first tells a free lock from a contended one, so a call that did not
    // wait leaves no line in the log.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    double start = clock_seconds();
    while (flock(fd, LOCK_EX) != 0) {
        // A signal can interrupt the blocking call; that is tried again, while another error gives
        // up.
        if (errno != EINTR) return false;
    }
    // Held now, so the line cannot interleave with another call's.
    append_file(home + "/lock_waits", std::to_string(clock_seconds() - start) + "\n");
    return true;
}

}  // namespace

HomeLock::HomeLock(const std::string& home) : home_(home) {
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, which would hold
    // the lock for as long as that program ran.
    fd_ = open((home + "/.vboxmanage.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0 && !take_home_lock(fd_, home_)) {
        close(fd_);
        // With -1 the other methods do nothing, so an object that failed to get the lock can still
        // be used and destroyed.
        fd_ = -1;
    }
}

// Keeps the file open so that relock can use it again. Others may change the registry in between,
// so what was loaded before may be out of date after relock.
void HomeLock::unlock() {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
}

void HomeLock::relock() {
    if (fd_ >= 0) take_home_lock(fd_, home_);
}

HomeLock::~HomeLock() {
    // Closing the descriptor gives up the lock. The file itself stays, so that later calls lock
    // the same one.
    if (fd_ >= 0) close(fd_);
}

// Never waits for the lock. Returns a descriptor that holds it and must go to unlock_home, -1 when
// the lock was not obtained, or -2 when the file cannot be opened. An flock belongs to the opened
// file, so a HomeLock held by this same process also leads to -1.
int try_lock_home(const std::string& home) {
    int fd = open((home + "/.vboxmanage.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -2;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    close(fd);
    return -1;
}

void unlock_home(int fd) {
    // Ignores the negative results of try_lock_home, so they can be passed on unchecked.
    if (fd >= 0) close(fd);
}

}  // namespace vmsteward::standin
