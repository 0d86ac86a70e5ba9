/*
 * Checks the file helpers and the lock file against a real file system, each test in a temporary
 * directory of its own. Failures that cannot be staged with real files come from FILE_FAULT, which
 * makes a numbered step fail, or from small classes derived from FILE_OPERATIONS that act just
 * before passing a call on. Pauses run on a fake clock, whose counts show how often a helper
 * retried. What depends on another process (a competing lock, a file size limit, a kill in
 * mid-write) runs in a forked child, which hands its result back through its exit status or a
 * pipe. A result code is usually checked together with what is left on the disk and the number of
 * open descriptors.
 */
#include "lib/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "testing/test_support.hpp"

using namespace vmsteward;
using vmsteward::testing::names_in;
namespace support = vmsteward::testing;
using support::open_descriptors;

namespace {

// Follows links, so for a link this is the mode of its target. The status starts zeroed: a file
// that cannot be examined gives 0 and not a stray value.
mode_t mode_of(const std::string& file) {
    struct stat status {};
    stat(file.c_str(), &status);
    return status.st_mode & 07777;
}

// A fresh directory per test, and a clock that moves on only when slept on, so no retry
// waits for real.
class Files : public ::testing::Test {
  protected:
    std::string path(const std::string& name) const { return directory / name; }
    // Hides the system's write inside the fixture, which is why the test that talks over pipes has
    // to say ::write.
    std::string write(const std::string& name, const std::string& content) const {
        support::write_file(path(name), content);
        return path(name);
    }
    static std::string content_of(const std::string& file) { return support::read_file(file); }

    support::TEMPORARY_DIRECTORY directory;
    support::FAKE_CLOCK clock;
};

// Sets the process umask for one scope.
struct UMASK {
    // umask() can only be read by setting it, so the constructor does both in one call. The mask
    // belongs to the whole process; without the destructor it would leak into the tests that run
    // later.
    mode_t previous;
    explicit UMASK(mode_t mask) : previous(umask(mask)) {}
    ~UMASK() { umask(previous); }
};

// The names in a directory other than `keep`.
std::vector<std::string> names_besides(const std::string& directory, const std::string& keep) {
    // The order of the names is whatever the directory yields, so callers compare the result only
    // with an empty list or a single name, or loop over it.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        std::string name = entry.path().filename().string();
        if (name != keep) names.push_back(name);
    }
    return names;
}

// The step's numeric value is the index, so the names must stay in the order of the enumerators,
// and a new enumerator needs a name here.
const char* step_name(support::FILE_STEP step) {
    static const char* const names[] = {"open", "read", "write", "fsync", "rename", "close", "any"};
    return names[static_cast<int>(step)];
}

// Links tell stat from lstat. For dir_link, file_exists is true through the target while
// is_directory is false, because lstat sees the link itself; a dangling link is a link that does
// not exist. Its length fails with -161, since file_length follows links too.
TEST_F(Files, PredicatesLookAtTheLinkOrItsTargetAsDocumented) {
    std::string file = write("file", "12345");
    mkdir(path("dir").c_str(), 0755);
    symlink(path("dir").c_str(), path("dir_link").c_str());
    symlink(file.c_str(), path("file_link").c_str());
    symlink(path("nowhere").c_str(), path("dangling").c_str());
    struct CASE {
        const char* name;
        bool exists, directory, link;
        int length_result;
    } cases[] = {
        {"file", true, false, false, 0},        {"dir", true, true, false, 0},
        {"dir_link", true, false, true, 0},     {"file_link", true, false, true, 0},
        {"dangling", false, false, true, -161}, {"missing", false, false, false, -161},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = path(c.name);
        EXPECT_EQ(c.exists, file_exists(p.c_str()));
        EXPECT_EQ(c.directory, is_directory(p.c_str()));
        EXPECT_EQ(c.link, is_symbolic_link(p.c_str()));
        double size = -1;
        EXPECT_EQ(c.length_result, file_length(p.c_str(), size));
    }
    // The 5 is the length of the target's "12345"; the link's own size would be the length of the
    // path stored in it.
    double size = 0;
    file_length(path("file_link").c_str(), size);
    EXPECT_EQ(5, size);
}

TEST_F(Files, MakeDirectory) {
    // Under this mask mkdir alone would make the directory 0700 (0771 & ~077), so the 0771
    // expected below can come only from the chmod that follows it.
    UMASK mask(077);
    std::string made = path("made");
    EXPECT_EQ(0, make_directory(made.c_str()));
    EXPECT_TRUE(is_directory(made.c_str()));
    EXPECT_EQ(0771u, mode_of(made)) << "regardless of the umask";

    chmod(made.c_str(), 0700);
    EXPECT_EQ(0, make_directory(made.c_str()));
    EXPECT_EQ(0700u, mode_of(made)) << "an existing directory keeps its mode";

    symlink(made.c_str(), path("link").c_str());
    write("file", "x");
    // Three different refusals: no parent directory, a plain file at the name, and a link to a
    // directory, which is_directory does not accept, so that mkdir then finds the name taken.
    for (const char* name : {"missing/child", "file", "link"}) {
        EXPECT_EQ(ERR_MKDIR, make_directory(path(name).c_str())) << name;
    }
    mode_t now = umask(077);
    EXPECT_EQ(077u, now) << "the process umask is left alone";
}

