/*
 * Starts whole programs in a temporary site, measures their CPU time and memory over a window of
 * state queries, and reduces pairs of such runs to a median ratio. The two run functions set up
 * the site, start the program on a background child and hand its pid to measure_window, which
 * follows progress through the query count and takes thread snapshots at both ends. An incomplete
 * window carries its reason as text. Through pair_failed it becomes a negative ratio, which makes
 * run_pairs try another pair.
 */
#include "bench/bench_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace vmsteward::bench {

// ---- figures ----

namespace {

// Takes its argument by value, so RATIOS keeps its ratios in the order they were measured.
std::vector<double> sorted(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values;
}

}  // namespace

double RATIOS::median() const {
    if (values.empty()) return 0;
    std::vector<double> in_order = sorted(values);
    // With five values this is index 2, the third. With four it is also 2, and the median is the
    // mean of indexes 1 and 2: 1.0, 1.1, 1.2, 1.4 give 1.15.
    size_t middle = in_order.size() / 2;
    if (in_order.size() % 2 == 1) return in_order[middle];
    return (in_order[middle - 1] + in_order[middle]) / 2;
}

double RATIOS::lowest() const {
    return values.empty() ? 0 : sorted(values).front();
}

double RATIOS::highest() const {
    return values.empty() ? 0 : sorted(values).back();
}

bool print_ratio(const std::string& what, const RATIOS& ratios, double target) {
    // The median of no ratios is 0, which would pass a positive target, so an empty set has to be
    // ruled out first.
    bool met = !ratios.values.empty() && ratios.median() <= target;
    std::printf("ratio %s: %.2f (median of %zu pairs, spread %.2f .. %.2f; target <= %.2f)%s\n",
                what.c_str(), ratios.median(), ratios.values.size(), ratios.lowest(),
                ratios.highest(), target, met ? "" : "  MISSED");
    std::fflush(stdout);
    return met;
}

int pair_count(int fallback) {
    const char* text = getenv("PAIRS");
    // strtol gives 0 for text that does not start with a number, so "abc", "0" and "-3" all end in
    // the fallback, while "8x" counts as 8.
    int pairs = text != nullptr ? static_cast<int>(std::strtol(text, nullptr, 10)) : 0;
    return pairs >= 1 ? pairs : fallback;
}

RATIOS run_pairs(const std::function<double(int pair)>& run_pair, bool& complete) {
    const int pairs = pair_count();
    RATIOS ratios;
    int failures = 0;
    // The pair number also advances after a failure, so a repeated pair gets the next number and
    // with it the other run order. With five pairs wanted and pair 2 failing, pairs 1, 3, 4, 5 and
    // 6 give the ratios. A third failure ends the loop with the ratios gathered so far.
    for (int pair = 1; static_cast<int>(ratios.values.size()) < pairs && failures <= 2; pair++) {
        double ratio = run_pair(pair);
        std::fflush(stdout);
        if (ratio < 0) {
            failures++;
        } else {
            ratios.add(ratio);
        }
    }
    complete = static_cast<int>(ratios.values.size()) == pairs;
    return ratios;
}

double pair_failed(int pair, const std::vector<std::pair<std::string, const WINDOW*>>& runs) {
    std::printf("pair %d: a run did not complete\n", pair);
    for (const auto& [side, run] : runs) {
        if (!run->complete) std::printf("    %s: %s\n", side.c_str(), run->problem.c_str());
    }
    return -1;
}

// ---- the site ----

BENCH_SITE::BENCH_SITE(const std::string& speed, const char* stem) : root(stem) {
    slot = root / "slot";
    home = root / "home";
    std::filesystem::create_directories(slot);
    std::filesystem::create_directories(home);
    environment = testing::fast_clock_environment(speed);
    const char* path = getenv("PATH");
    testing::set_variable(environment, "PATH",
                          std::string(VBOXMANAGE_DIR) + ":" + (path != nullptr ? path : ""));
    testing::set_variable(environment, "VBOX_USER_HOME", home);
    testing::set_variable(environment, "HOME", root.path);
    // libfaketime's own cost per call is no cost of the programs: it rereads its settings at
    // every call unless it may cache them (they do not change during a run), and it fakes the
    // times of every stat call, which nothing measured here reads against the clock.
    testing::set_variable(environment, "FAKETIME_NO_CACHE", "0");
    testing::set_variable(environment, "NO_FAKE_STAT", "1");
}

