// Detection of VirtualBox and of the environment it runs in.
#include <cstdlib>

#include "lib/error_codes.hpp"
#include "lib/files.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

int VM_CONTROLLER::detect_hypervisor() {
    APP_INIT_DATA aid = init_data();
    vbox_tool_directory.clear();

    const char* user_home = std::getenv("VBOX_USER_HOME");
    const char* home = std::getenv("HOME");
    if (user_home) {
        vbox_user_home = user_home;
    } else if (home) {
        // VirtualBox's own rule: the old place when it is there, else the XDG one.
        std::string legacy = std::string(home) + "/.VirtualBox";
        vbox_user_home =
            file_exists(legacy.c_str()) ? legacy : std::string(home) + "/.config/VirtualBox";
    }
    if (aid.using_sandbox || !home) {
        // A sandboxed client account has no usable home of its own; VirtualBox's data then
        // lives beside the projects, and every later VBoxManage must see the same place.
        vbox_user_home = std::string(aid.project_dir) + "/../virtualbox";
        if (!file_exists(vbox_user_home.c_str())) make_directory(vbox_user_home.c_str());
        if (setenv("VBOX_USER_HOME", vbox_user_home.c_str(), 1) != 0) {
            log("%s Failed to modify the VBOX_USER_HOME path.\n", prefix());
        }
    }

    VBOX_COMMAND version("--version");
    version.end_with_blank();
    VBOX_RESULT answer = vbox.execute(version, "version check", VBM_ACTION);
    vbox_version = version_text(answer.output);
    if (!answer.ok()) return answer.code;

    VBOX_COMMAND properties("list systemproperties");
    answer = vbox.execute(properties, "guest additions", VBM_ACTION);
    if (!find_guest_additions_iso(answer.output, guest_additions_iso)) return ERR_NOT_FOUND;
    return answer.code;
}

bool VM_CONTROLLER::check_host_ready(std::string& message) {
    VBOX_COMMAND command("list hostinfo");
    command.end_with_blank();
    VBOX_RESULT answer = vbox.execute(command, "host info", VBM_ACTION);
    const std::string& output = answer.output;
    bool ready = answer.ok();
    if (output.empty()) {
        log("%s WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n",
            prefix());
        message = "Communication with VM Hypervisor failed. (Possibly Out of Memory).";
        ready = false;
    }
    if (!contains(output, "Processor count:")) {
        log("%s WARNING: Communication with VM Hypervisor failed.\n", prefix());
        message = "Communication with VM Hypervisor failed.";
        ready = false;
    }
    // Oracle's packages and Debian's word the missing driver differently.
    if (const char* warning = kernel_driver_warning(output)) {
        log("%s WARNING: %s\n%s WARNING: Please update/recompile VirtualBox kernel drivers.\n",
            prefix(), warning, prefix());
        message = "Please update/recompile VirtualBox kernel drivers.";
        ready = false;
    }
    return ready;
}

bool VM_CONTROLLER::has_remote_desktop_pack() {
    VBOX_COMMAND command("list extpacks");
    VBOX_RESULT answer = vbox.execute(command, "extpack detection", VBM_PROBE);
    return answer.code == 0 && has_usable_remote_desktop_pack(answer.output);
}

bool VM_CONTROLLER::version_after(int major, int minor, int release) const {
    // The qualification is needed because the member hides the namespace function of the same
    // name.
    return vmsteward::version_after(vbox_version, major, minor, release);
}

}  // namespace vmsteward