TEST_F(Files, OpenFileRetrying) {
    std::string missing = path("missing");
    EXPECT_EQ(nullptr, open_file_retrying(missing.c_str(), "r"));
    EXPECT_EQ(nullptr, open_file_retrying(missing.c_str(), "r+"));
    EXPECT_EQ(0, clock.sleeps()) << "no pause for a missing file to read";
    EXPECT_FALSE(file_exists(missing.c_str()));

    // The missing parent directory is not an interrupted call, so open_retrying sleeps once and
    // returns without a second open.
    EXPECT_EQ(nullptr, open_file_retrying(path("no/dir/file").c_str(), "w"));
    EXPECT_EQ(1, clock.sleeps()) << "one pause before giving up";
    EXPECT_LE(clock.slept(), 1.0);

    FILE* file = open_file_retrying(path("new").c_str(), "w");
    ASSERT_NE(nullptr, file);
    EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
    fputs("text", file);
    fclose(file);
    file = open_file_retrying(path("new").c_str(), "a+");
    ASSERT_NE(nullptr, file);
    EXPECT_TRUE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC);
    fputs(" more", file);
    // The stream must be repositioned between writing and reading. In "a+" mode the write went to
    // the end whatever the position, and rewind flushes it and moves reading back to the first
    // byte.
    rewind(file);
    char line[16] = "";
    EXPECT_NE(nullptr, fgets(line, sizeof line, file));
    EXPECT_STREQ("text more", line);
    fclose(file);
    EXPECT_EQ(nullptr, open_file_retrying(path("new").c_str(), "wx")) << "exclusive";
    // open_flags knows only modes that start with r, w or a; this one is refused before any open
    // is tried.
    EXPECT_EQ(nullptr, open_file_retrying(path("new").c_str(), "q"));
    // The flags of "wx" include O_TRUNC, but with O_EXCL the open fails on an existing file before
    // anything is cut.
    EXPECT_EQ("text more", content_of(path("new")));
}

TEST_F(Files, OpenFileRetryingTriesAgainAfterInterruptedOpens) {
    using support::FILE_STEP;
    // An open that is interrupted once costs a pause and a second open. If all are interrupted
    // there is the first open and then five retries, each after its own pause: 6 opens, 5 pauses,
    // and no pause after the last failure.
    struct CASE {
        int nth;  // the interrupted open; 0: every one
        bool opened;
        int opens, pauses;
    } cases[] = {{1, true, 2, 1}, {0, false, 6, 5}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.nth);
        // A clock for this case alone, so that its sleeps count from zero and not from the
        // previous case.
        support::FAKE_CLOCK clock;
        support::FILE_FAULT fault(FILE_STEP::OPEN, EINTR, c.nth);
        FILE* file = open_file_retrying(path("file").c_str(), "w");
        EXPECT_EQ(c.opened, file != nullptr);
        if (file) fclose(file);
        EXPECT_EQ(c.opens, fault.calls(FILE_STEP::OPEN));
        EXPECT_EQ(c.pauses, clock.sleeps());
        EXPECT_LE(clock.slept(), c.pauses * 1.0);
    }
}

TEST_F(Files, CopyFileKeepsContentAndPermissions) {
    // Files written under this mask start as 0600, so the modes expected of the copies must have
    // been set from the source.
    UMASK mask(077);
    // 200000 bytes take three full blocks of 65536 and a last one of 3392. The pattern repeats
    // every 251 bytes, which does not divide the block size, so a block lost, repeated or swapped
    // would change the content compared below.
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i % 251);
    struct CASE {
        const char* name;
        std::string content;
        mode_t mode;
    } cases[] = {{"empty", "", 0644}, {"big", big, 0640}, {"script", "#!/bin/sh\n", 0750}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        std::string source = write(c.name, c.content);
        chmod(source.c_str(), c.mode);
        std::string destination = path(std::string(c.name) + ".copy");
        write(std::string(c.name) + ".copy", std::string(300000, 'x'));  // longer: truncated
        EXPECT_EQ(0, copy_file(source.c_str(), destination.c_str()));
        EXPECT_EQ(c.content, content_of(destination));
        EXPECT_EQ(c.mode, mode_of(destination));
    }
}

