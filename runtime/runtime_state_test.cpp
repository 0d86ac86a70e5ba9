/*
 * Drives the runtime's state by hand: a test calls tick() in place of the timer thread and works
 * the shared segment's channels in place of the client, so 30 seconds of silence take 300 calls
 * and no waiting. Most tests write init_data.xml, connect, send a message or publish something,
 * tick, then check the status flags or take what the runtime sent. Control and heartbeat messages
 * are picked up at the next tick, while notices, addresses and the liveness check wait for a tenth
 * tick. Runtimes connected within one test share one segment, so a message left in a channel meets
 * the next runtime. The last test uses real threads instead.
 */
#include "runtime/runtime_state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/client_segment.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::read_file;
using testing::STDERR_CAPTURE;
using testing::TEMPORARY_SLOT;
using testing::TEST_SEGMENT;
using testing::write_file;

// The search resumes one character after each match, so overlapping matches count too. An empty
// piece would match at every position.
size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

// Taking a message also frees the channel, which lets the runtime send the next one. The marker
// text tells a channel with no message from one that held an empty string.
std::string take(MESSAGE_CHANNEL& channel) {
    char buffer[MESSAGE_CHANNEL_SIZE];
    return channel.receive(buffer) ? std::string(buffer) : std::string("<empty>");
}

// A runtime connected to a client segment in its own slot; the test plays the client and
// the timer thread (tick) itself.
class RuntimeState : public ::testing::Test {
  protected:
    TEMPORARY_SLOT slot;
    TEST_SEGMENT client;

    // Adds both the opening and the closing tag, so the result is a complete file. Tests that need
    // a cut-off file call write_file themselves.
    void write_init_data(const std::string& fields) {
        write_file("init_data.xml", "<app_init_data>\n" + fields + "</app_init_data>\n");
    }
    std::string shm_key_field() const {
        return "<shm_key>" + std::to_string(client.key) + "</shm_key>\n";
    }
    // Each runtime gets its own status, so one test can run several side by side.
    struct CONNECTED {
        // Declared before runtime, which keeps a reference to it: members are destroyed in reverse
        // order, so the status outlives its user.
        RUNTIME_STATUS status;
        RUNTIME_STATE runtime{status};
        void ticks(int count) {
            for (int i = 0; i < count; ++i) runtime.tick();
        }
        // Simulated seconds: seconds(40) is 400 calls of tick() and takes no real time.
        void seconds(int count) { ticks(count * TICKS_PER_SECOND); }
    };
    // The init data must be on disk and the options set before connect_to_client(), which uses
    // both. RUNTIME_STATE can be neither copied nor moved, so the connected pair lives on the heap
    // and is handed over by pointer.
    std::unique_ptr<CONNECTED> connect(const std::string& fields = "",
                                       RUNTIME_OPTIONS options = driver_runtime_options()) {
        write_init_data(shm_key_field() + fields);
        auto connected = std::make_unique<CONNECTED>();
        connected->runtime.set_options(options);
        connected->runtime.connect_to_client();
        return connected;
    }
    SHARED_SEGMENT& channels() { return *client.segment; }
};

TEST_F(RuntimeState, WithoutInitDataItRunsStandaloneWithTheDefaultPeriod) {
    STDERR_CAPTURE capture;
    RUNTIME_STATUS status;
    RUNTIME_STATE runtime(status);
    runtime.set_options(driver_runtime_options());
    runtime.connect_to_client();
    EXPECT_TRUE(runtime.standalone());
    EXPECT_FALSE(runtime.has_segment());
    APP_INIT_DATA data;
    // A value the defaults do not have, so reading 0 below shows that the whole record was
    // overwritten and not just left alone.
    data.slot = 5;
    runtime.current_init_data(data);
    EXPECT_EQ(data.checkpoint_period, 300);
    EXPECT_EQ(data.slot, 0);
    EXPECT_EQ(runtime.checkpoint_interval(), 300);
    EXPECT_NE(capture.text().find(" Can't open init data file - running in standalone mode\n"),
              std::string::npos);
    // Standalone: no report goes anywhere, and no client is watched.
    EXPECT_EQ(runtime.report_status_ex(1, 2, 3, 0.5, 4, 5), 0);
    // 400 ticks are 40 s, well past tick 310, where a connected runtime that hears no heartbeat
    // reports the client lost.
    for (int i = 0; i < 400; ++i) runtime.tick();
    EXPECT_EQ(status.heartbeat_lost.load(), 0);
}

