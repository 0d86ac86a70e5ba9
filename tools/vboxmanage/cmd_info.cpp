// list, showvminfo and showhdinfo: the read-only sub-commands.
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "tools/vboxmanage/commands_common.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

namespace {

// "Label:" padded so that the value starts at column 34.
std::string padded(const std::string& label, const std::string& value, size_t width = 33) {
    // Spaces are added only up to width: "API version:" has 12 characters, so the default of 33
    // adds 21 and the value starts in column 34. A label that already fills the width gets no gap
    // at all, which is why a few callers write their spacing by hand.
    std::string line = label;
    if (line.size() < width) line.append(width - line.size(), ' ');
    return line + value + "\n";
}

// 7.1 dropped "VM" from the pack's name.
std::string pack_name(const Handler& h) {
    std::string number = version_number(h.call.version);
    // The pack keeps "VM" in its name for major versions below 7 and for numbers that start with
    // "7.0.", so 6.1.50 and 7.0.14 give the long name while 7.1.0 and any 8.x give the short one.
    bool renamed = version_major(h.call.version) > 7 ||
                   (version_major(h.call.version) == 7 && !starts_with(number, "7.0."));
    return renamed ? "Oracle VirtualBox Extension Pack" : "Oracle VM VirtualBox Extension Pack";
}

std::string home_directory() {
    // getenv returns null when HOME is not set, and a std::string must not be built from null,
    // hence the fallback. A HOME that is set but empty is returned as it is.
    const char* home = std::getenv("HOME");
    return home ? home : "/root";
}

void list_system_properties(Handler& h) {
    // The release decides the API version text and whether the two extra rows further down, for VM
    // encryption and user language, appear at all.
    bool seven = h.new_release();
    std::string text = padded("API version:", seven ? "7_0" : "6_1");
    const char* fixed[][2] = {
        {"Minimum guest RAM size:", "4 Megabytes"},
        {"Maximum guest RAM size:", "2097152 Megabytes"},
        {"Minimum video RAM size:", "0 Megabytes"},
        {"Maximum video RAM size:", "256 Megabytes"},
        {"Maximum guest monitor count:", "64"},
        {"Minimum guest CPU count:", "1"},
        {"Maximum guest CPU count:", "64"},
        {"Virtual disk limit (info):", "2199022206976 Bytes"},
        {"Maximum Serial Port count:", "4"},
        {"Maximum Parallel Port count:", "2"},
        {"Maximum Boot Position:", "4"},
    };
    // Rows are printed in table order, so moving an entry in the table moves its line in the
    // output.
    for (auto& row : fixed) text += padded(row[0], row[1]);
    // This label is 36 characters long and the ICH9 one 35, both over the 33 that padded() fills,
    // so it would set the value right against the colon. The three spaces are therefore part of
    // the literal.
    text += "Maximum PIIX3 Network Adapter count:   8\n";
    text += "Maximum ICH9 Network Adapter count:   36\n";
    text += padded("Maximum PIIX3 IDE Controllers:", "1");
    text += padded("Maximum ICH9 IDE Controllers:", "1");
    text += padded("Maximum IDE Port count:", "2");
    text += padded("Maximum Devices per IDE Port:", "2");
    text += padded("Maximum PIIX3 SATA Controllers:", "1");
    text += padded("Maximum ICH9 SATA Controllers:", "8");
    text += padded("Maximum SATA Port count:", "30");
    text += padded("Maximum Devices per SATA Port:", "1");
    // The label is exactly 33 characters, so the value touches the colon, just as padded() would
    // print it. The ICH9 label below is one character shorter and gets a single space.
    text += "Maximum PIIX3 Floppy Controllers:1\n";
    text += padded("Maximum ICH9 Floppy Controllers:", "1");
    text += padded("Maximum Floppy Port count:", "1");
    text += padded("Maximum Devices per Floppy Port:", "2");
    text += padded("Default machine folder:", home_directory() + "/VirtualBox VMs");
    text += padded("Raw-mode Supported:", "no");
    text += padded("Exclusive HW virtualization use:", "on");
    text += padded("Default hard disk format:", "VDI");
    text += padded("VRDE auth library:", "VBoxAuth");
    text += padded("Webservice auth. library:", "VBoxAuth");
    // Without an extension pack the row is still printed, with an empty value, so the set of rows
    // does not depend on whether a pack is installed.
    text += padded("Remote desktop ExtPack:", h.registry.extension_pack ? pack_name(h) : "");
    if (seven) text += padded("VM encryption ExtPack:", "");
    text += padded("Log history count:", "3");
    text += padded("Default frontend:", "");
    text += padded("Default audio driver:", "ALSA");
    text += padded("Autostart database path:", "");
    text += padded("Default Guest Additions ISO:", h.registry.additions_iso);
    text += padded("Logging Level:", "all");
    text += padded("Proxy Mode:", "System");
    text += padded("Proxy URL:", "");
    if (seven) text += padded("User language:", "en_US");
    h.out.out(text);
}

// Returns the trimmed text after the first colon of the first line that starts with key, so "cpu
// MHz : 2400.000" gives "2400.000". The match is on a prefix: a short key such as "model" would
// also accept a "model name" line if that came first. A matching line without a colon is passed
// over, and no match gives an empty string.
std::string cpu_info_value(const std::string& cpuinfo, const std::string& key) {
    for (const std::string& line : text_lines(cpuinfo)) {
        if (starts_with(line, key)) {
            size_t colon = line.find(':');
            if (colon != std::string::npos) return trim(line.substr(colon + 1));
        }
    }
    return "";
}

void list_host_info(Handler& h) {
    std::string cpuinfo;
    // The result of the read is not looked at: if cpuinfo stays empty, the lookups below return
    // empty strings, the speed is printed as "unknown" and the description is blank.
    read_file("/proc/cpuinfo", cpuinfo);
    // The stand-in's host model, not the CPU that runs it, says what the processor offers.
    bool amd = h.registry.cpu_vendor == "AuthenticAMD";
    // At most one of vmx and svm is true, and both are false when the registry turns hardware
    // virtualisation off. Most of the lines below accept either, but "unrestricted guest" asks for
    // vmx alone, so an AMD model says "no" there and "yes" for nested paging.
    bool vmx = h.registry.hardware_virtualisation && !amd;
    bool svm = h.registry.hardware_virtualisation && amd;
    auto yes = [](bool value) { return std::string(value ? "yes" : "no"); };
    // The configured count can be higher than the online count when processors are switched off.
    // The core lines reuse these two numbers, so cores and processors are reported as equal.
    long count = sysconf(_SC_NPROCESSORS_CONF), online = sysconf(_SC_NPROCESSORS_ONLN);
    std::string text = "Host Information:\n\nHost time: " + iso_time_text(now_seconds()) + "\n";
    text += "Processor online count: " + std::to_string(online) + "\n";
    text += "Processor count: " + std::to_string(count) + "\n";
    text += "Processor online core count: " + std::to_string(online) + "\n";
    text += "Processor core count: " + std::to_string(count) + "\n";
    text += "Processor supports HW virtualization: " + yes(vmx || svm) + "\n";
    text += "Processor supports PAE: yes\n";
    text += "Processor supports long mode: yes\n";
    text += "Processor supports nested paging: " + yes(vmx || svm) + "\n";
    text += "Processor supports unrestricted guest: " + yes(vmx) + "\n";
    text += "Processor supports nested HW virtualization: " + yes(vmx || svm) + "\n";
    std::string model = cpu_info_value(cpuinfo, "model name");
    std::string mhz = cpu_info_value(cpuinfo, "cpu MHz");
    // strtol stops at the decimal point, so "2899.998" becomes "2899 MHz": the fraction is cut
    // off, not rounded.
    std::string speed =
        mhz.empty()
            ? "unknown"
            : std::to_string(static_cast<int>(std::strtol(mhz.c_str(), nullptr, 10))) + " MHz";
    // The loop runs over configured processors, not just the online ones. Speed and model were
    // read once, from the first matching lines of cpuinfo, so each processor shows the same text.
    for (long cpu = 0; cpu < count; ++cpu) {
        std::string n = std::to_string(cpu);
        text.append("Processor#").append(n).append(" speed: ").append(speed).append("\n");
        text.append("Processor#").append(n).append(" description: ").append(model).append("\n");
    }
    struct sysinfo memory;
    sysinfo(&memory);
    // sysinfo counts memory in blocks of mem_unit bytes, and a zero there is taken as one byte.
    // The multiplication binds tighter than the shift, so 8589934592 blocks of 1 byte become
    // 8589934592 >> 20 = 8192 MByte. Keeping unit as unsigned long long makes the product 64 bits
    // wide.
    unsigned long long unit = memory.mem_unit ? memory.mem_unit : 1;
    text += "Memory size: " + std::to_string(memory.totalram * unit >> 20) + " MByte\n";
    text += "Memory available: " + std::to_string(memory.freeram * unit >> 20) + " MByte\n";
    struct utsname names;
    uname(&names);
    text += std::string("Operating system: ") + names.sysname + "\n";
    text += std::string("Operating system version: ") + names.release + "\n";
    h.out.out(text);
}

void list_extension_packs(Handler& h) {
    // The registry either has the pack or it does not, so the count printed is 0 or 1 and the
    // details below always describe pack number 0.
    if (!h.registry.extension_pack) {
        h.out.out("Extension Packs: 0\n");
        return;
    }
    bool seven = h.new_release();
    // "Crypto Module:" is 14 characters long and would leave no gap at width 14, so the form that
    // includes it uses 16. The "Pack no. 0:" line has literal spacing and does not follow this
    // width.
    size_t width = seven ? 16 : 14;
    std::string text = "Extension Packs: 1\nPack no. 0:   " + pack_name(h) + "\n";
    text += padded("Version:", version_number(h.call.version), width);
    text += padded("Revision:", version_revision(h.call.version), width);
    text += padded("Edition:", "", width);
    text += padded("Description:",
                   "Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host "
                   "Controller, Host Webcam, VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.",
                   width);
    text += padded("VRDE Module:", "VBoxVRDP", width);
    if (seven) text += padded("Crypto Module:", "VBoxPuelCrypto", width);
    text += padded("Usable:", "true", width);
    text += padded("Why unusable:", "", width);
    h.out.out(text);
}

}  // namespace

