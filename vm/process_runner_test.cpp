// The real runner against a small helper program.
#include "vm/process_runner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "lib/text_locale.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;

const std::string PROBE = RUNNER_PROBE;

// Text after the last newline is dropped, and empty lines are kept: "a\n\nb" gives "a" and "".
// Callers therefore see only lines that the child completed.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

TEST(ProcessRunnerTest, ValuesArriveAsSingleArgumentsAndNothingIsRunByAShell) {
    TEMPORARY_DIRECTORY directory;
    const std::string marker = directory / "pwned";
    const std::vector<std::string> values = {
        "plain",
        "two words",
        "quo\"te'single",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "x; touch " + marker,
        "",
        "*",
    };
    std::vector<std::string> argv = {PROBE, "report"};
    argv.insert(argv.end(), values.begin(), values.end());

    RUN_RESULT result = PROCESS_RUNNER().run(argv);
    ASSERT_EQ(result.outcome, RUN_RESULT::FINISHED);
    EXPECT_EQ(result.wait_status, 0);
    std::string expected = "argc=" + std::to_string(argv.size()) + "\n";
    // The probe prints the length before each argument, so "two words" must come back as
    // "arg=9:two words" and the empty value as "arg=0:"; a dropped, split or expanded value
    // changes the count or a length.
    for (const auto& a : argv) expected += "arg=" + std::to_string(a.size()) + ":" + a + "\n";
    EXPECT_EQ(result.output.substr(0, expected.size()), expected);
    EXPECT_FALSE(path_exists(marker));

    // A newline inside a value does not split it either.
    result = PROCESS_RUNNER().run({PROBE, "report", "line one\nline two"});
    EXPECT_NE(result.output.find("arg=17:line one\nline two\n"), std::string::npos);
}

TEST(ProcessRunnerTest, ChildSeesUntranslatedLocaleOnePipeEmptyStdinAndOnlyThreeDescriptors) {
    // A descriptor this process leaves inheritable (as a lock or shared-memory file might be).
    int leaked = open("/dev/null", O_RDONLY);
    // A number below 3 would be one the child is meant to have, and then the "fds 0 1 2" check
    // would prove nothing about inherited descriptors.
    ASSERT_GE(leaked, 3);
    SCOPED_VARIABLE lang("LANG", "de_DE.UTF-8");
    SCOPED_VARIABLE lc_all("LC_ALL", "de_DE.UTF-8");
    SCOPED_VARIABLE mark("PROBE_MARK", "kept");

    RUN_RESULT result = PROCESS_RUNNER().run({PROBE, "report"});
    close(leaked);
    ASSERT_EQ(result.outcome, RUN_RESULT::FINISHED);
    std::vector<std::string> lines = lines_of(result.output);
    // Whole lines are compared, so "fds 0 1 2" fails as soon as the child lists one more
    // descriptor.
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has(std::string("env LC_ALL=") + child_locale()));
    EXPECT_TRUE(has(std::string("env LANG=") + child_locale()));
    EXPECT_TRUE(has("env PROBE_MARK=kept"));
    EXPECT_TRUE(has("fds 0 1 2")) << result.output;
    EXPECT_TRUE(has("one pipe=1"));
    EXPECT_TRUE(has("stdin empty=1"));
    // Written to stderr between two stdout lines, it arrives between them.
    auto err = std::find(lines.begin(), lines.end(), "to stderr");
    ASSERT_NE(err, lines.end());
    // The probe flushes stdout before it writes to stderr, so with a shared pipe the last
    // environment line must come directly before this one and the descriptor line directly after
    // it.
    EXPECT_EQ(*(err - 1), "env PROBE_MARK=kept");
    EXPECT_EQ((err + 1)->rfind("fds", 0), 0u);
}

// The handler does nothing but must exist: the default action of SIGALRM would end the test
// process, whereas a handler that returns makes a blocked call fail with EINTR.
void on_alarm(int) {}