TEST_F(Files, CopyFileFailuresLoseNothing) {
    std::string existing = write("existing", "keep me");
    // copy_file looks for the source before it opens the destination, because that open truncates.
    EXPECT_EQ(ERR_FOPEN, copy_file(path("missing").c_str(), existing.c_str()));
    EXPECT_EQ("keep me", content_of(existing)) << "a missing source must not truncate";
    EXPECT_EQ(ERR_FOPEN, copy_file(existing.c_str(), path("no/dir/copy").c_str()));
    EXPECT_EQ(0, copy_file(existing.c_str(), existing.c_str()));
    EXPECT_EQ("keep me", content_of(existing)) << "a copy onto itself keeps the file";
    symlink(existing.c_str(), path("alias").c_str());
    // The two names differ, but stat follows the link and finds the same device and inode, so
    // copy_file returns before the truncating open.
    EXPECT_EQ(0, copy_file(path("alias").c_str(), existing.c_str()));
    EXPECT_EQ("keep me", content_of(existing));
}

TEST_F(Files, CopyFileFailingStepsGiveTheirCodes) {
    using support::FILE_STEP;
    // Read in blocks of 65536, 65536 and 18928 bytes and then an empty read. Read 2 therefore
    // fails with one block already copied, and write 3 is the last block.
    std::string source = write("source", std::string(150000, 's'));
    std::string destination = path("copy");
    struct CASE {
        FILE_STEP step;
        // `nth` counts the calls of that step within one copy_file. The source is opened first and
        // closed first, so number 1 is the source and number 2 the destination for both OPEN and
        // CLOSE.
        int error, nth, expected;
    } cases[] = {
        {FILE_STEP::OPEN, EACCES, 1, ERR_FOPEN},  // the source
        {FILE_STEP::OPEN, EACCES, 2, ERR_FOPEN},  // the destination; the source is closed
        {FILE_STEP::READ, EIO, 2, ERR_FREAD},     // a copy cut short is no copy
        {FILE_STEP::READ, EINTR, 1, 0},
        {FILE_STEP::WRITE, ENOSPC, 1, ERR_FWRITE},
        {FILE_STEP::WRITE, ENOSPC, 3, ERR_FWRITE},
        {FILE_STEP::CLOSE, EIO, 2, ERR_FWRITE},  // the destination's close
        {FILE_STEP::CLOSE, EIO, 1, 0},           // the source's close loses nothing
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(step_name(c.step)) + " #" + std::to_string(c.nth) + ": " +
                     strerror(c.error));
        // What the case before left behind must not pass for this case's copy.
        unlink(destination.c_str());
        // Counted before the copy and again after it: a failing path that forgets one of the two
        // files shows up as a higher number.
        int descriptors = open_descriptors();
        support::FILE_FAULT fault(c.step, c.error, c.nth);
        EXPECT_EQ(c.expected, copy_file(source.c_str(), destination.c_str()));
        // Guards the table itself: if copy_file made fewer calls of the step than `nth`, the fault
        // would not happen and the case would prove nothing.
        EXPECT_TRUE(fault.struck());
        EXPECT_EQ(descriptors, open_descriptors());
        if (c.expected == 0) {
            EXPECT_EQ(content_of(source), content_of(destination));
        }
    }
}

// Puts a link at the copy's name while the copy is flushed: another process (a guest) taking
// the name between the look and the copy.
struct NAME_TAKEN_AT_FSYNC : FILE_OPERATIONS {
    std::string name, target;
    // The flush comes after the copy is written and just before it gets its name, so the link
    // appears at the latest step that can be intercepted here. If the link cannot be made, the
    // flush is reported as failed and the test sees ERR_FSYNC instead of the ERR_RENAME it
    // expects.
    int fsync(int fd) override {
        if (symlink(target.c_str(), name.c_str()) != 0) return -1;
        return FILE_OPERATIONS::fsync(fd);
    }
};

