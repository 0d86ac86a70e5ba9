// Power, state polling, VirtualBox's logs, snapshots, throttles and statistics.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "testing/vm_fixture.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;

// The path is relative to the working directory and matches what vm_log_source() builds from the
// fixture's machine name. The tests write this source; the copy that the controller reads from is
// the slot's own "VBox.log".
const std::string VM_LOG = "fento_0123456789abcdef/Logs/VBox.log";

using PowerTest = VmControllerTest;

// The steps run on one controller and build on each other: flags, vm_state and last_vm_state carry
// over from one row to the next, so inserting or moving a row changes what later rows must expect.
TEST_F(PowerTest, StatePollsSetTheFlagsAndLogChanges) {
    // Flags: o online, s suspended, v saving, r restoring, c crashed, d saved.
    struct Step {
        const char* answer;
        // A poll with false updates the flags and vm_state but not last_vm_state, so the next
        // logged change names the last state that was logged. That is why the "saved" row says old
        // = 'paused' although running, saving, restoring and three crashed states came in between.
        bool log_state;
        const char* flags;
        const char* state;  // vm_state after the poll
        const char* log;
    } steps[] = {
        {"VMState=\"running\"\n", true, "o", "running",
         " VM state change detected. (old = 'poweroff', new = 'running')\n"},
        {"VMState=\"running\"\n", true, "o", "running", ""},
        {"VMState=\"paused\"\n", false, "os", "paused", ""},
        {"VMState=\"paused\"\n", true, "os", "paused",
         " VM state change detected. (old = 'running', new = 'paused')\n"},
        {"VMState=\"running\"\n", false, "o", "running", ""},
        {"VMState=\"saving\"\n", false, "ov", "saving", ""},
        {"VMState=\"restoring\"\n", false, "or", "restoring", ""},
        // A failed poll, or one without a state word, changes nothing.
        {"VBoxManage: error: Details: code VBOX_E_INVALID_VM_STATE "
         "(0x80bb0002)\nVMState=\"poweroff\"\n",
         true, "or", "restoring", ""},
        {"no state here\n", true, "or", "restoring", ""},
        {"VMState=\"gurumeditation\"\n", false, "c", "gurumeditation", ""},
        {"VMState=\"aborted-saved\"\n", false, "c", "aborted-saved", ""},
        {"VMState=\"aborted\"\n", false, "c", "aborted", ""},
        {"VMState=\"saved\"\n", true, "d", "saved",
         " VM is no longer is a running state. It is in 'saved'.\n"
         " VM state change detected. (old = 'paused', new = 'saved')\n"},
        {"VMState=\"poweroff\"\n", false, "", "poweroff", ""},
    };
    // With no log at the source path, read_log_copy would write its "Stale" warnings on every poll
    // and the exact log comparisons below would fail. Nothing is echoed from it, since no start
    // has been issued.
    write_file(VM_LOG, "00:00:01.000000 Process ID: 1\n");
    for (const auto& s : steps) {
        SCOPED_TRACE(s.answer);
        runner->replies.clear();
        runner->reply("showvminfo", s.answer);
        size_t log_start = logged().size();
        vm.refresh_state(s.log_state);
        std::string flags;
        // The letters are appended in this order, so the strings in the table must keep it: a
        // paused machine is "os", not "so".
        for (auto [set, letter] : {std::pair{vm.online, 'o'},
                                   {vm.suspended, 's'},
                                   {vm.saving, 'v'},
                                   {vm.restoring, 'r'},
                                   {vm.crashed, 'c'},
                                   {vm.saved, 'd'}}) {
            if (set) flags += letter;
        }
        EXPECT_EQ(flags, s.flags);
        // The state word is checked apart from the flags because "gurumeditation", "aborted-saved"
        // and "aborted" all give the same "c". poweroff() tells the first from the others by this
        // word, through stuck().
        EXPECT_EQ(vm.vm_state, s.state);
        EXPECT_EQ(logged().substr(log_start), s.log);
    }
    EXPECT_EQ(runner->joined_calls().back(), "showvminfo fento_0123456789abcdef --machinereadable");
    EXPECT_FALSE(std::filesystem::exists("vbox_trace.txt"));  // the poll is never traced
    // The slot's copy is checked here, not the source: refresh_state reads the log through
    // read_vm_log, which refreshes the copy first.
    EXPECT_EQ(read_file("VBox.log"), "00:00:01.000000 Process ID: 1\n");
}