std::string steady_guest(int seconds) {
    std::string script = "log guest up\n";
    // Rounds up to whole steps of ten: 25 seconds become three steps, which is 30 guest seconds.
    for (int second = 0; second < seconds; second += 10) {
        script += "run 10\nvmlog PGM: steady guest, second " + std::to_string(second + 10) + "\n";
    }
    return script;
}

void pad_log(const std::string& path, long bytes) {
    const std::string line =
        "00:00:01.000000 PGM: filler line of an old log, long enough to be a realistic line\n";
    const long length = static_cast<long>(line.size());
    // Holds whole lines only, a little over 1 MiB, so that a large log is filled with few writes.
    std::string block;
    while (block.size() < 1 << 20) block += line;
    std::ofstream log(path, std::ios::binary | std::ios::app);
    std::error_code missing;
    // Read after the open, which creates a log that did not exist yet. From here on the size is
    // counted, not read again.
    long size = static_cast<long>(std::filesystem::file_size(path, missing));
    if (missing) size = 0;
    while (size < bytes) {
        // Rounds up to whole lines. If a line had 100 bytes, growing from 250 to 1000 would take
        // (750 + 99) / 100 = 8 lines and end at 1050. The block is a multiple of the line too, so
        // no chunk cuts a line and the overshoot stays below one line.
        long lines = (bytes - size + length - 1) / length;
        long chunk = std::min(lines * length, static_cast<long>(block.size()));
        log.write(block.data(), chunk);
        size += chunk;
    }
}

// The thread starts in the initializer list and writes result_ and ended_ at once. This works
// because reader_ is the last member declared, so the others are already constructed; moving it up
// would break that.
BACKGROUND_CHILD::BACKGROUND_CHILD(const std::vector<std::string>& arguments,
                                   const testing::CHILD_OPTIONS& options)
    : child_(arguments, options), reader_([this] {
          result_ = child_.finish();
          ended_.store(true);
      }) {}

BACKGROUND_CHILD::~BACKGROUND_CHILD() {
    if (reader_.joinable()) {
        // The negative pid signals the child's whole process group, so its descendants in that
        // group end too. The check matters because kill with 0 would hit the benchmark's own
        // group. After wait() the thread is no longer joinable and nothing is signalled.
        if (child_.pid() > 0) kill(-child_.pid(), SIGKILL);
        reader_.join();
    }
}

const testing::CHILD_RESULT& BACKGROUND_CHILD::wait() {
    // The join makes result_ safe to read from the caller's thread. A second call skips it and
    // returns the same result.
    if (reader_.joinable()) reader_.join();
    return result_;
}

namespace {

// Waits until the count reaches `count`; false when `pid` ends or the deadline passes first.
bool wait_for_queries(QUERY_COUNT& queries, long count, pid_t pid, double deadline) {
    // Polling every 5 ms can see the count after it has passed the wanted value, so callers read
    // it again instead of assuming equality.
    while (queries.now() < count) {
        // Signal 0 delivers nothing and only tests whether the pid still exists.
        if (kill(pid, 0) != 0 || testing::real_seconds() > deadline) return false;
        usleep(5000);
    }
    return true;
}

std::vector<THREAD_CPU> thread_differences(const std::vector<THREAD_CPU>& before,
                                           const std::vector<THREAD_CPU>& after) {
    std::vector<THREAD_CPU> differences;
    for (const THREAD_CPU& thread : after) {
        THREAD_CPU difference = thread;
        for (const THREAD_CPU& earlier : before) {
            // A thread with no earlier entry started inside the window, so its full time belongs
            // to the window and nothing is subtracted.
            if (earlier.tid == thread.tid) difference.seconds -= earlier.seconds;
        }
        differences.push_back(difference);
    }
    return differences;
}

}  // namespace

