// The session report drawn from a hand-fed record: what each kind of event puts on the page,
// that nothing from the program reaches the page unescaped, and that a long session stays
// bounded.
#include "tools/fento_client/session_report.hpp"

#include <gtest/gtest.h>

#include "lib/files.hpp"
#include "testing/test_support.hpp"
#include "tools/fento_client/init_data_writer.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vmsteward {
namespace {

// The wall-clock second at which the test sessions begin. Times are fed as T0 plus an offset and
// are expected back as the offset alone, so a record that forgot to subtract its start would show
// up at once: an event at T0 + 30 has to be drawn at 30.0.
constexpr double T0 = 1000000;
// The stamp, process number and blank that make a line one of vmsteward's own. Lines are placed by
// the time handed to log_line, not by this stamp: many lines below share the same stamp and still
// have to land at different places on the axis.
const std::string PREFIX = "2026-12-22 08:40:06 (4711): ";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The search goes on one character after the last hit, not after the whole match, so overlapping
// matches count too: "aa" is found twice in "aaa".
size_t placed_count(const std::string& page, const std::string& part) {
    size_t count = 0;
    for (size_t at = page.find(part); at != std::string::npos; at = page.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A finished run: start-up, a checkpoint, a trickle-up, an address and fento_finish(0).
SESSION_RECORD finished_session() {
    SESSION_RECORD record(T0);
    record.event(T0 + 0.1, "start", "run 1 pid 4711: 'vmsteward'");
    record.log_line(T0 + 5, PREFIX + "Starting VM.");
    // Opens the "starting" state at 5.0, which the state change at 8.0 replaces with "running".
    // The page has to draw both as separate stretches.
    record.log_line(T0 + 8,
                    PREFIX + "VM state change detected. (old = 'poweroff', new = 'running')");
    record.log_line(T0 + 9, PREFIX + "Guest Log: sample: working");
    // The numbers come in exponent form, while the page is checked for "7.5" and "1.0000", so they
    // have to be read as numbers and printed anew; copying the text would fail.
    record.event(T0 + 10, "status",
                 "current_cpu_time=2.000000e+00 checkpoint_cpu_time=0.000000e+00 "
                 "fraction_done=2.500000e-01 other_pid=4712");
    record.event(T0 + 12, "web_graphics_url", "http://localhost:50123");
    record.event(T0 + 13, "remote_desktop_addr", "localhost:50124");
    record.event(T0 + 20, "trickle_up", "variety=progress message=<a>1</a>");
    // The snapshot is drawn from this line at 30.0, while the checkpoint mark belongs to the
    // completion line at 33.0. A snapshot that has only begun is therefore not yet a checkpoint.
    record.log_line(T0 + 30, PREFIX + "Creating new snapshot for VM.");
    record.log_line(T0 + 33, PREFIX + "Checkpoint completed.");
    record.event(T0 + 40, "status",
                 "current_cpu_time=7.500000e+00 checkpoint_cpu_time=3.300000e+01 "
                 "fraction_done=1.000000e+00 other_pid=4712");
    record.log_line(T0 + 44, PREFIX + "Virtual machine exited.");
    // This line has a time without a date, unlike PREFIX, and still has to be recognised. It sets
    // the finish mark at 45.0, two seconds before the exit event, and must not become "what
    // vmsteward said last": that stays "Virtual machine exited."
    record.log_line(T0 + 45, "08:40:45 (4711): called fento_finish(0)");
    record.event(T0 + 47, "exit", "run 1: exit status 0 after 46.9 s");
    record.event(T0 + 47, "job ended", "exit status 0; fento_finish_called present; runs 1");
    // The session ends a little after its last event, so its length comes from this call and not
    // from the event at 47.
    record.end(T0 + 47.1);
    return record;
}

TEST(SessionReport, FinishedSessionHoldsItsMarksAndValues) {
    SESSION_RECORD record = finished_session();
    REPORT_SETTINGS settings;
    settings.slot = "/slot";
    settings.finish_called = true;
    settings.job_file_found = true;
    settings.job_file = "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n";
    std::string page = render_session_report(record, settings);

    // Each part stops after the attributes that matter, so coordinates and styling can change
    // without breaking the test. The order of class and data-at, and the single decimal of the
    // time, are fixed by it.
    for (const std::string& part : std::vector<std::string>{
             "<rect class=\"run finished\" data-at=\"0.1\"",
             "<rect class=\"vm starting\" data-at=\"5.0\"",
             "<rect class=\"vm running\" data-at=\"8.0\"",
             "<rect class=\"snapshot\" data-at=\"30.0\"",
             "<g class=\"mark checkpoint\" data-at=\"33.0\"",
             "<g class=\"mark trickle_up\" data-at=\"20.0\"",
             "<a href=\"http://localhost:50123\"><g class=\"mark web_graphics_url\"",
             "<a href=\"rdp://localhost:50124\"><g class=\"mark remote_desktop_addr\"",
             "<g class=\"mark finish\" data-at=\"45.0\"",
             "<path class=\"curve fraction\" data-last=\"1\"",
             "<path class=\"curve cpu\" data-last=\"7.5\"",
             "<tr data-key=\"exit_status\"><th>exit status</th><td>exit status 0</td>",
             "<tr data-key=\"finish_called\"><th>fento_finish_called</th><td>present</td>",
             ("<tr data-key=\"last_line\"><th>what vmsteward said last</th><td>Virtual machine "
              "exited.</td>"),
             "<tr data-key=\"fraction_done\"><th>fraction done</th><td>1.0000</td>",
             "Guest Log: sample: working",
             "&lt;os_name&gt;Linux26&lt;/os_name&gt;",
             "The job finished",
         }) {
        // A missing part does not stop the loop, so one run of the test names all the parts that
        // are absent.
        EXPECT_TRUE(contains(page, part)) << part << "\n" << page;
    }
}

// Run 1 leaves through a temporary exit and run 2 is killed, so one page holds two kinds of run
// and the wait between them, from 30.0 to 38.6. Neither run calls fento_finish.
TEST(SessionReport, TemporaryExitsRestartsAndClientRequests) {
    SESSION_RECORD record(T0);
    record.event(T0, "start", "run 1 pid 1: 'p'");
    record.event(T0 + 5, "status", "current_cpu_time=1 fraction_done=0.2");
    record.event(T0 + 10, "action", "suspend (schedule)");
    record.event(T0 + 20, "action", "resume (key)");
    record.event(T0 + 25, "action", "network-suspend (schedule)");
    record.log_line(T0 + 29, PREFIX + "ERROR: VM task failed to pause, rescheduling task.");
    record.event(T0 + 30, "exit", "run 1: exit status 0 after 30.0 s");
    record.event(T0 + 30, "temporary_exit", "delay=86400 reason=later notice=no");
    record.event(T0 + 30, "restart", "in 8.64 s (delay 86400 s)");
    record.event(T0 + 38.6, "start", "run 2 pid 2: 'p'");
    record.event(T0 + 40, "status", "current_cpu_time=2 fraction_done=0.3");
    record.event(T0 + 45, "status", "current_cpu_time=3 fraction_done=0.4");
    record.event(T0 + 50, "exit", "run 2: killed by signal 9 after 11.4 s");
    record.event(T0 + 50, "note", "run 2 ended without finishing (no fento_finish_called, ...)");
    record.end(T0 + 50);
    std::string page = render_session_report(record, {});

    for (const std::string& part : std::vector<std::string>{
             "<rect class=\"run temporary\" data-at=\"0.0\"",
             "<rect class=\"wait\" data-at=\"30.0\"",
             "<rect class=\"run unfinished\" data-at=\"38.6\"",
             "<rect class=\"client suspended\" data-at=\"10.0\"",
             "<rect class=\"client network\" data-at=\"25.0\"",
             "<g class=\"mark action suspend\" data-at=\"10.0\"",
             "<g class=\"mark temporary_exit\" data-at=\"30.0\"",
             "<g class=\"mark log_error\" data-at=\"29.0\"",
             "killed by signal 9 (ended without finishing)",
             "The program ended without finishing (killed by signal 9)",
         }) {
        EXPECT_TRUE(contains(page, part)) << part << "\n" << page;
    }
    // The curve starts afresh with the second run's first status.
    size_t curve = page.find("<path class=\"curve fraction\"");
    // Has to stop the test when the curve is missing, because substr would throw on a start
    // position of npos.
    ASSERT_NE(curve, std::string::npos);
    // Cuts out the single path element. The counts below look at the whole tag, attributes
    // included, so they hold only while no attribute outside the path data contains a capital M or
    // L.
    std::string path = page.substr(curve, page.find("/>", curve) - curve);
    // Each M lifts the pen and each L draws on. Run 1 sent one status and run 2 sent two, so the
    // path is M for run 1, then M and L for run 2. A line joining the runs would give one M and
    // two L.
    EXPECT_EQ(std::count(path.begin(), path.end(), 'M'), 2) << path;
    EXPECT_EQ(std::count(path.begin(), path.end(), 'L'), 1) << path;
    ASSERT_EQ(record.runs().size(), 2u);
    EXPECT_EQ(record.runs()[0].last_lines.back(),
              PREFIX + "ERROR: VM task failed to pause, rescheduling task.");
    // The exit at 30 plus the 8.64 s wait. T0 + 30 is a whole number that a double holds exactly,
    // so subtracting the start loses nothing and the strict comparison can be used.
    EXPECT_DOUBLE_EQ(record.runs()[0].restart_at, 38.64);
}

// A session replayed from what the client stand-in saw: "[  14.0] kind: details" is one of its
// event lines, "@6.0" sets the time at which the log lines that follow were read, and every
// other line is a line of vmsteward's stderr.txt.
SESSION_RECORD replayed(const std::string& fixture) {
    // The time in `now` carries over from line to line: an event line sets it just as an "@" line
    // does, and log lines take whichever came last. Fixtures therefore have to be written in time
    // order.
    SESSION_RECORD record(T0);
    double now = 0;
    size_t from = 0;
    while (from < fixture.size()) {
        size_t end = fixture.find('\n', from);
        // A last line without a newline is still taken whole; `from` then passes the end of the
        // text and the loop stops. Empty lines are not skipped but reach log_line, as the blank
        // line after a failed command's output does.
        if (end == std::string::npos) end = fixture.size();
        std::string line = fixture.substr(from, end - from);
        from = end + 1;
        if (line.rfind('@', 0) == 0) {
            now = std::stod(line.substr(1));
        } else if (line.rfind('[', 0) == 0 && line.find("] ") != std::string::npos) {
            // The kind ends at the first ": " after the bracket and later ones stay in the
            // details: "[     14.0] exit: run 1: exit status 108" gives 14.0, "exit" and "run 1:
            // exit status 108". An event line in a fixture has to contain that ": ". The padding
            // before the number is no trouble, since stod skips leading blanks.
            size_t close = line.find("] ");
            size_t colon = line.find(": ", close);
            now = std::stod(line.substr(1, close - 1));
            record.event(T0 + now, line.substr(close + 2, colon - close - 2),
                         line.substr(colon + 2));
        } else {
            record.log_line(T0 + now, line);
        }
    }
    // The session ends at the last time the fixture named, so cutting a fixture short also
    // shortens the session.
    record.end(T0 + now);
    return record;
}

// Captured from vmsteward against the VBoxManage stand-in: startvm fails with VERR_SVM_DISABLED
// (set-up lines between start and the failure left out).
const char* const FAILED_START = R"([      0.0] start: run 1 pid 24782: '/build/driver/vmsteward'
@0.1
2027-01-03 03:19:22 (24782): vmsteward (7.5.26099): starting
2027-01-03 03:19:22 (24782): Create VM. (fento_a7933176480705e0, slot#0) 
@5.2
2027-01-03 03:19:27 (24782): Enabling network access for VM.
2027-01-03 03:19:27 (24782): WARNING: Stale VirtualBox VM Log used.
2027-01-03 03:19:27 (24782): WARNING: Stale VirtualBox VM Log Not Found.
2027-01-03 03:19:27 (24782): Starting VM.
@5.5
2027-01-03 03:19:27 (24782): Error in start VM for VM: -2147467259
Command:
VBoxManage -q startvm "fento_a7933176480705e0" --type headless
Output:
Waiting for VM "fento_a7933176480705e0" to power on...
VBoxManage: error: AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)
VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole

2027-01-03 03:19:27 (24782): VM failed to start.
2027-01-03 03:19:27 (24782): Powering off VM.
2027-01-03 03:19:27 (24782): Deregistering VM.
@6.4
2027-01-03 03:19:28 (24782): Removing network bandwidth throttle group from VM.
2027-01-03 03:19:28 (24782): Removing storage controller(s) from VM.
2027-01-03 03:19:28 (24782): Removing VM from VirtualBox.
2027-01-03 03:19:28 (24782): Removing virtual disk drive from VirtualBox.
@13.9
2027-01-03 03:19:33 (24782):
   NOTE: FENTO has detected that your computer's processor supports hardware acceleration for
    virtual machines but the hypervisor failed to successfully launch with this feature enabled.
    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED
03:19:33 (24782): called fento_finish(-148)
[     14.0] exit: run 1: exit status 108 after 14.0 s
[     14.0] note: run 1 ended without finishing (no fento_finish_called, no fento_temporary_exit)
[     14.0] job ended: exit status 108; fento_finish_called absent; runs 1; elapsed 14.0 s
)";

// The first start fails with VERR_VMX_IN_VMX_ROOT_MODE, vmsteward asks to be run again, and
// the second run finishes.
const std::string RETRIED_FIRST_RUN =
    R"([      0.0] start: run 1 pid 14729: '/build/driver/vmsteward'
@5.8
2027-01-03 03:18:56 (14729): WARNING: Stale VirtualBox VM Log used.
2027-01-03 03:18:56 (14729): Starting VM.
@6.3
2027-01-03 03:18:57 (14729): Error in start VM for VM: -2147467259
Command:
VBoxManage -q startvm "fento_a7933176480705e0" --type headless
Output:
Waiting for VM "fento_a7933176480705e0" to power on...
VBoxManage: error: VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE)
VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component ConsoleWrap, interface IConsole

2027-01-03 03:18:57 (14729): VM failed to start.
@11.1
2027-01-03 03:19:02 (14729):
   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware acceleration
    for virtual machines feature in exclusive mode.
[     11.2] exit: run 1: exit status 0 after 11.1 s
[     11.2] temporary_exit: delay=86400 reason=Forign VM Hypervisor locked hardware acceleration features. notice=no
)";
// Kept apart from the first run so that the first run alone can stand for a session that stops
// while the retry is pending. It makes sense only appended to that text: its first line tells of
// the restart after run 1, due at 11.2 + 8.64 = 19.84 s. The stale-log warning after "Virtual
// machine exited." must not become the last word.
const std::string RETRIED_SECOND_RUN = R"([     11.2] restart: in 8.64 s (delay 86400 s)
[     19.8] start: run 2 pid 14858: '/build/driver/vmsteward'
@20.0
2027-01-03 03:19:11 (14858): NOTE: VM was registered by a run that never saved its state; creating it again.
2027-01-03 03:19:11 (14858): Deregistering VM.
@28.1
2027-01-03 03:19:19 (14858): Successfully started VM. (PID = '14901')
2027-01-03 03:19:19 (14858): VM state change detected. (old = 'poweroff', new = 'running')
@88.4
2027-01-03 03:20:19 (14858): VM is no longer is a running state. It is in 'poweroff'.
2027-01-03 03:20:19 (14858): Powering off VM.
2027-01-03 03:20:20 (14858): Removing VM from VirtualBox.
@96.1
2027-01-03 03:20:27 (14858): Virtual machine exited.
2027-01-03 03:20:27 (14858): WARNING: Stale VirtualBox VM Log used.
03:20:27 (14858): called fento_finish(0)
[     97.2] exit: run 2: exit status 0 after 77.3 s
[     97.2] job ended: exit status 0; fento_finish_called present; runs 2; elapsed 97.1 s
)";

