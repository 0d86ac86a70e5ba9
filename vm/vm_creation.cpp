// Creation, registration and removal of the job's machine.
#include <cstring>
#include <tuple>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"
#include "lib/network.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

namespace {

// Clients from 7.2.16 on say themselves whether an earlier run found the processor's
// virtualisation extensions disabled; older ones need the single-CPU fallback instead.
bool client_reports_extensions(const APP_INIT_DATA& aid) {
    // Tuples compare from the left, so a later number counts only when the earlier ones are equal:
    // 7.2.15 gives false, while 7.2.16, 7.3.0 and 8.0.0 give true. Comparing the three numbers one
    // by one would reject 7.3.0, because its release 0 is below 16.
    return std::make_tuple(aid.major_version, aid.minor_version, aid.release) >=
           std::make_tuple(7, 2, 16);
}

}  // namespace

// The fields of an entry are, in order, the log format, the option words, a pointer to the value,
// whether that value is quoted, the item name for vbox.execute and whether a failure stops
// creation. The entries point at members of this controller instead of copying them, so the list
// must not outlive it. define_vm applies the entries in list order, one modifyvm command for each.
std::vector<VM_CONTROLLER::MODIFY_STEP> VM_CONTROLLER::fixed_settings() const {
    // Settings without which the job cannot run stop creation; the cosmetic ones (they only
    // keep the guest away from host devices it has no use for) never do.
    return {
        {nullptr, "--description", &vm_description, true, "modifydescription", false},
        {"%s Setting CPU Count for VM. (%s)\n", "--cpus", &cpu_count, false, "modifycpu", true},
        {"%s Setting Memory Size for VM. (%sMB)\n", "--memory", &memory_size_mb, false, "modifymem",
         true},
        {"%s Setting Chipset Options for VM.\n", "--acpi on --ioapic on", nullptr, false,
         "modifychipset", true},
        {"%s Setting Boot Options for VM.\n", "--boot1 disk --boot2 dvd --boot3 none --boot4 none",
         nullptr, false, "modifyboot", true},
        // The cable stays unplugged until the job's network is switched on.
        {"%s Setting Network Configuration for VM.\n",
         "--nic1 nat --natdnsproxy1 on --cableconnected1 off", nullptr, false, "modifynetwork",
         true},
        {"%s Disabling USB Support for VM.\n", "--usb off", nullptr, false, "modifyusb", false},
        {"%s Disabling COM Port Support for VM.\n", "--uart1 off --uart2 off", nullptr, false,
         "modifycom", false},
        {"%s Disabling LPT Port Support for VM.\n", "--lpt1 off --lpt2 off", nullptr, false,
         "modifylpt", false},
        {"%s Disabling Audio Support for VM.\n", "--audio none", nullptr, false, "modifyaudio",
         false},
        {"%s Disabling Clipboard Support for VM.\n", "--clipboard disabled", nullptr, false,
         "modifyclipboard", false},
        {"%s Disabling Drag and Drop Support for VM.\n", "--draganddrop disabled", nullptr, false,
         "modifydragdrop", false},
    };
}

// Turns one entry of fixed_settings into one modifyvm command. The code is returned for cosmetic
// steps too, and define_vm decides by step.stops whether it matters. The same flag picks the
// execution mode here, VBM_ACTION for settings that stop creation and VBM_PROBE for the others.
int VM_CONTROLLER::apply_setting(const MODIFY_STEP& step) {
    const char* value = step.value ? step.value->c_str() : "";
    // A null format keeps the step out of the log, as for the description. Formats with a single
    // %s leave the second argument unused, which printf-style formatting allows.
    if (step.log_format) log(step.log_format, prefix(), value);
    VBOX_COMMAND command = VBOX_MANAGE::modify(desired_vm_name);
    command.words(step.options);
    // At most one of the two lines runs. The description goes in quoted, as in --description
    // "wu_1_0", while numbers go in bare, as in --cpus 2, and a step without a value sends its
    // option words alone.
    if (step.value && step.quoted) command.quoted(value);
    if (step.value && !step.quoted) command.value(value);
    command.end_with_blank();
    return vbox.execute(command, step.item, step.stops ? VBM_ACTION : VBM_PROBE).code;
}

