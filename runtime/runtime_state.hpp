// The runtime's state and the steps that run on it. The process holds one instance, behind
// the fento_ operations of runtime.hpp (process_runtime.cpp); each unit test holds its own
// and drives the timer by calling tick().
//
// Threads: the main thread calls the set-up, init-data, status, checkpoint, trickle and
// publish operations; the timer thread calls tick(). Every field both touch is atomic or
// guarded. Nothing here ends the process: an operation after which the process must end
// returns the exit status, and process_runtime.cpp does the exiting.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "lib/files.hpp"
#include "lib/process_info.hpp"
#include "records/app_init_data.hpp"
#include "runtime/client_shm.hpp"
#include "runtime/runtime.hpp"

namespace vmsteward {

// The runtime's debug output: off in this build, so a call only says what it would report.
__attribute__((format(printf, 1, 2))) inline void debug_message(const char*, ...) {}

constexpr const char* INIT_DATA_FILE_NAME = "init_data.xml";
constexpr const char* LOCK_FILE_NAME = "fento_lockfile";
constexpr const char* FINISH_CALLED_FILE_NAME = "fento_finish_called";
constexpr const char* TEMPORARY_EXIT_FILE_NAME = "fento_temporary_exit";
constexpr const char* TRICKLE_UP_FILE_NAME = "trickle_up.xml";

constexpr int TICKS_PER_SECOND = 10;
constexpr int HEARTBEAT_TIMEOUT_TICKS = 300;  // 30 s without "<heartbeat/>"
constexpr int CLIENT_PID_PROBE_TICKS = 100;   // the client's process is probed every 10 s
constexpr int DEFAULT_CHECKPOINT_SECONDS = 300;
constexpr size_t ADDRESS_SIZE = 256;  // 255 characters and a NUL

class RUNTIME_STATE {
  public:
    explicit RUNTIME_STATE(RUNTIME_STATUS& status) : status_(status) {}
    RUNTIME_STATE(const RUNTIME_STATE&) = delete;
    RUNTIME_STATE& operator=(const RUNTIME_STATE&) = delete;

    // Start-up, main thread, before the timer thread exists.
    void set_options(const RUNTIME_OPTIONS& options) { options_ = options; }
    const RUNTIME_OPTIONS& options() const { return options_; }
    void clear_requests();  // heartbeat_lost, suspended, quit_requested, abort_requested
    LOCK_FILE& slot_lock() { return slot_lock_; }
    // For tests and the fuzzer, before connect_to_client: the block to use instead of
    // attaching the one the init data names (only when the init data is good, as for the
    // client's own); the caller keeps it mapped while this state lives. Many states can so
    // run over one mapping, where each attachment of the client's would stay for good.
    void use_client_segment(SHARED_SEGMENT* segment) { given_segment_ = segment; }
    // Before the timer thread exists: how the client's process is judged alive by its id
    // (process_alive unless replaced; a fake lets the liveness path run on no real process).
    void set_client_probe(bool (*alive)(int pid)) { client_alive_ = alive; }
    // Init data, shared memory (standalone on failure), checkpoint clock, heartbeat deadline.
    void connect_to_client();

    // 0 and the file's record, or the error with the last good record kept (see
    // fento_reload_init_data).
    int reload_init_data();
    void current_init_data(APP_INIT_DATA& out) const { out = init_data_; }
    bool standalone() const { return standalone_.load(); }
    bool has_segment() const { return segment_.load() != nullptr; }

    // One pass of the timer thread (0.1 s); the once-a-second work on every tenth tick.
    void tick();
    int tick_count() const { return tick_count_.load(); }

    int report_status_ex(int other_pid, double cpu_time, double checkpoint_cpu_time,
                         double fraction_done, double bytes_sent, double bytes_received);

    int checkpoint_interval() const;
    bool checkpoint_allowed();
    // The exit status the process must end with now (quit 0, abort 194), if any: only with
    // act_on_control on, when leaving the outermost critical section.
    std::optional<int> checkpoint_done();
    void begin_critical_section() { critical_section_depth_.fetch_add(1); }
    std::optional<int> end_critical_section();

    int send_trickle_up(const char* variety, const char* message);
    // True once the notice of the last trickle-up went out and the client took it out of the
    // channel; false while it waits in the runtime or in the channel, and without a segment.
    bool trickle_up_notice_taken() const;
    void publish_web_graphics_url(const char* url);
    void publish_remote_desktop_addr(const char* address);

    // The end of the job: the timer stops working at its next tick.
    void begin_finish() { finish_called_.store(true); }
    void stop_timer() { timer_stopped_.store(true); }
    bool timer_stopped() const { return timer_stopped_.load(); }

  private:
    int read_init_data(APP_INIT_DATA& out);
    void attach_segment();
    void poll_heartbeat(SHARED_SEGMENT& segment);
    void poll_control(SHARED_SEGMENT& segment);
    void handle_control(const char* text);
    void count_down_checkpoint();
    bool client_is_dead();
    void send_pending(SHARED_SEGMENT& segment);
    void send_pending_address(MESSAGE_CHANNEL& channel, std::atomic<bool>& pending,
                              const char* address, char* (*format)(char*, size_t, const char*));

    RUNTIME_STATUS& status_;
    RUNTIME_OPTIONS options_;
    APP_INIT_DATA init_data_;  // main thread only
    LOCK_FILE slot_lock_;
    CLIENT_SHM shm_;
    SHARED_SEGMENT* given_segment_ = nullptr;
    bool (*client_alive_)(int pid) = process_alive;
    std::atomic<SHARED_SEGMENT*> segment_{nullptr};  // null when standalone
    std::atomic<bool> standalone_{false};
    std::atomic<bool> watch_client_{false};
    std::atomic<bool> accept_control_{false};
    // The timer thread's copy of the init data's client_pid, replaced after each good read,
    // so it never sees a record half read.
    std::atomic<int> client_pid_{0};

    std::atomic<int> tick_count_{0};
    std::atomic<int> heartbeat_deadline_{0};
    std::atomic<int> seconds_until_checkpoint_{0};
    std::atomic<bool> checkpoint_due_{false};
    std::atomic<int> critical_section_depth_{0};
    std::atomic<bool> finish_called_{false};
    std::atomic<bool> timer_stopped_{false};
    std::mutex control_mutex_;

    std::atomic<bool> have_new_trickle_up_{false};
    // A publication may replace an address while the timer thread formats the old one, so
    // the texts are read and written under this lock.
    std::mutex address_mutex_;
    char web_graphics_url_[ADDRESS_SIZE] = {};
    char remote_desktop_addr_[ADDRESS_SIZE] = {};
    std::atomic<bool> web_graphics_url_pending_{false};
    std::atomic<bool> remote_desktop_addr_pending_{false};
};

}  // namespace vmsteward
