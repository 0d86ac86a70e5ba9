#include "driver/guest_files.hpp"
#include "driver/job_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include <string>
#include <utility>
#include <vector>

#include "testing/fake_client.hpp"
#include "testing/fake_clock.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::names_in;
using testing::path_exists;
using testing::read_file;
using testing::without_log_prefixes;
using testing::write_file;

// A slot with its shared directory, on the fake clock, with a fake client that records the
// trickle-ups sent.
class GuestFilesTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(mkdir("shared", 0755), 0); }
    std::string logged() { return without_log_prefixes(log.text()); }

    testing::TEMPORARY_SLOT slot;
    JOB_SETTINGS settings;
    DRIVER_STATE state;
    testing::FAKE_CLOCK clock{1000000};
    testing::FAKE_CLIENT client;

    // A scan of the triggers and the hand-over that follows it in the loop.
    bool scan_and_hand_over() {
        scan_trickle_triggers(settings.trickle_trigger_files, state);
        return hand_over_trickle_ups(settings.trickle_trigger_files, state, client);
    }
    void periodic_trickle() {
        queue_periodic_trickle(state);
        hand_over_trickle_ups(settings.trickle_trigger_files, state, client);
    }
    testing::STDERR_CAPTURE log;
};

// ---- the copy into the shared folder ----

bool is_link(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

TEST_F(GuestFilesTest, CopyIntoSharedNeverGoesThroughALinkTheGuestLeft) {
    // Links a guest of an earlier run left at the names of the job's inputs: none is followed
    // or replaced, so nothing outside the shared folder is created or overwritten.
    testing::TEMPORARY_DIRECTORY outside;
    write_file(outside / "existing", "the volunteer's");
    ASSERT_EQ(mkdir("sub", 0755), 0);
    for (const char* name : {"to_missing", "to_existing", "to_marker", "sub/input", "plain"}) {
        write_file(name, std::string("input ") + name);
    }
    ASSERT_EQ(symlink((outside / "created").c_str(), "shared/to_missing"), 0);
    ASSERT_EQ(symlink((outside / "existing").c_str(), "shared/to_existing"), 0);
    ASSERT_EQ(symlink("../fento_finish_called", "shared/to_marker"), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), "shared/sub"), 0);
    copy_files_to_shared({"to_missing", "to_existing", "to_marker", "sub/input", "plain"});

    EXPECT_EQ(names_in(outside.path), std::vector<std::string>{"existing"});
    EXPECT_EQ(read_file(outside / "existing"), "the volunteer's");
    EXPECT_FALSE(path_exists("fento_finish_called"));
    for (const char* name : {"to_missing", "to_existing", "to_marker", "sub"}) {
        EXPECT_TRUE(is_link(std::string("shared/") + name)) << name;
    }
    EXPECT_EQ(read_file("shared/plain"), "input plain");
    EXPECT_EQ(logged(),
              " failed to copy 'sub/input' to the shared directory.\n"
              " successfully copied 'plain' to the shared directory.\n");
}

TEST_F(GuestFilesTest, CopyIntoSharedCutShortLeavesNothingUnderTheName) {
    // A copy that fails half way must not count as the input at the next start.
    write_file("input", std::string(200000, 'i'));
    {
        testing::FILE_FAULT fault(testing::FILE_STEP::WRITE, ENOSPC, 2);
        copy_files_to_shared({"input"});
        ASSERT_TRUE(fault.struck());
    }
    EXPECT_EQ(names_in("shared"), std::vector<std::string>{}) << "nor a temporary file";
    copy_files_to_shared({"input"});
    std::string copy = read_file("shared/input");
    EXPECT_TRUE(copy == std::string(200000, 'i')) << "a copy of " << copy.size() << " bytes";
    EXPECT_EQ(names_in("shared"), std::vector<std::string>{"input"});
    EXPECT_EQ(logged(),
              " failed to copy 'input' to the shared directory.\n"
              " successfully copied 'input' to the shared directory.\n");
}

// ---- fraction done ----