// The client asks a running job to quit after its checkpoints.
const std::string QUIT_BEGINS = R"([      0.0] start: run 1 pid 14732: '/build/driver/vmsteward'
@7.3
2027-01-03 03:18:58 (14732): Guest Log: guest up
2027-01-03 03:18:58 (14732): VM state change detected. (old = 'poweroff', new = 'running')
2027-01-03 03:18:58 (14732): Checkpoint Interval is now 20 seconds.
)";
// Its own piece, so that the same quit can be replayed with and without a checkpoint. The
// completion at 687.0 s is the 0:11:27 the headline names as the point to resume from; the
// snapshot's begin at 686.1 is not.
const std::string QUIT_CHECKPOINT = R"(@686.1
2027-01-03 03:30:17 (14732): Creating new snapshot for VM.
2027-01-03 03:30:17 (14732): Restoring VM Process priority.
2027-01-03 03:30:17 (14732): Lowering VM Process priority.
@687.0
2027-01-03 03:30:18 (14732): Deleting stale snapshot.
2027-01-03 03:30:18 (14732): Checkpoint completed.
)";
// The exit has status 0 and is followed by a temporary exit, just as in a retry. Only the quit
// request at 700.1 s tells the two apart, and the headline has to follow the request. All the log
// lines here count as tear-down, so the last word stays the one said before the quit.
const std::string QUIT_ENDS = R"([    700.1] action: quit (schedule)
[    700.1] sent: <quit/>
@700.5
2027-01-03 03:30:31 (14732): Restoring VM Process priority.
2027-01-03 03:30:31 (14732): Powering off VM.
2027-01-03 03:30:31 (14732): Status Report: virtualbox/vboxheadless is no longer running.
2027-01-03 03:30:31 (14732): Successfully powered off VM.
[    700.6] exit: run 1: exit status 0 after 700.6 s
[    700.6] temporary_exit: delay=86400 reason= notice=no
[    700.6] restart: no: the program was asked to quit
)";

