// VBoxManage stand-in: one call of the VirtualBox command-line tool.
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/vboxmanage/commands.hpp"
#include "tools/vboxmanage/faults.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/kill_rule.hpp"
#include "tools/vboxmanage/text.hpp"
#include "tools/vboxmanage/vm_link.hpp"

using namespace vmsteward::standin;

namespace {

// The first variable that is set and not empty decides. An empty result means no home could be
// found, and main then fails before touching any file.
std::string user_home() {
    // Absolute, because the VM process works from "/".
    if (const char* home = std::getenv("VBOX_USER_HOME"); home && *home) return absolute_path(home);
    // VirtualBox's own rule: the old ~/.VirtualBox while it exists, else the XDG place.
    if (const char* home = std::getenv("HOME"); home && *home) {
        std::string old_place = std::string(home) + "/.VirtualBox";
        return is_directory(old_place) ? old_place : std::string(home) + "/.config/VirtualBox";
    }
    return "";
}

bool is_version_option(const std::string& arg) {
    return arg == "--version" || arg == "-v" || arg == "-V" || arg == "-version" ||
           arg == "-Version";
}

// Drops the general options before the sub-command.
std::vector<std::string> command_arguments(int argc, char** argv) {
    std::vector<std::string> args;
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-q" || arg == "--nologo") continue;
        // A version option wins over whatever follows it: the remaining arguments are dropped and
        // the spelling is unified, so later code has one form to handle.
        if (is_version_option(arg)) {
            args.push_back("--version");
            return args;
        }
        // The first other word is the sub-command. From there everything is copied untouched, so a
        // "-q" after it reaches the command.
        break;
    }
    for (; i < argc; ++i) args.push_back(argv[i]);
    return args;
}

// The wrapper script's warning on a host without the loaded kernel driver: the Oracle
// packages' text, or with "debian" the one of Debian's and Ubuntu's packages.
std::string vboxdrv_warning(const std::string& variant) {
    if (variant == "debian") {
        return "WARNING: The character device /dev/vboxdrv does not exist. Try\n\n"
               "           sudo /sbin/vboxconfig\n\n"
               "         and if that is not successful, try to re-install the package.\n\n"
               "         You will not be able to start VMs until this problem is fixed.\n";
    }
    struct utsname names;
    uname(&names);
    return std::string(
               "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n") +
           "         available for the current kernel (" + names.release + ") or it failed to\n" +
           "         load. Please recompile the kernel module and install it by\n\n" +
           "           sudo /sbin/vboxconfig\n\n" +
           "         You will not be able to start VMs until this problem is fixed.\n";
}

// The locale the call runs in names UTF-8 (LC_ALL, else LANG, as the C library takes them).
bool utf8_locale() {
    const char* all = std::getenv("LC_ALL");
    const char* lang = std::getenv("LANG");
    std::string name = all && *all ? all : lang ? lang : "";
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos;
}

// A fault that replaces the command: the call fails before it does anything.
bool injected_failure(Call& call, int& status) {
    if (const FaultRule* rule = find_fault(call.faults, "rpc")) {
        (void)rule;
        call.out.error_lines("Failed to create the VirtualBox object!");
        call.out.bare_code({"RPC_S_SERVER_UNAVAILABLE", 0x800706ba},
                           "The RPC server is unavailable.");
        call.out.error_lines(
            "Most likely, the VirtualBox COM server is not running or failed to start.");
        status = kExitFailure;
        return true;
    }
    if (const FaultRule* rule = find_fault(call.faults, "fail")) {
        // An error VirtualBox prints without a code (option errors, "Could not find a
        // controller named ..."): only the exit status tells.
        std::string rest = rule->argument;
        size_t blank = rest.find(' ');
        status = static_cast<int>(std::strtol(rest.substr(0, blank).c_str(), nullptr, 10));
        if (blank != std::string::npos) call.out.error_lines(unquote(rest.substr(blank)));
        return true;
    }
    const FaultRule* rule = find_fault(call.faults, "code");
    if (!rule) return false;
    std::string code_text = rule->argument.substr(0, rule->argument.find(' '));
    std::string message = rule->argument.find(' ') == std::string::npos
                              ? ""
                              : unquote(rule->argument.substr(rule->argument.find(' ')));
    unsigned int value = static_cast<unsigned int>(std::strtoul(code_text.c_str(), nullptr, 16));
    const char* name = code_name(value);
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", value);
    // The service cannot be reached: Windows' code, and Linux's for a service whose class or
    // IPC socket is gone.
    const char* unreachable = value == 0x80080005   ? "Server execution failed"
                              : value == 0x80040154 ? "Class not registered"
                              : value == 0xc1f30200 ? "IPC daemon socket error"
                                                    : nullptr;
    if (unreachable && message.empty()) {
        call.out.error_lines("Failed to create the VirtualBox object!");
        call.out.bare_code({value == 0x80080005 ? "CO_E_SERVER_EXEC_FAILURE" : name, value},
                           unreachable);
        call.out.error_lines(
            "Most likely, the VirtualBox COM server is not running or failed to start.");
    } else {
        std::string target = call.args.size() > 1 ? call.args[1] : "";
        if (message.empty()) {
            message = value == 0x80bb0007
                          ? "The machine '" + target +
                                "' is already locked for a session (or being unlocked)"
                          : "The operation failed";
        }
        call.out.api_error(message, {name ? name : hex, value}, "MachineWrap", "IMachine", "");
    }
    status = kExitFailure;
    return true;
}

