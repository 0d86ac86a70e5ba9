/*
 * Plays both the client and the application in one process to check the mailboxes and the two ways
 * of reaching the shared block. The channel tests use zero-filled objects in ordinary memory,
 * where a flag of 0 means empty. The segment and file tests open the same block twice and send
 * through one view what they receive through the other. The failure tests pin down the result
 * code, what is printed and the pointer left behind.
 */
#include "runtime/client_shm.hpp"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "testing/client_segment.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::read_file;
using testing::STDERR_CAPTURE;
using testing::TEMPORARY_DIRECTORY;
using testing::TEST_SEGMENT;
using testing::write_file;

// Literal numbers, so that a change to a size constant or to the order of the members fails here.
// Each channel takes 1024 bytes: heartbeat is the fifth, hence 4 * 1024 = 4096.
TEST(MessageChannel, LayoutMatchesTheClientsOffsets) {
    EXPECT_EQ(offsetof(MESSAGE_CHANNEL, text), 1u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, control), 0u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, graphics_addr), 3072u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, heartbeat), 4096u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, status), 5120u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, trickle_up), 6144u);
    EXPECT_EQ(offsetof(SHARED_SEGMENT, trickle_down), 7168u);
}

TEST(MessageChannel, LongMessagesAreCutTo1022Characters) {
    struct CASE {
        size_t length;
        // Characters expected back: the text field has 1023 bytes and one goes to the NUL, so 1022
        // passes whole and 1023 loses its last character.
        size_t received;
    } cases[] = {{0, 0}, {1, 1}, {1021, 1021}, {1022, 1022}, {1023, 1022}, {5000, 1022}};
    for (const CASE& c : cases) {
        MESSAGE_CHANNEL channel = {};
        std::string message(c.length, 'm');
        // The distinct first letter shows which end was cut: keeping the last 1022 of 1023
        // characters would lose the 'a'. The guard keeps the empty message empty.
        if (c.length > 0) message[0] = 'a';
        ASSERT_TRUE(channel.send(message.c_str())) << c.length;
        char buffer[MESSAGE_TEXT_SIZE];
        ASSERT_TRUE(channel.receive(buffer)) << c.length;
        EXPECT_EQ(std::string(buffer), message.substr(0, c.received)) << c.length;
        EXPECT_FALSE(channel.has_message());
    }
}

TEST(MessageChannel, FullChannelKeepsTheEarlierMessage) {
    MESSAGE_CHANNEL channel = {};
    ASSERT_TRUE(channel.send("first"));
    EXPECT_TRUE(channel.has_message());
    // The refusal comes before any copying, which is why "first" can still be received below.
    EXPECT_FALSE(channel.send("second"));
    char buffer[MESSAGE_TEXT_SIZE];
    ASSERT_TRUE(channel.receive(buffer));
    EXPECT_STREQ(buffer, "first");
    // The client may store any nonzero byte as its flag.
    channel.full = 7;
    EXPECT_TRUE(channel.has_message());
    EXPECT_FALSE(channel.send("third"));
}

TEST(MessageChannel, EmptyChannelLeavesTheBufferAlone) {
    MESSAGE_CHANNEL channel = {};
    char buffer[MESSAGE_TEXT_SIZE] = "untouched";
    EXPECT_FALSE(channel.receive(buffer));
    EXPECT_STREQ(buffer, "untouched");
}

// Two threads of one process stand in for the client and the application: every message
// must arrive whole and in order, with nothing lost or doubled.
TEST(MessageChannel, WriterAndReaderThreadsExchangeEveryMessageWhole) {
    SHARED_SEGMENT segment = {};
    constexpr int COUNT = 2000;
    std::thread writer([&segment] {
        char message[64];
        // `i` advances only after a successful send, so a full channel makes the writer try the
        // same number again. The reader's loop waits on an empty channel in the same way.
        for (int i = 0; i < COUNT;) {
            snprintf(message, sizeof(message), "<heartbeat/><wss>%d</wss>", i);
            if (segment.heartbeat.send(message)) ++i;
        }
    });
    char buffer[MESSAGE_TEXT_SIZE];
    char expected[64];
    for (int i = 0; i < COUNT;) {
        if (!segment.heartbeat.receive(buffer)) continue;
        snprintf(expected, sizeof(expected), "<heartbeat/><wss>%d</wss>", i);
        ASSERT_STREQ(buffer, expected);
        ++i;
    }
    // Joined before the last check, so no send can still be under way, and before `segment`, which
    // the thread uses by reference, goes out of scope.
    writer.join();
    EXPECT_FALSE(segment.heartbeat.has_message());
}

