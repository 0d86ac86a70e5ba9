/*
 * Runs one sub-command against the registry kept in the home directory and returns its exit code.
 * run_command takes the home lock, opens the registry, finds the sub-command in a static table,
 * takes the machine's lock if the entry asks for one, calls the handler, drops the machine lock
 * and saves. A machine's write lock is the process id stored in its session_pid, so other
 * processes see it once the registry has been saved. The remaining functions serve the handlers
 * with option parsing, shared error texts, version parts, and medium and OS type lookups.
 */
#include "tools/vboxmanage/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "tools/vboxmanage/commands_common.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/seed.hpp"
#include "tools/vboxmanage/text.hpp"
#include "tools/vboxmanage/vm_link.hpp"

namespace vmsteward::standin {

namespace {

// The lock a sub-command takes on its machine before it looks at its options, as the real
// tool does: a write lock fails while a session holds the machine (it runs, is paused or is
// stuck), a shared lock goes through a running machine's session. Either fails while the last
// session is still being unlocked, or while another command holds the write lock; a shared
// lock on a machine without a session is a write lock.
enum class Lock { none, shared, write };

// One row per sub-command. It lets run_command do the machine lookup and locking in one place, and
// gives the error texts their source context without the handlers passing it.
struct Command {
    const char* name;
    int (*handler)(Handler&);
    Lock lock;
    // Counts from the sub-command itself at index 0, so "modifyvm NAME" uses 1 and "sharedfolder
    // add NAME" uses 2.
    size_t machine_argument;  // index of the machine's name or UUID (0: none)
    const char* file;         // source file named in its context lines
    // Zero makes machine_not_found leave the context out.
    int line;                 // of the "FindMachine" context
    const char* find_call;
    // Read when take_machine_lock refuses, so the rows with Lock::none leave it 0.
    int lock_line;  // of the "LockMachine" context
};

// The table is a function-local static, so the pointers find_command hands out stay valid for the
// life of the process.
const std::vector<Command>& command_table() {
    static const std::vector<Command> table = {
        {"list", handle_list, Lock::none, 0, "VBoxManageList.cpp", 0, "", 0},
        {"showvminfo", handle_showvminfo, Lock::none, 1, "VBoxManageInfo.cpp", 3138,
         "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())", 0},
        {"showhdinfo", handle_showhdinfo, Lock::none, 0, "VBoxManageDisk.cpp", 0, "", 0},
        {"createvm", handle_createvm, Lock::none, 0, "VBoxManageMisc.cpp", 0, "", 0},
        {"registervm", handle_registervm, Lock::none, 0, "VBoxManageMisc.cpp", 0, "", 0},
        // Unregistering checks the session itself, with its own text.
        {"unregistervm", handle_unregistervm, Lock::none, 1, "VBoxManageMisc.cpp", 228,
         "FindMachine(Bstr(VMName).raw(), machine.asOutParam())", 0},
        {"modifyvm", handle_modifyvm, Lock::write, 1, "VBoxManageModifyVM.cpp", 547,
         "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 552},
        {"storagectl", handle_storagectl, Lock::write, 1, "VBoxManageStorageController.cpp", 1002,
         "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 1048},
        {"storageattach", handle_storageattach, Lock::write, 1, "VBoxManageStorageController.cpp",
         349, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 351},
        {"closemedium", handle_closemedium, Lock::none, 0, "VBoxManageDisk.cpp", 0, "", 0},
        {"bandwidthctl", handle_bandwidthctl, Lock::shared, 1, "VBoxManageBandwidthControl.cpp",
         250, "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 254},
        {"sharedfolder", handle_sharedfolder, Lock::shared, 2, "VBoxManageMisc.cpp", 1129,
         "FindMachine(Bstr(pszMachineName).raw(), machine.asOutParam())", 1133},
        // Starting checks the session itself, with the LaunchVMProcess text.
        {"startvm", handle_startvm, Lock::none, 1, "VBoxManageMisc.cpp", 700,
         "FindMachine(Bstr(VMName).raw(), machine.asOutParam())", 0},
        {"controlvm", handle_controlvm, Lock::shared, 1, "VBoxManageControlVM.cpp", 98,
         "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 102},
        {"snapshot", handle_snapshot, Lock::shared, 1, "VBoxManageSnapshot.cpp", 430,
         "FindMachine(Bstr(a->argv[0]).raw(), pMachine.asOutParam())", 436},
        {"debugvm", handle_debugvm, Lock::shared, 1, "VBoxManageDebugVM.cpp", 1110,
         "FindMachine(Bstr(a->argv[0]).raw(), ptrMachine.asOutParam())", 1114},
    };
    return table;
}

const Command* find_command(const std::string& name) {
    for (const Command& command : command_table()) {
        if (name == command.name) return &command;
    }
    return nullptr;
}

// Writes the log's opening lines once per home: an existing file, even an empty one, is left as it
// is. The version must be settled by now, because its number and revision go into the first line.
void start_service_log(const std::string& home, const std::string& version) {
    std::string path = home + "/VBoxSVC.log";
    if (path_exists(path)) return;
    double now = now_seconds();
    std::string number = version_number(version), revision = version_revision(version);
    std::string text = "VirtualBox XPCOM Server " + number + " r" + revision +
                       " linux.amd64 (Jan  1 2024 00:00:00) release log\n";
    auto line = [&](const std::string& thread, const std::string& body) {
        text += elapsed_text(0.000335) + " " + thread + body + "\n";
    };
    line("main     ", "Log opened " + iso_time_text(now));
    line("main     ", "Build Type: release");
    line("main     ", "OS Product: Linux");
    line("main     ", "Executable: /usr/lib/virtualbox/VBoxSVC");
    line("main     ", "Process ID: " + std::to_string(getpid()));
    line("main     ", "Package type: LINUX_64BITS_GENERIC");
    line("nspr-2   ", "Home directory: '" + home + "'");
    append_file(path, text);
}

int print_version(Call& call) {
    call.out.out(call.version + "\n");
    return kExitSuccess;
}

}  // namespace

// Splits "--cpus=2" at the first "=", returning "--cpus" and keeping "2" for value(); "--a=b=c"
// keeps "b=c". A word with a single dash is returned whole. A kept value that was not fetched is
// dropped here, so it cannot be taken for the next option's value. Returns an empty string when
// the arguments have run out.
std::string ArgWalker::option() {
    pending_ = false;
    if (at_ >= args_.size()) return "";
    std::string arg = args_[at_++];
    size_t equals = arg.find('=');
    if (starts_with(arg, "--") && equals != std::string::npos) {
        pending_ = true;
        pending_value_ = arg.substr(equals + 1);
        return arg.substr(0, equals);
    }
    return arg;
}

// The part after "=" comes first, and "--opt=" counts as an empty value that was given. Otherwise
// the next argument is consumed whatever it looks like, so "--name --x" yields "--x" as the value.
bool ArgWalker::value(std::string& text) {
    if (pending_) {
        pending_ = false;
        text = pending_value_;
        return true;
    }
    if (at_ >= args_.size()) return false;
    text = args_[at_++];
    return true;
}

// True for a bare flag as well as for an option that came with a value.
bool ParsedOptions::has(const std::string& option) const {
    for (const std::string& flag : flags) {
        if (flag == option) return true;
    }
    for (const auto& [name, text] : values) {
        if (name == option) return true;
    }
    return false;
}

// The scan goes on after a match so that the last occurrence wins: "--cpus 2 --cpus 4" gives "4".
std::string ParsedOptions::value(const std::string& option, const std::string& fallback) const {
    std::string found = fallback;
    for (const auto& [name, text] : values) {
        if (name == option) found = text;
    }
    return found;
}

// Sorts each word into flags, options with a value, or positionals, in the order they come. Listed
// names are tested before the "-" prefix, so a dash word reaches the "Unknown option" error just
// when the table lacks it. With max_positionals at 0 the first bare word is an error. Parsing
// stops at the first error, and `parsed` then still holds what was read before it, so callers must
// check the result before using it.
int parse_options(Handler& h, size_t start, const OptionTable& table, ParsedOptions& parsed) {
    auto listed = [](const std::vector<std::string>& names, const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    ArgWalker args(h.call.args, start);
    while (!args.done()) {
        std::string word = args.option();
        if (listed(table.flags, word)) {
            parsed.flags.push_back(word);
        } else if (listed(table.with_value, word)) {
            std::string value;
            if (!args.value(value)) return h.missing_value(word);
            parsed.values.emplace_back(word, value);
        } else if (starts_with(word, "-")) {
            return h.syntax("Unknown option: " + word);
        } else if (parsed.positionals.size() < table.max_positionals) {
            parsed.positionals.push_back(word);
        } else {
            return h.syntax("Invalid parameter '" + word + "'");
        }
    }
    return kExitSuccess;
}

// Looks the context up again from the command's name, so handlers need not know their table row.
int Handler::machine_not_found(const std::string& name) {
    const Command* entry = find_command(command);
    std::string context;
    if (entry && entry->line > 0)
        context = context_text(entry->find_call, entry->line, entry->file);
    return out.api_error("Could not find a registered machine named '" + name + "'",
                         codes::object_not_found, "VirtualBoxWrap", "IVirtualBox", context);
}

// The error has already been printed when this returns nullptr, so the caller just returns a
// failure status.
Machine* Handler::machine(const std::string& name) {
    Machine* found = registry.find_machine(name);
    if (!found) machine_not_found(name);
    return found;
}

int Handler::locked(const Machine& machine, const std::string& file, int line) {
    return out.api_error(
        "The machine '" + machine.name + "' is already locked for a session (or being unlocked)",
        codes::invalid_object_state, "MachineWrap", "IMachine",
        context_text("LockMachine(a->session, LockType_Write)", line, file));
}

// The process's own id is let through, so a handler that asks this while its command holds the
// write lock is not refused by that lock. An id whose process has ended is ignored too, which
// keeps a command that died before releasing its lock from blocking the machine.
bool Handler::session_busy(const Machine& machine) const {
    return machine.holds_session() || machine.unlocking() ||
           (machine.session_pid > 0 && machine.session_pid != getpid() &&
            process_alive(machine.session_pid));
}

int Handler::not_running(const std::string& name) {
    out.error_lines("Machine '" + name + "' is not currently running" + (new_release() ? "." : ""));
    return kExitFailure;
}

int Handler::not_mutable(const Machine& machine) {
    (void)machine;
    return out.api_error("The machine is not mutable (state is Saved)", codes::invalid_vm_state,
                         "SessionMachine", "IMachine", "");
}

// The verb's place depends on the sub-command: "list hostinfo" and "sharedfolder add NAME" have it
// at index 1, "controlvm NAME pause" at index 2 after the machine. Too few arguments give an empty
// verb.
std::string command_verb(const std::vector<std::string>& args) {
    if (args.empty()) return "";
    const std::string& command = args[0];
    if (command == "list" || command == "sharedfolder") return args.size() > 1 ? args[1] : "";
    if (command == "controlvm" || command == "snapshot" || command == "bandwidthctl" ||
        command == "debugvm") {
        return args.size() > 2 ? args[2] : "";
    }
    return "";
}

// strtol stops at the first dot, so "6.1.50r161033" gives 6; a text without a leading number gives
// 0, which new_release() treats as an old release.
int version_major(const std::string& version) {
    return static_cast<int>(std::strtol(version.c_str(), nullptr, 10));
}

// Cuts at the first character that is neither digit nor dot: "6.1.50_Ubuntur161033" gives
// "6.1.50". If there is none, the whole text is returned.
std::string version_number(const std::string& version) {
    size_t end = version.find_first_not_of("0123456789.");
    return version.substr(0, end);
}

// Searches from the end, so an "r" inside a vendor suffix does not matter as long as the
// revision's own "r" comes last. Without an "r" the revision is "0".
std::string version_revision(const std::string& version) {
    size_t r = version.rfind('r');
    if (r == std::string::npos) return "0";
    return version.substr(r + 1);
}

// Compares the recorded state with the processes that exist. A machine is ended as aborted if it
// holds a session, has a recorded VM process id and that process is gone. open_registry calls this
// before any handler runs, so handlers start from the corrected state.
void notice_dead_vm_processes(Registry& registry) {
    for (auto& machine : registry.machines) {
        if (machine->holds_session() && machine->vm_pid > 0 &&
            !vm_process_alive(machine->vm_pid, machine->uuid)) {
            registry.end_session(*machine, "aborted", now_seconds());
            append_file(registry.home + "/VBoxSVC.log",
                        elapsed_text(1) + " Watcher  " + "Reaper: the VM process of '" +
                            machine->name + "' has terminated unexpectedly\n");
        }
    }
}

namespace {

// Loads the registry under the home lock, creating it from the seed file the first time.
// False (with the error printed) when it cannot be read.
bool open_registry(Call& call, Registry& registry) {
    // Tested before loading, because a missing registry means a first run while one that fails to
    // load is an error.
    bool fresh = !path_exists(registry_path(call.home));
    if (!fresh && !load_registry(call.home, registry)) {
        // Never start over on top of a registry that cannot be read: that would lose machines.
        call.out.error_lines("Failed to load the global settings file '" +
                             registry_path(call.home) + "'");
        return false;
    }
    // The seed is applied to a blank registry that already knows its home and is marked changed,
    // since nothing is on disk for it yet.
    if (fresh) {
        registry = Registry();
        registry.home = call.home;
        registry.changed = true;
        if (!apply_seed(call.home, registry, call.out)) return false;
    }
    // A version already set in the call wins, then the registry's, then the default. This has to
    // follow loading or seeding, which fill in registry.version.
    if (call.version.empty())
        call.version = registry.version.empty() ? kDefaultVersion : registry.version;
    // VM processes started by this call report the same version in their logs.
    setenv("VBOX_STAND_IN_VERSION", call.version.c_str(), 1);
    // Must come before the check for dead VM processes: that check may append to the same log, and
    // once the file exists the opening lines are no longer written.
    start_service_log(call.home, call.version);
    notice_dead_vm_processes(registry);
    return true;
}

// Returns nullptr when the command takes no machine, when the argument is missing or when no
// machine matches. run_command then skips the locking, and the handler is left to report the
// problem.
Machine* named_machine(const Call& call, Registry& registry, const Command& command) {
    if (command.machine_argument == 0 || command.machine_argument >= call.args.size()) {
        return nullptr;
    }
    return registry.find_machine(call.args[command.machine_argument]);
}

// The command's lock on its machine: 0 when it may go on (a write lock is then held, recorded
// in the machine), else the printed lock error's exit code.
int take_machine_lock(Handler& handler, const Command& command, Machine& machine) {
    // A shared lock becomes a write lock here when no session holds the machine: "controlvm" on a
    // stopped machine takes the write path, on a running one the shared path.
    bool write = command.lock == Lock::write || !machine.holds_session();
    bool foreign_writer = machine.session_pid > 0 && machine.session_pid != getpid() &&
                          process_alive(machine.session_pid);
    // The shared path leaves out the holds_session test, as a running session is what it works
    // through. It still gives way to an unlocking session or another live process's write lock.
    bool refused = write ? handler.session_busy(machine) : machine.unlocking() || foreign_writer;
    if (refused) return handler.locked(machine, command.file, command.lock_line);
    if (write) {
        machine.session_pid = getpid();
        machine.changed = true;
    }
    return kExitSuccess;
}

// A command that holds a write lock holds it for a while, as the real tool does between
// LockMachine and UnlockMachine: a second command on the machine in that time collides.
bool hold_write_lock(Call& call, HomeLock& lock, Registry& registry, const Command& command) {
    Machine* machine = named_machine(call, registry, command);
    // Without a write lock of this process there is nothing to hold, so the command goes on at
    // once under the same home lock.
    if (machine == nullptr || machine->session_pid != getpid()) return true;
    double hold = registry.lock_hold_seconds;
    // The lock must be on disk before the home lock is let go, or a second command would load a
    // registry without it and not collide.
    save_registry(registry);
    lock.unlock();
    sleep_for(hold);
    lock.relock();
    // Other commands may have changed the registry during the pause, so the old copy is thrown
    // away and read again. Machine pointers taken before this point are no longer usable. The
    // Registry object itself stays the same, which keeps the Handler's reference to it valid.
    registry = Registry();
    if (load_registry(call.home, registry)) return true;
    call.out.error_lines("Failed to load the global settings file '" + registry_path(call.home) +
                         "'");
    return false;
}

// Looks the machine up afresh, since the registry may have been reloaded and the handler may have
// removed the machine. Comparing the process id keeps it from clearing a lock that belongs to
// another process.
void release_write_lock(const Call& call, Registry& registry, const Command& command) {
    Machine* machine = named_machine(call, registry, command);
    if (machine != nullptr && machine->session_pid == getpid()) {
        machine->session_pid = 0;
        machine->changed = true;
    }
}

}  // namespace

// Expects at least one argument, as args[0] is read without a check. The home lock is held until
// return, apart from the pause in hold_write_lock.
int run_command(Call& call) {
    HomeLock lock(call.home);
    if (!lock.locked()) {
        call.out.error_lines("Failed to initialize COM because the global settings directory '" +
                             call.home + "' is not accessible!");
        return kExitFailure;
    }
    Registry registry;
    if (!open_registry(call, registry)) return kExitFailure;
    const std::string& name = call.args[0];
    // Handled after open_registry because that is where call.version gets its value. The registry
    // is saved here and on the error paths below too, since opening may have created it or marked
    // machines as aborted.
    if (name == "--version") {
        int status = print_version(call);
        save_registry(registry);
        return status;
    }
    const Command* entry = find_command(name);
    if (entry == nullptr) {
        int status = call.out.syntax("", "Invalid command '" + name + "'");
        save_registry(registry);
        return status;
    }
    Handler handler{call, registry, call.out, name};
    if (Machine* machine = named_machine(call, registry, *entry);
        machine != nullptr && entry->lock != Lock::none) {
        if (int status = take_machine_lock(handler, *entry, *machine)) {
            save_registry(registry);
            return status;
        }
    }
    // On failure this returns without saving, so the registry file that could not be read is not
    // overwritten.
    if (!hold_write_lock(call, lock, registry, *entry)) return kExitFailure;
    // The lock is released and the registry saved whatever status the handler returns, so changes
    // made before a handler failed are kept.
    int status = entry->handler(handler);
    release_write_lock(call, registry, *entry);
    save_registry(registry);
    return status;
}

std::string storage_key(const std::string& controller, int port, int device) {
    return controller + "-" + std::to_string(port) + "-" + std::to_string(device);
}

// The shift rounds down: 1572864 bytes (1.5 MB) gives 1. A file under 1 MB gives 0, the same as
// one that cannot be examined.
long long medium_megabytes(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return static_cast<long long>(info.st_size) >> 20;
}

// Judges by the file name's ending alone, ignoring case, without opening the file: "Disk.VMDK"
// gives "VMDK". Any other ending, or none, counts as VDI.
std::string storage_format(const std::string& path) {
    std::string name = lower(path);
    auto ends = [&](const char* tail) {
        std::string t = tail;
        // The length test comes first because the subtraction would wrap around for a name shorter
        // than the ending.
        return name.size() >= t.size() && name.compare(name.size() - t.size(), t.size(), t) == 0;
    };
    if (ends(".vmdk")) return "VMDK";
    if (ends(".vhd")) return "VHD";
    if (ends(".iso") || ends(".img") || ends(".raw")) return "RAW";
    return "VDI";
}

std::string os_type_description(const std::string& id) {
    static const std::map<std::string, std::string> table = {
        {"Other", "Other/Unknown"},
        {"Other_64", "Other/Unknown (64-bit)"},
        {"Linux", "Other Linux"},
        {"Linux_64", "Other Linux (64-bit)"},
        {"Linux22", "Linux 2.2"},
        {"Linux24", "Linux 2.4 (32-bit)"},
        {"Linux24_64", "Linux 2.4 (64-bit)"},
        {"Linux26", "Linux 2.6 / 3.x / 4.x (32-bit)"},
        {"Linux26_64", "Linux 2.6 / 3.x / 4.x (64-bit)"},
        {"ArchLinux", "Arch Linux (32-bit)"},
        {"ArchLinux_64", "Arch Linux (64-bit)"},
        {"Debian", "Debian (32-bit)"},
        {"Debian_64", "Debian (64-bit)"},
        {"Fedora", "Fedora (32-bit)"},
        {"Fedora_64", "Fedora (64-bit)"},
        {"Gentoo", "Gentoo (32-bit)"},
        {"Gentoo_64", "Gentoo (64-bit)"},
        {"Mandriva", "Mandriva (32-bit)"},
        {"Mandriva_64", "Mandriva (64-bit)"},
        {"OpenSUSE", "openSUSE (32-bit)"},
        {"OpenSUSE_64", "openSUSE (64-bit)"},
        {"Oracle", "Oracle Linux (32-bit)"},
        {"Oracle_64", "Oracle Linux (64-bit)"},
        {"RedHat", "Red Hat (32-bit)"},
        {"RedHat_64", "Red Hat (64-bit)"},
        {"Turbolinux", "Turbolinux (32-bit)"},
        {"Turbolinux_64", "Turbolinux (64-bit)"},
        {"Ubuntu", "Ubuntu (32-bit)"},
        {"Ubuntu_64", "Ubuntu (64-bit)"},
        {"Xandros", "Xandros (32-bit)"},
        {"Xandros_64", "Xandros (64-bit)"},
        {"FreeBSD", "FreeBSD (32-bit)"},
        {"FreeBSD_64", "FreeBSD (64-bit)"},
        {"OpenBSD", "OpenBSD (32-bit)"},
        {"OpenBSD_64", "OpenBSD (64-bit)"},
        {"NetBSD", "NetBSD (32-bit)"},
        {"NetBSD_64", "NetBSD (64-bit)"},
        {"Solaris", "Oracle Solaris 10 5/09 and earlier (32-bit)"},
        {"Solaris_64", "Oracle Solaris 10 5/09 and earlier (64-bit)"},
        {"DOS", "DOS"},
        {"WindowsXP", "Windows XP (32-bit)"},
        {"WindowsXP_64", "Windows XP (64-bit)"},
        {"Windows7", "Windows 7 (32-bit)"},
        {"Windows7_64", "Windows 7 (64-bit)"},
        {"Windows10", "Windows 10 (32-bit)"},
        {"Windows10_64", "Windows 10 (64-bit)"},
        {"Windows2016_64", "Windows 2016 (64-bit)"},
        {"Windows2019_64", "Windows 2019 (64-bit)"},
    };
    // Ids must match exactly, including case and the "_64" suffix.
    auto it = table.find(id);
    return it == table.end() ? "" : it->second;
}

}  // namespace vmsteward::standin