TEST_F(Files, CopyIntoADirectoryAppearsWholeOrNotAtAll) {
    using support::FILE_STEP;
    std::string source = write("source", std::string(150000, 's'));
    chmod(source.c_str(), 0640);
    ASSERT_EQ(0, mkdir(path("into").c_str(), 0755));
    // copy_file_into works relative to an open directory, so the test keeps this descriptor for
    // all its calls. It is already open when the cases count descriptors and does not disturb
    // them.
    int directory = open(path("into").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    struct CASE {
        FILE_STEP step;
        // Only the source's open goes through file_operations(); the temporary file is made with a
        // plain openat, so OPEN has no second call to fail here. CLOSE 2 is the copy's, after the
        // source's.
        int error, nth, expected;
    } cases[] = {
        {FILE_STEP::OPEN, EACCES, 1, ERR_FOPEN},   {FILE_STEP::READ, EIO, 2, ERR_FREAD},
        {FILE_STEP::WRITE, ENOSPC, 2, ERR_FWRITE}, {FILE_STEP::FSYNC, EIO, 1, ERR_FSYNC},
        {FILE_STEP::CLOSE, EIO, 2, ERR_FWRITE},  // the copy's close
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(step_name(c.step)) + " #" + std::to_string(c.nth));
        int descriptors = open_descriptors();
        support::FILE_FAULT fault(c.step, c.error, c.nth);
        EXPECT_EQ(c.expected, copy_file_into(source.c_str(), directory, "copy"));
        EXPECT_TRUE(fault.struck());
        EXPECT_EQ(descriptors, open_descriptors());
        // The directory is empty again after each failure: neither the name nor the hidden
        // temporary file is left, which also gives the next case a clean start.
        EXPECT_EQ(names_in(path("into")), std::vector<std::string>{}) << "nor a temporary file";
    }

    NAME_TAKEN_AT_FSYNC taker;
    taker.name = path("into/copy");
    // Nothing exists at this path, so the link dangles. A copy written through the link would
    // create the file, which is what the check further down looks for.
    taker.target = path("outside");
    {
        SCOPED_FILE_OPERATIONS scope(taker);
        // The rename without replacing fails because the name is taken, and ERR_RENAME follows. On
        // a file system that lacks this rename the hard link fails on the taken name as well, with
        // the same code.
        EXPECT_EQ(ERR_RENAME, copy_file_into(source.c_str(), directory, "copy"));
    }
    EXPECT_EQ(names_in(path("into")), std::vector<std::string>{"copy"});
    struct stat status;
    // stat would follow the link to its missing target and fail; lstat examines the link itself.
    EXPECT_EQ(0, lstat(taker.name.c_str(), &status));
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << "what took the name stays";
    EXPECT_FALSE(file_exists(taker.target.c_str())) << "nothing made through it";

    // With the name free again, the same call must now succeed.
    ASSERT_EQ(0, unlink(taker.name.c_str()));
    EXPECT_EQ(0, copy_file_into(source.c_str(), directory, "copy"));
    EXPECT_EQ(content_of(source), content_of(path("into/copy")));
    EXPECT_EQ(0640u, mode_of(path("into/copy")));
    EXPECT_EQ(names_in(path("into")), std::vector<std::string>{"copy"});
    close(directory);
}

TEST_F(Files, CopyFileFromALinkTakesTheTargetsModeAndOwner) {
    std::string target = write("target", "data");
    chmod(target.c_str(), 0640);
    // Only a privileged process may give a file away, so a different owner can be tested only as
    // root. Otherwise the source belongs to the test's own user and the copy must too.
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(0, chown(target.c_str(), 4321, 4322));
    }
    symlink(target.c_str(), path("link").c_str());
    std::string copy = path("copy");
    ASSERT_EQ(0, copy_file(path("link").c_str(), copy.c_str()));
    EXPECT_EQ("data", content_of(copy));
    EXPECT_EQ(0640u, mode_of(copy)) << "not the link's own 0777";
    struct stat status {};
    stat(copy.c_str(), &status);
    if (root) {
        EXPECT_EQ(4321u, status.st_uid);
        EXPECT_EQ(4322u, status.st_gid);
    } else {
        EXPECT_EQ(geteuid(), status.st_uid);
    }
}

TEST_F(Files, DeleteFile) {
    EXPECT_EQ(0, delete_file(path("missing").c_str()));
    std::string file = write("file", "x");
    EXPECT_EQ(0, delete_file(file.c_str()));
    EXPECT_FALSE(file_exists(file.c_str()));
    // The missing file is answered before any unlink, and the plain file goes at the first one, so
    // neither reaches the retry loop.
    EXPECT_EQ(0, clock.sleeps());
}

TEST_F(Files, DeleteFileRetriesForFiveSecondsAndNamesTheFileItGaveUpOn) {
    // A directory cannot be unlinked, not even by root: it stands for a file held open.
    std::string stuck = path("stuck");
    mkdir(stuck.c_str(), 0755);
    {
        support::FAKE_CLOCK clock;
        double start = clock.now();
        EXPECT_EQ(ERR_UNLINK, delete_file(stuck.c_str()));
        EXPECT_GE(clock.now() - start, 5.0);
        // The time is checked after each attempt, so the last pause begins before the five seconds
        // are over and lasts less than two more. With 4.9 seconds gone, one more pause ends below
        // 6.9.
        EXPECT_LE(clock.slept(), 5.0 + 2.0) << "no pause after the five seconds";
        EXPECT_EQ(stuck, fento_failed_file);
    }
    {
        // Let go during the third pause: the next attempt removes it.
        support::FAKE_CLOCK clock;
        // The hook runs inside the sleep, with that sleep already counted. Each pause is shorter
        // than 2 seconds, so less than 4 have passed after two of them and delete_file cannot have
        // given up before the third.
        clock.on_sleep = [&](double) {
            if (clock.sleeps() == 3) {
                rmdir(stuck.c_str());
                // A file has to take the directory's place, because the loop ends successfully
                // only when an unlink succeeds.
                write("stuck", "now a file");
            }
        };
        EXPECT_EQ(0, delete_file(stuck.c_str()));
        EXPECT_EQ(3, clock.sleeps());
        EXPECT_FALSE(file_exists(stuck.c_str()));
    }
}