TEST(SystemVSegment, BothSidesSeeEachOthersMessages) {
    TEST_SEGMENT client_side;
    ASSERT_NE(client_side.segment, nullptr);
    CLIENT_SHM shm;
    ASSERT_EQ(attach_shmem(client_side.key, shm), 0);
    ASSERT_NE(shm.segment, nullptr);
    // Two attachments of one segment have different addresses, so the messages below really pass
    // through the shared memory and not through one common pointer.
    ASSERT_NE(static_cast<void*>(shm.segment), static_cast<void*>(client_side.segment));

    ASSERT_TRUE(client_side.segment->control.send("<suspend/>"));
    char buffer[MESSAGE_TEXT_SIZE];
    ASSERT_TRUE(shm.segment->control.receive(buffer));
    EXPECT_STREQ(buffer, "<suspend/>");
    EXPECT_FALSE(client_side.segment->control.full);

    ASSERT_TRUE(shm.segment->status.send("<fraction_done>5.000000e-01</fraction_done>\n"));
    ASSERT_TRUE(client_side.segment->status.receive(buffer));
    EXPECT_STREQ(buffer, "<fraction_done>5.000000e-01</fraction_done>\n");
    EXPECT_FALSE(shm.segment->status.has_message());
    // attach_shmem has no counterpart that detaches, so the test gives up its own attachment
    // itself.
    shmdt(shm.segment);
}

TEST(SystemVSegment, FailuresGiveTheirCodesAndPerrorLines) {
    // Room for one channel only: the lookup by key succeeds, and the size check then refuses it
    // because 1024 is less than 8192.
    TEST_SEGMENT small(1024);
    int missing_key = TEST_SEGMENT::unused_key();
    struct CASE {
        int key;
        int result;
        const char* message;
    } cases[] = {
        {missing_key, -144, "shmget in attach_shmem: "},
        {small.key, -144, "shmget in attach_shmem: segment of 1024 bytes is too small\n"},
    };
    for (const CASE& c : cases) {
        CLIENT_SHM shm;
        STDERR_CAPTURE capture;
        EXPECT_EQ(attach_shmem(c.key, shm), c.result);
        // Compares only the beginning, since perror appends the system's own error text after the
        // colon.
        EXPECT_EQ(capture.text().rfind(c.message, 0), 0u) << capture.text();
        EXPECT_EQ(shm.segment, nullptr);
    }
}

TEST(MappedFile, BothSidesSeeEachOthersMessages) {
    TEMPORARY_DIRECTORY slot;
    std::string path = slot.path + "/fento_mmap_file";
    // The file must have its full 8192 bytes before it is mapped, as a shorter one is refused; the
    // zeros make all eight channels empty.
    write_file(path, std::string(SHARED_SEGMENT_SIZE, '\0'));
    CLIENT_SHM client_side, application_side;
    ASSERT_EQ(map_shared_file(path.c_str(), client_side), 0);
    ASSERT_EQ(map_shared_file(path.c_str(), application_side), 0);

    ASSERT_TRUE(client_side.segment->heartbeat.send("<heartbeat/>"));
    char buffer[MESSAGE_TEXT_SIZE];
    ASSERT_TRUE(application_side.segment->heartbeat.receive(buffer));
    EXPECT_STREQ(buffer, "<heartbeat/>");
    ASSERT_TRUE(application_side.segment->trickle_up.send("<have_new_trickle_up/>\n"));
    EXPECT_TRUE(client_side.segment->trickle_up.has_message());
    // What reached the file is what another process mapping it later reads.
    std::string content = read_file(path);
    // trickle_up is the seventh channel, so its flag is at 6 * 1024 = 6144 and its text starts one
    // byte later; the notice is 23 characters with its newline.
    EXPECT_EQ(content[6144], 1);
    EXPECT_EQ(content.substr(6145, 23), "<have_new_trickle_up/>\n");
}

TEST(MappedFile, MissingEmptyOrShortFilesAreRefusedSilently) {
    TEMPORARY_DIRECTORY slot;
    write_file(slot.path + "/empty", "");
    write_file(slot.path + "/short", std::string(100, '\0'));
    for (const char* name : {"/missing", "/empty", "/short"}) {
        CLIENT_SHM shm;
        // A non-null start value, never dereferenced, shows that the function itself clears the
        // pointer on failure.
        shm.segment = reinterpret_cast<SHARED_SEGMENT*>(&shm);
        STDERR_CAPTURE capture;
        EXPECT_EQ(map_shared_file((slot.path + name).c_str(), shm), -144) << name;
        EXPECT_EQ(shm.segment, nullptr) << name;
        EXPECT_EQ(capture.text(), "") << name;
    }
}

}  // namespace
}  // namespace vmsteward
