// The label "release" marks the whole-job tests the release script runs against the static
// program, which libfaketime cannot reach: exactly the tests declared to need no faked clock
// (tests/slot.hpp), whichever program they are in. This build's CTest list is held against
// what each whole-job program declares (its --list-clocks output), so no static build is
// needed to see it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "testing/test_support.hpp"

namespace vmsteward::scenarios {
namespace {

// One whole-job program: its path, whether the static build builds it too, and the CTest name
// it is registered under when it is one test (empty: each of its tests is a CTest test).
struct PROGRAM {
    std::string path;
    bool in_static_build = false;
    std::string one_test;
};

// WHOLE_JOB_PROGRAMS: "path|static-or-normal|one-test-name" entries separated by ','.
std::vector<PROGRAM> whole_job_programs() {
    std::vector<PROGRAM> programs;
    std::string list = WHOLE_JOB_PROGRAMS;
    for (size_t start = 0; start < list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string entry = list.substr(start, end - start);
        size_t first = entry.find('|'), second = entry.find('|', first + 1);
        programs.push_back({entry.substr(0, first),
                            entry.substr(first + 1, second - first - 1) == "static",
                            entry.substr(second + 1)});
        start = end + 1;
    }
    return programs;
}

// Test name to its declaration ("real", "libfaketime", "undeclared").
std::map<std::string, std::string> declared_clocks(const PROGRAM& program) {
    testing::CHILD_OPTIONS options;
    options.deadline_seconds = 60;
    testing::CHILD_RESULT listed = testing::run_child({program.path, "--list-clocks"}, options);
    EXPECT_EQ(listed.exit_status, 0) << program.path << ":\n" << listed.output;
    std::map<std::string, std::string> clocks;
    std::regex line("([^ ]+) (real|libfaketime|undeclared)");
    for (const std::string& text : testing::lines_of(listed.output)) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            clocks[match[1]] = match[2];
        } else {
            ADD_FAILURE() << program.path << " --list-clocks: a line not understood: " << text;
        }
    }
    EXPECT_FALSE(clocks.empty()) << program.path << " lists no test";
    return clocks;
}

// The names of the tests of this build that carry `label`.
std::set<std::string> labelled(const std::string& label) {
    testing::CHILD_OPTIONS options;
    options.directory = VMSTEWARD_BUILD_DIR;
    options.deadline_seconds = 60;
    testing::CHILD_RESULT listed = testing::run_child({CTEST_COMMAND, "-N", "-L", label}, options);
    EXPECT_EQ(listed.exit_status, 0) << listed.output;
    std::set<std::string> names;
    // A parameterised test's name ends in "  # GetParam() = ...".
    std::regex line(" *Test +#[0-9]+: ([^ ]+).*");
    for (const std::string& text : testing::lines_of(listed.output)) {
        std::smatch match;
        if (std::regex_match(text, match, line)) names.insert(match[1]);
    }
    return names;
}

TEST(ReleaseLabel, HoldsExactlyTheTestsThatNeedNoFakedClock) {
    std::set<std::string> release = labelled("release");
    std::set<std::string> whole_job;  // every CTest test of a whole-job program
    for (const PROGRAM& program : whole_job_programs()) {
        SCOPED_TRACE(program.path);
        // CTest name: whether it needs no faked clock.
        std::map<std::string, bool> real_clock;
        bool every_real = true;
        for (const auto& [name, clock] : declared_clocks(program)) {
            EXPECT_NE(clock, "undeclared")
                << name << " does not declare whether its job needs a faked clock";
            every_real = every_real && clock == "real";
            if (program.one_test.empty()) real_clock[name] = clock == "real";
        }
        if (!program.one_test.empty()) real_clock[program.one_test] = every_real;
        for (const auto& [name, real] : real_clock) {
            whole_job.insert(name);
            EXPECT_EQ(release.count(name), real ? 1u : 0u)
                << name
                << (real ? " needs no faked clock but is not labelled release"
                         : " needs a faked clock but is labelled release");
            if (real) {
                EXPECT_TRUE(program.in_static_build)
                    << name << " needs no faked clock, but the static build does not build "
                    << "its program: the release script cannot run it";
            }
        }
    }
    for (const std::string& name : release) {
        EXPECT_EQ(whole_job.count(name), 1u)
            << name << " is labelled release but is no test of a whole-job program";
    }
    EXPECT_FALSE(release.empty()) << "no test would run against the release binary";
}

}  // namespace
}  // namespace vmsteward::scenarios
