// The runtime's timer, tick by tick, over a shared block whose bytes a hostile or broken
// client sets between ticks: texts without a terminator, whole buffers, flags raised again
// before the message was taken, odd flag values, scribbles on the channels it must leave
// alone; and between them the main thread's status reports, checkpoints, trickle-ups and
// addresses, and re-reads of an init data file the client rewrites (the timer judges the
// client by the process id of the last whole record). Nothing real is probed or ended: the client's
// process is a fake, heartbeat loss and quit or abort are only recorded, and nothing waits on the
// real clock (a tick is 0.1 s by count, and the clock in force is a fake one).
//
// After every step the block must be, byte for byte, what the protocol lets the runtime
// make of it (this target's model below), and the recorded requests what the bytes said.
//
// Input: two header bytes, then steps.
//   0: 1 watch_client, 2 accept_control, 4 act_on_control, 8 init data names the client's
//      process, 16 no init data (standalone)
//   1: checkpoint_period in seconds (0: the default)
// Each step is an opcode byte and its operands (see `run_step`); the input ends the job.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "lib/error_codes.hpp"
#include "runtime/client_shm.hpp"
#include "runtime/messages.hpp"
#include "runtime/runtime_state.hpp"
#include "scratch_directory.hpp"
#include "testing/fake_clock.hpp"

