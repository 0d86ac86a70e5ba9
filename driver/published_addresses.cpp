/*
 * Builds loopback addresses from the ports in the machine's controller and hands them to the
 * client. The two functions share no state, so neither has to run first.
 */
#include "driver/published_addresses.hpp"

#include <cstdio>

#include "driver/driver_log.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"

namespace vmsteward {

namespace {

// The forwarding rules and the remote-desktop server listen here; "localhost" may name ::1
// first, where nothing listens.
constexpr const char* LOOPBACK_HOST = "127.0.0.1";

}  // namespace

void publish_web_graphics(const VM_CONTROLLER& vm, CLIENT& client) {
    for (const PORT_FORWARD& rule : vm.port_forwards) {
        if (rule.guest_port != vm.pf_guest_port) continue;
        char url[256];
        snprintf(url, sizeof url, "http://%s:%d", LOOPBACK_HOST, rule.host_port);
        client.publish_web_graphics_url(url);
        return;
    }
}

void publish_remote_desktop(const VM_CONTROLLER& vm, CLIENT& client) {
    if (vm.remote_desktop_port == 0) return;
    char content[256];
    snprintf(content, sizeof content,
             "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
             vm.remote_desktop_port);
    int result = replace_file(REMOTE_DESKTOP_FILE, content);
    // A failed write is only logged, because the address below doesn't depend on the file.
    if (result != 0) {
        fprintf(stderr, "%s WARNING: can't write %s: %s\n", driver_log_prefix(),
                REMOTE_DESKTOP_FILE, error_text(result));
    }
    char address[256];
    snprintf(address, sizeof address, "%s:%d", LOOPBACK_HOST, vm.remote_desktop_port);
    client.publish_remote_desktop_addr(address);
}

}  // namespace vmsteward