TEST_F(GuestFilesTest, FractionDoneIsTheLastNumberNearTheEnd) {
    std::string long_line = "0.1234567890123456789012345678901234567890\n";
    struct CASE {
        std::string text;
        double fraction;
    } cases[] = {
        {"0.25\n0.5\n0.75\n", 0.75},
        {"0.25\n1.7\n", 1},
        {"abc", 0},
        {"\n", 0},
        {"", 0.42},  // cut to nothing by a guest rewriting it: the progress stays
        {"0.5\n-0.3\n", 0},
        {"0.5\n0.6", 0.6},    // last line without line feed
        {"0.5\nnan\n", 0.5},  // NaN is no progress
        {"0.5\ninf\n", 1},
        {"0.5\n" + std::string(40, 'x') + "\n", 0},  // no number in the last 32 bytes
        // A last line longer than 32 bytes is read from its middle: its last 31 digits read
        // as a large whole number, which counts as done.
        {long_line, 1},
        {"0.2\n" + std::string(3 << 20, '\n') + "0.9\n", 0.9},  // megabytes: only the end
        {"0.2\n" + std::string(3 << 20, 'x') + "\n", 0},        // the early number is never read
    };
    settings.fraction_done_filename = "shared/progress";
    for (const CASE& c : cases) {
        write_file("shared/progress", c.text);
        state.fraction_done = 0.42;
        read_fraction_done_file(settings.fraction_done_filename, state);
        EXPECT_EQ(state.fraction_done, c.fraction) << c.text.substr(0, 60);
    }
}

TEST_F(GuestFilesTest, MissingFractionDoneFileKeepsTheProgress) {
    settings.fraction_done_filename = "shared/progress";
    state.fraction_done = 0.42;
    read_fraction_done_file(settings.fraction_done_filename, state);
    EXPECT_EQ(state.fraction_done, 0.42);
}

TEST_F(GuestFilesTest, ProgressPathThatIsNoPlainFileKeepsTheProgress) {
    // A FIFO the guest left would block a plain open until a writer came.
    settings.fraction_done_filename = "shared/progress";
    ASSERT_EQ(mkfifo("shared/progress", 0600), 0);
    state.fraction_done = 0.42;
    read_fraction_done_file(settings.fraction_done_filename, state);
    EXPECT_EQ(state.fraction_done, 0.42);
    ASSERT_EQ(unlink("shared/progress"), 0);
    ASSERT_EQ(mkdir("shared/progress", 0700), 0);
    read_fraction_done_file(settings.fraction_done_filename, state);
    EXPECT_EQ(state.fraction_done, 0.42);

    // Nor through a link the guest made, to the file or to a directory on its way.
    testing::TEMPORARY_DIRECTORY outside;
    write_file(outside / "number", "0.125\n");
    ASSERT_EQ(rmdir("shared/progress"), 0);
    ASSERT_EQ(symlink((outside / "number").c_str(), "shared/progress"), 0);
    read_fraction_done_file(settings.fraction_done_filename, state);
    EXPECT_EQ(state.fraction_done, 0.42);
    ASSERT_EQ(symlink(outside.path.c_str(), "shared/sub"), 0);
    settings.fraction_done_filename = "shared/sub/number";
    read_fraction_done_file(settings.fraction_done_filename, state);
    EXPECT_EQ(state.fraction_done, 0.42);
    settings.fraction_done_filename = outside / "number";  // a project's own path, links aside
    read_fraction_done_file(settings.fraction_done_filename, state);
    EXPECT_EQ(state.fraction_done, 0.125);
}

TEST_F(GuestFilesTest, ProgressRefusedForALinkIsLoggedOnce) {
    testing::TEMPORARY_DIRECTORY outside;
    write_file(outside / "number", "0.125\n");
    ASSERT_EQ(symlink((outside / "number").c_str(), "shared/progress"), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), "shared/sub"), 0);
    struct CASE {
        const char* path;
        std::string line;
    } cases[] = {
        {"shared/progress",
         " WARNING: progress file shared/progress is a symbolic link; not read\n"},
        {"shared/sub/number",
         " WARNING: progress file shared/sub/number lies beyond a symbolic link; not read\n"},
    };
    for (const CASE& c : cases) {
        DRIVER_STATE fresh;
        fresh.fraction_done = 0.42;
        testing::STDERR_CAPTURE capture;
        for (int i = 0; i < 3; i++) read_fraction_done_file(c.path, fresh);
        EXPECT_EQ(fresh.fraction_done, 0.42);
        EXPECT_EQ(without_log_prefixes(capture.text()), c.line) << "once, not at every read";
    }
}

// ---- trickle triggers ----

