// Network cable, throttles and the network byte counters of the machine.
#include "vm/vm_controller.hpp"

namespace vmsteward {

int VM_CONTROLLER::set_network_enabled(bool enabled) {
    // Follows the request even when VirtualBox refuses it, so the driver does not repeat a
    // failed change on every pass.
    network_suspended = !enabled;
    log(enabled ? "%s Enabling network access for VM.\n" : "%s Disabling network access for VM.\n",
        prefix());
    const char* state = enabled ? "on" : "off";
    std::string output;
    VBOX_COMMAND command;
    if (online) {
        // A live machine's settings are locked by its own session; its link state is not.
        command = VBOX_COMMAND("controlvm");
        command.quoted(vm_name).words("setlinkstate1").value(state);
    } else {
        command = modify_command();
        command.words("--cableconnected1").value(state).end_with_blank();
    }
    return vbm_popen(command, output, enabled ? "enable network" : "disable network", VBM_ACTION);
}

int VM_CONTROLLER::set_network_throttle(int kbytes_per_second) {
    if (kbytes_per_second != 0) {
        log("%s Setting network throttle for VM. (%dKB)\n", prefix(), kbytes_per_second);
    } else {
        log("%s Setting network throttle for VM. (1024GB)\n", prefix());
    }
    std::string output;
    if (version_after(4, 2, 0)) {
        VBOX_COMMAND command("bandwidthctl");
        command.quoted(vm_name).words("set").quoted(vm_name + "_net").words("--limit");
        if (kbytes_per_second != 0) {
            command.value(std::to_string(kbytes_per_second) + "K").end_with_blank();
            return vbm_popen(command, output, "network throttle (set)", VBM_ACTION);
        }
        command.words("1024G").end_with_blank();
        return vbm_popen(command, output, "network throttle (set default value)", VBM_ACTION);
    }
    // VirtualBox 4.2.0 and older have no bandwidth groups, only the adapter's speed.
    VBOX_COMMAND command = modify_command();
    command.words("--nicspeed1").value(std::to_string(kbytes_per_second)).end_with_blank();
    return vbm_popen(command, output, "network throttle", VBM_ACTION);
}

int VM_CONTROLLER::set_cpu_cap(int percent) {
    log("%s Setting CPU throttle for VM. (%d%%)\n", prefix(), percent);
    std::string output;
    VBOX_COMMAND command("controlvm");
    command.quoted(vm_name).words("cpuexecutioncap").value(std::to_string(percent));
    command.end_with_blank();
    return vbm_popen(command, output, "CPU throttle", VBM_ACTION);
}

int VM_CONTROLLER::count_bytes(const char* pattern, const char* item_name, double& total) {
    std::string output;
    VBOX_COMMAND command("debugvm");
    command.quoted(vm_name).words("statistics --pattern").quoted(pattern).end_with_blank();
    int result = vbm_popen(command, output, item_name, VBM_ACTION);
    if (result != 0) return result;
    total = sum_statistics_counters(output);
    return 0;
}

int VM_CONTROLLER::get_bytes_received(double& total) {
    return count_bytes("/Devices/*/ReceiveBytes", "get bytes received", total);
}

int VM_CONTROLLER::get_bytes_sent(double& total) {
    return count_bytes("/Devices/*/TransmitBytes", "get bytes sent", total);
}

}  // namespace vmsteward
