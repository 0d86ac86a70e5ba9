// snapshot: taking, listing, restoring and deleting snapshots.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tools/vboxmanage/commands_common.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"
#include "tools/vboxmanage/vm_link.hpp"

namespace vmsteward::standin {

namespace {

// Walks the flat snapshot list as a tree, printing each snapshot and then its children through
// recursion. The indent is three spaces per level, starting at three for a root, so a child gets
// six. An asterisk marks the current snapshot.
void list_tree(Handler& h, const Machine& m, const std::string& parent, int depth) {
    for (const Snapshot& s : m.snapshots) {
        if (s.parent != parent) continue;
        std::string indent(3 * static_cast<size_t>(depth + 1), ' ');
        h.out.out(indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                  (s.uuid == m.current_snapshot ? " *" : "") + "\n");
        if (!s.description.empty()) h.out.out(indent + "Description:\n" + s.description + "\n");
        list_tree(h, m, s.uuid, depth + 1);
    }
}

int no_snapshots(Handler& h) {
    h.out.out("This machine does not have any snapshots\n");
    // Having no snapshots is told on the normal output, not as an API error, yet the exit status
    // is failure, so scripts must not take the status alone as a sign of a broken machine.
    return kExitFailure;
}

int snapshot_not_found(Handler& h, const std::string& name) {
    return h.out.api_error(
        "Could not find a snapshot named '" + name + "'", codes::object_not_found, "MachineWrap",
        "IMachine",
        context_text("FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 470,
                     "VBoxManageSnapshot.cpp"));
}

int take_snapshot(Handler& h, Machine& m) {
    static const OptionTable table = {{"--description"}, {}, 1};
    ParsedOptions parsed;
    // Parsing starts at index 3, after the command word, the machine and the verb.
    if (int status = parse_options(h, 3, table, parsed)) return status;
    if (parsed.positionals.empty()) return h.syntax("Missing snapshot name");
    std::string name = parsed.positionals[0], description = parsed.value("--description");
    // The snapshot is built up in a local variable and joins the machine only at the end, so an
    // early return leaves the machine's snapshot list untouched. It copies the CPU cap, options
    // and forwards, which restore_snapshot later puts back.
    Snapshot s;
    s.uuid = new_uuid();
    s.parent = m.current_snapshot;
    s.name = name;
    s.description = description;
    s.time = now_seconds();
    s.cpu_cap = m.cpu_cap;
    s.options = m.options;
    s.forwards = m.forwards;
    // A guru meditation leaves no state that could be saved.
    if (m.state == "gurumeditation") {
        return h.out.api_error("Invalid machine state: Stuck", codes::invalid_vm_state,
                               "SessionMachine", "IMachine",
                               context_text("TakeSnapshot(Bstr(pszName).raw(), "
                                            "Bstr(pszDescription).raw(), fPause, "
                                            "bstrSnapshotId.asOutParam(), pProgress.asOutParam())",
                                            610, "VBoxManageSnapshot.cpp"));
    }
    if (m.is_live()) {
        std::string state;
        // Only a live machine with a process behind it is asked for its position, which tell_vm
        // writes into s.position. If it does not answer, the take ends here.
        if (m.vm_pid > 0 && !tell_vm(h.registry, m, "snapshot", state, s.position)) {
            return vm_unreachable(h, m);
        }
        s.online = true;
        // A live machine that gave no position is recorded as being at the very start, so an
        // online snapshot always has a position to write and to resume from.
        if (s.position.empty()) s.position = "step=0 done=0";
    } else if (m.state == "saved") {
        // A saved machine is not running, but it has a state to return to, so its snapshot counts
        // as online and takes over the saved position.
        s.online = true;
        s.position = m.saved_position;
    }
    if (s.online) {
        // VirtualBox fails the take when it cannot write the saved state (a full disk, a
        // folder it cannot make); the machine keeps its snapshots as they were.
        std::string saved = m.snapshot_folder() + "/{" + s.uuid + "}.sav";
        make_directories(m.snapshot_folder());
        if (!append_file(saved, s.position + "\n")) {
            // errno has to be read before unlink, which may overwrite it. The unlink then removes
            // whatever part of the file was written.
            const char* why = errno == ENOSPC ? "VERR_DISK_FULL" : "VERR_WRITE_ERROR";
            unlink(saved.c_str());
            h.out.progress_failed(codes::file_error);
            return h.out.api_error(
                "Failed to save the machine state to '" + saved + "' (" + why + ")",
                codes::file_error, "SessionMachine", "IMachine", "", false);
        }
    }
    // The new snapshot's parent was set to the old current one, so making it current here extends
    // the chain by one.
    m.snapshots.push_back(s);
    m.current_snapshot = s.uuid;
    m.changed = true;
    h.out.progress();
    h.out.out("Snapshot taken. UUID: " + s.uuid + "\n");
    return kExitSuccess;
}

int delete_snapshot(Handler& h, Machine& m, const std::string& target) {
    Snapshot* s = m.find_snapshot(target);
    if (!s) return snapshot_not_found(h, target);
    // A copy is needed because s points into m.snapshots, and the erase below shifts or destroys
    // the element it refers to.
    Snapshot removed = *s;
    h.out.out("Deleting snapshot '" + removed.name + "' (" + removed.uuid + ")\n");
    // Children move up to the removed snapshot's parent before it goes: with A, B and C in a
    // chain, deleting B leaves C under A. Otherwise the tree walks, which start from the roots,
    // would no longer reach them.
    for (Snapshot& other : m.snapshots) {
        if (other.parent == removed.uuid) other.parent = removed.parent;
    }
    for (size_t i = 0; i < m.snapshots.size(); ++i) {
        if (m.snapshots[i].uuid == removed.uuid)
            m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i));
    }
    if (m.current_snapshot == removed.uuid) m.current_snapshot = removed.parent;
    // The name must match the one take_snapshot builds. An offline snapshot has no such file, so
    // the result of unlink is ignored.
    unlink((m.snapshot_folder() + "/{" + removed.uuid + "}.sav").c_str());
    m.changed = true;
    h.out.progress();
    return kExitSuccess;
}