TEST(SessionReport, HeadlineLeadsWithTheCause) {
    // How the cause is put together from the logged block: the command, the code in decimal and as
    // 32-bit hexadecimal (-2147467259 + 4294967296 = 2147500037 = 0x80004005), then the error
    // text. The "Waiting for VM" line, the "VBoxManage: error:" lead and the "Details:" line are
    // left out.
    const std::string startvm =
        "VBoxManage -q startvm \"fento_a7933176480705e0\" --type headless failed with code "
        "-2147467259 (0x80004005): ";
    const std::string root_mode =
        startvm +
        "VirtualBox can't operate in VMX root mode. Please disable the KVM kernel extension, "
        "recompile your kernel and reboot (VERR_VMX_IN_VMX_ROOT_MODE).";
    struct CASE {
        const char* name;
        std::string fixture;
        // Given by hand, because replaying text leaves no file in a slot. It is false for the
        // failed start even though that log says fento_finish was called: the call and the file
        // are separate facts.
        bool finish_called;
        std::string headline;
        std::string last_word;  // of the last run
    };
    // Times in the headlines are cut to whole seconds, not rounded: the failure at 5.5 s reads
    // 0:00:05, and the quit at 700.1 s reads 0:11:40. The cases cover a job that failed, one that
    // recovered, one still waiting for its retry, and a quit with and without a checkpoint.
    const CASE cases[] = {
        {"failed start", FAILED_START, false,
         "The job failed at 0:00:05: " + startvm +
             "AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED).",
         "NOTE: FENTO has detected that your computer's processor supports hardware "
         "acceleration for virtual machines but the hypervisor failed to successfully launch "
         "with this feature enabled. Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED"},
        {"retried, then finished", RETRIED_FIRST_RUN + RETRIED_SECOND_RUN, true,
         "The job finished in run 2. Run 1 failed first, at 0:00:06, and was run again: " +
             root_mode,
         "Virtual machine exited."},
        {"retried, not yet run again", RETRIED_FIRST_RUN, false,
         "The job is to be retried after a failure at 0:00:06: " + root_mode +
             " vmsteward asked to be run again later (a temporary exit: "
             "delay=86400 reason=Forign VM Hypervisor locked hardware acceleration features. "
             "notice=no).",
         "NOTE: VirtualBox hypervisor reports that another hypervisor has locked the hardware "
         "acceleration for virtual machines feature in exclusive mode."},
        {"quit after a checkpoint", QUIT_BEGINS + QUIT_CHECKPOINT + QUIT_ENDS, false,
         "The client asked the program to quit at 0:11:40. The job will resume from its "
         "checkpoint of 0:11:27 when the client restarts it.",
         "Checkpoint completed."},
        {"quit before any checkpoint", QUIT_BEGINS + QUIT_ENDS, false,
         "The client asked the program to quit at 0:11:40. No checkpoint was taken: the job "
         "will start again from the beginning when the client restarts it.",
         "Checkpoint Interval is now 20 seconds."},
    };
    for (const CASE& c : cases) {
        SESSION_RECORD record = replayed(c.fixture);
        REPORT_SETTINGS settings;
        settings.finish_called = c.finish_called;
        EXPECT_EQ(report_headline(record, settings), c.headline) << c.name;
        // back() on an empty vector is undefined, so the test has to stop here if the replay
        // produced no run.
        ASSERT_FALSE(record.runs().empty()) << c.name;
        EXPECT_EQ(record.runs().back().last_word, c.last_word) << c.name;
        std::string page = render_session_report(record, settings);
        // The headlines with a command in them hold double quotes, and one cause has an
        // apostrophe, so the page can only match the escaped form.
        EXPECT_TRUE(contains(page, "<p id=\"summary\">" + xml_escape(c.headline) + "</p>"))
            << c.name;
        // Looks at earlier runs as well as the last one. In the failed start the tear-down lines
        // stand between the error and the closing note, so a plain copy of the last twelve lines
        // would bring them in.
        for (const PROGRAM_RUN& run : record.runs()) {
            for (const std::string& line : run.last_lines) {
                EXPECT_FALSE(contains(line, "Stale VirtualBox") || contains(line, "Removing ") ||
                             contains(line, "Powering off"))
                    << c.name << ": the tear-down shown as the end: " << line;
            }
        }
    }
}

