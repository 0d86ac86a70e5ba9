#include "runtime/runtime_state.hpp"

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"
#include "lib/strings.hpp"
#include "runtime/messages.hpp"

namespace vmsteward {

namespace {

constexpr int ABORT_EXIT_STATUS = 194;

void log_runtime_line(const char* text) {
    char prefix[256];
    fprintf(stderr, "%s%s", time_prefix(prefix, sizeof(prefix)), text);
}

}  // namespace

void RUNTIME_STATE::clear_requests() {
    status_.heartbeat_lost.store(0);
    status_.suspended.store(0);
    status_.quit_requested.store(0);
    status_.abort_requested.store(0);
}

void RUNTIME_STATE::connect_to_client() {
    // What a job without usable init data runs with.
    init_data_.clear();
    init_data_.checkpoint_period = DEFAULT_CHECKPOINT_SECONDS;
    client_pid_.store(0);
    if (reload_init_data() != 0) standalone_.store(true);
    if (!standalone_.load()) attach_segment();
    seconds_until_checkpoint_.store(checkpoint_interval());
    watch_client_.store(options_.watch_client != 0 && !standalone_.load());
    accept_control_.store(options_.accept_control != 0);
    heartbeat_deadline_.store(tick_count_.load() + HEARTBEAT_TIMEOUT_TICKS);
}

void RUNTIME_STATE::attach_segment() {
    int shm_key = init_data_.shm_key;
    int result = 0;
    if (given_segment_) {
        shm_.segment = given_segment_;
    } else {
        result = shm_key != MAPPED_FILE_SHM_KEY ? attach_shmem(shm_key, shm_)
                                                : map_shared_file(MAPPED_FILE_NAME, shm_);
    }
    if (result == 0) {
        segment_.store(shm_.segment);
        return;
    }
    shm_.segment = nullptr;
    char prefix[256];
    // The client only learns that the segment failed, not why; the number is always -1.
    fprintf(stderr, "%s Can't set up shared mem: %d. Will run in standalone mode.\n",
            time_prefix(prefix, sizeof(prefix)), -1);
    standalone_.store(true);
}

int RUNTIME_STATE::reload_init_data() {
    // On the heap: the record is tens of kilobytes.
    auto fresh = std::make_unique<APP_INIT_DATA>();
    int result = read_init_data(*fresh);
    // A file the client is rewriting, or has removed, tells nothing new: the last good record
    // stays, and with it the client_pid by which the timer thread judges the client.
    if (result != 0) return result;
    init_data_ = std::move(*fresh);
    client_pid_.store(init_data_.client_pid);
    return 0;
}

int RUNTIME_STATE::read_init_data(APP_INIT_DATA& out) {
    FILE* file = nullptr;
    if (file_exists(INIT_DATA_FILE_NAME)) file = open_file_retrying(INIT_DATA_FILE_NAME, "r");
    if (!file) {
        log_runtime_line(" Can't open init data file - running in standalone mode\n");
        return ERR_FOPEN;
    }
    int result = parse_init_data_file(file, out);
    fclose(file);
    if (result != 0) {
        log_runtime_line(" Can't parse init data file - running in standalone mode\n");
    }
    return result;
}

void RUNTIME_STATE::tick() {
    if (timer_stopped_.load()) return;
    if (finish_called_.load()) {
        timer_stopped_.store(true);
        return;
    }
    int ticks = tick_count_.fetch_add(1) + 1;
    SHARED_SEGMENT* segment = segment_.load();
    if (segment) {
        if (watch_client_.load()) poll_heartbeat(*segment);
        if (accept_control_.load()) poll_control(*segment);
    }
    if (ticks % TICKS_PER_SECOND != 0) return;
    count_down_checkpoint();
    if (critical_section_depth_.load() == 0 && watch_client_.load() && client_is_dead()) {
        log_runtime_line(" timer handler: client dead, exiting\n");
        status_.heartbeat_lost.store(1);
    }
    if (segment) send_pending(*segment);
}

void RUNTIME_STATE::poll_heartbeat(SHARED_SEGMENT& segment) {
    char text[MESSAGE_CHANNEL_SIZE];
    if (!segment.heartbeat.receive(text)) return;
    HEARTBEAT_MESSAGE message = read_heartbeat_message(text);
    if (message.heartbeat) {
        heartbeat_deadline_.store(tick_count_.load() + HEARTBEAT_TIMEOUT_TICKS);
    }
    if (message.has_wss) status_.wss.store(message.wss);
    if (message.has_max_wss) status_.max_wss.store(message.max_wss);
    // Every heartbeat restates the network state; one without the element means "not
    // suspended".
    status_.network_suspended.store(message.suspend_network ? 1 : 0);
}

void RUNTIME_STATE::poll_control(SHARED_SEGMENT& segment) {
    char text[MESSAGE_CHANNEL_SIZE];
    if (!segment.control.receive(text)) return;
    std::lock_guard<std::mutex> guard(control_mutex_);
    handle_control(text);
}

void RUNTIME_STATE::handle_control(const char* text) {
    CONTROL_MESSAGE message = read_control_message(text);
    if (message.suspend) {
        debug_message("Received suspend message");
        status_.suspended.store(1);
    }
    if (message.resume) {
        debug_message("Received resume message");
        status_.suspended.store(0);
    }
    // Once asked to quit or abort, every later control message repeats the request.
    if (status_.quit_requested.load() || message.quit) {
        debug_message("Received quit message");
        status_.quit_requested.store(1);
    }
    if (status_.abort_requested.load() || message.abort) {
        debug_message("Received abort message");
        status_.abort_requested.store(1);
    }
    if (message.reread_app_info) status_.init_data_changed.store(1);
    // "<network_available/>" needs no action: the driver follows the heartbeat's
    // network-suspend flag instead.
}

void RUNTIME_STATE::count_down_checkpoint() {
    if (checkpoint_due_.load()) return;
    if (seconds_until_checkpoint_.fetch_sub(1) - 1 < 1) checkpoint_due_.store(true);
}

bool RUNTIME_STATE::client_is_dead() {
    int client_pid = client_pid_.load();
    int ticks = tick_count_.load();
    if (client_pid != 0) {
        if (ticks % CLIENT_PID_PROBE_TICKS != 0 || client_alive_(client_pid)) return false;
        log_runtime_line(" FENTO client no longer exists - exiting\n");
        return true;
    }
    if (ticks <= heartbeat_deadline_.load()) return false;
    log_runtime_line(" No heartbeat from client for 30 sec - exiting\n");
    return true;
}

void RUNTIME_STATE::send_pending(SHARED_SEGMENT& segment) {
    if (have_new_trickle_up_.load() && !standalone_.load()) {
        debug_message("Sending Trickle Up Message");
        // A full channel keeps the flag: the notice goes out a second later.
        if (segment.trickle_up.send(TRICKLE_UP_NOTICE)) have_new_trickle_up_.store(false);
    }
    send_pending_address(segment.graphics_addr, web_graphics_url_pending_, web_graphics_url_,
                         format_web_graphics_message);
    send_pending_address(segment.graphics_addr, remote_desktop_addr_pending_, remote_desktop_addr_,
                         format_remote_desktop_message);
}

void RUNTIME_STATE::send_pending_address(MESSAGE_CHANNEL& channel, std::atomic<bool>& pending,
                                         const char* address,
                                         char* (*format)(char*, size_t, const char*)) {
    if (!pending.load() || channel.has_message()) return;
    char message[MESSAGE_CHANNEL_SIZE];
    {
        std::lock_guard<std::mutex> guard(address_mutex_);
        format(message, sizeof(message), address);
        pending.store(false);
    }
    channel.send(message);
}

int RUNTIME_STATE::report_status_ex(int other_pid, double cpu_time, double checkpoint_cpu_time,
                                    double fraction_done, double bytes_sent,
                                    double bytes_received) {
    SHARED_SEGMENT* segment = segment_.load();
    if (standalone_.load() || !segment) return 0;
    char message[MESSAGE_CHANNEL_SIZE];
    format_status_message(message, sizeof(message), other_pid, cpu_time, checkpoint_cpu_time,
                          fraction_done, bytes_sent, bytes_received);
    // The client has not taken the last report: drop this one, the next carries fresh values.
    return segment->status.send(message) ? 0 : ERR_WRITE;
}

int RUNTIME_STATE::checkpoint_interval() const {
    double period = init_data_.checkpoint_period;
    // Below 1 the integer part is 0 or negative; NaN fails the comparison too.
    if (!(period >= 1)) return DEFAULT_CHECKPOINT_SECONDS;
    if (period >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(period);
}

bool RUNTIME_STATE::checkpoint_allowed() {
    if (!checkpoint_due_.load()) return false;
    begin_critical_section();
    return true;
}

std::optional<int> RUNTIME_STATE::checkpoint_done() {
    seconds_until_checkpoint_.store(checkpoint_interval());
    std::optional<int> exit_status = end_critical_section();
    checkpoint_due_.store(false);
    return exit_status;
}

std::optional<int> RUNTIME_STATE::end_critical_section() {
    int depth = critical_section_depth_.load() - 1;
    if (depth < 0) depth = 0;
    critical_section_depth_.store(depth);
    if (depth > 0 || !options_.act_on_control) return std::nullopt;
    // The client asked to quit or abort while the checkpoint was being taken; now that the
    // state is safe, the process ends as the client wanted.
    if (status_.quit_requested.load()) return 0;
    if (status_.abort_requested.load()) return ABORT_EXIT_STATUS;
    return std::nullopt;
}

int RUNTIME_STATE::send_trickle_up(const char* variety, const char* message) {
    std::string text = std::string("<variety>") + variety + "</variety>\n" + message;
    // Replaced whole: the client may still be reading an earlier trickle-up when the next one
    // is written, and must never see the start of one and the end of another.
    int result = replace_file(TRICKLE_UP_FILE_NAME, text);
    if (result == ERR_FOPEN || result == ERR_RENAME) return ERR_FOPEN;
    if (result != 0) return ERR_WRITE;
    have_new_trickle_up_.store(true);
    return 0;
}

bool RUNTIME_STATE::trickle_up_notice_taken() const {
    SHARED_SEGMENT* segment = segment_.load();
    // The timer thread stores the notice in the channel before it clears the flag: with the
    // flag clear, the notice is in the channel or already taken.
    return segment != nullptr && !have_new_trickle_up_.load() && !segment->trickle_up.has_message();
}

void RUNTIME_STATE::publish_web_graphics_url(const char* url) {
    if (standalone_.load()) return;
    std::lock_guard<std::mutex> guard(address_mutex_);
    copy_bounded(web_graphics_url_, url, sizeof(web_graphics_url_));
    web_graphics_url_pending_.store(true);
}

void RUNTIME_STATE::publish_remote_desktop_addr(const char* address) {
    if (standalone_.load()) return;
    std::lock_guard<std::mutex> guard(address_mutex_);
    copy_bounded(remote_desktop_addr_, address, sizeof(remote_desktop_addr_));
    remote_desktop_addr_pending_.store(true);
}

}  // namespace vmsteward