// A line counts as new when its time is later than the last one echoed. The third line of the
// first log is stamped 5.000050, before the 5.000100 already taken, so it is skipped; the second
// refresh finds nothing later and writes nothing.
TEST_F(PowerTest, GuestLogLinesAreEchoedOnceEach) {
    runner->reply("showvminfo", "VMState=\"running\"\n");
    start_begins_vm_log(
        "00:00:01.000000 Process ID: 77\n"
        "00:00:05.000100 VMMDev: Guest Log: BIOS: Booting from Hard Disk...\n"
        "00:00:05.000050 VMMDev: Guest Log: not later, not written\n");
    ASSERT_EQ(vm.start_vm(), 0);
    // start_vm reads the log for the process id but does not echo it; the echo belongs to
    // refresh_state. A mark taken here therefore still lies before the first guest line.
    size_t started = logged().size();
    vm.refresh_state(false);
    vm.refresh_state(false);
    append_file(VM_LOG, "00:00:07.000000 VMMDev: Guest Log: job started\n");
    vm.refresh_state(false);
    EXPECT_EQ(logged().substr(started),
              " Guest Log: BIOS: Booting from Hard Disk...\n"
              " Guest Log: job started\n");

    // Every byte the guest wrote is shown, a zero byte as well, and none is lost after it.
    append_file(VM_LOG, std::string("00:00:07.100000 VMMDev: Guest Log: cut\0here\n", 44) +
                            "00:00:07.200000 VMMDev: Guest Log: after it\n");
    size_t echoed = logged().size();
    vm.refresh_state(false);
    // The zero byte comes out as the four characters \x00. The length 44 given to std::string
    // above takes in the zero and the five bytes after it; built from the bare literal, the string
    // would end after "cut".
    EXPECT_EQ(logged().substr(echoed), " Guest Log: cut\\x00here\n Guest Log: after it\n");

    // A tail window that begins inside a line drops that partial line first.
    const std::string fragment = "09:00:00.000000 VMMDev: Guest Log: partial line\n";
    const std::string whole = "00:00:08.000000 VMMDev: Guest Log: whole line\n";
    // The filler makes the last three pieces exactly as long as the tail window: 48 bytes of
    // fragment, 46 of whole line and 8098 of filler are 8192. The window then opens right at the
    // fragment, in the middle of the long line.
    std::string filler;
    while (fragment.size() + whole.size() + filler.size() < 8192) filler += "f";
    filler.back() = '\n';
    size_t over = fragment.size() + whole.size() + filler.size() - 8192;
    filler.erase(0, over);
    write_file(VM_LOG, "00:00:07.500000 VMMDev: Guest Log: start of a long line " +
                           std::string(100, 'x') + fragment + whole + filler);
    size_t log_start = logged().size();
    vm.refresh_state(false);
    // Cut there, the fragment looks like a complete guest line stamped 09:00:00. If it were kept,
    // it would be echoed and its late time would also hide the real line stamped 00:00:08.
    EXPECT_EQ(logged().substr(log_start), " Guest Log: whole line\n");
}

// VirtualBox begins a new VBox.log at every start, its times from 0 again; the one before
// belongs to an earlier run, possibly of an earlier vmsteward, and may still be there when the
// start has returned. Its process id and its guest lines are not this start's.
TEST_F(PowerTest, OnlyTheLogOfThisStartIsEchoedAndNamesTheProcess) {
    runner->reply("showvminfo", "VMState=\"running\"\n");
    write_file(VM_LOG,
               "00:00:00.100000 Process ID: 1111\n"
               "00:50:00.000000 VMMDev: Guest Log: line of the earlier run\n");
    // start_issued is still false here, so log_is_this_starts() fails and the earlier run's guest
    // line is not echoed, although the log is copied and read.
    vm.refresh_state(false);  // the poll before the start
    const std::string new_log =
        "00:00:00.100000 Process ID: 2222\n"
        "00:00:02.000000 VMMDev: Guest Log: line of this run\n";
    // The new log appears only after two polls for the process id.
    clock.on_sleep = [&](double) {
        // Renaming the old log and writing another puts a different file at the same path.
        // start_vm noted the old file's identity in vm_log_before_start, and the new one counts as
        // this start's because it differs from that.
        if (clock.sleeps() != 2) return;
        std::filesystem::rename(VM_LOG, VM_LOG + ".1");
        write_file(VM_LOG, new_log);
    };
    // The fake process stays alive while it is refused, so get_vm_pid takes the warning branch and
    // start_vm goes on polling, instead of taking the process for one that has already ended.
    vm_process->not_vm_processes = {2222};  // at first the number is another process's
    // The earlier callback is copied into rotate before the assignment replaces it, so both steps
    // run on each sleep. Reaching it through clock.on_sleep inside the new callback would make
    // that callback call itself.
    clock.on_sleep = [&, rotate = clock.on_sleep](double now) {
        rotate(now);
        if (clock.sleeps() == 4) vm_process->not_vm_processes.clear();
    };
    ASSERT_EQ(vm.start_vm(), 0);
    EXPECT_EQ(vm.vm_pid, 2222);
    // Poll 1 still reads the old log and offers no process id. Polls 2 and 3 find 2222 and are
    // refused, and poll 4 adopts it, which makes four sleeps of a second and three attempts to
    // adopt.
    EXPECT_EQ(clock.sleeps(), 4);
    // Nothing follows the space because the scripted showvminfo answer has no UUID line, so
    // vm_uuid stays empty. The old log's 1111 is absent: get_vm_pid gives up on an older log
    // before it looks for an id.
    EXPECT_EQ(vm_process->adopted, (std::vector<std::string>{"2222 ", "2222 ", "2222 "}));
    const std::string refused =
        " WARNING: process 2222 named in VBox.log is not the VM process of ''; it is not used.\n";
    // Equal first and last positions mean at most one occurrence, and the next check rules out
    // none at all. refused_pid keeps the second refusal of the same number quiet.
    EXPECT_EQ(logged().find(refused), logged().rfind(refused)) << "said once";
    EXPECT_NE(logged().find(refused), std::string::npos);
    vm.refresh_state(false);
    EXPECT_EQ(vm.vm_log_tail, new_log);
    EXPECT_EQ(logged().find("earlier run"), std::string::npos) << logged();
    EXPECT_NE(logged().find(" Guest Log: line of this run\n"), std::string::npos) << logged();

    // Until this start's log is there, the tail holds nothing of an older one.
    VM_CONTROLLER local;
    SCRIPTED_RUNNER* scripted = configure(local);
    scripted->reply("showvminfo", "VMState=\"running\"\n");
    write_file(VM_LOG, "00:00:00.100000 Process ID: 3333\nEXIT_OUT_OF_MEMORY\n");
    // The log was there before this start and is not replaced, so its identity equals
    // vm_log_before_start. Each poll passes over process 3333, and the start ends with ERR_TIMEOUT
    // (-182).
    EXPECT_EQ(local.start_vm(), -182);
    EXPECT_EQ(local.vm_pid, 0);
    local.refresh_state(false);
    // refresh_state empties the tail once a start has been issued and the log is not that start's.
    // Otherwise the old EXIT_OUT_OF_MEMORY would be taken for a word about this run.
    EXPECT_EQ(local.vm_log_tail, "");

    // A log that VirtualBox begins anew while the machine runs starts the echo over.
    std::filesystem::rename(VM_LOG + ".1", VM_LOG + ".2");
    std::filesystem::rename(VM_LOG, VM_LOG + ".1");
    write_file(VM_LOG, "00:00:00.500000 VMMDev: Guest Log: first line of the next log\n");
    size_t log_start = logged().size();
    vm.refresh_state(false);
    // The line is stamped 0.5 s, earlier than the 2 s echoed from the previous log. It is shown
    // because echo_guest_log sees another file identity and resets last_guest_log_time before
    // comparing times.
    EXPECT_EQ(logged().substr(log_start), " Guest Log: first line of the next log\n");
}