TEST_F(GuestFilesTest, TriggersAreSentOnceInJobFileOrderThenDeleted) {
    settings.trickle_trigger_files = {"status.xml", "empty", "results.xml", "absent"};
    write_file("shared/results.xml", "<result>\n  <value>42</value>\n</result>\n");
    write_file("shared/empty", "");
    write_file("shared/status.xml", "running");
    scan_and_hand_over();
    std::vector<testing::FAKE_CLIENT::TRICKLE_UP> expected = {
        {"status.xml", "running"},
        {"empty", ""},
        {"results.xml", "<result>\n  <value>42</value>\n</result>\n"},
    };
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_EQ(logged(),
              " sent trickle-up of variety status.xml\n"
              " sent trickle-up of variety empty\n"
              " sent trickle-up of variety results.xml\n");
    EXPECT_FALSE(path_exists("shared/results.xml"));
    EXPECT_FALSE(path_exists("shared/empty"));
    EXPECT_FALSE(path_exists("shared/status.xml"));

    scan_and_hand_over();
    EXPECT_EQ(client.trickle_ups.size(), 3u);
}

// A trickle-up file that cannot be written (a full disk) loses nothing: the next scan tries
// again.
TEST_F(GuestFilesTest, FailedSendKeepsTheTriggerForTheNextScan) {
    settings.trickle_trigger_files = {"results.xml"};
    write_file("shared/results.xml", "data");
    client.trickle_up_result = -108;
    EXPECT_FALSE(scan_and_hand_over());
    EXPECT_EQ(client.trickle_ups.size(), 1u);
    EXPECT_EQ(logged(), " fento_send_trickle_up() failed: fopen() failed\n");
    EXPECT_TRUE(path_exists("shared/results.xml"));
    EXPECT_FALSE(hand_over_trickle_ups(settings.trickle_trigger_files, state, client));
    EXPECT_EQ(client.trickle_ups.size(), 1u) << "tried again before the next scan";
    client.trickle_up_result = 0;
    EXPECT_TRUE(scan_and_hand_over());
    EXPECT_EQ(client.trickle_ups.size(), 2u);
    EXPECT_FALSE(path_exists("shared/results.xml"));
}

// The runtime keeps one trickle-up file: a message goes out only once the client has taken
// the one before, which is when it took the notice and either moved the file away or had 2 s
// to read it in place. The trigger file stays until then.
TEST_F(GuestFilesTest, EachTrickleUpWaitsUntilTheClientTookTheOneBefore) {
    settings.trickle_trigger_files = {"results.xml", "empty.xml"};
    write_file("shared/results.xml", "<r>42</r>");
    write_file("shared/empty.xml", "");
    state.trickle_interval = 10;
    state.elapsed_time = 10;
    queue_periodic_trickle(state);
    client.takes_notices = false;
    auto hand_over = [&] {
        return hand_over_trickle_ups(settings.trickle_trigger_files, state, client);
    };
    EXPECT_FALSE(scan_and_hand_over());
    EXPECT_FALSE(hand_over());
    std::vector<testing::FAKE_CLIENT::TRICKLE_UP> expected = {{"results.xml", "<r>42</r>"}};
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_TRUE(path_exists("shared/results.xml")) << "deleted before the client took it";
    EXPECT_TRUE(path_exists("shared/empty.xml"));
    // The client takes the notice and moves the file away.
    client.take_notices();
    EXPECT_FALSE(hand_over());
    expected.push_back({"empty.xml", ""});
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_FALSE(path_exists("shared/results.xml"));
    // This client reads the file where it lies: taken 2 s after it took the notice.
    write_file("trickle_up.xml", "<variety>empty.xml</variety>\n");
    EXPECT_FALSE(hand_over());
    client.take_notices();
    EXPECT_FALSE(hand_over());
    clock.advance(1.5);
    EXPECT_FALSE(hand_over());
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_TRUE(path_exists("shared/empty.xml"));
    clock.advance(0.5);
    EXPECT_FALSE(hand_over());
    expected.push_back({"cpu_time", "<cpu_time>10.000000</cpu_time>"});
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_FALSE(path_exists("shared/empty.xml"));
    EXPECT_EQ(logged(),
              " Status Report: Trickle-Up Event.\n"
              " sent trickle-up of variety results.xml\n"
              " sent trickle-up of variety empty.xml\n");
    // Of the periodic messages that pile up meanwhile, only the newest goes out.
    for (double elapsed : {20.0, 30.0, 40.0}) {
        state.elapsed_time = elapsed;
        periodic_trickle();
    }
    unlink("trickle_up.xml");
    client.take_notices();
    EXPECT_FALSE(hand_over());
    client.take_notices();
    EXPECT_TRUE(hand_over());
    expected.push_back({"cpu_time", "<cpu_time>40.000000</cpu_time>"});
    EXPECT_EQ(client.trickle_ups, expected);
}

