#include "vm/log_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace vmsteward {
namespace {

namespace fs = std::filesystem;

class LogCopyTest : public ::testing::Test {
  public:
    void SetUp() override {
        char pattern[] = "/tmp/log_copy_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        source = dir + "/VBox.log";
        copy = dir + "/copy.log";
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write(const std::string& path, const std::string& text, bool append = false) {
        std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
    }
    // Marks the copy's first byte, so that a later whole copy shows by the mark's absence.
    void mark_copy() {
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        f.put('#');
    }

    std::string dir, source, copy;
    LOG_COPY log_copy;
};

TEST_F(LogCopyTest, GrowingLogIsAppendedToTheCopy) {
    write(source, "line 1\n");
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read(copy), "line 1\n");
    mark_copy();
    write(source, "line 2\n", true);
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read(copy), "#ine 1\nline 2\n");  // only the new line was moved
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read(copy), "#ine 1\nline 2\n");
}

TEST_F(LogCopyTest, AnyOtherChangeCopiesTheLogWhole) {
    struct Case {
        const char* name;
        std::function<void(LogCopyTest&)> change;
    } cases[] = {
        {"source replaced (log rotation)",
         [](LogCopyTest& t) {
             write(t.dir + "/new.log", "fresh start\n");
             fs::rename(t.dir + "/new.log", t.source);
         }},
        {"source cut shorter", [](LogCopyTest& t) { write(t.source, "x\n"); }},
        {"copy removed", [](LogCopyTest& t) { fs::remove(t.copy); }},
        {"copy changed length", [](LogCopyTest& t) { write(t.copy, "?", true); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(source, "old line one\nold line two\n");
        LOG_COPY fresh;
        ASSERT_EQ(fresh.refresh(source, copy), 0);
        mark_copy();
        c.change(*this);
        ASSERT_EQ(fresh.refresh(source, copy), 0);
        EXPECT_EQ(read(copy), read(source));
    }
}

TEST_F(LogCopyTest, MissingSourceIsReportedAndLeavesNoCopy) {
    EXPECT_EQ(log_copy.refresh(source, copy), -108);
    EXPECT_FALSE(fs::exists(copy));
}

}  // namespace
}  // namespace vmsteward
