// startvm, controlvm and debugvm: the sub-commands that start and steer the VM process.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tools/vboxmanage/commands_common.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"
#include "tools/vboxmanage/vm_link.hpp"

namespace vmsteward::standin {

namespace {

// Checks the arguments of the commands that start, steer and inspect a machine, then carries them
// out by exchanging Control and Report values with that machine's VM process. A start goes through
// start_machine, which launches the process and records its pid in the Machine. Later commands go
// through tell_vm, which needs that pid and sends a Control rebuilt from the Machine's current
// settings, so a setting must be changed in the Machine before the call that is to deliver it.
// When tell_vm fails for a machine with a pid, vm_unreachable decides whether the session is
// recorded as aborted.
Control control_for(const Machine& m, const std::string& run) {
    Control control;
    control.run = run;
    control.cpu_cap = m.cpu_cap;
    // The cable counts as plugged in when the option was never set; a stored value other than "on"
    // unplugs it.
    control.cable = m.option("cableconnected1", "on") == "on";
    // Without a bandwidth group, network_limit keeps the value Control starts with.
    if (const BandwidthGroup* group = m.adapter_group()) control.network_limit = group->limit;
    return control;
}

// VirtualBox 6.1 dropped raw mode: without VT-x or AMD-V no machine can start. Older
// versions fall back to raw mode.
std::string missing_acceleration(Handler& h) {
    if (h.registry.hardware_virtualisation) return "";
    std::string number = version_number(h.call.version);
    int major = version_major(h.call.version);
    // For "6.1.38", the text after the first dot is "1.38", and strtol stops at the next dot,
    // giving minor 1.
    int minor =
        static_cast<int>(std::strtol(number.substr(number.find('.') + 1).c_str(), nullptr, 10));
    // So 5.2 and 6.0 pass without hardware support, while 6.1 and 7.0 go on to the error code.
    if (major < 6 || (major == 6 && minor < 1)) return "";
    // A vendor string other than AMD's, even an empty one, gets the VT-x code.
    return h.registry.cpu_vendor == "AuthenticAMD" ? "VERR_SVM_NO_SVM" : "VERR_VMX_NO_VMX";
}

// Returns the location of the first attached medium whose file does not exist, or "" if there is
// none. Attachments whose UUID the registry does not know are skipped, and the additions ISO is
// exempt from the file check.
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

// Looks for an exact match in the table; a code that is not listed gets the general "Power up
// failed", so a caller can pass whatever code it was given.
std::string powerup_text(const std::string& verr) {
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
        {"VERR_SVM_HOST_SVME_NOT_ENABLED", "AMD-V is not enabled on this host"},
        {"VERR_VM_DRIVER_NOT_INSTALLED", "Kernel driver not installed (rc=-1908)"},
        {"VERR_VM_DRIVER_NOT_ACCESSIBLE", "Kernel driver not accessible (rc=-1909)"},
        {"VERR_VM_DRIVER_VERSION_MISMATCH",
         "The VirtualBox kernel modules do not match this version of VirtualBox (rc=-1912)"},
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
    return "Power up failed";
}

// Launches the VM process and, on success, records it in the Machine. On failure it returns false
// with message filled in and leaves the pid, saved position and state of the Machine as they were.
bool start_machine(Registry& registry, Machine& m, const std::string& powerup_failure,
                   std::string& message, double powerup_seconds) {
    save_registry(registry);  // the VM process reads the machine's settings file
    Report answer;
    Control control = control_for(m, "run");
    control.powerup_seconds = powerup_seconds;
    // Two failures are told apart: here launch_vm itself fails, while below the process did answer
    // but reported the state "failed" with its own message.
    if (!launch_vm(registry.home, m.name, m.uuid, control, powerup_failure, answer)) {
        message = "The virtual machine '" + m.name +
                  "' has terminated unexpectedly during startup with exit code 1 (0x1)";
        // The test for a positive pid matters: kill() with 0 would signal the caller's own process
        // group, and with -1 every process it may signal. Checking the UUID as well ties the pid
        // to this machine before it is killed.
        if (answer.pid > 0 && vm_process_alive(answer.pid, m.uuid)) kill(answer.pid, SIGKILL);
        return false;
    }
    if (answer.state == "failed") {
        message = answer.message;
        return false;
    }
    m.vm_pid = answer.pid;
    // The saved position is dropped only once the machine runs, so a failed start does not lose
    // it.
    m.saved_position.clear();
    m.set_state("running", now_seconds());
    return true;
}

// Sends one request and copies the answer out. The outputs are written only on success, so
// defaults set by a caller survive a failure. It also returns false when there is no pid, which is
// why callers that accept a machine without a process test vm_pid first. The two counters may be
// null.
bool tell_vm(Registry& registry, Machine& m, const std::string& run, std::string& state,
             std::string& position, long long* received, long long* sent) {
    Report answer;
    if (m.vm_pid <= 0) return false;
    if (!ask_vm(registry.home, m.uuid, m.vm_pid, control_for(m, run), answer)) return false;
    state = answer.state;
    position = answer.position;
    if (received) *received = answer.received;
    if (sent) *sent = answer.sent;
    return true;
}

// Repeats the machine's present run state along with the new settings; sending "run" to a paused
// machine would ask it to resume. With no pid, the settings are still saved but nothing is sent.
void update_vm_settings(Registry& registry, Machine& m) {
    save_registry(registry);  // the VM process reads the changed settings file
    std::string state, position;
    tell_vm(registry, m, m.state == "paused" ? "pause" : "run", state, position);
}

int handle_startvm(Handler& h) {
    static const OptionTable table = {{"--type"}, {}, 1};
    ParsedOptions parsed;
    if (int status = parse_options(h, 1, table, parsed)) return status;
    std::string name = parsed.positionals.empty() ? "" : parsed.positionals[0];
    std::string type = parsed.value("--type", "gui");
    if (type != "gui" && type != "headless" && type != "sdl" && type != "separate") {
        return h.syntax("Invalid session type '" + type + "'");
    }
    if (name.empty()) return h.syntax("VM name or UUID required");
    Machine* m = h.machine(name);
    if (!m) return kExitFailure;
    if (h.session_busy(*m)) {
        return h.out.api_error(
            "The machine '" + m->name +
                "' is already locked by a session (or being locked or unlocked)",
            codes::invalid_object_state, "MachineWrap", "IMachine",
            context_text("LaunchVMProcess(a->session, sessionType.raw(), "
                         "ComSafeArrayAsInParam(aBstrEnv), progress.asOutParam())",
                         727, "VBoxManageMisc.cpp"));
    }
    std::string failure;
    ComCode failure_code = codes::failure;
    // An argument such as "VERR_NO_MEMORY 0x80004005" gives that failure and that code. With one
    // word the code stays codes::failure; with none, failure stays empty and the checks below
    // decide.
    if (const FaultRule* fault = find_fault(h.call.faults, "powerup-failure")) {
        // "VERR_... [0x<code>]": a VM process that dies at start may leave its caller a code
        // of its own (NS_ERROR_CALL_FAILED).
        std::vector<std::string> words = split_fields(fault->argument);
        if (!words.empty()) failure = words[0];
        if (words.size() > 1) {
            failure_code.value =
                static_cast<unsigned int>(std::strtoul(words[1].c_str(), nullptr, 16));
            // A value without a known name is printed under NS_ERROR_FAILURE, but the hex number
            // shown still is the given one.
            const char* name = code_name(failure_code.value);
            failure_code.name = name ? name : "NS_ERROR_FAILURE";
        }
    }
    // The first cause found wins: a configured fault, then a missing medium file, then missing
    // acceleration.
    if (failure.empty() && !missing_medium(h.registry, *m).empty()) failure = "VERR_FILE_NOT_FOUND";
    if (failure.empty()) failure = missing_acceleration(h);
    h.out.out("Waiting for VM \"" + name + "\" to power on...\n");
    // The windowed front ends need a display; without one they end at once.
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY counts as none. This return comes before start_machine, so the registry is
    // not saved and the machine's state does not change.
    if (type != "headless" && (display == nullptr || *display == '\0')) {
        h.out.error_lines("The virtual machine '" + m->name +
                          "' has terminated unexpectedly during startup with exit code 1 (0x1)");
        h.out.error_lines(
            "Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, interface "
            "IMachine");
        return kExitFailure;
    }
    double powerup_seconds = 0;
    if (const FaultRule* slow = find_fault(h.call.faults, "powerup-slow"))
        powerup_seconds = std::strtod(slow->argument.c_str(), nullptr);
    std::string message;
    if (!start_machine(h.registry, *m, failure, message, powerup_seconds)) {
        // A failure known beforehand is reported with its own text and code, and the message from
        // start_machine is not used. That message is printed only when the start failed for a
        // reason not foreseen here.
        if (!failure.empty()) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "0x%08x", failure_code.value);
            h.out.error_lines(powerup_text(failure) + " (" + failure + ")");
            h.out.error_lines(std::string("Details: code ") + failure_code.name + " (" + hex +
                              "), component ConsoleWrap, interface IConsole");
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

// Called after tell_vm has failed. If the process is gone, the session ends as "aborted" and the
// user is told the machine is not running; if it is alive but did not answer, the registry stays
// untouched. The machine's name is read from args[1], so commands using this must take it there.
int vm_unreachable(Handler& h, Machine& m) {
    if (!vm_process_alive(m.vm_pid, m.uuid)) {
        h.registry.end_session(m, "aborted", now_seconds());
        return h.not_running(h.call.args[1]);
    }
    return h.out.api_error("The session is not locked (session state: Unlocked)",
                           {"VBOX_E_INVALID_SESSION_STATE", 0x80bb000b}, "SessionWrap", "ISession",
                           "");
}

namespace {

int invalid_state(Handler& h, const std::string& state_word, const std::string& call, int line) {
    return h.out.api_error("Invalid machine state: " + state_word, codes::invalid_vm_state,
                           "ConsoleWrap", "IConsole",
                           context_text(call, line, "VBoxManageControlVM.cpp"));
}

// The preset "off" stands when there is no process to ask, so such a machine is simply recorded as
// powered off.
int power_off(Handler& h, Machine& m) {
    std::string state = "off", position;
    if (m.vm_pid > 0 && !tell_vm(h.registry, m, "poweroff", state, position))
        return vm_unreachable(h, m);
    h.out.progress();
    if (state == "ignored") return kExitSuccess;  // the guest holds on; the VM keeps running
    h.registry.end_session(m, "poweroff", now_seconds());
    return kExitSuccess;
}

int save_state(Handler& h, Machine& m) {
    std::string state = "saved", position;
    if (m.vm_pid > 0 && !tell_vm(h.registry, m, "savestate", state, position))
        return vm_unreachable(h, m);
    h.out.progress();
    h.registry.end_session(m, "saved", now_seconds());
    // A default position is stored when no process was asked or its answer held none, so a saved
    // machine has a non-empty position.
    m.saved_position = position.empty() ? "step=0 done=0" : position;
    return kExitSuccess;
}

// The two words differ: run is what the process is told ("pause", "run"), state_word is what the
// registry records ("paused", "running"). The record changes only after the process has answered,
// or at once if there is no pid.
int change_run_state(Handler& h, Machine& m, const std::string& run,
                     const std::string& state_word) {
    std::string state, position;
    if (m.vm_pid > 0 && !tell_vm(h.registry, m, run, state, position)) return vm_unreachable(h, m);
    m.set_state(state_word, now_seconds());
    return kExitSuccess;
}

}  // namespace

// The order of checks decides which error the user sees. Unknown actions and surplus arguments to
// actions without a value are syntax errors even for a stopped machine, but a missing or bad value
// is reported only after the session check.
int handle_controlvm(Handler& h) {
    const std::vector<std::string>& a = h.call.args;
    if (a.size() < 3) return h.syntax("Not enough parameters");
    Machine* m = h.machine(a[1]);
    if (!m) return kExitFailure;
    const std::string& action = a[2];
    static const std::vector<std::string> actions = {
        "pause", "resume", "poweroff", "savestate", "cpuexecutioncap", "setlinkstate1"};
    bool known = false;
    for (const std::string& entry : actions) known = known || entry == action;
    if (!known) return h.syntax("Invalid parameter '" + action + "'");
    bool takes_value = action == "cpuexecutioncap" || action == "setlinkstate1";
    if (!takes_value && a.size() > 3) return h.syntax("Too many arguments to '" + action + "'");
    if (!m->holds_session()) return h.not_running(a[1]);
    // A machine stuck in a guru meditation can only be powered off.
    if (m->state == "gurumeditation" && action != "poweroff") {
        return invalid_state(h, "Stuck", action == "pause" ? "Pause()" : "Resume()",
                             action == "pause" ? 117 : 126);
    }
    if (action == "pause") {
        if (m->state == "paused") return invalid_state(h, "Paused", "Pause()", 117);
        return change_run_state(h, *m, "pause", "paused");
    }
    if (action == "resume") {
        if (m->state != "paused") return invalid_state(h, "Running", "Resume()", 126);
        return change_run_state(h, *m, "run", "running");
    }
    if (action == "poweroff") return power_off(h, *m);
    if (action == "savestate") return save_state(h, *m);
    if (a.size() < 4) return h.syntax("Missing argument to '" + action + "'");
    if (a.size() > 4) return h.syntax("Too many arguments to '" + action + "'");
    if (action == "setlinkstate1") {
        if (a[3] != "on" && a[3] != "off") return h.syntax("Invalid link state '" + a[3] + "'");
        // control_for reads this same option, which is how the new link state reaches the process.
        m->options["cableconnected1"] = a[3];
    } else {
        long long cap = 0;
        // Both ends are allowed: 1 and 100 pass, 0 and 101 do not. The range is checked on the
        // long long, so the later cast to int cannot cut the value.
        if (!parse_integer(a[3], cap) || cap < 1 || cap > 100) {
            h.out.error_lines("Invalid ExecutionCap number '" + a[3] + "'");
            return kExitFailure;
        }
        m->cpu_cap = static_cast<int>(cap);
    }
    m->changed = true;
    update_vm_settings(h.registry, *m);
    return kExitSuccess;
}

// ---- debugvm -----------------------------------------------------------------------------

namespace {

// VirtualBox's simple pattern: '*' matches any run of characters (slashes too), '?' one.
bool pattern_match(const char* pattern, const char* text) {
    // The match is anchored at both ends: a used-up pattern fits only if the text is used up too.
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

// Takes alternatives separated by '|', of which one match is enough, as in "*Receive*|*Transmit*".
// An empty string selects every name.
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
    static const OptionTable table = {{"--pattern"}, {}, 0};
    ParsedOptions parsed;
    if (int status = parse_options(h, 3, table, parsed)) return status;
    std::string pattern = parsed.value("--pattern");
    // A machine stuck in a guru meditation still answers: its VM process is there.
    if (!m->holds_session()) return h.not_running(a[1]);
    long long received = 0, sent = 0;
    std::string state, position;
    // The request repeats the current run state, so reading the counters does not pause or resume
    // the machine. Without a pid both counters are reported as 0.
    if (m->vm_pid > 0 && !tell_vm(h.registry, *m, m->state == "paused" ? "pause" : "run", state,
                                  position, &received, &sent)) {
        return vm_unreachable(h, *m);
    }
    std::string device = h.new_release() ? "/Devices/e1000#0/" : "/Devices/E1k0/";
    std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n";
    // With the first network card set to "none" the output is still a well-formed but empty
    // Statistics element.
    if (m->option("nic1", "nat") != "none") {
        const std::pair<std::string, long long> counters[] = {{device + "ReceiveBytes", received},
                                                              {device + "TransmitBytes", sent}};
        for (const auto& [name, value] : counters) {
            // The pattern is held against the full path, so "ReceiveBytes" alone selects nothing
            // while "*ReceiveBytes" does.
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