// Written anew while its first content was on the way: the new content is no copy of the old
// one, and goes out too.
TEST_F(GuestFilesTest, TriggerWrittenAnewWhileOnTheWayIsSentAgain) {
    settings.trickle_trigger_files = {"results.xml"};
    write_file("shared/results.xml", "<r>1</r>");
    client.takes_notices = false;
    scan_and_hand_over();
    ASSERT_EQ(unlink("shared/results.xml"), 0);
    write_file("shared/results.xml", "<r>2</r>\n");
    client.takes_notices = true;
    EXPECT_TRUE(hand_over_trickle_ups(settings.trickle_trigger_files, state, client));
    EXPECT_TRUE(path_exists("shared/results.xml"));
    EXPECT_TRUE(scan_and_hand_over());
    std::vector<testing::FAKE_CLIENT::TRICKLE_UP> expected = {{"results.xml", "<r>1</r>"},
                                                              {"results.xml", "<r>2</r>\n"}};
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_FALSE(path_exists("shared/results.xml"));
}

// Standalone, nobody takes anything: each message replaces the last at once.
TEST_F(GuestFilesTest, StandaloneSendsEveryTriggerAtOnce) {
    client.is_standalone = true;
    client.takes_notices = false;
    settings.trickle_trigger_files = {"a", "b"};
    write_file("shared/a", "1");
    write_file("shared/b", "2");
    EXPECT_TRUE(scan_and_hand_over());
    EXPECT_EQ(client.trickle_varieties(), (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(path_exists("shared/a"));
    EXPECT_FALSE(path_exists("shared/b"));
}

TEST_F(GuestFilesTest, UnreadableTriggerIsLoggedAndDeleted) {
    settings.trickle_trigger_files = {"results.xml"};
    write_file("shared/results.xml", "data");
    {
        testing::FILE_FAULT fault(testing::FILE_STEP::READ, EIO);
        scan_and_hand_over();
        EXPECT_TRUE(fault.struck());
    }
    EXPECT_TRUE(client.trickle_ups.empty());
    EXPECT_EQ(logged(), " can't read trickle trigger file results.xml\n");
    EXPECT_FALSE(path_exists("shared/results.xml"));
}

// A guest that can make links in the shared folder must not reach the volunteer's files.
TEST_F(GuestFilesTest, LinkedTriggerSendsNothingOfItsTarget) {
    testing::TEMPORARY_DIRECTORY outside;
    write_file(outside / "private.txt", "the volunteer's own text");
    settings.trickle_trigger_files = {"stolen", "dangling", "results.xml"};
    ASSERT_EQ(symlink((outside / "private.txt").c_str(), "shared/stolen"), 0);
    ASSERT_EQ(symlink("nowhere", "shared/dangling"), 0);
    write_file("shared/results.xml", "done");
    scan_and_hand_over();

    std::vector<testing::FAKE_CLIENT::TRICKLE_UP> expected = {{"results.xml", "done"}};
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_EQ(logged(),
              " WARNING: trickle trigger file stolen is a symbolic link; not sent\n"
              " WARNING: trickle trigger file dangling is a symbolic link; not sent\n"
              " sent trickle-up of variety results.xml\n");
    struct stat status;
    EXPECT_NE(lstat("shared/stolen", &status), 0);
    EXPECT_NE(lstat("shared/dangling", &status), 0);
    EXPECT_EQ(read_file(outside / "private.txt"), "the volunteer's own text");
}

// A trigger named below a directory of the shared folder: the guest may make that directory a
// link to anywhere. Nothing there is read or removed, and the refusal is logged once.
TEST_F(GuestFilesTest, TriggerBeyondALinkedDirectoryIsLeftAlone) {
    testing::TEMPORARY_DIRECTORY outside;
    write_file(outside / "results.xml", "the volunteer's own text");
    settings.trickle_trigger_files = {"out/results.xml", "in/results.xml"};
    ASSERT_EQ(symlink(outside.path.c_str(), "shared/out"), 0);
    ASSERT_EQ(mkdir("shared/in", 0755), 0);
    write_file("shared/in/results.xml", "inside");
    scan_and_hand_over();
    scan_and_hand_over();

    std::vector<testing::FAKE_CLIENT::TRICKLE_UP> expected = {{"in/results.xml", "inside"}};
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_EQ(logged(),
              " WARNING: trickle trigger file out/results.xml lies beyond a symbolic link; not "
              "sent\n"
              " sent trickle-up of variety in/results.xml\n");
    EXPECT_EQ(read_file(outside / "results.xml"), "the volunteer's own text");
    EXPECT_FALSE(path_exists("shared/in/results.xml"));
    struct stat status;
    EXPECT_EQ(lstat("shared/out", &status), 0) << "the guest's link stays";
}

TEST_F(GuestFilesTest, TriggersThatAreNoPlainFiles) {
    settings.trickle_trigger_files = {"folder", "pipe", "huge", "binary", "limit"};
    ASSERT_EQ(mkdir("shared/folder", 0755), 0);
    write_file("shared/binary", std::string("<r>1</r>\0<r>2</r>", 17));
    ASSERT_EQ(mkfifo("shared/pipe", 0644), 0);  // opened without blocking, never read
    write_file("shared/huge", "");
    ASSERT_EQ(truncate("shared/huge", (16 << 20) + 1), 0);
    write_file("shared/limit", std::string(16 << 20, 'x'));
    scan_and_hand_over();
    scan_and_hand_over();

    ASSERT_EQ(client.trickle_ups.size(), 1u);
    EXPECT_EQ(client.trickle_ups[0].variety, "limit");
    EXPECT_EQ(logged(),
              " WARNING: trickle trigger file folder is a directory; left alone\n"
              " WARNING: trickle trigger file pipe is not a regular file; not sent\n"
              " WARNING: trickle trigger file huge is larger than 16 MiB; not sent\n"
              " WARNING: trickle trigger file binary holds a zero byte; not sent\n"
              " sent trickle-up of variety limit\n");
    EXPECT_TRUE(path_exists("shared/folder"));
    EXPECT_FALSE(path_exists("shared/pipe"));
    EXPECT_FALSE(path_exists("shared/huge"));
    EXPECT_FALSE(path_exists("shared/binary"));
    EXPECT_FALSE(path_exists("shared/limit"));
}

TEST_F(GuestFilesTest, OverlongTriggerNameIsRefusedOnce) {
    std::string longest(255, 'n');
    settings.trickle_trigger_files = {std::string(256, 'n'), longest};
    write_file("shared/" + longest, "fits");
    scan_and_hand_over();
    scan_and_hand_over();
    std::vector<testing::FAKE_CLIENT::TRICKLE_UP> expected = {{longest, "fits"}};
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_EQ(logged(),
              " WARNING: trickle trigger file name of 256 bytes is too long (at most 255); "
              "ignored\n"
              " sent trickle-up of variety " +
                  longest + "\n");
}

// ---- completion file ----

TEST_F(GuestFilesTest, CompletionEndsTheJobOnlyAfterSixtySeconds) {
    settings.completion_trigger_file = "finished";
    EXPECT_EQ(watch_completion_file(settings.completion_trigger_file, state),
              COMPLETION_DECISION::keep_running);
    EXPECT_EQ(state.completion_seen_time, 0);

    write_file("shared/finished", "");
    double seen = clock.monotonic();
    EXPECT_EQ(watch_completion_file(settings.completion_trigger_file, state),
              COMPLETION_DECISION::keep_running);
    EXPECT_EQ(state.completion_seen_time, seen);

    // Called every ten loop iterations: the first call more than 60 s after the mark ends it.
    std::vector<double> ends;
    for (int call = 1; call <= 8; call++) {
        clock.set(seen + 10 * call);
        if (watch_completion_file(settings.completion_trigger_file, state) ==
            COMPLETION_DECISION::end_job_successfully) {
            ends.push_back(clock.monotonic() - seen);
        }
    }
    EXPECT_EQ(ends, (std::vector<double>{70, 80}));
    EXPECT_EQ(state.completion_seen_time, seen);
    EXPECT_TRUE(path_exists("shared/finished"));  // never deleted
    clock.set(seen + 60);
    EXPECT_EQ(watch_completion_file(settings.completion_trigger_file, state),
              COMPLETION_DECISION::keep_running);
}

TEST_F(GuestFilesTest, CompletionFileRemovedAfterItWasSeenStillEndsTheJob) {
    settings.completion_trigger_file = "finished";
    write_file("shared/finished", "");
    EXPECT_EQ(watch_completion_file(settings.completion_trigger_file, state),
              COMPLETION_DECISION::keep_running);
    unlink("shared/finished");
    clock.advance(61);
    EXPECT_EQ(watch_completion_file(settings.completion_trigger_file, state),
              COMPLETION_DECISION::end_job_successfully);
}

TEST_F(GuestFilesTest, CompletionFileJudgedWithoutLookingThroughLinks) {
    // A link counts as the file, whatever it names; nothing behind it is looked at, nor is a
    // file reached through a linked directory, which lies outside the shared folder.
    testing::TEMPORARY_DIRECTORY outside;
    write_file(outside / "finished", "");
    ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0600), 0);
    struct CASE {
        const char* what;
        const char* name;
        bool seen;
    } cases[] = {
        {"a dangling link", "dangling", true},
        {"a link out of the slot", "outward", true},
        {"a link to a FIFO", "to_fifo", true},
        {"a link to itself", "loop", true},
        {"a file beyond a linked directory", "sub/finished", false},
    };
    ASSERT_EQ(symlink("no-such-file", "shared/dangling"), 0);
    ASSERT_EQ(symlink((outside / "finished").c_str(), "shared/outward"), 0);
    ASSERT_EQ(symlink((outside / "fifo").c_str(), "shared/to_fifo"), 0);
    ASSERT_EQ(symlink("loop", "shared/loop"), 0);
    ASSERT_EQ(symlink(outside.path.c_str(), "shared/sub"), 0);
    for (const CASE& c : cases) {
        DRIVER_STATE fresh;
        EXPECT_EQ(watch_completion_file(c.name, fresh), COMPLETION_DECISION::keep_running);
        EXPECT_EQ(fresh.completion_seen_time != 0, c.seen) << c.what;
    }
}