// The answer has three kinds: 0 for a registered machine, ERR_NOT_FOUND for a missing one, and
// another code for a query that settled nothing. Callers must not treat that third kind as
// missing. The query changes nothing in VirtualBox, so it can be repeated.
int VM_CONTROLLER::vm_is_known() {
    VBOX_COMMAND command = VBOX_MANAGE::show_vm_info_command(desired_vm_name);
    VBOX_RESULT answer = vbox.execute(command, "registration detection", VBM_PROBE);
    const std::string& output = answer.output;
    int result = answer.code;
    // Only VirtualBox's own "no such object" answer means the machine is missing: a lock, a
    // timeout or a refused query must never lead to a second machine or a deletion.
    if (contains(output, "VBOX_E_OBJECT_NOT_FOUND")) return ERR_NOT_FOUND;
    // The closing quote belongs to the search text, so a machine whose longer name merely begins
    // with this one does not match.
    if (result == 0 && contains(output, "name=\"" + desired_vm_name + "\"")) return 0;
    // A zero code without the expected name line also ends up here. It is logged as an error but
    // still returned as 0, so the machine counts as present and no second one is made.
    log("%s Error in registration for VM: %d\nArguments:\n%s\nOutput:\n%s\n", prefix(), result,
        command.text.c_str(), output.c_str());
    return result;
}

// createvm gets the slot directory as its base folder, and VirtualBox then keeps the settings in a
// folder named after the machine. For a machine "m" the path is therefore m/m.vbox inside the
// slot. register_settings_file builds the same path, so the two must change together.
bool VM_CONTROLLER::settings_file_exists() {
    std::string path = in_slot(desired_vm_name + "/" + desired_vm_name + ".vbox");
    return file_exists(path.c_str());
}

int VM_CONTROLLER::register_settings_file() {
    const std::string& machine = desired_vm_name;
    log("%s Register VM. (%s, slot#%d) \n", prefix(), machine.c_str(), init_data().slot);
    VBOX_COMMAND command("registervm");
    command.quoted(in_slot(machine + "/" + machine + ".vbox")).end_with_blank();
    return vbox.execute(command, "register", VBM_ACTION).code;
}

// Answers true only when the query succeeded and its output holds none of three error texts. The
// output is searched even after a zero code, so an error reported only in the text still counts as
// unknown.
bool VM_CONTROLLER::disk_is_known() {
    VBOX_COMMAND command("showhdinfo");
    command.quoted(in_slot(disk_image_file)).end_with_blank();
    VBOX_RESULT answer = vbox.execute(command, "hdd registration", VBM_PROBE);
    if (!answer.ok()) return false;
    const std::string& output = answer.output;
    return !contains(output, "VBOX_E_FILE_ERROR") && !contains(output, "VBOX_E_OBJECT_NOT_FOUND") &&
           !contains(output, "does not match the value");
}