TEST(ProcessRunnerTest, IntervalTimerSignalsDoNotCutTheOutputShort) {
    // The runtime's 0.1 s interval timer interrupts every blocking call of the main thread.
    struct sigaction action {};
    action.sa_handler = on_alarm;  // no SA_RESTART
    struct sigaction old_action {};
    sigaction(SIGALRM, &action, &old_action);
    itimerval every_millisecond{{0, 1000}, {0, 1000}};
    itimerval old_timer{};
    setitimer(ITIMER_REAL, &every_millisecond, &old_timer);
    // Larger than the usual 64 KiB pipe buffer, so the parent has to read while the child is still
    // writing, yet below the 128 KiB that Linux allows for one argument.
    std::string long_value(100000, 'v');
    RUN_RESULT result = PROCESS_RUNNER().run({PROBE, "report", long_value});
    // The timer is put back before the handler, since an alarm that met the default action would
    // end the process. Both come before the assertions, because a failing ASSERT leaves the
    // function.
    setitimer(ITIMER_REAL, &old_timer, nullptr);
    sigaction(SIGALRM, &old_action, nullptr);
    ASSERT_EQ(result.outcome, RUN_RESULT::FINISHED);
    EXPECT_NE(result.output.find("arg=100000:" + long_value + "\n"), std::string::npos);
    EXPECT_NE(result.output.find("stdin empty=1\n"), std::string::npos);
}

TEST(ProcessRunnerTest, EnvironmentReplacesTheLocaleVariablesOnly) {
    const char* parent[] = {"PATH=/bin",         "LANG=fr_FR",  "LC_ALL=fr_FR",
                            "LC_MESSAGES=fr_FR", "LANGUAGE=fr", nullptr};
    // LC_MESSAGES may stay because LC_ALL overrides it. The comparison also fixes the order: kept
    // entries first, as they stood, then LC_ALL and LANG.
    EXPECT_EQ(child_environment(const_cast<char**>(parent)),
              (std::vector<std::string>{"PATH=/bin", "LC_MESSAGES=fr_FR", "LANGUAGE=fr",
                                        std::string("LC_ALL=") + child_locale(),
                                        std::string("LANG=") + child_locale()}));
}

TEST(ProcessRunnerTest, LocaleIsCUtf8WhereTheSystemHasIt) {
    EXPECT_STREQ(child_locale_for(true), "C.UTF-8");
    EXPECT_STREQ(child_locale_for(false), "C");
    // Whatever was chosen, this system's C library accepts it.
    locale_t chosen = newlocale(LC_ALL_MASK, child_locale(), static_cast<locale_t>(0));
    EXPECT_NE(chosen, static_cast<locale_t>(0));
    // freelocale() must not be given a null locale, which is what newlocale() returns for a name
    // it does not know.
    if (chosen != static_cast<locale_t>(0)) freelocale(chosen);
}

TEST(ProcessRunnerTest, ArgumentWithANulByteIsNotStarted) {
    // The explicit length keeps all seven bytes; without it the string would end at the NUL and
    // hold only "abc".
    std::string cut("abc\0def", 7);
    TEMPORARY_DIRECTORY directory;
    RUN_RESULT result = PROCESS_RUNNER().run({"/bin/touch", directory / "made", cut});
    EXPECT_EQ(result.outcome, RUN_RESULT::START_FAILED);
    EXPECT_EQ(result.start_error, EINVAL);
    // touch would have made this file even if the last argument had arrived cut to "abc", so its
    // absence shows that nothing ran.
    EXPECT_FALSE(path_exists(directory / "made"));
    EXPECT_EQ(PROCESS_RUNNER().run({}).outcome, RUN_RESULT::START_FAILED);
}