// The program did call fento_finish, but with -148, so neither the run nor the mark may look like
// success. Exit status 108 is the same number seen through the eight bits an exit status keeps:
// 256 - 148 = 108.
TEST(SessionReport, AFailedRunIsDrawnAsFailed) {
    SESSION_RECORD record = replayed(FAILED_START);
    REPORT_SETTINGS settings;
    std::string page = render_session_report(record, settings);
    for (const std::string& part : std::vector<std::string>{
             "<rect class=\"run failed\" data-at=\"0.0\"",
             "<g class=\"mark finish_failed\" data-at=\"13.9\"",
             "<g class=\"mark command_error\" data-at=\"5.5\"",
             "<g class=\"mark network_enable\" data-at=\"5.2\"",
             ("<p id=\"consequence\">vmsteward called fento_finish(-148) and ended with exit "
              "status 108; no fento_finish_called.</p>"),
             ("<pre id=\"failure\">2027-01-03 03:19:27 (24782): Error in start VM for VM: "
              "-2147467259\nCommand:\n"),
         }) {
        EXPECT_TRUE(contains(page, part)) << part << "\n" << page;
    }
    // The closing quote after "finish" matters: without it the search would also hit "mark
    // finish_failed", which this page must have.
    EXPECT_FALSE(contains(page, "class=\"mark finish\"")) << "a green finish mark";
    EXPECT_FALSE(contains(page, "class=\"run finished\""));
}

