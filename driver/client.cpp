/*
 * Passes each call of the job driver straight to the matching fento_* function, with the arguments
 * in the same order and the result unchanged. The class holds no state of its own: every
 * RUNTIME_CLIENT works on the same process-wide runtime, so a second instance would not be
 * independent. Nothing is checked or converted on the way.
 */
#include "driver/client.hpp"

namespace vmsteward {

// Hands out the global record itself, not a copy, so a flag the driver clears through this
// reference is cleared for the runtime too.
RUNTIME_STATUS& RUNTIME_CLIENT::status() {
    return fento_status;
}
bool RUNTIME_CLIENT::standalone() {
    return fento_running_standalone();
}
void RUNTIME_CLIENT::current_init_data(APP_INIT_DATA& out) {
    fento_current_init_data(out);
}
int RUNTIME_CLIENT::reload_init_data() {
    return fento_reload_init_data();
}
int RUNTIME_CLIENT::report_status(double cpu_time, double checkpoint_cpu_time,
                                  double fraction_done) {
    return fento_report_status(cpu_time, checkpoint_cpu_time, fraction_done);
}
int RUNTIME_CLIENT::report_status_ex(int other_pid, double cpu_time, double checkpoint_cpu_time,
                                     double fraction_done, double bytes_sent,
                                     double bytes_received) {
    return fento_report_status_ex(other_pid, cpu_time, checkpoint_cpu_time, fraction_done,
                                  bytes_sent, bytes_received);
}
bool RUNTIME_CLIENT::checkpoint_allowed() {
    return fento_checkpoint_allowed();
}
int RUNTIME_CLIENT::checkpoint_done() {
    return fento_checkpoint_done();
}
int RUNTIME_CLIENT::send_trickle_up(const char* variety, const char* message) {
    return fento_send_trickle_up(variety, message);
}

bool RUNTIME_CLIENT::trickle_up_notice_taken() {
    return fento_trickle_up_notice_taken();
}
void RUNTIME_CLIENT::publish_web_graphics_url(const char* url) {
    fento_publish_web_graphics_url(url);
}
void RUNTIME_CLIENT::publish_remote_desktop_addr(const char* address) {
    fento_publish_remote_desktop_addr(address);
}

}  // namespace vmsteward