// Three ways to end up standalone: a file without its closing tag, a key that no segment has, and
// key -1, which selects the mapped file fento_mmap_file that this test never creates. The first
// fails in parsing, the other two in attaching, hence the different messages.
TEST_F(RuntimeState, UnusableInitDataOrSegmentMeansStandalone) {
    struct CASE {
        std::string init_data;
        const char* message;
    } cases[] = {
        {"<app_init_data>\n<slot>3</slot>\n", " Can't parse init data file"},
        {"<app_init_data>\n<shm_key>" + std::to_string(TEST_SEGMENT::unused_key()) +
             "</shm_key>\n</app_init_data>\n",
         " Can't set up shared mem: -1. Will run in standalone mode.\n"},
        {"<app_init_data>\n<shm_key>-1</shm_key>\n</app_init_data>\n",
         " Can't set up shared mem: -1. Will run in standalone mode.\n"},
    };
    for (const CASE& c : cases) {
        write_file("init_data.xml", c.init_data);
        STDERR_CAPTURE capture;
        RUNTIME_STATUS status;
        RUNTIME_STATE runtime(status);
        runtime.set_options(driver_runtime_options());
        runtime.connect_to_client();
        EXPECT_TRUE(runtime.standalone()) << c.init_data;
        EXPECT_FALSE(runtime.has_segment()) << c.init_data;
        EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
    }
}

// Start-up may drop old requests, but a re-read still pending has to survive, or the runtime would
// go on with outdated init data.
TEST_F(RuntimeState, StartUpClearsRequestsButNotAPendingReread) {
    RUNTIME_STATUS status;
    for (auto* flag : {&status.heartbeat_lost, &status.suspended, &status.quit_requested,
                       &status.abort_requested, &status.init_data_changed}) {
        flag->store(1);
    }
    RUNTIME_STATE runtime(status);
    runtime.clear_requests();
    EXPECT_EQ(status.heartbeat_lost.load() + status.suspended.load() +
                  status.quit_requested.load() + status.abort_requested.load(),
              0);
    EXPECT_EQ(status.init_data_changed.load(), 1);
}

TEST_F(RuntimeState, RereadReplacesTheRecord) {
    auto connected = connect("<slot>4</slot>\n<checkpoint_period>60</checkpoint_period>\n");
    RUNTIME_STATE& runtime = connected->runtime;
    write_init_data(shm_key_field() + "<slot>7</slot>\n");
    // The new file replaces the record as a whole and is not merged into it. The period of 60 from
    // the first file therefore does not survive, and the interval returns to the default of 300.
    EXPECT_EQ(runtime.reload_init_data(), 0);
    APP_INIT_DATA data;
    runtime.current_init_data(data);
    EXPECT_EQ(data.slot, 7);
    EXPECT_EQ(runtime.checkpoint_interval(), 300);  // absent from the new file
}