// vmsteward's own time-stamped lines say what failed; the guest's words, the body of a note and
// a dumped VM log do not, whatever they hold.
TEST(SessionReport, OnlyVmstewardsOwnLinesMakeAFailure) {
    SESSION_RECORD record(T0);
    record.event(T0, "start", "run 1 pid 4711: 'p'");
    // Near misses, each wrong in one way: the guest speaking behind a genuine prefix, a dumped log
    // with its own clock in front, a character where the blank should be, an indented note line.
    // The last line is genuine but no error; its mark at 1.0 shows that own lines are still read
    // after the forged ones.
    for (const char* line : {
             "2026-12-22 08:40:06 (4711): Guest Log: ERROR: forged by the guest",
             "00:00:01.000000 Guest Log: 2026-12-22 08:40:06 (4711): ERROR: forged in VBox.log",
             "00:00:01.000000 Guest Log: (1): ERROR: Premature Shutdown",
             "2026-12-22 08:40:06 (4711):x ERROR: no blank after the prefix",
             "    ERROR: inside a note",
             "2026-12-22 08:40:07 (4711): Disabling network access for VM.",
         }) {
        record.log_line(T0 + 1, line);
    }
    record.log_line(T0 + 2, PREFIX + "ERROR: VM task failed to pause, rescheduling task.");
    record.event(T0 + 3, "exit", "run 1: exit status 0 after 3.0 s");
    record.event(T0 + 3, "temporary_exit", "delay=86400 reason=later notice=no");
    ASSERT_EQ(record.runs().size(), 1u);
    // A run keeps its first failure, so a time of 2 and not 1 proves that no earlier line was
    // taken for one.
    EXPECT_DOUBLE_EQ(record.runs()[0].failure.at, 2);
    EXPECT_EQ(record.runs()[0].failure.cause, "ERROR: VM task failed to pause, rescheduling task.");
    std::string page = render_session_report(record, {});
    EXPECT_TRUE(contains(page, "<g class=\"mark network_disable\" data-at=\"1.0\""));
    // The genuine error gives the one mark. A forged line that was drawn without being recorded as
    // the failure would be caught here.
    EXPECT_EQ(placed_count(page, "<g class=\"mark log_error\""), 1u) << page;
}