int handle_list(Handler& h) {
    const std::vector<std::string>& args = h.call.args;
    // args[0] is the command word itself, so the subcommand sits at index 1 and must be the last
    // argument. With "list vms a b" the error names "a", the first one too many.
    size_t at = 1;
    if (at >= args.size()) return h.syntax("Missing subcommand for \"list\" command.");
    if (at + 1 < args.size()) return h.syntax("Too many arguments: '" + args[at + 1] + "'");
    const std::string& what = args[at];
    if (what == "systemproperties")
        list_system_properties(h);
    else if (what == "hostinfo")
        list_host_info(h);
    else if (what == "extpacks")
        list_extension_packs(h);
    else if (what == "vms" || what == "runningvms") {
        // Both lists share this loop in registry order, and runningvms merely filters it by
        // is_live(). When nothing matches, nothing is printed and the command still succeeds.
        for (auto& machine : h.registry.machines) {
            if (what == "vms" || machine->is_live()) {
                h.out.out("\"" + machine->name + "\" {" + machine->uuid + "}\n");
            }
        }
        // Inaccessible entries follow the accessible machines and appear only under vms, as they
        // have no machine object whose state could be asked.
        if (what == "vms") {
            for (const Registry::Inaccessible& entry : h.registry.inaccessible) {
                h.out.out(
                    "\"<inaccessible>\" {" +
                    (entry.uuid.empty() ? "00000000-0000-0000-0000-000000000000" : entry.uuid) +
                    "}\n");
            }
        }
    } else {
        return h.syntax("Unknown subcommand \"" + what + "\" for \"list\" command.");
    }
    return kExitSuccess;
}