// A client watched by its process id stays watched that way when a re-read fails: with the
// record cleared it would be judged by heartbeats it never sends.
TEST_F(RuntimeState, FailedRereadKeepsTheLastGoodRecordAndItsClient) {
    // The test's own process id stands for a client that is certain to be alive while the test
    // runs.
    std::string good = shm_key_field() +
                       "<slot>4</slot>\n<checkpoint_period>60</checkpoint_period>\n" +
                       "<client_pid>" + std::to_string(getpid()) + "</client_pid>\n";
    // The cut file carries slot 9 and the start of another period before it breaks off. If a
    // failed parse touched the record, slot 9 would show up in place of 4.
    struct CASE {
        const char* name;
        std::string init_data;  // empty: no file
        int result;
        const char* message;
    } cases[] = {
        {"missing", "", -108, " Can't open init data file - running in standalone mode\n"},
        {"cut before client_pid",
         "<app_init_data>\n" + shm_key_field() + "<slot>9</slot>\n<checkpoint_period>5", -112,
         " Can't parse init data file - running in standalone mode\n"},
    };
    for (const CASE& c : cases) {
        auto connected = connect(good);
        RUNTIME_STATE& runtime = connected->runtime;
        connected->seconds(5);
        // Removed for both cases, so that the "missing" case really has no file and the other one
        // starts afresh.
        unlink("init_data.xml");
        if (!c.init_data.empty()) write_file("init_data.xml", c.init_data);
        STDERR_CAPTURE capture;
        EXPECT_EQ(runtime.reload_init_data(), c.result) << c.name;
        EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
        APP_INIT_DATA data;
        runtime.current_init_data(data);
        EXPECT_EQ(data.slot, 4) << c.name;
        EXPECT_EQ(data.client_pid, getpid()) << c.name;
        EXPECT_EQ(runtime.checkpoint_interval(), 60) << c.name;
        // Not cut off from the client either, and never declared lost without heartbeats.
        EXPECT_FALSE(runtime.standalone()) << c.name;
        // 600 ticks cover several probes of the process, one per 100 ticks, and go well beyond
        // tick 310, where a client judged by heartbeats would be lost.
        connected->seconds(60);
        EXPECT_EQ(connected->status.heartbeat_lost.load(), 0) << c.name;
        EXPECT_EQ(runtime.report_status_ex(0, 1, 1, 1, 0, 0), 0) << c.name;
        // Besides checking that the report arrived, this empties the status channel. The next case
        // uses the same segment, and its report would be refused with -103 if this one were still
        // there.
        EXPECT_NE(take(channels().status), "<empty>") << c.name;
    }
}

TEST_F(RuntimeState, MappedFileCarriesTheChannels) {
    write_file("fento_mmap_file", std::string(SHARED_SEGMENT_SIZE, '\0'));
    CLIENT_SHM client_side;
    // A second, separate mapping of the same file plays the client. Messages that cross between
    // the two mappings show that the memory is really shared and not a private copy.
    ASSERT_EQ(map_shared_file("fento_mmap_file", client_side), 0);
    write_init_data("<shm_key>-1</shm_key>\n");
    RUNTIME_STATUS status;
    RUNTIME_STATE runtime(status);
    runtime.set_options(driver_runtime_options());
    runtime.connect_to_client();
    ASSERT_FALSE(runtime.standalone());
    client_side.segment->control.send("<suspend/>");
    runtime.tick();
    EXPECT_EQ(status.suspended.load(), 1);
    EXPECT_EQ(runtime.report_status_ex(0, 1, 1, 0.25, 0, 0), 0);
    std::string report = take(client_side.segment->status);
    EXPECT_NE(report.find("<fraction_done>2.500000e-01</fraction_done>\n"), std::string::npos);
}

