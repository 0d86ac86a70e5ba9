// A small job on the real client runtime, for the stand-in's tests: it publishes both
// addresses and one trickle-up, reports progress once a second while not suspended, and ends
// the way the job driver does (temporary exit on quit or client loss, 194 on abort, finish
// after the given number of seconds of work).
//
//   runtime_app [SECONDS]
#include <cstdlib>

#include "lib/clock.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
    using namespace vmsteward;
    double seconds = argc > 1 ? std::strtod(argv[1], nullptr) : 3;
    fento_init_runtime(driver_runtime_options());
    fento_publish_web_graphics_url("http://localhost:8080");
    fento_publish_remote_desktop_addr("localhost:5901");
    fento_send_trickle_up("progress", "<p>started</p>");
    double done = 0;
    for (;;) {
        if (fento_status.heartbeat_lost.load() || fento_status.quit_requested.load()) {
            fento_temporary_exit(86400, nullptr, false);
        }
        if (fento_status.abort_requested.load()) fento_finish(194);
        if (!fento_status.suspended.load()) done += 1;
        fento_report_status(done, 0, done / seconds);
        if (done >= seconds) fento_finish(0);
        sleep_seconds(1);
    }
}
