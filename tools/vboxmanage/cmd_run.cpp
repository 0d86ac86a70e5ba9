// startvm, controlvm, snapshot and debugvm: the sub-commands that act on the VM process.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "tools/vboxmanage/commands_common.hpp"
#include "tools/vboxmanage/util.hpp"
#include "tools/vboxmanage/vm_link.hpp"

namespace vmsteward::standin {

namespace {

// Starts VM processes, sends them commands and records the results on the Machine; it also keeps
// the snapshot tree and prints network counters. The handlers check arguments and machine state,
// and those for a live VM go through tell_vm, which sends a run word plus the settings packed here
// and returns the state, position and byte counts. start_machine stores the process id that later
// commands depend on, and vm_unreachable handles a process that does not answer. Settings must be
// saved before a start or a settings update, because the VM process reads them from disk.
Control control_for(const Machine& m, const std::string& run) {
    Control control;
    control.run = run;
    control.cpu_cap = m.cpu_cap;
    // Only the exact value "on" counts as plugged in; a machine without the option falls back to
    // "on".
    control.cable = m.option("cableconnected1", "on") == "on";
    return control;
}

// The power-up failures VirtualBox reports for a VERR_ code, as startvm prints them.
std::string powerup_text(const std::string& verr) {
    // Codes are compared as whole strings, so a longer code such as VERR_VMX_MSR_VMXON_DISABLED
    // can't be caught by a shorter one and the order of rows does not matter.
    static const std::pair<const char*, const char*> texts[] = {
        {"VERR_VMX_NO_VMX", "VT-x is not available"},
        {"VERR_SVM_NO_SVM", "AMD-V is not available"},
        {"VERR_SVM_DISABLED", "AMD-V is disabled in the BIOS (or by the host OS)"},
        {"VERR_VMX_MSR_ALL_VMX_DISABLED", "VT-x is disabled in the BIOS for all CPU modes"},
        {"VERR_VMX_MSR_LOCKED_OR_DISABLED", "VT-x is disabled in the BIOS"},
        {"VERR_VMX_MSR_VMXON_DISABLED", "VT-x is disabled in the BIOS (VMXON)"},
        {"VERR_VMX_MSR_SMX_VMXON_DISABLED", "VT-x is disabled in the BIOS (SMX VMXON)"},
        {"VERR_VMX_IN_VMX_ROOT_MODE",
         "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
         "recompile your kernel and reboot"},
        {"VERR_SVM_IN_USE",
         "VirtualBox can't enable the AMD-V extension. Please disable the KVM kernel extension, "
         "recompile your kernel and reboot"},
        {"VERR_NO_MEMORY", "Failed to allocate memory for the virtual machine"},
        {"VERR_EM_NO_MEMORY",
         "Unable to allocate and lock memory. The virtual machine will be paused"},
        {"VERR_NO_LOW_MEMORY",
         "Out of memory condition when allocating memory with low physical backing."},
        {"VERR_FILE_NOT_FOUND", "Could not open the medium storage unit"},
    };
    for (const auto& [code, text] : texts) {
        if (verr == code) return text;
    }
    // An unlisted code gets this general text; handle_startvm appends the code itself in
    // parentheses, so it still reaches the user.
    return "Power up failed";
}

// Returns the path of the first attached medium whose file does not exist, or an empty string when
// none is missing. Attachments whose uuid has no registered medium are passed over, and so is the
// additions ISO, so neither stops a start.
std::string missing_medium(Registry& registry, const Machine& m) {
    for (const Attachment& a : m.attachments) {
        Medium* medium = registry.find_medium(a.medium_uuid);
        if (medium && medium->location != registry.additions_iso &&
            !path_exists(medium->location)) {
            return medium->location;
        }
    }
    return "";
}

}  // namespace

// Launches the VM process and fills in message on failure only. The machine's pid, state and saved
// position change only after a good answer, so a failed start leaves a saved machine with its
// position intact. An empty powerup_failure means no failure was chosen by the caller.
bool start_machine(Registry& registry, Machine& m, const std::string& powerup_failure,
                   std::string& message) {
    save_registry(registry);  // the VM process reads the machine's settings file
    Report answer;
    if (!launch_vm(registry.home, m.uuid, control_for(m, "run"), powerup_failure, answer)) {
        message = "The virtual machine '" + m.name +
                  "' has terminated unexpectedly during startup with exit code 1 (0x1)";
        // A failed launch can still leave a process behind. The pid must be positive, since kill()
        // treats zero and negative values as process groups, and it must still belong to this
        // machine's uuid, since pids are reused.
        if (answer.pid > 0 && vm_process_alive(answer.pid, m.uuid)) kill(answer.pid, SIGKILL);
        return false;
    }
    // A true result from launch_vm only means that the process answered; the answer itself can
    // still report that power-up failed, with its own message.
    if (answer.state == "failed") {
        message = answer.message;
        return false;
    }
    m.vm_pid = answer.pid;
    m.saved_position.clear();
    m.set_state("running", now_seconds());
    return true;
}

// Sends one run word to the VM process and copies its answer out. The output arguments are written
// only on success, so defaults set by a caller, such as "off" in power_off, survive when nothing
// is asked. Either counter pointer may be null when the caller does not need it.
bool tell_vm(Registry& registry, Machine& m, const std::string& run, std::string& state,
             std::string& position, long long* received, long long* sent) {
    Report answer;
    // Without a recorded pid this is a failure, so callers that accept a live machine with no
    // process test vm_pid > 0 before calling.
    if (m.vm_pid <= 0) return false;
    if (!ask_vm(registry.home, m.uuid, m.vm_pid, control_for(m, run), answer)) return false;
    state = answer.state;
    position = answer.position;
    if (received) *received = answer.received;
    if (sent) *sent = answer.sent;
    return true;
}

// Passes changed settings to a running VM by repeating the run word for its present state: a
// paused VM is told "pause" again and stays paused, while control_for puts the new CPU cap and
// cable setting into the same message.
void update_vm_settings(Registry& registry, Machine& m) {
    save_registry(registry);  // the VM process reads the changed settings file
    std::string state, position;
    tell_vm(registry, m, m.state == "paused" ? "pause" : "run", state, position);
}

// The name and --type may come in either order. The first word without a leading dash is the name,
// and a second one is refused.
int handle_startvm(Handler& h) {
    ArgWalker args(h.call.args, 1);
    std::string name, type = "gui";
    while (!args.done()) {
        std::string opt = args.option();
        if (opt == "--type") {
            if (!args.value(type)) return h.missing_value(opt);
            if (type != "gui" && type != "headless" && type != "sdl" && type != "separate") {
                return h.syntax("Invalid session type '" + type + "'");
            }
        } else if (starts_with(opt, "-")) {
            return h.syntax("Unknown option: " + opt);
        } else if (name.empty()) {
            name = opt;
        } else {
            return h.syntax("Invalid parameter '" + opt + "'");
        }
    }
    if (name.empty()) return h.syntax("VM name or UUID required");
    Machine* m = h.machine(name);
    if (!m) return kExitFailure;
    // Checked before anything is launched, so a machine never gets a second process from here
    // while the first is in use.
    if (m->is_live()) {
        return h.out.api_error(
            "The machine '" + m->name +
                "' is already locked by a session (or being locked or unlocked)",
            codes::invalid_object_state, "MachineWrap", "IMachine",
            context_text("LaunchVMProcess(a->session, sessionType.raw(), "
                         "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                         727, "VBoxManageMisc.cpp"));
    }
    // A configured powerup-failure fault supplies the VERR_ code and wins over the missing medium
    // check, which runs only when no code has been set.
    std::string failure;
    if (const FaultRule* fault = find_fault(h.call.faults, "powerup-failure"))
        failure = fault->argument;
    if (failure.empty() && !missing_medium(h.registry, *m).empty()) failure = "VERR_FILE_NOT_FOUND";
    h.out.out("Waiting for VM \"" + name + "\" to power on...\n");
    std::string message;
    if (!start_machine(h.registry, *m, failure, message)) {
        // With a known code, the text comes from powerup_text: VERR_NO_MEMORY prints "Failed to
        // allocate memory for the virtual machine (VERR_NO_MEMORY)". Without one, the launch
        // itself failed and the message from start_machine is printed, naming a different
        // component and interface.
        if (!failure.empty()) {
            h.out.error_lines(powerup_text(failure) + " (" + failure + ")");
            h.out.error_lines(
                "Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface "
                "IConsole");
        } else {
            h.out.error_lines(message);
            h.out.error_lines(
                "Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface "
                "IMachine");
        }
        return kExitFailure;
    }
    h.out.out("VM \"" + name + "\" has been successfully started.\n");
    return kExitSuccess;
}

namespace {

// Reports a command that does not fit the current state. The state word is display text such as
// "Paused", not the lower-case value kept in the machine, and the call and line only feed the
// context text.
int invalid_state(Handler& h, const std::string& state_word, const std::string& call, int line) {
    return h.out.api_error("Invalid machine state: " + state_word, codes::invalid_vm_state,
                           "ConsoleWrap", "IConsole",
                           context_text(call, line, "VBoxManageControlVM.cpp"));
}

// The VM process did not answer: it is gone or stuck, and VirtualBox gives up on the session.
int vm_unreachable(Handler& h, Machine& m) {
    // A dead process turns the machine into an aborted one and drops its pid, so later commands
    // see it as not running. The name is read from args[1], so only commands that carry the
    // machine there may use this function.
    if (!vm_process_alive(m.vm_pid, m.uuid)) {
        m.set_state("aborted", now_seconds());
        m.vm_pid = 0;
        return h.not_running(h.call.args[1]);
    }
    // The process is alive but silent. State and pid are left alone, so a later command can try to
    // reach it again.
    return h.out.api_error("The session is not locked (session state: Unlocked)",
                           {"VBOX_E_INVALID_SESSION_STATE", 0x80bb000b}, "SessionWrap", "ISession",
                           "");
}

// Serves both poweroff and acpipowerbutton. A live machine with no recorded pid skips the message,
// keeps the default "off" and is simply marked as powered off.
int power_off(Handler& h, Machine& m) {
    std::string state = "off", position;
    if (m.vm_pid > 0 && !tell_vm(h.registry, m, "poweroff", state, position))
        return vm_unreachable(h, m);
    h.out.progress();
    if (state == "ignored") return kExitSuccess;  // the guest holds on; the VM keeps running
    m.set_state("poweroff", now_seconds());
    m.vm_pid = 0;
    return kExitSuccess;
}

// Asks the VM to save itself and keeps the position it reports. The state and position are
// recorded only after the answer, so an unreachable VM is never marked as saved.
int save_state(Handler& h, Machine& m) {
    std::string state = "saved", position;
    if (m.vm_pid > 0 && !tell_vm(h.registry, m, "savestate", state, position))
        return vm_unreachable(h, m);
    h.out.progress();
    m.set_state("saved", now_seconds());
    // An empty position becomes the zero position, so a machine saved here has something for
    // take_snapshot to copy.
    m.saved_position = position.empty() ? "step=0 done=0" : position;
    m.vm_pid = 0;
    return kExitSuccess;
}

// Here run is the word sent to the VM and state_word is the state recorded afterwards. They can
// differ: resume sends "run" but records "running", and reset sends "reset" but records the state
// the machine already had.
int change_run_state(Handler& h, Machine& m, const std::string& run,
                     const std::string& state_word) {
    std::string state, position;
    if (m.vm_pid > 0 && !tell_vm(h.registry, m, run, state, position)) return vm_unreachable(h, m);
    m.set_state(state_word, now_seconds());
    return kExitSuccess;
}

}  // namespace

int handle_controlvm(Handler& h) {
    const std::vector<std::string>& a = h.call.args;
    if (a.size() < 3) return h.syntax("Not enough parameters");
    Machine* m = h.machine(a[1]);
    if (!m) return kExitFailure;
    const std::string& action = a[2];
    static const std::vector<std::string> actions = {
        "pause",     "resume",          "reset",           "poweroff",
        "savestate", "acpipowerbutton", "cpuexecutioncap", "setlinkstate1"};
    bool known = false;
    for (const std::string& entry : actions) known = known || entry == action;
    // The action is checked before the machine's state, so a mistyped action is a syntax error
    // even when the VM is stopped.
    if (!known) return h.syntax("Invalid parameter '" + action + "'");
    bool takes_value = action == "cpuexecutioncap" || action == "setlinkstate1";
    if (!takes_value && a.size() > 3) return h.syntax("Too many arguments to '" + action + "'");
    // Every action needs a live machine. For the two actions with a value, this also comes before
    // the value is looked at, so a stopped VM is reported first.
    if (!m->is_live()) return h.not_running(a[1]);
    if (action == "pause") {
        if (m->state == "paused") return invalid_state(h, "Paused", "Pause()", 117);
        return change_run_state(h, *m, "pause", "paused");
    }
    if (action == "resume") {
        if (m->state != "paused") return invalid_state(h, "Running", "Resume()", 126);
        return change_run_state(h, *m, "run", "running");
    }
    if (action == "poweroff" || action == "acpipowerbutton") return power_off(h, *m);
    if (action == "savestate") return save_state(h, *m);
    if (action == "reset") return change_run_state(h, *m, "reset", m->state);
    // All actions without a value have returned by now; only setlinkstate1 and cpuexecutioncap get
    // here, and each needs exactly four words.
    if (a.size() < 4) return h.syntax("Missing argument to '" + action + "'");
    if (a.size() > 4) return h.syntax("Too many arguments to '" + action + "'");
    if (action == "setlinkstate1") {
        if (a[3] != "on" && a[3] != "off") return h.syntax("Invalid link state '" + a[3] + "'");
        // control_for reads this same option to set the cable, so the new link state travels with
        // the next message to the VM.
        m->options["cableconnected1"] = a[3];
    } else {
        long long cap = 0;
        // The cap is a percentage from 1 to 100 inclusive: "100" is accepted, while "0", "101" and
        // text that does not parse are refused before the machine is touched.
        if (!parse_integer(a[3], cap) || cap < 1 || cap > 100) {
            h.out.error_lines("Invalid ExecutionCap number '" + a[3] + "'");
            return kExitFailure;
        }
        m->cpu_cap = static_cast<int>(cap);
    }
    // Marked before update_vm_settings, which writes the registry first and only then contacts the
    // VM.
    m->changed = true;
    update_vm_settings(h.registry, *m);
    return kExitSuccess;
}

// ---- snapshot ----------------------------------------------------------------------------

namespace {

// Prints the tree depth first. Each call scans the whole list for children of one parent, and an
// empty parent selects the roots, so siblings appear in the order they are stored. The recursion
// ends only because parent links form no cycle, which any code changing them must preserve.
void list_tree(Handler& h, const Machine& m, const std::string& parent, int depth,
               bool machine_readable, const std::string& key_suffix) {
    int index = 0;
    for (const Snapshot& s : m.snapshots) {
        if (s.parent != parent) continue;
        ++index;
        if (machine_readable) {
            std::string key = key_suffix;
            // The first root has no suffix and everything else adds its position among its
            // siblings. So the first root is SnapshotName, its first child SnapshotName-1, that
            // child's second child SnapshotName-1-2, and a second root SnapshotName-2.
            if (!parent.empty() || index > 1) key += "-" + std::to_string(index);
            h.out.out("SnapshotName" + key + "=\"" + s.name + "\"\n");
            h.out.out("SnapshotUUID" + key + "=\"" + s.uuid + "\"\n");
            if (!s.description.empty())
                h.out.out("SnapshotDescription" + key + "=\"" + s.description + "\"\n");
            list_tree(h, m, s.uuid, depth + 1, true, key);
            continue;
        }
        // Three spaces per level, counting roots as the first: depth 0 gives 3 spaces and depth 2
        // gives 9.
        std::string indent(3 * static_cast<size_t>(depth + 1), ' ');
        h.out.out(indent + "Name: " + s.name + " (UUID: " + s.uuid + ")" +
                  (s.uuid == m.current_snapshot ? " *" : "") + "\n");
        if (!s.description.empty()) h.out.out(indent + "Description:\n" + s.description + "\n");
        list_tree(h, m, s.uuid, depth + 1, false, "");
    }
}

// The notice goes out as ordinary output rather than through api_error, yet the exit code is a
// failure, even for a plain list.
int no_snapshots(Handler& h) {
    h.out.out("This machine does not have any snapshots\n");
    return kExitFailure;
}

int snapshot_not_found(Handler& h, const std::string& name) {
    return h.out.api_error(
        "Could not find a snapshot named '" + name + "'", codes::object_not_found, "MachineWrap",
        "IMachine",
        context_text("FindSnapshot(Bstr(a->argv[2]).raw(), pSnapshot.asOutParam())", 470,
                     "VBoxManageSnapshot.cpp"));
}

// The name must be the first word after the verb, with options following it. --live and --pause
// are accepted and change nothing in how the snapshot is taken.
int take_snapshot(Handler& h, Machine& m, ArgWalker& args) {
    std::string name, description;
    if (!args.positional(name)) return h.syntax("Missing snapshot name");
    while (!args.done()) {
        std::string opt = args.option();
        if (opt == "--description") {
            if (!args.value(description)) return h.missing_value(opt);
        } else if (opt != "--live" && opt != "--pause") {
            return h.syntax("Unknown option: " + opt);
        }
    }
    Snapshot s;
    s.uuid = new_uuid();
    // The new snapshot becomes a child of the current one; with no current snapshot the parent is
    // empty, which makes it a root.
    s.parent = m.current_snapshot;
    s.name = name;
    s.description = description;
    s.time = now_seconds();
    // A live VM is asked for its position with the run word for its present state, so taking a
    // snapshot neither pauses nor resumes it. If it can't be reached, the function returns before
    // the snapshot list changes.
    if (m.is_live()) {
        std::string state;
        if (m.vm_pid > 0 &&
            !tell_vm(h.registry, m, m.state == "paused" ? "pause" : "run", state, s.position)) {
            return vm_unreachable(h, m);
        }
        s.online = true;
        if (s.position.empty()) s.position = "step=0 done=0";
    } else if (m.state == "saved") {
        // A saved machine has no process to ask, so its stored position is copied. A powered-off
        // machine matches neither branch and gets no .sav file.
        s.online = true;
        s.position = m.saved_position;
    }
    if (s.online) {
        make_directories(m.snapshot_folder());
        // delete_snapshot builds this same path from the uuid to remove the file, so the two must
        // stay in step.
        append_file(m.snapshot_folder() + "/{" + s.uuid + "}.sav", s.position + "\n");
    }
    m.snapshots.push_back(s);
    m.current_snapshot = s.uuid;
    m.changed = true;
    h.out.progress();
    h.out.out("Snapshot taken. UUID: " + s.uuid + "\n");
    return kExitSuccess;
}

// Removes one snapshot and joins the tree around it. In a chain A, B, C, deleting B makes A the
// parent of C, and if B was current, A becomes current.
int delete_snapshot(Handler& h, Machine& m, const std::string& target) {
    Snapshot* s = m.find_snapshot(target);
    if (!s) return snapshot_not_found(h, target);
    // A copy is needed because erasing from the vector invalidates the pointer, while the uuid and
    // parent are still used afterwards.
    Snapshot removed = *s;
    h.out.out("Deleting snapshot '" + removed.name + "' (" + removed.uuid + ")\n");
    for (Snapshot& other : m.snapshots) {
        if (other.parent == removed.uuid) other.parent = removed.parent;
    }
    for (size_t i = 0; i < m.snapshots.size(); ++i) {
        // Matching is by uuid, since take_snapshot does not stop two snapshots from sharing a
        // name.
        if (m.snapshots[i].uuid == removed.uuid)
            m.snapshots.erase(m.snapshots.begin() + static_cast<long>(i));
    }
    if (m.current_snapshot == removed.uuid) m.current_snapshot = removed.parent;
    // The result is ignored because a snapshot taken while powered off has no such file.
    unlink((m.snapshot_folder() + "/{" + removed.uuid + "}.sav").c_str());
    m.changed = true;
    h.out.progress();
    return kExitSuccess;
}

// Rewinds the machine's recorded state, which is why a live machine is refused. No snapshots are
// removed: later ones stay in the tree, and the next take adds a sibling branch under the restored
// one.
int restore_snapshot(Handler& h, Machine& m, Snapshot& s) {
    if (m.is_live()) {
        return h.out.api_error(
            "Cannot delete the current state of the running machine (machine state: " +
                std::string(m.state == "paused" ? "Paused" : "Running") + ")",
            codes::invalid_vm_state, "SessionMachine", "IMachine",
            context_text("RestoreSnapshot(pSnapshot, pProgress.asOutParam())", 515,
                         "VBoxManageSnapshot.cpp"));
    }
    h.out.out("Restoring snapshot '" + s.name + "' (" + s.uuid + ")\n");
    m.current_snapshot = s.uuid;
    // An online snapshot leaves the machine "saved" at its position. Any other clears the
    // position, so that an old one does not outlive the restore.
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
    Machine* m = h.machine(a[1]);
    if (!m) return kExitFailure;
    const std::string& verb = a[2];
    ArgWalker args(a, 3);
    if (verb == "take") return take_snapshot(h, *m, args);
    if (verb == "list") {
        bool machine_readable = false;
        while (!args.done()) {
            std::string opt = args.option();
            if (opt == "--machinereadable")
                machine_readable = true;
            else if (opt != "--details")
                return h.syntax("Unknown option: " + opt);
        }
        if (m->snapshots.empty()) return no_snapshots(h);
        list_tree(h, *m, "", 0, machine_readable, "");
        if (machine_readable) {
            // With no current snapshot the lookup finds nothing and these two closing lines are
            // left out.
            if (const Snapshot* current = m->find_snapshot_by_uuid(m->current_snapshot)) {
                h.out.out("CurrentSnapshotName=\"" + current->name + "\"\nCurrentSnapshotUUID=\"" +
                          current->uuid + "\"\n");
            }
        }
        return kExitSuccess;
    }
    if (verb == "restorecurrent") {
        if (a.size() > 3) return h.syntax("Too many arguments");
        Snapshot* current = m->find_snapshot(m->current_snapshot);
        // The empty test guards against an empty uuid being looked up as though it named a
        // snapshot; the pointer test covers a uuid that matches nothing.
        if (m->current_snapshot.empty() || !current) return no_snapshots(h);
        return restore_snapshot(h, *m, *current);
    }
    if (verb == "delete" || verb == "restore") {
        if (a.size() != 4) return h.syntax("Expecting snapshot name only");
        if (verb == "delete") return delete_snapshot(h, *m, a[3]);
        Snapshot* s = m->find_snapshot(a[3]);
        if (!s) return snapshot_not_found(h, a[3]);
        return restore_snapshot(h, *m, *s);
    }
    return h.syntax("Invalid parameter '" + verb + "'");
}

// ---- debugvm -----------------------------------------------------------------------------

namespace {

// VirtualBox's simple pattern: '*' matches any run of characters (slashes too), '?' one.
bool pattern_match(const char* pattern, const char* text) {
    // The pattern must cover the whole text, so both have to end together.
    if (*pattern == '\0') return *text == '\0';
    if (*pattern == '*') {
        for (const char* t = text;; ++t) {
            if (pattern_match(pattern + 1, t)) return true;
            if (*t == '\0') return false;
        }
    }
    if (*text == '\0') return false;
    if (*pattern != '?' && *pattern != *text) return false;
    return pattern_match(pattern + 1, text + 1);
}

// Alternatives are separated by '|' and one match is enough. An empty list, as when --pattern is
// not given, lets every name through.
bool any_pattern(const std::string& patterns, const std::string& name) {
    if (patterns.empty()) return true;
    for (const std::string& p : split_text(patterns, '|')) {
        if (pattern_match(p.c_str(), name.c_str())) return true;
    }
    return false;
}

}  // namespace

int handle_debugvm(Handler& h) {
    const std::vector<std::string>& a = h.call.args;
    if (a.size() < 3) return h.syntax("Not enough parameters");
    Machine* m = h.machine(a[1]);
    if (!m) return kExitFailure;
    if (a[2] != "statistics") return h.syntax("Invalid parameter '" + a[2] + "'");
    ArgWalker args(a, 3);
    std::string pattern;
    while (!args.done()) {
        std::string opt = args.option();
        if (opt == "--pattern") {
            if (!args.value(pattern)) return h.missing_value(opt);
        } else if (opt != "--reset" && opt != "--descriptions") {
            return h.syntax("Unknown option: " + opt);
        }
    }
    if (!m->is_live()) return h.not_running(a[1]);
    long long received = 0, sent = 0;
    std::string state, position;
    // Repeating the run word for the present state fetches the counters without changing what the
    // VM does. With no recorded pid both counters stay at zero.
    if (m->vm_pid > 0 && !tell_vm(h.registry, *m, m->state == "paused" ? "pause" : "run", state,
                                  position, &received, &sent)) {
        return vm_unreachable(h, *m);
    }
    // The device part of the counter names depends on the release being imitated, so a pattern
    // that spells it out matches only one of the two forms.
    std::string device = h.new_release() ? "/Devices/e1000#0/" : "/Devices/E1k0/";
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    // With no network adapter the reply is still a complete document, only with no counters
    // inside.
    if (m->option("nic1", "nat") != "none") {
        const std::pair<std::string, long long> counters[] = {{device + "ReceiveBytes", received},
                                                              {device + "TransmitBytes", sent}};
        for (const auto& [name, value] : counters) {
            if (any_pattern(pattern, name)) {
                text += "<Counter c=\"" + std::to_string(value) + "\" unit=\"bytes\" name=\"" +
                        name + "\"/>\n";
            }
        }
    }
    h.out.out(text + "</Statistics>\n\n");
    return kExitSuccess;
}

}  // namespace vmsteward::standin
