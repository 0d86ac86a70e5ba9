// Detection of VirtualBox, the host check and the extension-pack probe.
#include <cstdlib>

#include "testing/vm_fixture.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;

// Runs detect_hypervisor, check_host_ready, has_remote_desktop_pack and version_after against
// scripted VBoxManage output, so no VirtualBox is needed. Replies are registered under a piece of
// the command line, the controller call is made, and then its return value, its fields, the
// recorded calls and the log are compared. The table-driven tests reuse one controller and one
// runner for their rows, so whatever an earlier row left behind has to be cleared or measured
// before the next call.
const char* const PROPERTIES =
    "API version:                     7_0\n"
    "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso\n"
    "Logging Level:                   all\n";

// The two default replies are enough for detect_hypervisor to return 0. A test that needs other
// output clears runner->replies first, so that these defaults cannot answer in its place.
class EnvironmentTest : public VmControllerTest {
  protected:
    void SetUp() override {
        VmControllerTest::SetUp();
        // The carriage return and newline are deliberate: VersionAndGuestAdditionsAreRead expects
        // the stored version without them.
        runner->reply("--version", "6.1.50r161033\r\n").reply("systemproperties", PROPERTIES);
    }
};

TEST_F(EnvironmentTest, UserHomeComesFromTheEnvironmentOrTheSandbox) {
    const std::string home_with_legacy = slot + "/home_legacy";
    const std::string home_without = slot + "/home_new";
    std::filesystem::create_directories(home_with_legacy + "/.VirtualBox");
    std::filesystem::create_directories(home_without);
    struct Case {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in reading order
        const char* name;
        // Null stands for a variable that is not set, here and in home.
        const char* vbox_user_home;
        const char* home;
        bool sandboxed;
        std::string expected;  // "SANDBOX": project + "/../virtualbox"
        // True where detection must export its choice through setenv, so that later VBoxManage
        // runs inherit it. In the other rows the variable must keep the value it had before the
        // call.
        bool environment_set;
    } cases[] = {
        {"VBOX_USER_HOME given", "/data/vb", home_without.c_str(), false, "/data/vb", false},
        {"HOME with .VirtualBox", nullptr, home_with_legacy.c_str(), false,
         home_with_legacy + "/.VirtualBox", false},
        {"HOME without .VirtualBox", nullptr, home_without.c_str(), false,
         home_without + "/.config/VirtualBox", false},
        {"sandboxed", "/data/vb", home_without.c_str(), true, "SANDBOX", true},
        {"no HOME", nullptr, nullptr, false, "SANDBOX", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_VARIABLE user_home("VBOX_USER_HOME", c.vbox_user_home);
        SCOPED_VARIABLE home("HOME", c.home);
        // The row's index names its project directory. Rows 3 and 4 expect
        // projects/3/../virtualbox and projects/4/../virtualbox, which differ as text but are the
        // same directory: row 3 has it created, row 4 finds it there.
        std::string project = slot + "/projects/" + std::to_string(&c - cases);
        std::filesystem::create_directories(project);
        aid.using_sandbox = c.sandboxed;
        std::snprintf(aid.project_dir, sizeof aid.project_dir, "%s", project.c_str());

        ASSERT_EQ(vm.detect_hypervisor(), 0);
        std::string expected = c.expected == "SANDBOX" ? project + "/../virtualbox" : c.expected;
        EXPECT_EQ(vm.vbox_user_home, expected);
        const char* now_set = std::getenv("VBOX_USER_HOME");
        if (c.environment_set) {
            ASSERT_NE(now_set, nullptr);
            EXPECT_EQ(std::string(now_set), expected);
            EXPECT_TRUE(std::filesystem::is_directory(expected));
        } else {
            EXPECT_EQ(now_set ? std::string(now_set) : "(unset)",
                      c.vbox_user_home ? c.vbox_user_home : "(unset)");
        }
    }
    EXPECT_FALSE(path_exists(home_without + "/.config"));  // chosen, not made
}

TEST_F(EnvironmentTest, VersionAndGuestAdditionsAreRead) {
    ASSERT_EQ(vm.detect_hypervisor(), 0);
    EXPECT_EQ(vm.vbox_version, "6.1.50r161033");
    EXPECT_EQ(vm.vbox_tool_directory, "");
    EXPECT_EQ(vm.guest_additions_iso, "/usr/share/virtualbox/VBoxGuestAdditions.iso");
    // The trailing blank after --version comes from end_with_blank and shows only in the replayed
    // text; the argument list checked below has no empty last argument.
    EXPECT_EQ(replayed(), (std::vector<std::string>{"VBoxManage -q --version ",
                                                    "VBoxManage -q list systemproperties"}));
    EXPECT_EQ(runner->calls[0], (std::vector<std::string>{"VBoxManage", "-q", "--version"}));
}

// A number inside a line does not count, so 6.8.0-45 in the kernel warning is passed over for the
// line starting 7.0.20. When no line qualifies, the text is kept as it came, less its line ending.
TEST_F(EnvironmentTest, VersionIsTheLineThatBeginsWithThreeNumbers) {
    const struct {
        const char* output;
        const char* version;
    } cases[] = {
        {"7.0.22r165102\r\n", "7.0.22r165102"},
        {"WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
         "         available for the current kernel (6.8.0-45-generic) or it failed to\n"
         "7.0.20r163906\n",
         "7.0.20r163906"},
        {"ERROR: ld.so: object 'libgtk3-nocsd.so.0' from LD_PRELOAD cannot be preloaded\n"
         "6.1.50_Ubuntur161033\n",
         "6.1.50_Ubuntur161033"},
        {"4.3.1\n2r93733\n", "4.3.12r93733"},  // one version cut over two lines
        {"version unknown\n", "version unknown"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        runner->replies.clear();
        runner->reply("--version", c.output).reply("systemproperties", PROPERTIES);
        vm.detect_hypervisor();
        EXPECT_EQ(vm.vbox_version, c.version);
    }
    // Set by hand to bypass version_text: 7.0.20 is later than 7.0.0, yet the answer is false
    // because the text starts with a warning.
    vm.vbox_version = "WARNING: x 1.2.3\n7.0.20r163906";
    EXPECT_FALSE(vm.version_after(7, 0, 0));  // the stored text must begin with the version
    runner->replies.clear();
    runner->reply("--version", "WARNING: something\n7.0.20r163906\n")
        .reply("systemproperties", PROPERTIES);
    vm.detect_hypervisor();
    EXPECT_TRUE(vm.version_after(4, 3, 0));
}

TEST_F(EnvironmentTest, DetectionFailsWithoutVersionOrGuestAdditions) {
    runner->replies.clear();
    runner->reply("--version",
                  "VBoxManage: error: broken\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
                  "(0x80004005)\n");
    // The code is taken from the error text. 0x80004005 does not fit a positive int, so the cast
    // gives the negative value that detect_hypervisor returns.
    EXPECT_EQ(vm.detect_hypervisor(), static_cast<int>(0x80004005u));
    // vbox_version is assigned before the result is checked, so a failed call leaves the error
    // text there, its lines joined without a separator.
    EXPECT_EQ(
        vm.vbox_version,
        "VBoxManage: error: brokenVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)");
    EXPECT_EQ(runner->count("systemproperties"), 0);

    // A label with only blanks after it counts as not found, just like a missing label, and a path
    // that ends the output without a newline is still read.
    struct Case {
        const char* properties;
        int expected;
        const char* iso;
    } cases[] = {
        {"Logging Level: all\n", -161, ""},
        {"Default Guest Additions ISO:     \n", -161, ""},
        {"Default Guest Additions ISO:     /opt/VBoxGuestAdditions.iso", 0,
         "/opt/VBoxGuestAdditions.iso"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.properties);
        runner->replies.clear();
        runner->reply("--version", "7.0.22r165102\nsecond line\n")
            .reply("systemproperties", c.properties);
        // Emptied so that an ISO path seen in the failing rows could only have come from this
        // call.
        vm.guest_additions_iso.clear();
        EXPECT_EQ(vm.detect_hypervisor(), c.expected);
        EXPECT_EQ(vm.vbox_version, "7.0.22r165102second line");
        EXPECT_EQ(vm.guest_additions_iso, c.iso);
    }
}

// The checks in check_host_ready do not stop at the first failure. Empty output also lacks the
// processor count, so both warnings are logged and the second message replaces the first.
TEST_F(EnvironmentTest, HostReadinessNamesTheReason) {
    const std::string info = "Host Information:\n\nProcessor count: 4\nMemory size: 16384 MByte\n";
    const std::string vboxdrv =
        "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n" + info;
    struct Case {
        std::string output;
        bool ready;
        const char* message;
        const char* log;
    } cases[] = {
        {info, true, "untouched", ""},
        {"", false, "Communication with VM Hypervisor failed.",
         " WARNING: Communication with VM Hypervisor failed. (Possibly Out of Memory).\n"
         " WARNING: Communication with VM Hypervisor failed.\n"},
        {"Host Information:\n", false, "Communication with VM Hypervisor failed.",
         " WARNING: Communication with VM Hypervisor failed.\n"},
        {vboxdrv, false, "Please update/recompile VirtualBox kernel drivers.",
         " WARNING: The vboxdrv kernel module is not loaded.\n"
         " WARNING: Please update/recompile VirtualBox kernel drivers.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        runner->replies.clear();
        runner->reply("hostinfo", c.output);
        std::fflush(log_stream);
        // Marks where the log ends before the call, so that substr yields only this row's lines.
        size_t before = logged().size();
        // A ready host must leave the caller's message alone, which this starting text makes
        // visible.
        std::string message = "untouched";
        EXPECT_EQ(vm.check_host_ready(message), c.ready);
        EXPECT_EQ(message, c.message);
        EXPECT_EQ(logged().substr(before), c.log);
    }
    EXPECT_EQ(runner->joined_calls().back(), "list hostinfo");
}

// The last row names the pack and VBoxVRDP but also carries an error code, and a nonzero code
// gives false before the pack list is looked at.
TEST_F(EnvironmentTest, RemoteDesktopPackNeedsItsNameAndTheRemoteDesktopModule) {
    struct Case {
        const char* output;
        bool found;
    } cases[] = {
        {"Extension Packs: 0\n", false},
        {"Extension Packs: 1\nPack no. 0:   Oracle VM VirtualBox Extension Pack\n"
         "VRDE Module:  VBoxVRDP\nUsable:       true\n",
         true},
        // VirtualBox 7.1 and later.
        {"Extension Packs: 1\nPack no. 0:   Oracle VirtualBox Extension Pack\n"
         "VRDE Module:  VBoxVRDP\n",
         true},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVRDE Module:  VBoxVNC\n", false},
        {"Pack no. 0:   VNC\nVRDE Module:  VBoxVRDP\n", false},
        {"Pack no. 0:   Oracle VM VirtualBox Extension Pack\nVBoxVRDP\nVBoxManage: error: Details: "
         "code NS_ERROR_FAILURE (0x80004005)",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        runner->replies.clear();
        // Calls add up across rows, so without this the count of one below would fail from the
        // second row on.
        runner->calls.clear();
        runner->reply("extpacks", c.output);
        EXPECT_EQ(vm.has_remote_desktop_pack(), c.found);
        EXPECT_EQ(runner->calls.size(), 1u);  // a failure is neither retried
    }
    EXPECT_EQ(logged(), "");  // nor reported
}

}  // namespace
}  // namespace vmsteward