TEST(SessionReport, TimeTicksAndAxisTops) {
    struct TICKS {
        double duration;
        std::vector<double> ticks;
    };
    // The limit of six intervals decides each step. For 97.2 s, 15 s steps would give 6.48
    // intervals, so 30 s is used; for 700.6 s, one minute gives 11.7 and two minutes 5.8. Exactly
    // three hours still fits six half hours, but five seconds more forces whole hours. Past the
    // listed steps come whole days: 20 days need steps of four.
    const TICKS tick_cases[] = {
        {0, {0}},
        {1, {0, 1}},
        {14.3, {0, 5, 10}},
        {97.2, {0, 30, 60, 90}},
        {700.6, {0, 120, 240, 360, 480, 600}},
        {3599, {0, 600, 1200, 1800, 2400, 3000}},
        {3 * 3600, {0, 1800, 3600, 5400, 7200, 9000, 10800}},
        {3 * 3600 + 5, {0, 3600, 7200, 10800}},
        {86400 * 3, {0, 43200, 86400, 129600, 172800, 216000, 259200}},
        {86400 * 20, {0, 4 * 86400, 8 * 86400, 12 * 86400, 16 * 86400, 20 * 86400}},
    };
    for (const TICKS& c : tick_cases) {
        // Exact comparison of doubles works because the steps are whole seconds, and so are all
        // their multiples.
        EXPECT_EQ(time_ticks(c.duration), c.ticks) << c.duration;
    }
    struct TOP {
        double maximum, top;
    };
    // A value already on a step stays there (1, 100, 250), and one just above moves to the next
    // (100.5 to 200, 251 to 500). There is no step at 7.5, so 7.5 goes to 10. Zero and negative
    // maxima give 1, which keeps the axis from having no height.
    const TOP top_cases[] = {
        {0, 1},       {-3, 1},    {0.23, 0.25}, {0.3, 0.5},   {1, 1},
        {7.4, 10},    {7.5, 10},  {12, 20},     {21, 25},     {100, 100},
        {100.5, 200}, {250, 250}, {251, 500},   {86400, 1e5}, {1e-3, 1e-3},
    };
    for (const TOP& c : top_cases) {
        double top = axis_top(c.maximum);
        // Powers of ten below one have no exact binary form, so the value may be off by a tiny
        // share of itself. The next check allows no such slack downwards: a top even slightly
        // below the maximum would let the curve leave the chart.
        EXPECT_NEAR(top, c.top, c.top * 1e-9) << c.maximum;
        EXPECT_GE(top, c.maximum) << "the axis top is below the curve's " << c.maximum;
    }
}