// A guest that logs without pause: 60 lines a minute are shown, the rest counted once the
// minute is over, or when the job ends.
TEST_F(PowerTest, GuestLogLinesAreShownAtMostSixtyAMinute) {
    runner->reply("showvminfo", "VMState=\"running\"\n");
    start_begins_vm_log("00:00:00.100000 Process ID: 77\n");
    ASSERT_EQ(vm.start_vm(), 0);
    int stamp = 1;
    // The running stamp serves as both the microseconds of the time and the line's number, so
    // later batches always hold later times. A batch must stay below the 8192-byte tail, or lines
    // would be lost before they are counted; 70 lines of 44 bytes are 3080.
    auto guest_writes = [&](int lines) {
        std::string text;
        for (int i = 0; i < lines; ++i) {
            char line[80];
            std::snprintf(line, sizeof line, "00:00:%02d.%06d VMMDev: Guest Log: line %d\n",
                          stamp / 1000000, stamp % 1000000, stamp);
            ++stamp;
            text += line;
        }
        append_file(VM_LOG, text);
    };
    auto echoed_since = [&](size_t start) {
        std::string text = logged().substr(start);
        int lines = 0;
        // The capitals and the space after "line" keep the "guest log line(s) not shown" note out
        // of this count.
        for (size_t at = text.find("Guest Log: line "); at != std::string::npos;
             at = text.find("Guest Log: line ", at + 1)) {
            ++lines;
        }
        return lines;
    };
    size_t start = logged().size();
    guest_writes(50);
    vm.refresh_state(false);
    clock.advance(30);
    guest_writes(50);
    vm.refresh_state(false);
    // All 50 lines of the first batch and 10 of the second fill the minute's 60. The other 40 are
    // held back, and nothing is said of them until the minute is over.
    EXPECT_EQ(echoed_since(start), 60);
    EXPECT_EQ(logged().find("not shown"), std::string::npos);

    clock.advance(30);  // the minute is over
    size_t second_minute = logged().size();
    guest_writes(1);
    vm.refresh_state(false);
    // The note comes before the first line of the new minute, so the log tells of the gap at the
    // place where it lies.
    EXPECT_EQ(logged().substr(second_minute),
              " NOTE: 40 guest log line(s) not shown (at most 60 a minute).\n"
              " Guest Log: line 101\n");

    guest_writes(70);
    vm.refresh_state(false);
    size_t at_end = logged().size();
    vm.end_guest_log_echo();
    // The first call hands out the held-back note and clears the count, so a second one at the end
    // of the job adds nothing.
    vm.end_guest_log_echo();
    EXPECT_EQ(logged().substr(at_end),
              " NOTE: 11 guest log line(s) not shown (at most 60 a minute).\n");
}

// The two "running" answers serve bring_up's question whether the machine is known and the refresh
// before the power-off. The third, "poweroff", ends wait_for_power_off at its first poll, without
// a sleep.
TEST_F(PowerTest, BringUpPowersOffAMachineLeftRunningThenStartsIt) {
    runner->reply("showvminfo",
                  "name=\"fento_0123456789abcdef\"\nUUID=\"uuid-1\"\nVMState=\"running\"\n", 2);
    runner->reply("showvminfo", "VMState=\"poweroff\"\n");
    write_file(VM_LOG, "00:00:01.000000 Process ID: 1111\n");  // of the machine left running
    start_begins_vm_log("00:00:01.000000 Process ID: 4242\n");
    EXPECT_EQ(vm.bring_up(false), 0);
    EXPECT_EQ(vm.vm_pid, 4242);
    // The old log's 1111 is not offered for adoption, because that file was at the path before the
    // start. The UUID was learned from the earlier polls and goes along with the id.
    EXPECT_EQ(vm_process->adopted, std::vector<std::string>{"4242 uuid-1"});
    std::vector<std::string> calls = runner->joined_calls();
    // No showvminfo follows startvm: get_vm_pid asks for the UUID only while vm_uuid is empty, and
    // the polls before the start have filled it.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "showvminfo fento_0123456789abcdef --machinereadable",
                         "showvminfo fento_0123456789abcdef --machinereadable",
                         "controlvm fento_0123456789abcdef poweroff",
                         "showvminfo fento_0123456789abcdef --machinereadable",
                         "startvm fento_0123456789abcdef --type headless",
                     }));
    EXPECT_NE(logged().find(" Powering off VM.\n Successfully powered off VM.\n Starting VM.\n "
                            "Successfully started VM. (PID = '4242')\n"),
              std::string::npos);
}