// Within one message a resume beats a suspend whichever comes first, so both orders leave
// suspended at 0. Separate messages apply in the order they arrive. Quit and abort stay set
// whatever follows, and text that matches no known tag is consumed without effect.
TEST_F(RuntimeState, ControlMessagesSetTheFlagsInTheirOrder) {
    struct CASE {
        std::vector<const char*> messages;
        int suspended, quit, abort, init_data_changed;
    } cases[] = {
        {{"<suspend/>\n<quit/>\n"}, 1, 1, 0, 0},
        {{"<suspend/><resume/>"}, 0, 0, 0, 0},
        {{"<resume/><suspend/>"}, 0, 0, 0, 0},
        {{"<suspend/>", "<resume/>"}, 0, 0, 0, 0},
        {{"<quit/>", "<suspend/>"}, 1, 1, 0, 0},
        {{"<abort/>", "<resume/>"}, 0, 0, 1, 0},
        {{"<reread_app_info/>"}, 0, 0, 0, 1},
        {{"<network_available/>", "anything else"}, 0, 0, 0, 0},
    };
    for (const CASE& c : cases) {
        auto connected = connect();
        for (const char* message : c.messages) {
            ASSERT_TRUE(channels().control.send(message));
            // One tick per message: control is read on every tick, not once a second, and the
            // channel must be free again before the next send.
            connected->ticks(1);
            EXPECT_FALSE(channels().control.has_message());
        }
        std::string label = c.messages.front();
        EXPECT_EQ(connected->status.suspended.load(), c.suspended) << label;
        EXPECT_EQ(connected->status.quit_requested.load(), c.quit) << label;
        EXPECT_EQ(connected->status.abort_requested.load(), c.abort) << label;
        EXPECT_EQ(connected->status.init_data_changed.load(), c.init_data_changed) << label;
    }
}

TEST_F(RuntimeState, ChannelsOfSwitchedOffFeaturesAreNotRead) {
    // A switched-off feature leaves its channel untouched, so the messages are still there after
    // 400 ticks. With the client unwatched, the long silence does not count as a loss either.
    RUNTIME_OPTIONS options;  // neither watch_client nor accept_control
    auto connected = connect("", options);
    channels().control.send("<quit/>");
    channels().heartbeat.send("<heartbeat/>");
    connected->seconds(40);
    EXPECT_TRUE(channels().control.has_message());
    EXPECT_TRUE(channels().heartbeat.has_message());
    EXPECT_EQ(connected->status.quit_requested.load(), 0);
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 0);
}

// The deadline is tick 0 + 300, and the check runs on every tenth tick once the deadline has
// passed. Tick 300 is not yet late, so the loss shows at tick 310. It is reported again at 320 and
// 330, which makes three lines in the log.
TEST_F(RuntimeState, MissingHeartbeatsAreNoticedAt31SecondsAndReportedEverySecond) {
    auto connected = connect();
    STDERR_CAPTURE capture;
    connected->ticks(309);
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 0);
    connected->ticks(1);
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 1);
    connected->ticks(20);
    std::string log = capture.text();
    EXPECT_EQ(count_of(log, " No heartbeat from client for 30 sec - exiting\n"), 3u) << log;
    EXPECT_EQ(count_of(log, " timer handler: client dead, exiting\n"), 3u) << log;
}

TEST_F(RuntimeState, OnlyTheHeartbeatTagMovesTheDeadline) {
    auto connected = connect();
    // The heartbeat is read at tick 201, which moves the deadline from 300 to 201 + 300 = 501.
    // Without it the client would be lost at tick 310.
    connected->ticks(200);
    channels().heartbeat.send("<heartbeat/><suspend_network/><wss>4096</wss>");
    connected->ticks(1);
    EXPECT_EQ(connected->status.network_suspended.load(), 1);
    EXPECT_EQ(connected->status.wss.load(), 4096);
    // No heartbeat tag: the deadline stays at tick 501, the network flag is restated.
    channels().heartbeat.send("<max_wss>8192</max_wss><wss>nan</wss>");
    // Now at tick 500, one short of the deadline. A message without the suspend_network tag clears
    // that flag, whereas a working-set value that is not a number leaves the earlier 4096 in
    // place.
    connected->ticks(299);
    EXPECT_EQ(connected->status.network_suspended.load(), 0);
    EXPECT_EQ(connected->status.wss.load(), 4096);
    EXPECT_EQ(connected->status.max_wss.load(), 8192);
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 0);
    // Tick 510 is the first tenth tick after 501, so the loss shows there.
    connected->ticks(10);
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 1);
}