TEST(SessionReport, EachSessionKeepsItsReport) {
    testing::TEMPORARY_DIRECTORY directory("reports");
    const std::string path = directory / "report.html";
    std::vector<std::string> kept;
    EXPECT_EQ(keep_earlier_report(path, kept), 0) << "nothing to keep yet";
    EXPECT_TRUE(kept.empty());
    // The order a session needs: keep the old report, then write the new one. The first pass finds
    // nothing to keep, the second moves "first" to report_1.html, and the third moves "second" to
    // report_2.html, leaving "third" in place.
    for (const char* session : {"first", "second", "third"}) {
        ASSERT_EQ(keep_earlier_report(path, kept), 0);
        ASSERT_EQ(replace_file(path.c_str(), session), 0);
    }
    // The same vector went through every call, so the list has to be rebuilt each time; appending
    // would show report_1.html twice.
    EXPECT_EQ(kept, (std::vector<std::string>{"report_1.html", "report_2.html"}));
    EXPECT_EQ(testing::read_file(path), "third");
    EXPECT_EQ(testing::read_file(directory / "report_1.html"), "first");
    EXPECT_EQ(testing::read_file(directory / "report_2.html"), "second");
    // The numbers go on from the highest one kept; names that only look alike are not counted.
    ASSERT_EQ(replace_file((directory / "report_9.html").c_str(), "ninth"), 0);
    ASSERT_EQ(replace_file((directory / "report_x.html").c_str(), "other"), 0);
    // With its leading zero this is not a name the numbering produces. Counted as 10, it would
    // push the next report to 11 instead of the expected 10.
    ASSERT_EQ(replace_file((directory / "report_010.html").c_str(), "other"), 0);
    ASSERT_EQ(keep_earlier_report(path, kept), 0);
    // The gap from 3 to 8 is not filled, which keeps a higher number meaning a later report. The
    // order is by number: sorted as text, report_10.html would come before report_2.html.
    EXPECT_EQ(kept, (std::vector<std::string>{"report_1.html", "report_2.html", "report_9.html",
                                              "report_10.html"}));
    EXPECT_EQ(testing::read_file(directory / "report_10.html"), "third");
    EXPECT_EQ(testing::read_file(directory / "report_9.html"), "ninth");

    // A record that was fed nothing, without runs, samples or an end, still has to give a page.
    SESSION_RECORD record(T0);
    REPORT_SETTINGS settings;
    settings.earlier_reports = kept;
    std::string page = render_session_report(record, settings);
    EXPECT_TRUE(contains(page, "<a href=\"report_10.html\">report_10.html</a>")) << page;
}

TEST(SessionReport, NothingFromTheProgramGuestOrJobFileIsMarkup) {
    SESSION_RECORD record(T0);
    record.event(T0, "start", "run 1 pid 1: '<script>'");
    record.log_line(T0 + 1, PREFIX + "Guest Log: <script>alert(1)</script>");
    // The new state starts with a quote and a closing bracket, so it would break out of an
    // attribute as well as out of plain text if it were written as it came.
    record.log_line(T0 + 2, PREFIX + "VM state change detected. (old = 'x', new = '\"><b>')");
    // Each address fails differently: a script scheme, an http URL with quotes in it, a data
    // scheme, and a host with a blank. Both kinds of address event get all of them, since each
    // kind builds its own sort of link.
    for (const char* address :
         {"javascript:alert(1)", "http://h/\"onmouseover=\"x", "data:text/html,<b>", "a b:1"}) {
        record.event(T0 + 3, "web_graphics_url", address);
        record.event(T0 + 3, "remote_desktop_addr", address);
    }
    record.event(T0 + 4, "trickle_up", "variety=<i> message=</pre><img src=x>");
    REPORT_SETTINGS settings;
    settings.job_file_found = true;
    settings.job_file = "</pre><script>x</script>";
    settings.command_line = "'fento_client' '<b>'";
    std::string page = render_session_report(record, settings);
    EXPECT_FALSE(contains(page, "<script")) << page;
    EXPECT_FALSE(contains(page, "<img")) << page;
    EXPECT_FALSE(contains(page, "<b>")) << page;
    EXPECT_FALSE(contains(page, "<i>")) << page;
    EXPECT_FALSE(contains(page, "href=\"javascript")) << page;
    EXPECT_FALSE(contains(page, "href=\"data")) << page;
    // Only the form with a raw quote would start a new attribute. The word itself may appear on
    // the page, as the address is still shown as text.
    EXPECT_FALSE(contains(page, "onmouseover=\"")) << page;
    // This can ask for no link at all because the settings name no earlier reports, which would be
    // linked as well.
    EXPECT_FALSE(contains(page, "<a href")) << "no address above is a safe link\n" << page;
}

