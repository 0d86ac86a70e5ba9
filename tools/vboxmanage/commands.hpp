// The VBoxManage sub-commands of the stand-in.
//
// run_command takes the home lock, loads the registry (creating it from the seed file the first
// time), runs one sub-command against it, saves what changed and leaves the printed text in
// `call.out`. It returns the tool's exit code.
#pragma once

#include <string>
#include <vector>

#include "tools/vboxmanage/faults.hpp"
#include "tools/vboxmanage/model.hpp"
#include "tools/vboxmanage/output.hpp"

namespace vmsteward::standin {

// The version text reported when neither the seed nor the fault file chooses one.
constexpr const char* kDefaultVersion = "6.1.50r161033";

struct Call {
    std::string home;
    std::vector<std::string> args;  // the sub-command and its arguments
    std::vector<FaultRule> faults;
    std::string version;     // e.g. "6.1.50r161033"
    std::string host_model;  // the registry's named host model (empty: none)
    Output out;
};

// The verb that fault selectors may name after the sub-command ("pause" for controlvm, "take"
// for snapshot, "hostinfo" for list); empty when the sub-command has none.
std::string command_verb(const std::vector<std::string>& args);

int run_command(Call& call);

// Marks live machines whose VM process has gone as aborted (VirtualBox notices a VM process
// that died the same way, through its session).
void notice_dead_vm_processes(Registry& registry);

// The text VirtualBox gives a power-up failure of that VERR_ code ("VT-x is not available"),
// without the code.
std::string powerup_text(const std::string& verr);

// Version helpers on a text such as "6.1.50_Ubuntur161033".
int version_major(const std::string& version);
// "6.1.50" and "161033" parts of the version text.
std::string version_number(const std::string& version);
std::string version_revision(const std::string& version);

}  // namespace vmsteward::standin
