/*
 * Checks the floppy channel by comparing raw image bytes and by letting a host object and a guest
 * object talk through one file. The waiting cases run in a single thread: a fake clock calls
 * on_sleep during each pause, and that callback plays the other side. Error cases cover unanswered
 * waits, an image that cannot be created and one cut short, both with returned codes and with
 * exceptions. Objects that share a file must be opened host first, because the host's constructor
 * truncates it.
 */
#include "floppy/floppy_io.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

namespace fs = std::filesystem;

// These sizes are stated apart from the constants in floppy_io.cpp, so a changed layout there
// makes the byte checks fail.
constexpr size_t IMAGE = 28672;
constexpr size_t AREA = 14335;

// The members are initialised in order, so directory has to stay ahead of dir and image, which are
// built from it.
class FloppyIOTest : public ::testing::Test {
  protected:
    std::string read_image() const { return testing::read_file(image); }
    void write_image(const std::string& bytes) const { testing::write_file(image, bytes); }
    // The range excludes `to`, and nothing checks it against the string's length; callers assert
    // the image size first.
    static bool all_zero(const std::string& bytes, size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            if (bytes[i] != 0) return false;
        }
        return true;
    }

    testing::TEMPORARY_DIRECTORY directory;
    std::string dir = directory.path;
    std::string image = directory / "vm_floppy.img";
};