TEST_F(GuestFilesTest, CompletionGraceIgnoresTheWallClockSetBackOrForward) {
    settings.completion_trigger_file = "finished";
    write_file("shared/finished", "");
    for (double jump : {3600.0, -3600.0}) {
        SCOPED_TRACE(jump);
        state.completion_seen_time = 0;
        EXPECT_EQ(watch_completion_file(settings.completion_trigger_file, state),
                  COMPLETION_DECISION::keep_running);
        double seen = clock.monotonic();
        // An hour forward does not end the job before the guest had its minute; an hour back
        // does not hold the finished job for an hour.
        clock.move_wall_clock(jump);
        clock.set(seen + 30);
        EXPECT_EQ(watch_completion_file(settings.completion_trigger_file, state),
                  COMPLETION_DECISION::keep_running);
        clock.set(seen + 61);
        EXPECT_EQ(watch_completion_file(settings.completion_trigger_file, state),
                  COMPLETION_DECISION::end_job_successfully);
        clock.move_wall_clock(-jump);
    }
}

// ---- periodic trickle-up ----

TEST_F(GuestFilesTest, PeriodicTrickleReportsTheElapsedTime) {
    state.trickle_interval = 3600;
    for (double elapsed : {0.0, 1.0, 3599.0, 3600.0, 3601.0, 7199.0, 7200.5, 10800.0}) {
        state.elapsed_time = elapsed;
        periodic_trickle();
    }
    std::vector<testing::FAKE_CLIENT::TRICKLE_UP> expected = {
        {"cpu_time", "<cpu_time>3600.000000</cpu_time>"},
        {"cpu_time", "<cpu_time>7200.500000</cpu_time>"},
    };
    EXPECT_EQ(client.trickle_ups, expected);
    EXPECT_EQ(state.last_trickle_time, 7200.5);
    EXPECT_EQ(logged(),
              " Status Report: Trickle-Up Event.\n"
              " Status Report: Trickle-Up Event.\n");
}

TEST_F(GuestFilesTest, RestartedJobTricklesInItsFirstIteration) {
    state.trickle_interval = 3600;
    state.elapsed_time = 5000;
    client.trickle_up_result = -103;
    periodic_trickle();
    ASSERT_EQ(client.trickle_ups.size(), 1u);
    EXPECT_EQ(client.trickle_ups[0].message, "<cpu_time>5000.000000</cpu_time>");
    EXPECT_EQ(logged(),
              " Status Report: Trickle-Up Event.\n"
              " Sending Trickle-Up Event failed (-103).\n");
}

}  // namespace
}  // namespace vmsteward
