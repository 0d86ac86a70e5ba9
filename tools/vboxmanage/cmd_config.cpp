// The sub-commands that create, change and remove machines and media.
#include <unistd.h>

#include <cstdlib>
#include <set>

#include "tools/vboxmanage/commands_common.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"
#include "tools/vboxmanage/vm_link.hpp"

namespace vmsteward::standin {

namespace {

// An unset HOME falls back to /root, so the result is still an absolute path. With HOME=/home/ann
// it is "/home/ann/VirtualBox VMs". CreateRequest uses it as the base folder when createvm gets no
// --basefolder.
std::string default_base_folder() {
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "/root") + "/VirtualBox VMs";
}

// The match is exact and case-sensitive: "ON" or an empty string fails. parse_storagectl therefore
// tests for an empty value first, since that means the option was not given.
bool is_on_off(const std::string& value) {
    return value == "on" || value == "off";
}

// The machine's name as a file name: VirtualBox replaces characters that cannot be part of
// one, so a name never reaches outside the base folder.
std::string machine_file_name(const std::string& name) {
    // These two names hold no character the loop below would replace, yet as a path component they
    // would mean the base folder itself or its parent. They become "_" and "__".
    if (name == "." || name == "..") return std::string(name.size(), '_');
    std::string out = name;
    for (char& c : out) {
        // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 names, would
        // otherwise compare as negative, fall below 0x20 and be replaced. "a/b" becomes "a_b".
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    }
    return out;
}

}  // namespace

namespace {

// The initial values of base and os_type double as the defaults of the command line:
// parse_createvm hands them back to the option lookup as fallbacks. The name has no default and
// must be given.
struct CreateRequest {
    std::string name, base = default_base_folder(), os_type = "Other";
    bool do_register = false;
};

// Fills the request from the words after the sub-command, hence the start index 1. Success is
// zero, so a nonzero status from the option parser goes straight back to the caller. The
// empty-name test catches both a missing --name and an empty one.
int parse_createvm(Handler& h, CreateRequest& r) {
    static const OptionTable table = {{"--name", "--basefolder", "--ostype"}, {"--register"}, 0};
    ParsedOptions parsed;
    if (int status = parse_options(h, 1, table, parsed)) return status;
    r.name = parsed.value("--name");
    r.base = parsed.value("--basefolder", r.base);
    r.os_type = parsed.value("--ostype", r.os_type);
    r.do_register = parsed.has("--register");
    if (r.name.empty()) return h.syntax("Parameter --name is required");
    return kExitSuccess;
}

// Both early refusals of createvm, the invalid OS type and the existing settings file, report the
// same failed call, so they share this text.
std::string create_context() {
    return context_text(
        "CreateMachine(bstrSettingsFile.raw(), bstrName.raw(), ComSafeArrayAsInParam(groups), "
        "bstrOsTypeId.raw(), createFlags.raw(), machine.asOutParam())",
        274, "VBoxManageMisc.cpp");
}

}  // namespace

// Builds the whole machine in memory, writes its settings file and only then hands it to the
// registry. Each refusal comes before the registry is touched, so a failed createvm leaves the
// list of machines as it was.
int handle_createvm(Handler& h) {
    CreateRequest r;
    if (int status = parse_createvm(h, r)) return status;
    if (os_type_description(r.os_type).empty()) {
        return h.out.api_error("Guest OS type '" + r.os_type + "' is invalid", codes::invalid_arg,
                               "MachineWrap", "IMachine", create_context());
    }
    auto machine = std::make_unique<Machine>();
    machine->name = r.name;
    machine->uuid = new_uuid();
    machine->os_type = r.os_type;
    // The machine keeps the name as given; only the path uses the cleaned form. With base "/vms"
    // and name "a/b" the file is "/vms/a_b/a_b.vbox". Names such as "a/b" and "a_b" share one
    // path, and the existence test below then refuses the second.
    std::string file_name = machine_file_name(r.name);
    machine->settings_file = absolute_path(r.base) + "/" + file_name + "/" + file_name + ".vbox";
    machine->state_change = now_seconds();
    // Has to come before save_machine_file, which would otherwise be asked to write over the
    // settings of another machine.
    if (path_exists(machine->settings_file)) {
        return h.out.api_error(
            "Machine settings file '" + machine->settings_file + "' already exists",
            codes::file_error, "MachineWrap", "IMachine", create_context());
    }
    if (r.do_register && h.registry.find_machine(machine->uuid)) {
        return h.out.api_error("A virtual machine with UUID {" + machine->uuid + "} already exists",
                               codes::object_in_use, "VirtualBoxWrap", "IVirtualBox",
                               context_text("RegisterMachine(machine)", 294, "VBoxManageMisc.cpp"));
    }
    // Saving comes before registering, so the registry never receives a new machine whose settings
    // file could not be written.
    if (!save_machine_file(*machine)) {
        return h.out.api_error("Could not create the settings file '" + machine->settings_file +
                                   "' (VERR_ACCESS_DENIED)",
                               codes::file_error, "MachineWrap", "IMachine", "");
    }
    // The message reads machine->uuid and machine->settings_file, so it must be put out before the
    // std::move below leaves the pointer null.
    h.out.out("Virtual machine '" + r.name + "' is created" +
              (r.do_register ? " and registered" : "") + ".\nUUID: " + machine->uuid +
              "\nSettings file: '" + machine->settings_file + "'\n");
    // Without --register the object is dropped here and only the settings file remains; registervm
    // can take that file in later. The changed flag is set only when the list of machines really
    // grew.
    if (r.do_register) {
        h.registry.machines.push_back(std::move(machine));
        h.registry.changed = true;
    }
    return kExitSuccess;
}