WINDOW measure_window(pid_t pid, QUERY_COUNT& queries, long start, long iterations,
                      double deadline_seconds, const std::string& program, long at_count,
                      const std::function<void()>& at_query) {
    WINDOW window;
    // One deadline covers the waits for padding, warm-up and window together, so a slow warm-up
    // leaves less time for the window.
    double deadline = testing::real_seconds() + deadline_seconds;
    // The reason is set before the wait it describes, so each early return already carries the
    // right text.
    window.problem = "ended or timed out during the warm-up";
    // Comes before the wait for the start, so the work at_query causes can settle during the rest
    // of the warm-up. The run functions here pad at query 20 and open the window at 40.
    if (at_query) {
        if (!wait_for_queries(queries, at_count, pid, deadline)) return window;
        at_query();
    }
    if (!wait_for_queries(queries, start, pid, deadline)) return window;
    long first = queries.now();
    std::vector<THREAD_CPU> before = thread_cpu_seconds(pid);
    window.problem = "ended or timed out inside the window, after " +
                     std::to_string(queries.now() - first) + " iterations";
    if (!wait_for_queries(queries, first + iterations, pid, deadline)) return window;
    std::vector<THREAD_CPU> after = thread_cpu_seconds(pid);
    // Counted, not copied from the request, because polling may overshoot; the cost per iteration
    // divides by this number.
    window.iterations = queries.now() - first;
    // A high-water mark covers the process's whole life, so it includes the warm-up and not just
    // the window.
    window.peak_kb = peak_resident_kb(pid);
    window.resident = resident_kb_by_kind(pid, program);
    window.threads = thread_differences(before, after);
    // A thread that ended inside the window would take its time with it.
    window.complete = !after.empty() && after.size() == before.size();
    window.problem = window.complete ? "" : "a thread ended inside the window";
    window.cpu_seconds = process_cpu_seconds(window.threads);
    return window;
}

void print_threads(const char* side, const WINDOW& window) {
    for (const THREAD_CPU& thread : window.threads) {
        // Example: 0.03 s over 600 iterations prints as 50.0 us. A window without iterations
        // prints 0.0 instead of dividing by zero.
        std::printf("    %s thread %-16s %8.1f us per iteration\n", side, thread.name.c_str(),
                    window.iterations > 0
                        ? thread.seconds * 1e6 / static_cast<double>(window.iterations)
                        : 0.0);
    }
}

}  // namespace vmsteward::bench

namespace vmsteward::bench {

namespace {

std::string real_path(const std::string& path) {
    std::error_code error;
    std::string canonical = std::filesystem::canonical(path, error).string();
    // A path that cannot be resolved is returned unchanged instead of as the empty string
    // canonical leaves on error.
    return error ? path : canonical;
}

// The running machine's VBox.log under the slot (the machine folder is named after the VM).
std::string machine_log(const std::string& slot) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(slot, error)) {
        std::string log = entry.path().string() + "/Logs/VBox.log";
        if (entry.is_directory() && testing::path_exists(log)) return log;
    }
    return "";
}

std::function<void()> padding(const std::string& slot, long log_bytes) {
    // An empty function tests false in measure_window, which then skips the wait for the padding
    // point as well.
    if (log_bytes <= 0) return {};
    // The log is looked up when the function is called, not when it is made, because the machine
    // folder may not exist before the job has started its machine.
    return [slot, log_bytes] { pad_log(machine_log(slot), log_bytes); };
}

pid_t wait_for_child_named(pid_t parent, const std::string& name, double deadline) {
    for (;;) {
        pid_t child = child_named(parent, name);
        // Gives 0 when the parent is gone or the deadline has passed without a match; the lookup
        // is done at least once.
        if (child != 0 || kill(parent, 0) != 0 || testing::real_seconds() > deadline) return child;
        usleep(5000);
    }
}

}  // namespace

