// TCP sockets and free ports.
#pragma once

namespace vmsteward {

// A close-on-exec TCP stream socket of `family` in out_fd; 0 or -153 (after perror("socket")).
int open_stream_socket(int family, int& out_fd);

// A TCP port free at the moment of the call, on 0.0.0.0 (bind_any) or 127.0.0.1; 0 with the
// port in out_port, or a negative code with out_port unchanged: -153 (no socket, or its bound
// address cannot be read) or -180 (bind failed). The socket is closed.
int get_free_port(bool bind_any, int& out_port);

}  // namespace vmsteward
