/*
 * Checks that the checkpoint line survives a write and a read, that unusable files restore
 * nothing, and that a failing replace leaves the old line whole. Every test works on a real
 * vbox_checkpoint.txt, named relative to the working directory, inside the fixture's temporary
 * slot. The ports travel in a PORTS record through write_state and read_state; a second, fresh
 * record stands for the next run, so what it holds afterwards can only have come from the file.
 * Injected file faults drive the last test through the steps of the replace one by one.
 */
#include "driver/checkpoint_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <iterator>
#include <string>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::read_file;
using testing::write_file;

// The two host ports the file carries, as the machine holds them.
struct PORTS {
    int pf_host_port = 0;
    int remote_desktop_port = 0;
};

int write_state(const PORTS& ports, double elapsed_time, double cpu_time) {
    return write_checkpoint_state(elapsed_time, cpu_time, ports.pf_host_port,
                                  ports.remote_desktop_port);
}

CHECKPOINT_TIMES read_state(PORTS& ports) {
    return read_checkpoint_state(ports.pf_host_port, ports.remote_desktop_port);
}

// googletest builds a new fixture for each test, so each starts with its own slot and with both
// ports 0.
class CheckpointStateTest : public ::testing::Test {
  protected:
    testing::TEMPORARY_SLOT slot;
    PORTS vm;
};

TEST_F(CheckpointStateTest, WritesOneLineOfTwoTimesAndTwoPorts) {
    vm.pf_host_port = 8080;
    vm.remote_desktop_port = 5000;
    EXPECT_EQ(write_state(vm, 1234.5, 567.25), 0);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "1234.500000 567.250000 8080 5000\n");
    // The second line is shorter than the first, so leftovers of the old text would show.
    // 0.0000004 rounds to 0.000000 at six places.
    EXPECT_EQ(write_state(vm, 0, 0.0000004), 0);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "0.000000 0.000000 8080 5000\n");

    PORTS next_run;
    CHECKPOINT_TIMES times = read_state(next_run);
    EXPECT_EQ(times.elapsed_time, 0);
    EXPECT_EQ(next_run.pf_host_port, 8080);
    EXPECT_EQ(next_run.remote_desktop_port, 5000);
}

TEST_F(CheckpointStateTest, RoundTripKeepsSixPlaces) {
    vm.pf_host_port = 0;
    vm.remote_desktop_port = 65535;
    ASSERT_EQ(write_state(vm, 86399.123456, 3.5e7), 0);
    PORTS next_run;
    CHECKPOINT_TIMES times = read_state(next_run);
    EXPECT_DOUBLE_EQ(times.elapsed_time, 86399.123456);
    EXPECT_DOUBLE_EQ(times.cpu_time, 3.5e7);
    EXPECT_EQ(next_run.remote_desktop_port, 65535);
}

// A file is usable only whole: otherwise both times are 0 and the ports keep their values.
TEST_F(CheckpointStateTest, ReadsOnlyUsableFiles) {
    // Rows marked false need no further values. Some fail late: in "1 2 3.5 4" the first port
    // reads as 3, then the second finds ".5" and no digits; in "5 1e999 3 4" the good 5 must still
    // come back as 0. "1e999" overflows to infinity and is refused as not finite, while "-0"
    // passes because it compares equal to 0. Text after the fourth number is ignored, as in "1 2 3
    // 4 5".
    struct CASE {
        const char* text;
        bool usable = false;
        double elapsed = 0, cpu = 0;
        int host_port = 0, desktop_port = 0;
    } cases[] = {
        {"1234.000000 567.500000 8080 0\n", true, 1234, 567.5, 8080, 0},
        {"1234.0 567.5", false},
        {"1234.0 567.5 8080", false},
        {"1 2 3 4 5\n", true, 1, 2, 3, 4},
        {"  \n 7.5\t8.25 \n 9 10", true, 7.5, 8.25, 9, 10},
        {"1e300 2 0 65535", true, 1e300, 2, 0, 65535},
        {"0 -0 0 0", true, 0, 0, 0, 0},
        {"1e999 2 3 4", false},
        {"5 1e999 3 4", false},
        {"-5 2 3 4", false},
        {"5 -2 3 4", false},
        {"nan 2 3 4", false},
        {"5 nan 3 4", false},
        {"inf 2 3 4", false},
        {"5 -infinity 3 4", false},
        {"1 2 65536 0", false},
        {"1 2 -1 0", false},
        {"1 2 0 99999999999", false},
        {"1 2 3.5 4", false},
        {"one 2 3 4", false},
        {"", false},
    };
    for (const CASE& c : cases) {
        write_file("vbox_checkpoint.txt", c.text);
        PORTS fresh;
        // 11 and 22 occur as ports in no row, so they tell ports left alone from ports set, even
        // from ports set to 0.
        fresh.pf_host_port = 11;
        fresh.remote_desktop_port = 22;
        CHECKPOINT_TIMES times = read_state(fresh);
        if (c.usable) {
            EXPECT_EQ(times.elapsed_time, c.elapsed) << c.text;
            EXPECT_EQ(times.cpu_time, c.cpu) << c.text;
            EXPECT_EQ(fresh.pf_host_port, c.host_port) << c.text;
            EXPECT_EQ(fresh.remote_desktop_port, c.desktop_port) << c.text;
        } else {
            EXPECT_EQ(times.elapsed_time, 0) << c.text;
            EXPECT_EQ(times.cpu_time, 0) << c.text;
            EXPECT_EQ(fresh.pf_host_port, 11) << c.text;
            EXPECT_EQ(fresh.remote_desktop_port, 22) << c.text;
        }
    }
}

