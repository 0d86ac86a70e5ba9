/*
 * Runs the control loop against a scripted machine, client and clock, and checks what it decides,
 * which commands it issues and what it reports and logs. A test arranges machine state, client
 * requests and job state, runs one iteration or many, then reads back the recorded calls, reports,
 * files and log. Two tables feed the parameterized fixtures: one with the ways the job ends, one
 * with the successful ends that hand over the guest's last results. Hooks on machine calls and on
 * sleeps change things in the middle of an iteration, and time passes on the test's clock, so
 * hours of job time need no waiting.
 */
#include "driver/control_loop.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <ostream>

#include "driver/preferences.hpp"
#include "driver/startup.hpp"
#include "testing/program_fixture.hpp"

namespace vmsteward {
namespace {

using testing::open_descriptors;
using testing::path_exists;
using testing::read_file;
using testing::write_file;

// Gives each test a machine log with one plain line, so a test about memory or a full disk adds
// only the lines that matter to it.
class LoopTest : public ProgramTest {
  public:
    void SetUp() override {
        ProgramTest::SetUp();
        write_machine_log("00:00:00.100000 Process ID: 1\n");
    }
    // Public because the lambdas in the tables call it from outside the class. It writes the old
    // text plus the new line back as a whole, so the caller supplies the line feed.
    void add_to_machine_log(const std::string& line) {
        write_file(machine_log(), read_file(machine_log()) + line);
    }
};

// ---- every way the loop ends the job ----

struct END_CASE {
    // Also becomes the last part of the test's name, so it must be unique in the table and hold
    // only letters, digits and underscores.
    const char* name;
    // Runs after SetUp and has to bring the job to the point where the very next iteration ends
    // it, since the test runs just one.
    std::function<void(LoopTest&)> arrange;
    JOB_END::KIND kind;
    int status;
    // Empty where the decision gives the client no reason: for a quit, a lost heartbeat and each
    // finish.
    const char* reason;
    // Compared as a sequence, so the order of the acts counts too: a premature end, for example,
    // must tear the machine down before the exit status is taken.
    std::vector<VM_ACT> disposition;
    bool removed;      // the machine was unregistered and deleted
    // False where the machine is found already stopped or saved, as nothing is left to power off.
    // A guru meditation is a crash too, but there the power-off is still expected.
    bool powered_off;  // "controlvm poweroff" was issued
    // Has to occur somewhere in the log once the disposition is carried out; it is not the whole
    // log.
    const char* log;
};

// Named by its row, so the test list holds no bytes of the record.
void PrintTo(const END_CASE& row, std::ostream* out) {
    *out << row.name;
}

class LoopEndTest : public LoopTest, public ::testing::WithParamInterface<END_CASE> {};

// An iteration looks at the client's requests first, then at the VM's end, the suspension and the
// running work. A row therefore sets up the condition of its own step and leaves the earlier steps
// with nothing to report, or another end would win. Rows that finish with 0 also pass through the
// hand-over, which is over at its first poll when no trickle-up waits and the client takes the
// status.
const END_CASE END_CASES[] = {
    {"heartbeat_lost", [](LoopTest& t) { t.client->requests.heartbeat_lost = 1; },
     JOB_END::temporary_exit, 0, "", ways_out::QUIT, false, true,
     " Successfully powered off VM.\n"},
    {"quit", [](LoopTest& t) { t.client->requests.quit_requested = 1; }, JOB_END::temporary_exit, 0,
     "", ways_out::QUIT, false, true, " Successfully powered off VM.\n"},
    {"abort", [](LoopTest& t) { t.client->requests.abort_requested = 1; }, JOB_END::finish, 194, "",
     ways_out::ABORT, true, true, "\n    Hypervisor System Log:\n"},
    {"host_out_of_memory",
     [](LoopTest& t) {
         // The log line alone would not do: the host's memory is judged only for a VM that is no
         // longer online. It is judged before the question of a premature stop, so this stop leads
         // to a later try and not to a finish.
         t.machine->state = "poweroff";
         t.add_to_machine_log("00:00:05.000000 VMSetError: VERR_NO_MEMORY\n");
     },
     JOB_END::temporary_exit, 0, "VM Hypervisor was unable to allocate enough memory.",
     ways_out::KEEP_FOR_LATER, false, false,
     " NOTE: VirtualBox has failed to allocate enough memory to continue.\n"},
    {"saved_from_outside", [](LoopTest& t) { t.machine->state = "saved"; }, JOB_END::temporary_exit,
     0, "VM was saved outside of the job, resuming it later.", ways_out::SAVED_FROM_OUTSIDE, false,
     false, " NOTE: VM was saved outside of the job.\n"},
    {"crash", [](LoopTest& t) { t.machine->state = "aborted"; }, JOB_END::finish, 194, "",
     ways_out::PREMATURE_SHUTDOWN, true, false, " VM Premature Shutdown Detected.\n"},
    {"guru_meditation", [](LoopTest& t) { t.machine->state = "gurumeditation"; }, JOB_END::finish,
     194, "", ways_out::PREMATURE_SHUTDOWN, true, true, " VM Premature Shutdown Detected.\n"},
    {"stopped_before_duration",
     [](LoopTest& t) {
         // A duration of 3600 s against 100 s elapsed makes the stop premature. With no duration
         // above the elapsed time, the same state ends like guest_shut_down.
         t.machine->state = "poweroff";
         t.job.settings.job_duration = 3600;
         t.job.state.elapsed_time = 100;
     },
     JOB_END::finish, 194, "", ways_out::PREMATURE_SHUTDOWN, true, false,
     " VM Premature Shutdown Detected.\n"},
    {"guest_shut_down", [](LoopTest& t) { t.machine->state = "poweroff"; }, JOB_END::finish, 0, "",
     ways_out::GUEST_SHUT_DOWN, true, false, " Virtual machine exited.\n"},
    {"guest_out_of_memory",
     [](LoopTest& t) {
         // The machine keeps running here, so the guest's own message is what ends the job; that
         // is also why a power-off is expected when it is torn down.
         t.add_to_machine_log("00:00:05.000000 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n");
     },
     JOB_END::finish, 205, "", ways_out::GUEST_OUT_OF_MEMORY, true, true,
     " ERROR: VM reports there is not enough memory to finish the task.\n"},
    {"pause_locked",
     [](LoopTest& t) {
         // The request makes the loop try a pause, and the scripted reply refuses it with the
         // session lock. Another failure of the pause would not end the job but be tried again in
         // the next iteration.
         t.client->requests.suspended = 1;
         t.machine->reply("controlvm fento_0123456789abcdef pause", SESSION_LOCKED_OUTPUT);
     },
     JOB_END::temporary_exit, 0, "VM job unmanageable, restarting later.", ways_out::UNMANAGEABLE,
     false, true, " ERROR: VM task failed to pause, rescheduling task for a later time.\n"},
    {"resume_locked",
     [](LoopTest& t) {
         t.machine->state = "paused";
         // Without pause_asked the loop would take this for a pause made by VirtualBox itself. It
         // would then resume without looking at the result, and the refusal would not end the job.
         t.job.vm.suspended = t.job.vm.pause_asked = true;  // the job paused it
         t.machine->reply("controlvm fento_0123456789abcdef resume", SESSION_LOCKED_OUTPUT);
     },
     JOB_END::temporary_exit, 0, "VM job unmanageable, restarting later.", ways_out::UNMANAGEABLE,
     false, true, " ERROR: VM task failed to resume, rescheduling task for a later time.\n"},
    {"snapshot_failed",
     [](LoopTest& t) {
         t.client->allows_checkpoint = true;
         t.job.state.elapsed_time = 700;
         // The code 0x80004005 is 2147500037 without a sign; as a signed 32-bit number it is
         // -2147467259, the value expected in the log line below.
         t.machine->reply("snapshot fento_0123456789abcdef take",
                          "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005)\n");
     },
     JOB_END::temporary_exit, 0, "VM job unmanageable, restarting later.", ways_out::UNMANAGEABLE,
     false, true,
     " ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
     "(-2147467259)\n"},
    {"duration_reached",
     [](LoopTest& t) {
         t.job.settings.job_duration = 600;
         t.job.settings.enable_orvo_dataformat = true;
         // The duration must be exceeded, not just reached: 601 > 600 ends the job in this
         // iteration, while 600 would let it go on for one more second.
         t.job.state.elapsed_time = 601;
     },
     JOB_END::finish, 0, "", ways_out::DURATION_REACHED_ORVO, true, true, " Deregistering VM.\n"},
    {"completion_file",
     [](LoopTest& t) {
         t.job.settings.completion_trigger_file = "done";
         std::filesystem::create_directory("shared");
         write_file("shared/done", "");
         // The file counts only after it has been there for more than 60 s. Setting the time it
         // was first seen 61 s back replaces the wait.
         t.job.state.completion_seen_time = t.clock.monotonic() - 61;
         // The iteration raises the count to 10 before its steps run, and only multiples of 10
         // look at the completion file. Starting from another count, the single iteration could
         // pass without an end.
         t.job.state.iteration_count = 9;
     },
     JOB_END::finish, 0, "", ways_out::COMPLETION_FILE, true, true,
     "\n    Hypervisor System Log:\n"},
};

// Covers deciding and carrying out as two stages: the decision is taken from one iteration and
// compared, then the disposition is applied and its effect on the machine, the log and the output
// file is checked.
TEST_P(LoopEndTest, EndsTheJobAsTheTableSays) {
    const END_CASE& c = GetParam();
    c.arrange(*this);
    JOB_END end = run_iteration(job);
    EXPECT_EQ(end.disposition, c.disposition);
    // The step only decided: what becomes of the machine is left to the disposition.
    EXPECT_EQ(machine->count("unregistervm"), 0);
    EXPECT_EQ(machine->count("controlvm fento_0123456789abcdef poweroff"), 0);
    // From here on the commands and the log lines belong to the disposition, so the expectations
    // about removal, power-off and log text must stay below this call.
    carry_out_disposition(job, end);
    EXPECT_EQ(end.kind, c.kind);
    // Compared after the disposition because the VM process's wait status is taken only once the
    // machine is torn down. The premature rows expect the 194 that the decision started with.
    EXPECT_EQ(end.status, c.status);
    EXPECT_EQ(end.reason, c.reason);
    // One value serves the whole table, because none of the loop's decisions sets a delay of its
    // own.
    EXPECT_EQ(end.delay, 86400);
    EXPECT_EQ(machine->count("unregistervm"), c.removed ? 1 : 0);
    EXPECT_EQ(machine->count("controlvm fento_0123456789abcdef poweroff"), c.powered_off ? 1 : 0);
    EXPECT_NE(logged().find(c.log), std::string::npos) << logged();
    bool orvo = job.settings.enable_orvo_dataformat;
    // In the rows without the orvo data format the empty string stands for an output file that was
    // not written.
    EXPECT_EQ(read_file("output"), orvo ? "Work Unit completed!\n" : "");
}

INSTANTIATE_TEST_SUITE_P(EveryRow, LoopEndTest, ::testing::ValuesIn(END_CASES),
                         [](const ::testing::TestParamInfo<END_CASE>& info) {
                             return std::string(info.param.name);
                         });

// ---- what the guest left last, before a successful end ----

struct SUCCESS_CASE {
    const char* name;
    // Called from prepare, so it finds the shared directory in place and may replace the iteration
    // count set there.
    std::function<void(LoopTest&)> arrange;
};

// One row for each way the loop ends with status 0, so each hand-over test runs against all three
// and a new successful end needs a row here.
const SUCCESS_CASE SUCCESS_CASES[] = {
    {"guest_shut_down", [](LoopTest& t) { t.machine->state = "poweroff"; }},
    {"completion_file",
     [](LoopTest& t) {
         t.job.settings.completion_trigger_file = "done";
         write_file("shared/done", "");
         t.job.state.completion_seen_time = t.clock.monotonic() - 61;
         // Replaces the count of 1 from prepare, since the completion file is looked at only in a
         // tenth iteration. In this row the loop's own trigger scan therefore runs in the same
         // iteration, just before the hand-over scans again.
         t.job.state.iteration_count = 9;
     }},
    {"duration_reached",
     [](LoopTest& t) {
         // With a duration set, progress is elapsed time over duration: 601 / 600 is above 1 and
         // is cut to 1. The progress file is not read in this row.
         t.job.settings.job_duration = 600;
         t.job.state.elapsed_time = 601;
     }},
};

class LoopSuccessTest : public LoopTest, public ::testing::WithParamInterface<SUCCESS_CASE> {
  public:
    void SetUp() override {
        LoopTest::SetUp();
        // Kept apart from SetUp so that a test can set the same scene again for a second pass.
        prepare();
    }
    // The job one iteration before its end, the guest's last results just written.
    void prepare() {
        // An existing directory is no error for create_directory, which a second call of prepare
        // relies on.
        std::filesystem::create_directory("shared");
        // Drops what an earlier pass left waiting or in flight, so each pass starts with an empty
        // queue.
        job.state.trickles = {};
        job.settings.trickle_trigger_files = {"results.xml", "empty.xml"};
        job.settings.fraction_done_filename = "shared/progress.txt";
        // Differs from the 1 expected at the end, so a last report with the old progress would be
        // noticed.
        job.state.fraction_done = 0.9;
        job.state.iteration_count = 1;  // no scan in this iteration of the loop
        GetParam().arrange(*this);
        // Written by the guest just before the end.
        write_file("shared/results.xml", "<r>42</r>");
        // A trigger file without content still has to produce a trickle-up; the tests expect its
        // variety next to that of results.xml.
        write_file("shared/empty.xml", "");
        write_file("shared/progress.txt", "1.0\n");
    }
};

// Everything is handed over, one message at a time, before the job ends as it would.
TEST_P(LoopSuccessTest, HandsOverTheLastResultsBeforeTheEnd) {
    // Together with the hook below this lets the client take a message only while the loop sleeps.
    // The hand-over has to wait after the first message before it can send the second, which shows
    // that they go one at a time.
    client->takes_notices = false;
    clock.on_sleep = [&](double) { client->take_notices(); };
    JOB_END end = run_iteration(job);
    EXPECT_EQ(end.kind, JOB_END::finish);
    EXPECT_EQ(end.status, 0);
    // The messages leave in the order in which the settings list the trigger files.
    EXPECT_EQ(client->trickle_varieties(), (std::vector<std::string>{"results.xml", "empty.xml"}));
    EXPECT_FALSE(path_exists("shared/results.xml"));
    EXPECT_FALSE(path_exists("shared/empty.xml"));
    // Stops the test here when nothing was reported, because back() on an empty vector is
    // undefined.
    ASSERT_FALSE(client->status_reports.empty());
    // Two rows get this from the progress file's 1.0, the row with a duration from its elapsed
    // time; either way 0.9 must have been replaced.
    EXPECT_EQ(client->status_reports.back().fraction_done, 1);
    EXPECT_EQ(logged().find("not handed over"), std::string::npos) << logged();
}

// A client that takes nothing: each message is given 10 s and the job then ends, saying what
// did not reach the client.
TEST_P(LoopSuccessTest, HandOverIsBoundedAndObeysTheClient) {
    client->takes_notices = false;
    // The status report fails on each try, so the hand-over cannot finish early once both messages
    // are given up.
    client->report_result = -103;
    double start = clock.monotonic();
    JOB_END end = run_iteration(job);
    EXPECT_EQ(end.kind, JOB_END::finish);
    EXPECT_EQ(end.status, 0);
    // Two messages at 10 s each give the lower bound. The refused status then keeps the hand-over
    // going until its 60 s are used up, and one more second leaves room for the last poll.
    EXPECT_GE(clock.monotonic() - start, 20);
    EXPECT_LE(clock.monotonic() - start, 61);
    // Exactly one try for each message: the files stay and are scanned again about once a second,
    // yet a message that was given up must not be sent anew.
    EXPECT_EQ(client->trickle_varieties(), (std::vector<std::string>{"results.xml", "empty.xml"}));
    EXPECT_NE(logged().find(" WARNING: trickle-up of variety results.xml not handed over to the "
                            "client\n"),
              std::string::npos)
        << logged();
    EXPECT_NE(logged().find(" WARNING: trickle-up of variety empty.xml not handed over to the "
                            "client\n"),
              std::string::npos);
    EXPECT_NE(logged().find(" WARNING: the last status report was not taken by the client\n"),
              std::string::npos);
    EXPECT_TRUE(path_exists("shared/results.xml")) << "a message not taken keeps its file";
}

TEST_P(LoopSuccessTest, HandOverObeysAQuitOrAnAbort) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "quit");
        // Both flags are cleared because the first pass leaves the quit set. The machine needs no
        // repair between the passes, since run_iteration only decides and nothing is powered off
        // or removed.
        client->requests.quit_requested = 0;
        client->requests.abort_requested = 0;
        client->takes_notices = false;
        prepare();
        // The request arrives during the first sleep of the hand-over, after 0.25 s, and the next
        // poll finds it. That leaves the limit of 1 s below far from both the 10 s and the 60 s
        // bounds.
        clock.on_sleep = [&](double) {
            (abort ? client->requests.abort_requested : client->requests.quit_requested) = 1;
        };
        double start = clock.monotonic();
        JOB_END end = run_iteration(job);
        EXPECT_EQ(end.kind, abort ? JOB_END::finish : JOB_END::temporary_exit);
        EXPECT_EQ(end.status, abort ? 194 : 0);
        // The disposition is that of the quit or abort, not the one of the successful end that had
        // already been decided.
        EXPECT_EQ(end.disposition, abort ? ways_out::ABORT : ways_out::QUIT);
        EXPECT_LE(clock.monotonic() - start, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(EverySuccess, LoopSuccessTest, ::testing::ValuesIn(SUCCESS_CASES),
                         [](const ::testing::TestParamInfo<SUCCESS_CASE>& info) {
                             return std::string(info.param.name);
                         });

// ---- the running job ----

TEST_F(LoopTest, SuspendedJobPausesOnceAndStandsStillButObeysQuit) {
    // A trickle interval of 1 s and a checkpoint interval of 0 make both due at almost any moment,
    // so running work done while suspended would show up at once.
    job.state.trickle_interval = 1;
    client->allows_checkpoint = true;
    job.settings.minimum_checkpoint_interval = 0;
    client->requests.suspended = 1;
    // 25 iterations pass the counts 10 and 20, where the slow work would run if the suspension did
    // not hold it back.
    EXPECT_FALSE(iterate(25).ends_job());
    EXPECT_EQ(machine->count("controlvm fento_0123456789abcdef pause"), 1);
    EXPECT_EQ(job.state.elapsed_time, 0);
    EXPECT_TRUE(client->reported_fractions().empty());
    EXPECT_TRUE(client->trickle_ups.empty());
    EXPECT_EQ(machine->count("snapshot"), 0);
    // The iteration count goes on while the elapsed time stands still: a suspended job is still
    // polled each second.
    EXPECT_EQ(job.state.iteration_count, 25);

    client->requests.suspended = 0;
    EXPECT_FALSE(iterate(3).ends_job());
    // Once for the client, once more after each snapshot the job is now due for.
    EXPECT_EQ(machine->count("controlvm fento_0123456789abcdef resume"),
              1 + machine->count("snapshot fento_0123456789abcdef take"));
    // With an interval of 0 a checkpoint is due in each of the three iterations, at elapsed 0, 1
    // and 2.
    EXPECT_EQ(client->checkpoints_done, 3);
    EXPECT_EQ(client->trickle_ups.size(), 2u);  // at elapsed 1 and 2
    EXPECT_EQ(job.state.elapsed_time, 3);

    client->requests.suspended = 1;
    // Set together with the suspension to show the order: the quit is looked at first, so a job
    // need not be resumed before it can end.
    client->requests.quit_requested = 1;
    EXPECT_EQ(iterate(1).kind, JOB_END::temporary_exit);
}

// VirtualBox pauses the VM by itself while the host's disk is full; every poll finds it paused
// again here, as long as `full` holds.
class FullDiskTest : public LoopTest {
  public:
    void SetUp() override {
        LoopTest::SetUp();
        // Both lines carry the same error word, but one is text the guest printed and the other is
        // VirtualBox's own report about the host.
        add_to_machine_log(
            "00:00:05.000000 VMMDev: Guest Log: DrvVD_DISKFULL from the guest\n"
            "00:00:06.000000 Console: VM runtime error: fatal=false, errorID=DrvVD_DISKFULL "
            "message=\"Host system reported disk full. VM execution is suspended. You can resume "
            "after freeing some space\"\n");
        // Nobody asked for this pause and the client has not suspended the job, which is what
        // makes the loop treat it as VirtualBox's own.
        machine->state = "paused";
        machine->on_call = [this](const std::string& joined) {
            if (full && MACHINE_RUNNER::has(joined, "showvminfo") && machine->state == "running")
                machine->state = "paused";
        };
    }
    size_t resumes() { return machine->count("controlvm fento_0123456789abcdef resume"); }
    // Clearing it stands for space freed on the host: the next resume then lasts, as the polls no
    // longer put the machine back to paused.
    bool full = true;
};

TEST_F(FullDiskTest, PauseIsResumedEveryFiveMinutesAndEndsTheJobAfterThirty) {
    double start = clock.monotonic();
    // More iterations than the 1800 needed, so the 30 minutes and not the count must end the job.
    JOB_END end = iterate(2000);
    EXPECT_EQ(end.kind, JOB_END::temporary_exit);
    EXPECT_EQ(end.reason, "VM stayed paused by VirtualBox, restarting later.");
    EXPECT_EQ(end.disposition, ways_out::KEEP_FOR_LATER);
    EXPECT_NEAR(clock.monotonic() - start, 1800, 2);
    // There is no seventh resume at 30 minutes, because the time limit is tested before the
    // question whether a resume is due.
    EXPECT_EQ(resumes(), 6u);  // at 0, 5, 10, 15, 20 and 25 minutes
    // Unlike run_iteration, iterate also carries out the disposition of the end it meets, so the
    // power-off has already been issued here.
    EXPECT_EQ(machine->count("controlvm fento_0123456789abcdef poweroff"), 1);
    EXPECT_EQ(job.state.elapsed_time, 6);  // only the second after each resume counts
    std::string log = logged();
    EXPECT_NE(log.find(" NOTE: VM was paused by VirtualBox because the host reported its disk "
                       "full.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" ERROR: VM stayed paused by VirtualBox for 30 minutes, rescheduling task "
                       "for a later time.\n"),
              std::string::npos);
}

TEST_F(FullDiskTest, PauseThatEndsIsForgottenOnceTheVmRanFiveMinutes) {
    EXPECT_FALSE(iterate(400).ends_job());  // resumed at 0 and 5 minutes
    EXPECT_EQ(resumes(), 2u);
    full = false;
    // These iterations reach 1000 s. The resume at 600 s holds, and at 900 s the VM has run for 5
    // minutes and the pause is forgotten.
    EXPECT_FALSE(iterate(600).ends_job());
    EXPECT_EQ(resumes(), 3u);  // at 10 minutes, the one that helped; then 5 minutes of running
    // Full again much later: a new pause, resumed at once, with its own 30 minutes.
    full = true;
    machine->state = "paused";
    EXPECT_FALSE(iterate(1700).ends_job());
    // The 3 earlier resumes plus 6 at 0, 5, 10, 15, 20 and 25 minutes of the new pause. Had the
    // first pause been remembered, its 30 minutes would have ended the job at 1800 s, within these
    // iterations.
    EXPECT_EQ(resumes(), 9u);
    // The new pause is 1700 s old by now, so its limit of 1800 s falls within the next 200
    // iterations.
    EXPECT_EQ(iterate(200).kind, JOB_END::temporary_exit);
}

TEST_F(LoopTest, FirstCheckpointWaitsForTheOffsetThenEveryInterval) {
    job.settings.minimum_checkpoint_interval = 600;
    job.state.checkpoint_offset = 250;
    client->allows_checkpoint = true;
    std::vector<double> taken;
    machine->on_call = [&](const std::string& command) {
        if (command.find("snapshot fento_0123456789abcdef take") != std::string::npos) {
            // Notes the job time at the moment of the command, before the iteration adds its own
            // second.
            taken.push_back(job.state.elapsed_time);
        }
    };
    EXPECT_FALSE(iterate(2100).ends_job());
    // The first is due at 600 + 0 + 250 = 850. The offset is then dropped and the mark moves,
    // giving 850 + 600 = 1450 and 1450 + 600 = 2050; the next one, at 2650, lies beyond the 2100
    // iterations.
    EXPECT_EQ(taken, (std::vector<double>{850, 1450, 2050}));
    EXPECT_EQ(client->checkpoints_done, 3);
    EXPECT_EQ(job.state.checkpoint_offset, 0);
    EXPECT_EQ(job.state.checkpoint_mark, 2050);
    // A backward search from position 0 can match only at the start, so this checks that the line
    // begins with the job time and leaves the rest open.
    EXPECT_EQ(read_file("vbox_checkpoint.txt").rfind("2050.000000 ", 0), 0u);
}

// A restarted job on a guest with several processors: its CPU time runs ahead of its job
// time. The schedule counts job time from the restored checkpoint; the client hears of the
// CPU time the checkpoint holds.
TEST_F(LoopTest, RestartedJobCheckpointsOnJobTimeAndReportsItsCpuTime) {
    write_file("vbox_job.xml", "<vbox_job></vbox_job>");
    // The first number is the job time, 882.5 s, the second the CPU time, 3600 s. They lie far
    // apart so that a mix-up of the two would show in the checks below.
    write_file("vbox_checkpoint.txt", "882.500000 3600.000000 0 0\n");
    write_file("vm_image.vdi", "a disk image");
    // The start-up code reads the saved state here. The test stops if that ends the job, because
    // the schedule below would then start from the wrong values.
    ASSERT_FALSE(configure_job(job).ends_job()) << logged();
    job.settings.minimum_checkpoint_interval = 600;
    client->allows_checkpoint = true;
    std::vector<double> taken;
    machine->on_call = [&](const std::string& command) {
        // The machine's name comes from the slot here: any snapshot taken counts.
        if (command.find("snapshot ") != std::string::npos &&
            command.find(" take ") != std::string::npos) {
            taken.push_back(job.state.elapsed_time);
        }
    };
    EXPECT_FALSE(iterate(700).ends_job());
    // 882.5 + 600 = 1482.5. Counted from the CPU time the next checkpoint would be due at 4200,
    // which 700 iterations from 882.5 do not reach.
    EXPECT_EQ(taken, (std::vector<double>{1482.5}));
    ASSERT_FALSE(client->status_reports.empty());
    // The first report comes before a new snapshot, so its checkpoint CPU time can only be the one
    // restored from the file.
    EXPECT_EQ(client->status_reports.front().checkpoint_cpu_time, 3600);
    EXPECT_EQ(client->status_reports.back().checkpoint_cpu_time, job.state.checkpoint_cpu_time);
    EXPECT_GE(job.state.checkpoint_cpu_time, 3600);
    EXPECT_EQ(job.state.checkpoint_mark, 1482.5);
}

TEST_F(LoopTest, CheckpointStateNotWrittenLeavesTheMarkAndTheOldLine) {
    write_file("vbox_checkpoint.txt", "100.000000 20.000000 0 0\n");
    job.state.elapsed_time = 700;
    // Puts the last checkpoint 600 s back, so the next one is due in the first iteration.
    job.state.checkpoint_mark = 100;
    client->allows_checkpoint = true;
    {
        // A full disk: the snapshot is taken, its state cannot be written.
        testing::FILE_FAULT full(testing::FILE_STEP::WRITE, ENOSPC);
        // The write error lasts only to the end of this block; the retry further down finds a disk
        // that takes the file.
        EXPECT_FALSE(iterate(1).ends_job());
    }
    EXPECT_EQ(machine->count("snapshot fento_0123456789abcdef take"), 1);
    EXPECT_EQ(read_file("vbox_checkpoint.txt"), "100.000000 20.000000 0 0\n");
    EXPECT_EQ(job.state.checkpoint_mark, 100) << "no checkpoint to report to the client";
    EXPECT_EQ(client->checkpoints_done, 1) << "the client's checkpoint clock starts again";
    EXPECT_NE(logged().find(" ERROR: can't write the checkpoint state file: "), std::string::npos)
        << logged();
    // The next time the client allows, the checkpoint is tried again and written.
    EXPECT_FALSE(iterate(1).ends_job());
    EXPECT_EQ(machine->count("snapshot fento_0123456789abcdef take"), 2);
    // The failed iteration still counted its second, so the retry happens at 701. It comes in the
    // very next iteration because the mark had stayed at 100; a moved mark would have put it off
    // by a whole interval.
    EXPECT_EQ(job.state.checkpoint_mark, 701);
    EXPECT_EQ(read_file("vbox_checkpoint.txt").rfind("701.000000 ", 0), 0u);
}

TEST_F(LoopTest, QuitOrAbortDuringASnapshotIsObeyedInTheNextIteration) {
    for (bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort" : "quit");
        client->requests.quit_requested = 0;
        client->requests.abort_requested = 0;
        machine->calls.clear();
        // The quit pass ends with a power-off, so the machine and the controller's own flag below
        // are both put back to running before the abort pass.
        machine->state = "running";
        job.vm.online = true;
        // Moves the mark 600 s back from wherever the elapsed time stands, which makes a
        // checkpoint due in the next iteration of either pass.
        job.state.checkpoint_mark = job.state.elapsed_time - 600;
        client->allows_checkpoint = true;
        machine->on_call = [&](const std::string& command) {
            if (command.find("snapshot fento_0123456789abcdef take") == std::string::npos) return;
            (abort ? client->requests.abort_requested : client->requests.quit_requested) = 1;
        };
        int done_before = client->checkpoints_done;
        EXPECT_FALSE(iterate(1).ends_job());
        // The checkpoint is completed although the request is already there: the client's critical
        // section, opened when it allowed the checkpoint, has to be closed before the job ends.
        EXPECT_EQ(client->checkpoints_done, done_before + 1);
        JOB_END end = iterate(1);
        EXPECT_EQ(end.kind, abort ? JOB_END::finish : JOB_END::temporary_exit);
        EXPECT_EQ(machine->count("controlvm fento_0123456789abcdef poweroff"), 1);
        // An abort removes the machine, while a quit keeps it registered for the next run.
        EXPECT_EQ(machine->count("unregistervm"), abort ? 1 : 0);
    }
}

// Every file the loop opens is closed again within its iteration.
TEST_F(LoopTest, IterationsLeaveNoFileOpen) {
    job.settings.fraction_done_filename = "progress";
    job.settings.trickle_trigger_files = {"result.xml"};
    job.settings.completion_trigger_file = "done";
    job.vm.enable_network = true;
    job.init_data.global_prefs.daily_xfer_limit_mb = 100;
    // The byte counters come up in iteration 15, which is inside the measured part below. The
    // network and the daily limit set above are needed too, or the countdown would stand still.
    job.state.byte_poll_countdown = 15;
    write_file("progress", "0.5\n");
    std::filesystem::create_directory("shared");
    // A first round through one tenth iteration, so that anything opened once and kept is already
    // part of the count it is compared with.
    EXPECT_FALSE(iterate(10).ends_job());
    auto before = open_descriptors();
    write_file("shared/result.xml", "<r/>");
    // Iterations 11 to 40 take in the scans at 20, 30 and 40, the new trigger file and the byte
    // counters.
    EXPECT_FALSE(iterate(30).ends_job());
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(LoopTest, CheckpointNotDueNeverAsksTheClient) {
    client->allows_checkpoint = true;
    job.settings.minimum_checkpoint_interval = 600;
    EXPECT_FALSE(iterate(100).ends_job());
    // Even the question must not be asked early: a yes opens the client's critical section, and
    // without a checkpoint nothing would close it.
    EXPECT_EQ(client->checkpoint_questions, 0);
}

TEST_F(LoopTest, JobDurationEndsTheJobOnceExceeded) {
    job.settings.job_duration = 600;
    JOB_END end = iterate(1000);
    EXPECT_EQ(end.kind, JOB_END::finish);
    EXPECT_EQ(job.state.elapsed_time, 601);
    // Iteration n starts with n - 1 seconds elapsed, so 601 > 600 is first seen in iteration 602.
    // That one ends the job before it adds its own second, which is why the elapsed time stays at
    // 601.
    EXPECT_EQ(job.state.iteration_count, 602);
    // 601 / 600 would be slightly more than 1; the reported fraction is capped.
    EXPECT_DOUBLE_EQ(client->reported_fractions().back(), 1.0);
    EXPECT_FALSE(path_exists("output"));
}

TEST_F(LoopTest, OutputFileOnAFullDiskIsNotLeftEmpty) {
    job.settings.job_duration = 10;
    job.settings.enable_orvo_dataformat = true;
    job.state.elapsed_time = 11;
    testing::FILE_FAULT full(testing::FILE_STEP::WRITE, ENOSPC);
    // The job still finishes: a failed write of the output file is logged and does not change the
    // way it ends.
    EXPECT_EQ(iterate(1).kind, JOB_END::finish);
    EXPECT_FALSE(path_exists("output")) << "an empty output would pass for the result";
    EXPECT_NE(logged().find(" ERROR: can't write the output file: "), std::string::npos)
        << logged();
}

TEST_F(LoopTest, ClockJumpInsideAnIterationAddsOneSecond) {
    machine->on_call = [&](const std::string& command) {
        // Moves the monotonic clock as well, so the iteration seems to last 300 s. That is beyond
        // the longest counted length of 60 s and is taken as 0, which leaves a full second to
        // sleep and count.
        if (command.find("showvminfo") != std::string::npos) clock.advance(300);
    };
    EXPECT_FALSE(iterate(3).ends_job());
    EXPECT_EQ(job.state.elapsed_time, 3);
    EXPECT_EQ(clock.sleep_lengths(), (std::vector<double>{1, 1, 1}));
}

TEST_F(LoopTest, WallClockSetInsideAnIterationChangesNothing) {
    // Only the wall clock moves (by the volunteer, by NTP): each iteration still lasts a second
    // and counts one, also for a jump short enough to pass for a slow iteration.
    for (double jump : {30.0, 3 * 3600.0, -3600.0, -30.0}) {
        SCOPED_TRACE(jump);
        double before = job.state.elapsed_time;
        // Without this the list would still hold the sleeps of the earlier jumps, and the
        // comparison below would fail from the second pass on.
        clock.forget_sleeps();
        machine->on_call = [&](const std::string& command) {
            if (command.find("showvminfo") != std::string::npos) clock.move_wall_clock(jump);
        };
        EXPECT_FALSE(iterate(2).ends_job());
        EXPECT_EQ(job.state.elapsed_time - before, 2);
        // Full sleeps show that the measured length was 0. Taken from the wall clock, a jump of 30
        // s would have left nothing to sleep and counted 30 s of job time.
        EXPECT_EQ(clock.sleep_lengths(), (std::vector<double>{1, 1}));
    }
}

TEST_F(LoopTest, SlowIterationCountsItsOwnLength) {
    machine->on_call = [&](const std::string& command) {
        // An iteration of 2.5 s is over its second already, so it sleeps not at all and counts as
        // 2.5; two of them make the 5 below.
        if (command.find("showvminfo") != std::string::npos) clock.advance(2.5);
    };
    EXPECT_FALSE(iterate(2).ends_job());
    EXPECT_EQ(job.state.elapsed_time, 5);
    EXPECT_TRUE(clock.sleep_lengths().empty());
}

TEST_F(LoopTest, ProgressFromTheFractionDoneFileEveryIteration) {
    job.settings.fraction_done_filename = "progress";
    write_file("progress", "0.25\n");
    EXPECT_FALSE(iterate(1).ends_job());
    // Two lines, to show that the last one counts: 1.7 is read and cut to 1, not the 0.5 before
    // it.
    write_file("progress", "0.5\n1.7\n");
    EXPECT_FALSE(iterate(1).ends_job());
    EXPECT_EQ(client->reported_fractions(), (std::vector<double>{0.25, 1}));
}

TEST_F(LoopTest, PreferenceChangeAppliedOnceWithTheNewCheckpointPeriod) {
    client->requests.init_data_changed = 1;
    // The fraction shows how the period is logged: it is cut off, so 120.7 appears as 120 and not
    // as 121.
    client->init_data.checkpoint_period = 120.7;
    client->init_data.global_prefs.cpu_usage_limit = 50;
    // Three iterations for one change: the first clears the flag as it reads it, so the later ones
    // must not set the cap again.
    EXPECT_FALSE(iterate(3).ends_job());
    EXPECT_EQ(client->requests.init_data_changed.load(), 0);
    EXPECT_EQ(machine->count("controlvm fento_0123456789abcdef cpuexecutioncap 50"), 1);
    EXPECT_NE(logged().find(" Preference change detected\n"), std::string::npos);
    EXPECT_NE(logged().find(" Checkpoint Interval is now 120 seconds.\n"), std::string::npos);
}

TEST(Preferences, CapAndThrottleFromTheUsersLimits) {
    const double nan = std::nan("");
    const double inf = HUGE_VAL;
    struct CASE {
        double cpu, up, down;
        // A cap of 100 means the whole processor, and 0 kilobytes means no network limit. The
        // lower of the rates that are set counts, in units of 1024 bytes: 20480 up and 10240 down
        // give 20 and 10, so the limit is 10.
        int cap, kbytes;
    } cases[] = {
        {0, 0, 0, 100, 0},
        {50, 0, 0, 50, 0},
        {0.5, 0, 0, 1, 0},
        {75.9, 0, 10240, 75, 10},
        {100, 20480, 0, 100, 20},
        {100, 20480, 10240, 100, 10},
        {100, 5120, 10240, 100, 5},
        // A cap that is no percentage is no cap; one above the whole processor is the whole.
        {nan, 0, 0, 100, 0},
        {-20, 0, 0, 100, 0},
        {-inf, 0, 0, 100, 0},
        {250, 0, 0, 100, 0},
        {inf, 0, 0, 100, 0},
        // A rate below one kilobyte a second is the lowest VirtualBox can set, not none.
        {100, 1000, 0, 100, 1},
        {100, 0, 0.5, 100, 1},
        {100, 20480, 1, 100, 1},
        // The highest limit the kilobyte count can carry; beyond it the count would overflow.
        {100, inf, 0, 100, INT_MAX},
        {100, 3e12, 0, 100, INT_MAX},
        {100, 0, 1e300, 100, INT_MAX},
        {100, inf, 10240, 100, 10},
        // Rates that are no rates limit nothing, and leave the other one in force.
        {100, nan, 0, 100, 0},
        {100, -10240, 0, 100, 0},
        {100, -10240, 20480, 100, 20},
        {100, 20480, nan, 100, 20},
        {100, -inf, -inf, 100, 0},
    };
    for (const CASE& c : cases) {
        GLOBAL_PREFS prefs;
        prefs.cpu_usage_limit = c.cpu;
        prefs.max_bytes_sec_up = c.up;
        prefs.max_bytes_sec_down = c.down;
        PREFERENCE_LIMITS limits = preference_limits(prefs);
        EXPECT_EQ(limits.cpu_cap_percent, c.cap) << c.cpu;
        EXPECT_EQ(limits.network_limit_kbytes, c.kbytes) << c.up << " " << c.down;
    }
}

TEST_F(LoopTest, ThrottleSetOnlyForARateLimit) {
    APP_INIT_DATA aid;
    aid.global_prefs.cpu_usage_limit = 0;
    apply_preferences(aid, job.vm);
    // The cap is set even when the user has no limit, so that an earlier, lower one does not stay
    // in force.
    EXPECT_EQ(machine->count("cpuexecutioncap 100"), 1);
    EXPECT_EQ(machine->count("bandwidthctl"), 0);
    aid.global_prefs.max_bytes_sec_down = 10240;
    apply_preferences(aid, job.vm);
    // 10240 bytes a second divided by 1024 is the 10K on the command line.
    EXPECT_EQ(machine->count("--limit 10K"), 1);
}

TEST_F(LoopTest, NetworkFollowsTheClientOnlyOnChange) {
    job.vm.enable_network = true;
    client->requests.network_suspended = 1;
    EXPECT_FALSE(iterate(3).ends_job());
    // Three iterations but one command, because the controller remembers the network as suspended
    // after the first.
    EXPECT_EQ(machine->count("1 off"), 1);  // setlinkstate1 on a live machine
    client->requests.network_suspended = 0;
    EXPECT_FALSE(iterate(3).ends_job());
    EXPECT_EQ(machine->count("1 on"), 1);
}

TEST_F(LoopTest, ByteCountersReadOnlyWithADailyLimit) {
    job.vm.enable_network = true;
    machine->reply("TransmitBytes", "/Devices/E1k0/TransmitBytes <c=\"1000\"> bytes\n");
    machine->reply("ReceiveBytes", "/Devices/E1k0/ReceiveBytes <c=\"2345\"> bytes\n");
    // Long enough for two polls of the counters, so their absence shows that the missing daily
    // limit holds them back, not the countdown.
    EXPECT_FALSE(iterate(1200).ends_job());
    EXPECT_EQ(machine->count("debugvm"), 0);
    EXPECT_TRUE(client->status_reports_with_pid.empty());
    EXPECT_EQ(logged().find("Network Bytes"), std::string::npos);

    job.init_data.global_prefs.daily_xfer_limit_mb = 100;
    EXPECT_FALSE(iterate(1200).ends_job());
    EXPECT_EQ(machine->count("debugvm"), 4);                // both counters, every 600 iterations
    ASSERT_EQ(client->status_reports_with_pid.size(), 1u);  // the totals changed once
    // Both totals changed in the same poll and go out in a single report, so they are checked in
    // one entry.
    EXPECT_EQ(client->status_reports_with_pid[0].bytes_sent, 1000);
    EXPECT_EQ(client->status_reports_with_pid[0].bytes_received, 2345);
}

TEST_F(LoopTest, TriggerFilesAndCpuTimeEveryTenthIteration) {
    job.settings.trickle_trigger_files = {"result.xml"};
    std::filesystem::create_directory("shared");
    write_file("shared/result.xml", "<r/>");
    // The file is there from the start, yet the first nine iterations must leave it alone: the
    // scan is part of the work done each tenth iteration.
    EXPECT_FALSE(iterate(9).ends_job());
    EXPECT_TRUE(client->trickle_ups.empty());
    EXPECT_FALSE(iterate(1).ends_job());
    // Scanned and handed over within the same tenth iteration, since the hand-over comes after the
    // scan in the running work.
    EXPECT_EQ(client->trickle_varieties(), std::vector<std::string>{"result.xml"});
    EXPECT_FALSE(path_exists("shared/result.xml"));
}

TEST_F(LoopTest, StatusReportEvery6000Seconds) {
    // Far beyond the run below, so the job does not end; a duration is also needed for the log to
    // print the Job Duration line.
    job.settings.job_duration = 100000;
    // Iteration 6001 is the first to start with 6000 s elapsed and so the first to write a report;
    // the next would come at 12000 s.
    EXPECT_FALSE(iterate(6001).ends_job());
    std::string log = logged();
    size_t first = log.find(" Status Report: Elapsed Time: '6000.000000'\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(log.find(" Status Report: Job Duration: '100000.000000'\n"), std::string::npos);
    // The search goes on behind the first match, so a second report anywhere in the log would be
    // found.
    EXPECT_EQ(log.find(" Status Report: Elapsed Time:", first + 1), std::string::npos);
}

}  // namespace
}  // namespace vmsteward