// Frees the job's disk image from an earlier registration so that a new machine can attach it. If
// a machine still uses the image, that machine is removed; otherwise the media are merely closed.
// The one failure passed on is that of the showhdinfo query, since both ways of releasing end with
// 0.
int VM_CONTROLLER::release_stale_disk() {
    VBOX_COMMAND info("showhdinfo");
    info.quoted(in_slot(disk_image_file)).end_with_blank();
    VBOX_RESULT disk_info = vbox.execute(info, "get HDD info", VBM_ACTION);
    if (!disk_info.ok()) return disk_info.code;

    std::string user;
    // The opening parenthesis tells the user's UUID from the image's own. In "In use by VMs:  old
    // (UUID: 5b3fa4f2-c6ec-4b11)" the text found is 5b3fa4f2-c6ec-4b11, whereas the line "UUID:
    // d1" has no parenthesis and is passed over.
    if (!text_between(disk_info.output, "(UUID: ", ")", user)) {
        // No machine uses the image: just forget the media so they can be attached anew.
        VBOX_COMMAND disk("closemedium disk");
        disk.quoted(in_slot(disk_image_file)).end_with_blank();
        // The outcome of this and the following close commands does not affect the return value,
        // so a medium that cannot be closed does not keep the others from being tried.
        vbox.execute(disk, "remove virtual disk", VBM_PROBE).code;
        if (enable_floppyio) {
            VBOX_COMMAND floppy_medium("closemedium floppy");
            floppy_medium.quoted(in_slot(floppy_image_file)).end_with_blank();
            vbox.execute(floppy_medium, "remove virtual floppy disk", VBM_PROBE).code;
        }
        if (enable_isocontextualization) {
            VBOX_COMMAND iso("closemedium dvd");
            iso.quoted(in_slot(iso_image_file)).end_with_blank();
            vbox.execute(iso, "remove virtual ISO 9660 disk", VBM_QUIET_RETRY).code;
            // The cache disk is looked at only within the ISO branch because attach_media attaches
            // it only there.
            if (enable_cache_disk) {
                VBOX_COMMAND cache("closemedium disk");
                cache.quoted(in_slot(cache_disk_file)).end_with_blank();
                vbox.execute(cache, "remove virtual cache disk", VBM_QUIET_RETRY).code;
            }
        }
        return 0;
    }
    // The machine that holds the image is another one than the job's: remove it by its UUID.
    return remove_machine(user, false);
}

// Builds the machine step by step and returns the first code that matters. createvm has to come
// first because the later commands address the machine by name, and the controllers have to exist
// before media are attached to them. The optional parts follow, each behind its own flag.
int VM_CONTROLLER::define_vm() {
    APP_INIT_DATA aid = init_data();
    log("%s Create VM. (%s, slot#%d) \n", prefix(), desired_vm_name.c_str(), aid.slot);
    // attach_media spreads the ISO layout over ports 0 to 2, and a PIIX4 IDE controller has only
    // two ports. The members themselves are changed, so add_controllers picks up the new type and
    // model. Another model, such as ICH6, is left as the job named it.
    if (enable_isocontextualization && vm_disk_controller_model == "PIIX4") {
        log("%s Updating drive controller type and model for desired configuration.\n", prefix());
        vm_disk_controller_type = "sata";
        vm_disk_controller_model = "IntelAhci";
    }

    VBOX_COMMAND create("createvm");
    create.words("--name").quoted(desired_vm_name).words("--basefolder").quoted(slot_directory());
    create.words("--ostype").quoted(os_name).words("--register");
    int result = vbox.execute(create, "create", VBM_ACTION).code;
    if (result != 0) return result;

    // The first failed setting that matters ends creation; the half-made machine stays
    // registered for tear_down or the next run's registration check.
    for (const MODIFY_STEP& step : fixed_settings()) {
        result = apply_setting(step);
        // The failure of a cosmetic step stays in result only until the next assignment, at the
        // latest the one from configure_hardware_acceleration, so it never becomes the return
        // value.
        if (step.stops && result != 0) return result;
    }

    // Running this before the storage steps lets an impossible 64-bit configuration end creation
    // before a controller or medium has been added.
    result = configure_hardware_acceleration(aid);
    if (result != 0) return result;

    result = add_controllers();
    if (result != 0) return result;
    result = attach_media();
    if (result != 0) return result;

    result = add_bandwidth_group();
    if (result != 0) return result;
    // The floppy controller that this step attaches to was made by add_controllers under the same
    // flag.
    if (enable_floppyio) {
        result = create_floppy_channel();
        if (result != 0) return result;
    }
    // Without this flag the cable stays unplugged, as the fixed settings left it, although the
    // adapter itself exists.
    if (enable_network) {
        result = configure_network();
        if (result != 0) return result;
    }
    if (enable_remotedesktop) {
        result = configure_remote_desktop();
        if (result != 0) return result;
    }
    if (enable_shared_directory) {
        log("%s Enabling shared directory for VM.\n", prefix());
        VBOX_COMMAND share("sharedfolder add");
        share.quoted(desired_vm_name).words("--name").quoted("shared");
        share.words("--hostpath").quoted(in_slot("shared"));
        // This is the last step, so its code is the result of the whole creation.
        return vbox.execute(share, "enable shared dir", VBM_ACTION).code;
    }
    return 0;
}