TEST_F(RuntimeState, AClientProcessIdIsProbedEveryTenSecondsInsteadOfHeartbeats) {
    pid_t gone = fork();
    // _exit ends the child without running the exit handlers it inherited from the test process.
    if (gone == 0) _exit(0);
    // Until it is waited for, an ended child remains as a zombie and keeps its id. Once reaped,
    // the id names no process.
    waitpid(gone, nullptr, 0);
    struct CASE {
        int client_pid;
        int lost_at_tick;  // 0: never within 60 s
    } cases[] = {{static_cast<int>(gone), 100}, {static_cast<int>(getpid()), 0}};
    // The dead client is noticed at the first probe, tick 100, long before a missing heartbeat
    // would count at 310. The living one lasts all 600 ticks without sending a single heartbeat.
    for (const CASE& c : cases) {
        auto connected = connect("<client_pid>" + std::to_string(c.client_pid) + "</client_pid>\n");
        STDERR_CAPTURE capture;
        int lost_at = 0;
        for (int tick = 1; tick <= 600 && lost_at == 0; ++tick) {
            connected->ticks(1);
            if (connected->status.heartbeat_lost.load()) lost_at = tick;
        }
        EXPECT_EQ(lost_at, c.lost_at_tick) << c.client_pid;
        if (c.lost_at_tick) {
            EXPECT_NE(capture.text().find(" FENTO client no longer exists - exiting\n"),
                      std::string::npos);
        }
    }
}

TEST_F(RuntimeState, TheClientIsNotJudgedDuringACheckpoint) {
    auto connected = connect("<checkpoint_period>1</checkpoint_period>\n");
    connected->seconds(1);
    // A true answer also enters a critical section, which lasts until checkpoint_done(). The
    // silent client goes unjudged for those 60 s, and the next once-a-second check after the
    // section finds the deadline long past.
    ASSERT_TRUE(connected->runtime.checkpoint_allowed());
    connected->seconds(60);
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 0);
    EXPECT_EQ(connected->runtime.checkpoint_done(), std::nullopt);
    connected->seconds(1);
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 1);
}

// A period below one second falls back to 300, and a fraction above that is cut off, so 7.9 gives
// 7. The checkpoint then falls due at exactly tick 70: refused at 69, allowed at 70.
TEST_F(RuntimeState, CheckpointClockFollowsTheClientsPeriod) {
    struct CASE {
        const char* field;
        int seconds;
    } cases[] = {{"", 300},
                 {"<checkpoint_period>0</checkpoint_period>\n", 300},
                 {"<checkpoint_period>0.5</checkpoint_period>\n", 300},
                 {"<checkpoint_period>-20</checkpoint_period>\n", 300},
                 {"<checkpoint_period>7.9</checkpoint_period>\n", 7},
                 {"<checkpoint_period>60</checkpoint_period>\n", 60}};
    for (const CASE& c : cases) {
        auto connected = connect(c.field);
        RUNTIME_STATE& runtime = connected->runtime;
        EXPECT_EQ(runtime.checkpoint_interval(), c.seconds) << c.field;
        connected->ticks(c.seconds * TICKS_PER_SECOND - 1);
        EXPECT_FALSE(runtime.checkpoint_allowed()) << c.field;
        connected->ticks(1);
        ASSERT_TRUE(runtime.checkpoint_allowed()) << c.field;
        // Still due until the checkpoint is done; each call enters the section once more.
        EXPECT_TRUE(runtime.checkpoint_allowed()) << c.field;
        // Two successful calls entered the section twice. This leaves the inner level, and
        // checkpoint_done() leaves the outer one and restarts the clock, so the next checkpoint is
        // due a full period later.
        runtime.end_critical_section();
        EXPECT_EQ(runtime.checkpoint_done(), std::nullopt) << c.field;
        EXPECT_FALSE(runtime.checkpoint_allowed()) << c.field;
        connected->seconds(c.seconds);
        EXPECT_TRUE(runtime.checkpoint_allowed()) << c.field;
    }
}

