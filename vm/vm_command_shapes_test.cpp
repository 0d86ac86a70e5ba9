// The list of command shapes that the VirtualBox conformance kit issues against a real
// VirtualBox and the stand-in (tools/vbox-conformance/command_shapes.txt) is checked here
// against what VM control really issues: every argument vector of every operation matches a
// shape of the list, and every shape of the list is issued by some operation. So the kit
// cannot measure commands the product no longer uses, nor miss one it started to use.
#include <fstream>
#include <set>

#include "testing/vm_fixture.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;

struct SHAPE {
    std::string id;
    std::vector<std::string> tokens;  // after "VBoxManage -q"; "<name>" stands for one argument
    int line = 0;
};

// Splits a line into words at blanks; a word in double quotes may hold blanks ("" is the
// empty word).
std::vector<std::string> split_words(const std::string& line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) end = line.size();
            word = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            size_t end = line.find_first_of(" \t", i);
            if (end == std::string::npos) end = line.size();
            word = line.substr(i, end - i);
            i = end;
        }
        words.push_back(word);
    }
    return words;
}

// The list: one shape a line, "<id> <states> <argument>..."; "#" starts a comment line.
std::vector<SHAPE> read_shapes() {
    std::vector<SHAPE> shapes;
    std::ifstream in(COMMAND_SHAPES);
    EXPECT_TRUE(in.good()) << COMMAND_SHAPES;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        std::vector<std::string> words = split_words(line);
        if (words.empty() || words[0][0] == '#') continue;
        EXPECT_GE(words.size(), 3u) << "line " << number << ": " << line;
        if (words.size() < 3) continue;
        shapes.push_back({words[0], {words.begin() + 2, words.end()}, number});
    }
    return shapes;
}

bool is_placeholder(const std::string& token) {
    return token.size() > 2 && token.front() == '<' && token.back() == '>';
}

bool matches(const SHAPE& shape, const std::vector<std::string>& arguments) {
    if (shape.tokens.size() != arguments.size()) return false;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& token = shape.tokens[i];
        if (token == "<empty>") {
            if (!arguments[i].empty()) return false;
        } else if (is_placeholder(token)) {
            if (arguments[i].empty()) return false;
        } else if (token != arguments[i]) {
            return false;
        }
    }
    return true;
}

class CommandShapes : public VmControllerTest {
  protected:
    const std::string machine = "name=\"fento_0123456789abcdef\"\nVMState=";

    // A controller of its own for one more kind of job, whose calls join `calls`.
    void run_job(const std::function<void(VM_CONTROLLER&, SCRIPTED_RUNNER&)>& job) {
        VM_CONTROLLER other;
        SCRIPTED_RUNNER* scripted = configure(other);
        job(other, *scripted);
        other.log_file = stderr;
        calls.insert(calls.end(), scripted->calls.begin(), scripted->calls.end());
    }

    // Each start of `target` begins its VBox.log anew, naming the VM process, as VirtualBox does.
    static void start_writes_vm_log(const VM_CONTROLLER& target, SCRIPTED_RUNNER& scripted) {
        const std::string log = target.desired_vm_name + "/Logs/VBox.log";
        scripted.on_call = [log](const std::string& command) {
            if (command.find("startvm") == std::string::npos) return;
            std::error_code ignored;
            std::filesystem::rename(log, log + ".1", ignored);
            write_file(log, "00:00:00.000100 Process ID: 4242\n");
        };
    }

