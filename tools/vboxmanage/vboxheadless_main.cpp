// VBoxHeadless stand-in: the VM process that "VBoxManage startvm" leaves running.
#include <cstdlib>
#include <string>

#include "tools/vboxmanage/guest.hpp"

// Reads options in name and value pairs: an unknown name is skipped with its value, and a final
// name without value is ignored. Exit status 2 means the machine or the home is missing.
int main(int argc, char** argv) {
    std::string uuid, failure;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--startvm")
            uuid = argv[i + 1];
        else if (option == "--powerup-failure")
            failure = argv[i + 1];
    }
    const char* home = std::getenv("VBOX_USER_HOME");
    if (uuid.empty() || !home) return 2;
    return vmsteward::standin::run_vm_process(home, uuid, failure);
}