// Takes exactly one argument, the path of a settings file. The file is read, parsed and checked
// for a known UUID before anything is added, so each error return leaves the registry's machine
// list untouched.
int handle_registervm(Handler& h) {
    if (h.call.args.size() < 2) return h.syntax("Incorrect number of parameters");
    if (h.call.args.size() > 2) return h.syntax("Invalid parameter '" + h.call.args[2] + "'");
    std::string path = absolute_path(h.call.args[1]);
    auto machine = std::make_unique<Machine>();
    std::string text;
    if (!read_file(path, text)) {
        return h.out.api_error(
            "Runtime error opening '" + path + "' for reading: -102 (File not found.).",
            codes::file_error, "MachineWrap", "IMachine",
            context_text("OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 120,
                         "VBoxManageMisc.cpp"));
    }
    if (!parse_machine_text(text, *machine)) {
        return h.out.api_error(
            "Settings file '" + path + "' is not a valid machine settings file", codes::file_error,
            "MachineWrap", "IMachine",
            context_text("OpenMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())", 120,
                         "VBoxManageMisc.cpp"));
    }
    // The path given on the command line decides where the machine lives, whatever location the
    // parsed text may have set. Later saves and the folder deletion of unregistervm rely on this
    // field.
    machine->settings_file = path;
    // UUIDs must stay unique among registered machines, because lookups and medium users go by
    // them. Registering the same file twice ends here as well, with the name of the machine
    // already known.
    if (Machine* known = h.registry.find_machine(machine->uuid)) {
        return h.out.api_error("Trying to open a VM config '" + path +
                                   "' which has the same UUID as an existing virtual machine '" +
                                   known->name + "'",
                               codes::object_in_use, "VirtualBoxWrap", "IVirtualBox",
                               context_text("RegisterMachine(machine)", 124, "VBoxManageMisc.cpp"));
    }
    // The VM process of a settings file left running by a lost registration is gone.
    if (machine->holds_session()) machine->set_state("aborted", now_seconds());
    // Process ids and an unlock time from an earlier registration mean nothing to this one, so
    // they start at zero whatever the settings file held.
    machine->vm_pid = 0;
    machine->session_pid = 0;
    machine->unlocked_at = 0;
    machine->changed = true;
    // Needs the machine through the local pointer, so it has to run before the move on the next
    // line empties that pointer.
    h.registry.adopt_own_media(*machine);
    h.registry.machines.push_back(std::move(machine));
    h.registry.changed = true;
    return kExitSuccess;
}

namespace {

// Removes the machine's own disks, then its settings, logs and snapshots, and last its folder. It
// must run while the machine is still registered, because it counts the registered users of each
// disk and reads paths from the machine.
void delete_machine_files(Registry& registry, Machine& m) {
    for (const Attachment& a : m.attachments) {
        // Only hard disks are deleted with a machine; images in DVD and floppy drives stay on disk
        // and in the registry.
        if (a.type != "hdd") continue;
        Medium* medium = registry.find_medium(a.medium_uuid);
        // The machine itself is still among the users, so one user means that nobody else has the
        // disk, while two or more mean it is shared and must stay. An attachment whose medium the
        // registry does not know is skipped too.
        if (!medium || registry.users_of(medium->uuid).size() > 1) continue;
        unlink(medium->location.c_str());
        registry.remove_medium(medium->uuid);
    }
    unlink(m.settings_file.c_str());
    unlink((m.settings_file + "-prev").c_str());
    remove_tree(m.log_folder());
    remove_tree(m.snapshot_folder());
    // rmdir removes only an empty directory, which is why it comes last. A folder that still holds
    // other files, such as a shared disk image, stays in place, and the failure is ignored.
    rmdir(m.folder().c_str());
}

}  // namespace

// Order matters here: the lock check comes before any deletion, file deletion before
// unregistering, and unregistering last, because the steps before it still need the machine behind
// m.
int handle_unregistervm(Handler& h) {
    static const OptionTable table = {{}, {"--delete"}, 1};
    ParsedOptions parsed;
    if (int status = parse_options(h, 1, table, parsed)) return status;
    std::string name = parsed.positionals.empty() ? "" : parsed.positionals[0];
    bool delete_files = parsed.has("--delete");
    if (name.empty()) return h.syntax("VM name required");
    // An inaccessible machine is looked up apart from the others and has no Machine object to work
    // with here. This branch therefore ends before the lock check and the file deletion below.
    if (h.registry.find_inaccessible(name)) {
        h.registry.unregister_inaccessible(normal_uuid(name));
        return kExitSuccess;
    }
    Machine* m = h.machine(name);
    if (!m) return kExitFailure;
    // A machine in use by a session is refused before any of its files goes, with or without
    // --delete.
    if (h.session_busy(*m)) {
        return h.out.api_error("Cannot unregister the machine '" + m->name + "' while it is locked",
                               codes::invalid_object_state, "MachineWrap", "IMachine",
                               context_text("Unregister(CleanupMode_DetachAllReturnHardDisksOnly, "
                                            "ComSafeArrayAsOutParam(aMedia))",
                                            250, "VBoxManageMisc.cpp"));
    }
    if (delete_files) {
        delete_machine_files(h.registry, *m);
        h.out.progress();
    }
    // Both paths are built from the machine's UUID, so they have to go before the machine is
    // unregistered. They are removed even without --delete, which only concerns the machine's own
    // files.
    unlink(control_path(h.registry.home, m->uuid).c_str());
    unlink(report_path(h.registry.home, m->uuid).c_str());
    h.registry.unregister(m);
    return kExitSuccess;
}

// ---- modifyvm ---------------------------------------------------------------------------