WINDOW run_vmsteward_window(long iterations, long log_bytes) {
    BENCH_SITE site(STEADY_SPEED);
    // For 600 iterations this is 40 + 600 + 60 = 700. The guest script below gets twice that
    // number of seconds, 1400, to outlast the job.
    long duration = WARM_UP_QUERIES + iterations + 60;
    testing::write_file(site.slot + "/vbox_job.xml",
                        "<vbox_job>\n"
                        "  <os_name>Linux26_64</os_name>\n"
                        "  <memory_size_mb>256</memory_size_mb>\n"
                        "  <job_duration>" +
                            std::to_string(duration) +
                            "</job_duration>\n"
                            "  <minimum_checkpoint_interval>1000000</minimum_checkpoint_interval>\n"
                            "</vbox_job>\n");
    testing::write_file(site.slot + "/vm_image.vdi", steady_guest(static_cast<int>(duration) * 2));
    testing::CHILD_OPTIONS options;
    options.environment = site.environment;
    options.deadline_seconds = 600;
    // Declared after the site, so it is destroyed first: the child has ended before the site goes
    // away, even when an exception leaves the function.
    BACKGROUND_CHILD client(
        {FENTO_CLIENT, "--slot-dir", site.slot, "--checkpoint-period", "1000000", VMSTEWARD},
        options);
    pid_t program = wait_for_child_named(client.pid(), "vmsteward", testing::real_seconds() + 60);
    QUERY_COUNT queries(site.home);
    WINDOW window;
    if (program != 0) {
        window =
            measure_window(program, queries, WARM_UP_QUERIES, iterations, 300, real_path(VMSTEWARD),
                           PAD_AT_QUERIES, padding(site.slot, log_bytes));
    }
    // Waited for even when the window was measured, since a job that fails afterwards makes the
    // figures unusable and overrides the window's state.
    const testing::CHILD_RESULT& result = client.wait();
    if (result.exit_status != 0 || !testing::path_exists(site.slot + "/fento_finish_called")) {
        window.complete = false;
        window.problem = "the job did not end with status 0 and its finish file";
        std::fprintf(stderr, "vmsteward job did not finish well:\n%s\n%s\n", result.output.c_str(),
                     testing::read_file(site.slot + "/stderr.txt").c_str());
    }
    return window;
}

WINDOW run_floor_window(long iterations, long log_bytes) {
    BENCH_SITE site(STEADY_SPEED);
    const std::string vm_name = "fento_floor";
    const std::string vboxmanage = std::string(VBOXMANAGE_DIR) + "/VBoxManage";
    testing::write_file(site.slot + "/vm_image.vdi",
                        steady_guest(static_cast<int>(WARM_UP_QUERIES + iterations) * 2));
    testing::write_file(site.home + "/seed", "machine " + vm_name + " basefolder=" + site.slot +
                                                 " ostype=Linux26_64 state=running disk=" +
                                                 site.slot + "/vm_image.vdi\n");
    testing::CHILD_OPTIONS options;
    options.environment = site.environment;
    options.directory = site.slot;
    options.deadline_seconds = 60;
    WINDOW window;
    // The first call seeds the home and starts the machine.
    if (testing::run_child({vboxmanage, "-q", "list", "runningvms"}, options).exit_status != 0) {
        std::fprintf(stderr, "the floor's machine did not start\n");
        return window;
    }
    options.deadline_seconds = 600;
    // The machine's folder is its name under the base folder given in the seed, so this is the
    // same log that the padding finds by searching the slot.
    std::string source = site.slot + "/" + vm_name + "/Logs/VBox.log";
    {
        BACKGROUND_CHILD floor({LOOP_FLOOR, vm_name, source, site.slot + "/VBox.log"}, options);
        QUERY_COUNT queries(site.home);
        window =
            measure_window(floor.pid(), queries, WARM_UP_QUERIES, iterations, 300,
                           real_path(LOOP_FLOOR), PAD_AT_QUERIES, padding(site.slot, log_bytes));
        // The floor is stopped as soon as the window is over. Its exit status is not looked at, so
        // ending by a signal does not make the window incomplete.
        kill(-floor.pid(), SIGTERM);
        floor.wait();
    }
    options.deadline_seconds = 60;
    // Runs after the block above, when the floor has ended and no longer needs the machine. The
    // outcome does not change the measured window.
    testing::run_child({vboxmanage, "-q", "controlvm", vm_name, "poweroff"}, options);
    return window;
}

}  // namespace vmsteward::bench