// Three independent checks collect their verdict in one flag, and each logs its own reason, so a
// host can show several reasons but gets a single command. When none applies, no command is sent
// and VirtualBox keeps its default. When one does, a 32-bit guest goes on without acceleration and
// a 64-bit guest ends creation with ERR_INVALID_PARAM.
int VM_CONTROLLER::configure_hardware_acceleration(const APP_INIT_DATA& aid) {
    const char* features = aid.host_info.p_features;
    bool disable = false;
    // vmx is the processor flag for Intel VT-x and svm the one for AMD-V; either is enough.
    if (!std::strstr(features, "vmx") && !std::strstr(features, "svm")) {
        log("%s Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
            "acceleration support.\n",
            prefix());
        disable = true;
    }
    // Processors show this flag when the host is itself a virtual machine. It counts even beside
    // vmx: "fpu vmx hypervisor" passes the check above and is still caught here.
    if (std::strstr(features, "hypervisor")) {
        log("%s Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n",
            prefix());
        disable = true;
    }
    // The field vm_extensions_disabled is read only for clients new enough to report it. With
    // 7.2.15, a set field and two CPUs, this check leaves acceleration on; with one CPU the branch
    // for older clients turns it off.
    if (client_reports_extensions(aid)) {
        if (aid.vm_extensions_disabled) {
            log("%s Hardware acceleration failed with previous execution. Disabling VirtualBox "
                "hardware acceleration support.\n",
                prefix());
            disable = true;
        }
    } else if (cpu_count == "1") {
        log("%s Legacy fallback configuration detected. Disabling VirtualBox hardware "
            "acceleration support.\n%s NOTE: Upgrading to FENTO 7.2.16 or better may re-enable "
            "hardware acceleration.\n",
            prefix(), prefix());
        disable = true;
    }
    if (!disable) return 0;
    // VirtualBox needs hardware virtualisation for 64-bit guests, so "Linux26_64" cannot go on,
    // whereas "Linux26" continues with --hwvirtex off.
    if (os_name.find("_64") != std::string::npos) {
        log("%s ERROR: Invalid configuration.  VM type requires acceleration but the current "
            "configuration cannot support it.\n",
            prefix());
        return ERR_INVALID_PARAM;
    }
    log("%s Disabling hardware acceleration support for virtualization.\n", prefix());
    VBOX_COMMAND command = VBOX_MANAGE::modify(desired_vm_name);
    command.words("--hwvirtex off").end_with_blank();
    return vbox.execute(command, "VT-x/AMD-V support", VBM_ACTION).code;
}

// The controller names given here are the keys by which attach_media, create_floppy_channel and
// remove_machine find the controllers again, so a changed name has to change in all of them.
int VM_CONTROLLER::add_controllers() {
    log("%s Adding storage controller to VM.\n", prefix());
    VBOX_COMMAND controller = VBOX_MANAGE::controller(desired_vm_name);
    controller.words("--name").quoted("Hard Disk Controller");
    controller.words("--add").quoted(vm_disk_controller_type);
    controller.words("--controller").quoted(vm_disk_controller_model);
    controller.words("--hostiocache off");
    // The comparison is exact, hence the two spellings. The count of three covers the ports 0, 1
    // and 2 used by attach_media.
    if (vm_disk_controller_type == "sata" || vm_disk_controller_type == "SATA") {
        // VirtualBox 4.3.1 renamed the option.
        controller.words(version_after(4, 3, 0) ? "--portcount 3" : "--sataportcount 3");
    } else {
        controller.end_with_blank();
    }
    int result = vbox.execute(controller, "add storage controller (fixed disk)", VBM_ACTION).code;
    // After a failure the floppy controller is not tried, and without floppy support the result of
    // the disk controller is the final one.
    if (result != 0 || !enable_floppyio) return result;
    VBOX_COMMAND floppy_controller = VBOX_MANAGE::controller(desired_vm_name);
    floppy_controller.words("--name").quoted("Floppy Controller").words("--add floppy");
    floppy_controller.end_with_blank();
    return vbox.execute(floppy_controller, "add storage controller (floppy)", VBM_ACTION).code;
}