int restore_snapshot(Handler& h, Machine& m, Snapshot& s) {
    // Restoring replaces the machine's settings and state, so it is refused while a session holds
    // the machine. States other than paused and guru meditation are reported as "Running".
    if (m.holds_session()) {
        const char* word = m.state == "paused"           ? "Paused"
                           : m.state == "gurumeditation" ? "Stuck"
                                                         : "Running";
        return h.out.api_error(
            "Cannot delete the current state of the running machine (machine state: " +
                std::string(word) + ")",
            codes::invalid_vm_state, "SessionMachine", "IMachine",
            context_text("RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 515,
                         "VBoxManageSnapshot.cpp"));
    }
    h.out.out("Restoring snapshot '" + s.name + "' (" + s.uuid + ")\n");
    // The next snapshot taken will become a child of the restored one, because take_snapshot uses
    // the current snapshot as parent.
    m.current_snapshot = s.uuid;
    // The machine's settings come back as they were when the snapshot was taken.
    m.cpu_cap = s.cpu_cap;
    m.options = s.options;
    m.forwards = s.forwards;
    // An online snapshot brings the machine back as "saved" with its recorded position. An offline
    // one leaves it powered off, and the old position is cleared so that it cannot outlive the
    // state it belonged to.
    if (s.online) {
        m.saved_position = s.position;
        m.set_state("saved", now_seconds());
    } else {
        m.saved_position.clear();
        m.set_state("poweroff", now_seconds());
    }
    m.changed = true;
    h.out.progress();
    return kExitSuccess;
}

}  // namespace

int handle_snapshot(Handler& h) {
    const std::vector<std::string>& a = h.call.args;
    if (a.size() < 3) return h.syntax("Not enough parameters");
    // The machine is resolved before the verb is looked at, so an unknown machine is reported even
    // when the verb is wrong as well.
    Machine* m = h.machine(a[1]);
    if (!m) return kExitFailure;
    const std::string& verb = a[2];
    if (verb == "take") return take_snapshot(h, *m);
    if (verb == "list") {
        ParsedOptions parsed;
        if (int status = parse_options(h, 3, OptionTable{}, parsed)) return status;
        if (m->snapshots.empty()) return no_snapshots(h);
        list_tree(h, *m, "", 0);
        return kExitSuccess;
    }
    if (verb == "restorecurrent") {
        if (a.size() > 3) return h.syntax("Too many arguments");
        Snapshot* current = m->find_snapshot(m->current_snapshot);
        // A machine that has snapshots but no current one gets the same answer as a machine
        // without any.
        if (m->current_snapshot.empty() || !current) return no_snapshots(h);
        return restore_snapshot(h, *m, *current);
    }
    if (verb == "delete") {
        if (a.size() != 4) return h.syntax("Expecting snapshot name only");
        return delete_snapshot(h, *m, a[3]);
    }
    return h.syntax("Invalid parameter '" + verb + "'");
}

}  // namespace vmsteward::standin