namespace {

// One modifyvm option that takes a single value. Rules are matched by name or alias without the
// leading dashes, and a value is checked against the set, the numeric flag and the extra ranges in
// check_option_value.
struct OptionRule {
    const char* name;              // stored under this name
    const char* alias;             // 7.x spelling, or nullptr
    std::set<std::string> values;  // empty: any text
    // Demands only that the value parses as an integer. Ranges for cpus, memory and
    // cpuexecutioncap are in check_option_value, so a new numeric option that needs limits must be
    // added there as well.
    bool numeric = false;
};

// The table is built once and lives until the program ends, so the pointers find_option returns
// into it stay valid. --natpf1 is not listed because handle_modifyvm treats it before looking
// here.
const std::vector<OptionRule>& option_rules() {
    static const std::set<std::string> on_off = {"on", "off"};
    static const std::set<std::string> boot = {"none", "floppy", "dvd", "disk", "net"};
    static const std::set<std::string> share = {"disabled", "hosttoguest", "guesttohost",
                                                "bidirectional"};
    static const std::vector<OptionRule> rules = {
        {"description", nullptr, {}},
        {"ostype", "os-type", {}},
        {"cpus", nullptr, {}, true},
        {"memory", nullptr, {}, true},
        {"acpi", nullptr, on_off},
        {"ioapic", nullptr, on_off},
        {"boot1", nullptr, boot},
        {"boot2", nullptr, boot},
        {"boot3", nullptr, boot},
        {"boot4", nullptr, boot},
        {"nic1",
         nullptr,
         {"none", "null", "nat", "bridged", "intnet", "hostonly", "generic", "natnetwork"}},
        {"natdnsproxy1", "nat-dns-proxy1", on_off},
        {"cableconnected1", "cable-connected1", on_off},
        {"nicspeed1", "nic-speed1", {}, true},
        {"usb", "usb-ohci", on_off},
        {"uart1", nullptr, {"off"}},
        {"uart2", nullptr, {"off"}},
        {"lpt1", nullptr, {"off"}},
        {"lpt2", nullptr, {"off"}},
        {"audio", "audio-driver", {"none", "null", "oss", "alsa", "pulse"}},
        {"clipboard", "clipboard-mode", share},
        {"draganddrop", "drag-and-drop", share},
        {"hwvirtex", nullptr, on_off},
        {"vrde", nullptr, on_off},
        {"vrdeextpack", "vrde-extpack", {}},
        {"vrdeauthlibrary", "vrde-auth-library", {}},
        {"vrdeauthtype", "vrde-auth-type", {"null", "external", "guest"}},
        {"vrdeport", "vrde-port", {}},
        {"vrdeaddress", "vrde-address", {}},
        {"cpuexecutioncap", "cpu-execution-cap", {}, true},
        {"nicbandwidthgroup1", "nic-bandwidth-group1", {}},
    };
    return rules;
}

// Accepts both spellings but returns one rule: "--os-type" and "--ostype" both lead to the rule
// named "ostype", so a setting has a single key however it was typed. A word without leading
// dashes or with an unknown name gives nullptr.
const OptionRule* find_option(const std::string& option) {
    if (!starts_with(option, "--")) return nullptr;
    std::string name = option.substr(2);
    for (const OptionRule& rule : option_rules()) {
        if (name == rule.name || (rule.alias && name == rule.alias)) return &rule;
    }
    return nullptr;
}

// A rule text "[name],tcp|udp,[host ip],host port,[guest ip],guest port".
bool valid_port_text(const std::string& text) {
    long long port = 0;
    // The range is tested only once the text has parsed. Both ends are allowed, so 0 and 65535
    // pass while 65536 and -1 fail.
    return parse_integer(text, port) && port >= 0 && port <= 65535;
}

// Checks a rule, gives it a name if it has none and appends it as one comma-joined text. It works
// on the machine copy of handle_modifyvm, so rules added earlier in the same command already count
// as existing.
int add_forward(Handler& h, Machine& m, const std::string& rule) {
    std::vector<std::string> parts = split_text(rule, ',');
    // All six fields must be present even when they are empty, so the text needs exactly five
    // commas. The size test comes first because the other tests index into the parts.
    if (parts.size() != 6 || (parts[1] != "tcp" && parts[1] != "udp") ||
        !valid_port_text(parts[3]) || !valid_port_text(parts[5])) {
        return h.syntax("Invalid NAT rule '" + rule + "'");
    }
    // An unnamed rule is named after its protocol and ports: ",tcp,,2222,,22" gets the name
    // "tcp_2222_22". delete_forward needs this name to find the rule again.
    if (parts[0].empty()) parts[0] = parts[1] + "_" + parts[3] + "_" + parts[5];
    // Reading other[0] to other[3] relies on stored rules having the six-field form written at the
    // end of this method. Names must be unique because deletion goes by name.
    for (const std::string& existing : m.forwards) {
        std::vector<std::string> other = split_text(existing, ',');
        if (other[0] == parts[0]) {
            return h.out.api_error(
                "A NAT rule of this name already exists", codes::invalid_arg, "NATEngineWrap",
                "INATEngine",
                context_text("AddRedirect(Bstr(strName).raw(), proto, "
                             "Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
                             "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))",
                             1795, "VBoxManageModifyVM.cpp"));
        }
        // A clash needs the same protocol, host IP and host port, compared as text. tcp and udp
        // may therefore share port 2222, and the guest side plays no part.
        if (other[1] == parts[1] && other[2] == parts[2] && other[3] == parts[3]) {
            return h.out.api_error(
                "A NAT rule for this host port and this host IP already exists", codes::invalid_arg,
                "NATEngineWrap", "INATEngine",
                context_text("AddRedirect(Bstr(strName).raw(), proto, "
                             "Bstr(strHostIp).raw(), RTStrToUInt16(strHostPort), "
                             "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))",
                             1795, "VBoxManageModifyVM.cpp"));
        }
    }
    m.forwards.push_back(parts[0] + "," + parts[1] + "," + parts[2] + "," + parts[3] + "," +
                         parts[4] + "," + parts[5]);
    return kExitSuccess;
}

// Removes the rule whose first field equals the name and returns at once, since the indexes shift
// after an erase. One match is enough because add_forward keeps names unique.
int delete_forward(Handler& h, Machine& m, const std::string& name) {
    for (size_t i = 0; i < m.forwards.size(); ++i) {
        if (split_text(m.forwards[i], ',')[0] == name) {
            m.forwards.erase(m.forwards.begin() + static_cast<long>(i));
            return kExitSuccess;
        }
    }
    return h.out.api_error(
        "A NAT rule of this name does not exist", codes::invalid_arg, "NATEngineWrap", "INATEngine",
        context_text("RemoveRedirect(Bstr(ValueUnion.psz).raw())", 1810, "VBoxManageModifyVM.cpp"));
}

// Runs from the loosest test to the most specific: allowed words, number form, range, then known
// OS type. Errors about the form quote the option as typed, while range errors use the rule's own
// name. It changes nothing; storing the value is left to handle_modifyvm.
int check_option_value(Handler& h, const OptionRule& rule, const std::string& option,
                       const std::string& value) {
    if (!rule.values.empty() && !rule.values.count(value)) {
        return h.syntax("Invalid " + option + " argument '" + value + "'");
    }
    long long number = 0;
    if (rule.numeric && !parse_integer(value, number)) {
        return h.syntax("Value '" + value + "' of option " + option + " is not a number");
    }
    std::string name = rule.name;
    // The number stays 0 for options that are not numeric, which does no harm because the three
    // names tested here are all numeric rules. The limits themselves are allowed: 64 cpus pass, 65
    // fail.
    if ((name == "cpus" && (number < 1 || number > 64)) ||
        (name == "memory" && (number < 4 || number > 2097152)) ||
        (name == "cpuexecutioncap" && (number < 1 || number > 100))) {
        return h.out.api_error("Invalid " + name + " value " + value, codes::invalid_arg,
                               "MachineWrap", "IMachine", "");
    }
    if (name == "ostype" && os_type_description(value).empty()) {
        return h.out.api_error("Guest OS type '" + value + "' is invalid", codes::invalid_arg,
                               "MachineWrap", "IMachine", "");
    }
    return kExitSuccess;
}

// "none" (in any case) takes the adapter out; any other name must be one of the machine's
// groups.
int put_adapter_in_group(Handler& h, Machine& m, const std::string& group) {
    if (lower(group) == "none") {
        // The entry is erased instead of storing "none", so a lookup with an empty default gives
        // "" and remove_group does not see the group as in use.
        m.options.erase("nicbandwidthgroup1");
        return kExitSuccess;
    }
    for (const BandwidthGroup& g : m.bandwidth_groups) {
        if (g.name == group) {
            m.options["nicbandwidthgroup1"] = group;
            return kExitSuccess;
        }
    }
    return h.out.api_error("The bandwidth group '" + group + "' does not exist",
                           codes::object_not_found, "BandwidthControlWrap", "IBandwidthControl",
                           context_text("GetBandwidthGroup(Bstr(ValueUnion.psz).raw(), "
                                        "bwGroup.asOutParam())",
                                        1565, "VBoxManageModifyVM.cpp"));
}

}  // namespace