TEST_F(PowerTest, BringUpWithRestoreAndWindow) {
    runner->reply("showvminfo", "name=\"fento_0123456789abcdef\"\nVMState=\"saved\"\n");
    start_begins_vm_log("Process ID: 9\n");
    vm.headless = false;
    EXPECT_EQ(vm.bring_up(true), 0);
    // A saved machine is neither online nor stuck, so no power-off comes before the restore. The
    // state polls are missing from this list because they are not recorded for replay, and without
    // headless the start command carries no --type.
    EXPECT_EQ(replayed(),
              (std::vector<std::string>{
                  "VBoxManage -q showvminfo \"fento_0123456789abcdef\" --machinereadable ",
                  "VBoxManage -q snapshot \"fento_0123456789abcdef\" restorecurrent ",
                  "VBoxManage -q startvm \"fento_0123456789abcdef\"",
              }));
    EXPECT_NE(logged().find(" Restore from previously saved snapshot.\n Restore completed.\n"),
              std::string::npos);

    // A failed restore is not retried and ends the bring-up with its code.
    VM_CONTROLLER local;
    SCRIPTED_RUNNER* scripted = configure(local);
    scripted->reply("restorecurrent", "RPC_S_SERVER_UNAVAILABLE\n");
    EXPECT_EQ(local.bring_up(true), static_cast<int>(0x800706BAu));
    EXPECT_EQ(scripted->count("restorecurrent"), 1);
    EXPECT_EQ(scripted->count("startvm"), 0);
}

TEST_F(PowerTest, MachineThatWillNotStopIsKilledOrReported) {
    runner->reply("showvminfo", "name=\"fento_0123456789abcdef\"\nVMState=\"running\"\n");
    // Never off, and no process id known: -149 after 300 s of polling, without killing
    // anything.
    double start = clock.monotonic();
    // wait_for_power_off checks the time after each one-second sleep and gives up once more than
    // 300 s have passed, so at 301 s. poweroff() then has no process to kill and returns an error,
    // which bring_up turns into ERR_NOT_EXITED (-149).
    EXPECT_EQ(vm.bring_up(false), -149);
    EXPECT_GE(clock.monotonic() - start, 300);
    EXPECT_LE(clock.monotonic() - start, 302);
    EXPECT_NE(logged().find(" VM did not power off when requested.\n VM was NOT successfully "
                            "terminated.\n"),
              std::string::npos);
    EXPECT_EQ(runner->count("startvm"), 0);

    EXPECT_TRUE(vm_process->effects.empty());

    // With a process id the process is killed; a refused kill is reported as such.
    for (int kill_result : {0, -164}) {
        SCOPED_TRACE(kill_result);
        vm_process->effects.clear();
        vm_process->kill_result = kill_result;
        vm.vm_pid = 4242;
        // Both fields are set by hand: without online, poweroff() would return at once, and
        // without vm_pid it would not reach the kill. The scripted answer is still "running", so
        // each round waits out the whole limit first.
        vm.online = true;
        size_t log_start = logged().size();
        EXPECT_EQ(vm.poweroff(), kill_result);
        EXPECT_EQ(vm_process->effects, std::vector<std::string>{"kill 4242"});
        EXPECT_NE(logged().substr(log_start).find(kill_result == 0
                                                      ? " VM was successfully terminated.\n"
                                                      : " VM was NOT successfully terminated.\n"),
                  std::string::npos);
    }
}

TEST_F(PowerTest, MachineStuckInGuruMeditationIsPoweredOff) {
    write_file(VM_LOG, "00:00:01.000000 Process ID: 4242\n");
    runner->reply("showvminfo", "VMState=\"gurumeditation\"\n", 1);
    runner->reply("showvminfo", "VMState=\"poweroff\"\n");
    vm.refresh_state(false);
    // A guru meditation sets crashed and not online, so the online flag alone would make
    // poweroff() return without sending the command. The state word, through stuck(), is what lets
    // it go on.
    ASSERT_FALSE(vm.online);
    ASSERT_TRUE(vm.crashed);
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_EQ(runner->count("controlvm fento_0123456789abcdef poweroff"), 1);
    EXPECT_NE(logged().find(" Powering off VM.\n Successfully powered off VM.\n"),
              std::string::npos);
    EXPECT_EQ(vm.vm_state, "poweroff");

    // One that stays stuck is killed once the wait is over.
    runner->replies.clear();
    runner->reply("showvminfo", "VMState=\"gurumeditation\"\n");
    vm.refresh_state(false);
    vm.vm_pid = 4242;
    double start = clock.monotonic();
    // The result is that of the kill. The machine's state is not polled again afterwards, so
    // vm_state may still say "gurumeditation" although poweroff() returned 0.
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_GE(clock.monotonic() - start, 300);
    EXPECT_EQ(vm_process->effects, std::vector<std::string>{"kill 4242"});
}

TEST_F(PowerTest, BringUpPowersOffAMachineLeftStuckThenStartsIt) {
    runner->reply("showvminfo",
                  "name=\"fento_0123456789abcdef\"\nUUID=\"uuid-1\"\nVMState=\"gurumeditation\"\n",
                  2);
    runner->reply("showvminfo", "VMState=\"poweroff\"\n");
    start_begins_vm_log("00:00:01.000000 Process ID: 4242\n");
    EXPECT_EQ(vm.bring_up(false), 0);
    EXPECT_EQ(runner->joined_calls(), (std::vector<std::string>{
                                          "showvminfo fento_0123456789abcdef --machinereadable",
                                          "showvminfo fento_0123456789abcdef --machinereadable",
                                          "controlvm fento_0123456789abcdef poweroff",
                                          "showvminfo fento_0123456789abcdef --machinereadable",
                                          "startvm fento_0123456789abcdef --type headless",
                                      }));

    // One that cannot be powered off is not started over.
    VM_CONTROLLER local;
    SCRIPTED_RUNNER* scripted = configure(local);
    scripted->reply("showvminfo", "name=\"fento_0123456789abcdef\"\nVMState=\"gurumeditation\"\n");
    // This controller knows no process id, so once the wait has run out there is nothing to kill.
    // bring_up must stop here: the old VM process still holds the machine's session.
    EXPECT_EQ(local.bring_up(false), -149);
    EXPECT_EQ(scripted->count("startvm"), 0);
}