// Works in two steps, first creating the group and then putting the adapter in it. An old
// VirtualBox gives 0 without any command, so creation goes on there without throttling.
int VM_CONTROLLER::add_bandwidth_group() {
    // VirtualBox 4.2.0 and older have no bandwidth groups.
    if (!version_after(4, 2, 0)) return 0;
    log("%s Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n", prefix());
    VBOX_COMMAND group("bandwidthctl");
    group.quoted(desired_vm_name)
        .words("add")
        .quoted(VBOX_MANAGE::bandwidth_group(desired_vm_name));
    group.words("--type network --limit 1024G").end_with_blank();
    int result = vbox.execute(group, "network throttle group (add)", VBM_ACTION).code;
    if (result != 0) return result;
    // A group limits only the adapters put in it.
    return vbox
        .set_adapter_bandwidth_group(desired_vm_name, VBOX_MANAGE::bandwidth_group(desired_vm_name),
                                     "network throttle group (adapter)", VBM_ACTION)
        .code;
}

// With ISO contextualisation the job's image goes on port 0, the guest additions on port 2 and the
// optional cache disk on port 1, and the disk image is not attached at all. Otherwise the disk
// image alone goes on port 0. The first failure is returned and leaves the remaining drives
// unattached.
int VM_CONTROLLER::attach_media() {
    auto attach = [&](const char* port, const char* type, bool new_uuid, const std::string& medium,
                      const char* item) {
        VBOX_COMMAND command = VBOX_MANAGE::attach(desired_vm_name);
        command.words("--storagectl").quoted("Hard Disk Controller");
        command.words("--port").value(port).words("--device 0 --type").value(type);
        // Just the two hard disk attachments ask for this option; the DVD drives go without it.
        if (new_uuid) command.words("--setuuid").quoted("");
        command.words("--medium").quoted(medium).end_with_blank();
        return vbox.execute(command, item, VBM_ACTION).code;
    };
    int result = 0;
    if (enable_isocontextualization) {
        log("%s Adding virtual ISO 9660 disk drive to VM. (%s)\n", prefix(),
            iso_image_file.c_str());
        result = attach("0", "dvddrive", false, in_slot(iso_image_file),
                        "storage attach (ISO 9660 image)");
        if (result != 0) return result;
        log("%s Adding VirtualBox Guest Additions to VM.\n", prefix());
        result = attach("2", "dvddrive", false, guest_additions_iso,
                        "storage attach (guest additions image)");
        if (result != 0) return result;
        // The guest additions hold port 2 whether or not there is a cache disk, so this flag does
        // not shift any other drive.
        if (enable_cache_disk) {
            log("%s Adding virtual cache disk drive to VM. (%s)\n", prefix(),
                cache_disk_file.c_str());
            result =
                attach("1", "hdd", true, in_slot(cache_disk_file), "storage attach (cached disk)");
        }
        return result;
    }
    log("%s Adding virtual disk drive to VM. (%s)\n", prefix(), disk_image_file.c_str());
    return attach("0", "hdd", true, in_slot(disk_image_file), "storage attach (fixed disk)");
}

// The image file is made first because storageattach needs an existing medium. The channel object
// is kept in the member floppy, where floppy_send later finds it.
int VM_CONTROLLER::create_floppy_channel() {
    floppy = std::make_unique<FloppyIO>(floppy_image_file.c_str(), 0);
    // The constructor reports failure through the object's state. Its own code and message go to
    // the log, while the caller gets ERR_FWRITE.
    if (!floppy->is_ready()) {
        log("%s Creating virtual floppy image failed.\n%s Error Code '%d' Error Message '%s'\n",
            prefix(), prefix(), floppy->error_code, floppy->error_message.c_str());
        return ERR_FWRITE;
    }
    log("%s Adding virtual floppy disk drive to VM.\n", prefix());
    VBOX_COMMAND command = VBOX_MANAGE::attach(desired_vm_name);
    command.words("--storagectl").quoted("Floppy Controller");
    command.words("--port 0 --device 0 --medium").quoted(in_slot(floppy_image_file));
    command.end_with_blank();
    return vbox.execute(command, "storage attach (floppy disk)", VBM_ACTION).code;
}

