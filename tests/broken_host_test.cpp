// Whole jobs on a broken host: the real vmsteward in a temporary slot, driven by the client
// stand-in against the VBoxManage stand-in, while the host fails it: the slot's disk fills up,
// init_data.xml is cut short, the client floods the control channel or stops reading the
// status channel, the wall clock is set back and forward by hours.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/slot.hpp"

namespace vmsteward::scenarios {
namespace {

const std::string RUNS_ON = "log guest up\nrun 100000\n";
const std::string SHUTS_DOWN = "log guest up\nrun 20\npoweroff\n";
const std::string VM = default_vm_name();

// Every case here runs its job under libfaketime: sped up, or with its wall clock moved.
const bool CLOCKS_DECLARED = [] {
    for (const char* suite :
         {"CutInitData", "BrokenClient", "BrokenClock", "BrokenDisk", "FullDiskAtTheEnd"}) {
        declare_job_clock(suite, "*", JOB_CLOCK::libfaketime);
    }
    return true;
}();

bool faketime_missing() {
    return !testing::path_exists(VMSTEWARD_FAKETIME_LIB);
}

// The index of the first event at or after `from` whose kind is `kind` and whose details hold
// `part`; events.size() when there is none.
size_t find_event(const std::vector<EVENT>& events, size_t from, const std::string& kind,
                  const std::string& part) {
    for (size_t i = from; i < events.size(); ++i) {
        if (events[i].kind == kind && contains(events[i].details, part)) return i;
    }
    return events.size();
}

// Status reports among events[from, to).
int statuses_between(const std::vector<EVENT>& events, size_t from, size_t to) {
    int count = 0;
    for (size_t i = from; i < to && i < events.size(); ++i) count += events[i].kind == "status";
    return count;
}

// The fraction done of each status report, in order.
std::vector<double> progress_of(const std::vector<EVENT>& events) {
    std::vector<double> values;
    for (const EVENT& event : events) {
        if (event.kind == "status") values.push_back(field_of(event.details, "fraction_done"));
    }
    return values;
}

// Resident memory of a process in kB (VmRSS of /proc/PID/status); -1 when it is gone.
long resident_kilobytes(pid_t pid) {
    std::string status = testing::read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// vmsteward's process id from the client's "start: run 1 pid N:" line; 0 before it.
pid_t program_pid(const std::string& output) {
    for (const EVENT& event : events_of(output, "start")) {
        size_t at = event.details.find(" pid ");
        if (at != std::string::npos)
            return static_cast<pid_t>(std::strtol(event.details.c_str() + at + 5, nullptr, 10));
    }
    return 0;
}

// ---- init_data.xml cut short ----

// The client writes init_data.xml crash-safely, but a client killed mid-write, a full disk or
// a file copied by hand may leave it cut. vmsteward then runs standalone, as without one: the
// job still ends by itself, named as a standalone job, and no message goes to the client.
struct CUT_INIT_DATA {
    const char* name;
    std::string (*cut)(const std::string& whole);
};

void PrintTo(const CUT_INIT_DATA& row, std::ostream* out) {
    *out << row.name;
}

std::string cut_after(const std::string& whole, const std::string& part, size_t extra) {
    size_t at = whole.find(part);
    return at == std::string::npos ? whole : whole.substr(0, at + extra);
}

const CUT_INIT_DATA CUTS[] = {
    {"empty", [](const std::string&) { return std::string(); }},
    {"in_a_tag", [](const std::string& whole) { return cut_after(whole, "<minor_version>", 6); }},
    {"mid_value", [](const std::string& whole) { return cut_after(whole, "<user_name>", 14); }},
    {"between_records",
     [](const std::string& whole) { return cut_after(whole, "</project_preferences>\n", 23); }},
    {"before_the_end_tag",
     [](const std::string& whole) { return cut_after(whole, "</app_init_data>", 0); }},
};

class CutInitData : public ::testing::TestWithParam<CUT_INIT_DATA> {};

TEST_P(CutInitData, RunsStandaloneToTheJobsOwnEnd) {
    if (faketime_missing()) GTEST_SKIP() << "libfaketime missing";
    std::string whole = testing::read_file(VMSTEWARD_SAMPLE_INIT_DATA);
    ASSERT_TRUE(contains(whole, "</app_init_data>"));
    std::string cut = GetParam().cut(whole);
    ASSERT_LT(cut.size(), whole.size());
    SLOT slot;
    slot.job_file(job_with(""));
    slot.guest(SHUTS_DOWN);
    slot.write("init_data.xml", cut);
    JOB_RUN run = slot.run_alone({}, "x50", 90);
    std::string log = slot.log();
    SCOPED_TRACE("job log:\n" + log);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(slot.has("fento_finish_called"));
    EXPECT_FALSE(slot.has("fento_lockfile"));
    expect_in_order(
        log,
        {cut.empty() ? "no start tag in app init data\n" : "parse_init_data_file: no end tag\n",
         " Can't parse init data file - running in standalone mode\n",
         "Detected: Headless Mode Disabled\n", "Create VM. (fento_standalone, slot#0) \n",
         "Virtual machine exited.\n"},
        "job log");
    EXPECT_FALSE(contains(log, "Can't set up shared mem")) << "no segment is looked for";
    EXPECT_EQ(slot.registered_vms(), "");
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutInitData, ::testing::ValuesIn(CUTS),
                         [](const ::testing::TestParamInfo<CUT_INIT_DATA>& info) {
                             return std::string(info.param.name);
                         });

// ---- a client that floods the control channel ----

// For a few seconds the client puts a new control message in the channel every tick:
// suspend and resume in turn and together, re-reads, near misses of quit and abort, bytes that
// are no text, empty and full-length messages. The job survives it: no quit or abort is read
// into the garbage, the VM is paused and resumed at most once per loop iteration, and once the
// client's last word (resume) is in, the job runs on to its end.
TEST(BrokenClient, FloodOfControlMessagesIsSurvived) {
    if (faketime_missing()) GTEST_SKIP() << "libfaketime missing";
    SLOT slot;
    slot.job_file(job_with("  <job_duration>200</job_duration>\n"));
    slot.guest(RUNS_ON);
    JOB_RUN run = slot.run_client({"--show-log", "--at", "60:flood-start", "--at", "90:flood-stop"},
                                  {}, "x20", 120);
    std::string log = slot.log();
    std::vector<CALL> calls = slot.calls();
    SCOPED_TRACE("job log:\n" + log + "\n---- client:\n" + run.output);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(slot.has("fento_finish_called"));
    EXPECT_FALSE(contains(run.output, "temporary_exit:")) << "no quit was read into the flood";
    EXPECT_EQ(count_calls(calls, {"unregistervm", VM, "--delete"}), 1) << "the job's own end";

    std::vector<EVENT> events = all_events(run.output);
    size_t flood_end = find_event(events, 0, "sent", "flood of ");
    ASSERT_LT(flood_end, events.size());
    int flood = static_cast<int>(std::strtol(events[flood_end].details.c_str() + 9, nullptr, 10));
    EXPECT_GT(flood, 50) << "a message every tick";
    // The loop reads the client's flag once a second: each iteration pauses or resumes once at
    // most, and a resumed VM runs on to the end.
    int pauses = count_calls(calls, {"controlvm", VM, "pause"});
    int resumes = count_calls(calls, {"controlvm", VM, "resume"});
    EXPECT_GE(pauses, 1) << all_calls(calls);
    EXPECT_EQ(pauses, resumes) << all_calls(calls);
    EXPECT_LE(pauses, flood / 10 + 2) << all_calls(calls);
    std::vector<double> progress = progress_of(events);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0) << "the job's 200 s were used up";
}

// ---- a client that stops reading the status channel ----

struct RESIDENT_WATCH {
    long at_stop = -1, at_start = -1;
    bool stopped = false, started = false;
};

// Samples vmsteward's resident memory when the client stops reading and when it reads again.
void sample_memory(const std::string& output, pid_t, void* context) {
    auto* watch = static_cast<RESIDENT_WATCH*>(context);
    pid_t program = program_pid(output);
    if (program == 0) return;
    if (!watch->stopped && contains(output, "action: status-stop")) {
        watch->stopped = true;
        watch->at_stop = resident_kilobytes(program);
    }
    if (!watch->started && contains(output, "action: status-start")) {
        watch->started = true;
        watch->at_start = resident_kilobytes(program);
    }
}

// For a minute of job time nobody takes the status messages: each report finds the channel
// full and is dropped, the job does not block on it, keeps its memory, trickles and runs to
// its end, and the client's first report after it reads again carries fresh values.
TEST(BrokenClient, StatusChannelLeftUnreadNeitherBlocksNorGrows) {
    if (faketime_missing()) GTEST_SKIP() << "libfaketime missing";
    SLOT slot;
    slot.job_file(
        job_with("  <job_duration>200</job_duration>\n"
                 "  <trickle_trigger_file>results.xml</trickle_trigger_file>\n"));
    slot.guest("log guest up\nrun 80\nwrite results.xml <r>1</r>\nrun 100000\n");
    RESIDENT_WATCH watch;
    // The client reads the status again seventy seconds on, and not before both trickle-ups came
    // in while it was stopped: the guest's own pace, slow on a loaded machine, decides when.
    JOB_RUN run = slot.run_client({"--at", "60:status-stop", "--at", "130:status-start",
                                   "--after-trickle", "results.xml", "--after-trickle", "cpu_time"},
                                  {"--trickle", "30"}, "x20", 120, sample_memory, &watch);
    std::string log = slot.log();
    SCOPED_TRACE("job log:\n" + log + "\n---- client:\n" + run.output);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(slot.has("fento_finish_called"));

    std::vector<EVENT> events = all_events(run.output);
    size_t stop = find_event(events, 0, "action", "status-stop");
    size_t start = find_event(events, stop, "action", "status-start");
    ASSERT_LT(start, events.size());
    // The one message left in the channel when the client stopped is the first it reads again;
    // the next is the job's present state, 70 s of job time later.
    EXPECT_LE(statuses_between(events, stop + 1, start), 1) << "read while stopped";
    std::vector<double> before =
        progress_of({events.begin(), events.begin() + static_cast<std::ptrdiff_t>(stop)});
    std::vector<double> after =
        progress_of({events.begin() + static_cast<std::ptrdiff_t>(start), events.end()});
    ASSERT_FALSE(before.empty());
    ASSERT_GE(after.size(), 2u);
    EXPECT_GE(after[1] - before.back(), 50.0 / 200) << "fresh values after the pause";
    // Trickle-ups went on while the status was unread.
    EXPECT_LT(find_event(events, stop, "trickle_up", "variety=results.xml"), start);
    EXPECT_LT(find_event(events, stop, "trickle_up", "variety=cpu_time"), start);
    // Seventy seconds of dropped reports cost no memory.
    ASSERT_GT(watch.at_stop, 0);
    ASSERT_GT(watch.at_start, 0);
    EXPECT_LE(watch.at_start, watch.at_stop + 512) << "kB resident";
}

// ---- the wall clock set back and forward ----

// What the clock test does to the running job, step by step as the client's output arrives.
struct CLOCK_WATCH {
    const SLOT* slot = nullptr;
    bool set_back = false, set_forward = false, nudged = false;
    size_t statuses_at_resume = 0;
};

// An hour back once the loop has reported twice; two hours forward once the client resumed
// the job; half a minute more two reports later (short enough to pass for a slow iteration).
void move_the_clock(const std::string& output, pid_t, void* context) {
    auto* watch = static_cast<CLOCK_WATCH*>(context);
    size_t statuses = events_of(output, "status").size();
    if (!watch->set_back && statuses >= 2) {
        watch->slot->jump_clock("-3600");
        watch->set_back = true;
    }
    if (!watch->set_forward && contains(output, "sent: <resume/>")) {
        watch->slot->jump_clock("+7200");
        watch->set_forward = true;
        watch->statuses_at_resume = statuses;
    }
    if (watch->set_forward && !watch->nudged && statuses >= watch->statuses_at_resume + 2) {
        watch->slot->jump_clock("+7230");
        watch->nudged = true;
    }
}

// The wall clock goes back an hour, later forward two and then half a minute more (the
// volunteer fixes the date, NTP corrects a drift): suspend, resume and quit are still heeded within
// an iteration or two, the job's time stands still while suspended and otherwise moves one second
// per iteration, never by the jump. The job runs at the real clock's pace: only the wall clock is
// faked, the monotonic one is the machine's own, as the jump leaves it.
TEST(BrokenClock, SetBackAndForwardByHoursWhileTheJobRuns) {
    if (faketime_missing()) GTEST_SKIP() << "libfaketime missing";
    SLOT slot;
    slot.job_file(job_with("  <job_duration>1000</job_duration>\n"));
    slot.guest(RUNS_ON);
    slot.use_clock_file("+0");
    slot.set_environment("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    CLOCK_WATCH watch{&slot};
    JOB_RUN run =
        slot.run_client({"--show-log", "--at", "7:suspend", "--at", "10:resume", "--at", "13:quit"},
                        {}, "x1", 90, move_the_clock, &watch);
    std::string log = slot.log();
    std::vector<CALL> calls = slot.calls();
    SCOPED_TRACE("job log:\n" + log + "\n---- client:\n" + run.output);
    ASSERT_FALSE(run.timed_out) << "a wait went by the wall clock";
    ASSERT_TRUE(watch.set_back && watch.set_forward && watch.nudged);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(contains(run.output, "temporary_exit: delay=86400 reason= notice=no"));
    EXPECT_EQ(count_calls(calls, {"controlvm", VM, "pause"}), 1) << all_calls(calls);
    EXPECT_EQ(count_calls(calls, {"controlvm", VM, "resume"}), 1) << all_calls(calls);
    EXPECT_EQ(count_calls(calls, {"controlvm", VM, "poweroff"}), 1) << all_calls(calls);

    // The log's own clock went back an hour and then forward two.
    double started = log_line_time(log, "Preference change detected");
    double paused = log_line_time(log, "Restoring VM Process priority.");
    double powered_off = log_line_time(log, "Powering off VM.");
    EXPECT_LT(paused, started - 3000) << log;
    EXPECT_GT(powered_off, paused + 7000) << log;

    // Each request acted on within two iterations (counted in status reports, one a loop).
    std::vector<EVENT> events = all_events(run.output);
    size_t suspend = find_event(events, 0, "sent", "<suspend/>");
    size_t pause = find_event(events, suspend, "log", "Restoring VM Process priority.");
    size_t resume = find_event(events, pause, "sent", "<resume/>");
    size_t resumed = find_event(events, resume, "log", "Lowering VM Process priority.");
    size_t quit = find_event(events, resumed, "sent", "<quit/>");
    size_t off = find_event(events, quit, "log", "Powering off VM.");
    ASSERT_LT(off, events.size()) << run.output;
    EXPECT_LE(statuses_between(events, suspend, pause), 2);
    EXPECT_LE(statuses_between(events, resume, resumed), 2);
    EXPECT_LE(statuses_between(events, quit, off), 2);

    // Elapsed time (the progress of the job's 1000 s): never back, never a jump, still while
    // suspended; at least the seconds that ran.
    std::vector<double> progress = progress_of(events);
    for (size_t i = 1; i < progress.size(); ++i) {
        EXPECT_GE(progress[i], progress[i - 1]);
        // One second a report; a slow iteration on a loaded machine may count a few more.
        EXPECT_LE(progress[i] - progress[i - 1], 15.0 / 1000) << "a jump counted as job time";
    }
    std::vector<double> suspended =
        progress_of({events.begin() + static_cast<std::ptrdiff_t>(pause + 1),
                     events.begin() + static_cast<std::ptrdiff_t>(resume)});
    for (double value : suspended) EXPECT_EQ(value, suspended.front());
    ASSERT_FALSE(progress.empty());
    EXPECT_GE(progress.back() * 1000, 3);
}

// ---- a full disk in the slot ----

// Whether a process with the shim preloaded sees the full disk: /dev/full exists and the shim
// loads. (Where it cannot, the tests say so and are skipped.)
std::string full_disk_unavailable() {
    if (!testing::path_exists("/dev/full")) return "no /dev/full on this host";
    if (!testing::path_exists(VMSTEWARD_FULL_DISK_SHIM)) return "the full-disk shim was not built";
    testing::TEMPORARY_DIRECTORY directory("full-disk-probe");
    testing::write_file(directory / "trigger", "");
    std::vector<std::string> environment = testing::current_environment();
    testing::set_variable(environment, "LD_PRELOAD", VMSTEWARD_FULL_DISK_SHIM);
    testing::set_variable(environment, "VMSTEWARD_FULL_DISK_DIR", directory.path);
    testing::set_variable(environment, "VMSTEWARD_FULL_DISK_TRIGGER", directory / "trigger");
    testing::CHILD_OPTIONS options;
    options.environment = environment;
    options.deadline_seconds = 20;
    testing::CHILD_RESULT child = testing::run_child(
        {"/bin/sh", "-c", "exec dd if=/dev/zero of=\"$0\" bs=1 count=1", directory / "probe"},
        options);
    if (child.exit_status == 0 || !contains(child.output, "No space left on device")) {
        return "the shim does not reach this host's processes: " + child.output;
    }
    return "";
}

constexpr double DISK_JOB_SECONDS = 920;

// The job's time, from the client's last status report; 0 before one.
double job_seconds(const std::string& output) {
    std::vector<EVENT> statuses = events_of(output, "status");
    return statuses.empty() ? 0
                            : field_of(statuses.back().details, "fraction_done") * DISK_JOB_SECONDS;
}

struct FULL_DISK_WATCH {
    const SLOT* slot = nullptr;
    std::string trigger;
    std::string checkpoint_before;         // vbox_checkpoint.txt when the disk filled
    double filled_at = -1, freed_at = -1;  // job seconds
    bool guest_on_full_disk = false;       // the VM process has the shim too
};

// The disk fills when the guest says so (past the random offset of the first checkpoint, at
// most 599 s, so that checkpoints fall into the full time whatever the offset), and has room
// again once the guest tried to write its results and at least a minute of job time passed.
void fill_and_free_the_disk(const std::string& output, pid_t, void* context) {
    auto* watch = static_cast<FULL_DISK_WATCH*>(context);
    if (watch->filled_at < 0 && contains(output, "Guest Log: the disk fills")) {
        watch->checkpoint_before = watch->slot->read("vbox_checkpoint.txt");
        testing::write_file(watch->trigger, "");
        watch->filled_at = job_seconds(output);
        // The VM process's id comes with the first report.
        long vm_pid = std::lround(field_of(events_of(output, "status").at(0).details, "other_pid"));
        watch->guest_on_full_disk =
            contains(testing::read_file("/proc/" + std::to_string(vm_pid) + "/environ"),
                     VMSTEWARD_FULL_DISK_SHIM);
    }
    if (watch->filled_at >= 0 && watch->freed_at < 0 &&
        contains(output, "Guest Log: tried to write its results") &&
        job_seconds(output) >= watch->filled_at + 60) {
        unlink(watch->trigger.c_str());
        watch->freed_at = job_seconds(output);
    }
}

// The slot's disk fills up for a while of the job's time: the guest's writes into the shared
// folder fail, a checkpoint cannot write its state, a trickle-up cannot be written. The job
// goes on (its log, spared, says what failed), the checkpoint file keeps its last whole line,
// the client is told of no checkpoint and no trickle-up that is not on the disk, and once
// there is room again the job checkpoints, trickles and ends as usual.
TEST(BrokenDisk, FullForAWhileThenFreedAgain) {
    if (faketime_missing()) GTEST_SKIP() << "libfaketime missing";
    std::string unavailable = full_disk_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    SLOT slot;
    slot.job_file(
        job_with("  <job_duration>920</job_duration>\n"
                 "  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n"
                 "  <trickle_trigger_file>results.xml</trickle_trigger_file>\n"));
    // The guest writes its results while the disk is full. (Its time lags the job's: the VM
    // stands still while snapshots are taken.)
    slot.guest(
        "log guest up\nrun 600\nlog the disk fills\nrun 40\n"
        "write results.xml <r>lost</r>\nlog tried to write its results\nrun 100000\n");
    FULL_DISK_WATCH watch{&slot, slot.parent() + "/disk-full"};
    slot.preload(VMSTEWARD_FULL_DISK_SHIM);
    slot.set_environment("VMSTEWARD_FULL_DISK_DIR", slot.path());
    slot.set_environment("VMSTEWARD_FULL_DISK_TRIGGER", watch.trigger);
    // The logs are spared, so that the test sees what the job and the guest said (vmsteward
    // echoes the guest's lines from its copy of VBox.log), and so is the machine's folder: the
    // stand-in keeps the running VM's state there, where real VirtualBox holds it in memory.
    slot.set_environment("VMSTEWARD_FULL_DISK_SPARE", "stderr.txt:VBox.log:" + VM);
    // Periodic trickle-ups: at least one falls into the full time.
    JOB_RUN run = slot.run_client({"--show-log", "--checkpoint-period", "20"}, {"--trickle", "45"},
                                  "x50", 150, fill_and_free_the_disk, &watch);
    std::string log = slot.log();
    SCOPED_TRACE("job log:\n" + log + "\n---- client:\n" + run.output);
    ASSERT_FALSE(run.timed_out);
    ASSERT_GT(watch.freed_at, watch.filled_at);
    EXPECT_TRUE(watch.guest_on_full_disk) << "the guest's writes were not on the full disk";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(slot.has("fento_finish_called"));

    // What failed while the disk was full, each with its message.
    std::string full_part = log.substr(log.find("Guest Log: the disk fills"));
    EXPECT_TRUE(
        contains(full_part, "ERROR: can't write the checkpoint state file: fwrite() failed\n"));
    EXPECT_TRUE(contains(full_part, "Sending Trickle-Up Event failed (-103).\n"));
    EXPECT_TRUE(contains(full_part, "cannot write 'results.xml'")) << "the guest's write failed";
    // The client got no trickle-up that failed: neither the guest's lost results nor a
    // periodic one of the full time; the first one after it arrived.
    bool sent_after = false;
    for (const EVENT& event : events_of(run.output, "trickle_up")) {
        EXPECT_FALSE(contains(event.details, "lost")) << "the guest's failed write was sent";
        const std::string periodic = "message=<cpu_time>";
        size_t at = event.details.find(periodic);
        if (at == std::string::npos) continue;
        double seconds = std::strtod(event.details.c_str() + at + periodic.size(), nullptr);
        EXPECT_FALSE(seconds > watch.filled_at + 5 && seconds < watch.freed_at - 5)
            << "a trickle-up that failed was sent: " << event.details;
        sent_after = sent_after || seconds > watch.freed_at;
    }
    EXPECT_TRUE(sent_after) << "no trickle-up once there was room again";
    // The checkpoint file held its last whole line throughout and moved on once freed.
    EXPECT_EQ(std::count(watch.checkpoint_before.begin(), watch.checkpoint_before.end(), '\n'), 1)
        << watch.checkpoint_before;
    std::string state = slot.read("vbox_checkpoint.txt");
    EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 1) << state;
    EXPECT_GT(std::strtod(state.c_str(), nullptr), watch.freed_at)
        << "a checkpoint after the disk was freed";
    // The status reports' checkpoint time never named a checkpoint that is not on the disk.
    for (const EVENT& event : events_of(run.output, "status")) {
        double mark = field_of(event.details, "checkpoint_cpu_time");
        EXPECT_FALSE(mark > watch.filled_at + 5 && mark < watch.freed_at - 5)
            << "a checkpoint reported while the disk was full: " << event.details;
    }
}

// The disk fills once the loop runs, and the client then asks the job to quit: the request to
// be run again cannot be written. No cut request is left (the client sees a program that ended
// without finishing, and starts it again as after a crash), the VM is left for that next run,
// and the slot lock is released. With the log spared it names the failure; with the log on
// the full disk too, what it holds is whole lines.
struct FULL_AT_THE_END {
    const char* name;
    bool log_spared;
};

void PrintTo(const FULL_AT_THE_END& row, std::ostream* out) {
    *out << row.name;
}

class FullDiskAtTheEnd : public ::testing::TestWithParam<FULL_AT_THE_END> {};

void fill_when_running(const std::string& output, pid_t, void* context) {
    auto* trigger = static_cast<std::string*>(context);
    if (!trigger->empty() && events_of(output, "status").size() >= 3) {
        testing::write_file(*trigger, "");
        trigger->clear();
    }
}

TEST_P(FullDiskAtTheEnd, TemporaryExitLeavesNoCutRequest) {
    if (faketime_missing()) GTEST_SKIP() << "libfaketime missing";
    std::string unavailable = full_disk_unavailable();
    if (!unavailable.empty()) GTEST_SKIP() << unavailable;
    SLOT slot;
    slot.job_file(job_with(""));
    slot.guest(RUNS_ON);
    std::string trigger = slot.parent() + "/disk-full";
    slot.preload(VMSTEWARD_FULL_DISK_SHIM);
    slot.set_environment("VMSTEWARD_FULL_DISK_DIR", slot.path());
    slot.set_environment("VMSTEWARD_FULL_DISK_TRIGGER", trigger);
    if (GetParam().log_spared) slot.set_environment("VMSTEWARD_FULL_DISK_SPARE", "stderr.txt");
    std::string pending = trigger;
    JOB_RUN run = slot.run_client({"--at", "100:quit"}, {}, "x50", 90, fill_when_running, &pending);
    std::string log = slot.log();
    SCOPED_TRACE("job log:\n" + log + "\n---- client:\n" + run.output);
    ASSERT_FALSE(run.timed_out);
    ASSERT_TRUE(pending.empty()) << "the disk never filled";
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_FALSE(slot.has("fento_temporary_exit"));
    EXPECT_FALSE(slot.has("fento_finish_called"));
    EXPECT_FALSE(slot.has("fento_lockfile"));
    EXPECT_TRUE(contains(run.output, "ended without finishing")) << run.output;
    EXPECT_TRUE(has_call(slot.calls(), {"controlvm", VM, "poweroff"}));
    EXPECT_FALSE(has_call(slot.calls(), {"unregistervm"})) << "kept for the next run";
    if (GetParam().log_spared) {
        EXPECT_TRUE(contains(log, "ERROR: can't write the temporary exit file: fwrite() failed\n"));
    } else {
        EXPECT_FALSE(contains(log, "Powering off VM.")) << "the log was written on a full disk";
        EXPECT_TRUE(log.empty() || log.back() == '\n') << "a cut line";
    }
}

const FULL_AT_THE_END AT_THE_END[] = {{"log_spared", true}, {"log_full_too", false}};

INSTANTIATE_TEST_SUITE_P(Logs, FullDiskAtTheEnd, ::testing::ValuesIn(AT_THE_END),
                         [](const ::testing::TestParamInfo<FULL_AT_THE_END>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vmsteward::scenarios