    // Every operation VM control has, on the paths that issue different commands.
    void drive_every_operation() {
        runner->reply("--version", "6.1.50r161033\n");
        runner->reply("list systemproperties",
                      "Default Guest Additions ISO:     /usr/share/virtualbox/a.iso\n");
        runner->reply("list hostinfo", "Processor count: 2\n");
        runner->reply("list extpacks",
                      "Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
                      "VRDE Module:  VBoxVRDP\n");
        EXPECT_EQ(vm.detect_hypervisor(), 0);
        std::string message;
        EXPECT_TRUE(vm.check_host_ready(message));
        EXPECT_TRUE(vm.has_remote_desktop_pack());

        // A disk job with every feature, created, started and run through the loop.
        vm.enable_network = true;
        vm.enable_shared_directory = true;
        vm.enable_floppyio = true;
        vm.enable_remotedesktop = true;
        vm.floppy_image_file = "vm_floppy_3.img";
        vm.pf_guest_port = 80;
        runner->reply("showvminfo", "VBOX_E_OBJECT_NOT_FOUND\n", 1);
        runner->reply("showvminfo", machine + "\"poweroff\"\n", 1);
        runner->reply("showvminfo", machine + "\"running\"\n");
        runner->reply("showhdinfo", "UUID: 1\nIn use by VMs: fento_x (UUID: 5e2c)\n");
        runner->reply("snapshot \"fento", "");
        runner->reply("snapshot",
                      "   Name: fento_1 (UUID: 1111)\n   Name: fento_2 (UUID: 2222) *\n");
        start_writes_vm_log(vm, *runner);
        EXPECT_EQ(vm.bring_up(false), 0) << logged();
        vm.refresh_state(true);
        double bytes = 0;
        EXPECT_EQ(vm.set_cpu_cap(50), 0);
        EXPECT_EQ(vm.set_network_throttle(512), 0);
        EXPECT_EQ(vm.set_network_enabled(false), 0);
        EXPECT_EQ(vm.get_bytes_received(bytes), 0);
        EXPECT_EQ(vm.get_bytes_sent(bytes), 0);
        EXPECT_EQ(vm.take_snapshot(3600), 0);
        EXPECT_EQ(vm.pause(), 0);
        EXPECT_EQ(vm.resume(), 0);
        runner->replies.erase(runner->replies.begin() + 6);  // from now on powered off
        runner->reply("showvminfo", machine + "\"poweroff\"\n");
        EXPECT_EQ(vm.poweroff(), 0) << logged();
        vm.refresh_state(false);
        EXPECT_EQ(vm.set_network_enabled(true), 0);
        EXPECT_EQ(vm.restore_current_snapshot(), 0);
        EXPECT_EQ(vm.prune_snapshots(false), 0);
        EXPECT_EQ(vm.tear_down(), 0);
        calls = runner->calls;

        // A restart: the settings file is there but the machine is not registered.
        run_job([&](VM_CONTROLLER& v, SCRIPTED_RUNNER& r) {
            r.reply("showvminfo", "VBOX_E_OBJECT_NOT_FOUND\n", 1);
            r.reply("showvminfo", machine + "\"poweroff\"\n");
            write_file(in_slot(v.desired_vm_name + "/" + v.desired_vm_name + ".vbox"), "");
            v.job_state_saved = true;
            start_writes_vm_log(v, r);
            EXPECT_EQ(v.bring_up(true), 0);
            std::filesystem::remove_all(in_slot(v.desired_vm_name));
        });
        // An ISO job with a cache disk whose stale media nobody uses, on a host where
        // acceleration must be off.
        run_job([&](VM_CONTROLLER& v, SCRIPTED_RUNNER& r) {
            v.enable_isocontextualization = true;
            v.enable_cache_disk = true;
            v.enable_floppyio = true;
            v.floppy_image_file = "vm_floppy_3.img";
            v.iso_image_file = "vm_isocontext.iso";
            v.cache_disk_file = "vm_cache.vdi";
            v.disk_image_file = "vm_isocontext.iso";
            v.register_only = true;
            std::snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "fpu sse2");
            r.reply("showvminfo", "VBOX_E_OBJECT_NOT_FOUND\n");
            r.reply("showhdinfo", "UUID: 1\n");
            v.bring_up(false);
            v.deregister(true);
            std::snprintf(aid.host_info.p_features, sizeof aid.host_info.p_features, "vmx");
        });
        // VirtualBox 4.2.0: no bandwidth groups, the old SATA option and the NIC speed.
        run_job([&](VM_CONTROLLER& v, SCRIPTED_RUNNER& r) {
            v.vbox_version = "4.2.0r80737";
            v.vm_disk_controller_type = "sata";
            v.vm_disk_controller_model = "AHCI";
            v.register_only = true;
            r.reply("showvminfo", "VBOX_E_OBJECT_NOT_FOUND\n");
            r.reply("showhdinfo", "VBOX_E_FILE_ERROR\n");
            v.bring_up(false);
            EXPECT_EQ(v.set_network_throttle(512), 0);
        });
    }

    std::vector<std::vector<std::string>> calls;
};

TEST_F(CommandShapes, EveryIssuedCommandHasAShapeAndEveryShapeIsIssued) {
    std::vector<SHAPE> shapes = read_shapes();
    ASSERT_FALSE(shapes.empty());
    std::set<std::string> ids;
    for (const SHAPE& shape : shapes) {
        EXPECT_TRUE(ids.insert(shape.id).second) << "shape " << shape.id << " twice";
    }
    drive_every_operation();

    std::set<std::string> issued;
    for (const std::vector<std::string>& call : calls) {
        ASSERT_GE(call.size(), 2u);
        ASSERT_EQ(call[0], "VBoxManage");
        ASSERT_EQ(call[1], "-q");
        std::vector<std::string> arguments(call.begin() + 2, call.end());
        std::vector<std::string> found;
        for (const SHAPE& shape : shapes) {
            if (matches(shape, arguments)) found.push_back(shape.id);
        }
        EXPECT_FALSE(found.empty()) << "no shape for: " << SCRIPTED_RUNNER::join(arguments);
        EXPECT_LE(found.size(), 1u) << "several shapes for: " << SCRIPTED_RUNNER::join(arguments);
        issued.insert(found.begin(), found.end());
    }
    for (const SHAPE& shape : shapes) {
        EXPECT_EQ(issued.count(shape.id), 1u)
            << "shape " << shape.id << " (line " << shape.line << ") is never issued";
    }
}

}  // namespace
}  // namespace vmsteward