// All options are applied to a copy that replaces the machine only after the last one succeeded.
// If the third of four options is wrong, the first two leave no trace.
int handle_modifyvm(Handler& h) {
    if (h.call.args.size() < 2) return h.syntax("Not enough parameters");
    Machine* m = h.machine(h.call.args[1]);
    if (!m) return kExitFailure;
    // The write lock is taken before any option is looked at (see the command table): a
    // running machine refuses every option, the cable's too.
    Machine edited = *m;
    // A saved machine takes only the settings its saved state does not depend on.
    bool saved_state_keeps = true;
    // Starts after the sub-command and the machine name. Options are applied in the order given,
    // so a repeated option ends with its last value.
    ArgWalker args(h.call.args, 2);
    while (!args.done()) {
        std::string opt = args.option(), value;
        // Handled apart from the table because it takes either one value, a rule, or two, the word
        // "delete" and a rule name, and because it edits a list where repeated uses add up.
        if (opt == "--natpf1" || opt == "--nat-pf1") {
            saved_state_keeps = false;
            if (!args.value(value)) return h.missing_value(opt);
            if (value == "delete") {
                if (!args.value(value)) return h.missing_value(opt);
                if (int status = delete_forward(h, edited, value)) return status;
            } else if (int status = add_forward(h, edited, value)) {
                return status;
            }
            continue;
        }
        const OptionRule* rule = find_option(opt);
        if (!rule) return h.syntax("Unknown option: " + opt);
        if (!args.value(value)) return h.missing_value(opt);
        if (int status = check_option_value(h, *rule, opt, value)) return status;
        std::string name = rule->name;
        if (name != "cableconnected1" && name != "description") saved_state_keeps = false;
        // Three settings do not simply go into the options map: the bandwidth group must exist on
        // the machine, while the OS type and the CPU cap have fields of their own. The rest are
        // stored under the rule's name, so an alias never creates a second key.
        if (std::string(rule->name) == "nicbandwidthgroup1") {
            if (int status = put_adapter_in_group(h, edited, value)) return status;
        } else if (std::string(rule->name) == "ostype")
            edited.os_type = value;
        else if (std::string(rule->name) == "cpuexecutioncap")
            edited.cpu_cap = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
        else
            edited.options[rule->name] = value;
    }
    // The test waits until every option has been read, because one unsuitable option is enough to
    // refuse the whole command. A mix of --description and --memory on a saved machine therefore
    // changes nothing.
    if (m->state == "saved" && !saved_state_keeps) return h.not_mutable(*m);
    edited.changed = true;
    *m = edited;
    return kExitSuccess;
}

// ---- storage ------------------------------------------------------------------------------

namespace {

// VirtualBox's controller names, compared without regard to case; the machine keeps the
// canonical spelling. "AHCI" alone is not one of them.
std::string controller_model(const std::string& given) {
    static const char* const names[] = {"LsiLogic", "LsiLogicSas", "BusLogic", "IntelAhci",
                                        "PIIX3",    "PIIX4",       "ICH6",     "I82078",
                                        "USB",      "NVMe",        "VirtIO"};
    // Returns the table's spelling, so "intelahci" becomes "IntelAhci". No match gives an empty
    // string, which parse_storagectl turns into an error.
    for (const char* name : names) {
        if (lower(name) == lower(given)) return name;
    }
    return "";
}

// Expects a bus name already checked and in lower case, as parse_storagectl delivers it. The last
// return is meant for "virtio", and a bus added to the accepted set without a line here would get
// that model too.
std::string default_model(const std::string& bus) {
    if (bus == "ide") return "PIIX4";
    if (bus == "sata") return "IntelAhci";
    if (bus == "scsi") return "LsiLogic";
    if (bus == "floppy") return "I82078";
    if (bus == "sas") return "LsiLogicSas";
    if (bus == "usb") return "USB";
    if (bus == "pcie") return "NVMe";
    return "VirtIO";
}

// The count used until --portcount replaces it. The last return covers scsi, sas, usb, pcie and
// virtio. It counts ports, not drives: an ide controller has 2 ports with 2 devices each, so 4
// places.
int default_port_count(const std::string& bus) {
    if (bus == "ide") return 2;
    if (bus == "sata") return 30;
    if (bus == "floppy") return 1;
    return 16;
}

// Attachments point to their controller by name only, so they have to go along with it; otherwise
// they would name a controller that is no longer there. The media themselves stay in the registry.
void detach_controller(Machine& m, const std::string& name) {
    std::vector<Attachment> kept;
    for (const Attachment& a : m.attachments) {
        if (a.controller != name) kept.push_back(a);
    }
    m.attachments = kept;
}

}  // namespace