TEST_F(CheckpointStateTest, MissingFileOrDirectoryRestoresNothing) {
    vm.pf_host_port = 11;
    CHECKPOINT_TIMES times = read_state(vm);
    EXPECT_EQ(times.elapsed_time, 0);
    EXPECT_EQ(vm.pf_host_port, 11);

    // A directory under the file's name makes both the read and the replace fail without any
    // injected fault.
    ASSERT_EQ(mkdir("vbox_checkpoint.txt", 0755), 0);
    times = read_state(vm);
    EXPECT_EQ(times.elapsed_time, 0);
    EXPECT_EQ(times.cpu_time, 0);
    EXPECT_EQ(vm.pf_host_port, 11);

    // Writing over a directory fails, changes nothing and leaves no temporary file behind.
    EXPECT_NE(write_state(vm, 10, 20), 0);
    // The "/." ending resolves only on a directory, so this also shows that no file took its
    // place. The single entry counted next is that directory.
    EXPECT_TRUE(testing::path_exists("vbox_checkpoint.txt/."));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(slot.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// Each step of the replace failing in turn: the old line stays whole, nothing is left beside
// it, and the caller goes on. Only the steps on the directory come after the rename: the new
// line is then in place already.
TEST_F(CheckpointStateTest, FailingReplaceKeepsTheOldLine) {
    // The two lines differ in both times, so a mixed or cut line would equal neither. new_line
    // must match what write_state prints for 200 and 90.
    const std::string old_line = "100.000000 50.000000 8080 0\n";
    const std::string new_line = "200.000000 90.000000 8080 0\n";
    vm.pf_host_port = 8080;
    int failed_steps = 0;
    // Round nth makes the nth file step fail with EIO. The loop ends at the first round whose
    // fault is not struck, when the write has fewer than nth steps and must succeed.
    for (int nth = 1;; nth++) {
        // Put back each round, because an earlier round may have left the new line in place.
        write_file("vbox_checkpoint.txt", old_line);
        int result;
        bool struck;
        {
            // The fault lives only in this block, so the test's own reads and writes of the file
            // are not hit. struck() has to be asked before it goes.
            testing::FILE_FAULT fault(testing::FILE_STEP::ANY, EIO, nth);
            result = write_state(vm, 200, 90);
            struck = fault.struck();
        }
        if (!struck) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(read_file("vbox_checkpoint.txt"), new_line);
            break;
        }
        std::string line = read_file("vbox_checkpoint.txt");
        if (result == 0) {
            EXPECT_EQ(line, new_line) << nth;  // a step whose failure does not matter
        } else if (line == new_line) {
            EXPECT_EQ(result, -217) << nth;  // past the rename: flushing the directory
        } else {
            failed_steps++;
            EXPECT_EQ(line, old_line) << nth;
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(slot.path()),
                                std::filesystem::directory_iterator()),
                  1)
            << nth;
        // Stops the loop should the fault be struck in every round; otherwise it would have no
        // end.
        ASSERT_LT(nth, 50);
    }
    EXPECT_GE(failed_steps, 4);  // open, write, fsync, rename at least
}

}  // namespace
}  // namespace vmsteward
