// Diagnostics change the whole process (standard error, signal handlers), so each case runs
// in a forked child inside a slot of its own.
#include "runtime/diagnostics.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::read_file;
using testing::TEMPORARY_DIRECTORY;
using testing::write_file;

// Gives each test a temporary directory as its slot. The process under test is a forked child that
// moves into that directory, so the child names stderr.txt relatively while the parent, which
// stays where it was, reads it through log() by full path.
class Diagnostics : public ::testing::Test {
  protected:
    TEMPORARY_DIRECTORY slot;

    // The child's exit status, or 1000 + signal number.
    int in_child(const std::function<int()>& body) {
        // Empties the stdio buffers first; otherwise the child would inherit a copy of pending
        // output and could write it a second time.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            // _exit skips the exit handlers and buffers inherited from the test process. 120 lies
            // outside the small codes the bodies return, so a failed chdir can be told apart.
            if (chdir(slot.path.c_str()) != 0) _exit(120);
            _exit(body());
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // An exit status is at most 255, so values from 1000 up can't be mistaken for one; death
        // by SIGKILL (9) gives 1009.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    std::string log() { return read_file(slot / "stderr.txt"); }
};

TEST_F(Diagnostics, SetUpOnceAppendsUnbufferedToTheSlotsFile) {
    write_file(slot / "stderr.txt", "earlier run\n");
    int status = in_child([] {
        if (diagnostics_setup() != 0) return 1;
        fputs("first line\n", stderr);
        // Unbuffered: the text is in the file before anything flushes it.
        if (read_file("stderr.txt") != "earlier run\nfirst line\n") return 2;
        // The refused second call must also leave the file as it was, which the log check after
        // the child has ended confirms.
        if (diagnostics_setup() != -178) return 3;
        if (!diagnostics_ready()) return 4;
        diagnostics_finish(5);
        if (diagnostics_ready() || crash_exit_status() != 5) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log(), "earlier run\nfirst line\n");
}

TEST_F(Diagnostics, UnopenableFileFailsTheSetUp) {
    // A directory in the file's place can't be opened for writing by any user, so the case also
    // works when the tests run as root.
    mkdir((slot / "stderr.txt").c_str(), 0700);
    EXPECT_EQ(in_child([] { return diagnostics_setup() == -108 ? 0 : 1; }), 0);
}

TEST_F(Diagnostics, IgnoredSignalsStayIgnoredAndFlagsAreKept) {
    int status = in_child([] {
        // Both dispositions have to be in place before diagnostics_setup, which looks at the
        // existing action of each signal.
        signal(SIGPIPE, SIG_IGN);
        struct sigaction bus = {};
        bus.sa_handler = SIG_DFL;
        // The flag and the SIGUSR1 mask entry serve as marks: finding them again after the setup
        // shows that the existing action was altered, not replaced.
        bus.sa_flags = SA_RESTART;
        sigemptyset(&bus.sa_mask);
        sigaddset(&bus.sa_mask, SIGUSR1);
        sigaction(SIGBUS, &bus, nullptr);
        if (diagnostics_setup() != 0) return 1;
        struct sigaction now;
        sigaction(SIGPIPE, nullptr, &now);
        if (now.sa_handler != SIG_IGN) return 2;
        sigaction(SIGBUS, nullptr, &now);
        if (now.sa_handler != fento_catch_signal) return 3;
        if (!(now.sa_flags & SA_RESTART) || !sigismember(&now.sa_mask, SIGUSR1)) return 4;
        for (int handled : {SIGILL, SIGABRT, SIGSEGV, SIGSYS}) {
            sigaction(handled, nullptr, &now);
            // The result tells which signal failed: SIGSEGV, number 11, would give 21.
            if (now.sa_handler != fento_catch_signal) return 10 + handled;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Diagnostics, HandlerNamesTheSignalAndEndsWithTheRecordedStatus) {
    struct CASE {
        int signal;
        int status;  // 0: the handler returns
        const char* text;
    } cases[] = {
        {SIGHUP, 0, "SIGHUP: terminal line hangup\n"},
        {SIGINT, 193, "SIGINT: interrupt program\n"},
        {SIGILL, 193, "SIGILL: illegal instruction\n"},
        {SIGABRT, 193, "SIGABRT: abort called\n"},
        {SIGBUS, 193, "SIGBUS: bus error\n"},
        {SIGSEGV, 193, "SIGSEGV: segmentation violation\n"},
        {SIGPIPE, 0, "SIGPIPE: write on a pipe with no reader\n"},
        {SIGSYS, 193, "SIGSYS: system call given invalid argument\n"},
        {SIGTERM, 193, "unknown signal 15\n"},
        {40, 193, "unknown signal 40\n"},
    };
    for (const CASE& c : cases) {
        // The file is appended to, so the text of the case before would otherwise stand ahead of
        // this one and break the start-of-file check.
        unlink((slot / "stderr.txt").c_str());
        int signal = c.signal;
        int status = in_child([signal] {
            if (diagnostics_setup() != 0) return 1;
            // Called directly, with no signal raised, so numbers that the setup doesn't route
            // here, such as 40, can be tried as well.
            fento_catch_signal(signal);
            return 0;
        });
        EXPECT_EQ(status, c.status) << c.signal;
        std::string text = log();
        // rfind with position 0 matches at the very start or not at all.
        EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        if (c.status != 0) {
            EXPECT_NE(text.find("Stack trace ("), std::string::npos) << text;
            // The closing text is 12 characters long, and nothing may follow it.
            EXPECT_EQ(text.substr(text.size() - 12), "\nExiting...\n") << text;
        }
    }
    unlink((slot / "stderr.txt").c_str());
    EXPECT_EQ(in_child([] {
                  diagnostics_setup();
                  // With 42 recorded, the handler has to end the process with 42 where the table
                  // above expects 193.
                  diagnostics_finish(42);
                  fento_catch_signal(SIGILL);
                  return 0;
              }),
              42);
}

}  // namespace
}  // namespace vmsteward