namespace {

// Empty strings and a port count of 0 mean that the option was not given. Zero can serve for this
// because parse_storagectl refuses counts below 1. A non-empty bus asks for a new controller, an
// empty one for a change to an existing one.
struct ControllerRequest {
    std::string name, bus, model, cache;
    long long port_count = 0;
    bool remove = false;
};

// Checks every value before the machine is touched and brings bus and model to the spelling the
// rest of the code compares with: "SATA" becomes "sata". Values are checked even when --remove
// will make no use of them.
int parse_storagectl(Handler& h, ControllerRequest& r) {
    static const OptionTable table = {
        {"--name", "--add", "--controller", "--hostiocache", "--portcount", "--sataportcount"},
        {"--remove"},
        0};
    ParsedOptions parsed;
    if (int status = parse_options(h, 2, table, parsed)) return status;
    r.remove = parsed.has("--remove");
    r.name = parsed.value("--name");
    r.bus = lower(parsed.value("--add"));
    r.model = parsed.value("--controller");
    r.cache = parsed.value("--hostiocache");
    // --portcount wins when both spellings are given; --sataportcount is only its fallback.
    std::string ports = parsed.value("--portcount", parsed.value("--sataportcount"));
    static const std::set<std::string> buses = {"ide", "sata", "scsi", "floppy",
                                                "sas", "usb",  "pcie", "virtio"};
    if (r.name.empty()) return h.syntax("Storage controller name not specified");
    if (!r.bus.empty() && !buses.count(r.bus))
        return h.refuse("Invalid --add argument '" + r.bus + "'");
    if (!r.model.empty()) {
        std::string model = controller_model(r.model);
        if (model.empty()) return h.refuse("Invalid --type argument '" + r.model + "'");
        r.model = model;
    }
    if (!r.cache.empty() && !is_on_off(r.cache)) {
        return h.refuse("Invalid --hostiocache argument '" + r.cache + "'");
    }
    if (!ports.empty() &&
        (!parse_integer(ports, r.port_count) || r.port_count < 1 || r.port_count > 30)) {
        return h.syntax("Invalid --portcount argument '" + ports + "'");
    }
    return kExitSuccess;
}

int remove_controller(Handler& h, Machine& m, const std::string& name) {
    // Without this test the filtering below would simply copy all controllers and report success
    // for a name that does not exist.
    if (!m.find_controller(name)) {
        return h.out.api_error("Could not find a storage controller named '" + name + "'",
                               codes::object_not_found, "SessionMachine", "IMachine",
                               context_text("RemoveStorageController(Bstr(pszCtl).raw())", 1082,
                                            "VBoxManageStorageController.cpp"));
    }
    detach_controller(m, name);
    std::vector<Controller> kept;
    for (const Controller& c : m.controllers) {
        if (c.name != name) kept.push_back(c);
    }
    m.controllers = kept;
    return kExitSuccess;
}

// Adding and changing share the last lines: a new controller first gets the defaults of its bus,
// then the given options overwrite them. "--add sata --portcount 4" starts with 30 ports and ends
// with 4. Errors return before anything is changed.
int add_or_change_controller(Handler& h, Machine& m, const ControllerRequest& r) {
    Controller* existing = m.find_controller(r.name);
    if (!r.bus.empty()) {
        if (existing) {
            return h.out.api_error("Storage controller named '" + r.name + "' already exists",
                                   codes::object_in_use, "SessionMachine", "IMachine",
                                   context_text("AddStorageController(Bstr(pszCtl).raw(), "
                                                "StorageBus_SATA, ctl.asOutParam())",
                                                1044, "VBoxManageStorageController.cpp"));
        }
        m.controllers.push_back(
            {r.name, r.bus, default_model(r.bus), true, default_port_count(r.bus), true});
        // push_back may move the vector's elements, so the pointer to the new controller is taken
        // only afterwards.
        existing = &m.controllers.back();
    } else if (!existing) {
        return h.out.api_error("Couldn't find the controller with the name: '" + r.name + "'",
                               codes::object_not_found, "SessionMachine", "IMachine", "");
    }
    if (!r.model.empty()) existing->model = r.model;
    if (!r.cache.empty()) existing->host_io_cache = r.cache == "on";
    if (r.port_count > 0) existing->port_count = static_cast<int>(r.port_count);
    return kExitSuccess;
}

}  // namespace

// Bad options are reported before the saved state is. The helpers edit the machine directly but do
// not mark it, so the changed flag is set here, and only on success.
int handle_storagectl(Handler& h) {
    if (h.call.args.size() < 2) return h.syntax("Not enough parameters");
    Machine* m = h.machine(h.call.args[1]);
    if (!m) return kExitFailure;
    ControllerRequest request;
    if (int status = parse_storagectl(h, request)) return status;
    if (m->state == "saved") return h.not_mutable(*m);
    int status = request.remove ? remove_controller(h, *m, request.name)
                                : add_or_change_controller(h, *m, request);
    if (status == kExitSuccess) m->changed = true;
    return status;
}

namespace {

// The port starts at -1 to mark it as missing, while the device defaults to 0. has_set_uuid tells
// whether --setuuid was given at all, since its value may be empty.
struct AttachRequest {
    std::string controller, type, medium, set_uuid;
    long long port = -1, device = 0;
    bool has_set_uuid = false;
};

// Checks what can be judged without the machine. The upper limits of port and device depend on the
// controller, so handle_storageattach tests them later, and an empty type is let through because
// it may follow from the drive already there.
int parse_attach(Handler& h, AttachRequest& r) {
    static const OptionTable table = {
        {"--storagectl", "--port", "--device", "--type", "--medium", "--setuuid"}, {}, 0};
    ParsedOptions parsed;
    if (int status = parse_options(h, 2, table, parsed)) return status;
    r.controller = parsed.value("--storagectl");
    r.type = parsed.value("--type");
    r.medium = parsed.value("--medium");
    r.has_set_uuid = parsed.has("--setuuid");
    r.set_uuid = parsed.value("--setuuid");
    std::string port = parsed.value("--port", "-1"), device = parsed.value("--device", "0");
    if (!parse_integer(port, r.port)) return h.syntax("Invalid --port argument '" + port + "'");
    if (!parse_integer(device, r.device)) {
        return h.syntax("Invalid --device argument '" + device + "'");
    }
    if (r.controller.empty()) return h.syntax("Storage controller name not specified");
    // Catches a missing --port through its default of -1, and a negative number the user typed,
    // which gets the same message.
    if (r.port < 0) return h.syntax("Port not specified");
    if (!r.type.empty() && r.type != "hdd" && r.type != "dvddrive" && r.type != "fdd") {
        return h.refuse("Invalid --type argument '" + r.type + "'");
    }
    return kExitSuccess;
}

// Empties one place, given by controller, port and device. Finding nothing is no error, so callers
// can use it to clear a place before filling it. It returns right after the erase, which
// invalidates the reference and shifts the indexes.
void remove_attachment(Machine& m, const std::string& controller, int port, int device) {
    for (size_t i = 0; i < m.attachments.size(); ++i) {
        const Attachment& a = m.attachments[i];
        if (a.controller == controller && a.port == port && a.device == device) {
            m.attachments.erase(m.attachments.begin() + static_cast<long>(i));
            return;
        }
    }
}

// Translates the attachment words into the medium words that closemedium uses. Of the types
// parse_attach accepts, only "hdd" reaches the last line.
std::string medium_type_for(const std::string& device_type) {
    if (device_type == "dvddrive") return "dvd";
    if (device_type == "fdd") return "floppy";
    return "disk";
}

// Finds or opens the medium, checks its UUID and its users, and only then swaps it into the place.
// The drive that is there now survives each error return, because it is removed only after the
// last check.
int attach_medium(Handler& h, Machine& m, const AttachRequest& r, const std::string& type) {
    std::string location = r.medium == "additions" ? h.registry.additions_iso : r.medium;
    std::string context = context_text(
        "OpenMedium(Bstr(pszMedium).raw(), devTypeRequested, AccessMode_ReadWrite, "
        "fForceNewUuidOnOpen, pMedium2Mount.asOutParam())",
        1014, "VBoxManageStorageController.cpp");
    Medium* medium = h.registry.find_medium(location);
    // The Guest Additions image belongs to the VirtualBox installation, which the stand-in
    // only pretends to have.
    bool installed_image = location == h.registry.additions_iso;
    if (!medium) {
        if (!installed_image && !path_exists(absolute_path(location))) {
            return medium_file_missing(h.out, absolute_path(location), context);
        }
        medium = &h.registry.open_medium(location, medium_type_for(type));
        // --setuuid takes effect only on a medium opened just now; one already in the registry
        // keeps its UUID. An empty value leaves the UUID that opening gave it.
        if (r.has_set_uuid && !r.set_uuid.empty()) medium->uuid = normal_uuid(r.set_uuid);
    }
    // The UUID found in the file must agree with the one the medium is known by. An empty
    // file_uuid leaves nothing to compare, so the check is skipped.
    if (!medium->file_uuid.empty() && medium->file_uuid != medium->uuid) {
        return medium_uuid_mismatch(h.out, h.registry, *medium, context);
    }
    for (Machine* user : h.registry.users_of(medium->uuid)) {
        // Only hard disks are exclusive to one machine; the same DVD or floppy image may sit in
        // several. For a disk the first user already ends in an error, even if it is this machine
        // and the disk sits in the very place asked for.
        if (type != "hdd") break;
        if (user == &m) {
            return h.out.api_error("Cannot attach medium '" + medium->location + "' {" +
                                       medium->uuid +
                                       "}: medium is already associated with the current state "
                                       "of machine uuid {" +
                                       m.uuid + "}!",
                                   codes::object_in_use, "SessionMachine", "IMachine", "");
        }
        return h.out.api_error("Medium '" + medium->location +
                                   "' is already attached to the virtual machine '" + user->name +
                                   "' {" + user->uuid + "}",
                               codes::object_in_use, "SessionMachine", "IMachine",
                               context_text("AttachDevice(Bstr(pszCtl).raw(), port, device, "
                                            "DeviceType_HardDisk, pMedium2Mount)",
                                            1301, "VBoxManageStorageController.cpp"));
    }
    // Clearing the place first keeps it to one attachment. The narrowing to int loses nothing
    // because handle_storageattach has compared port and device with the controller's limits.
    remove_attachment(m, r.controller, static_cast<int>(r.port), static_cast<int>(r.device));
    m.attachments.push_back(
        {r.controller, static_cast<int>(r.port), static_cast<int>(r.device), type, medium->uuid});
    return kExitSuccess;
}

}  // namespace

