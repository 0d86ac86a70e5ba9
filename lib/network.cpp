#include "lib/network.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "lib/error_codes.hpp"

namespace vmsteward {

int open_stream_socket(int family, int& out_fd) {
    // SOCK_CLOEXEC closes the gap in which a VBoxManage child started by another thread
    // could inherit the descriptor; the flag is set again below for kernels that ignore it.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    out_fd = fd;
    if (fd < 0) {
        perror("socket");
        return ERR_SOCKET;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int get_free_port(bool bind_any, int& out_port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(bind_any ? INADDR_ANY : INADDR_LOOPBACK);

    int fd = -1;
    int retval = open_stream_socket(AF_INET, fd);
    if (retval) return retval;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return ERR_BIND;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    // Without the bound address there is no port to hand out; port 0 would make VirtualBox
    // pick one that nobody knows.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        close(fd);
        return ERR_SOCKET;
    }
    out_port = ntohs(bound.sin_port);
    close(fd);
    return 0;
}

}  // namespace vmsteward