TEST_F(Files, ReadFileWithLimitAndTail) {
    // The letters repeat every 26 bytes, so an offset wrong by a few bytes shows. The last byte is
    // number 9999, and 9999 % 26 is 15, the letter p expected for a tail of 1.
    std::string data(10000, '\0');
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
    std::string file = write("data", data);
    struct CASE {
        // A limit of 0 means the whole file, and one at or above the 10000 bytes changes nothing,
        // with or without `tail`. For 8192 with `tail` the reading starts at byte 1808.
        size_t limit;
        bool tail;
        std::string expected;
    } cases[] = {
        {8192, true, data.substr(10000 - 8192)},
        {8192, false, data.substr(0, 8192)},
        {0, true, data},
        {0, false, data},
        {10000, true, data},
        {20000, true, data},
        {1, true, "p"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::to_string(c.limit) + (c.tail ? " tail" : " head"));
        char* buffer = nullptr;
        ASSERT_EQ(0, read_file_to_buffer(file.c_str(), buffer, c.limit, c.tail));
        EXPECT_EQ(c.expected, std::string(buffer));
        // The buffer comes from malloc, so it is freed with free and not with delete.
        free(buffer);
        std::string text = "old";
        ASSERT_EQ(0, read_file_to_string(file.c_str(), text, c.limit, c.tail));
        EXPECT_EQ(c.expected, text);
    }
}

TEST_F(Files, ReadFileMissingEmptyAndWithNul) {
    // The failing call returns before it assigns a buffer, so this placeholder is neither read nor
    // freed.
    char* buffer = reinterpret_cast<char*>(1);
    EXPECT_EQ(ERR_NOT_FOUND, read_file_to_buffer(path("missing").c_str(), buffer, 0, false));
    std::string text = "old";
    EXPECT_EQ(ERR_NOT_FOUND, read_file_to_string(path("missing").c_str(), text, 0, false));
    // The old text is cleared before the file is looked at, so a failed read cannot pass for the
    // previous content.
    EXPECT_EQ("", text);

    ASSERT_EQ(0, read_file_to_string(write("empty", "").c_str(), text, 100, true));
    EXPECT_EQ("", text);
    // The length 5 is needed: built from the literal alone, the string would end at the zero byte
    // and the file would hold just "ab".
    ASSERT_EQ(0,
              read_file_to_string(write("nul", std::string("ab\0cd", 5)).c_str(), text, 0, false));
    EXPECT_EQ("ab", text) << "the text ends at the first NUL";
    // The last 4 of the 5 bytes start at offset 1. This reads the file the step above wrote.
    ASSERT_EQ(0, read_file_bytes(path("nul").c_str(), text, 4, true));
    EXPECT_EQ(std::string("b\0cd", 4), text) << "every byte of the tail";
    EXPECT_EQ(ERR_NOT_FOUND, read_file_bytes(path("missing").c_str(), text, 0, false));
    EXPECT_EQ("", text);
}

TEST_F(Files, ResolveSoftLink) {
    // The element stands on the second line. Only the first line is read, so the name resolves to
    // itself.
    write("plain", "just data\n<soft_link>elsewhere</soft_link>\n");
    write("target", "");
    symlink(path("target").c_str(), path("symlink").c_str());
    struct CASE {
        const char* name;
        std::string first_line;  // empty: no file is written
        // The size includes the closing NUL: with 8, "abcdefghij" leaves the seven characters
        // "abcdefg". In cut_blank the first seven are "abc" and four blanks, and the blanks at the
        // end go too.
        int size;
        std::string expected;  // empty: the name itself
    } cases[] = {
        {"disk", "<soft_link>  ../../projects/p/disk.vdi \t</soft_link>\n", 256,
         "../../projects/p/disk.vdi"},
        {"amp", "<soft_link>a&amp;b</soft_link>", 256, "a&b"},
        {"cut", "<soft_link>abcdefghij</soft_link>", 8, "abcdefg"},
        {"cut_blank", "<soft_link>abc       x</soft_link>", 8, "abc"},
        {"open", "<soft_link>no end", 256, ""},
        {"plain", "", 256, ""},
        {"missing", "", 256, ""},
        {"symlink", "", 256, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.first_line.empty()) write(c.name, c.first_line);
        std::string name = path(c.name);
        char physical[300];
        // Filled with a marker so that a write past the given size shows. The byte at index `size`
        // is the first one the function must not touch, so each size in the table has to stay
        // below 300.
        memset(physical, '#', sizeof physical);
        EXPECT_EQ(0, resolve_soft_link(name.c_str(), physical, c.size));
        std::string expected = c.expected.empty() ? name : c.expected;
        // A name that is not a link file is copied under the same size limit, so a long temporary
        // path is expected cut in the same way.
        if (c.expected.empty()) expected = expected.substr(0, c.size - 1);
        EXPECT_EQ(expected, physical);
        EXPECT_EQ('#', physical[c.size]);
    }
    char physical[16];
    EXPECT_EQ(ERR_NULL, resolve_soft_link(nullptr, physical, sizeof physical));
}