// The driver's runtime only records a quit or abort that arrives during a checkpoint; with
// act_on_control the end of the checkpoint names the status the process must end with.
TEST_F(RuntimeState, QuitOrAbortDuringACheckpointIsRecordedOrActedOn) {
    // When both requests are present, quit wins over abort and the status is 0, not 194. A suspend
    // never ends the process.
    struct CASE {
        const char* request;
        int quit, abort;
        std::optional<int> acting_exit_status;
    } cases[] = {{"", 0, 0, std::nullopt},
                 {"<quit/>", 1, 0, 0},
                 {"<abort/>", 0, 1, 194},
                 {"<abort/><quit/>", 1, 1, 0},
                 {"<suspend/>", 0, 0, std::nullopt}};
    RUNTIME_OPTIONS acting = driver_runtime_options();
    acting.act_on_control = 1;
    for (const CASE& c : cases) {
        for (bool acts : {false, true}) {
            auto connected = connect("<checkpoint_period>1</checkpoint_period>\n",
                                     acts ? acting : driver_runtime_options());
            RUNTIME_STATE& runtime = connected->runtime;
            connected->seconds(1);
            ASSERT_TRUE(runtime.checkpoint_allowed());
            channels().control.send(c.request);
            connected->ticks(1);
            // A nested section defers the end to the outermost one.
            runtime.begin_critical_section();
            // This goes from depth 2 back to 1, still inside the checkpoint, so even an acting
            // runtime names no exit status yet.
            EXPECT_EQ(runtime.end_critical_section(), std::nullopt) << c.request;
            std::optional<int> expected = acts ? c.acting_exit_status : std::nullopt;
            EXPECT_EQ(runtime.checkpoint_done(), expected) << c.request << " acts=" << acts;
            // Either way the request stays for the driver's loop, and the clock runs again.
            EXPECT_EQ(connected->status.quit_requested.load(), c.quit) << c.request;
            EXPECT_EQ(connected->status.abort_requested.load(), c.abort) << c.request;
            EXPECT_FALSE(runtime.checkpoint_allowed()) << c.request;
        }
    }
}

TEST_F(RuntimeState, StatusReportWaitsForTheClientToTakeThePreviousOne) {
    auto connected = connect();
    EXPECT_EQ(connected->runtime.report_status_ex(0, 10, 5, 0.1, 0, 0), 0);
    // The channel holds one message, so the second report is refused with -103 and dropped, not
    // queued: the text taken below is still the first report's. The process id and byte counts
    // passed as 0 are left out of it.
    EXPECT_EQ(connected->runtime.report_status_ex(0, 11, 5, 0.2, 0, 0), -103);
    EXPECT_EQ(take(channels().status),
              "<current_cpu_time>1.000000e+01</current_cpu_time>\n"
              "<checkpoint_cpu_time>5.000000e+00</checkpoint_cpu_time>\n"
              "<fraction_done>1.000000e-01</fraction_done>\n");
    EXPECT_EQ(connected->runtime.report_status_ex(99, 12, 5, 0.3, 0, 0), 0);
    EXPECT_NE(take(channels().status).find("<other_pid>99</other_pid>\n"), std::string::npos);
}

TEST_F(RuntimeState, TrickleUpNoticeFollowsTheFileWithinASecond) {
    auto connected = connect();
    RUNTIME_STATE& runtime = connected->runtime;
    ASSERT_EQ(runtime.send_trickle_up("progress", ""), 0);
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>progress</variety>\n");
    // A second trickle in the same second replaces the file; the client hears of it once.
    ASSERT_EQ(runtime.send_trickle_up("result", "<a>1</a>\n<b>2</b>"), 0);
    // The message is written as given, with no newline added at its end. An empty message, as
    // above, leaves just the variety line.
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>result</variety>\n<a>1</a>\n<b>2</b>");
    connected->seconds(1);
    EXPECT_EQ(take(channels().trickle_up), "<have_new_trickle_up/>\n");
    connected->seconds(2);
    EXPECT_FALSE(channels().trickle_up.has_message());
}