// Settles the controller, the place and the drive type in that order, then handles three cases:
// "none" takes the drive out, "emptydrive" leaves a drive without a medium, and anything else goes
// to attach_medium.
int handle_storageattach(Handler& h) {
    if (h.call.args.size() < 2) return h.syntax("Not enough parameters");
    Machine* m = h.machine(h.call.args[1]);
    if (!m) return kExitFailure;
    AttachRequest r;
    if (int status = parse_attach(h, r)) return status;
    if (m->state == "saved") return h.not_mutable(*m);
    Controller* controller = m->find_controller(r.controller);
    if (!controller) {
        h.out.error_lines("Could not find a controller named '" + r.controller + "'");
        return kExitFailure;
    }
    // ide and floppy controllers take two devices on a port, the others one. An ide controller
    // with 2 ports thus accepts ports 0 to 1 and devices 0 to 1. Negative ports need no test here
    // because parse_attach has refused them.
    int devices = controller->bus == "ide" || controller->bus == "floppy" ? 2 : 1;
    if (r.port >= controller->port_count || r.device < 0 || r.device >= devices) {
        h.out.error_lines(
            "The port and/or device parameter are out of range: port=" + std::to_string(r.port) +
            " (must be in range [0, " + std::to_string(controller->port_count - 1) +
            "]), device=" + std::to_string(r.device) + " (must be in range [0, " +
            std::to_string(devices - 1) + "])");
        return kExitFailure;
    }
    std::string type = r.type;
    if (type.empty()) {
        // Without --type the drive keeps what is attached, and a floppy controller only
        // takes floppy drives.
        for (const Attachment& a : m->attachments) {
            if (a.controller == r.controller && a.port == r.port && a.device == r.device)
                type = a.type;
        }
        // Applies only if the place is empty, since the type found in the loop goes first. Taking
        // a drive out needs no type, which is why "none" passes the next test without one.
        if (type.empty() && controller->bus == "floppy") type = "fdd";
        if (type.empty() && r.medium != "none") return h.syntax("Missing --type argument");
    }
    if (r.medium.empty()) return h.syntax("Missing --medium argument");
    // Succeeds even when the place was already empty, because remove_attachment does not report a
    // miss.
    if (r.medium == "none") {
        remove_attachment(*m, r.controller, static_cast<int>(r.port), static_cast<int>(r.device));
    } else if (r.medium == "emptydrive") {
        // The old attachment goes first so the place is never filled twice. The new one has an
        // empty medium UUID, which marks a drive with nothing in it.
        remove_attachment(*m, r.controller, static_cast<int>(r.port), static_cast<int>(r.device));
        m->attachments.push_back(
            {r.controller, static_cast<int>(r.port), static_cast<int>(r.device), type, ""});
    } else if (int status = attach_medium(h, *m, r, type)) {
        return status;
    }
    m->changed = true;
    return kExitSuccess;
}

