/*
 * Checks that a log copy is extended when its source has only grown and made whole again after any
 * other change or a failure. Real files in a temporary directory play the source and the copy, and
 * injected faults make single file steps fail. Since both routes can give equal contents, some
 * tests alter one byte of the copy: the altered byte survives an append and disappears in a whole
 * copy.
 */
#include "vm/log_copy.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using namespace vmsteward::testing;
namespace fs = std::filesystem;

class LogCopyTest : public ::testing::Test {
  public:
    // Overwrites the file through its own inode, as a writer that truncates it does.
    static void rewrite_in_place(const std::string& path, const std::string& text) {
        // Without O_CREAT or a rename the inode stays the same, so only the length or the first
        // bytes can reveal the change.
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // Marks the copy's first byte, so that a later whole copy shows by the mark's absence.
    void mark_copy() {
        // Opening for reading and writing does not truncate, and put() replaces one byte at offset
        // 0. The length stays as it was, so the copy still counts as in step.
        std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
        f.put('#');
    }

    // Declared first because the two paths below are built from it.
    TEMPORARY_DIRECTORY dir;
    std::string source = dir / "VBox.log";
    std::string copy = dir / "copy.log";
    LOG_COPY log_copy;
};

TEST_F(LogCopyTest, GrowingLogIsAppendedToTheCopy) {
    write_file(source, "line 1\n");
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read_file(copy), "line 1\n");
    mark_copy();
    append_file(source, "line 2\n");
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read_file(copy), "#ine 1\nline 2\n");  // only the new line was moved
    // Nothing was added to the source, so this refresh must neither append the line twice nor
    // rewrite the copy.
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read_file(copy), "#ine 1\nline 2\n");
}

TEST_F(LogCopyTest, AnyOtherChangeCopiesTheLogWhole) {
    const std::string old_log = "00:00:00.000100 Log opened 2026-12-01T10:00:00\nProcess ID: 111\n";
    // Longer than the old log (81 bytes against 63), so the length check alone would take it for
    // growth; the differing date within the first bytes gives it away.
    const std::string new_log =
        "00:00:00.000100 Log opened 2026-12-02T11:00:00\nProcess ID: 222\nmore lines follow\n";
    struct Case {
        const char* name;
        std::function<void(LogCopyTest&)> change;
    } cases[] = {
        {"source replaced (log rotation)",
         [&](LogCopyTest& t) {
             write_file(t.dir / "new.log", new_log);
             fs::rename(t.dir / "new.log", t.source);
         }},
        // The inode may well be reused; the start of the file tells the new log apart.
        {"source deleted and recreated",
         [&](LogCopyTest& t) {
             fs::remove(t.source);
             write_file(t.source, new_log);
         }},
        {"source rewritten in place and grown",
         [&](LogCopyTest& t) { rewrite_in_place(t.source, new_log); }},
        {"source cut shorter", [](LogCopyTest& t) { rewrite_in_place(t.source, "x\n"); }},
        {"copy removed", [](LogCopyTest& t) { fs::remove(t.copy); }},
        {"copy changed length", [](LogCopyTest& t) { append_file(t.copy, "?"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(source);
        write_file(source, old_log);
        // A new object for each case starts out invalid, so its first refresh overwrites whatever
        // copy the previous case left.
        LOG_COPY fresh;
        ASSERT_EQ(fresh.refresh(source, copy), 0);
        c.change(*this);
        ASSERT_EQ(fresh.refresh(source, copy), 0);
        EXPECT_EQ(read_file(copy), read_file(source));
        // And in step again from there on.
        append_file(source, "next\n");
        ASSERT_EQ(fresh.refresh(source, copy), 0);
        EXPECT_EQ(read_file(copy), read_file(source));
    }
}

TEST_F(LogCopyTest, LongLogIsJudgedByItsFirstBytesOnly) {
    std::string start(2000, 'a');
    write_file(source, start + "\n");
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    // The log has 2001 bytes, but the sample stops at 512 and later appends leave it alone.
    EXPECT_EQ(log_copy.head, std::string(512, 'a'));
    mark_copy();
    append_file(source, "tail\n");
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    // The mark survives although it lies within the sampled range, because the sample is compared
    // with the source and never with the copy.
    EXPECT_EQ(read_file(copy), "#" + start.substr(1) + "\ntail\n");
}

TEST_F(LogCopyTest, SidesThatCannotBeOpenedAreReported) {
    EXPECT_EQ(log_copy.refresh(source, copy), -108);
    EXPECT_FALSE(path_exists(copy));

    write_file(source, "line\n");
    // A directory at the copy's path cannot be opened for writing, which makes the open fail
    // without an injected fault.
    fs::create_directory(copy);
    EXPECT_EQ(log_copy.refresh(source, copy), -108);
    fs::remove(copy);
    EXPECT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read_file(copy), "line\n");
}

TEST_F(LogCopyTest, CopyThatCannotBeWrittenIsMadeWholeOnceItCanBe) {
    write_file(source, "line 1\n");
    {
        FILE_FAULT full_disk(FILE_STEP::WRITE, ENOSPC);
        EXPECT_EQ(log_copy.refresh(source, copy), -105);
        EXPECT_TRUE(full_disk.struck());
    }
    // The failed write leaves the object invalid, which forces the next refresh to truncate the
    // copy and start over.
    EXPECT_FALSE(log_copy.valid);
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read_file(copy), "line 1\n");

    // An append that fails falls back to a whole copy at once.
    append_file(source, "line 2\n");
    {
        // The first write belongs to the append. The result 0 shows that the whole copy following
        // it within the same refresh could write again.
        FILE_FAULT first_write(FILE_STEP::WRITE, EIO, 1);
        EXPECT_EQ(log_copy.refresh(source, copy), 0);
        EXPECT_TRUE(first_write.struck());
    }
    EXPECT_EQ(read_file(copy), "line 1\nline 2\n");
    EXPECT_TRUE(log_copy.valid);

    // A copy whose close fails is not trusted either.
    append_file(source, "line 3\n");
    {
        FILE_FAULT close_fails(FILE_STEP::CLOSE, EIO);
        // Closing fails after the append and again after the whole copy that replaces it, so the
        // refresh has no route left and reports the write error.
        EXPECT_EQ(log_copy.refresh(source, copy), -105);
    }
    EXPECT_FALSE(log_copy.valid);
    ASSERT_EQ(log_copy.refresh(source, copy), 0);
    EXPECT_EQ(read_file(copy), read_file(source));
}

}  // namespace
}  // namespace vmsteward
