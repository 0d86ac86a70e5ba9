// Support for the benchmarks that run whole programs against the stand-ins: a temporary site
// (slot and VirtualBox home) with the environment the programs run in, a child watched while
// it runs and measured over a window of loop iterations (through the readers of
// testing/process_figures.hpp), and the figure every benchmark prints last: the median of
// interleaved pair ratios with their spread.
//
// A machine shared with other work is noisy, so no figure comes from one run: each side runs
// several times, A B, B A, A B ..., and each pair gives one ratio.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/process_figures.hpp"
#include "testing/test_support.hpp"

namespace vmsteward::bench {

// ---- figures ----

// The ratios of interleaved pairs of runs.
struct RATIOS {
    std::vector<double> values;
    void add(double ratio) { values.push_back(ratio); }
    double median() const;   // 0 when empty
    double lowest() const;   // 0 when empty
    double highest() const;  // 0 when empty
};

// Prints "ratio <what>: M (median of N pairs, spread L .. H; target <= T)" and returns whether
// the median meets the target.
bool print_ratio(const std::string& what, const RATIOS& ratios, double target);

// The number of pairs: $PAIRS when it is a number of at least 1, otherwise `fallback`.
int pair_count(int fallback = 5);

// Calls `run_pair(n)` (n from 1) until pair_count() ratios are in. `run_pair` runs both sides
// once, prints what it measured and returns the ratio, or a negative number when a run failed
// (a loaded machine can starve a sped-up job of its heartbeats); such a pair is run again,
// twice at most in all. `complete` tells whether every wanted pair gave a ratio.
RATIOS run_pairs(const std::function<double(int pair)>& run_pair, bool& complete);

// Whether pair `pair` runs its A side first: odd pairs A B, even pairs B A, so that a load
// that rises or falls through the benchmark (other work on the machine starting or ending)
// favours neither side.
inline bool a_side_first(int pair) {
    return pair % 2 == 1;
}

// ---- processes and the VBoxManage stand-in (testing/process_figures.hpp) ----

using testing::child_named;
using testing::peak_resident_kb;
using testing::process_cpu_seconds;
using testing::QUERY_COUNT;
using testing::resident_kb_by_kind;
using testing::THREAD_CPU;
using testing::thread_cpu_seconds;

// A temporary directory holding a slot (`slot`) and a VirtualBox home (`home`), and the
// environment of the programs run there: the stand-ins first on PATH, VBOX_USER_HOME and HOME
// inside the site, the clock sped up by `speed` (libfaketime's rate, "x50").
struct BENCH_SITE {
    testing::TEMPORARY_DIRECTORY root;
    std::string slot;
    std::string home;
    std::vector<std::string> environment;
    explicit BENCH_SITE(const std::string& speed, const char* stem = "vmsteward-bench");
};

// A guest script that idles for `seconds` guest seconds, writing a host-side VBox.log line
// every ten seconds (so the log grows as a running VM's does, without guest lines to echo).
std::string steady_guest(int seconds);

// Appends filler lines to the log until it holds at least `bytes`.
void pad_log(const std::string& path, long bytes);

// A child whose output is read on a thread of its own, so the caller can watch the child
// meanwhile; wait() gives the result once it has ended.
class BACKGROUND_CHILD {
  public:
    BACKGROUND_CHILD(const std::vector<std::string>& arguments,
                     const testing::CHILD_OPTIONS& options);
    ~BACKGROUND_CHILD();
    BACKGROUND_CHILD(const BACKGROUND_CHILD&) = delete;
    BACKGROUND_CHILD& operator=(const BACKGROUND_CHILD&) = delete;

    pid_t pid() const { return child_.pid(); }
    bool ended() const { return ended_.load(); }  // reaped; wait() returns at once
    const testing::CHILD_RESULT& wait();

  private:
    testing::CHILD child_;
    testing::CHILD_RESULT result_;
    std::atomic<bool> ended_{false};
    std::thread reader_;
};

// What a process cost over a run of steady-state loop iterations.
struct WINDOW {
    bool complete = false;  // false: the process ended or the deadline came first
    std::string problem;    // why it is not complete
    long iterations = 0;
    double cpu_seconds = 0;                              // all threads, children excluded
    std::vector<THREAD_CPU> threads;                     // per thread over the window
    long peak_kb = -1;                                   // VmHWM at the window's end
    std::vector<std::pair<std::string, long>> resident;  // by kind at the window's end
    double per_iteration() const {
        return iterations > 0 ? cpu_seconds / static_cast<double>(iterations) : 0;
    }
};

// Waits until the stand-in has answered `start` state queries, measures `pid` from there over
// `iterations` more, and returns the window (incomplete when `pid` ends or `deadline_seconds`
// of real time pass first). `program` names the executable for resident_kb_by_kind.
// `at_query`, when set, is called once when the count reaches `at_count` (< start).
WINDOW measure_window(pid_t pid, QUERY_COUNT& queries, long start, long iterations,
                      double deadline_seconds, const std::string& program, long at_count = -1,
                      const std::function<void()>& at_query = {});

// Prints one line per thread of the window: name and microseconds per iteration.
void print_threads(const char* side, const WINDOW& window);

// Prints a pair's failure, with why each failed run failed; returns -1 for run_pairs.
double pair_failed(int pair, const std::vector<std::pair<std::string, const WINDOW*>>& runs);

}  // namespace vmsteward::bench

namespace vmsteward::bench {

// ---- runs of the program and of the floor ----

// libfaketime's rate for the steady-state runs: an iteration of either side must stay well
// inside its (sped-up) second, or the pacing would differ between the sides.
constexpr const char* STEADY_SPEED = "x50";
constexpr long WARM_UP_QUERIES = 40;  // state queries before a window opens
constexpr long PAD_AT_QUERIES = 20;   // when a padded log gets its padding

// One vmsteward job on the client stand-in whose loop runs at least `iterations` steady-state
// iterations after the warm-up; its VBox.log is padded to `log_bytes` (0: left as it grows)
// before the window opens. Incomplete when the job did not end with status 0 and its
// finish file, with the client's output on standard error.
WINDOW run_vmsteward_window(long iterations, long log_bytes = 0);

// The floor program (loop_floor) on a running machine of the stand-in, measured the same way.
WINDOW run_floor_window(long iterations, long log_bytes = 0);

}  // namespace vmsteward::bench