// acquire() in a forked child; its result code comes back through the exit status.
int acquire_in_other_process(const std::string& path) {
    // An fcntl lock belongs to a process: a second LOCK_FILE in this process would be granted the
    // lock, so only another process can be refused. The child does not inherit its parent's locks
    // and competes like a stranger.
    pid_t child = fork();
    if (child == 0) {
        LOCK_FILE lock;
        // An exit status holds 0 to 255, so the code travels negated: -154 leaves as 154 and is
        // turned back below. _exit skips the destructors of the objects copied from the parent,
        // and the child's lock ends with its process.
        _exit(-lock.acquire(path.c_str()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The codes are zero or negative, so 1 marks a child that did not exit normally and matches
    // none of them.
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 1;
}

TEST_F(Files, LockFileIsExclusiveBetweenProcesses) {
    // The local name hides the fixture's path() from here on, even in its own initializer, hence
    // the `this->`.
    std::string path = this->path("fento_lockfile");
    {
        LOCK_FILE lock;
        ASSERT_EQ(0, lock.acquire(path.c_str()));
        EXPECT_TRUE(lock.locked);
        EXPECT_TRUE(fcntl(lock.fd, F_GETFD) & FD_CLOEXEC);
        // Holds when no bit outside 0664 is set, whatever the umask took away: 0644 | 0664 is
        // still 0664, while 0666 | 0664 would be 0666.
        EXPECT_EQ(0664u, mode_of(path) | 0664u) << "created readable";
        EXPECT_EQ(ERR_FCNTL, acquire_in_other_process(path));

        int fd = lock.fd;
        EXPECT_EQ(0, lock.acquire(path.c_str())) << "a second attempt reuses the descriptor";
        EXPECT_EQ(fd, lock.fd);

        EXPECT_EQ(0, lock.release(path.c_str()));
        EXPECT_EQ(-1, lock.fd);
        EXPECT_FALSE(lock.locked);
        EXPECT_FALSE(file_exists(path.c_str()));
        // The child creates the file anew and leaves it unlocked at the path, so the acquire after
        // it locks an existing file.
        EXPECT_EQ(0, acquire_in_other_process(path));
        // Not released: leaving the scope only closes the descriptor, which drops the lock while
        // the file stays.
        ASSERT_EQ(0, lock.acquire(path.c_str()));
    }
    EXPECT_EQ(0, acquire_in_other_process(path)) << "the destructor let the lock go";
    LOCK_FILE lock;
    EXPECT_EQ(ERR_OPEN, lock.acquire(this->path("no/dir/lock").c_str()));
    // After a failed open the descriptor is back at -1, so a later acquire opens afresh and the
    // destructor has nothing to close.
    EXPECT_EQ(-1, lock.fd);
}

TEST_F(Files, LockWaiterDoesNotKeepALockOnTheDeletedFile) {
    // A waiter keeps its descriptor between attempts; the holder's release deletes the file.
    // The waiter's next success must lock the file at the path, so a third process is refused.
    std::string path = this->path("fento_lockfile");
    LOCK_FILE holder;
    ASSERT_EQ(0, holder.acquire(path.c_str()));
    // The pipes put the two processes in step: each blocks in read until the other has done its
    // part, so the order does not depend on timing.
    int to_waiter[2], from_waiter[2];
    ASSERT_EQ(0, pipe(to_waiter));
    ASSERT_EQ(0, pipe(from_waiter));
    pid_t waiter = fork();
    if (waiter == 0) {
        // One object for both attempts, because the refused acquire leaves its descriptor open on
        // the file the holder is about to delete.
        LOCK_FILE lock;
        char result = lock.acquire(path.c_str()) == ERR_FCNTL ? 'w' : 'x';
        (void)!::write(from_waiter[1], &result, 1);
        char go;
        (void)!::read(to_waiter[0], &go, 1);
        // The old descriptor can now be locked, but the path no longer names its file. acquire
        // closes it, goes round again, and creates and locks a new file.
        result = lock.acquire(path.c_str()) == 0 ? 'l' : 'x';
        (void)!::write(from_waiter[1], &result, 1);
        (void)!::read(to_waiter[0], &go, 1);  // hold the lock until the parent has checked
        _exit(0);
    }
    char answer = 0;
    ASSERT_EQ(1, ::read(from_waiter[0], &answer, 1));
    EXPECT_EQ('w', answer) << "the waiter was refused while the holder had the lock";
    holder.release(path.c_str());
    ASSERT_EQ(1, ::write(to_waiter[1], "g", 1));
    ASSERT_EQ(1, ::read(from_waiter[0], &answer, 1));
    EXPECT_EQ('l', answer);
    // The waiter still holds its lock here, blocked in its last read. Had it locked the deleted
    // file, this third process would have succeeded.
    EXPECT_EQ(ERR_FCNTL, acquire_in_other_process(path));
    ASSERT_EQ(1, ::write(to_waiter[1], "g", 1));
    waitpid(waiter, nullptr, 0);
    for (int fd : {to_waiter[0], to_waiter[1], from_waiter[0], from_waiter[1]}) close(fd);
}

// Watches the closing of one descriptor: whether the lock file was still at its path then.
struct LOCK_CLOSE_WATCH : FILE_OPERATIONS {
    int fd = -1;
    std::string path;
    int closes = 0;
    bool file_there_at_close = false;
    int close(int closing) override {
        if (closing == fd) {
            ++closes;
            // Looked at before the close is passed on, so the lock is still held at that moment.
            file_there_at_close = file_exists(path.c_str());
        }
        return FILE_OPERATIONS::close(closing);
    }
};

TEST_F(Files, LockReleaseRemovesTheFileBeforeLettingGo) {
    // Once the lock is let go, a waiter whose descriptor is still open on the file locks it at
    // once. Were the file removed only then, the waiter would hold a lock on a removed file
    // while a third instance creates and locks a new one: two jobs in one slot. Removed while
    // still locked, the waiter finds its file gone and locks the one at the path.
    LOCK_CLOSE_WATCH watch;
    watch.path = this->path("fento_lockfile");
    LOCK_FILE lock;
    ASSERT_EQ(0, lock.acquire(watch.path.c_str()));
    // The descriptor is known only after acquire, so the watch is given it now and installed for
    // the release alone.
    watch.fd = lock.fd;
    {
        SCOPED_FILE_OPERATIONS scope(watch);
        EXPECT_EQ(0, lock.release(watch.path.c_str()));
    }
    EXPECT_EQ(watch.closes, 1);
    EXPECT_FALSE(watch.file_there_at_close) << "the lock was let go before its file was removed";
    EXPECT_FALSE(file_exists(watch.path.c_str()));
}

// These tests use no fake clock: replace_file opens its temporary file directly and has no pauses.
TEST(ReplaceFile, ReplacesContentAndKeepsTheMode) {
    support::TEMPORARY_DIRECTORY directory;
    std::string target = directory / "state.xml";
    UMASK mask(022);
    ASSERT_EQ(0, replace_file(target.c_str(), "first"));
    EXPECT_EQ("first", support::read_file(target));
    EXPECT_EQ(0644u, mode_of(target)) << "a new file: 0666 less the umask";
    // Different from the 0644 a new file would get, so a mode that was not carried over shows.
    chmod(target.c_str(), 0600);
    ASSERT_EQ(0, replace_file(target.c_str(), std::string("se\0cond", 7)));
    EXPECT_EQ(std::string("se\0cond", 7), support::read_file(target));
    EXPECT_EQ(0600u, mode_of(target)) << "a replaced file keeps its permission bits";
    ASSERT_EQ(0, replace_file(target.c_str(), ""));
    EXPECT_EQ("", support::read_file(target));
    EXPECT_TRUE(names_besides(directory.path, "state.xml").empty());

    support::WORKING_DIRECTORY working(directory.path);
    // A name without a slash: split_path makes its directory ".", where the temporary file is
    // created and which is synced afterwards.
    ASSERT_EQ(0, replace_file("bare", "in the working directory"));
    EXPECT_EQ("in the working directory", support::read_file(directory / "bare"));
}

TEST(ReplaceFile, FailuresLeaveTheOldFileAndNoTemporary) {
    support::TEMPORARY_DIRECTORY directory;
    std::string target = directory / "state.xml";
    support::write_file(target, "old");
    mkdir((directory / "sub").c_str(), 0755);
    struct CASE {
        std::string path;
        int expected;
    } cases[] = {
        {directory / "missing/state.xml", ERR_FOPEN},
        {directory / "sub", ERR_RENAME},  // a directory cannot be replaced by a file
        {"", ERR_FOPEN},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.path);
        // For the directory `sub` the temporary file is made beside it and filled, and only the
        // rename fails. The empty path is refused before anything is created.
        EXPECT_EQ(c.expected, replace_file(c.path.c_str(), "new"));
    }
    EXPECT_TRUE(is_directory((directory / "sub").c_str()));

    // A file size limit cuts the write short, as a full disk does.
    pid_t child = fork();
    if (child == 0) {
        // Without this the signal sent on passing the limit would kill the child; ignored, it lets
        // write fail with an error instead.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4096, 4096};
        // Done in a child because an unprivileged process cannot raise a lowered hard limit again.
        // The first write stops short at 4096 bytes, write_whole goes on from there, and the next
        // write fails.
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(-replace_file(target.c_str(), std::string(100000, 'n')));
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(ERR_FWRITE, -WEXITSTATUS(status));
    EXPECT_EQ("old", support::read_file(target));
    std::vector<std::string> left = names_besides(directory.path, "state.xml");
    EXPECT_EQ(std::vector<std::string>{"sub"}, left);
}

TEST(ReplaceFile, AFailingStepGivesItsCodeAndLeavesNoTemporary) {
    using support::FILE_STEP;
    support::TEMPORARY_DIRECTORY directory;
    std::string target = directory / "state.xml";
    struct CASE {
        FILE_STEP step;
        // The temporary file takes the first OPEN, FSYNC and CLOSE, and the directory, after the
        // rename, the second. A fault numbered 1 that is not resumed therefore leaves "old", and
        // one numbered 2 leaves "new".
        int error, nth, expected;
        const char* content;  // what the path holds afterwards
    } cases[] = {
        {FILE_STEP::OPEN, EACCES, 1, ERR_FOPEN, "old"},
        {FILE_STEP::WRITE, ENOSPC, 1, ERR_FWRITE, "old"},
        {FILE_STEP::WRITE, EINTR, 1, 0, "new"},
        {FILE_STEP::FSYNC, EIO, 1, ERR_FSYNC, "old"},
        {FILE_STEP::CLOSE, EIO, 1, ERR_FWRITE, "old"},
        {FILE_STEP::RENAME, EXDEV, 1, ERR_RENAME, "old"},
        // The directory, after the rename: the new content stands, perhaps not yet on disk.
        {FILE_STEP::OPEN, EACCES, 2, ERR_FSYNC, "new"},
        {FILE_STEP::FSYNC, EIO, 2, ERR_FSYNC, "new"},
        {FILE_STEP::FSYNC, EINVAL, 2, 0, "new"},
        {FILE_STEP::CLOSE, EIO, 2, 0, "new"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(step_name(c.step)) + " #" + std::to_string(c.nth) + ": " +
                     strerror(c.error));
        support::write_file(target, "old");
        int descriptors = open_descriptors();
        support::FILE_FAULT fault(c.step, c.error, c.nth);
        EXPECT_EQ(c.expected, replace_file(target.c_str(), "new"));
        EXPECT_TRUE(fault.struck());
        EXPECT_EQ(c.content, support::read_file(target));
        EXPECT_TRUE(names_besides(directory.path, "state.xml").empty());
        EXPECT_EQ(descriptors, open_descriptors());
    }
    // Each call in turn: the old content whole or the new one whole, and nothing else.
    for (int nth = 1;; nth++) {
        support::write_file(target, "old");
        support::FILE_FAULT fault(FILE_STEP::ANY, EIO, nth);
        int result = replace_file(target.c_str(), "new");
        if (!fault.struck()) break;
        std::string content = support::read_file(target);
        // The old content is acceptable only with an error code. The new content may come with
        // one, when syncing the directory failed after the rename.
        EXPECT_TRUE(content == "new" || (content == "old" && result != 0)) << nth;
        EXPECT_TRUE(names_besides(directory.path, "state.xml").empty()) << nth;
    }
}

TEST(ReplaceFile, KilledMidReplaceLeavesTheOldOrTheNewContent) {
    support::TEMPORARY_DIRECTORY directory;
    std::string target = directory / "state.xml";
    // Large enough that a kill often lands inside the write or the fsync.
    const std::string contents[2] = {"A" + std::string(400000, 'a'),
                                     "B" + std::string(300000, 'b')};
    support::write_file(target, contents[0]);
    // A fixed seed repeats the same delays in each run, though where a kill lands still depends on
    // the machine.
    std::minstd_rand random(12345);
    int temporaries_left = 0;
    for (int round = 0; round < 40; round++) {
        pid_t child = fork();
        if (child == 0) {
            // Starts with contents[1], as the file already holds contents[0], and alternates
            // without end; only the kill stops the child.
            for (int i = 1;; i++) replace_file(target.c_str(), contents[i % 2]);
        }
        // Between 200 and 5199 microseconds, to spread the kills over the different steps.
        usleep(200 + random() % 5000);
        kill(child, SIGKILL);
        // Once the child has been waited for, nothing can change the file while it is read.
        waitpid(child, nullptr, 0);
        std::string found = support::read_file(target);
        ASSERT_TRUE(found == contents[0] || found == contents[1])
            << "round " << round << ": " << found.size() << " bytes";
        for (const std::string& name : names_besides(directory.path, "state.xml")) {
            // rfind with position 0 tests for a prefix. Apart from the target, only replace_file's
            // own temporary files may be there.
            ASSERT_EQ(0u, name.rfind(".state.xml.", 0)) << name;
            temporaries_left++;
            unlink((directory / name).c_str());
        }
    }
    // Recorded and not checked, since the number depends on where the kills happened to land.
    RecordProperty("temporaries_left_by_kills", temporaries_left);
}

}  // namespace
