// Network cable, throttles and the network byte counters of the machine.
#include "vm/vm_controller.hpp"

namespace vmsteward {

int VM_CONTROLLER::set_network_enabled(bool enabled) {
    // Follows the request even when VirtualBox refuses it, so the driver does not repeat a
    // failed change on every pass.
    network_suspended = !enabled;
    log(enabled ? "%s Enabling network access for VM.\n" : "%s Disabling network access for VM.\n",
        prefix());
    const char* item = enabled ? "enable network" : "disable network";
    // A live machine's settings are locked by its own session; its link state is not.
    if (online) return vbox.set_link_state(desired_vm_name, enabled, item).code;
    VBOX_COMMAND command = VBOX_MANAGE::modify(desired_vm_name);
    command.words("--cableconnected1").value(enabled ? "on" : "off").end_with_blank();
    return vbox.execute(command, item, VBM_ACTION).code;
}

int VM_CONTROLLER::set_network_throttle(int kbytes_per_second) {
    if (kbytes_per_second != 0) {
        log("%s Setting network throttle for VM. (%dKB)\n", prefix(), kbytes_per_second);
    } else {
        log("%s Setting network throttle for VM. (1024GB)\n", prefix());
    }
    if (version_after(4, 2, 0)) {
        if (kbytes_per_second != 0) {
            return vbox
                .set_bandwidth_limit(desired_vm_name, std::to_string(kbytes_per_second) + "K",
                                     "network throttle (set)")
                .code;
        }
        return vbox
            .set_bandwidth_limit(desired_vm_name, "1024G", "network throttle (set default value)")
            .code;
    }
    // VirtualBox 4.2.0 and older have no bandwidth groups, only the adapter's speed.
    VBOX_COMMAND command = VBOX_MANAGE::modify(desired_vm_name);
    command.words("--nicspeed1").value(std::to_string(kbytes_per_second)).end_with_blank();
    return vbox.execute(command, "network throttle", VBM_ACTION).code;
}

int VM_CONTROLLER::set_cpu_cap(int percent) {
    log("%s Setting CPU throttle for VM. (%d%%)\n", prefix(), percent);
    return vbox.set_cpu_cap(desired_vm_name, percent).code;
}

int VM_CONTROLLER::count_bytes(const char* pattern, const char* item_name, double& total) {
    VBOX_RESULT counters = vbox.statistics(desired_vm_name, pattern, item_name);
    if (!counters.ok()) return counters.code;
    total = sum_statistics_counters(counters.output);
    return 0;
}

int VM_CONTROLLER::get_bytes_received(double& total) {
    return count_bytes("/Devices/*/ReceiveBytes", "get bytes received", total);
}

int VM_CONTROLLER::get_bytes_sent(double& total) {
    return count_bytes("/Devices/*/TransmitBytes", "get bytes sent", total);
}

}  // namespace vmsteward
