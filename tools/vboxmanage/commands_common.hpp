// Pieces shared by the sub-command handlers (internal to the stand-in).
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/commands.hpp"

namespace vmsteward::standin {

// Walks the arguments of a sub-command the way the real tool's option parser does: "--opt
// value" and "--opt=value" both work, values are taken verbatim.
class ArgWalker {
  public:
    ArgWalker(const std::vector<std::string>& args, size_t start) : args_(args), at_(start) {}
    bool done() const { return at_ >= args_.size() && !pending_; }
    // The next argument as an option name (an "=value" part is kept for value()).
    std::string option();
    // The option's value; false when there is none.
    bool value(std::string& text);

  private:
    const std::vector<std::string>& args_;
    size_t at_;
    bool pending_ = false;
    std::string pending_value_;
};

// The options one sub-command (or one of its verbs) takes: those with a value and the bare
// flags. Anything else starting with "-" is the real tool's "Unknown option" syntax error.
struct OptionTable {
    std::vector<std::string> with_value;
    std::vector<std::string> flags;
    size_t max_positionals = 0;  // words that are not options (a machine name, a file)
};

// What parse_options found: each option's last value, the flags given, the other words.
struct ParsedOptions {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> flags;
    std::vector<std::string> positionals;
    bool has(const std::string& option) const;
    std::string value(const std::string& option, const std::string& fallback = "") const;
};

struct Handler;
// Reads the arguments from `start` by `table`: 0, or the syntax error's exit code (printed).
int parse_options(Handler& h, size_t start, const OptionTable& table, ParsedOptions& parsed);

struct Handler {
    Call& call;
    Registry& registry;
    Output& out;
    const std::string& command;

    int syntax(const std::string& message) { return out.syntax(command, message); }
    // A value the command itself refuses after its options were read (storagectl and
    // storageattach): the message alone, no usage, and the handler's failure status.
    int refuse(const std::string& message) {
        out.error_lines(message);
        return kExitFailure;
    }
    int missing_value(const std::string& option) {
        return syntax("Option " + option + " requires an argument");
    }
    // The "Could not find a registered machine named" error with this command's context.
    int machine_not_found(const std::string& name);
    // Finds the machine or prints the error; nullptr then.
    Machine* machine(const std::string& name);
    // A session holds the machine, is still being unlocked, or another command holds its
    // write lock.
    bool session_busy(const Machine& machine) const;
    // The LockMachine error of a machine locked by a session.
    int locked(const Machine& machine, const std::string& file, int line);
    int not_running(const std::string& name);
    // Settings of a machine in the saved state are frozen until it runs or is reset.
    int not_mutable(const Machine& machine);
    bool new_release() const { return version_major(call.version) >= 7; }
};

int handle_list(Handler& h);
int handle_showvminfo(Handler& h);
int handle_showhdinfo(Handler& h);
int handle_createvm(Handler& h);
int handle_registervm(Handler& h);
int handle_unregistervm(Handler& h);
int handle_modifyvm(Handler& h);
int handle_storagectl(Handler& h);
int handle_storageattach(Handler& h);
int handle_closemedium(Handler& h);
int handle_bandwidthctl(Handler& h);
int handle_sharedfolder(Handler& h);
int handle_startvm(Handler& h);
int handle_controlvm(Handler& h);
int handle_snapshot(Handler& h);
int handle_debugvm(Handler& h);

// Shared by startvm and the seed: starts the machine's VM process and records it as running.
// Returns false with the failure text in `message` (power-up failures carry their VERR_ name).
// A power-up takes `powerup_seconds` more (startvm waits for it all).
bool start_machine(Registry& registry, Machine& machine, const std::string& powerup_failure,
                   std::string& message, double powerup_seconds = 0);
// Asks a live machine's VM process to change its run state; false when it did not answer.
bool tell_vm(Registry& registry, Machine& machine, const std::string& run, std::string& state,
             std::string& position, long long* received = nullptr, long long* sent = nullptr);
// The VM process did not answer: it is gone (the machine is aborted and the command's "not
// running" error printed) or stuck (the session error printed). Returns 1.
int vm_unreachable(Handler& h, Machine& machine);
// Rewrites a live machine's control file after a setting the VM process follows changed.
void update_vm_settings(Registry& registry, Machine& machine);

// The OS type's description ("Linux 2.6 / 3.x / 4.x (64-bit)"), or empty when unknown.
std::string os_type_description(const std::string& id);
// "Hard Disk Controller-0-0" style key of an attachment.
std::string storage_key(const std::string& controller, int port, int device);
// Capacity of a medium file in MB (size >> 20).
long long medium_megabytes(const std::string& path);
std::string storage_format(const std::string& path);
// Medium errors shared by showhdinfo, storageattach and closemedium. Return 1.
int medium_file_missing(Output& out, const std::string& location, const std::string& context);
int medium_uuid_mismatch(Output& out, Registry& registry, const Medium& medium,
                         const std::string& context);
// The registered medium named by `target` (location or UUID), or the image at that path
// opened as `type`, as showhdinfo and closemedium do. Sets `medium` and returns 0, or prints
// the error (an unknown UUID, a missing file) and returns 1.
int find_or_open_medium(Handler& h, const std::string& target, const std::string& type,
                        const std::string& context, Medium*& medium);

}  // namespace vmsteward::standin