TEST(ProcessRunnerTest, MissingProgramIsAStartFailure) {
    RUN_RESULT result = PROCESS_RUNNER().run({"vmsteward-no-such-tool-here"});
    EXPECT_EQ(result.outcome, RUN_RESULT::START_FAILED);
    EXPECT_EQ(result.start_error, ENOENT);
    TEMPORARY_DIRECTORY directory;
    std::string not_executable = directory / "plain";
    write_file(not_executable, "");
    chmod(not_executable.c_str(), 0644);
    result = PROCESS_RUNNER().run({not_executable});
    EXPECT_EQ(result.outcome, RUN_RESULT::START_FAILED);
    EXPECT_EQ(result.start_error, EACCES);
}

TEST(ProcessRunnerTest, ProgramIsFoundThroughThePath) {
    std::string directory = std::filesystem::path(PROBE).parent_path();
    std::string name = std::filesystem::path(PROBE).filename();
    const char* path_now = std::getenv("PATH");
    std::string old_path = path_now != nullptr ? path_now : "";
    SCOPED_VARIABLE path("PATH", (directory + ":" + old_path).c_str());
    RUN_RESULT result = PROCESS_RUNNER().run({name, "report"});
    EXPECT_EQ(result.outcome, RUN_RESULT::FINISHED);
    EXPECT_EQ(result.output.rfind("argc=2\n", 0), 0u);
}

TEST(ProcessRunnerTest, HungToolIsKilledWithItsProcessGroup) {
    auto start = std::chrono::steady_clock::now();
    RUN_RESULT result = PROCESS_RUNNER(0.5).run({PROBE, "hang"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.outcome, RUN_RESULT::TIMED_OUT);
    EXPECT_LT(took, 10);
    ASSERT_EQ(result.output.rfind("grandchild=", 0), 0u);
    // Skips the 11 characters of "grandchild=". The number can be read here only because output
    // that arrived before the kill is kept.
    pid_t grandchild = static_cast<pid_t>(std::strtol(result.output.c_str() + 11, nullptr, 10));
    ASSERT_GT(grandchild, 0);
    // The grandchild held the pipe open; it went with the group (a zombie until whoever
    // inherited it reaps it).
    bool gone = false;
    // Waits about two seconds at most (200 times 10 ms), since a killed process can stay visible
    // for a moment.
    for (int i = 0; i < 200 && !gone; ++i) {
        std::istringstream stat(read_file("/proc/" + std::to_string(grandchild) + "/stat"));
        std::string pid_field, name, state;
        gone = !(stat >> pid_field >> name >> state) || state == "Z";
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
}

// The caller acts while a long command runs (a client asking to stop while "startvm" waits
// for the power-up), and what it does can end the command.
TEST(ProcessRunnerTest, CallerActsWhileAChildRunsAndMayEndIt) {
    char pattern[] = "/tmp/runner-wait-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string pid_file = std::string(pattern) + "/pid";
    // The limit is longer than the 50 second sleep, and the sleep longer than the 40 seconds
    // allowed below, so only the kill can make this test pass.
    PROCESS_RUNNER runner(60);
    int calls = 0;
    runner.while_waiting = [&] {
        ++calls;
        int pid = static_cast<int>(std::strtol(read_file(pid_file).c_str(), nullptr, 10));
        // Until the shell has written its number this reads 0, and kill() with 0 would hit the
        // whole process group of the test.
        if (pid > 0) ::kill(pid, SIGKILL);
    };
    auto start = std::chrono::steady_clock::now();
    // exec keeps the shell's process number for sleep, so the number in the file names the process
    // to kill. Without it the shell could die alone and leave sleep holding the pipe open.
    RUN_RESULT result = runner.run({"sh", "-c", "echo $$ > '" + pid_file + "'; exec sleep 50"});
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.outcome, RUN_RESULT::FINISHED);
    EXPECT_TRUE(WIFSIGNALED(result.wait_status));
    EXPECT_GE(calls, 1);
    EXPECT_LT(took, 40);
    std::remove(pid_file.c_str());
    rmdir(pattern);
}

}  // namespace
}  // namespace vmsteward
