// The stand-in as a whole: the real binary driving the fake application in a temporary slot.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "testing/test_support.hpp"

namespace {

using vmsteward::testing::CHILD;
using vmsteward::testing::CHILD_OPTIONS;
using vmsteward::testing::read_file;
using vmsteward::testing::TEMPORARY_DIRECTORY;

using WATCH = std::function<void(const std::string&, pid_t)>;

struct CLIENT_RESULT {
    int exit_code = -1;
    std::string output;
    pid_t pid = -1;
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Position of `part` in `text`, failing the test when it is missing.
size_t position_of(const std::string& text, const std::string& part) {
    // A miss is recorded but does not stop the test: npos goes back to the caller, and the order
    // checks after it still run on that value.
    size_t at = text.find(part);
    EXPECT_NE(at, std::string::npos) << "missing: " << part << "\nin:\n" << text;
    return at;
}

// CHILD_OPTIONS takes a function pointer and a context pointer, so this turns the context back
// into the WATCH that run_words() put there.
void call_watch(const std::string& output, pid_t pid, void* context) {
    (*static_cast<const WATCH*>(context))(output, pid);
}

class FentoClient : public ::testing::Test {
  protected:
    // Runs the stand-in on the fake application; `watch` sees the output so far after each
    // read and may act on the running stand-in (its pid is given).
    CLIENT_RESULT run(const std::vector<std::string>& client_options,
                      const std::vector<std::string>& app_options, const WATCH& watch = {}) {
        std::vector<std::string> words = client_options;
        words.push_back(FAKE_APP_PATH);
        words.insert(words.end(), app_options.begin(), app_options.end());
        return run_words(words, watch);
    }

    // The stand-in on the job built on the real client runtime, at 50 times real speed.
    CLIENT_RESULT run_runtime_app(std::vector<std::string> client_options,
                                  const std::string& seconds) {
        client_options.push_back(RUNTIME_APP_PATH);
        client_options.push_back(seconds);
        return run_words(client_options, {}, true);
    }

    // The stand-in in this slot with `arguments` after --slot-dir.
    // With `fast_clock` the stand-in and everything it starts run under libfaketime at 50
    // times real speed, so a job's minutes take seconds. At the deadline the stand-in gets two
    // SIGTERMs, so it kills the program and removes its segment before it is killed itself.
    CLIENT_RESULT run_words(const std::vector<std::string>& arguments, const WATCH& watch = {},
                            bool fast_clock = false) {
        // The fixture's --slot-dir comes first, so a test can add its own --slot-dir after it and
        // have the session run there instead.
        std::vector<std::string> words = {FENTO_CLIENT_PATH, "--slot-dir", slot_};
        words.insert(words.end(), arguments.begin(), arguments.end());
        CHILD_OPTIONS options;
        if (fast_clock) options.environment = vmsteward::testing::fast_clock_environment("x50");
        // An empty WATCH is not installed, since calling an empty std::function throws.
        if (watch) {
            options.watch = call_watch;
            // Only a pointer is kept, which is enough because finish() returns before the caller's
            // WATCH goes away. The const_cast is there for the void pointer; call_watch() makes it
            // const again.
            options.watch_context = const_cast<WATCH*>(&watch);
        }
        CHILD child(words, options);
        CLIENT_RESULT result;
        result.pid = child.pid();
        vmsteward::testing::CHILD_RESULT finished = child.finish();
        // ADD_FAILURE marks the test as failed but lets it go on, so the caller still gets the
        // output collected so far for its own messages.
        if (finished.timed_out) ADD_FAILURE() << "stand-in still running after 60 s";
        result.exit_code = finished.exit_status;
        result.output = finished.output;
        return result;
    }

    // The System V key the stand-in announced.
    int announced_key(const std::string& output) {
        // A missing announcement fails the test and gives 0. A session with a mapped file
        // announces a path instead, so this suits System V sessions only.
        std::smatch match;
        EXPECT_TRUE(std::regex_search(output, match, std::regex("segment: System V key (\\d+)")))
            << output;
        return match.empty() ? 0 : std::stoi(match[1]);
    }

    // Without IPC_CREAT, shmget only looks the key up. ENOENT is checked as well because a segment
    // that exists but may not be opened also gives -1, with another errno.
    static void expect_segment_gone(int key) {
        errno = 0;
        EXPECT_EQ(shmget(key, 0, 0), -1) << "segment of key " << key << " still exists";
        EXPECT_EQ(errno, ENOENT);
    }

