/*
 * Turns the text file "seed" in the home directory into registry contents, one entry per line.
 * Each line is split into words, parsed into an Entry and handed to the function for its kind,
 * which checks the values and changes the shared Registry. Lines take effect in file order, so a
 * medium that names a machine must come after that machine. Machines that should be up are only
 * collected along the way; they are started once every line has been accepted and the registry has
 * been saved.
 */
#include "tools/vboxmanage/seed.hpp"

#include <cstdlib>
#include <map>

#include "tools/vboxmanage/commands_common.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

namespace {

// Splits on spaces and tabs outside double quotes. Quotes may open in the middle of a word and are
// dropped, so disk="/a b.vdi" gives the single word disk=/a b.vdi. The flag any records that a
// word has begun even if it holds no characters yet, which is how "" yields an empty word instead
// of vanishing.
std::vector<std::string> seed_words(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) words.push_back(word);
            word.clear();
            // A # starts a comment only where a word would begin: in a#b, or inside quotes, it is
            // an ordinary character.
            any = false;
        } else if (!quoted && c == '#' && !any) {
            break;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

struct Entry {
    std::string kind, subject;
    std::map<std::string, std::string> keys;
};

// Needs at least one word, which apply_seed ensures by skipping empty lines. For the four kinds
// below, the second word becomes the subject without being checked for "="; every later word must
// contain one.
bool parse_entry(const std::vector<std::string>& words, Entry& entry) {
    entry.kind = words[0];
    size_t at = 1;
    if ((entry.kind == "machine" || entry.kind == "medium" || entry.kind == "additions" ||
         entry.kind == "version") &&
        words.size() > 1) {
        entry.subject = words[1];
        at = 2;
    }
    for (; at < words.size(); ++at) {
        size_t equals = words[at].find('=');
        if (equals == std::string::npos) return false;
        // The cut is at the first "=", so a value may itself contain more of them. When a key is
        // repeated, the last value wins.
        entry.keys[words[at].substr(0, equals)] = words[at].substr(equals + 1);
    }
    return true;
}

// The fallback applies only when the key is absent: a key written as "uuid=" returns the empty
// string.
std::string key(const Entry& entry, const std::string& name, const std::string& fallback) {
    auto it = entry.keys.find(name);
    return it == entry.keys.end() ? fallback : it->second;
}

void attach(Registry& registry, Machine& m, const std::string& path, const std::string& type,
            const std::string& controller_name, const std::string& bus) {
    if (!m.find_controller(controller_name)) {
        m.controllers.push_back({controller_name, bus, bus == "floppy" ? "I82078" : "PIIX4", true,
                                 bus == "floppy" ? 1 : 2, true});
    }
    Medium& medium = registry.open_medium(path, type == "fdd" ? "floppy" : "disk");
    int port = 0;
    for (const Attachment& a : m.attachments) {
        // Takes the port after the last listed attachment on this controller, or 0 if there is
        // none. A disk given on the machine line therefore lands on port 0, the slot
        // real_boot_disk looks at.
        if (a.controller == controller_name) port = a.port + 1;
    }
    m.attachments.push_back({controller_name, port, 0, type, medium.uuid});
}

// Builds one straight chain: each snapshot's parent is the one made just before it, and the last
// becomes current. With count 2, Snapshot 2 has Snapshot 1 as its parent and is the current one.
void add_snapshots(Machine& m, long long count, bool online) {
    for (long long i = 1; i <= count; ++i) {
        Snapshot s;
        s.uuid = new_uuid();
        s.parent = m.current_snapshot;
        s.name = "Snapshot " + std::to_string(i);
        s.time = now_seconds();
        s.online = online;
        if (online) s.position = "step=0 done=0";
        m.snapshots.push_back(s);
        m.current_snapshot = s.uuid;
    }
}

// The state and the snapshot count are checked before the first attach, because attach opens media
// in the shared registry and a refused entry should leave none behind.
bool seed_machine(Registry& registry, const Entry& e, std::vector<Machine*>& to_start,
                  std::string& error) {
    auto m = std::make_unique<Machine>();
    m->name = e.subject;
    m->uuid = normal_uuid(key(e, "uuid", new_uuid()));
    m->os_type = key(e, "ostype", "Linux26_64");
    const char* user_home = std::getenv("HOME");
    std::string base = absolute_path(
        key(e, "basefolder",
            std::string(user_home != nullptr ? user_home : "/root") + "/VirtualBox VMs"));
    m->settings_file = base + "/" + m->name + "/" + m->name + ".vbox";
    m->state_change = now_seconds();
    std::string state = key(e, "state", "poweroff");
    static const std::vector<std::string> states = {"poweroff", "running", "paused",
                                                    "aborted",  "saved",   "gurumeditation"};
    bool known = false;
    for (const std::string& s : states) known = known || s == state;
    if (!known) {
        error = "unknown state '" + state + "'";
        return false;
    }
    long long snapshots = 0;
    if (!parse_integer(key(e, "snapshots", "0"), snapshots) || snapshots < 0) {
        error = "bad snapshots count";
        return false;
    }
    if (!key(e, "disk", "").empty())
        attach(registry, *m, key(e, "disk", ""), "hdd", "Hard Disk Controller", "ide");
    if (!key(e, "floppy", "").empty())
        attach(registry, *m, key(e, "floppy", ""), "fdd", "Floppy Controller", "floppy");
    if (!key(e, "shared", "").empty())
        m->shared_folders.push_back(
            {"shared", absolute_path(key(e, "shared", "")), true, false, false});
    add_snapshots(*m, snapshots, state != "poweroff" && state != "aborted");
    if (state == "saved") m->saved_position = "step=0 done=0";
    // Running and paused are held back as poweroff here, so a machine with registered=no, which
    // returns below without being queued, is written to its file as powered off.
    m->state = state == "running" || state == "paused" ? "poweroff" : state;
    m->changed = true;
    if (key(e, "registered", "yes") == "no") {
        // Its media registry lives in its settings file only.
        registry.record_own_media(*m);
        for (const Medium& medium : m->own_media) registry.remove_medium(medium.uuid);
        save_machine_file(*m);
        return true;
    }
    if (state == "running" || state == "paused" || state == "gurumeditation") {
        m->state = state;  // the VM process comes up after the registry is saved
        // The raw pointer outlives the move below: moving the unique_ptr hands over ownership but
        // leaves the Machine at the same address.
        to_start.push_back(m.get());
    }
    registry.machines.push_back(std::move(m));
    return true;
}

bool seed_medium(Registry& registry, const Entry& e, std::string& error) {
    std::string type = key(e, "type", "disk");
    if (type != "disk" && type != "dvd" && type != "floppy") {
        error = "unknown medium type '" + type + "'";
        return false;
    }
    Medium& medium = registry.open_medium(e.subject, type);
    // Must come before the attachment is made, since that copies medium.uuid as its link to the
    // medium.
    if (!key(e, "uuid", "").empty()) medium.uuid = normal_uuid(key(e, "uuid", ""));
    medium.file_uuid = normal_uuid(key(e, "file-uuid", ""));
    std::string owner = key(e, "machine", "");
    if (owner.empty()) return true;
    Machine* m = registry.find_machine(owner);
    if (!m) {
        error = "medium for unknown machine '" + owner + "'";
        return false;
    }
    const char* device = type == "disk" ? "hdd" : type == "dvd" ? "dvddrive" : "fdd";
    std::string controller = type == "floppy" ? "Floppy Controller" : "Hard Disk Controller";
    if (!m->find_controller(controller)) {
        m->controllers.push_back({controller, type == "floppy" ? "floppy" : "ide",
                                  type == "floppy" ? "I82078" : "PIIX4", true,
                                  type == "floppy" ? 1 : 2, true});
    }
    // Disks and DVDs share one controller and so one run of ports: a dvd added to a machine that
    // was seeded with disk= gets port 1.
    int port = 0;
    for (const Attachment& a : m->attachments) {
        if (a.controller == controller) port = a.port + 1;
    }
    m->attachments.push_back({controller, port, 0, device, medium.uuid});
    m->changed = true;
    return true;
}

// Both values are checked before either is stored. A key left out resets its setting to the
// default, here yes or GenuineIntel, whereas seed_sessions keeps the current value.
bool seed_host(Registry& registry, const Entry& e, std::string& error) {
    std::string hwvirt = key(e, "hwvirt", "yes");
    std::string vendor = key(e, "vendor", "GenuineIntel");
    if ((hwvirt != "yes" && hwvirt != "no") ||
        (vendor != "GenuineIntel" && vendor != "AuthenticAMD")) {
        error = "host needs hwvirt=yes|no and vendor=GenuineIntel|AuthenticAMD";
        return false;
    }
    registry.hardware_virtualisation = hwvirt == "yes";
    registry.cpu_vendor = vendor;
    return true;
}

bool seed_sessions(Registry& registry, const Entry& e, std::string& error) {
    char* end = nullptr;
    std::string close = key(e, "close", std::to_string(registry.session_close_seconds));
    std::string hold = key(e, "hold", std::to_string(registry.lock_hold_seconds));
    double close_seconds = std::strtod(close.c_str(), &end);
    // strtod leaves end at the first character it could not use, so "5x" fails on the x. An empty
    // string would pass that test, hence the separate check. This has to be worked out before the
    // next strtod call overwrites end.
    bool ok = !close.empty() && *end == '\0' && close_seconds >= 0;
    double hold_seconds = std::strtod(hold.c_str(), &end);
    ok = ok && !hold.empty() && *end == '\0' && hold_seconds >= 0;
    if (!ok) {
        error = "sessions needs close=SECONDS and hold=SECONDS";
        return false;
    }
    registry.session_close_seconds = close_seconds;
    registry.lock_hold_seconds = hold_seconds;
    return true;
}

// The first three kinds just set a field and fall through to the final return; the others return
// their helper's result. A machine or medium without a subject matches no branch and is reported
// as an unknown entry.
bool seed_entry(Registry& registry, const Entry& e, std::vector<Machine*>& to_start,
                std::string& error) {
    if (e.kind == "extpack")
        registry.extension_pack = true;
    else if (e.kind == "additions")
        registry.additions_iso = e.subject;
    else if (e.kind == "version")
        registry.version = e.subject;
    else if (e.kind == "host")
        return seed_host(registry, e, error);
    else if (e.kind == "sessions")
        return seed_sessions(registry, e, error);
    else if (e.kind == "machine" && !e.subject.empty())
        return seed_machine(registry, e, to_start, error);
    else if (e.kind == "medium" && !e.subject.empty())
        return seed_medium(registry, e, error);
    else {
        error = "unknown entry '" + e.kind + "'";
        return false;
    }
    return true;
}

// Running and paused machines get a real VM process, as if a job had started them earlier.
void start_seeded(Registry& registry, const std::vector<Machine*>& machines) {
    for (Machine* m : machines) {
        std::string wanted = m->state, message;
        // The wanted state is kept aside and the machine set to poweroff, so that start_machine is
        // given one that is off. Paused and gurumeditation are then reached from a started machine
        // by a command to its VM process.
        m->state = "poweroff";
        if (!start_machine(registry, *m, "", message)) {
            // A failed start does not fail the seeding: the machine is marked aborted, the message
            // is dropped and the loop goes on to the next one.
            m->set_state("aborted", now_seconds());
            continue;
        }
        if (wanted == "paused" || wanted == "gurumeditation") {
            std::string state, position;
            tell_vm(registry, *m, wanted == "paused" ? "pause" : "stick", state, position);
            m->set_state(wanted, now_seconds());
        }
    }
}

}  // namespace

bool apply_seed(const std::string& home, Registry& registry, Output& out) {
    std::string text;
    // Having no readable seed file counts as success and leaves the registry as it was.
    if (!read_file(home + "/seed", text)) return true;
    std::vector<std::string> lines = text_lines(text);
    std::vector<Machine*> to_start;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::vector<std::string> words = seed_words(lines[i]);
        if (words.empty()) continue;
        Entry entry;
        // Preset for parse_entry, which reports failure without a text of its own; seed_entry
        // replaces it whenever it fails.
        std::string error = "entry needs key=value words";
        if (!parse_entry(words, entry) || !seed_entry(registry, entry, to_start, error)) {
            // NOLINTNEXTLINE(performance-inefficient-string-concatenation): once, on the way out
            out.error_lines("Seed file '" + home + "/seed' line " + std::to_string(i + 1) + ": " +
                            error);
            // Leaves before the save and the starts below, so a bad line anywhere in the file
            // means no VM process is launched.
            return false;
        }
    }
    save_registry(registry);
    start_seeded(registry, to_start);
    return true;
}

}  // namespace vmsteward::standin
