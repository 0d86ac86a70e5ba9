// The runtime's process-ending paths, run in a child process (runtime_probe) in a slot of
// its own. The probe runs under libfaketime at 50 times the speed, so the 35-second lock
// wait, the 30-second heartbeat timeout and fento_finish's 2-second pause take well under a
// second each. What the probe observes comes back as its output; what the runtime logs is
// in the slot's stderr.txt.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/files.hpp"
#include "runtime/runtime.hpp"
#include "testing/client_segment.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::CHILD;
using testing::CHILD_OPTIONS;
using testing::CHILD_RESULT;
using testing::fast_clock_environment;
using testing::path_exists;
using testing::read_file;
using testing::real_seconds;
using testing::TEMPORARY_DIRECTORY;
using testing::TEST_SEGMENT;
using testing::write_file;

// Runs the probe as a child in a slot directory while the test plays the client. Input reaches the
// probe through its arguments, init_data.xml and the shared segment; results come back as exit
// status, output and slot files. A new fixture is built for each test, but the cases looped over
// inside one test share the slot and the segment, so a case must clear whatever would mislead the
// next one.
class ProcessRuntime : public ::testing::Test {
  protected:
    TEMPORARY_DIRECTORY slot{"vmsteward-runtime"};
    // The test's end of the client channels. Its key is written into init_data.xml, which is how
    // the probe finds the same segment.
    TEST_SEGMENT client;
    CHILD_RESULT last;  // the probe's last run, for failure reports

    std::string slot_file(const std::string& name) const { return read_file(slot / name); }
    bool slot_has(const std::string& name) const { return path_exists(slot / name); }
    // The result of unlink is ignored, so a case may remove a file that no run has created yet.
    void remove(const std::string& name) const { unlink((slot / name).c_str()); }

    // The fields go in unchanged after the key, so the caller passes complete elements with their
    // newlines. Without a client_pid among them the runtime can judge the client only by its
    // heartbeats.
    void write_init_data(const std::string& fields = "") {
        write_file(slot / "init_data.xml", "<app_init_data>\n<shm_key>" +
                                               std::to_string(client.key) + "</shm_key>\n" +
                                               fields + "</app_init_data>\n");
    }