namespace {

using namespace vmsteward;

constexpr int CLIENT_PID = 424242;  // and the one after it: never probed for real
constexpr int TICK_LIMIT = 40000;   // timer passes per input: over two checkpoint periods
constexpr size_t TEXT = MESSAGE_TEXT_SIZE;

bool client_alive = true;
int probes = 0;
int named_pid = 0;  // the client_pid of the record the runtime must hold

bool fake_probe(int pid) {
    if (pid == 0 || pid != named_pid) __builtin_trap();  // only the client the record names
    ++probes;
    return client_alive;
}

// Time for whatever the main thread's steps might wait on (a retried open, say): fake, so no
// input ever waits. The timer's pass itself must never wait at all.
testing::FAKE_CLOCK fake_time;  // installed for the whole run

struct INPUT {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool empty() const { return at >= size; }
    uint8_t next() { return at < size ? data[at++] : 0; }
};

MESSAGE_CHANNEL& channel_of(SHARED_SEGMENT& segment, int index) {
    MESSAGE_CHANNEL* channels[MESSAGE_CHANNEL_COUNT] = {
        &segment.control,   &segment.reserved_1, &segment.reserved_2, &segment.graphics_addr,
        &segment.heartbeat, &segment.status,     &segment.trickle_up, &segment.trickle_down};
    return *channels[index % MESSAGE_CHANNEL_COUNT];
}

// The text a reader takes out of a channel: up to the first zero, at most 1022 bytes.
std::string message_in(const MESSAGE_CHANNEL& channel) {
    return std::string(channel.text, strnlen(channel.text, TEXT - 1));
}

bool holds(const std::string& text, const char* keyword) {
    return text.find(keyword) != std::string::npos;
}

// What a store into an empty channel leaves: the text cut to 1022 bytes and its zero; the
// bytes behind it stay as they were.
void store(MESSAGE_CHANNEL& channel, const std::string& message) {
    size_t length = std::min(message.size(), TEXT - 1);
    memcpy(channel.text, message.data(), length);
    channel.text[length] = '\0';
    channel.full = 1;
}

double value_of(uint8_t index) {
    const double values[] = {0,
                             1.5,
                             -2.25,
                             0.5,
                             1e300,
                             -1e-310,
                             std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::lowest(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN(),
                             123456789.125};
    return values[index % (sizeof values / sizeof values[0])];
}

int pid_of(uint8_t index) {
    const int pids[] = {
        0, 1, -1, 4242, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
    return pids[index % (sizeof pids / sizeof pids[0])];
}

// A text of the input's bytes: a length byte n, then n bytes taken twice over, so that texts
// longer than the 255 characters an address keeps are a few bytes of input away.
std::string text_from(INPUT& in) {
    size_t length = in.next() * size_t{2};
    size_t start = in.at;
    size_t count = std::min<size_t>(length / 2, in.size - in.at);
    in.at += count;
    std::string text;
    for (size_t i = 0; count != 0 && i < length; ++i) {
        text += static_cast<char>(in.data[start + i % count]);
    }
    return text;
}

// The job as the protocol says it must go; checked against the real state after each step.
struct JOB {
    RUNTIME_OPTIONS options;
    bool standalone = false;
    int client_pid = 0;
    int interval = DEFAULT_CHECKPOINT_SECONDS;

    SHARED_SEGMENT expected{};  // the block as it must be
    int passes = 0;             // tick() calls, also those of a stopped timer
    int ticks = 0;
    int deadline = HEARTBEAT_TIMEOUT_TICKS;
    int seconds_left = 0;
    bool due = false;
    int depth = 0;
    bool finishing = false;
    bool stopped = false;
    int lost = 0, suspended = 0, quit = 0, abort = 0, reread = 0;
    bool trickle_pending = false;
    std::optional<std::string> url, address;  // waiting to go out

    bool watches() const { return options.watch_client != 0 && !standalone; }
    bool segment() const { return !standalone; }

    void tick() {
        if (stopped) return;
        if (finishing) {
            stopped = true;
            return;
        }
        ++ticks;
        if (segment() && watches()) take_heartbeat();
        if (segment() && options.accept_control) take_control();
        if (ticks % TICKS_PER_SECOND != 0) return;
        if (!due && --seconds_left < 1) due = true;
        if (depth == 0 && watches() && client_is_dead()) lost = 1;
        if (segment()) send_pending();
    }

    void take_heartbeat() {
        if (!expected.heartbeat.full) return;
        expected.heartbeat.full = 0;
        if (holds(message_in(expected.heartbeat), HEARTBEAT_TAG)) {
            deadline = ticks + HEARTBEAT_TIMEOUT_TICKS;
        }
    }

    void take_control() {
        if (!expected.control.full) return;
        expected.control.full = 0;
        std::string text = message_in(expected.control);
        if (holds(text, CONTROL_SUSPEND)) suspended = 1;
        if (holds(text, CONTROL_RESUME)) suspended = 0;
        if (holds(text, CONTROL_QUIT)) quit = 1;
        if (holds(text, CONTROL_ABORT)) abort = 1;
        if (holds(text, CONTROL_REREAD_APP_INFO)) reread = 1;
    }

    bool client_is_dead() const {
        if (client_pid != 0) return ticks % CLIENT_PID_PROBE_TICKS == 0 && !client_alive;
        return ticks > deadline;
    }

    void send_pending() {
        if (trickle_pending && !expected.trickle_up.full) {
            store(expected.trickle_up, TRICKLE_UP_NOTICE);
            trickle_pending = false;
        }
        if (url && !expected.graphics_addr.full) {
            store(expected.graphics_addr, "<web_graphics_url>" + *url + "</web_graphics_url>");
            url.reset();
        }
        if (address && !expected.graphics_addr.full) {
            store(expected.graphics_addr,
                  "<remote_desktop_addr>" + *address + "</remote_desktop_addr>");
            address.reset();
        }
    }

    // A record read whole replaces the last one; the checkpoint clock takes the new period at
    // the next checkpoint.
    void adopt(int pid, int period) {
        client_pid = named_pid = pid;
        interval = period >= 1 ? period : DEFAULT_CHECKPOINT_SECONDS;
    }

    std::optional<int> end_section() {
        depth = depth > 0 ? depth - 1 : 0;
        if (depth > 0 || !options.act_on_control) return std::nullopt;
        if (quit) return 0;
        if (abort) return 194;
        return std::nullopt;
    }
};

// The driver's side: the requests as recorded, every tick.
void check_requests(const JOB& job, const RUNTIME_STATE& runtime, const RUNTIME_STATUS& status) {
    if (runtime.tick_count() != job.ticks || runtime.timer_stopped() != job.stopped ||
        status.heartbeat_lost.load() != job.lost || status.suspended.load() != job.suspended ||
        status.quit_requested.load() != job.quit || status.abort_requested.load() != job.abort ||
        status.init_data_changed.load() != job.reread) {
        __builtin_trap();
    }
    if (!std::isfinite(status.wss.load()) || !std::isfinite(status.max_wss.load())) {
        __builtin_trap();
    }
    int network = status.network_suspended.load();
    if (network != 0 && network != 1) __builtin_trap();
}

// A heartbeat the runtime took restates the network flag and may carry sizes.
void check_heartbeat(const std::string& text, const RUNTIME_STATUS& status, double wss,
                     double max_wss) {
    if (!holds(text, HEARTBEAT_SUSPEND_NETWORK) && status.network_suspended.load() != 0) {
        __builtin_trap();
    }
    if (!holds(text, HEARTBEAT_WSS_TAG) && status.wss.load() != wss) __builtin_trap();
    if (!holds(text, HEARTBEAT_MAX_WSS_TAG) && status.max_wss.load() != max_wss) {
        __builtin_trap();
    }
}

void run_ticks(JOB& job, RUNTIME_STATE& runtime, RUNTIME_STATUS& status, SHARED_SEGMENT& block,
               int count) {
    count = std::min(count, TICK_LIMIT - job.passes);
    for (int i = 0; i < count; ++i, ++job.passes) {
        bool heartbeat = job.segment() && job.watches() && job.expected.heartbeat.full != 0;
        std::string text = heartbeat ? message_in(job.expected.heartbeat) : std::string();
        double wss = status.wss.load(), max_wss = status.max_wss.load();
        int sleeps = fake_time.sleeps();
        runtime.tick();
        if (fake_time.sleeps() != sleeps) __builtin_trap();
        job.tick();
        check_requests(job, runtime, status);
        if (heartbeat && !job.stopped) check_heartbeat(text, status, wss, max_wss);
    }
    if (memcmp(&block, &job.expected, sizeof block) != 0) __builtin_trap();
}

void report_status(JOB& job, RUNTIME_STATE& runtime, INPUT& in) {
    int pid = pid_of(in.next());
    double cpu = value_of(in.next()), checkpoint = value_of(in.next());
    double fraction = value_of(in.next()), sent = value_of(in.next());
    double received = value_of(in.next());
    int result = runtime.report_status_ex(pid, cpu, checkpoint, fraction, sent, received);
    if (!job.segment()) {
        if (result != 0) __builtin_trap();
        return;
    }
    if (job.expected.status.full) {
        if (result != ERR_WRITE) __builtin_trap();
        return;
    }
    char message[MESSAGE_CHANNEL_SIZE];
    format_status_message(message, sizeof message, pid, cpu, checkpoint, fraction, sent, received);
    if (result != 0 || strnlen(message, sizeof message) >= TEXT) __builtin_trap();
    size_t length = strlen(message);
    if (strncmp(message, "<current_cpu_time>", 18) != 0 || message[length - 1] != '\n') {
        __builtin_trap();
    }
    store(job.expected.status, message);
}

void checkpoint(JOB& job, RUNTIME_STATE& runtime) {
    bool allowed = runtime.checkpoint_allowed();
    if (allowed != job.due) __builtin_trap();
    if (!allowed) return;
    ++job.depth;
    std::optional<int> exit_status = runtime.checkpoint_done();
    job.seconds_left = job.interval;
    if (exit_status != job.end_section()) __builtin_trap();
    job.due = false;
}

void send_trickle(JOB& job, RUNTIME_STATE& runtime, INPUT& in) {
    std::string variety = text_from(in), message = text_from(in);
    int result = runtime.send_trickle_up(variety.c_str(), message.c_str());
    if (result != 0) __builtin_trap();  // the scratch directory takes every file
    job.trickle_pending = true;
}

void publish(JOB& job, RUNTIME_STATE& runtime, INPUT& in, bool is_url) {
    std::string text = text_from(in);
    if (is_url)
        runtime.publish_web_graphics_url(text.c_str());
    else
        runtime.publish_remote_desktop_addr(text.c_str());
    if (!job.segment()) return;
    std::string kept(text.c_str(), strnlen(text.c_str(), ADDRESS_SIZE - 1));
    (is_url ? job.url : job.address) = kept;
}

// The client's writes: raw bytes at a place in a channel's text, a whole text filled with one
// byte, a flag set to any value. Both the block and the model take them.
void client_writes(JOB& job, SHARED_SEGMENT& block, INPUT& in, uint8_t opcode) {
    int index = in.next();
    MESSAGE_CHANNEL& real = channel_of(block, index);
    MESSAGE_CHANNEL& model = channel_of(job.expected, index);
    if (opcode == 0) {
        size_t offset = in.next() * size_t{4};
        size_t count = in.next();
        for (size_t i = 0; i < count && !in.empty(); ++i) {
            char byte = static_cast<char>(in.next());
            if (offset + i < TEXT) real.text[offset + i] = model.text[offset + i] = byte;
        }
    } else if (opcode == 1) {
        char byte = static_cast<char>(in.next());
        memset(real.text, byte, TEXT);
        memset(model.text, byte, TEXT);
    } else {
        real.full = model.full = static_cast<char>(in.next());
    }
}

// A message as a well-behaved client sends it, when the channel is free: so that the
// requests themselves are reached often, not only through raw bytes.
void client_sends(JOB& job, SHARED_SEGMENT& block, INPUT& in, bool control) {
    const char* keywords[] = {
        CONTROL_SUSPEND,     CONTROL_RESUME,          CONTROL_QUIT,
        CONTROL_ABORT,       CONTROL_REREAD_APP_INFO, CONTROL_NETWORK_AVAILABLE,
        HEARTBEAT_TAG,       "<wss>1e6</wss>",        "<max_wss>nan</max_wss>",
        "<suspend_network/>"};
    uint8_t mask = in.next();
    std::string message;
    for (size_t i = 0; i < 8; ++i) {
        if (mask & (1u << i)) message += keywords[(i + (control ? 0 : 6)) % 10];
    }
    MESSAGE_CHANNEL& real = control ? block.control : block.heartbeat;
    MESSAGE_CHANNEL& model = control ? job.expected.control : job.expected.heartbeat;
    if (real.send(message.c_str())) store(model, message);
}

std::string init_data_text(int client_pid, int period) {
    std::string text = "<app_init_data>\n<shm_key>-1</shm_key>\n<checkpoint_period>" +
                       std::to_string(period) + "</checkpoint_period>\n";
    if (client_pid != 0) text += "<client_pid>" + std::to_string(client_pid) + "</client_pid>\n";
    return text + "</app_init_data>\n";
}

// "init_data.xml" as the client leaves it (empty: no file); written only when it differs from
// what is there, since making and removing files is most of a short input's cost.
void place_init_data(const std::string& text) {
    static std::string written;
    if (text == written) return;
    unlink(INIT_DATA_FILE_NAME);
    written.clear();
    if (text.empty()) return;
    FILE* file = fopen(INIT_DATA_FILE_NAME, "w");
    if (file == nullptr) __builtin_trap();
    bool whole = fwrite(text.data(), 1, text.size(), file) == text.size();
    if (fclose(file) != 0 || !whole) __builtin_trap();
    written = text;
}

// The client rewrites "init_data.xml" (the same record, a new one, one cut short while it is
// being written, or none) and the driver re-reads it: only a whole record replaces the last.
void client_rewrites_init_data(JOB& job, RUNTIME_STATE& runtime, RUNTIME_STATUS& status,
                               INPUT& in) {
    uint8_t choice = in.next();
    int pid = choice & 4 ? CLIENT_PID + (choice >> 3 & 1) : 0;
    int period = in.next();
    if (choice % 4 == 0) pid = job.client_pid, period = job.interval;
    std::string text = init_data_text(pid, period);
    size_t end_tag = text.find("</app_init_data>");
    if (choice % 4 == 2) text.resize(1 + in.next() * size_t{3} % end_tag);
    if (choice % 4 == 3) text.clear();
    place_init_data(text);
    int result = runtime.reload_init_data();
    if (text.empty()) {
        if (result != ERR_FOPEN) __builtin_trap();
    } else if (choice % 4 == 2) {
        if (result == 0) __builtin_trap();  // a record cut before its end is no record
    } else {
        if (result != 0) __builtin_trap();
        job.adopt(pid, period);
    }
    if (status.init_data_changed.load()) {
        status.init_data_changed.store(0);
        job.reread = 0;
    }
}

void run_step(JOB& job, RUNTIME_STATE& runtime, RUNTIME_STATUS& status, SHARED_SEGMENT& block,
              INPUT& in) {
    uint8_t opcode = in.next();
    switch (opcode % 16) {
        case 0:
        case 1:
        case 2:
            client_writes(job, block, in, opcode % 16);
            break;
        case 3:
            client_sends(job, block, in, true);
            break;
        case 4:
            client_sends(job, block, in, false);
            break;
        case 5:
            run_ticks(job, runtime, status, block, 1 + in.next() % 32);
            break;
        case 6:
            run_ticks(job, runtime, status, block, (1 + in.next()) * TICKS_PER_SECOND);
            break;
        case 7:
            client_alive = !client_alive;
            break;
        case 8:
            report_status(job, runtime, in);
            break;
        case 9:
            checkpoint(job, runtime);
            break;
        case 10:
            runtime.begin_critical_section();
            ++job.depth;
            break;
        case 11:
            if (runtime.end_critical_section() != job.end_section()) __builtin_trap();
            break;
        case 12:
            send_trickle(job, runtime, in);
            break;
        case 13:
            publish(job, runtime, in, (opcode & 0x10) != 0);
            break;
        case 14:
            client_rewrites_init_data(job, runtime, status, in);
            break;
        default:
            runtime.begin_finish();
            job.finishing = true;
            break;
    }
    if (memcmp(&block, &job.expected, sizeof block) != 0) __builtin_trap();
}

void remove_scratch_tree() {
    std::error_code ignored;
    std::filesystem::remove_all(fuzz_support::scratch_path, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    static bool cleaned = false;
    fuzz_support::make_scratch_directory("timer-fuzz", "input");
    if (!cleaned) cleaned = atexit(remove_scratch_tree) == 0;
    fuzz_support::SCRATCH_VISIT visit(data, size);
    if (!visit.written) return 0;

    fake_time.forget_sleeps();  // one input's sleeps at a time, however long the run
    auto job = std::make_unique<JOB>();
    job->options.watch_client = data[0] & 1;
    job->options.accept_control = (data[0] >> 1) & 1;
    job->options.act_on_control = (data[0] >> 2) & 1;
    job->standalone = (data[0] & 16) != 0;
    named_pid = 0;
    if (!job->standalone) job->adopt(data[0] & 8 ? CLIENT_PID : 0, data[1]);
    job->seconds_left = job->interval;
    place_init_data(job->standalone ? "" : init_data_text(job->client_pid, data[1]));

    client_alive = true;
    probes = 0;
    static SHARED_SEGMENT block;
    memset(&block, 0, sizeof block);
    auto status = std::make_unique<RUNTIME_STATUS>();
    auto runtime = std::make_unique<RUNTIME_STATE>(*status);
    runtime->set_options(job->options);
    runtime->use_client_segment(&block);
    runtime->set_client_probe(fake_probe);
    runtime->clear_requests();
    runtime->connect_to_client();
    if (runtime->standalone() != job->standalone) __builtin_trap();

    INPUT in{data + 2, size - 2};
    while (!in.empty()) run_step(*job, *runtime, *status, block, in);
    // The client's process is probed only once every ten seconds, never between.
    if (probes > job->ticks / CLIENT_PID_PROBE_TICKS) __builtin_trap();
    return 0;
}