void apply_output_faults(Call& call) {
    for (const FaultRule& rule : call.faults) {
        if (rule.action == "drop-text")
            call.out.drop_text(rule.argument);
        else if (rule.action == "drop-line")
            call.out.drop_lines(rule.argument);
    }
    if (const FaultRule* rule = find_fault(call.faults, "vboxdrv"))
        call.out.prepend_out(vboxdrv_warning(rule->argument));
    if (const FaultRule* rule = find_fault(call.faults, "warning"))
        call.out.prepend_err(rule->argument + "\n");
    // Some VirtualBox 7.0 hosts answer nothing in a locale without UTF-8.
    if (find_fault(call.faults, "mute-without-utf8") && !utf8_locale()) call.out.clear();
}

// Writes the chosen lines into the VM log of the machine the call names.
void apply_log_faults(Call& call) {
    std::vector<const FaultRule*> lines;
    for (const FaultRule& rule : call.faults) {
        if (rule.action == "vboxlog") lines.push_back(&rule);
    }
    // Without a matching rule or a second word there is no machine to look for, so the registry is
    // not loaded.
    if (lines.empty() || call.args.size() < 2) return;
    Registry registry;
    load_registry(call.home, registry);
    // "sharedfolder" has its own verb before the machine, as in "sharedfolder add NAME", so the
    // name is the third word there and the second elsewhere.
    std::string name =
        call.args[0] == "sharedfolder" && call.args.size() > 2 ? call.args[2] : call.args[1];
    // The registry was loaded after the command ran, so a machine the command has just removed is
    // not found and gets no lines.
    Machine* m = registry.find_machine(name);
    if (!m) return;
    Report report;
    // Log lines carry the time since the VM started. Without a readable report the start is taken
    // as now, which puts the stamp close to zero.
    double started =
        read_report(report_path(call.home, m->uuid), report) ? report.started : now_seconds();
    make_directories(m->log_folder());
    for (const FaultRule* rule : lines) {
        append_file(m->log_folder() + "/VBox.log",
                    elapsed_text(now_seconds() - started) + " " + rule->argument + "\n");
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The program that made this call, for the kill rule.
    pid_t caller = getppid();
    Call call;
    call.home = user_home();
    Output& out = call.out;
    if (call.home.empty() || !make_directories(call.home)) {
        out.error_lines("Failed to initialize COM because the global settings directory '" +
                        call.home + "' is not accessible!");
        out.flush();
        return kExitFailure;
    }
    std::vector<std::string> whole(argv, argv + argc);
    append_file(call.home + "/calls.log", json_array(whole) + "\n");
    call.args = command_arguments(argc, argv);
    if (call.args.empty()) {
        int status = out.syntax("", "No command given");
        out.flush();
        return status;
    }
    {
        HomeLock lock(call.home);
        call.faults = matching_faults(call.home, call.args[0], command_verb(call.args));
        apply_kill_rule(call.home, call.faults, whole, caller);
    }
    if (const FaultRule* hang = find_fault(call.faults, "hang"))
        sleep_for(std::strtod(hang->argument.c_str(), nullptr));
    if (const FaultRule* version = find_fault(call.faults, "version"))
        call.version = version->argument;
    int status = kExitSuccess;
    if (!injected_failure(call, status)) {
        status = run_command(call);
        apply_output_faults(call);
        apply_log_faults(call);
    }
    out.flush();
    return status;
}