// Closes a medium only when no machine uses it. The image file goes before the registry entry,
// because its location is read through the pointer into the registry.
int handle_closemedium(Handler& h) {
    static const OptionTable table = {{}, {"--delete"}, 2};
    ParsedOptions parsed;
    if (int status = parse_options(h, 1, table, parsed)) return status;
    bool delete_file = parsed.has("--delete");
    std::vector<std::string>& words = parsed.positionals;
    std::string type;
    // Of two words the first is always taken as the type, so that an unknown one can be reported
    // below. A single word is a type only if it is one of the three: "closemedium disk" therefore
    // ends in the error about a missing name.
    if (words.size() == 2 ||
        (!words.empty() && (words[0] == "disk" || words[0] == "dvd" || words[0] == "floppy"))) {
        type = words[0];
        words.erase(words.begin());
    }
    if (!type.empty() && type != "disk" && type != "dvd" && type != "floppy") {
        return h.syntax("Invalid parameter '" + type + "'");
    }
    std::string target = words.empty() ? "" : words[0];
    if (target.empty()) return h.syntax("Disk name or UUID required");
    std::string context = context_text(
        "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, AccessMode_ReadWrite, "
        "fForceNewUuidOnOpen, pMedium.asOutParam())",
        1737, "VBoxManageDisk.cpp");
    // closemedium opens an unknown image first, so closing it still works.
    Medium* medium = nullptr;
    if (find_or_open_medium(h, target, type.empty() ? "disk" : type, context, medium) != 0) {
        return kExitFailure;
    }
    // Counts users of every medium type, unlike attach_medium, which only guards hard disks. It
    // must stay ahead of the unlink, or an image could vanish under a machine that still refers to
    // it.
    std::vector<Machine*> users = h.registry.users_of(medium->uuid);
    if (!users.empty()) {
        return h.out.api_error("Medium '" + medium->location +
                                   "' cannot be closed because it is still attached to " +
                                   std::to_string(users.size()) + " virtual machines",
                               codes::object_in_use, "MediumWrap", "IMedium",
                               context_text("Close()", 1741, "VBoxManageDisk.cpp"));
    }
    if (delete_file) {
        unlink(medium->location.c_str());
        h.out.progress();
    }
    h.registry.remove_medium(medium->uuid);
    return kExitSuccess;
}

// ---- bandwidthctl -----------------------------------------------------------------------

namespace {

// "<number>[k|m|g|K|M|G]": lower case letters count bits (k = 1000 bits), upper case ones
// binary bytes; a bare number is megabytes.
bool parse_limit(const std::string& text, long long& bytes) {
    if (text.empty()) return false;
    std::string digits = text;
    char unit = 'M';
    if (std::string("kmgKMG").find(text.back()) != std::string::npos) {
        unit = text.back();
        digits = text.substr(0, text.size() - 1);
    }
    long long n = 0;
    if (!parse_integer(digits, n) || n < 0) return false;
    switch (unit) {
        case 'k':
            // Multiplying before dividing keeps small values exact: "1k" gives 1000 / 8 = 125,
            // while 1 / 8 first would give 0.
            bytes = n * 1000 / 8;
            break;
        case 'm':
            bytes = n * 1000000 / 8;
            break;
        case 'g':
            bytes = n * 1000000000 / 8;
            break;
        case 'K':
            bytes = n * 1024;
            break;
        case 'M':
            bytes = n * 1024 * 1024;
            break;
        // Only 'G' can arrive here, because the unit is either the default 'M' or one of the six
        // letters searched for above.
        default:
            bytes = n * 1024 * 1024 * 1024;
            break;
    }
    return true;
}

// The pointer leads into the machine's vector, so it holds only until groups are added or removed.
// set_group uses it to change a limit in place.
BandwidthGroup* find_group(Machine& m, const std::string& name) {
    for (BandwidthGroup& g : m.bandwidth_groups) {
        if (g.name == name) return &g;
    }
    return nullptr;
}

int group_not_found(Handler& h, const std::string& name) {
    return h.out.api_error("The bandwidth group '" + name + "' does not exist",
                           codes::object_not_found, "BandwidthControlWrap", "IBandwidthControl",
                           context_text("GetBandwidthGroup(name.raw(), bwGroup.asOutParam())", 146,
                                        "VBoxManageBandwidthControl.cpp"));
}

void list_groups(Handler& h, const Machine& m, bool machine_readable) {
    if (m.bandwidth_groups.empty() && !machine_readable) h.out.out("<none>\n");
    for (size_t i = 0; i < m.bandwidth_groups.size(); ++i) {
        const BandwidthGroup& g = m.bandwidth_groups[i];
        if (machine_readable) {
            h.out.out("BandwidthGroup" + std::to_string(i) + "=\"" + g.name + "\"," + g.type + "," +
                      std::to_string(g.limit) + "\n");
        } else {
            // The rates are rounded down by integer division: a Network limit of 1000000 bytes/s
            // shows as 8 Mbps, one of 64000 as 0 Mbps. The exact byte count follows in brackets
            // for this reason. The type is compared in the spelling add_group stores.
            std::string rate = g.type == "Network"
                                   ? std::to_string(g.limit * 8 / 1000000) + " Mbps"
                                   : std::to_string(g.limit / (1024LL * 1024)) + " MBytes/s";
            h.out.out("#" + std::to_string(i) + ": Name: '" + g.name + "', Type: " + g.type +
                      ", Limit: " + rate + " (" + std::to_string(g.limit) + " bytes/s)\n");
        }
    }
}

}  // namespace

namespace {

// The limit text is kept beside the parsed number because 0 is a valid limit: an empty text tells
// set_group that no limit was given.
struct GroupRequest {
    std::string name, type, limit_text;
    long long limit = 0;
};

// Needs a machine that is neither live nor saved, a known type and an unused name. Without --limit
// the group is created with a limit of 0.
int add_group(Handler& h, Machine& m, const GroupRequest& r) {
    if (m.is_live()) {
        h.out.error_lines("Bandwidth groups cannot be created while the VM is running");
        return kExitFailure;
    }
    if (m.state == "saved") return h.not_mutable(m);
    if (r.type != "disk" && r.type != "network") {
        h.out.error_lines("Invalid bandwidth group type");
        return kExitFailure;
    }
    if (find_group(m, r.name)) {
        return h.out.api_error(
            "Bandwidth group named '" + r.name + "' already exists", codes::object_in_use,
            "BandwidthControlWrap", "IBandwidthControl",
            context_text("CreateBandwidthGroup(name.raw(), enmType, (LONG64)cMaxBytesPerSec)", 112,
                         "VBoxManageBandwidthControl.cpp"));
    }
    // The command line says "disk" or "network", but the capitalised forms are stored; list_groups
    // prints them and tells network groups apart by them.
    m.bandwidth_groups.push_back({r.name, r.type == "disk" ? "Disk" : "Network", r.limit});
    return kExitSuccess;
}

// Changes only the limit and, unlike add_group and remove_group, also works on a live or saved
// machine. Without --limit the old value stays and the call still succeeds.
int set_group(Handler& h, Machine& m, const GroupRequest& r) {
    BandwidthGroup* group = find_group(m, r.name);
    if (!group) return group_not_found(h, r.name);
    if (!r.limit_text.empty()) group->limit = r.limit;
    // A running machine's adapter follows its group's new limit at once.
    if (m.is_live() && m.adapter_group() == group) {
        // The caller sets this flag only after this method has returned, so it is set here to have
        // the machine marked before the running VM is updated.
        m.changed = true;
        update_vm_settings(h.registry, m);
    }
    return kExitSuccess;
}

int remove_group(Handler& h, Machine& m, const GroupRequest& r) {
    if (m.is_live()) {
        h.out.error_lines("Bandwidth groups cannot be deleted while the VM is running");
        return kExitFailure;
    }
    if (m.state == "saved") return h.not_mutable(m);
    if (!find_group(m, r.name)) return group_not_found(h, r.name);
    // The adapter refers to its group by name, so removing the group would leave it pointing at
    // nothing. "modifyvm --nicbandwidthgroup1 none" has to free it first.
    if (m.option("nicbandwidthgroup1", "") == r.name) {
        return h.out.api_error("The bandwidth group '" + r.name + "' is still in use",
                               codes::object_in_use, "BandwidthControlWrap", "IBandwidthControl",
                               context_text("DeleteBandwidthGroup(name.raw())", 186,
                                            "VBoxManageBandwidthControl.cpp"));
    }
    std::vector<BandwidthGroup> kept;
    for (const BandwidthGroup& g : m.bandwidth_groups) {
        if (g.name != r.name) kept.push_back(g);
    }
    m.bandwidth_groups = kept;
    return kExitSuccess;
}

}  // namespace