TEST_F(RuntimeState, TrickleUpNoticeIsRetriedWhileTheChannelIsFull) {
    auto connected = connect();
    // Occupies the channel, so the notice is refused at each of the next three seconds. It must
    // stay pending through that and go out in the first second after the client has taken the old
    // message.
    channels().trickle_up.send("earlier notice the client has not taken");
    ASSERT_EQ(connected->runtime.send_trickle_up("v", "m"), 0);
    connected->seconds(3);
    EXPECT_EQ(take(channels().trickle_up), "earlier notice the client has not taken");
    connected->seconds(1);
    EXPECT_EQ(take(channels().trickle_up), "<have_new_trickle_up/>\n");
}

TEST_F(RuntimeState, TrickleUpFileThatCannotBeCreatedSendsNoNotice) {
    auto connected = connect();
    // A directory under the file's name makes creation fail even for root, whom permissions would
    // not stop.
    mkdir("trickle_up.xml", 0700);
    EXPECT_EQ(connected->runtime.send_trickle_up("v", "m"), -108);
    connected->seconds(2);
    EXPECT_FALSE(channels().trickle_up.has_message());
}

TEST_F(RuntimeState, TrickleUpCutShortKeepsTheEarlierFileAndSendsNoNotice) {
    auto connected = connect();
    ASSERT_EQ(connected->runtime.send_trickle_up("first", "<a/>"), 0);
    connected->seconds(1);
    // Takes the first trickle's notice, so that a message found at the end could come only from
    // the failed second one.
    EXPECT_EQ(take(channels().trickle_up), "<have_new_trickle_up/>\n");
    {
        // The fault lasts for this block, so the files read afterwards are not affected. A failed
        // write must leave the complete earlier trickle in place, since the client may not have
        // collected it yet.
        testing::FILE_FAULT full_disk(testing::FILE_STEP::WRITE, ENOSPC);
        EXPECT_EQ(connected->runtime.send_trickle_up("second", "<b/>"), -103);
    }
    EXPECT_EQ(read_file("trickle_up.xml"), "<variety>first</variety>\n<a/>");
    connected->seconds(2);
    EXPECT_FALSE(channels().trickle_up.has_message());
}

TEST_F(RuntimeState, AddressesGoOutOneAtATimeUrlFirst) {
    auto connected = connect();
    RUNTIME_STATE& runtime = connected->runtime;
    runtime.publish_remote_desktop_addr("localhost:5900");
    runtime.publish_web_graphics_url("http://old");
    runtime.publish_web_graphics_url(("http://" + std::string(300, 'u')).c_str());
    connected->seconds(1);
    std::string url = take(channels().graphics_addr);
    EXPECT_EQ(url, "<web_graphics_url>http://" + std::string(248, 'u') + "</web_graphics_url>");
    EXPECT_FALSE(channels().graphics_addr.has_message());
    connected->seconds(1);
    EXPECT_EQ(take(channels().graphics_addr),
              "<remote_desktop_addr>localhost:5900</remote_desktop_addr>");
    connected->seconds(3);
    EXPECT_FALSE(channels().graphics_addr.has_message());
}

TEST_F(RuntimeState, AddressWaitsUntilTheClientTookTheUrl) {
    auto connected = connect();
    connected->runtime.publish_web_graphics_url("http://host:80");
    connected->runtime.publish_remote_desktop_addr("host:5901");
    // Both texts share one channel. While the URL lies there untaken the address stays pending,
    // and it goes out in the second after the URL is taken.
    connected->seconds(3);
    EXPECT_EQ(take(channels().graphics_addr),
              "<web_graphics_url>http://host:80</web_graphics_url>");
    connected->seconds(1);
    EXPECT_EQ(take(channels().graphics_addr),
              "<remote_desktop_addr>host:5901</remote_desktop_addr>");
}