    std::string slot_file(const std::string& name) { return read_file(slot_ + "/" + name); }
    bool slot_has(const std::string& name) { return std::filesystem::exists(slot_ + "/" + name); }
    std::string app_log() { return read_file(slot_ + "/fake_app_log.txt"); }
    std::string init_data() { return read_file(slot_ + "/init_data.xml"); }

    // Must stay above slot_: members are initialised in the order of their declaration, and slot_
    // copies the path of this directory.
    TEMPORARY_DIRECTORY directory_{"fento_client_slot"};
    const std::string slot_ = directory_.path;
};

// One session with nearly every kind of message. The result name holds <, > and & to show that
// they are escaped in init_data.xml, and the quit at 2.5 s leaves time for heartbeats, the trickle
// and both addresses before the program goes.
TEST_F(FentoClient, SystemVSessionPrintsEveryMessageAndRemovesTheSegment) {
    CLIENT_RESULT r = run({"--result-name", "r<1>&x", "--checkpoint-period", "5", "--ncpus", "2",
                           "--sandbox", "--window", "--client-pid", "self", "--at", "2.5:quit"},
                          {"--trickle", "--publish", "http://localhost:8080", "localhost:5901"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    int key = announced_key(r.output);
    std::string data = init_data();
    EXPECT_TRUE(contains(data, "<shm_key>" + std::to_string(key) + "</shm_key>")) << data;
    EXPECT_TRUE(contains(data, "<client_pid>" + std::to_string(r.pid) + "</client_pid>")) << data;
    EXPECT_TRUE(contains(data, "<result_name>r&lt;1&gt;&amp;x</result_name>")) << data;
    EXPECT_TRUE(contains(data, "<checkpoint_period>5</checkpoint_period>")) << data;
    EXPECT_TRUE(contains(data, "<ncpus>2</ncpus>")) << data;
    EXPECT_TRUE(contains(data, "<using_sandbox>1</using_sandbox>")) << data;
    EXPECT_TRUE(contains(data, "<vbox_window>1</vbox_window>")) << data;

    // The fake application's answer to its first heartbeat: its CPU time is the heartbeat count,
    // so 1, and the fraction is 0 because no --finish-after was given.
    EXPECT_TRUE(contains(r.output,
                         "status: current_cpu_time=1.000000e+00 "
                         "checkpoint_cpu_time=0.000000e+00 fraction_done=0.000000e+00 "
                         "other_pid="))
        << r.output;
    EXPECT_TRUE(contains(r.output, "trickle_up: variety=fake message=run 1\n")) << r.output;
    size_t url = position_of(r.output, "web_graphics_url: http://localhost:8080\n");
    size_t address = position_of(r.output, "remote_desktop_addr: localhost:5901\n");
    EXPECT_LT(url, address);
    size_t quit = position_of(r.output, "sent: <quit/>");
    size_t exit_line = position_of(r.output, "exit: run 1: exit status 0");
    size_t delay = position_of(r.output, "temporary_exit: delay=86400 reason= notice=no");
    size_t no_restart = position_of(r.output, "restart: no: the program was asked to quit");
    size_t ended = position_of(r.output,
                               "job ended: exit status 0; fento_finish_called absent; "
                               "runs 1;");
    size_t removed = position_of(r.output, "segment: removed");
    // The delay of 86400 s that the program asks for on quit is reported but not waited for: a
    // session that sent quit ends with the program. The segment goes last, after the end of the
    // job is announced.
    EXPECT_TRUE(quit < exit_line && exit_line < delay && delay < no_restart && no_restart < ended &&
                ended < removed)
        << r.output;
    expect_segment_gone(key);
    // The client consumes the temporary-exit request.
    EXPECT_FALSE(std::filesystem::exists(slot_ + "/fento_temporary_exit"));

    std::string log = app_log();
    EXPECT_TRUE(contains(log, "cwd=" + slot_ + "\n")) << log;
    EXPECT_TRUE(contains(log, "attach shm_key=" + std::to_string(key) + "\n")) << log;
    EXPECT_TRUE(contains(log, "heartbeat <heartbeat/>\n")) << log;
    // The two records are adjacent because the program leaves in the same loop pass in which it
    // reads the quit.
    EXPECT_TRUE(contains(log, "control <quit/>\nexit 0 quit\n")) << log;
}

TEST_F(FentoClient, MappedFileSessionPassesAbortStatusThrough) {
    // Suspend and resume fall due at the same moment, so this also checks that entries with equal
    // times keep the order in which they were given.
    CLIENT_RESULT r = run({"--mmap", "--at", "1:suspend", "--at", "1:resume", "--at",
                           "1.5:cpu-limit=40", "--at", "2:abort"},
                          {});
    EXPECT_EQ(r.exit_code, 194) << r.output;
    EXPECT_TRUE(contains(r.output, "segment: mapped file " + slot_ + "/fento_mmap_file\n"))
        << r.output;
    // -1 is the key that tells the program to map the file in its slot and not to look for a
    // System V segment.
    EXPECT_TRUE(contains(init_data(), "<shm_key>-1</shm_key>"));
    size_t suspend = position_of(r.output, "sent: <suspend/>");
    size_t resume = position_of(r.output, "sent: <resume/>");
    size_t abort = position_of(r.output, "sent: <abort/>");
    EXPECT_TRUE(suspend < resume && resume < abort) << r.output;
    EXPECT_TRUE(contains(r.output, "exit: run 1: exit status 194")) << r.output;
    EXPECT_TRUE(
        contains(r.output, "job ended: exit status 194 (aborted, or the VM stopped early);"))
        << r.output;
    EXPECT_FALSE(std::filesystem::exists(slot_ + "/fento_mmap_file"));
    std::string log = app_log();
    EXPECT_TRUE(contains(log, "attach shm_key=-1\n")) << log;
    EXPECT_TRUE(contains(log, "control <reread_app_info/>\n")) << log;
    // A new limit reaches the program in two parts: init_data.xml is rewritten with the value, and
    // a control message tells the program to read it again.
    EXPECT_TRUE(contains(init_data(), "<cpu_usage_limit>40</cpu_usage_limit>"));
    // The program takes at most one control message per loop pass and looks for a heartbeat first,
    // so one heartbeat may be logged between the two.
    EXPECT_TRUE(contains(log, "control <suspend/>\ncontrol <resume/>\n") ||
                contains(log, "control <suspend/>\nheartbeat <heartbeat/>\ncontrol <resume/>\n"))
        << log;
}

// A scheduled action held back by --after-trickle fires once that variety came in, and never
// for a variety that does not; the entries after it wait behind it.
TEST_F(FentoClient, AfterTrickleHoldsTheScheduleUntilTheVarietyCameIn) {
    // The suspend is due at 0 s, so without the condition it would not have to wait for the
    // trickle. Finding it after the trickle line shows that the condition held it back.
    CLIENT_RESULT r = run({"--at", "0:suspend", "--after-trickle", "fake", "--at", "0.5:resume"},
                          {"--trickle", "--give-up", "3"});
    size_t trickle = position_of(r.output, "trickle_up: variety=fake");
    size_t suspend = position_of(r.output, "action: suspend (schedule)");
    size_t resume = position_of(r.output, "action: resume (schedule)");
    // npos is the largest size_t, so "suspend < resume" alone would also hold for a missing
    // resume.
    EXPECT_TRUE(trickle < suspend && suspend < resume && resume != std::string::npos) << r.output;

    // The variety "fake" arrives but "other" does not. The quit due at 0.5 s stays behind the held
    // entry, so the program has to end by itself, after the 3 s of --give-up.
    CLIENT_RESULT held = run({"--at", "0:suspend", "--after-trickle", "other", "--at", "0.5:quit"},
                             {"--trickle", "--give-up", "3"});
    EXPECT_TRUE(contains(held.output, "trickle_up: variety=fake")) << held.output;
    EXPECT_FALSE(contains(held.output, "action: suspend")) << held.output;
    EXPECT_FALSE(contains(held.output, "action: quit")) << held.output;
}

// A scheduled action held back by --after-file fires once the program has made that file in
// the slot, and never for a file no one makes; the entries after it wait behind it.
TEST_F(FentoClient, AfterFileHoldsTheScheduleUntilTheFileExists) {
    // The program creates fake_app_log.txt as soon as it starts, and the slot is still new here,
    // so the file cannot be present before run 1.
    CLIENT_RESULT r =
        run({"--at", "0:suspend", "--after-file", "fake_app_log.txt", "--at", "0.5:resume"},
            {"--give-up", "3"});
    size_t suspend = position_of(r.output, "action: suspend (schedule)");
    size_t resume = position_of(r.output, "action: resume (schedule)");
    EXPECT_TRUE(suspend < resume && resume != std::string::npos) << r.output;

    // This session finds the log of the one above in the slot, so it needs a name that neither
    // session creates.
    CLIENT_RESULT held =
        run({"--at", "0:suspend", "--after-file", "no_such_file", "--at", "0.5:quit"},
            {"--give-up", "3"});
    EXPECT_FALSE(contains(held.output, "action: suspend")) << held.output;
    EXPECT_FALSE(contains(held.output, "action: quit")) << held.output;
}

// Without options the program sees what a real client on the stand-in host gives it: the
// client's own process id, a processor with hardware virtualisation and no hypervisor.
TEST_F(FentoClient, DefaultsAreThoseOfARealClientOnTheStandInHost) {
    std::string nested = slot_ + "/projects/x/slots/0";
    CLIENT_RESULT r =
        run({"--slot-dir", nested, "--at", "1:abort"}, {"--publish", "http://h/it's", "a b"});
    EXPECT_EQ(r.exit_code, 194) << r.output;
    EXPECT_TRUE(contains(r.output, std::string("start: run 1 pid ")));
    EXPECT_TRUE(contains(r.output, std::string(": '") + FAKE_APP_PATH +
                                       "' '--publish' 'http://h/it'\"'\"'s' 'a b'\n"))
        << r.output;
    // On abort the fake application writes neither marker file, which is the case this note
    // reports.
    EXPECT_TRUE(contains(r.output,
                         "note: run 1 ended without finishing (no fento_finish_called, no "
                         "fento_temporary_exit)\n"))
        << r.output;
    std::string data = read_file(nested + "/init_data.xml");
    EXPECT_TRUE(contains(data, "<client_pid>" + std::to_string(r.pid) + "</client_pid>")) << data;
    EXPECT_TRUE(contains(data, "<p_features>vmx ")) << data;
    // Searches the whole file, so the word may not turn up in any other field either.
    EXPECT_FALSE(contains(data, "hypervisor")) << data;
    EXPECT_TRUE(contains(data, "<major_version>8</major_version>")) << data;
}

// Run 1 asks for a restart and run 2 finishes after two heartbeats. The files left in the slot
// beforehand check that the session neither takes an old marker for its own nor shows old log
// lines.
TEST_F(FentoClient, TemporaryExitRestartsAfterTheScaledDelayUntilTheJobFinishes) {
    // A leftover marker of an earlier session must not count for this one.
    vmsteward::testing::write_file(slot_ + "/fento_finish_called", "");
    vmsteward::testing::write_file(slot_ + "/stderr.txt", "an earlier session's line\n");
    // The scale turns the requested 600 s into 600 * 0.001 = 0.6 s, so the real restart path is
    // taken without the long wait.
    CLIENT_RESULT r = run({"--delay-scale", "0.001", "--show-log"},
                          {"--temporary-exit-once", "600", "--finish-after", "2"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "note: removed leftover fento_finish_called")) << r.output;
    size_t first = position_of(r.output, "start: run 1 ");
    size_t request = position_of(
        r.output, "temporary_exit: delay=600 reason=fake app asks for a restart notice=no\n");
    size_t wait = position_of(r.output, "restart: in 0.6 s (delay 600 s)");
    size_t second = position_of(r.output, "start: run 2 ");
    size_t ended = position_of(r.output,
                               "job ended: exit status 0; fento_finish_called present; "
                               "runs 2;");
    EXPECT_TRUE(first < request && request < wait && wait < second && second < ended) << r.output;
    expect_segment_gone(announced_key(r.output));
    EXPECT_FALSE(contains(r.output, "earlier session")) << r.output;
    size_t log_1 = position_of(r.output, "log: fake app: run 1\n");
    size_t log_2 = position_of(r.output, "log: fake app: leaving with 0 (temporary exit)\n");
    size_t log_3 = position_of(r.output, "log: fake app: run 2\n");
    size_t log_4 = position_of(r.output, "log: fake app: leaving with 0 (finished)\n");
    // What the program wrote just before leaving must be shown before its exit is dealt with: run
    // 1's last line comes before the request, and run 2's before the end of the job.
    EXPECT_TRUE(log_1 < log_2 && log_2 < request && second < log_3 && log_3 < log_4 &&
                log_4 < ended)
        << r.output;
    std::string log = app_log();
    EXPECT_TRUE(contains(log, "exit 0 temporary exit\n")) << log;
    EXPECT_TRUE(contains(log, "start run=2 ")) << log;
    EXPECT_TRUE(contains(log, "exit 0 finished\n")) << log;
}

// A log that grew by many times what one look reads is shown whole before the job's end.
TEST_F(FentoClient, ShowsEveryLogLineOfAFloodBeforeTheEnd) {
    CLIENT_RESULT r = run({"--show-log"}, {"--log-lines", "200000", "--finish-after", "1"});
    // Only the last 2000 characters go into failure messages. The min() keeps the start at 0 for
    // shorter output, where the subtraction would otherwise wrap round.
    std::string end = r.output.substr(r.output.size() - std::min<size_t>(r.output.size(), 2000));
    EXPECT_EQ(r.exit_code, 0) << end;
    // Found without printing the flood on a failure.
    size_t last = r.output.find("log: fake app: line 200000 of 200000\n");
    size_t leaving = r.output.find("log: fake app: leaving with 0 (finished)\n");
    size_t ended = r.output.find("job ended: exit status 0");
    // A missing "last" or "leaving" is npos and fails its own comparison, but a missing "ended"
    // would pass as the largest value, hence the extra check.
    EXPECT_TRUE(last < leaving && leaving < ended && ended != std::string::npos) << end;
}

TEST_F(FentoClient, KeyboardAndLiveLineOnATerminal) {
    std::vector<std::string> words = {FENTO_CLIENT_PATH, "--slot-dir", slot_, FAKE_APP_PATH};
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // The pointers lead into the strings of words, so words may not change from here until the
    // exec. The array is built before the fork, which leaves the child nothing to do but exec.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    int terminal = -1;
    pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execv(argv[0], argv.data());
        // Reached only when exec failed. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process.
        _exit(127);
    }
    // Each key goes only once the output since the previous key shows the stand-in ready.
    struct KEY {
        const char* after;
        char key;
    } keys[] = {{"status: ", 's'}, {"sent: <suspend/>", '?'}, {"keys: s", 'q'}};
    size_t next_key = 0;
    // Where the output that came after the previous key begins. Without it, text printed earlier
    // could release the next key too soon.
    size_t searched_from = 0;
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        struct pollfd input = {terminal, POLLIN, 0};
        // Waits 100 ms at most, so that the deadline is checked even when the terminal stays
        // silent.
        if (poll(&input, 1, 100) <= 0) continue;
        ssize_t n = read(terminal, buffer, sizeof buffer);
        if (n <= 0) break;  // EIO once the stand-in has gone
        output.append(buffer, static_cast<size_t>(n));
        if (next_key < std::size(keys) &&
            output.find(keys[next_key].after, searched_from) != std::string::npos) {
            ASSERT_EQ(write(terminal, &keys[next_key].key, 1), 1);
            searched_from = output.size();
            ++next_key;
        }
    }
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // Shows that the loop got through all its keys and did not merely run into the deadline or the
    // end of the output.
    EXPECT_EQ(next_key, std::size(keys)) << output;
    EXPECT_TRUE(contains(output, "action: suspend (key)")) << output;
    EXPECT_TRUE(contains(output, "action: quit (key)")) << output;
    EXPECT_TRUE(contains(output, "| suspended")) << output;
    // Carriage return plus "erase to the end of the line", with which the live line is cleared
    // before other text takes its place.
    EXPECT_TRUE(contains(output, "\r\033[K")) << output;
    EXPECT_TRUE(contains(output, "job ended: exit status 0")) << output;
    EXPECT_TRUE(contains(app_log(), "control <suspend/>\n")) << app_log();
}

// Ways a session ends while the program waits for its restart.
TEST_F(FentoClient, SessionEndsBetweenRunsOnLimitOrRequest) {
    // In the first case no restart is allowed, so the session ends at once. In the second the
    // unscaled delay would last 600 s, and the quit at 1 s arrives while no program is running to
    // receive it.
    struct CASE {
        std::vector<std::string> options;
        const char* expected;
    } cases[] = {
        {{"--max-restarts", "0"}, "restart: no: --max-restarts 0 reached"},
        {{"--at", "1:quit"}, "note: no program running: ending the session"},
    };
    for (const CASE& c : cases) {
        // The application asks for its restart only in run 1. With the count left from the first
        // case, the second would start as run 2 and keep running.
        std::filesystem::remove(slot_ + "/fake_app_runs.txt");
        CLIENT_RESULT r = run(c.options, {"--temporary-exit-once", "600"});
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(contains(r.output, c.expected)) << r.output;
        EXPECT_TRUE(contains(r.output,
                             "job ended: exit status 0; fento_finish_called absent; "
                             "runs 1;"))
            << r.output;
        EXPECT_TRUE(contains(r.output, "segment: removed")) << r.output;
    }
}

TEST_F(FentoClient, HeartbeatControlsNetworkSuspendAndKillRestart) {
    // The times are spaced so that heartbeats of each kind fall between the changes: plain until 1
    // s, with the network suspended until 2 s, without the tag until 3 s. The kill at 4 s starts
    // run 2, which the quit at 5.5 s ends.
    CLIENT_RESULT r =
        run({"--wss", "1000", "--at", "1:network-suspend", "--at", "2:heartbeat-stop", "--at",
             "3:heartbeat-start", "--at", "3:network-resume", "--at", "4:kill", "--at", "5.5:quit"},
            {});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    std::string log = app_log();
    size_t plain = position_of(log, "heartbeat <heartbeat/><wss>1000</wss>\n");
    size_t suspended = position_of(log, "heartbeat <heartbeat/><wss>1000</wss><suspend_network/>");
    // heartbeat-stop drops only the heartbeat tag. The message still goes out with its other
    // fields, and the application logs it without counting it.
    size_t stopped = position_of(log, "heartbeat <wss>1000</wss><suspend_network/>\n");
    // The end of the network suspension is told on the control channel, not in a heartbeat.
    size_t available = position_of(log, "control <network_available/>\n");
    EXPECT_TRUE(plain < suspended && suspended < stopped && stopped < available) << log;
    EXPECT_TRUE(contains(log, "start run=2 ")) << log;
    EXPECT_TRUE(contains(r.output, "exit: run 1: killed by signal 9")) << r.output;
    // A kill from the schedule is followed by a restart without delay, although the program left
    // no request for one.
    EXPECT_TRUE(contains(r.output, "restart: now, as asked")) << r.output;
    EXPECT_TRUE(contains(r.output, "job ended: exit status 0; fento_finish_called absent; runs 2;"))
        << r.output;
}

// The program logs the quit but does not obey it, so only the kill after the 1 s grace can end it.
TEST_F(FentoClient, TerminationSignalAsksToQuitThenKillsAfterTheGrace) {
    bool signalled = false;
    CLIENT_RESULT r = run({"--grace", "1"}, {"--ignore-quit"},
                          [&signalled](const std::string& output, pid_t pid) {
                              // Waits for the first status, which proves that the program is
                              // attached and reading its channels. The flag keeps it to one
                              // signal, because a second would kill the program at once and bypass
                              // the grace.
                              if (!signalled && contains(output, "status: ")) {
                                  kill(pid, SIGTERM);
                                  signalled = true;
                              }
                          });
    // 128 + 9 = 137, the way a shell reports a death by SIGKILL.
    EXPECT_EQ(r.exit_code, 128 + SIGKILL) << r.output;
    size_t signal_line = position_of(r.output, "signal: Terminated: asking the program to quit");
    size_t quit = position_of(r.output, "sent: <quit/>");
    size_t killed = position_of(r.output, "kill: program did not quit");
    size_t ended = position_of(r.output, "job ended: killed by signal 9");
    EXPECT_TRUE(signal_line < quit && quit < killed && killed < ended) << r.output;
    expect_segment_gone(announced_key(r.output));
    EXPECT_TRUE(contains(app_log(), "control <quit/>\n"));
}

TEST_F(FentoClient, SetupFailuresLeaveNothingBehind) {
    // A segment that exists already belongs to someone else and is never taken over.
    int key = 0x5eed0000 + (getpid() & 0xffff);
    // The key takes the low 16 bits of the process id, so test processes running side by side
    // seldom collide: pid 70000 (0x11170) gives 0x5eed1170. IPC_EXCL makes the call fail on an
    // existing segment, so the one removed below is this test's own.
    int id = shmget(key, 8192, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(id, 0) << strerror(errno);
    CLIENT_RESULT taken = run({"--shm-key", std::to_string(key)}, {});
    EXPECT_EQ(taken.exit_code, 2);
    EXPECT_TRUE(contains(taken.output, "cannot create a shared-memory segment with key"))
        << taken.output;
    EXPECT_GE(shmget(key, 0, 0), 0) << "the other segment was removed";
    shmctl(id, IPC_RMID, nullptr);
    // The program creates this log first of all, so its absence shows that it was never started.
    EXPECT_FALSE(std::filesystem::exists(slot_ + "/fake_app_log.txt"));

    // Uses run_words() because run() would add the path of the fake application.
    CLIENT_RESULT missing = run_words({"--mmap", "./no_such_program"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_TRUE(contains(missing.output, "error: no executable program ./no_such_program"))
        << missing.output;
    EXPECT_FALSE(std::filesystem::exists(slot_ + "/fento_mmap_file"));

    CLIENT_RESULT bad_option = run_words({"--at", "soon:quit", FAKE_APP_PATH});
    EXPECT_EQ(bad_option.exit_code, 2);
    // Compared as a whole: a bad option gives this one line and nothing else, as no session has
    // begun.
    EXPECT_EQ(bad_option.output,
              "fento_client: --at: bad time 'soon' (seconds, or with s, m or h)\n");
}

// The stand-in and the real runtime agree on every channel and file: status, trickle-up,
// both addresses in order, the finish marker and the released slot lock.
TEST_F(FentoClient, RuntimeJobFinishesAndLeavesTheClientItsFiles) {
    CLIENT_RESULT r = run_runtime_app({"--at", "3:suspend", "--at", "20:resume"}, "30");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // After one second of the 30 s of work the fraction is 1/30, printed as 3.333333e-02.
    EXPECT_TRUE(contains(r.output,
                         "status: current_cpu_time=1.000000e+00 "
                         "checkpoint_cpu_time=0.000000e+00 "
                         "fraction_done=3.333333e-02\n"))
        << r.output;
    EXPECT_TRUE(contains(r.output, "fraction_done=1.000000e+00\n")) << r.output;
    EXPECT_TRUE(contains(r.output, "trickle_up: variety=progress message=<p>started</p>\n"))
        << r.output;
    size_t url = position_of(r.output, "web_graphics_url: http://localhost:8080\n");
    size_t address = position_of(r.output, "remote_desktop_addr: localhost:5901\n");
    EXPECT_LT(url, address);
    EXPECT_TRUE(contains(r.output, "sent: <suspend/>")) << r.output;
    EXPECT_TRUE(contains(r.output, "sent: <resume/>")) << r.output;
    EXPECT_TRUE(contains(r.output,
                         "job ended: exit status 0; fento_finish_called present; "
                         "runs 1;"))
        << r.output;
    EXPECT_FALSE(slot_has("fento_lockfile"));
    EXPECT_TRUE(contains(slot_file("stderr.txt"), "called fento_finish(0)"))
        << slot_file("stderr.txt");
    expect_segment_gone(announced_key(r.output));
}

TEST_F(FentoClient, RuntimeJobGivesUpWithoutHeartbeatsOrWhenTheClientPidIsGone) {
    // A process id that is surely not running: a child that has been reaped.
    pid_t gone = fork();
    // The child must not return into the test, or the rest of it would run twice.
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    // Until it is reaped, an ended child stays in the process table and its id still counts as
    // existing.
    waitpid(gone, nullptr, 0);
    // Each case leaves the job one sign that its client is gone. In the first there are no
    // heartbeats, and the client pid of 0 names no process to watch; in the second heartbeats
    // still come, but the named process no longer exists.
    struct CASE {
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {{"--no-heartbeat", "--client-pid", "0"}, "No heartbeat from client for 30 sec - exiting"},
        {{"--client-pid", std::to_string(gone)}, "FENTO client no longer exists - exiting"},
    };
    for (CASE& c : cases) {
        // The job leaves with a temporary-exit request in both cases, so without this limit the
        // session would wait to start it again.
        c.options.insert(c.options.end(), {"--max-restarts", "0"});
        // 600 s of work is far more than the 30 s without heartbeats that the job accepts, so it
        // cannot finish before it gives up.
        CLIENT_RESULT r = run_runtime_app(c.options, "600");
        EXPECT_EQ(r.exit_code, 0) << r.output;
        EXPECT_TRUE(contains(r.output, "temporary_exit: delay=86400 reason= notice=no"))
            << r.output;
        EXPECT_TRUE(contains(r.output, "fento_finish_called absent")) << r.output;
        EXPECT_TRUE(contains(slot_file("stderr.txt"), c.message)) << slot_file("stderr.txt");
        // Each case must find its message in a log written by its own session.
        std::filesystem::remove(slot_ + "/stderr.txt");
    }
}

TEST_F(FentoClient, RuntimeJobNeedsNoHeartbeatWhileTheClientPidLives) {
    // 45 s is longer than the 30 s limit on missing heartbeats, so the job can finish only if the
    // living client process is enough for it.
    CLIENT_RESULT r = run_runtime_app({"--no-heartbeat", "--client-pid", "self"}, "45");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_TRUE(contains(r.output, "fento_finish_called present")) << r.output;
    // Both messages with which the job gives up end in this word.
    EXPECT_FALSE(contains(slot_file("stderr.txt"), "exiting")) << slot_file("stderr.txt");
}

// The times of day of the runtime's "called fento_finish" lines (its prefix is "%H:%M:%S
// (pid):"), in seconds, in the order the runs wrote them.
std::vector<int> finish_times(const std::string& log) {
    std::vector<int> times;
    std::regex line("(\\d{2}):(\\d{2}):(\\d{2}) \\(\\d+\\): called fento_finish");
    for (auto match = std::sregex_iterator(log.begin(), log.end(), line);
         match != std::sregex_iterator(); ++match) {
        // 01:02:03 becomes 3600 + 120 + 3 = 3723. The count starts again at midnight, so a later
        // run can have the smaller number: 23:59:50 is 86390 and 00:00:25 is 25, and the caller
        // adds a day to get 35.
        times.push_back(std::stoi((*match)[1]) * 3600 + std::stoi((*match)[2]) * 60 +
                        std::stoi((*match)[3]));
    }
    return times;
}

// A job tried again in a later session of the same slot goes on from the fake time its last
// run ended, though the new session's own sped-up clock starts again at the real time.
TEST_F(FentoClient, SpedUpClockGoesOnFromTheEndOfTheLastRunInALaterSession) {
    CLIENT_RESULT first = run_runtime_app({}, "600");
    ASSERT_EQ(first.exit_code, 0) << first.output;
    // The file that carries the clock from one session to the next. Without it the second session
    // would have nothing to go on from.
    ASSERT_TRUE(slot_has("fento_client_clock.txt"));
    CLIENT_RESULT second = run_runtime_app({}, "30");
    ASSERT_EQ(second.exit_code, 0) << second.output;
    std::vector<int> ends = finish_times(slot_file("stderr.txt"));
    // stderr.txt is kept between the sessions, so it holds one line per run. The assertion also
    // guards the two index accesses below.
    ASSERT_EQ(ends.size(), 2u) << slot_file("stderr.txt");
    // The second run's 30 s of work start where the first run's 600 s ended (the record is
    // rounded up to whole seconds; the log shows whole seconds; a day may turn in between).
    // Carried twice, the clock would be another 600 s ahead: well beyond the second run's own
    // length, however loaded the machine.
    int apart = (ends[1] - ends[0] + 86400) % 86400;
    std::smatch run;
    ASSERT_TRUE(
        std::regex_search(second.output, run, std::regex("exit: run 1: .* after ([0-9.]+) s")))
        << second.output;
    double second_run = std::stod(run[1]);
    // The 30 s of work are the least distance between the two ends. One second is allowed because
    // the log shows whole seconds only.
    EXPECT_GE(apart, 30 - 1) << slot_file("stderr.txt");
    // For a second run of 35 s the limit is 335 s, while a clock carried twice would put the ends
    // about 635 s apart. The margin of 300 lies midway between the two.
    EXPECT_LT(apart, second_run + 300) << slot_file("stderr.txt");
}

}  // namespace
