// Checkpoints as VirtualBox snapshots: one current snapshot is kept, older ones are deleted.
#include <cmath>

#include "vm/vm_controller.hpp"

namespace vmsteward {

namespace {

// "fento_" and the elapsed job time in whole seconds, the fraction dropped.
std::string snapshot_name(double elapsed_time) {
    double whole = std::isfinite(elapsed_time) ? std::trunc(elapsed_time) : 0;
    if (whole == 0) whole = 0;  // a time just below zero truncates to -0, printed "-0"
    char text[64];
    std::snprintf(text, sizeof text, "fento_%.0f", whole);
    return text;
}

}  // namespace

int VM_CONTROLLER::take_snapshot(double elapsed_time) {
    log("%s Creating new snapshot for VM.\n", prefix());
    pause();
    int result = vbox.take_snapshot(desired_vm_name, snapshot_name(elapsed_time)).code;
    // A failed take leaves the machine paused; the driver counts a failed checkpoint.
    if (result != 0) return result;
    resume();
    refresh_state(false);
    result = prune_snapshots(false);
    if (result != 0) return result;
    log("%s Checkpoint completed.\n", prefix());
    return 0;
}

int VM_CONTROLLER::restore_current_snapshot() {
    log("%s Restore from previously saved snapshot.\n", prefix());
    int result = vbox.restore_current_snapshot(desired_vm_name).code;
    if (result == 0) log("%s Restore completed.\n", prefix());
    return result;
}

int VM_CONTROLLER::prune_snapshots(bool delete_all) {
    return prune_snapshots_of(desired_vm_name, delete_all);
}

int VM_CONTROLLER::prune_snapshots_of(const std::string& machine, bool delete_all) {
    // Removing the whole machine reports nothing; keeping the current one reports failures.
    const VBM_CALL& shape = delete_all ? VBM_PROBE : VBM_ONCE;
    VBOX_RESULT listing = vbox.list_snapshots(machine, shape);
    if (!listing.ok()) return listing.code;

    for (const std::string& uuid : snapshots_to_delete(listing.output, delete_all)) {
        log("%s Deleting stale snapshot.\n", prefix());
        int result = vbox.delete_snapshot(machine, uuid, shape).code;
        if (result != 0) return result;
    }
    return 0;
}

}  // namespace vmsteward
