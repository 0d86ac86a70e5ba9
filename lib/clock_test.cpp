#include "lib/clock.hpp"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "testing/test_support.hpp"

using namespace vmsteward;

namespace {

std::atomic<int> alarms{0};

void count_alarm(int) {
    alarms.fetch_add(1, std::memory_order_relaxed);
}

// The client runtime's 0.1 s interval timer: SIGALRM without SA_RESTART, so every sleep in
// progress is cut short ten times a second.
class IntervalTimer {
  public:
    IntervalTimer() {
        struct sigaction action {};
        action.sa_handler = count_alarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &previous_);
        itimerval every_tenth{{0, 100000}, {0, 100000}};
        setitimer(ITIMER_REAL, &every_tenth, nullptr);
    }
    ~IntervalTimer() {
        itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

  private:
    struct sigaction previous_ {};
};

TEST(SleepSeconds, MakesUpForSleepsCutShortByTheTimerSignal) {
    IntervalTimer timer;
    for (double wanted : {0.25, 1.15}) {
        SCOPED_TRACE(wanted);
        alarms.store(0);
        double start = wall_clock_seconds();
        sleep_seconds(wanted);
        double slept = wall_clock_seconds() - start;
        EXPECT_GE(alarms.load(), 2) << "the timer did not interrupt the sleep";
        EXPECT_GE(slept, wanted - 0.01);
    }
}

// Re-executed as a child by the test below: sleeps two seconds and says when it woke.
const int sleeping_child = [] {
    if (std::getenv("VMSTEWARD_SLEEP_CHILD") == nullptr) return 0;
    std::printf("asleep\n");
    std::fflush(stdout);
    sleep_seconds(2);
    std::printf("awake\n");
    std::fflush(stdout);
    _exit(0);
}();

void set_clock_back_an_hour(const std::string& output, pid_t, void* context) {
    auto* clock_file = static_cast<std::string*>(context);
    if (output.find("asleep") == std::string::npos || clock_file->empty()) return;
    vmsteward::testing::write_file(*clock_file + ".new", "-3600\n");
    std::rename((*clock_file + ".new").c_str(), clock_file->c_str());
    clock_file->clear();
}

TEST(SleepSeconds, WallClockSetBackDuringTheSleepDoesNotStretchIt) {
    // libfaketime moves the wall clock of the child an hour back while it sleeps and leaves its
    // monotonic clock alone: measured on the wall clock, the sleep would last an hour more.
    vmsteward::testing::TEMPORARY_DIRECTORY directory("clock-jump");
    std::string clock_file = directory / "faketime";
    vmsteward::testing::write_file(clock_file, "+0\n");
    std::vector<std::string> environment = vmsteward::testing::fast_clock_environment("");
    std::erase_if(environment, [](const std::string& v) { return v.rfind("FAKETIME=", 0) == 0; });
    environment.push_back("FAKETIME_TIMESTAMP_FILE=" + clock_file);
    environment.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
    environment.push_back("VMSTEWARD_SLEEP_CHILD=1");
    vmsteward::testing::CHILD_OPTIONS options;
    options.environment = environment;
    options.deadline_seconds = 120;
    options.watch = set_clock_back_an_hour;
    std::string pending = clock_file;
    options.watch_context = &pending;
    double start = vmsteward::testing::real_seconds();
    vmsteward::testing::CHILD_RESULT child =
        vmsteward::testing::run_child({"/proc/self/exe", "--gtest_filter=none"}, options);
    EXPECT_FALSE(child.timed_out) << child.output;
    EXPECT_TRUE(pending.empty()) << "the clock was never set back: " << child.output;
    EXPECT_NE(child.output.find("awake"), std::string::npos) << child.output;
    EXPECT_GE(vmsteward::testing::real_seconds() - start, 1.9);
}

TEST(SleepSeconds, ZeroOrLessReturnsAtOnce) {
    // A sleep of -1e9 taken as a huge unsigned time would never return.
    for (double wanted : {0.0, -1.0, -1e9, -0.0}) sleep_seconds(wanted);
}

TEST(WallClockSeconds, FollowsTheSystemClockWithSubsecondResolution) {
    // Bounded by the full-resolution clock: time() reads the coarse one, which may lag a
    // scheduler tick behind, so just after a second's turn it can still name the last second.
    auto realtime = [] {
        timespec at{};
        clock_gettime(CLOCK_REALTIME, &at);
        return static_cast<double>(at.tv_sec) + static_cast<double>(at.tv_nsec) / 1e9;
    };
    double before = realtime();
    double now = wall_clock_seconds();
    double after = realtime();
    EXPECT_GE(now, before - 1e-6);  // microseconds, cut down
    EXPECT_LE(now, after);
    bool fraction_seen = false;
    for (int i = 0; i < 100 && !fraction_seen; i++) {
        double sample = wall_clock_seconds();
        fraction_seen = sample != static_cast<double>(static_cast<long long>(sample));
    }
    EXPECT_TRUE(fraction_seen);
}

TEST(CurrentClock, IsTheRealClockUnlessAScopeInstalledAnother) {
    double before = wall_clock_seconds();
    EXPECT_GE(current_clock().now(), before);
    {
        vmsteward::testing::FAKE_CLOCK outer(
            100);  // each fake installs itself through a SCOPED_CLOCK
        EXPECT_EQ(100, current_clock().now());
        {
            vmsteward::testing::FAKE_CLOCK inner(200);
            EXPECT_EQ(200, current_clock().now());
            current_clock().sleep(3);
            EXPECT_EQ(inner.sleep_lengths(), std::vector<double>{3});
        }
        EXPECT_EQ(100, current_clock().now());
        current_clock().sleep(1);
        EXPECT_EQ(outer.sleep_lengths(), std::vector<double>{1});
    }
    EXPECT_GE(current_clock().now(), before);
    EXPECT_NE(101, current_clock().now());
}

TEST(LinePrefixes, FormatsWithTimeAndProcessId) {
    std::string pid = std::to_string(getpid());
    char buffer[64];
    EXPECT_EQ(buffer, time_prefix(buffer, sizeof buffer));
    EXPECT_TRUE(std::regex_match(buffer, std::regex("\\d\\d:\\d\\d:\\d\\d \\(" + pid + "\\):")))
        << buffer;
    EXPECT_EQ(buffer, log_prefix(buffer, sizeof buffer));
    EXPECT_TRUE(std::regex_match(
        buffer, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\(" + pid + "\\):")))
        << buffer;
}

TEST(LinePrefixes, CutToSizeMinusOne) {
    for (auto prefix : {time_prefix, log_prefix}) {
        for (int size : {1, 5, 12}) {
            char before[64], after[64], buffer[16];
            do {  // the same second on both sides of the cut prefix
                memset(buffer, '#', sizeof buffer);
                prefix(before, sizeof before);
                prefix(buffer, size);
                prefix(after, sizeof after);
            } while (strcmp(before, after) != 0);
            EXPECT_EQ(std::string(before, size - 1), buffer);
            EXPECT_EQ('#', buffer[size]);
        }
    }
}

}  // namespace
