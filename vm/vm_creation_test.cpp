// Creation, registration and removal of the machine, checked in the command texts traced and
// the argument vectors run.
#include <algorithm>
#include <functional>

#include "testing/vm_fixture.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;

// Runs the controller against a scripted runner that answers in place of VBoxManage, then checks
// what it was asked to do. Tests set members on a controller, script answers by a word of the
// command, call a method such as define_vm, deregister or bring_up, and compare the result, the
// log and the commands. Commands are seen in two forms: the traced text with quotes, read by
// replayed(), and the argument vectors kept by the runner. Log and trace outlive a single
// controller, so tests that loop over cases remove the trace file or remember where the log stood.
const char* const NOT_FOUND =
    "VBoxManage: error: Could not find a registered machine named 'fento_0123456789abcdef'\n"
    "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
    "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n";

// Lets expected commands be written with short placeholders and compared with the full traced
// text. Expected texts go through expand, whereas actual ones are taken as they are.
class CreationTest : public VmControllerTest {
  protected:
    // `text` with VM and SLOT replaced by the machine name and the slot directory. VM goes
    // first: the slot is a temporary directory whose random name may itself hold "VM".
    std::string expand(std::string text) const {
        for (auto [key, value] :
             {std::pair<std::string, std::string>{"VM", "fento_0123456789abcdef"},
              {"SLOT", slot}}) {
            // The search resumes behind the inserted value, so inserted text is not scanned again
            // for the same key. The key is replaced wherever it occurs, even inside a word:
            // "VM_net" becomes "fento_0123456789abcdef_net", the name of the bandwidth group.
            for (size_t pos = text.find(key); pos != std::string::npos;
                 pos = text.find(key, pos + value.size())) {
                text.replace(pos, key.size(), value);
            }
        }
        // The trace shows the program and its -q option in front of each command, so the expected
        // texts can leave them out.
        return "VBoxManage -q " + text;
    }
    std::vector<std::string> expand(const std::vector<std::string>& texts) const {
        std::vector<std::string> result;
        result.reserve(texts.size());
        for (const auto& t : texts) result.push_back(expand(t));
        return result;
    }
    // Compares whole lines, so a trailing blank or a missing option makes the difference.
    static bool has(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

// The baseline for the other creation tests: with the optional features off, define_vm sends
// exactly these 17 commands in this order. A new or moved setting in fixed_settings has to be
// repeated here.
TEST_F(CreationTest, PlainMachineGetsTheFixedListOfCommands) {
    ASSERT_EQ(vm.define_vm(), 0);
    // The blanks at the line ends are part of the comparison. Commands finished with
    // end_with_blank have one, and createvm has none.
    EXPECT_EQ(replayed(),
              expand({
                  "createvm --name \"VM\" --basefolder \"SLOT\" --ostype \"Linux26\" --register",
                  "modifyvm \"VM\" --description \"wu_1_0\" ",
                  "modifyvm \"VM\" --cpus 2 ",
                  "modifyvm \"VM\" --memory 512 ",
                  "modifyvm \"VM\" --acpi on --ioapic on ",
                  "modifyvm \"VM\" --boot1 disk --boot2 dvd --boot3 none --boot4 none ",
                  "modifyvm \"VM\" --nic1 nat --natdnsproxy1 on --cableconnected1 off ",
                  "modifyvm \"VM\" --usb off ",
                  "modifyvm \"VM\" --uart1 off --uart2 off ",
                  "modifyvm \"VM\" --lpt1 off --lpt2 off ",
                  "modifyvm \"VM\" --audio none ",
                  "modifyvm \"VM\" --clipboard disabled ",
                  "modifyvm \"VM\" --draganddrop disabled ",
                  ("storagectl \"VM\" --name \"Hard Disk Controller\" --add \"ide\" --controller "
                   "\"PIIX4\" --hostiocache off "),
                  ("storageattach \"VM\" --storagectl \"Hard Disk Controller\" --port 0 --device 0 "
                   "--type hdd --setuuid \"\" --medium \"SLOT/vm_image.vdi\" "),
                  "bandwidthctl \"VM\" add \"VM_net\" --type network --limit 1024G ",
                  "modifyvm \"VM\" --nicbandwidthgroup1 \"VM_net\" ",
              }));
    // The argument vector carries no quotes: the name and the slot path each arrive as one
    // element.
    EXPECT_EQ(runner->calls[0],
              (std::vector<std::string>{"VBoxManage", "-q", "createvm", "--name",
                                        "fento_0123456789abcdef", "--basefolder", slot, "--ostype",
                                        "Linux26", "--register"}));
    // Index 14 follows from the order: createvm is 0, the twelve fixed settings are 1 to 12, the
    // controller is 13. The empty argument after --setuuid must survive as an element of its own,
    // or --medium would be taken for its value.
    EXPECT_EQ(runner->calls[14],
              (std::vector<std::string>{
                  "VBoxManage", "-q", "storageattach", "fento_0123456789abcdef", "--storagectl",
                  "Hard Disk Controller", "--port", "0", "--device", "0", "--type", "hdd",
                  "--setuuid", "", "--medium", slot + "/vm_image.vdi"}));
    // There are 15 log lines for 17 commands, because setting the description and putting the
    // adapter in its bandwidth group are not logged.
    EXPECT_EQ(logged(),
              " Create VM. (fento_0123456789abcdef, slot#3) \n"
              " Setting CPU Count for VM. (2)\n"
              " Setting Memory Size for VM. (512MB)\n"
              " Setting Chipset Options for VM.\n"
              " Setting Boot Options for VM.\n"
              " Setting Network Configuration for VM.\n"
              " Disabling USB Support for VM.\n"
              " Disabling COM Port Support for VM.\n"
              " Disabling LPT Port Support for VM.\n"
              " Disabling Audio Support for VM.\n"
              " Disabling Clipboard Support for VM.\n"
              " Disabling Drag and Drop Support for VM.\n"
              " Adding storage controller to VM.\n"
              " Adding virtual disk drive to VM. (vm_image.vdi)\n"
              " Adding network bandwidth throttle group to VM. (Defaulting to 1024GB)\n");
    EXPECT_EQ(vm.floppy, nullptr);
}

// Each case changes a fresh controller, the client data or the scripted answers, and then names
// only what differs from the baseline. Expected commands may have others between them but must
// keep their order.
TEST_F(CreationTest, FeaturesChangeTheCommands) {
    using Setup = std::function<void(VM_CONTROLLER&, APP_INIT_DATA&, SCRIPTED_RUNNER&)>;
    // The placeholder stays unreplaced here; the loop expands the complete command later.
    const std::string hd_attach = "storageattach \"VM\" --storagectl \"Hard Disk Controller\" ";
    struct Case {
        const char* name;
        Setup setup;
        // The value define_vm must return, negative where creation is to stop.
        int result;
        std::vector<std::string> commands;  // traced, in this order among the others
        std::vector<std::string> absent;    // no traced command contains these
        std::vector<std::string> log;       // logged lines (without prefix)
    } cases[] = {
        {"ISO contextualisation without cache disk",
         [](auto& v, auto&, auto&) {
             // The job names no model of its own, so PIIX4 is replaced by the SATA pair. Port 1
             // stays empty without a cache disk, which is why "--port 1" is among the absent
             // texts.
             v.enable_isocontextualization = true;
             v.iso_image_file = "vm_isocontext.iso";
         },
         0,
         {"storagectl \"VM\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
          "\"IntelAhci\" "
          "--hostiocache off --portcount 3",
          hd_attach + "--port 0 --device 0 --type dvddrive --medium \"SLOT/vm_isocontext.iso\" ",
          hd_attach + "--port 2 --device 0 --type dvddrive --medium "
                      "\"/usr/share/virtualbox/VBoxGuestAdditions.iso\" "},
         {"--port 1", "vm_image.vdi"},
         {" Updating drive controller type and model for desired configuration."}},
        {"ISO contextualisation with cache disk on VirtualBox 4.3.0",
         [](auto& v, auto&, auto&) {
             // This version lies between two limits. It is not after 4.3.0, so the older
             // --sataportcount is expected, but it is after 4.2.0, so the bandwidth group is still
             // made. The absent text "--portcount" does not match inside "--sataportcount",
             // because the two dashes come directly before "port".
             v.vbox_version = "4.3.0r91118";
             v.enable_isocontextualization = true;
             v.enable_cache_disk = true;
             v.iso_image_file = "vm_isocontext.iso";
             v.cache_disk_file = "vm_cache.vdi";
         },
         0,
         {"storagectl \"VM\" --name \"Hard Disk Controller\" --add \"sata\" --controller "
          "\"IntelAhci\" "
          "--hostiocache off --sataportcount 3",
          hd_attach + "--port 0 --device 0 --type dvddrive --medium \"SLOT/vm_isocontext.iso\" ",
          hd_attach + "--port 1 --device 0 --type hdd --setuuid \"\" --medium "
                      "\"SLOT/vm_cache.vdi\" ",
          "bandwidthctl \"VM\" add \"VM_net\" --type network --limit 1024G "},
         {"--portcount", "vm_image.vdi"},
         {" Adding virtual cache disk drive to VM. (vm_cache.vdi)"}},
        {"ISO contextualisation keeps a model the job names",
         [](auto& v, auto&, auto&) {
             v.enable_isocontextualization = true;
             v.iso_image_file = "vm_isocontext.iso";
             // Only PIIX4 triggers the change to SATA, so the type stays "ide" and neither
             // spelling of the port count may appear.
             v.vm_disk_controller_model = "ICH6";
         },
         0,
         {"storagectl \"VM\" --name \"Hard Disk Controller\" --add \"ide\" --controller \"ICH6\" "
          "--hostiocache off "},
         {"portcount"},
         {}},
        {"VirtualBox 4.2.0 has no bandwidth groups",
         [](auto& v, auto&, auto&) { v.vbox_version = "4.2.0r80737"; },
         0,
         {},
         {"bandwidthctl"},
         {}},
        {"floppy channel",
         [](auto& v, auto&, auto&) {
             // The floppy gets a controller of its own, and the image is attached to that one
             // instead of the hard disk controller.
             v.enable_floppyio = true;
             v.floppy_image_file = "vm_floppy_3.img";
         },
         0,
         {"storagectl \"VM\" --name \"Floppy Controller\" --add floppy ",
          "storageattach \"VM\" --storagectl \"Floppy Controller\" --port 0 --device 0 --medium "
          "\"SLOT/vm_floppy_3.img\" "},
         {},
         {" Adding virtual floppy disk drive to VM."}},
        {"network with port forwards",
         [](auto& v, auto&, auto&) {
             v.enable_network = true;
             // The fields are host port, guest port and whether the rule is remote. The second
             // rule is remote, so its host address is left out of the expected text.
             v.port_forwards = {{8080, 80, false}, {2222, 22, true}};
             // The pf_ pair is appended behind the two listed rules, so 8443 must come last. A
             // host port is given, so no free one is looked for.
             v.pf_guest_port = 443;
             v.pf_host_port = 8443;
         },
         0,
         {"modifyvm \"VM\" --cableconnected1 on ",
          "modifyvm \"VM\" --natpf1 \",tcp,127.0.0.1,8080,,80\" ",
          "modifyvm \"VM\" --natpf1 \",tcp,,2222,,22\" ",
          "modifyvm \"VM\" --natpf1 \",tcp,127.0.0.1,8443,,443\" "},
         {},
         {" Enabling network access for VM.", " forwarding host port 8080 to guest port 80",
          " forwarding host port 2222 to guest port 22",
          " forwarding host port 8443 to guest port 443"}},
        {"remote desktop with the extension pack",
         [](auto& v, auto&, auto& r) {
             v.enable_remotedesktop = true;
             // The answer lists a pack with a VRDE module, which has_remote_desktop_pack accepts.
             // The port is picked at run time, so the full --vrde command is checked in
             // ChosenPortsAreKeptInTheRecord instead.
             r.reply("extpacks",
                     "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
         },
         0,
         {"list extpacks"},
         {},
         {" Enabling remote desktop for VM."}},
        {"remote desktop without the extension pack",
         [](auto& v, auto&, auto& r) {
             v.enable_remotedesktop = true;
             // A list without packs must still give 0, with a log line in place of a --vrde
             // command.
             r.reply("extpacks", "Extension Packs: 0\n");
         },
         0,
         {"list extpacks"},
         {"--vrde"},
         {" Enabling remote desktop for VM.",
          " Required extension pack not installed, remote desktop not enabled."}},
        {"shared folder",
         [](auto& v, auto&, auto&) { v.enable_shared_directory = true; },
         0,
         {"sharedfolder add \"VM\" --name \"shared\" --hostpath \"SLOT/shared\""},
         {},
         {" Enabling shared directory for VM."}},
        {"64-bit guest on a host without vmx or svm",
         [](auto& v, auto& a, auto&) {
             v.os_name = "Linux26_64";
             // Neither vmx nor svm is present, and the guest name ends in _64, so -178 is
             // expected. All the fixed settings have run by then, as the --draganddrop command
             // shows, but no controller has been added.
             std::snprintf(a.host_info.p_features, sizeof a.host_info.p_features, "fpu sse2");
         },
         -178,
         {"modifyvm \"VM\" --draganddrop disabled "},
         {"storagectl", "--hwvirtex"},
         {" Hardware acceleration CPU extensions not detected. Disabling VirtualBox hardware "
          "acceleration support.",
          " ERROR: Invalid configuration.  VM type requires acceleration but the current "
          "configuration cannot support it."}},
        {"32-bit guest on a host without vmx or svm",
         [](auto&, auto& a, auto&) {
             // The same host as in the case before, but with the 32-bit default guest, so creation
             // goes on and the controller follows the --hwvirtex command.
             std::snprintf(a.host_info.p_features, sizeof a.host_info.p_features, "fpu sse2");
         },
         0,
         {"modifyvm \"VM\" --hwvirtex off ",
          "storagectl \"VM\" --name \"Hard Disk Controller\" --add \"ide\" --controller "
          "\"PIIX4\" --hostiocache off "},
         {},
         {" Disabling hardware acceleration support for virtualization."}},
        {"guest under a hypervisor, client reporting disabled extensions",
         [](auto&, auto& a, auto&) {
             // vmx is present, so the check for missing extensions stays quiet. The hypervisor
             // flag and the client's report both apply, giving two reasons in the log.
             std::snprintf(a.host_info.p_features, sizeof a.host_info.p_features,
                           "fpu vmx hypervisor");
             a.vm_extensions_disabled = true;
         },
         0,
         {"modifyvm \"VM\" --hwvirtex off "},
         {},
         {" Running under Hypervisor. Disabling VirtualBox hardware acceleration support.",
          " Hardware acceleration failed with previous execution. Disabling VirtualBox hardware "
          "acceleration support."}},
        {"older client with one CPU",
         [](auto& v, auto& a, auto&) {
             // Release 15 puts the client just below the limit of 7.2.16, so the CPU count decides
             // and not the reported field.
             a.release = 15;
             a.vm_extensions_disabled = true;  // not looked at before 7.2.16
             v.cpu_count = "1";
         },
         0,
         {"modifyvm \"VM\" --hwvirtex off "},
         {},
         {" Legacy fallback configuration detected. Disabling VirtualBox hardware acceleration "
          "support.",
          " NOTE: Upgrading to FENTO 7.2.16 or better may re-enable hardware acceleration."}},
        {"older client with two CPUs",
         [](auto&, auto& a, auto&) { a.release = 15; },
         0,
         {},
         {"--hwvirtex"},
         {}},
        {"a failing configuration command stops creation",
         [](auto&, auto&, auto& r) {
             // The result is read from the code in the output: 0x80070005 as a signed 32-bit
             // number is -2147024891, the value in the expected log line. The step after it,
             // --acpi, must not be sent.
             r.reply("--memory", "VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005)\n");
         },
         static_cast<int>(0x80070005u),
         {"modifyvm \"VM\" --memory 512 "},
         {"--acpi"},
         {" Error in modifymem for VM: -2147024891"}},
        {"a failing cosmetic command does not",
         [](auto&, auto&, auto& r) {
             // The same refusal as in the case before, but on a step that does not stop creation,
             // so the next step is sent and the result is 0.
             r.reply("--usb", "VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005)\n");
         },
         0,
         {"modifyvm \"VM\" --usb off ", "modifyvm \"VM\" --uart1 off --uart2 off "},
         {},
         {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace is a file that would otherwise still hold the commands of the case before, and
        // a leftover could satisfy or break a check.
        std::filesystem::remove("vbox_replay.txt");
        // The setups write into the client data shared by the fixture, so it is saved here and put
        // back at the end of the round.
        APP_INIT_DATA saved = aid;
        VM_CONTROLLER local;
        SCRIPTED_RUNNER* scripted = configure(local);
        c.setup(local, aid, *scripted);
        // The log keeps growing across the cases, so its length now marks where this one's lines
        // begin.
        size_t log_start = logged().size();

        EXPECT_EQ(local.define_vm(), c.result);
        std::vector<std::string> traced = replayed();
        size_t search_from = 0;
        // Looks for the commands as an ordered selection of the trace. After a hit at index 13 the
        // next search starts at 14, so swapped commands fail and one traced command cannot satisfy
        // two expectations.
        for (const auto& command : expand(c.commands)) {
            auto found = std::find(traced.begin() + static_cast<std::ptrdiff_t>(search_from),
                                   traced.end(), command);
            EXPECT_NE(found, traced.end()) << command;
            // After a miss the position stays where it was, so one missing command does not make
            // the following ones fail too.
            if (found != traced.end()) search_from = found - traced.begin() + 1;
        }
        // These texts are not expanded, so a placeholder in them would be searched for literally
        // and never found. They may match any part of a command.
        for (const auto& word : c.absent) {
            for (const auto& command : traced)
                EXPECT_EQ(command.find(word), std::string::npos) << command;
        }
        std::string log = logged().substr(log_start);
        // The added line break ties the match to the end of a logged line, so a line with more
        // text behind it does not count.
        for (const auto& line : c.log) EXPECT_NE(log.find(line + "\n"), std::string::npos) << line;
        aid = saved;
    }
}

// Follows the floppy channel through its life: refused before creation, written to after it, and
// reported when its image cannot be made.
TEST_F(CreationTest, FloppyChannelIsCreatedWithTheMachineAndFedByFloppySend) {
    // Neither the flag nor the channel is there yet, so the text is refused with 1.
    EXPECT_EQ(vm.floppy_send("before"), 1);
    vm.enable_floppyio = true;
    vm.floppy_image_file = "vm_floppy_3.img";
    ASSERT_EQ(vm.define_vm(), 0);
    ASSERT_NE(vm.floppy, nullptr);
    EXPECT_EQ(vm.floppy_send("context"), 0);
    std::string image = read_file(in_slot("vm_floppy_3.img"));
    ASSERT_EQ(image.size(), 28672u);
    // The length 8 is given because the constructor would otherwise stop at the zero byte and
    // compare just the seven letters. The zero must follow the text directly.
    EXPECT_EQ(image.substr(0, 8), std::string("context\0", 8));
    // After sending, the last byte but one of the image, at index 28670 of 28672, reads 1.
    EXPECT_EQ(image[28670], 1);

    // An image that cannot be made stops creation with the channel's own error.
    VM_CONTROLLER broken;
    configure(broken);
    broken.enable_floppyio = true;
    // The directory does not exist, so the image cannot be created.
    broken.floppy_image_file = "missing_dir/vm_floppy.img";
    // The caller sees -105, the value of ERR_FWRITE. The channel's own code -3 appears in the log
    // line alone.
    EXPECT_EQ(broken.define_vm(), -105);
    EXPECT_NE(logged().find(" Creating virtual floppy image failed.\n Error Code '-3' Error "
                            "Message 'Error while creating floppy I/O file!'\n"),
              std::string::npos);
    EXPECT_EQ(runner->count("Floppy Controller\" --port"), 0);
}

// The forwarded host port and the remote desktop port are both picked at run time here. The test
// makes sure that the members hold the same numbers as the commands sent to VirtualBox.
TEST_F(CreationTest, ChosenPortsAreKeptInTheRecord) {
    vm.enable_network = true;
    // The guest port is given and the host port is not, which makes configure_network pick a free
    // one.
    vm.pf_guest_port = 80;
    vm.enable_remotedesktop = true;
    runner->reply("extpacks",
                  "Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVRDP\n");
    ASSERT_EQ(vm.define_vm(), 0);
    ASSERT_NE(vm.pf_host_port, 0);
    ASSERT_NE(vm.remote_desktop_port, 0);
    // The one rule comes from the pf_ pair, since the test lists no rules itself.
    ASSERT_EQ(vm.port_forwards.size(), 1u);
    EXPECT_EQ(vm.port_forwards[0].host_port, vm.pf_host_port);
    std::vector<std::string> traced = replayed();
    // The expected commands can be built only after define_vm, because the ports are not known
    // before.
    std::string host = std::to_string(vm.pf_host_port);
    EXPECT_TRUE(
        has(traced, expand("modifyvm \"VM\" --natpf1 \",tcp,127.0.0.1," + host + ",,80\" ")));
    EXPECT_TRUE(
        has(traced, expand("modifyvm \"VM\" --vrde on --vrdeextpack default "
                           "--vrdeauthlibrary default --vrdeauthtype null --vrdeport " +
                           std::to_string(vm.remote_desktop_port) + " --vrdeaddress 127.0.0.1 ")));
}

// Checks the whole removal sequence with and without deletion of files, then the ISO variant on a
// VirtualBox without bandwidth groups. The order is compared too, since detaching the drives has
// to come before unregistering.
TEST_F(CreationTest, DeregisterRemovesEverythingAndDeletesFilesOnlyWhenAsked) {
    for (bool delete_files : {false, true}) {
        SCOPED_TRACE(delete_files);
        std::filesystem::remove("vbox_replay.txt");
        VM_CONTROLLER local;
        SCRIPTED_RUNNER* scripted = configure(local);
        local.enable_floppyio = true;
        local.floppy_image_file = "vm_floppy_3.img";
        // The list holds one snapshot, so its UUID 1111 must turn up in a delete command before
        // anything else is removed.
        scripted->reply("snapshot", "   Name: fento_60 (UUID: 1111) *\n");
        EXPECT_EQ(local.deregister(delete_files), 0);
        // The argument shows up only on the closemedium commands. unregistervm carries --delete in
        // both rounds, because it does not depend on the flag.
        std::string d = delete_files ? "--delete " : "";
        EXPECT_EQ(replayed(), expand({
                                  "snapshot \"VM\" list ",
                                  "snapshot \"VM\" delete \"1111\" ",
                                  "modifyvm \"VM\" --nicbandwidthgroup1 \"none\" ",
                                  "bandwidthctl \"VM\" remove \"VM_net\" ",
                                  "storagectl \"VM\" --name \"Hard Disk Controller\" --remove ",
                                  "storagectl \"VM\" --name \"Floppy Controller\" --remove ",
                                  "unregistervm \"VM\" --delete ",
                                  "closemedium disk \"SLOT/vm_image.vdi\" " + d,
                                  "closemedium floppy \"SLOT/vm_floppy_3.img\" " + d,
                              }));
    }
    VM_CONTROLLER iso;
    configure(iso);
    std::filesystem::remove("vbox_replay.txt");
    // Version 4.2.0 is the last one without bandwidth groups, so neither the command releasing the
    // adapter nor the one removing the group is expected.
    iso.vbox_version = "4.2.0";
    iso.enable_isocontextualization = iso.enable_cache_disk = true;
    iso.iso_image_file = "vm_isocontext.iso";
    iso.cache_disk_file = "vm_cache.vdi";
    size_t log_start = logged().size();
    iso.deregister(true);
    // In the ISO mode the ISO image and the cache disk are closed, while vm_image.vdi, which is
    // not attached in this mode, is left alone.
    EXPECT_EQ(replayed(), expand({
                              "snapshot \"VM\" list ",
                              "storagectl \"VM\" --name \"Hard Disk Controller\" --remove ",
                              "unregistervm \"VM\" --delete ",
                              "closemedium dvd \"SLOT/vm_isocontext.iso\" --delete ",
                              "closemedium disk \"SLOT/vm_cache.vdi\" --delete ",
                          }));
    // The full log is compared, so a line about the bandwidth group would fail the test as well.
    EXPECT_EQ(logged().substr(log_start),
              " Deregistering VM.\n Removing storage controller(s) from VM.\n Removing VM from "
              "VirtualBox.\n Removing virtual ISO 9660 disk from VirtualBox.\n Removing virtual "
              "cache disk from VirtualBox.\n");
}

// Covers the three kinds of answer from vm_is_known: missing, registered and unclear. -161 stands
// for ERR_NOT_FOUND and may come from the not-found answer alone.
TEST_F(CreationTest, RegistrationIsConcludedOnlyFromObjectNotFound) {
    struct Case {
        const char* name;
        std::string answer;
        int expected;
        // Whether the answer must leave an error in the log. The unclassified success shows that
        // this is separate from the result: it returns 0 and is logged all the same.
        bool error_line;
    } cases[] = {
        {"not found", NOT_FOUND, -161, false},
        {"registered", "name=\"fento_0123456789abcdef\"\nVMState=\"poweroff\"\n", 0, false},
        {"unclassified success", "something else\n", 0, true},
        {"session lock",
         "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n",
         static_cast<int>(0x80BB0007u), true},
        {"access denied", "VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005)\n",
         static_cast<int>(0x80070005u), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The answers of the case before are dropped, so that the new one is certain to be used.
        runner->replies.clear();
        runner->reply("showvminfo", c.answer);
        size_t log_start = logged().size();
        EXPECT_EQ(vm.vm_is_known(), c.expected);
        std::string log = logged().substr(log_start);
        if (c.error_line) {
            // The entry repeats the command and the complete output, so an unclear answer can be
            // judged later from the log alone.
            EXPECT_EQ(log, " Error in registration for VM: " + std::to_string(c.expected) +
                               "\nArguments:\nVBoxManage -q showvminfo \"fento_0123456789abcdef\" "
                               "--machinereadable \nOutput:\n" +
                               c.answer + "\n");
        } else {
            // The two clear answers are normal outcomes and must not look like errors.
            EXPECT_EQ(log, "");
        }
    }
}

// An unclear answer must leave VirtualBox's records untouched. For each kind of failure bring_up
// has to carry on as if the machine were there, without creating, registering or removing
// anything.
TEST_F(CreationTest, NoMachineIsCreatedOrDeletedWhenRegistrationIsUnclear) {
    struct Case {
        const char* name;
        std::function<void(SCRIPTED_RUNNER&)> answer;
    } cases[] = {
        {"timeout", [](SCRIPTED_RUNNER& r) { r.time_out("showvminfo", 1); }},
        {"session lock",
         [](SCRIPTED_RUNNER& r) {
             r.reply("showvminfo",
                     "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n",
                     1);
         }},
        {"access denied",
         [](SCRIPTED_RUNNER& r) {
             r.reply("showvminfo", "VBoxManage: error: Details: code E_ACCESSDENIED (0x80070005)\n",
                     1);
         }},
        {"tool missing", [](SCRIPTED_RUNNER& r) { r.fail_to_start("showvminfo", 2, 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VM_CONTROLLER local;
        SCRIPTED_RUNNER* scripted = configure(local);
        c.answer(*scripted);
        // The unclear answer was scripted for one use, so the first showvminfo gets it and later
        // ones get this state.
        scripted->reply("showvminfo", "VMState=\"poweroff\"\n");
        local.bring_up(false);
        for (const char* word :
             {"createvm", "registervm", "unregistervm", "closemedium", "showhdinfo", "snapshot"}) {
            // These are the commands that would create, register, remove or release something.
            // showhdinfo and snapshot are included because they open the way to releasing a disk
            // and to removing a machine.
            EXPECT_EQ(scripted->count(word), 0) << word;
        }
        // The machine is taken to exist and is started exactly once.
        EXPECT_EQ(scripted->count("startvm"), 1);
    }
}

// Goes through three starting points with the same controller: a settings file on disk, an image
// held by another machine, and an image that no machine uses. Each part clears the recorded calls
// first so that the indexes count from 0 again.
TEST_F(CreationTest, BringUpRegistersOrCreatesWhatIsMissing) {
    // A settings file left by an earlier run is registered again.
    write_file(in_slot("fento_0123456789abcdef/fento_0123456789abcdef.vbox"), "<VirtualBox/>");
    // Valid for one query only, so the machine counts as missing at first and the later queries
    // get other answers.
    runner->reply("showvminfo", NOT_FOUND, 1);
    // With this set, bring_up ends with -108 once the machine is registered, and startvm is never
    // sent.
    vm.register_only = true;
    EXPECT_EQ(vm.bring_up(false), -108);
    // Index 0 is the showvminfo query, so registration follows at once. The joined form shows the
    // arguments without the program, the -q option or quotes.
    EXPECT_EQ(runner->joined_calls()[1],
              "registervm " + slot + "/fento_0123456789abcdef/fento_0123456789abcdef.vbox");
    EXPECT_EQ(runner->count("createvm"), 0);
    EXPECT_EQ(runner->count("startvm"), 0);
    // With the settings file left in place, the next part would register it again and never reach
    // the disk check.
    std::filesystem::remove_all(in_slot("fento_0123456789abcdef"));

    // A disk image still held by a stale machine is released from it first.
    runner->calls.clear();
    runner->reply("showvminfo", NOT_FOUND, 1);
    // The second line names the machine that holds the image, and its UUID in parentheses is what
    // release_stale_disk takes. The image's own UUID d1 must not be used.
    runner->reply("showhdinfo",
                  "UUID:           d1\nIn use by VMs:  old (UUID: 5b3fa4f2-c6ec-4b11)\n");
    EXPECT_EQ(vm.bring_up(false), -108);
    std::vector<std::string> calls = runner->joined_calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[1], "showhdinfo " + slot + "/vm_image.vdi");
    // The query comes twice because disk_is_known and release_stale_disk each ask for themselves.
    EXPECT_EQ(calls[2], "showhdinfo " + slot + "/vm_image.vdi");
    // The removal starts with the snapshots and addresses the machine by UUID, since its name may
    // differ from the job's.
    EXPECT_EQ(calls[3], "snapshot 5b3fa4f2-c6ec-4b11 list");
    EXPECT_EQ(runner->count("unregistervm 5b3fa4f2-c6ec-4b11 --delete"), 1);
    EXPECT_EQ(runner->count("closemedium disk " + slot + "/vm_image.vdi"), 1);
    // The single --delete belongs to unregistervm. A second one would mean that closemedium
    // deletes the disk image that the new machine needs.
    EXPECT_EQ(runner->count("--delete"), 1);  // deregister(false): images stay
    EXPECT_EQ(runner->count("createvm --name fento_0123456789abcdef"), 1);
    // Every command after the stale machine's removal addresses the job's own machine.
    auto removal =
        std::find(calls.begin(), calls.end(), "unregistervm 5b3fa4f2-c6ec-4b11 --delete");
    ASSERT_NE(removal, calls.end());
    for (auto call = removal + 1; call != calls.end(); ++call) {
        EXPECT_EQ(call->find("5b3fa4f2"), std::string::npos) << *call;
    }
    EXPECT_GT(runner->count("modifyvm fento_0123456789abcdef"), 0);

    // A known image that no machine uses only has its media closed.
    runner->calls.clear();
    // The answer naming a stale machine would otherwise still be given to showhdinfo.
    runner->replies.clear();
    runner->reply("showvminfo", NOT_FOUND, 1);
    runner->reply("showhdinfo", "UUID:           d1\nState:          created\n");
    vm.enable_floppyio = true;
    vm.floppy_image_file = "vm_floppy_3.img";
    EXPECT_EQ(vm.bring_up(false), -108);
    calls = runner->joined_calls();
    // Indexes 0 to 2 are the showvminfo query and the two showhdinfo queries. The close commands
    // follow directly, with no snapshot or unregister command between them.
    EXPECT_EQ(calls[3], "closemedium disk " + slot + "/vm_image.vdi");
    EXPECT_EQ(calls[4], "closemedium floppy " + slot + "/vm_floppy_3.img");
    // Searching backwards from position 0 can match only at the start, so this tests that the call
    // begins with createvm.
    EXPECT_EQ(calls[5].rfind("createvm", 0), 0u);
}

// Checks that such a machine is powered off if needed, removed without losing the job's image, and
// then created anew. The three cases differ in how the leftover is found.
TEST_F(CreationTest, MachineOfARunThatNeverSavedItsStateIsMadeAgain) {
    // Killed while creating or starting: the machine is registered (here from its settings
    // file, or found running) but no run ever saved the job's state.
    struct CASE {
        const char* name;
        bool settings_file;
        // The state reported by the first state query, which decides whether a power-off is
        // needed.
        const char* state;
    };
    for (const CASE& c : {CASE{"registered", false, "poweroff"}, CASE{"running", false, "running"},
                          CASE{"settings file only", true, "poweroff"}}) {
        SCOPED_TRACE(c.name);
        VM_CONTROLLER local;
        SCRIPTED_RUNNER* scripted = configure(local);
        // This is what marks the machine as unfinished; with a saved state it would be kept.
        local.job_state_saved = false;
        local.register_only = true;
        std::string settings = in_slot("fento_0123456789abcdef/fento_0123456789abcdef.vbox");
        if (c.settings_file) {
            write_file(settings, "<VirtualBox/>");
            // The machine is unknown at first, so it has to be registered from its settings file
            // before it can be removed.
            scripted->reply("showvminfo", NOT_FOUND, 1);
        } else {
            scripted->reply("showvminfo", "name=\"fento_0123456789abcdef\"\n", 1);
        }
        // The replies are used up in order: first the registration query, then this state, and
        // from then on the machine counts as powered off.
        scripted->reply("showvminfo", std::string("VMState=\"") + c.state + "\"\n", 1);
        scripted->reply("showvminfo", "VMState=\"poweroff\"\n");
        // Once the old machine is gone the image is unknown too, so nothing has to be released
        // before creation.
        scripted->reply("showhdinfo", NOT_FOUND);
        EXPECT_EQ(local.bring_up(false), -108);
        EXPECT_EQ(scripted->count("registervm " + settings), c.settings_file ? 1 : 0);
        // Only the running machine needs the command; for the two others a power-off would be
        // superfluous and is counted as an error.
        EXPECT_EQ(scripted->count("controlvm fento_0123456789abcdef poweroff"),
                  std::string(c.state) == "running" ? 1 : 0);
        EXPECT_EQ(scripted->count("unregistervm fento_0123456789abcdef --delete"), 1);
        // The job's own media are closed, never deleted.
        EXPECT_EQ(scripted->count("closemedium disk " + slot + "/vm_image.vdi"), 1);
        // The text counted in the check before also begins a command with --delete, so the
        // deleting form needs a check of its own.
        EXPECT_EQ(scripted->count("closemedium disk " + slot + "/vm_image.vdi --delete"), 0);
        EXPECT_EQ(scripted->count("createvm --name fento_0123456789abcdef"), 1);
        std::vector<std::string> calls = scripted->joined_calls();
        auto unregister = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("unregistervm", 0) == 0;
        });
        auto create = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
            return call.rfind("createvm", 0) == 0;
        });
        // Both commands were counted once above, so both iterators point at real calls and their
        // order can be compared. Creating first would leave the new machine to be removed.
        EXPECT_LT(unregister, create);
        // Removes the settings file of the last case, so that nothing of it remains in the slot.
        std::filesystem::remove_all(in_slot("fento_0123456789abcdef"));
    }
    EXPECT_NE(logged().find(" NOTE: VM was registered by a run that never saved its state; "
                            "creating it again.\n"),
              std::string::npos);
}

// Names and descriptions may hold quotes, blanks, line breaks and shell syntax. Each value must
// reach the tool as one unchanged element of the argument vector, with no part of it split off or
// interpreted.
TEST_F(CreationTest, HostileValuesReachTheToolAsSingleArguments) {
    const std::string name = "fento_a\"b $(touch pwned) `id`; rm -f x\nnext";
    vm.desired_vm_name = name;
    vm.vm_description = "desc \"quoted\" $(date) ; ls";
    vm.os_name = "Linux26'; reboot #";
    ASSERT_EQ(vm.define_vm(), 0);
    // The name appears with its quote, semicolon and line break intact, and the number of
    // arguments is the same as for a plain name.
    const auto& create = runner->calls[0];
    EXPECT_EQ(create, (std::vector<std::string>{"VBoxManage", "-q", "createvm", "--name", name,
                                                "--basefolder", slot, "--ostype",
                                                "Linux26'; reboot #", "--register"}));
    // The description is the first fixed setting, so its command follows createvm directly.
    EXPECT_EQ(runner->calls[1],
              (std::vector<std::string>{"VBoxManage", "-q", "modifyvm", name, "--description",
                                        "desc \"quoted\" $(date) ; ls"}));
    // The file would appear in the slot if a shell had carried out the part of the name in $( ).
    EXPECT_FALSE(std::filesystem::exists(in_slot("pwned")));
    // The traced text still shows the command as written, quotes and all.
    EXPECT_EQ(replayed()[0].rfind("VBoxManage -q createvm --name \"fento_a\"b $(touch pwned)", 0),
              0u);
}

}  // namespace
}  // namespace vmsteward