// "list" is answered first because it needs no group name and must not mark the machine as
// changed. The other verbs take the name as the fourth word and options after it, hence the start
// index 4.
int handle_bandwidthctl(Handler& h) {
    const std::vector<std::string>& a = h.call.args;
    if (a.size() < 3) return h.syntax("Too few parameters");
    Machine* m = h.machine(a[1]);
    if (!m) return kExitFailure;
    const std::string& verb = a[2];
    if (verb == "list") {
        list_groups(h, *m, a.size() > 3 && a[3] == "--machinereadable");
        return kExitSuccess;
    }
    if (verb != "add" && verb != "set" && verb != "remove") {
        return h.syntax("Invalid parameter '" + verb + "'");
    }
    if (a.size() < 4) return h.syntax("Too few parameters");
    GroupRequest r;
    r.name = a[3];
    static const OptionTable table = {{"--type", "--limit"}, {}, 0};
    ParsedOptions parsed;
    if (int status = parse_options(h, 4, table, parsed)) return status;
    r.type = parsed.value("--type");
    r.limit_text = parsed.value("--limit");
    // The limit is parsed before the verb is carried out, so a malformed one is refused even for
    // "remove". The type is left to add_group, the only verb that uses it.
    if (!r.limit_text.empty() && !parse_limit(r.limit_text, r.limit)) {
        h.out.error_lines("Limit '" + r.limit_text + "' is invalid");
        return kExitFailure;
    }
    int status = verb == "add"   ? add_group(h, *m, r)
                 : verb == "set" ? set_group(h, *m, r)
                                 : remove_group(h, *m, r);
    if (status == kExitSuccess) m->changed = true;
    return status;
}

namespace {

// Serves both verbs, so it demands only the name. add_folder asks for the host path, which
// "remove" does not need. Reading starts at index 3, after the verb and the machine.
int parse_sharedfolder(Handler& h, SharedFolder& folder) {
    static const OptionTable table = {{"--name", "--hostpath"}, {"--transient", "--automount"}, 0};
    ParsedOptions parsed;
    if (int status = parse_options(h, 3, table, parsed)) return status;
    folder.name = parsed.value("--name");
    folder.host_path = parsed.value("--hostpath");
    folder.transient = parsed.has("--transient");
    folder.automount = parsed.has("--automount");
    if (folder.name.empty()) return h.syntax("Shared folder name required");
    return kExitSuccess;
}

// Erases the first folder of that exact name and stops; add_folder lets no second one in. A name
// that is not found is an error, unlike a miss in remove_attachment.
int remove_folder(Handler& h, Machine& m, const std::string& name) {
    for (size_t i = 0; i < m.shared_folders.size(); ++i) {
        if (m.shared_folders[i].name == name) {
            m.shared_folders.erase(m.shared_folders.begin() + static_cast<long>(i));
            return kExitSuccess;
        }
    }
    return h.out.api_error("Could not find a shared folder named '" + name + "'.",
                           codes::object_not_found, "SessionMachine", "IMachine", "");
}

int add_folder(Handler& h, Machine& m, const SharedFolder& folder) {
    std::string context = context_text(
        "CreateSharedFolder(Bstr(name).raw(), Bstr(hostpath).raw(), fWritable, fAutoMount)", 1009,
        "VBoxManageMisc.cpp");
    // Comes before the look at the first character so that a missing --hostpath gets its own
    // message instead of being called not absolute.
    if (folder.host_path.empty()) return h.syntax("Shared folder name and host path required");
    if (folder.host_path[0] != '/') {
        return h.out.api_error("Shared folder path '" + folder.host_path + "' is not absolute",
                               codes::invalid_arg, "SharedFolderWrap", "ISharedFolder", context);
    }
    // Transient and permanent folders share one list, so a name taken by either kind is refused.
    for (const SharedFolder& existing : m.shared_folders) {
        if (existing.name == folder.name) {
            return h.out.api_error("Shared folder named '" + folder.name + "' already exists",
                                   codes::object_in_use, "SessionMachine", "IMachine", context);
        }
    }
    m.shared_folders.push_back(folder);
    return kExitSuccess;
}

}  // namespace

int handle_sharedfolder(Handler& h) {
    const std::vector<std::string>& a = h.call.args;
    if (a.size() < 3) return h.syntax("Not enough parameters");
    const std::string& verb = a[1];
    if (verb != "add" && verb != "remove") return h.syntax("Invalid parameter '" + verb + "'");
    Machine* m = h.machine(a[2]);
    if (!m) return kExitFailure;
    SharedFolder folder;
    if (int status = parse_sharedfolder(h, folder)) return status;
    // A live or saved machine accepts only requests marked --transient, for removing as well as
    // adding. This is settled before the list of folders is touched.
    if (m->is_live() && !folder.transient) return h.locked(*m, "VBoxManageMisc.cpp", 1129);
    if (m->state == "saved" && !folder.transient) return h.not_mutable(*m);
    int status = verb == "remove" ? remove_folder(h, *m, folder.name) : add_folder(h, *m, folder);
    if (status != kExitSuccess) return status;
    m->changed = true;
    // A live machine that gets this far had a --transient request, so the running VM must learn of
    // the new list. The machine is marked as changed first, in the same order as in set_group.
    if (m->is_live()) update_vm_settings(h.registry, *m);
    return kExitSuccess;
}

}  // namespace vmsteward::standin
