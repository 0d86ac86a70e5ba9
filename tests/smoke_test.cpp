// The real vmsteward once end to end: started by the client stand-in in a slot, against the
// VBoxManage stand-in first on PATH, under the sped-up clock.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::path_exists;
using testing::read_file;
using testing::write_file;

const char* const JOB_FILE =
    "<vbox_job>\n"
    "  <os_name>Linux26</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_shared_directory/>\n"
    "  <fraction_done_filename>shared/progress</fraction_done_filename>\n"
    "  <trickle_trigger_file>result.xml</trickle_trigger_file>\n"
    "</vbox_job>\n";

const char* const GUEST =
    "log smoke guest up\n"
    "progress progress 0.5\n"
    "write result.xml <done/>\n"
    "run 30\n"
    "poweroff\n";

TEST(VmstewardSmoke, GuestThatShutsDownFinishesTheJob) {
    testing::TEMPORARY_DIRECTORY root("vmsteward-smoke");
    std::string slot = root / "slot";
    std::filesystem::create_directories(slot);
    std::filesystem::create_directories(root / "home");
    write_file(slot + "/vbox_job.xml", JOB_FILE);
    write_file(slot + "/vm_image.vdi", GUEST);

    std::vector<std::string> environment = testing::fast_clock_environment("x10");
    testing::set_variable(environment, "PATH", std::string(VBOXMANAGE_DIR) + ":" + getenv("PATH"));
    testing::set_variable(environment, "VBOX_USER_HOME", root / "home");
    testing::set_variable(environment, "HOME", root.path);
    testing::CHILD_OPTIONS options;
    options.environment = environment;
    options.deadline_seconds = 120;
    testing::CHILD_RESULT result =
        testing::run_child({FENTO_CLIENT, "--slot-dir", slot, VMSTEWARD}, options);

    std::string log = read_file(slot + "/stderr.txt");
    EXPECT_EQ(result.exit_status, 0) << result.output << log;
    EXPECT_TRUE(path_exists(slot + "/fento_finish_called"));
    EXPECT_FALSE(path_exists(slot + "/fento_temporary_exit"));
    EXPECT_NE(result.output.find("trickle_up: variety=result.xml"), std::string::npos)
        << result.output;
    EXPECT_NE(log.find(" vmsteward (7.5.26099): starting\n"), std::string::npos);
    EXPECT_NE(log.find(" Guest Log: smoke guest up\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" Virtual machine exited.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("called fento_finish(0)"), std::string::npos);
    // Torn down: nothing of the job stays registered with VirtualBox.
    EXPECT_EQ(read_file(root / "home/VirtualBox.registry").find("fento_"), std::string::npos);
}

// Asked for its usage or version, the program answers on standard output at once and leaves
// the directory it was started in as it was: no log, no lock, no trace, no exit file.
TEST(VmstewardSmoke, HelpAndVersionAnswerWithoutTouchingTheDirectory) {
    struct CASE {
        const char* word;
        const char* begins;
    } cases[] = {
        {"--help", "usage: vmsteward [--trickle SECONDS]"},
        {"--version", "vmsteward 7.5.26099\n"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.word);
        testing::TEMPORARY_DIRECTORY root("vmsteward-usage");
        testing::CHILD_OPTIONS options;
        options.directory = root.path;
        options.deadline_seconds = 30;
        testing::CHILD_RESULT result = testing::run_child({VMSTEWARD, c.word}, options);
        EXPECT_EQ(result.exit_status, 0) << result.output;
        EXPECT_EQ(result.output.rfind(c.begins, 0), 0u) << result.output;
        EXPECT_TRUE(std::filesystem::is_empty(root.path));
    }
}

}  // namespace
}  // namespace vmsteward
