// Where the client can reach the guest's services: the web-graphics URL and the remote-
// desktop address, handed to the client through the runtime once per run, and the file
// vbox_remote_desktop.xml. The loopback host of both addresses is 127.0.0.1, the address the
// forwarding rules and the remote-desktop server are bound to.
#pragma once

#include "driver/client.hpp"
#include "vm/vm_controller.hpp"

namespace vmsteward {

constexpr const char* REMOTE_DESKTOP_FILE = "vbox_remote_desktop.xml";

// Publishes "http://127.0.0.1:<host_port>" to `client` for the first rule of vm.port_forwards
// whose guest port is vm.pf_guest_port; nothing when no rule matches.
void publish_web_graphics(const VM_CONTROLLER& vm, CLIENT& client);

// With a non-zero vm.remote_desktop_port: writes vbox_remote_desktop.xml
// ("<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n", replaced
// crash-safely) and publishes "127.0.0.1:<port>" to `client`. A file that cannot be written is
// logged
// ("%s WARNING: can't write vbox_remote_desktop.xml: %s\n") and the address still published.
// Nothing with port 0.
void publish_remote_desktop(const VM_CONTROLLER& vm, CLIENT& client);

}  // namespace vmsteward