TEST_F(FloppyIOTest, HostSideCreatesOrEmptiesTheImageAndZeroesIt) {
    struct Case {
        const char* name;
        bool existing;
    } cases[] = {{"missing file", false}, {"file with content", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(image);
        // 40000 bytes is longer than an image, so the size check below also proves that the old
        // file was truncated and not just overwritten.
        if (c.existing) write_image(std::string(40000, 'x'));
        {
            // The inner scope closes the stream before the image is read back.
            FloppyIO floppy(image.c_str(), 0);
            EXPECT_TRUE(floppy.is_ready());
            EXPECT_EQ(floppy.error_code, 0);
        }
        std::string bytes = read_image();
        ASSERT_EQ(bytes.size(), IMAGE);
        EXPECT_TRUE(all_zero(bytes, 0, IMAGE));
    }
}

TEST_F(FloppyIOTest, NoCreateKeepsAnExistingImageAndResetsANewOne) {
    // No byte of this content is zero, so even a single cleared flag would show in the comparison.
    std::string content(IMAGE, 'k');
    write_image(content);
    {
        FloppyIO floppy(image.c_str(), F_NOCREATE);
        EXPECT_TRUE(floppy.is_ready());
    }
    EXPECT_TRUE(read_image() == content);

    fs::remove(image);
    {
        // F_NO_RESET is dropped for a file that had to be created.
        FloppyIO floppy(image.c_str(), F_NOCREATE | F_NO_RESET);
        EXPECT_TRUE(floppy.is_ready());
    }
    std::string bytes = read_image();
    ASSERT_EQ(bytes.size(), IMAGE);
    EXPECT_TRUE(all_zero(bytes, 0, IMAGE));
}

TEST_F(FloppyIOTest, SendWritesTheMessageZeroPaddedAndRaisesTheFlag) {
    // The lengths cover an ordinary message, an empty one that must still raise the flag, the
    // longest that fits (14334) and one of 20000 bytes that is cut to 14334.
    struct Case {
        size_t length;
        int expected;
    } cases[] = {{5, 5},
                 {0, 0},
                 {AREA - 1, static_cast<int>(AREA - 1)},
                 {20000, static_cast<int>(AREA - 1)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        std::string text(c.length, 'a');
        // Cycling through the alphabet makes a shifted or partly repeated copy visible, which a
        // run of one letter would hide.
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
        {
            FloppyIO floppy(image.c_str(), 0);
            EXPECT_EQ(floppy.send_text(text), c.expected);
        }
        std::string bytes = read_image();
        ASSERT_EQ(bytes.size(), IMAGE);
        EXPECT_TRUE(bytes.compare(0, c.expected, text, 0, c.expected) == 0);
        EXPECT_TRUE(all_zero(bytes, c.expected, AREA));  // includes byte 14334
        EXPECT_TRUE(all_zero(bytes, AREA, IMAGE - 2));   // guest-to-host area untouched
        EXPECT_EQ(bytes[IMAGE - 2], 1);
        EXPECT_EQ(bytes[IMAGE - 1], 0);
    }
}

TEST_F(FloppyIOTest, GuestSideReceivesWhatTheHostSentAndClearsTheFlag) {
    FloppyIO host(image.c_str(), 0);
    ASSERT_TRUE(host.is_ready());
    ASSERT_EQ(host.send_text("hello guest"), 11);

    // F_NOCREATE is essential here: without it, opening the guest would truncate the image and
    // lose the waiting message. Neither object uses F_WAIT_SYNC, so each call finishes by itself
    // and the order of calls does the synchronising.
    FloppyIO guest(image.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
    ASSERT_TRUE(guest.is_ready());
    std::string received;
    EXPECT_EQ(guest.receive_text(received), 11);
    EXPECT_EQ(received, "hello guest");
    EXPECT_EQ(read_image()[IMAGE - 2], 0);

    // And back: the guest's answer lands in the guest-to-host area.
    ASSERT_EQ(guest.send_text("done"), 4);
    std::string bytes = read_image();
    // The explicit length of 5 keeps the terminating zero in the expected string, so the
    // comparison covers it too.
    EXPECT_EQ(bytes.substr(AREA, 5), std::string("done\0", 5));
    EXPECT_EQ(bytes[IMAGE - 1], 1);
    EXPECT_EQ(host.receive_text(received), 4);
    EXPECT_EQ(received, "done");
    EXPECT_EQ(read_image()[IMAGE - 1], 0);

    // A second message overwrites the first whole, whether or not it was taken.
    ASSERT_EQ(host.send_text("ab"), 2);
    EXPECT_EQ(guest.receive_text(received), 2);
    EXPECT_EQ(received, "ab");
}

TEST_F(FloppyIOTest, SynchronousSidesMeetThroughTheFlags) {
    // The guest answers while the host waits: during the host's second pause.
    testing::FAKE_CLOCK clock;
    FloppyIO host(image.c_str(), F_WAIT_SYNC);
    ASSERT_TRUE(host.is_ready());
    FloppyIO guest(image.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE | F_WAIT_SYNC);
    std::string received;
    int received_length = 0;
    // The guest is synchronous as well, but its receive finds the flag already at 1 and returns
    // without sleeping, so the callback does not call itself again.
    clock.on_sleep = [&](double) {
        if (clock.sleeps() == 2) received_length = guest.receive_text(received);
    };
    // The host looks, pauses, looks, pauses while the guest takes the message, and sees 0 at its
    // third look: two sleeps in all.
    EXPECT_EQ(host.send_text("context"), 7);
    EXPECT_EQ(received_length, 7);
    EXPECT_EQ(received, "context");
    EXPECT_EQ(clock.sleeps(), 2) << "the host saw the flag cleared at its next look";

    // And the other way round: the guest waits for the host's message.
    clock.on_sleep = [&](double) {
        // The sleep count carries on from 2, so 4 is the guest's second pause. The host must stop
        // being synchronous first: the guest cannot read until this callback returns, so a waiting
        // send would time out inside it.
        if (clock.sleeps() == 4) host.synchronous = false, host.send_text("reply");
    };
    EXPECT_EQ(guest.receive_text(received), 5);
    EXPECT_EQ(received, "reply");
}

TEST_F(FloppyIOTest, UnansweredSynchronousSendTimesOutAfterTheWholeTimeout) {
    // The wait starts late in a second: a deadline of whole seconds would end it 0.9 s early.
    for (double start : {1000000000.0, 1000000000.9}) {
        SCOPED_TRACE(start);
        testing::FAKE_CLOCK clock(start);
        FloppyIO floppy(image.c_str(), F_WAIT_SYNC);
        ASSERT_TRUE(floppy.is_ready());
        EXPECT_EQ(floppy.sync_timeout, 5);
        EXPECT_EQ(floppy.send_text("x"), FLOPPY_ERR_TIMEOUT);
        EXPECT_GE(clock.now() - start, 5.0);
        // The last look within the limit may fall at 5.0 s, and one more pause brings the clock to
        // 5.25 s. The tiny extra margin absorbs rounding in sums of large doubles.
        EXPECT_LE(clock.now() - start, 5.0 + 0.25 + 1e-6) << "gave up at the first late look";
    }
}

TEST_F(FloppyIOTest, AfterATimeoutTheObjectIsNotReadyAndSaysWhy) {
    testing::FAKE_CLOCK clock;
    FloppyIO floppy(image.c_str(), F_WAIT_SYNC);
    EXPECT_EQ(floppy.send_text("x"), FLOPPY_ERR_TIMEOUT);
    EXPECT_EQ(floppy.error_message, "Timed-out while waiting for sync!");
    EXPECT_FALSE(floppy.is_ready());

    // Each refused call wraps the earlier message in one more pair of parentheses, while
    // error_code moves from the timeout to the newest code.
    EXPECT_EQ(floppy.send_text("y"), FLOPPY_ERR_NOT_READY);
    EXPECT_EQ(floppy.error_message, "Stream is not ready! (Timed-out while waiting for sync!)");
    std::string text;
    EXPECT_EQ(floppy.receive_text(text), FLOPPY_ERR_NOT_READY);
    EXPECT_EQ(floppy.error_message,
              "Stream is not ready! (Stream is not ready! (Timed-out while waiting for sync!))");
    EXPECT_EQ(floppy.error_code, FLOPPY_ERR_NOT_READY);
}

TEST_F(FloppyIOTest, NoTimeoutWaitsForAsLongAsItTakes) {
    testing::FAKE_CLOCK clock;
    FloppyIO host(image.c_str(), F_WAIT_SYNC);
    // This has to follow construction, since the constructor sets the timeout to 5. With that
    // value the send would fail long before the guest's answer at pause 4000.
    host.sync_timeout = 0;
    FloppyIO guest(image.c_str(), F_NOCREATE | F_NO_RESET | F_GUEST_SIDE);
    std::string received;
    clock.on_sleep = [&](double) {
        if (clock.sleeps() == 4000) guest.receive_text(received);  // after 1000 s
    };
    EXPECT_EQ(host.send_text("late"), 4);
    EXPECT_EQ(received, "late");
}

TEST_F(FloppyIOTest, AnImageThatCannotBeCreatedIsReportedWithItsOwnMessage) {
    // Opening a file does not create its parent directory, so both the plain open and the
    // F_NOCREATE retry fail.
    std::string unreachable = dir + "/missing/vm_floppy.img";
    struct Case {
        int flags;
        const char* message;
    } cases[] = {
        {0, "Error while creating floppy I/O file!"},
        {F_NOCREATE,
         "Error while creating floppy I/O file, because it wasn't found even though F_NOCREATE "
         "was specified!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        FloppyIO floppy(unreachable.c_str(), c.flags);
        EXPECT_FALSE(floppy.is_ready());
        EXPECT_EQ(floppy.error_code, FLOPPY_ERR_CREATE);
        EXPECT_EQ(floppy.error_message, c.message);
        EXPECT_EQ(floppy.send_text("x"), FLOPPY_ERR_NOT_READY);
    }
    EXPECT_FALSE(fs::exists(unreachable));
}

TEST_F(FloppyIOTest, ThrowingObjectRaisesFloppyIOException) {
    std::string unreachable = dir + "/missing/vm_floppy.img";
    try {
        // The exception leaves the constructor, so no object exists afterwards and only the
        // exception can be examined.
        FloppyIO floppy(unreachable.c_str(), F_THROW);
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_EQ(e.exception_code, FLOPPY_ERR_CREATE);
        EXPECT_EQ(e.exception_text, "Error while creating floppy I/O file!");
    }

    testing::FAKE_CLOCK clock;
    FloppyIO floppy(image.c_str(), F_THROW | F_WAIT_SYNC);
    ASSERT_TRUE(floppy.is_ready());
    try {
        floppy.send_text("x");
        FAIL() << "no exception";
    } catch (const FloppyIOException& e) {
        EXPECT_STREQ(e.what(), "Timed-out while waiting for sync!. Error code = -2");
    }
}

// A cut image makes the file stream fail; an F_THROW object raises that as its own error,
// recorded, and never lets the stream's exception out.
TEST_F(FloppyIOTest, ThrowingObjectRaisesAFailedStreamAsFloppyIOException) {
    // The host side reads here. In the first case the data read at offset 14335 lies beyond the
    // 11-byte file; in the second the flag read at 28671 fails first, hence the different message.
    struct Case {
        int flags;
        const char* message;
    } cases[] = {
        {F_THROW | F_NOCREATE, "I/O Stream reported no-good state while receiving!"},
        {F_THROW | F_NOCREATE | F_WAIT_SYNC,
         "I/O Stream reported no-good state while waiting for sync!"},
    };
    testing::FAKE_CLOCK clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        write_image("short image");
        FloppyIO floppy(image.c_str(), c.flags);
        // Opening does not check the length of an existing image, so the damage shows only at the
        // first read.
        ASSERT_TRUE(floppy.is_ready());
        std::string text = "kept";
        try {
            floppy.receive_text(text);
            // Unlike FAIL, this does not return from the test, so the remaining case still runs.
            ADD_FAILURE() << "no exception";
        } catch (const FloppyIOException& e) {
            EXPECT_EQ(e.exception_code, FLOPPY_ERR_STREAM);
            EXPECT_EQ(e.exception_text, c.message);
        }
        EXPECT_EQ(floppy.error_code, FLOPPY_ERR_STREAM);
        EXPECT_EQ(floppy.error_message, c.message);
        EXPECT_EQ(text, "kept");
        // The recorded error makes the object not ready, so this send throws before it touches the
        // file.
        EXPECT_THROW(floppy.send_text("x"), FloppyIOException);
    }
}

TEST(FloppyIOExceptionTest, WhatIsTheMessageAndCodeEveryTime) {
    FloppyIOException e(-3, "Error while creating floppy I/O file!");
    const std::string expected = "Error while creating floppy I/O file!. Error code = -3";
    // Comparing with a std::string checks the characters, not the pointer. The repeat shows that
    // asking does not alter the text, and the base reference shows that the override is reached
    // through std::exception.
    EXPECT_EQ(e.what(), expected);
    EXPECT_EQ(e.what(), expected);
    const std::exception& base = e;
    EXPECT_EQ(base.what(), expected);
}

}  // namespace
}  // namespace vmsteward
