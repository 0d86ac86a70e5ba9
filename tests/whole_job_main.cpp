// The main of every whole-job test program: GoogleTest's, and with --list-clocks the program's
// tests with the clock each declared it needs (tests/slot.hpp), from which the build labels them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/slot.hpp"

namespace {

const char* clock_word(const std::string& test) {
    using vmsteward::scenarios::JOB_CLOCK;
    JOB_CLOCK clock = JOB_CLOCK::libfaketime;
    if (!vmsteward::scenarios::declared_job_clock(test, clock)) return "undeclared";
    return clock == JOB_CLOCK::real ? "real" : "libfaketime";
}

int list_clocks() {
    const ::testing::UnitTest& tests = *::testing::UnitTest::GetInstance();
    for (int i = 0; i < tests.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *tests.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
            std::printf("%s %s\n", name.c_str(), clock_word(name));
        }
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--list-clocks") return list_clocks();
    }
    return RUN_ALL_TESTS();
}