TEST_F(RuntimeState, TimerStopsWorkingOnceTheJobIsFinishing) {
    auto connected = connect();
    connected->ticks(5);
    connected->runtime.begin_finish();
    // This tick sees that the job is finishing and marks the timer stopped before counting itself,
    // so tick_count() stays at 5. The 400 ticks below then read no control message, send no notice
    // and judge no client.
    connected->ticks(1);
    EXPECT_TRUE(connected->runtime.timer_stopped());
    channels().control.send("<quit/>");
    connected->runtime.send_trickle_up("v", "m");
    connected->seconds(40);
    EXPECT_EQ(connected->runtime.tick_count(), 5);
    EXPECT_TRUE(channels().control.has_message());
    EXPECT_FALSE(channels().trickle_up.has_message());
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 0);
}

// The timer, the main thread and the client all at once, as in production; run under
// ThreadSanitizer this proves the shared state is properly synchronised.
TEST_F(RuntimeState, TimerMainAndClientThreadsRunTogether) {
    // The timer spins far faster than 0.1 s, so liveness goes by this process's id.
    auto connected = connect("<checkpoint_period>1</checkpoint_period>\n<client_pid>" +
                             std::to_string(getpid()) + "</client_pid>\n");
    RUNTIME_STATE& runtime = connected->runtime;
    std::atomic<bool> done{false};
    std::thread timer([&] {
        while (!done.load()) runtime.tick();
    });
    std::atomic<int> notices{0};
    std::atomic<bool> final_address_seen{false};
    // Emptying the three outgoing channels keeps the runtime able to send. Sends into a channel
    // that is still full are refused, and their results are ignored because the next round tries
    // again.
    std::thread client_thread([&] {
        char buffer[MESSAGE_CHANNEL_SIZE];
        for (int i = 0; !done.load(); ++i) {
            channels().heartbeat.send("<heartbeat/><wss>1</wss>");
            channels().control.send(i % 2 ? "<suspend/>" : "<resume/>");
            channels().status.receive(buffer);
            if (channels().trickle_up.receive(buffer)) notices.fetch_add(1);
            // URLs published by the main loop arrive on the same channel, so only the exact final
            // text counts.
            if (channels().graphics_addr.receive(buffer) &&
                std::string(buffer) == "<remote_desktop_addr>final:1</remote_desktop_addr>") {
                final_address_seen.store(true);
            }
        }
    });
    for (int i = 0; i < 3000; ++i) {
        // The result is ignored: a report is refused whenever the client thread has not yet taken
        // the previous one.
        runtime.report_status_ex(1, i, i, 0.5, i, i);
        if (i % 100 == 0) runtime.send_trickle_up("v", "m");
        if (i % 50 == 0) runtime.publish_web_graphics_url(("http://" + std::to_string(i)).c_str());
        // checkpoint_allowed() enters the critical section when it returns true, so each success
        // is paired with a checkpoint_done().
        if (runtime.checkpoint_allowed()) runtime.checkpoint_done();
        (void)connected->status.suspended.load();
    }
    runtime.publish_remote_desktop_addr("final:1");
    // The address may have to wait behind a pending URL, so this polls every millisecond, giving
    // up after 10000 rounds, about 10 s.
    for (int wait = 0; wait < 10000 && !final_address_seen.load(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both threads loop until this is set, so joining first would never return. The joins must
    // come before the runtime, which both threads depend on, is destroyed.
    done.store(true);
    timer.join();
    client_thread.join();
    EXPECT_TRUE(final_address_seen.load());
    // 30 trickles are sent, but several sent before the next tenth tick share one notice, so the
    // exact number depends on timing.
    EXPECT_GT(notices.load(), 0);
    EXPECT_EQ(connected->status.heartbeat_lost.load(), 0);
}

}  // namespace
}  // namespace vmsteward