TEST_F(PowerTest, PowerOffOfAMachineThatIsNotOnlineDoesNothing) {
    EXPECT_EQ(vm.poweroff(), 0);
    // The first message is logged before the state is looked at, so it appears even when there is
    // nothing to do. The success line is missing because poweroff() returns before it.
    EXPECT_EQ(logged(), " Powering off VM.\n");
    EXPECT_TRUE(runner->calls.empty());
}

// While "startvm" waits for the power-up, a starting machine refuses a power-off: asked to
// stop, VM control kills the process that this start's log names, once.
TEST_F(PowerTest, StartingVmIsStoppedThroughItsProcess) {
    start_begins_vm_log("00:00:00.100000 Process ID: 77\n");
    bool stop = false;
    vm.stop_requested = [&] { return stop; };
    EXPECT_EQ(vm.start_vm(), 0);
    EXPECT_TRUE(vm_process->effects.empty()) << "not asked: nothing killed";

    VM_CONTROLLER local;
    configure(local);
    start_begins_vm_log("00:00:00.100000 Process ID: 78\n");
    local.runner.swap(vm.runner);  // the runner that begins the log
    stop = true;
    local.stop_requested = [&] { return stop; };
    // The runners were swapped but the process controls were not, so the kill is recorded in
    // local's own fake and not in vm_process.
    FAKE_VM_PROCESS* process = static_cast<FAKE_VM_PROCESS*>(local.process_control.get());
    local.start_vm();
    // One entry proves the guard: starting_vm_stopped is set before the kill, so later calls of
    // the runner's waiting hook return at once. checking_start likewise stops the hook from
    // re-entering itself while get_vm_pid runs showvminfo.
    EXPECT_EQ(process->effects, std::vector<std::string>{"kill 78"});
    EXPECT_NE(logged().find(" Stopping the starting VM through its process. (PID = '78')\n"),
              std::string::npos);
}

// A guest that shut down at once leaves a log naming a process that has ended: the start is
// over, with no process to act on.
TEST_F(PowerTest, StartWhoseProcessEndedAtOnceWaitsNoLonger) {
    start_begins_vm_log("00:00:00.100000 Process ID: 5151\n");
    // Both settings are needed. The refusal leads get_vm_pid to ask whether the process lives, and
    // the answer "no" sets start_process_ended, which ends the polling after one sleep with result
    // 0 and vm_pid still 0.
    vm_process->not_vm_processes = {5151};
    vm_process->is_alive = false;
    EXPECT_EQ(vm.start_vm(), 0);
    EXPECT_EQ(vm.vm_pid, 0);
    EXPECT_EQ(clock.sleeps(), 1);
    EXPECT_NE(logged().find(" NOTE: the VM process 5151 of this start has already ended.\n"),
              std::string::npos);
}

// The machine stopped between the last poll and the power-off, which VirtualBox refuses
// without a code ("is not currently running", exit 1): a poll shows it off, nothing is killed.
TEST_F(PowerTest, MachineThatStoppedJustBeforeItsPowerOffIsNotKilled) {
    runner->reply("showvminfo", "VMState=\"running\"\n", 1);
    runner->reply_exit(
        "poweroff",
        "VBoxManage: error: Machine 'fento_0123456789abcdef' is not currently running\n", 1);
    runner->reply("showvminfo", "VMState=\"poweroff\"\n");
    vm.refresh_state(false);
    ASSERT_TRUE(vm.online);
    // With an id set, a kill would be possible and would show up in effects, so the empty list
    // below proves that the poll after the refused command prevented it.
    vm.vm_pid = 4242;
    EXPECT_EQ(vm.poweroff(), 0);
    EXPECT_TRUE(vm_process->effects.empty());
    // The tool gave exit status 1 and no code, so the general failure 0x80004005 stands in; read
    // as a signed 32-bit number it is -2147467259.
    EXPECT_NE(logged().find(" Error in poweroff VM for VM: -2147467259\n"), std::string::npos);
    EXPECT_NE(logged().find(" Successfully powered off VM.\n"), std::string::npos);
    EXPECT_EQ(logged().find("did not power off"), std::string::npos);
}

TEST_F(PowerTest, StartWithoutProcessIdTimesOutAfterFortySixPolls) {
    EXPECT_EQ(vm.start_vm(), -182);
    // The limit is tested as polls > 45 after each poll, so it first holds at the 46th, one more
    // than START_POLL_LIMIT.
    EXPECT_EQ(clock.sleep_lengths().size(), 46u);
    EXPECT_NE(logged().find(" VM failed to start.\n"), std::string::npos);
    EXPECT_NE(logged().find(" WARNING: Stale VirtualBox VM Log Not Found.\n"), std::string::npos);

    // A start the tool refuses is reported once and not retried.
    VM_CONTROLLER local;
    SCRIPTED_RUNNER* scripted = configure(local);
    scripted->reply("startvm",
                    "VBoxManage: error: VT-x is not available (VERR_VMX_NO_VMX)\n"
                    "Details: code NS_ERROR_FAILURE (0x80004005)\n");
    EXPECT_EQ(local.start_vm(), static_cast<int>(0x80004005u));
    // A non-zero result from startvm skips the polling loop altogether, so no showvminfo follows
    // and the tool's own code is returned.
    EXPECT_EQ(scripted->calls.size(), 1u);
}