namespace {

std::string quoted_value(const std::string& value) {
    std::string out = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// Collects the human-readable report with one label width throughout, chosen by release. line()
// adds the colon, so labels are passed without it. text_ is public because attachments and shared
// folders append lines that do not fit the label and value layout.
class ReadableInfo {
  public:
    explicit ReadableInfo(bool seven) : width_(seven ? 29 : 17) {}
    void line(const std::string& label, const std::string& value) {
        text_ += padded(label + ":", value, width_);
    }
    std::string text_;

  private:
    size_t width_;
};

// Collects the key=value report in the order of the calls. str() quotes and escapes the value,
// num() writes it bare, and quoted_key() quotes the key as well, for keys built from controller
// names, which may contain spaces or quotes. text is public so that a line which is not a pair can
// be added unescaped.
class MachineInfo {
  public:
    void str(const std::string& key, const std::string& value) {
        text += key + "=" + quoted_value(value) + "\n";
    }
    void quoted_key(const std::string& key, const std::string& value) {
        text += quoted_value(key) + "=" + quoted_value(value) + "\n";
    }
    void num(const std::string& key, long long value) {
        text += key + "=" + std::to_string(value) + "\n";
    }
    std::string text;
};

// Works in two passes: first the properties of each controller, numbered by its position in the
// list, then one pair for each port and device slot, keyed by controller name. Attachments are
// matched to controllers by name, so a controller that is renamed needs its attachments changed
// with it.
void storage_info(MachineInfo& info, Registry& registry, const Machine& m) {
    for (size_t i = 0; i < m.controllers.size(); ++i) {
        const Controller& c = m.controllers[i];
        std::string n = std::to_string(i);
        info.str("storagecontrollername" + n, c.name);
        info.str("storagecontrollertype" + n, c.model);
        info.str("storagecontrollerinstance" + n, "0");
        // A SATA controller reports 30 as its maximum however many ports it has, the same figure
        // as in systemproperties. For other buses the current port count is also the maximum.
        info.str("storagecontrollermaxportcount" + n,
                 c.bus == "sata" ? "30" : std::to_string(c.port_count));
        info.str("storagecontrollerportcount" + n, std::to_string(c.port_count));
        info.str("storagecontrollerbootable" + n, c.bootable ? "on" : "off");
    }
    for (const Controller& c : m.controllers) {
        // IDE and floppy ports take two devices, other buses one. An IDE controller with 2 ports
        // therefore prints 4 slots, and a SATA controller with 4 ports prints 4 as well.
        int devices = c.bus == "ide" || c.bus == "floppy" ? 2 : 1;
        for (int port = 0; port < c.port_count; ++port) {
            for (int device = 0; device < devices; ++device) {
                std::string value = "none";
                std::string image_uuid;
                // Each slot ends in one of three values: "none" when no attachment names it,
                // "emptydrive" when one does but its medium is not found, and the medium's
                // location otherwise. The UUID pair below is written only in the last case.
                for (const Attachment& a : m.attachments) {
                    if (a.controller != c.name || a.port != port || a.device != device) continue;
                    value = "emptydrive";
                    if (Medium* medium = registry.find_medium(a.medium_uuid)) {
                        value = medium->location;
                        image_uuid = medium->uuid;
                    }
                }
                info.quoted_key(storage_key(c.name, port, device), value);
                if (!image_uuid.empty()) {
                    info.quoted_key(c.name + "-ImageUUID-" + std::to_string(port) + "-" +
                                        std::to_string(device),
                                    image_uuid);
                }
            }
        }
    }
}

// Prints the snapshot tree depth first, each snapshot before its children, by scanning the flat
// list for entries whose parent matches. The suffix grows with the depth: the first root has none,
// its children get "-1" and "-2", and the first child of "-1" gets "-1-1". The parent links must
// form a tree, since a loop reached from the start would never end.
void snapshot_info(MachineInfo& info, const Machine& m, const std::string& parent,
                   const std::string& suffix) {
    int index = 0;
    for (const Snapshot& s : m.snapshots) {
        if (s.parent != parent) continue;
        // Counts only the siblings under this parent, so the number depends on their order in
        // m.snapshots and can change when an earlier sibling is deleted.
        ++index;
        std::string key = suffix;
        if (!parent.empty() || index > 1) key += "-" + std::to_string(index);
        info.str("SnapshotName" + key, s.name);
        info.str("SnapshotUUID" + key, s.uuid);
        if (!s.description.empty()) info.str("SnapshotDescription" + key, s.description);
        snapshot_info(info, m, s.uuid, key);
    }
}

void network_info(MachineInfo& info, const Machine& m) {
    std::string nic = m.option("nic1", "nat");
    info.str("natnet1", "nat");
    // The address is the fixed prefix 080027 plus the first six characters of the machine's UUID,
    // so 3fa85f64-... gives 0800273fa85f. It is derived anew each time and stays the same as long
    // as the UUID does.
    info.str("macaddress1", "080027" + m.uuid.substr(0, 6));
    info.str("cableconnected1", m.option("cableconnected1", "on"));
    info.str("nic1", nic);
    info.str("nictype1", "82540EM");
    info.str("nicspeed1", m.option("nicspeed1", "0"));
    // The DNS proxy and port forwarding pairs are left out for other attachment types, even if the
    // machine still holds forwards. Forwarding rules are numbered from 0, unlike the adapters,
    // which count from 1.
    if (nic == "nat") {
        info.str("natdnsproxy1", m.option("natdnsproxy1", "off"));
        for (size_t i = 0; i < m.forwards.size(); ++i) {
            info.str("Forwarding(" + std::to_string(i) + ")", m.forwards[i]);
        }
    }
    for (int n = 2; n <= 8; ++n) info.str("nic" + std::to_string(n), "none");
}

void remote_desktop_info(MachineInfo& info, const Machine& m) {
    std::string vrde = m.option("vrde", "off");
    info.str("vrde", vrde);
    // When remote desktop is off, its state is the only pair printed, and readers must not expect
    // the port and address keys.
    if (vrde != "on") return;
    std::string port = m.option("vrdeport", "3389");
    long long single = 0;
    // The port option may be text that is not one plain number. parse_integer then refuses it and
    // -1 is printed, while vrdeports below always carries the text as configured.
    info.num("vrdeport", parse_integer(port, single) ? single : -1);
    info.str("vrdeports", port);
    info.str("vrdeaddress", m.option("vrdeaddress", "0.0.0.0"));
    info.str("vrdeauthtype", m.option("vrdeauthtype", "null"));
    info.str("vrdeauthlibrary", m.option("vrdeauthlibrary", "default"));
    info.str("vrdeextpack", m.option("vrdeextpack", "default"));
}

// The order of the calls is the order of the output. Values come partly from the machine's own
// fields and partly from m.option(), whose second argument is the default printed when the option
// is not set; the remaining pairs are constants that no setting changes.
std::string machine_readable(Handler& h, const Machine& m) {
    MachineInfo info;
    info.str("name", m.name);
    // 7.0 prints this human-readable line among the key=value pairs; 7.1 made it a pair.
    if (starts_with(version_number(h.call.version), "7.0."))
        info.text += "Encryption:     disabled\n";
    else if (h.new_release())
        info.str("encryption", "disabled");
    info.str("groups", "/");
    std::string os = os_type_description(m.os_type);
    // A type identifier without a known description is printed as it stands, so the pair is not
    // left empty for an unfamiliar guest.
    info.str("ostype", os.empty() ? m.os_type : os);
    info.str("UUID", m.uuid);
    info.str("CfgFile", m.settings_file);
    info.str("SnapFldr", m.snapshot_folder());
    info.str("LogFldr", m.log_folder());
    info.str("hardwareuuid", m.uuid);
    // Options are stored as text, but this pair is written as a bare number. strtoll yields 0 for
    // text that does not start with a number.
    info.num("memory", std::strtoll(m.option("memory", "128").c_str(), nullptr, 10));
    info.str("pagefusion", "off");
    info.num("vram", 8);
    info.num("cpuexecutioncap", m.cpu_cap);
    info.str("hpet", "off");
    info.str("chipset", "piix3");
    info.str("firmware", "BIOS");
    info.num("cpus", std::strtoll(m.option("cpus", "1").c_str(), nullptr, 10));
    info.str("pae", "on");
    // Long mode is read off the identifier: one containing "_64", such as Ubuntu_64, gives "on".
    info.str("longmode", m.os_type.find("_64") != std::string::npos ? "on" : "off");
    info.str("hwvirtex", m.option("hwvirtex", "on"));
    info.str("nestedpaging", "on");
    info.str("paravirtprovider", "default");
    info.str("effparavirtprovider", "kvm");
    info.str("VMState", m.state);
    info.str("VMStateChangeTime", state_time_text(m.state_change));
    // The machine's own state file is named by its bare UUID. Files of online snapshots lie in the
    // same folder with braces around the snapshot's UUID, so the two kinds are told apart by name.
    if (m.state == "saved") info.str("VMStateFile", m.snapshot_folder() + "/" + m.uuid + ".sav");
    info.num("monitorcount", 1);
    for (int i = 1; i <= 4; ++i) {
        std::string key = "boot" + std::to_string(i);
        // The default boot order is floppy, dvd, disk, none. The keys count from 1 and the array
        // from 0, hence i - 1.
        const char* fallback[] = {"floppy", "dvd", "disk", "none"};
        info.str(key, m.option(key, fallback[i - 1]));
    }
    info.str("acpi", m.option("acpi", "on"));
    info.str("ioapic", m.option("ioapic", "on"));
    info.str("description", m.option("description", ""));
    storage_info(info, h.registry, m);
    network_info(info, m);
    info.str("uart1", m.option("uart1", "off"));
    info.str("uart2", m.option("uart2", "off"));
    info.str("lpt1", m.option("lpt1", "off"));
    info.str("lpt2", m.option("lpt2", "off"));
    info.str("audio", m.option("audio", "none"));
    info.str("clipboard", m.option("clipboard", "disabled"));
    info.str("draganddrop", m.option("draganddrop", "disabled"));
    remote_desktop_info(info, m);
    info.str("usb", m.option("usb", "off"));
    int folder = 0;
    for (const SharedFolder& s : m.shared_folders) {
        std::string kind = s.transient ? "Transient" : "Machine";
        std::string mapping = kind;
        // One counter runs across both kinds of folder, so a permanent folder followed by a
        // transient one gives MachineMapping1 and TransientMapping2, not a second 1.
        mapping.append("Mapping").append(std::to_string(++folder));
        info.str("SharedFolderName" + mapping, s.name);
        info.str("SharedFolderPath" + mapping, s.host_path);
    }
    // An empty parent selects the root snapshots, and the empty suffix leaves the first root's
    // keys without a number.
    snapshot_info(info, m, "", "");
    // The two pairs are left out altogether when the current snapshot's UUID matches no snapshot,
    // as on a machine that has none.
    if (const Snapshot* current = m.find_snapshot_by_uuid(m.current_snapshot)) {
        info.str("CurrentSnapshotName", current->name);
        info.str("CurrentSnapshotUUID", current->uuid);
    }
    return info.text;
}

// Only the states whose stored word differs from the displayed one are translated; others, such as
// "saved", are printed as stored.
std::string state_words(const std::string& state) {
    if (state == "poweroff") return "powered off";
    if (state == "gurumeditation") return "guru meditation";
    return state;
}

std::string human_readable(Handler& h, const Machine& m) {
    ReadableInfo info(h.new_release());
    info.line("Name", m.name);
    info.line("Groups", "/");
    std::string os = os_type_description(m.os_type);
    info.line("Guest OS", os.empty() ? m.os_type : os);
    info.line("UUID", m.uuid);
    info.line("Config file", m.settings_file);
    info.line("Snapshot folder", m.snapshot_folder());
    info.line("Log folder", m.log_folder());
    info.line("Memory size", m.option("memory", "128") + "MB");
    info.line("Number of CPUs", m.option("cpus", "1"));
    info.line("CPU exec cap", std::to_string(m.cpu_cap) + "%");
    info.line("State", state_words(m.state) + " (since " + state_time_text(m.state_change) + ")");
    for (const Controller& c : m.controllers) {
        info.line("Storage Controller Name", c.name);
        info.line("Storage Controller Type", c.model);
    }
    // These lines bypass line() because the label itself varies, as in "SATA (0, 0): /vms/a.vdi
    // (UUID: ...)". A drive whose medium is not in the registry shows "Empty".
    for (const Attachment& a : m.attachments) {
        Medium* medium = h.registry.find_medium(a.medium_uuid);
        info.text_ +=
            a.controller + " (" + std::to_string(a.port) + ", " + std::to_string(a.device) +
            "): " + (medium ? medium->location + " (UUID: " + medium->uuid + ")" : "Empty") + "\n";
    }
    // The address is built in the same way as in network_info, so both report forms agree, and a
    // change to one has to be made in the other too.
    info.line("NIC 1", "MAC: 080027" + m.uuid.substr(0, 6) +
                           ", Attachment: " + m.option("nic1", "NAT") +
                           ", Cable connected: " + m.option("cableconnected1", "on") +
                           ", Bandwidth group: " + m.option("nicbandwidthgroup1", "none"));
    for (const SharedFolder& s : m.shared_folders) {
        info.text_ += "Name: '" + s.name + "', Host path: '" + s.host_path +
                      "' (machine mapping), " + (s.writable ? "writable" : "readonly") + "\n";
    }
    return info.text_;
}

}  // namespace

int handle_showvminfo(Handler& h) {
    static const OptionTable table = {{}, {"--machinereadable"}, 1};
    ParsedOptions parsed;
    if (int status = parse_options(h, 1, table, parsed)) return status;
    std::string name = parsed.positionals.empty() ? "" : parsed.positionals[0];
    bool machine_readable_form = parsed.has("--machinereadable");
    if (name.empty()) return h.syntax("VM name or UUID required");
    // Inaccessible machines are looked up before h.machine(), because all there is to print for
    // them is a placeholder name and the UUID. That counts as success, in either output form.
    if (const Registry::Inaccessible* lost = h.registry.find_inaccessible(name)) {
        h.out.out(machine_readable_form
                      ? "name=\"<inaccessible>\"\nUUID=\"" + lost->uuid + "\"\n"
                      : "Name:            <inaccessible!>\nUUID:            " + lost->uuid + "\n");
        return kExitSuccess;
    }
    Machine* m = h.machine(name);
    if (!m) return kExitFailure;
    h.out.out(machine_readable_form ? machine_readable(h, *m) : human_readable(h, *m));
    return kExitSuccess;
}

int medium_file_missing(Output& out, const std::string& location, const std::string& context) {
    return out.api_error(
        "Could not find file for the medium '" + location + "' (VERR_FILE_NOT_FOUND)",
        codes::file_error, "MediumWrap", "IMedium", context);
}

// Resolves a target in a fixed order: a medium the registry already has, then a UUID, which cannot
// be opened as a file and so is an error, then a path, which must exist before it is opened. On 0
// medium is set; on an error it is null and the message has been reported. The object stays with
// the registry, so the caller must not delete it.
int find_or_open_medium(Handler& h, const std::string& target, const std::string& type,
                        const std::string& context, Medium*& medium) {
    medium = h.registry.find_medium(target);
    if (medium) return 0;
    if (looks_like_uuid(target)) {
        return h.out.api_error(
            "Could not find an open hard disk with UUID {" + normal_uuid(target) + "}",
            codes::object_not_found, "VirtualBoxWrap", "IVirtualBox", context);
    }
    // The absolute form serves the check and the message, while open_medium() receives the target
    // as it was typed.
    if (!path_exists(absolute_path(target))) {
        return medium_file_missing(h.out, absolute_path(target), context);
    }
    medium = &h.registry.open_medium(target, type);
    return 0;
}

int medium_uuid_mismatch(Output& out, Registry& registry, const Medium& medium,
                         const std::string& context) {
    return out.api_error("UUID {" + medium.file_uuid + "} of the medium '" + medium.location +
                             "' does not match the value {" + medium.uuid +
                             "} stored in the media registry ('" + registry.home +
                             "/VirtualBox.xml')",
                         codes::failure, "MediumWrap", "IMedium", context);
}

int handle_showhdinfo(Handler& h) {
    const std::vector<std::string>& args = h.call.args;
    size_t at = 1;
    std::string type = "disk";
    if (at >= args.size()) return h.syntax("Disk name or UUID required");
    if (at + 1 < args.size()) return h.syntax("Invalid parameter '" + args[at + 1] + "'");
    std::string target = args[at];
    std::string context = context_text(
        "OpenMedium(Bstr(pszFilenameOrUuid).raw(), enmDevType, enmAccessMode, "
        "fForceNewUuidOnOpen, pMedium.asOutParam())",
        178, "VBoxManageDisk.cpp");
    Medium* medium = nullptr;
    // Whatever status the lookup returns is reduced to the general failure code here. The message
    // is already out, so nothing more is printed.
    if (find_or_open_medium(h, target, type, context, medium) != 0) return kExitFailure;
    // The UUID in the file is compared with the registered one only if the file has one; an empty
    // file_uuid skips the check. A mismatch ends the command before any details are printed.
    if (!medium->file_uuid.empty() && medium->file_uuid != medium->uuid) {
        return medium_uuid_mismatch(h.out, h.registry, *medium, context);
    }
    std::string text = padded("UUID:", medium->uuid, 16);
    text += padded("Parent UUID:", "base", 16);
    // The file is looked for at this moment, so a medium that is still registered after its file
    // was removed shows "inaccessible" while the other rows are printed as usual.
    text += padded("State:", path_exists(medium->location) ? "created" : "inaccessible", 16);
    // A target opened by this command gets the type "disk", but one already in the registry may be
    // of another type, and that is shown as readonly.
    text += padded("Type:", medium->type == "disk" ? "normal (base)" : "readonly", 16);
    text += padded("Location:", medium->location, 16);
    text += padded("Storage format:", storage_format(medium->location), 16);
    text += padded("Format variant:", "dynamic default", 16);
    text += padded("Capacity:", std::to_string(medium_megabytes(medium->location)) + " MBytes", 16);
    text +=
        padded("Size on disk:", std::to_string(medium_megabytes(medium->location)) + " MBytes", 16);
    text += padded("Encryption:", "disabled", 16);
    std::vector<Machine*> users = h.registry.users_of(medium->uuid);
    for (size_t i = 0; i < users.size(); ++i) {
        std::string entry = users[i]->name + " (UUID: " + users[i]->uuid + ")";
        // The first machine shares the line with the label, and later ones are indented by 16
        // spaces so that they line up under it. Without users the row is missing altogether.
        text += i == 0 ? padded("In use by VMs:", entry, 16) : std::string(16, ' ') + entry + "\n";
    }
    h.out.out(text);
    return kExitSuccess;
}

}  // namespace vmsteward::standin