TEST(SessionReport, LongSessionsStayBounded) {
    SESSION_RECORD record(T0);
    record.event(T0, "start", "run 1 pid 1: 'p'");
    // Three times the limit is 12288 statuses, enough to make the samples be thinned more than
    // once.
    const int statuses = 3 * static_cast<int>(SESSION_RECORD::SAMPLE_LIMIT);
    for (int i = 1; i <= statuses; ++i) {
        record.event(T0 + i, "status",
                     "current_cpu_time=" + std::to_string(i) + " fraction_done=0.5");
        record.log_line(T0 + i, PREFIX + "Checkpoint completed.");
        record.log_line(T0 + i, PREFIX + "Guest Log: line " + std::to_string(i));
    }
    EXPECT_LE(record.samples().size(), SESSION_RECORD::SAMPLE_LIMIT);
    // Thinning must not throw away too much either: at least 4096 / 4 = 1024 points have to remain
    // for the curve.
    EXPECT_GE(record.samples().size(), SESSION_RECORD::SAMPLE_LIMIT / 4);
    // The newest status is held apart from the samples, so it is exact even when thinning has
    // dropped that message from the curve.
    EXPECT_DOUBLE_EQ(record.last_status().cpu, statuses);
    EXPECT_EQ(record.events().size(), SESSION_RECORD::EVENT_LIMIT);
    EXPECT_EQ(record.guest_lines().size(), SESSION_RECORD::GUEST_LINES);
    EXPECT_EQ(record.guest_lines().back(), PREFIX + "Guest Log: line " + std::to_string(statuses));
    std::string page = render_session_report(record, {});
    // The start and 12288 checkpoints make 12289 timeline events, of which 5000 are kept and 7289
    // reported as left out. The statuses and guest lines are not part of that count.
    EXPECT_TRUE(contains(page, std::to_string(statuses + 1 - SESSION_RECORD::EVENT_LIMIT) +
                                   " later events were not kept."));
    EXPECT_TRUE(contains(page, "data-last=\"" + std::to_string(statuses) + "\""));
}

TEST(SessionReport, OptionsChooseWhereTheReportGoes) {
    struct CASE {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in reading order
        std::vector<std::string> words;
        bool report;
        std::string path;
        bool valid;
    };
    // The last of --report and --no-report wins, but --no-report leaves a path given earlier in
    // place. An empty path, or a value attached to --no-report, is refused. For refused cases the
    // expected report and path are never compared.
    const CASE cases[] = {
        {{"p"}, true, "", true},
        {{"--report", "/tmp/r.html", "p"}, true, "/tmp/r.html", true},
        {{"--report=r.html", "p"}, true, "r.html", true},
        {{"--no-report", "p"}, false, "", true},
        {{"--report", "r.html", "--no-report", "p"}, false, "r.html", true},
        {{"--no-report", "--report", "r.html", "p"}, true, "r.html", true},
        {{"--report", "", "p"}, true, "", false},
        {{"--no-report=x", "p"}, true, "", false},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> words = {"fento_client"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        argv.reserve(words.size());
        // The pointers lead into the strings of `words`, so that vector must not grow or be
        // changed from here until parsing is done.
        for (std::string& word : words) argv.push_back(word.data());
        CLIENT_OPTIONS options;
        std::string error;
        PARSE_RESULT result =
            parse_client_options(static_cast<int>(argv.size()), argv.data(), options, error);
        std::string shown = words[1] + " " + (words.size() > 2 ? words[2] : "");
        ASSERT_EQ(result == PARSE_RESULT::run, c.valid) << shown << ": " << error;
        // What a refused command line leaves in the options is not laid down, so nothing more is
        // checked for it.
        if (!c.valid) continue;
        EXPECT_EQ(options.report, c.report) << shown;
        EXPECT_EQ(options.report_path, c.path) << shown;
        EXPECT_EQ(options.command_line, words) << shown;
    }
}

}  // namespace
}  // namespace vmsteward