TEST_F(PowerTest, PauseAndResumeMoveThePriorityAndTheFlag) {
    vm.vm_pid = 4242;
    vm.resume();
    EXPECT_FALSE(vm.suspended);
    EXPECT_EQ(vm.pause(), 0);
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(vm.resume(), 0);
    EXPECT_FALSE(vm.suspended);
    // The priority changes before the command is sent: resume lowers it to 10, pause puts it back
    // to 0. With vm_pid at 0 both would leave the process alone.
    EXPECT_EQ(vm_process->effects,
              (std::vector<std::string>{"nice 4242 10", "nice 4242 0", "nice 4242 10"}));
    EXPECT_EQ(replayed(), (std::vector<std::string>{
                              "VBoxManage -q controlvm \"fento_0123456789abcdef\" resume",
                              "VBoxManage -q controlvm \"fento_0123456789abcdef\" pause",
                              "VBoxManage -q controlvm \"fento_0123456789abcdef\" resume",
                          }));
    EXPECT_EQ(logged(),
              " Lowering VM Process priority.\n Restoring VM Process priority.\n Lowering VM "
              "Process priority.\n");

    runner->reply("pause",
                  "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    EXPECT_EQ(vm.pause(), static_cast<int>(0x80BB0007u));
    // The flag is set only when the tool reports success, so a refused pause leaves the value from
    // the resume before it.
    EXPECT_FALSE(vm.suspended);
}

TEST_F(PowerTest, LoweredPriorityReachesNewThreadsWithTheCpuWalkAndARefusedRestoreIsLoggedOnce) {
    vm.vm_pid = 4242;
    vm_process->may_raise_priority = false;
    vm.get_cpu_time();  // not lowered: nothing to renice
    vm.lower_priority();
    vm.get_cpu_time();
    vm.restore_priority();
    vm.get_cpu_time();  // restored (or refused): left alone
    vm.lower_priority();
    vm.restore_priority();
    // While the priority is lowered, get_cpu_time renices before it measures, which gives the
    // second "nice 4242 10". restore_priority clears the mark even when the system refuses, so the
    // next walk shows "cpu" alone.
    EXPECT_EQ(vm_process->effects,
              (std::vector<std::string>{"cpu 4242", "nice 4242 10", "nice 4242 10", "cpu 4242",
                                        "nice 4242 0", "cpu 4242", "nice 4242 10", "nice 4242 0"}));
    EXPECT_EQ(logged(),
              " Lowering VM Process priority.\n Restoring VM Process priority.\n"
              " NOTE: The system refused to restore the VM process's priority.\n"
              " Lowering VM Process priority.\n Restoring VM Process priority.\n");
}

TEST_F(PowerTest, CpuTimeNeverFallsAndExitCodeIsOnlyTheVmsOwn) {
    vm.vm_pid = 4242;
    vm_process->cpu = 120.5;
    EXPECT_EQ(vm.get_cpu_time(), 120.5);
    vm_process->cpu = 0;  // the process is gone; the value stays
    EXPECT_EQ(vm.get_cpu_time(), 120.5);
    vm_process->cpu = 130;
    EXPECT_EQ(vm.get_cpu_time(), 130);

    // The value is passed on as waitpid gives it, not decoded: 768 is 3 * 256, an exit status of 3
    // in the second byte.
    vm_process->wait_status = 768;
    int64_t code = 0;
    EXPECT_EQ(vm.get_exit_code(code), 0);
    EXPECT_EQ(code, 768);

    // Without a process id nothing is measured or reaped: another child stays ours.
    vm_process->effects.clear();
    vm.vm_pid = 0;
    // Starting from 1 shows that get_exit_code writes the 0 itself when there is no process id,
    // and does not just leave the caller's value alone.
    code = 1;
    EXPECT_EQ(vm.get_exit_code(code), 0);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(vm.get_cpu_time(), 130);
    vm.lower_priority();
    EXPECT_TRUE(vm_process->effects.empty());
}

TEST_F(PowerTest, LogDumpShowsTheThreeLogsAndTheExitCode) {
    vm.vbox_user_home = in_slot("vbhome");
    write_file(in_slot("vbhome/VBoxSVC.log"), "svc line\n");
    write_file(VM_LOG, "vm line\n");
    vm.dump_logs(false);
    // Without a process id the exit code is 0, and the missing trace file is passed over without a
    // warning. The logs are still read, so the slot's copies are refreshed even when nothing is
    // shown, as the next check confirms.
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(read_file("VBoxSVC.log"), "svc line\n");

    write_file("vbox_trace.txt", "trace line\n");
    vm.vm_pid = 4242;
    vm_process->wait_status = 768;  // exited with status 3
    vm.dump_logs(true);
    EXPECT_EQ(logged(),
              "\n    Hypervisor System Log:\n\nsvc line\n\n    VM Execution Log:\n\nvm line\n\n"
              "    VM Trace Log:\n\ntrace line\n"
              "\n    VM Exit Code: 768 (0x300)\n\n");
}

using SnapshotTest = VmControllerTest;

TEST_F(SnapshotTest, CheckpointTakesOneAndDeletesTheOlderOnes) {
    write_file(VM_LOG, "00:00:01.000000 Process ID: 1\n");
    runner->reply("snapshot fento_0123456789abcdef list",
                  "   Name: fento_600 (UUID: aaaa)\n"
                  "      Name: fento_1200 (UUID: bbbb)\n"
                  "         Name: fento_3600 (UUID: cccc) *\n");
    EXPECT_EQ(vm.take_snapshot(3600.9), 0);
    // The star marks the current snapshot, cccc, which is kept. The others go from the end of the
    // list upwards, bbbb before aaaa, and the machine is resumed before the slow work of deleting
    // begins.
    EXPECT_EQ(runner->joined_calls(), (std::vector<std::string>{
                                          "controlvm fento_0123456789abcdef pause",
                                          "snapshot fento_0123456789abcdef take fento_3600",
                                          "controlvm fento_0123456789abcdef resume",
                                          "showvminfo fento_0123456789abcdef --machinereadable",
                                          "snapshot fento_0123456789abcdef list",
                                          "snapshot fento_0123456789abcdef delete bbbb",
                                          "snapshot fento_0123456789abcdef delete aaaa",
                                      }));
    EXPECT_EQ(replayed()[1], "VBoxManage -q snapshot \"fento_0123456789abcdef\" take fento_3600");
    // This deletion is the sixth command run but the fifth recorded: the showvminfo poll is left
    // out of the replay file, so indexes into the two lists differ from there on.
    EXPECT_EQ(replayed()[4], "VBoxManage -q snapshot \"fento_0123456789abcdef\" delete \"bbbb\" ");
    EXPECT_EQ(logged(),
              " Creating new snapshot for VM.\n Deleting stale snapshot.\n Deleting stale "
              "snapshot.\n Checkpoint completed.\n");
}

// The fraction is cut off towards zero, so -1.5 gives -1. Values between -1 and 0, negative zero
// and NaN must all give a plain "0" without a sign or letters in the name.
TEST_F(SnapshotTest, SnapshotIsNamedAfterTheWholeSecondsOfElapsedTime) {
    const struct {
        double elapsed;
        const char* name;
    } cases[] = {
        {3600.9, "fento_3600"}, {0.4, "fento_0"},   {0, "fento_0"},   {-0.5, "fento_0"},
        {-0.0, "fento_0"},      {-1.5, "fento_-1"}, {NAN, "fento_0"}, {86400, "fento_86400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsed);
        runner->calls.clear();
        vm.take_snapshot(c.elapsed);
        // Index 1 is the take, since the pause comes first; clearing the calls for each case keeps
        // that position fixed.
        EXPECT_EQ(runner->joined_calls()[1],
                  std::string("snapshot fento_0123456789abcdef take ") + c.name);
    }
}

TEST_F(SnapshotTest, FailedTakeLeavesTheMachinePaused) {
    runner->reply("take",
                  "VBoxManage: error: no room\nVBoxManage: error: Details: code NS_ERROR_FAILURE "
                  "(0x80004005)\n");
    EXPECT_EQ(vm.take_snapshot(60), static_cast<int>(0x80004005u));
    // The pause succeeded and the take did not, so suspended stays true: no resume is sent, and
    // the older snapshots are neither listed nor deleted.
    EXPECT_TRUE(vm.suspended);
    EXPECT_EQ(runner->count("resume"), 0);
    EXPECT_EQ(runner->count("list"), 0);
}

// VirtualBox exits 1 on listing a machine without snapshots: an answer, not a failure.
TEST_F(SnapshotTest, MachineWithoutSnapshotsHasNoneToDelete) {
    runner->reply_exit("list", "This machine does not have any snapshots\n", 1);
    for (bool delete_all : {false, true}) {
        EXPECT_EQ(vm.prune_snapshots(delete_all), 0);
    }
    EXPECT_EQ(runner->count("list"), 2) << "not retried";
    EXPECT_EQ(runner->count("delete"), 0);
    EXPECT_EQ(logged(), "");
}

TEST_F(SnapshotTest, PruningStopsAtTheFirstFailedDeletion) {
    runner->reply("list",
                  "   Name: a (UUID: 1111)\n   Name: b (UUID: 2222)\n   Name: c (UUID: 3333)\n"
                  "   Name: d (UUID: 4444) *\n");
    runner->reply("delete 2222",
                  "VBoxManage: error: busy\nVBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE "
                  "(0x80bb000c)\n");
    // The current snapshot d is kept and c is deleted. b fails and its code is returned, so a is
    // not tried.
    EXPECT_EQ(vm.prune_snapshots(false), static_cast<int>(0x80BB000Cu));
    EXPECT_EQ(runner->count("delete 3333"), 1);
    EXPECT_EQ(runner->count("delete 2222"), 1);
    EXPECT_EQ(runner->count("delete 1111"), 0);
    EXPECT_NE(logged().find(" Error in delete stale snapshot for VM: "), std::string::npos);

    // Removing everything reports nothing.
    VM_CONTROLLER local;
    SCRIPTED_RUNNER* scripted = configure(local);
    scripted->reply("list", "   Name: a (UUID: 1111) *\n");
    scripted->reply("delete",
                    "VBoxManage: error: Details: code VBOX_E_OBJECT_IN_USE (0x80bb000c)\n");
    size_t log_start = logged().size();
    // With true the starred current snapshot is deleted as well. The code is still returned to the
    // caller, but no error line goes to the log.
    EXPECT_EQ(local.prune_snapshots(true), static_cast<int>(0x80BB000Cu));
    EXPECT_EQ(logged().substr(log_start), " Deleting stale snapshot.\n");

    runner->replies.clear();
    runner->calls.clear();
    runner->reply("list", "This machine does not have any snapshots\n");
    EXPECT_EQ(vm.prune_snapshots(false), 0);
    EXPECT_EQ(runner->calls.size(), 1u);
}

using NetworkTest = VmControllerTest;

// The bound is strict: 4.2.0 itself still takes the adapter's speed. A throttle of 0 means no
// limit, sent as 1024G to a bandwidth group but as a plain 0 to --nicspeed1, while the log line is
// the same for both.
TEST_F(NetworkTest, ThrottleUsesBandwidthGroupsOnlyAfterVirtualBox420) {
    struct Case {
        const char* version;
        int kbytes;
        const char* command;
        const char* log;
    } cases[] = {
        {"4.3.12r93733", 0, "bandwidthctl \"VM\" set \"VM_net\" --limit 1024G ",
         " Setting network throttle for VM. (1024GB)\n"},
        {"4.3.12r93733", 512, "bandwidthctl \"VM\" set \"VM_net\" --limit 512K ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.1.0r73009", 512, "modifyvm \"VM\" --nicspeed1 512 ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.2.0r80737", 512, "modifyvm \"VM\" --nicspeed1 512 ",
         " Setting network throttle for VM. (512KB)\n"},
        {"4.2.0r80737", 0, "modifyvm \"VM\" --nicspeed1 0 ",
         " Setting network throttle for VM. (1024GB)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.version) + " " + std::to_string(c.kbytes));
        std::filesystem::remove("vbox_replay.txt");
        vm.vbox_version = c.version;
        size_t log_start = logged().size();
        EXPECT_EQ(vm.set_network_throttle(c.kbytes), 0);
        // The pattern is case-sensitive, so it replaces "VM" and the front of "VM_net" with the
        // machine's name but leaves "modifyvm" as it is.
        std::string expected =
            std::regex_replace(c.command, std::regex("VM"), "fento_0123456789abcdef");
        EXPECT_EQ(replayed(), std::vector<std::string>{"VBoxManage -q " + expected});
        EXPECT_EQ(logged().substr(log_start), c.log);
    }
}

TEST_F(NetworkTest, CableOfARunningMachineIsItsLinkState) {
    const struct {
        bool online, enabled;
        const char* command;
        const char* log;
    } cases[] = {
        {false, true, "modifyvm \"fento_0123456789abcdef\" --cableconnected1 on ",
         " Enabling network access for VM.\n"},
        {false, false, "modifyvm \"fento_0123456789abcdef\" --cableconnected1 off ",
         " Disabling network access for VM.\n"},
        {true, true, "controlvm \"fento_0123456789abcdef\" setlinkstate1 on",
         " Enabling network access for VM.\n"},
        {true, false, "controlvm \"fento_0123456789abcdef\" setlinkstate1 off",
         " Disabling network access for VM.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::filesystem::remove("vbox_replay.txt");
        // The flag alone picks the command: modifyvm changes the stored settings of a machine that
        // is off, controlvm the link of a live one.
        vm.online = c.online;
        size_t log_start = logged().size();
        EXPECT_EQ(vm.set_network_enabled(c.enabled), 0);
        EXPECT_EQ(vm.network_suspended, !c.enabled);
        EXPECT_EQ(replayed(), std::vector<std::string>{std::string("VBoxManage -q ") + c.command});
        EXPECT_EQ(logged().substr(log_start), c.log);
    }
    // A paused machine is online too: its settings are just as locked.
    runner->reply("showvminfo", "VMState=\"paused\"\n");
    vm.refresh_state(false);
    vm.set_network_enabled(false);
    EXPECT_EQ(runner->joined_calls().back(), "controlvm fento_0123456789abcdef setlinkstate1 off");
}

TEST_F(NetworkTest, CableCpuCapAndByteCounters) {
    runner->reply("cableconnected1 off",
                  "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007)\n");
    EXPECT_EQ(vm.set_network_enabled(false), static_cast<int>(0x80BB0007u));
    // The request was refused, yet the flag follows it, so a caller that compares the flag with
    // what it wants does not send the same change again on every pass.
    EXPECT_TRUE(vm.network_suspended);
    EXPECT_EQ(vm.set_network_enabled(true), 0);
    EXPECT_FALSE(vm.network_suspended);

    EXPECT_EQ(vm.set_cpu_cap(50), 0);
    EXPECT_EQ(replayed().back(),
              "VBoxManage -q controlvm \"fento_0123456789abcdef\" cpuexecutioncap 50 ");
    EXPECT_NE(logged().find(" Setting CPU throttle for VM. (50%)\n"), std::string::npos);

    runner->reply("ReceiveBytes", "<Counter c=\"1000\" unit=\"bytes\"/>\n<Counter c=\"2345\"/>\n");
    runner->reply("TransmitBytes",
                  "VBoxManage: error: not running\nVBoxManage: error: Details: code "
                  "VBOX_E_INVALID_VM_STATE (0x80bb0002)\n");
    // The -1 shows which calls write their result. The received total is 1000 + 2345 = 3345; the
    // failed query returns its code before total is assigned, so sent keeps -1.
    double received = -1, sent = -1;
    EXPECT_EQ(vm.get_bytes_received(received), 0);
    EXPECT_EQ(received, 3345);
    EXPECT_EQ(vm.get_bytes_sent(sent), static_cast<int>(0x80BB0002u));
    EXPECT_EQ(sent, -1);
    // The failing query for sent bytes was run six times, so the single successful one for
    // received bytes is seventh from the end. A change in the number of retries moves this index.
    EXPECT_EQ(runner->calls[runner->calls.size() - 7],
              (std::vector<std::string>{"VBoxManage", "-q", "debugvm", "fento_0123456789abcdef",
                                        "statistics", "--pattern", "/Devices/*/ReceiveBytes"}));
}

}  // namespace
}  // namespace vmsteward
