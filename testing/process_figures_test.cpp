// The readers the hostile-guest test and the benchmarks measure with.
#include "testing/process_figures.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace vmsteward::testing {
namespace {

// The stand-in appends a call a line at a time; a reader may meet the last one half written.
TEST(ProcessFigures, QueryCountCountsEachWholeStateQueryOnce) {
    TEMPORARY_DIRECTORY home("query-count");
    QUERY_COUNT queries(home.path);
    EXPECT_EQ(queries.now(), 0) << "no calls.log yet";
    append_file(home / "calls.log", "[\"-q\",\"showvminfo\",\"vm\"]\n[\"-q\",\"list\",\"vms\"]\n");
    // With no newline yet, this piece stays in partial_, so the next look counts only the finished
    // showvminfo line and skips the list call: 1.
    append_file(home / "calls.log", "[\"-q\",\"showvm");
    EXPECT_EQ(queries.now(), 1);
    append_file(home / "calls.log", "info\",\"vm\",\"--machinereadable\"]\n");
    EXPECT_EQ(queries.now(), 2) << "the line finished since the last look";
    EXPECT_EQ(queries.now(), 2) << "nothing added, nothing counted";
}

TEST(ProcessFigures, ThisProcessAndItsChild) {
    // Volatile keeps the compiler from dropping the loop, which gives the process CPU time to
    // measure.
    volatile double spin = 0;
    for (int i = 0; i < 2000000; ++i) spin = spin + i;
    std::vector<THREAD_CPU> threads = thread_cpu_seconds(getpid());
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(threads.front().tid, getpid()) << "the main thread first";
    EXPECT_GT(process_cpu_seconds(threads), 0);
    EXPECT_GT(peak_resident_kb(getpid()), 0);
    // mapping_kind compares whole paths, so an unresolved symlink would never match and the
    // program's pages would count as "other".
    std::string program = std::filesystem::canonical("/proc/self/exe").string();
    bool program_resident = false;
    for (const auto& [kind, kb] : resident_kb_by_kind(getpid(), program)) {
        program_resident = program_resident || (kind == "program" && kb > 0);
    }
    EXPECT_TRUE(program_resident);

    CHILD child({"/bin/sleep", "30"});
    pid_t found = 0;
    // A forked child bears its parent's comm until it execs, so the lookup is repeated every 10 ms
    // for up to 10 s.
    for (double deadline = real_seconds() + 10; found == 0 && real_seconds() < deadline;) {
        found = child_named(getpid(), "sleep");
        if (found == 0) usleep(10000);
    }
    EXPECT_EQ(found, child.pid());
    kill(child.pid(), SIGKILL);
    // A killed child keeps its /proc entries until it is reaped, so the two checks below must
    // follow this call.
    child.finish();
    EXPECT_TRUE(thread_cpu_seconds(child.pid()).empty()) << "an ended process has no threads";
    EXPECT_EQ(peak_resident_kb(child.pid()), -1);
}

}  // namespace
}  // namespace vmsteward::testing