// Plugs in the cable, adds the pf_ pair to port_forwards as one more rule, and then sends one
// command per rule. A guest port of 0 means that there is no such pair.
int VM_CONTROLLER::configure_network() {
    set_network_enabled(true);
    if (pf_guest_port != 0) {
        PORT_FORWARD rule;
        rule.host_port = pf_host_port;
        rule.guest_port = pf_guest_port;
        // A host port of 0 asks for a free one. The choice is written back to pf_host_port so that
        // the record names the port really forwarded. If no port is found, the method returns
        // before any rule is sent.
        if (pf_host_port == 0) {
            int port = 0;
            int result = get_free_port(false, port);
            if (result != 0) return result;
            rule.host_port = port;
            pf_host_port = port;
        }
        port_forwards.push_back(rule);
    }
    for (const PORT_FORWARD& rule : port_forwards) {
        log("%s forwarding host port %d to guest port %d\n", prefix(), rule.host_port,
            rule.guest_port);
        char text[128];
        std::snprintf(text, sizeof text, ",tcp,%s,%d,,%d", rule.is_remote ? "" : "127.0.0.1",
                      rule.host_port, rule.guest_port);
        VBOX_COMMAND command = VBOX_MANAGE::modify(desired_vm_name);
        command.words("--natpf1").quoted(text).end_with_blank();
        int result = vbox.execute(command, "add updated port forwarding rule", VBM_ACTION).code;
        if (result != 0) return result;
    }
    return 0;
}

// A missing extension pack is no error: the method logs it and returns 0, and the job runs without
// remote desktop. A missing free port or a refused command does stop creation. The chosen port
// stays in remote_desktop_port.
int VM_CONTROLLER::configure_remote_desktop() {
    log("%s Enabling remote desktop for VM.\n", prefix());
    if (!has_remote_desktop_pack()) {
        log("%s Required extension pack not installed, remote desktop not enabled.\n", prefix());
        return 0;
    }
    int result = get_free_port(false, remote_desktop_port);
    if (result != 0) return result;
    VBOX_COMMAND command = VBOX_MANAGE::modify(desired_vm_name);
    command.words("--vrde on --vrdeextpack default --vrdeauthlibrary default --vrdeauthtype null");
    command.words("--vrdeport").value(std::to_string(remote_desktop_port));
    // The server asks for no authentication, so the loopback address is what limits it to
    // connections from the host itself.
    command.words("--vrdeaddress 127.0.0.1").end_with_blank();
    return vbox.execute(command, "remote desktop", VBM_ACTION).code;
}

int VM_CONTROLLER::deregister(bool delete_files) {
    return remove_machine(desired_vm_name, delete_files);
}

