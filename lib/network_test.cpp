/*
 * Exercises the socket helpers against the real network stack of the host, without mocks. Ports
 * are checked by binding them again, descriptors by querying their flags and type, and the failure
 * path by an invalid address family.
 */
#include "lib/network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/error_codes.hpp"

using namespace vmsteward;

namespace {

// The port can be bound again at once: the probing socket was closed.
bool can_bind(int port, bool any) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(any ? INADDR_ANY : INADDR_LOOPBACK);
    bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return bound;
}

TEST(Network, FreePortIsInRangeAndReleased) {
    for (bool any : {false, true}) {
        SCOPED_TRACE(any ? "any interface" : "loopback");
        // Starting at 0 makes the lower range check fail if the call reports success without
        // storing a port.
        int port = 0;
        ASSERT_EQ(0, get_free_port(any, port));
        EXPECT_GE(port, 1);
        EXPECT_LE(port, 65535);
        EXPECT_TRUE(can_bind(port, any));
    }
}

TEST(Network, StreamSocketIsCloseOnExec) {
    int fd = -1;
    ASSERT_EQ(0, open_stream_socket(AF_INET, fd));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t length = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
    EXPECT_EQ(SOCK_STREAM, type);
    close(fd);
}

TEST(Network, UnknownFamilyFailsWithSocketCodeAndMessage) {
    // Starts as a valid descriptor number, so the final -1 proves that the failed call overwrote
    // it.
    int fd = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ERR_SOCKET, open_stream_socket(-1, fd));
    std::string message = testing::internal::GetCapturedStderr();
    // rfind from position 0 matches only a prefix; the system's error text after it may vary.
    EXPECT_EQ(0u, message.rfind("socket: ", 0)) << message;
    EXPECT_EQ(-1, fd);
}

}  // namespace