    std::vector<std::string> probe(const std::vector<std::string>& arguments) const {
        std::vector<std::string> words = {RUNTIME_PROBE_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        return words;
    }
    // At the default speed the 35-second lock wait lasts 0.7 real seconds.
    CHILD_OPTIONS in_slot(const char* speed = "x50") const {
        CHILD_OPTIONS options;
        options.environment = fast_clock_environment(speed);
        options.directory = slot.path;
        return options;
    }
    // Stores the result before returning it, so describe() can report it. The reference points at
    // the fixture's member, and the next run overwrites what it shows.
    const CHILD_RESULT& finish(CHILD& child) { return last = child.finish(); }
    // Blocks until the probe has ended. A test that must act while the probe runs creates the
    // CHILD itself and calls finish() later.
    const CHILD_RESULT& run(const std::vector<std::string>& arguments) {
        CHILD child(probe(arguments), in_slot());
        return finish(child);
    }

    // Waits until the slot file contains the text; false after `limit` real seconds.
    bool wait_for_text(const std::string& name, const std::string& text, double limit = 20) {
        double end = real_seconds() + limit;
        while (slot_file(name).find(text) == std::string::npos) {
            if (real_seconds() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    // Meaningful only after a run has finished. As part of a failure message it is evaluated only
    // when the check fails, so it reads stderr.txt as it is at that moment.
    std::string describe() const {
        return std::string(last.timed_out ? "timed out\n" : "") + "output:\n" + last.output +
               "\nstderr.txt:\n" + slot_file("stderr.txt");
    }
};

bool contains(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

TEST_F(ProcessRuntime, FinishLeavesTheMarkerOnlyForSuccess) {
    struct CASE {
        const char* status;
        int exit_status;
        // fento_finish writes the marker only for status 0 in a slot the runtime owns.
        bool marker;
    } cases[] = {{"0", 0, true}, {"1", 1, false}, {"194", 194, false}};
    for (const CASE& c : cases) {
        write_init_data();
        // The first case leaves a marker behind, which the failing statuses after it would
        // otherwise find.
        remove("fento_finish_called");
        const CHILD_RESULT& result = run({"finish", c.status});
        EXPECT_EQ(result.exit_status, c.exit_status) << describe();
        EXPECT_EQ(slot_has("fento_finish_called"), c.marker) << c.status;
        if (c.marker) {
            EXPECT_EQ(slot_file("fento_finish_called"), "");
        }
        // runtime_exit releases the lock before the process ends, whatever the status.
        EXPECT_FALSE(slot_has("fento_lockfile")) << c.status;
        EXPECT_FALSE(slot_has("fento_temporary_exit")) << c.status;
        EXPECT_TRUE(contains(slot_file("stderr.txt"),
                             std::string(" called fento_finish(") + c.status + ")\n"));
        // Shows that the probe read init_data.xml and did not fall back to standalone mode.
        EXPECT_TRUE(contains(result.output, "standalone=0")) << describe();
    }
}

TEST_F(ProcessRuntime, TemporaryExitFileHoldsDelayReasonAndNotice) {
    struct CASE {
        const char* delay;
        const char* reason;
        // The notice line is added only together with a reason. That is why the "-" row asks for a
        // notice and still expects nothing but "600\n".
        const char* notice;
        const char* file;
    } cases[] = {
        {"86400", "Incompatible version of VirtualBox detected; please upgrade.", "1",
         "86400\nIncompatible version of VirtualBox detected; please upgrade.\nnotice\n"},
        {"86400", "VM job unmanageable, restarting later.", "0",
         "86400\nVM job unmanageable, restarting later.\n"},
        {"600", "-", "1", "600\n"},
    };
    for (const CASE& c : cases) {
        write_init_data();
        const CHILD_RESULT& result = run({"temporary_exit", c.delay, c.reason, c.notice});
        EXPECT_EQ(result.exit_status, 0) << describe();
        EXPECT_EQ(slot_file("fento_temporary_exit"), c.file);
        EXPECT_FALSE(slot_has("fento_lockfile"));
        // This way out goes straight to runtime_exit, past fento_finish, which is the one that
        // writes the marker.
        EXPECT_FALSE(slot_has("fento_finish_called"));
    }
}

// In this process: only the paths that return are taken.
TEST(TemporaryExit, FileNotWrittenWholeIsNotLeftAndTheCallReturns) {
    // The runtime uses file names relative to the working directory, and so do the checks below.
    testing::TEMPORARY_SLOT slot;
    {
        // The fault has to be in force during the call: if the file were written,
        // fento_temporary_exit would end the test process itself. A failed write is reported as
        // ERR_FWRITE.
        testing::FILE_FAULT full(testing::FILE_STEP::WRITE, ENOSPC);
        EXPECT_EQ(fento_temporary_exit(86400, "VM job unmanageable, restarting later.", false),
                  -105);
    }
    {
        // A failed open keeps its own code, so the caller can tell it from a failed write.
        testing::FILE_FAULT no_room(testing::FILE_STEP::OPEN, ENOSPC);
        EXPECT_EQ(fento_temporary_exit(86400, nullptr, false), -108);
    }
    EXPECT_FALSE(path_exists("fento_temporary_exit")) << "a cut file the client cannot read";
    // Counts the entries of the directory, so a leftover under any name fails the test.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                            std::filesystem::directory_iterator()),
              0)
        << "no temporary file left either";
}

TEST_F(ProcessRuntime, LockedSlotWaitsOnceThenAsksToBeRunLater) {
    write_init_data();
    LOCK_FILE other_run;
    // Held by the test for the probe's whole run, so the first attempt and the retry both fail.
    ASSERT_EQ(other_run.acquire((slot / "fento_lockfile").c_str()), 0);
    const CHILD_RESULT& result = run({"finish", "0"});
    EXPECT_EQ(result.exit_status, 0) << describe();
    EXPECT_EQ(slot_file("fento_temporary_exit"), "600\nWaiting to acquire lock\n");
    // The probe was told to finish with 0 but ended during start-up, before it could get there.
    EXPECT_FALSE(slot_has("fento_finish_called"));
    EXPECT_TRUE(slot_has("fento_lockfile"));  // the other run's lock is left alone
    std::string log = slot_file("stderr.txt");
    EXPECT_TRUE(contains(log, " Can't acquire lockfile (-154) - waiting 35s\n")) << log;
    EXPECT_TRUE(contains(log, " Can't acquire lockfile (-154) - exiting\n")) << log;
    EXPECT_FALSE(contains(log, "called fento_finish")) << log;
}

// The start-up in a forked child on a fake clock, so the 35-second wait passes at once and
// the test frees the lock while the child is inside it.
TEST_F(ProcessRuntime, LockReleasedDuringTheWaitIsTakenOnTheRetry) {
    write_init_data();
    LOCK_FILE other_run;
    ASSERT_EQ(other_run.acquire((slot / "fento_lockfile").c_str()), 0);
    // A handshake in two directions: the child reports on the first pipe that it is inside the
    // wait, and the parent answers on the second once the lock is free.
    int waiting[2], released[2];
    ASSERT_EQ(pipe(waiting), 0);
    ASSERT_EQ(pipe(released), 0);
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        alarm(60);  // the test's deadline: a hung start-up ends the child
        // Each side closes the ends it does not use. If the child dies early, the parent's read
        // then returns 0 and does not block forever.
        close(waiting[0]);
        close(released[1]);
        // The lock file name is relative, so the child must be in the slot before start-up. It
        // leaves through _exit so that the test program's exit handlers do not run a second time.
        if (chdir(slot.path.c_str()) != 0) _exit(120);
        testing::FAKE_CLOCK clock;
        clock.on_sleep = [&](double) {
            char byte = 'w';
            // Only the first sleep, the lock wait, takes part in the handshake. A later one would
            // block on a byte the parent does not send.
            if (clock.sleeps() != 1) return;
            if (write(waiting[1], &byte, 1) != 1 || read(released[0], &byte, 1) != 1) _exit(121);
        };
        // Set-up alone, without the timer thread, whose sleeps would also move the fake clock and
        // spoil the total checked next.
        int result = runtime_setup(driver_runtime_options());
        // 122 means set-up failed, and 123 that the time slept was not exactly one wait of 35
        // seconds.
        _exit(result != 0 ? 122 : clock.slept() != 35 ? 123 : 0);
    }
    close(waiting[1]);
    close(released[0]);
    char byte = 0;
    bool in_the_wait = read(waiting[0], &byte, 1) == 1;
    // The release comes before the answering byte, so the child's retry cannot still meet the
    // lock.
    other_run.release((slot / "fento_lockfile").c_str());
    EXPECT_EQ(write(released[1], "r", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    close(waiting[0]);
    close(released[1]);
    // Checked only after the child is reaped and the pipes are closed, because a failing ASSERT
    // returns from the test at once.
    ASSERT_TRUE(in_the_wait) << slot_file("stderr.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::string log = slot_file("stderr.txt");
    EXPECT_TRUE(contains(log, " Can't acquire lockfile (-154) - waiting 35s\n")) << log;
    EXPECT_FALSE(contains(log, " - exiting\n")) << log;
    EXPECT_FALSE(slot_has("fento_temporary_exit"));
}

TEST_F(ProcessRuntime, WithoutInitDataTheJobRunsStandalone) {
    // No init data is written here, and the missing file is what selects standalone mode.
    const CHILD_RESULT& result = run({"standalone"});
    EXPECT_EQ(result.exit_status, 0) << describe();
    const std::string& out = result.output;
    EXPECT_TRUE(contains(out, "standalone=1 checkpoint_period=300\n")) << out;
    EXPECT_TRUE(contains(out, "report=0\ntrickle=0\n")) << out;
    // The trickle file is written even without a client to read it.
    EXPECT_EQ(slot_file("trickle_up.xml"), "<variety>standalone</variety>\n<x/>");
    EXPECT_TRUE(contains(slot_file("stderr.txt"),
                         " Can't open init data file - running in standalone mode\n"));
    EXPECT_TRUE(slot_has("fento_finish_called"));
}

TEST_F(ProcessRuntime, ClientLossIsNoticedAndTheJobEnds) {
    // Yields a process id that was real but no longer names a process, since the child has exited
    // and been reaped.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    struct CASE {
        std::string init_data;
        const char* message;
        double earliest;  // job seconds; a loaded machine only makes it later
    } cases[] = {
        {"", " No heartbeat from client for 30 sec - exiting\n", 30},
        {"<client_pid>" + std::to_string(gone) + "</client_pid>\n",
         " FENTO client no longer exists - exiting\n", 9},
    };
    for (const CASE& c : cases) {
        write_init_data(c.init_data);
        const CHILD_RESULT& result = run({"wait_lost"});
        EXPECT_EQ(result.exit_status, 0) << describe();
        // Stays -1 when the probe printed no readable number, which then fails the lower bound.
        double lost_after = -1;
        size_t at = result.output.find("lost_after=");
        if (at != std::string::npos) {
            const char* number = result.output.c_str() + at + strlen("lost_after=");
            char* end = nullptr;
            double value = strtod(number, &end);
            if (end != number) lost_after = value;
        }
        EXPECT_GE(lost_after, c.earliest) << describe();
        std::string log = slot_file("stderr.txt");
        EXPECT_TRUE(contains(log, c.message)) << log;
        EXPECT_TRUE(contains(log, " timer handler: client dead, exiting\n")) << log;
        // Losing the client ends the job with a request to run it again later, holding a delay and
        // no reason.
        EXPECT_EQ(slot_file("fento_temporary_exit"), "86400\n");
        // Both cases log the same "client dead" line, so the first one's log would satisfy the
        // second one's check.
        remove("stderr.txt");
    }
}

// The driver's runtime returns from the checkpoint with the request still recorded, so the
// driver can power the VM off and tear it down; act_on_control ends the process right there.
TEST_F(ProcessRuntime, CheckpointCompletedAfterQuitOrAbortReturnsUnlessTheRuntimeActs) {
    struct CASE {
        const char* request;
        const char* options;
        // 42 differs from the 0 and 194 of the runtime's own exits, so it shows that the probe got
        // past the checkpoint and ended by itself.
        int exit_status;
        const char* recorded;  // null: the checkpoint's end did not return
    } cases[] = {{"<quit/>", "driver", 42, "quit=1 abort=0\n"},
                 {"<abort/>", "driver", 42, "quit=0 abort=1\n"},
                 {"<quit/>", "act_on_control", 0, nullptr},
                 {"<abort/>", "act_on_control", 194, nullptr}};
    for (const CASE& c : cases) {
        // The test's own pid names a client that stays alive for the whole run.
        write_init_data("<client_pid>" + std::to_string(getpid()) +
                        "</client_pid>\n<checkpoint_period>2</checkpoint_period>\n");
        // Sent before the probe starts, so the request is already waiting when the runtime first
        // looks at the channel.
        ASSERT_TRUE(client.segment->control.send(c.request));
        const CHILD_RESULT& result = run({"checkpoint_after_request", c.options});
        std::string label = std::string(c.request) + " " + c.options;
        EXPECT_EQ(result.exit_status, c.exit_status) << label << describe();
        const std::string& out = result.output;
        EXPECT_TRUE(contains(out, "checkpoint after")) << out;
        // With act_on_control, fento_checkpoint_done ends the process through runtime_exit, so the
        // line printed after it must be missing.
        EXPECT_EQ(contains(out, "checkpoint done=0\n"), c.recorded != nullptr) << label << out;
        if (c.recorded) {
            EXPECT_TRUE(contains(out, c.recorded)) << label << out;
        }
        EXPECT_FALSE(slot_has("fento_finish_called"));
        EXPECT_FALSE(slot_has("fento_temporary_exit"));
        EXPECT_FALSE(slot_has("fento_lockfile"));
        // Empties the channel by hand, so that a request left in it cannot block the next case's
        // send.
        client.segment->control.full = 0;
    }
}

// What the client does once the probe has read the good init data: it removes or cuts the
// file and asks for a re-read.
struct FAILING_REREAD {
    std::string init_data_path;
    std::string replacement;  // empty: no file
    // Points into the fixture's segment and is not owned here.
    MESSAGE_CHANNEL* control = nullptr;
    // Set once the request is in the channel. It keeps later calls from repeating the step and
    // tells the test that the step took place.
    bool asked = false;
};

// Called while the probe runs, with the output so far, and does nothing until "started" shows that
// the good data was read. The file is changed before the request goes out; in the other order the
// probe could re-read the intact file. A refused send leaves asked false, so a later call tries
// again.
void ask_for_failing_reread(const std::string& output, pid_t, void* context) {
    auto& reread = *static_cast<FAILING_REREAD*>(context);
    if (reread.asked || output.find("started\n") == std::string::npos) return;
    unlink(reread.init_data_path.c_str());
    if (!reread.replacement.empty()) write_file(reread.init_data_path, reread.replacement);
    reread.asked = reread.control->send("<reread_app_info/>");
}

TEST_F(ProcessRuntime, AClientWatchedByItsProcessSurvivesAFailedReread) {
    std::string pid = std::to_string(getpid());
    struct CASE {
        const char* name;
        // The cut text names slot 9 where the good file has 4, so any part of it taken over would
        // show in the probe's last line.
        std::string init_data;  // empty: no file
        const char* reread;
    } cases[] = {
        {"missing", "", "reread=-108\n"},
        {"cut before client_pid",
         "<app_init_data>\n<shm_key>" + std::to_string(client.key) + "</shm_key>\n<slot>9</slot>\n",
         "reread=-112\n"},
    };
    for (const CASE& c : cases) {
        write_init_data("<slot>4</slot>\n<checkpoint_period>1</checkpoint_period>\n<client_pid>" +
                        pid + "</client_pid>\n");
        FAILING_REREAD reread{slot / "init_data.xml", c.init_data, &client.segment->control};
        CHILD_OPTIONS options = in_slot();
        options.watch = ask_for_failing_reread;
        // The context is a local of this loop turn, which is enough because the child is finished
        // before the turn ends.
        options.watch_context = &reread;
        CHILD child(probe({"reread_survives"}), options);
        const CHILD_RESULT& result = finish(child);
        // Unless the request was sent, surviving would prove nothing about a failed re-read.
        ASSERT_TRUE(reread.asked) << describe();
        EXPECT_EQ(result.exit_status, 0) << c.name << describe();
        EXPECT_TRUE(contains(result.output, c.reread)) << c.name << describe();
        // Both values come from the first, good file: a failed re-read must leave the earlier data
        // in force.
        EXPECT_TRUE(contains(result.output, "survived slot=4 client_pid=" + pid + "\n"))
            << c.name << describe();
        EXPECT_FALSE(contains(slot_file("stderr.txt"), "client dead")) << c.name;
    }
}

TEST_F(ProcessRuntime, SegmentationFaultEndsWith193AndAStackTrace) {
    write_init_data();
    const CHILD_RESULT& result = run({"segv"});
    EXPECT_EQ(result.exit_status, 193) << describe();
    std::string log = slot_file("stderr.txt");
    // One search for both texts, so the trace header must directly follow the signal's name. The
    // later searches start here and thereby check the order too.
    size_t name = log.find("SIGSEGV: segmentation violation\nStack trace (");
    ASSERT_NE(name, std::string::npos) << log;
    EXPECT_NE(log.find(" frames):\n", name), std::string::npos) << log;
    EXPECT_NE(log.find("runtime_probe", name), std::string::npos) << log;
    EXPECT_NE(log.find("\nExiting...\n", name), std::string::npos) << log;
}

TEST_F(ProcessRuntime, CrashInsideTheExitPathKeepsTheJobsStatus) {
    write_init_data();
    // diagnostics_finish(7) runs before exit() does, so a crash in an exit handler ends with 7 and
    // not with 193.
    const CHILD_RESULT& result = run({"crash_in_exit", "7"});
    EXPECT_EQ(result.exit_status, 7) << describe();
    EXPECT_TRUE(contains(slot_file("stderr.txt"), "SIGSEGV: segmentation violation\n"));
}

TEST_F(ProcessRuntime, BrokenPipeIsReportedAndTheProcessGoesOn) {
    struct CASE {
        // The handler reports SIGPIPE and returns, while a signal the process already ignored
        // stays ignored and leaves no report. The write fails with EPIPE either way.
        const char* scenario;
        bool reported;
    } cases[] = {{"sigpipe", true}, {"sigpipe_ignored", false}};
    for (const CASE& c : cases) {
        write_init_data();
        // The report of the first case would otherwise be found in the second, which expects none.
        remove("stderr.txt");
        const CHILD_RESULT& result = run({c.scenario});
        EXPECT_EQ(result.exit_status, 0) << describe();
        EXPECT_TRUE(contains(result.output, "write=-1 errno=EPIPE\n")) << describe();
        EXPECT_EQ(contains(slot_file("stderr.txt"), "SIGPIPE: write on a pipe with no reader\n"),
                  c.reported)
            << c.scenario;
        EXPECT_TRUE(slot_has("fento_finish_called"));
    }
}

TEST_F(ProcessRuntime, EveryRunAppendsToTheSlotsStderr) {
    write_init_data();
    write_file(slot / "stderr.txt", "text of an earlier run\n");
    // Different statuses make the two runs distinguishable in the shared log.
    EXPECT_EQ(run({"finish", "3"}).exit_status, 3);
    EXPECT_EQ(run({"finish", "4"}).exit_status, 4);
    std::string log = slot_file("stderr.txt");
    size_t earlier = log.find("text of an earlier run\n");
    size_t first = log.find(" called fento_finish(3)\n");
    size_t second = log.find(" called fento_finish(4)\n");
    // Position 0 shows that neither run truncated the file or wrote ahead of the old text.
    EXPECT_EQ(earlier, 0u) << log;
    ASSERT_NE(first, std::string::npos) << log;
    ASSERT_NE(second, std::string::npos) << log;
    EXPECT_LT(first, second) << log;
}

// The whole conversation with the real timer thread: reports and addresses out, requests in.
TEST_F(ProcessRuntime, ServesAClientThroughTheRealTimerThread) {
    // The test sends no heartbeats, so its own pid gives the runtime a living client to watch.
    write_init_data("<client_pid>" + std::to_string(getpid()) + "</client_pid>\n");
    CHILD child(probe({"serve"}), in_slot());
    SHARED_SEGMENT& channels = *client.segment;
    // Polls for the next message under a deadline in real time. On a timeout it returns a text
    // that no expected message equals, so the comparison fails and the test does not hang.
    auto take = [](MESSAGE_CHANNEL& channel) {
        char buffer[MESSAGE_CHANNEL_SIZE];
        double end = real_seconds() + 20;
        while (!channel.receive(buffer)) {
            if (real_seconds() > end) return std::string("<nothing>");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return std::string(buffer);
    };
    // Waits until the probe has emptied the channel, which shows that it received the request.
    auto taken = [](MESSAGE_CHANNEL& channel) {
        double end = real_seconds() + 20;
        while (channel.has_message()) {
            if (real_seconds() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    EXPECT_EQ(take(channels.status),
              "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>2.500000e-01</fraction_done>\n"
              "<other_pid>4242</other_pid>\n"
              "<bytes_sent>100.000000</bytes_sent>\n"
              "<bytes_received>200.000000</bytes_received>\n");
    EXPECT_EQ(take(channels.graphics_addr),
              "<web_graphics_url>http://localhost:8080/</web_graphics_url>");
    // Both addresses travel through the same channel, one message each, so the second arrives
    // after the first has been taken.
    EXPECT_EQ(take(channels.graphics_addr),
              "<remote_desktop_addr>localhost:5901</remote_desktop_addr>");
    EXPECT_EQ(take(channels.trickle_up), "<have_new_trickle_up/>\n");
    // The channel carries only the notice and the content is in the file, which must therefore be
    // complete by the time the notice arrives.
    EXPECT_EQ(slot_file("trickle_up.xml"), "<variety>status</variety>\n<ready/>\n");
    // One request at a time: the channel holds one message until the timer thread took it.
    channels.control.send("<suspend/>");
    EXPECT_TRUE(taken(channels.control));
    channels.control.send("<quit/>");
    const CHILD_RESULT& result = finish(child);
    EXPECT_EQ(result.exit_status, 0) << describe();
    // The quit has to be seen while the suspension is still in force, since no resume was sent in
    // between.
    EXPECT_TRUE(contains(result.output, "suspended\nquit suspended=1\n")) << describe();
    EXPECT_EQ(slot_file("fento_temporary_exit"), "86400\n");
    EXPECT_FALSE(slot_has("fento_lockfile"));
}

}  // namespace
}  // namespace vmsteward