// Takes a name or a UUID, so it serves both the job's own machine and a stale one holding its
// disk. The steps run from the inside out: snapshots, bandwidth group, controllers, the machine,
// and last the media. Failures do not stop the sequence and the result is 0 in every case. The
// media closed are those of this job, whichever machine is removed.
int VM_CONTROLLER::remove_machine(const std::string& machine, bool delete_files) {
    auto best_effort = [&](VBOX_COMMAND command, const char* item) {
        vbox.execute(command, item, VBM_PROBE);
    };
    auto close_medium = [&](const char* kind, const std::string& file, const char* item) {
        VBOX_COMMAND command("closemedium");
        command.words(kind).quoted(in_slot(file)).end_with_blank();
        // This flag governs the image files alone. The unregister step is the same for both
        // values.
        if (delete_files) command.words("--delete").end_with_blank();
        best_effort(command, item);
    };

    log("%s Deregistering VM.\n", prefix());
    // Snapshots hang differencing images on the disk image, and VirtualBox does not close a medium
    // that still has such children.
    prune_snapshots_of(machine, true);
    // The same version limit as in add_bandwidth_group, so the removal is tried only where a group
    // could have been made.
    if (version_after(4, 2, 0)) {
        log("%s Removing network bandwidth throttle group from VM.\n", prefix());
        // VirtualBox refuses to remove a group that an adapter is still in.
        vbox.set_adapter_bandwidth_group(machine, "none", "network throttle group (release)",
                                         VBM_PROBE);
        VBOX_COMMAND group("bandwidthctl");
        group.quoted(machine).words("remove").quoted(VBOX_MANAGE::bandwidth_group(machine));
        group.end_with_blank();
        best_effort(group, "network throttle group (remove)");
    }
    log("%s Removing storage controller(s) from VM.\n", prefix());
    // Removing the controller detaches its drives. unregistervm with --delete also deletes hard
    // disk images still attached, so this has to come before it if the job's image is to survive.
    best_effort(VBOX_MANAGE::controller(machine)
                    .words("--name")
                    .quoted("Hard Disk Controller")
                    .words("--remove")
                    .end_with_blank(),
                "deregister storage controller (fixed disk)");
    if (enable_floppyio) {
        best_effort(VBOX_MANAGE::controller(machine)
                        .words("--name")
                        .quoted("Floppy Controller")
                        .words("--remove")
                        .end_with_blank(),
                    "deregister storage controller (floppy disk)");
    }
    log("%s Removing VM from VirtualBox.\n", prefix());
    VBOX_RESULT removed = vbox.unregister(machine);
    // An answer of object not found means there was nothing left to remove, so it brings no
    // warning.
    if (!removed.ok() && !contains(removed.output, "VBOX_E_OBJECT_NOT_FOUND")) {
        // Left registered, the machine would sit in the volunteer's VirtualBox for good, and
        // no later job of this name would ever look for it: say so where the volunteer reads.
        log("%s WARNING: VM '%s' could not be removed from VirtualBox (%d); it stays "
            "registered.\n",
            prefix(), machine.c_str(), removed.code);
    }

    // Closes the media that attach_media uses in the same mode. The guest additions image is not
    // among them: it does not belong to the slot and stays as it is.
    if (enable_isocontextualization) {
        log("%s Removing virtual ISO 9660 disk from VirtualBox.\n", prefix());
        close_medium("dvd", iso_image_file, "remove virtual ISO 9660 disk");
        if (enable_cache_disk) {
            log("%s Removing virtual cache disk from VirtualBox.\n", prefix());
            close_medium("disk", cache_disk_file, "remove virtual cache disk");
        }
    } else {
        log("%s Removing virtual disk drive from VirtualBox.\n", prefix());
        close_medium("disk", disk_image_file, "remove virtual disk");
    }
    if (enable_floppyio) {
        log("%s Removing virtual floppy disk from VirtualBox.\n", prefix());
        close_medium("floppy", floppy_image_file, "remove virtual floppy disk");
    }
    return 0;
}

// ERR_NOT_FOUND is the success value here: it is the answer vm_is_known gives for a missing
// machine, which is what the caller has after the removal. ERR_NOT_EXITED means that the machine
// could not be powered off and nothing was removed.
int VM_CONTROLLER::remove_unfinished_vm() {
    // Killed while creating or starting the machine, an earlier run may have left it without
    // disks, floppy or settings; starting it as it is would run a broken job.
    log("%s NOTE: VM was registered by a run that never saved its state; creating it again.\n",
        prefix());
    // online and stuck() describe the last known state, so they are brought up to date before the
    // decision. VirtualBox refuses to unregister a running machine, hence the power-off first.
    refresh_state(false);
    if ((online || stuck()) && poweroff() != 0) return ERR_NOT_EXITED;
    // The new machine needs the same images again, so their files must stay.
    deregister(false);
    return ERR_NOT_FOUND;
}

// Unlike remove_unfinished_vm, this goes on even if the power-off fails, and it deletes the image
// files, so the job cannot be resumed afterwards.
int VM_CONTROLLER::tear_down() {
    poweroff();
    deregister(true);
    current_clock().sleep(5);
    return 0;
}

// Returns 1 when the feature is off or no channel has been created yet, for example before
// define_vm. A 0 says that the text was handed to the channel, not that the guest has read it.
int VM_CONTROLLER::floppy_send(const std::string& text) {
    if (!enable_floppyio || !floppy) return 1;
    floppy->send_text(text);
    return 0;
}

}  // namespace vmsteward
