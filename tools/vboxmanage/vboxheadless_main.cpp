// VBoxHeadless stand-in: the VM process that "VBoxManage startvm" leaves running.
#include <cstdlib>
#include <memory>
#include <string>

#include "tools/vboxmanage/guest.hpp"
#include "tools/vboxmanage/qemu_engine.hpp"
#include "tools/vboxmanage/vm_process.hpp"

namespace {

// A real disk image boots under QEMU; a guest script runs in the scripted engine.
std::unique_ptr<vmsteward::standin::GuestEngine> choose_engine(const std::string& home,
                                                               const std::string& uuid) {
    std::string disk = vmsteward::standin::real_boot_disk(home, uuid);
    if (!disk.empty()) return vmsteward::standin::make_qemu_engine(disk);
    return vmsteward::standin::make_scripted_engine();
}

}  // namespace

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
    std::unique_ptr<vmsteward::standin::GuestEngine> engine = choose_engine(home, uuid);
    return vmsteward::standin::run_vm_process(home, uuid, failure, *engine);
}
