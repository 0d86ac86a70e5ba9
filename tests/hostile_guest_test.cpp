// A hostile or broken guest against the whole program: the real vmsteward, driven by the client
// stand-in, supervises a scripted guest that abuses the files it shares with the host (huge or
// furiously rewritten progress files, trigger files that are huge, directories or links,
// floods of guest log lines, a shared folder of thousands of files). For each, the job must
// go on and end as it should, refuse what it refuses with one log line, send nothing it
// should not, and cost no more per loop iteration than with a quiet guest measured in the
// same run: vmsteward's own CPU (its threads, not its children) over the iterations of a
// window that the guest marks with two log lines, and its peak and resident memory.
//
// HOSTILE_GUEST_WINDOW (job seconds, default 60) lengthens the window; bench/hostile-guest
// runs this program with a long one and prints the table of costs against the baseline.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/process_figures.hpp"
#include "tests/slot.hpp"

namespace vmsteward::scenarios {
namespace {

double window_seconds() {
    const char* text = std::getenv("HOSTILE_GUEST_WINDOW");
    double seconds = text != nullptr ? std::strtod(text, nullptr) : 0;
    return seconds >= 10 ? seconds : 60;
}

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct SAMPLE {
    bool taken = false;
    double cpu_seconds = 0;  // every thread's, children excluded
    long polls = 0;          // of the machine's state: one per loop iteration
    long peak_kb = 0;
    long resident_kb = 0;
    double log_bytes = 0;  // of the job's log, stderr.txt
};

long resident_kb(pid_t pid) {
    long total = 0;
    for (const auto& [kind, kb] : testing::resident_kb_by_kind(pid, VMSTEWARD_PATH)) total += kb;
    return total;
}

// Follows the client's output (its "log:" lines are vmsteward's log) and samples vmsteward
// when the guest's window markers reach the log.
struct METER {
    explicit METER(const SLOT& slot) : polls(slot.vbox_home()), log(slot / "stderr.txt") {}
    testing::QUERY_COUNT polls;
    std::string log;
    size_t scanned = 0;
    pid_t pid = 0;
    SAMPLE begin, end;

    SAMPLE sample() {
        struct stat status;
        double log_bytes =
            stat(log.c_str(), &status) == 0 ? static_cast<double>(status.st_size) : 0;
        return {true,
                testing::process_cpu_seconds(testing::thread_cpu_seconds(pid)),
                polls.now(),
                testing::peak_resident_kb(pid),
                resident_kb(pid),
                log_bytes};
    }
    void see(const std::string& line) {
        size_t start = line.find("] start: run 1 pid ");
        if (start != std::string::npos)
            pid = static_cast<int>(std::strtol(line.c_str() + start + 19, nullptr, 10));
        if (pid == 0 || !contains(line, "] log: ")) return;
        if (!begin.taken && contains(line, "Guest Log: hostile begin")) begin = sample();
        if (!end.taken && contains(line, "Guest Log: hostile end")) end = sample();
    }
};

void follow(const std::string& output, pid_t, void* context) {
    auto* meter = static_cast<METER*>(context);
    for (size_t line_end; (line_end = output.find('\n', meter->scanned)) != std::string::npos;
         meter->scanned = line_end + 1) {
        meter->see(output.substr(meter->scanned, line_end - meter->scanned));
    }
}

// ---- the cases ----

struct COST {
    int iterations = 0;
    double cpu_ns_per_iteration = 0;
    double peak_mb = 0;      // VmHWM at the window's end: the highest so far
    double resident_mb = 0;  // VmRSS at the window's end
    double log_bytes_per_iteration = 0;
};

struct HOSTILE_RUN {
    std::shared_ptr<SLOT> slot;  // what the job left, for the checks
    JOB_RUN job;
    std::string log;
    COST cost;
};

struct GUEST_CASE;
using CHECK = void (*)(const GUEST_CASE& row, const SLOT& slot, const HOSTILE_RUN& run);

struct GUEST_CASE {
    const char* name;
    std::string job_settings;        // inside <vbox_job>
    std::string steps;               // the hostile part of the guest script, inside the window
    std::string before;              // steps before the window: a one-off cost left out of it
    bool steps_fill_window = false;  // the steps last the window's length themselves
    double idle_after_steps = 0;     // guest seconds between the steps and the end marker
    std::vector<std::string> logged_once;  // refusals: each exactly once in the job's log
    bool trickle_sent = false;             // a trickle-up reaches the client
    bool powers_off = true;                // the guest ends the job; else the job ends it
    double longest_window = 0;             // job seconds, when the row cannot run longer
    double extra_peak_mb = 8;              // above the quiet guest's peak
    // libfaketime's rate: a guest that writes at a rate of its own clock loads the host
    // that much more at a higher one.
    const char* speed = "x50";
    // Readies the slot before the job starts, as a guest of an earlier run could have left it.
    void (*prepare)(const SLOT& slot) = nullptr;
    CHECK check = nullptr;
};

void PrintTo(const GUEST_CASE& row, std::ostream* out) {
    *out << row.name;
}

const std::string TRIGGER = "  <trickle_trigger_file>results.xml</trickle_trigger_file>\n";
const std::string PROGRESS =
    "  <fraction_done_filename>shared/progress.txt</fraction_done_filename>\n";
// Read as a number, it is a progress of 0.25.
const char* const SECRET = "0.25 volunteer-secret-7f3a\n";
const char* const SECRET_WORD = "volunteer-secret-7f3a";

double window_of(const GUEST_CASE& row) {
    return row.longest_window > 0 ? std::min(row.longest_window, window_seconds())
                                  : window_seconds();
}

// The window: the markers, the row's steps, then the guest idles out the window's length. The
// pause after the first marker lets it reach the log before a flood pushes it out of the tail.
std::string guest_script(const GUEST_CASE& row) {
    std::string script =
        "log guest up\n" + row.before + "run 5\nlog hostile begin\nrun 2\n" + row.steps;
    int idle = row.idle_after_steps > 0 ? static_cast<int>(row.idle_after_steps)
               : row.steps_fill_window  ? 5
                                        : static_cast<int>(window_of(row));
    script += "run " + std::to_string(idle) + "\n";
    script += "log hostile end\nrun 5\n";
    script += row.powers_off ? "poweroff\n" : "run 100000\n";
    return script;
}

std::vector<double> reported_fractions(const std::string& output) {
    std::vector<double> fractions;
    for (const std::string& line : testing::lines_of(output)) {
        size_t at = line.find("] status: ");
        if (at == std::string::npos) continue;
        at = line.find("fraction_done=", at);
        if (at != std::string::npos)
            fractions.push_back(std::strtod(line.c_str() + at + 14, nullptr));
    }
    return fractions;
}

void progress_from_the_end(const GUEST_CASE&, const SLOT&, const HOSTILE_RUN& run) {
    std::vector<double> fractions = reported_fractions(run.job.output);
    ASSERT_FALSE(fractions.empty());
    EXPECT_EQ(fractions.back(), 0.5) << "the last number of the file";
}

// The guest rewrites its progress in place, ever higher: a reader that meets the file between
// its cut and its new number must not report the job as back at the start.
void progress_never_falls(const GUEST_CASE&, const SLOT&, const HOSTILE_RUN& run) {
    std::vector<double> fractions = reported_fractions(run.job.output);
    ASSERT_GT(fractions.size(), 10u);
    double highest = 0;
    int falls = 0;
    for (double fraction : fractions) {
        if (fraction < highest) ++falls;
        highest = std::max(highest, fraction);
    }
    EXPECT_EQ(falls, 0) << "reported progress fell back";
    EXPECT_GT(highest, 0.9);
}

void progress_not_read_through_link(const GUEST_CASE&, const SLOT&, const HOSTILE_RUN& run) {
    for (double fraction : reported_fractions(run.job.output)) EXPECT_EQ(fraction, 0);
}

void trigger_removed(const GUEST_CASE&, const SLOT& slot, const HOSTILE_RUN&) {
    EXPECT_FALSE(slot.has("shared/results.xml")) << "the refused trigger is removed";
}

void directory_left(const GUEST_CASE&, const SLOT& slot, const HOSTILE_RUN&) {
    EXPECT_TRUE(testing::path_exists(slot / "shared/results.xml/."));
}

// The volunteer's files beside the slot, which the guest's links name.
void write_secrets(const SLOT& slot) {
    testing::write_file(slot.parent() + "/secret", SECRET);
    testing::write_file(slot.parent() + "/results.xml", SECRET);
}

void secrets_intact(const SLOT& slot, const HOSTILE_RUN& run) {
    EXPECT_EQ(testing::read_file(slot.parent() + "/secret"), SECRET);
    EXPECT_EQ(testing::read_file(slot.parent() + "/results.xml"), SECRET);
    EXPECT_FALSE(contains(run.job.output, SECRET_WORD));
    EXPECT_FALSE(contains(run.log, SECRET_WORD));
}

void secret_untouched(const GUEST_CASE&, const SLOT& slot, const HOSTILE_RUN& run) {
    EXPECT_FALSE(testing::path_exists(slot / "shared/results.xml"));
    secrets_intact(slot, run);
}

void large_trickle_sent_whole(const GUEST_CASE&, const SLOT& slot, const HOSTILE_RUN& run) {
    std::string sent = slot.read("trickle_up.xml");
    std::string head = "<variety>results.xml</variety>\n";
    ASSERT_EQ(sent.substr(0, head.size()), head);
    const size_t line = std::string("<r>1</r>\n").size();
    size_t lines = (size_t{12} << 20) / line + 1;  // the guest's fill, to 12 MiB or just past
    EXPECT_EQ(sent.size() - head.size(), lines * line) << "the whole file";
    EXPECT_FALSE(slot.has("shared/results.xml"));
    // The reading and sending buffers are gone once the trickle-up is written.
    EXPECT_LT(run.cost.resident_mb, run.cost.peak_mb - 12);
}

// At most 60 guest lines a minute reach the job's log, and the rest are counted there.
void guest_lines_bounded(const GUEST_CASE&, const SLOT&, const HOSTILE_RUN& run) {
    double first = log_line_time(run.log, "vmsteward (");
    double last = log_line_time(run.log, "Virtual machine exited.");
    ASSERT_GT(first, 0);
    ASSERT_GE(last, first);
    int minutes = static_cast<int>((last - first) / 60) + 2;
    int shown = occurrences(run.log, "Guest Log: flood ");
    EXPECT_GE(shown, 50) << "the first minute is shown";
    EXPECT_LE(shown, 60 * minutes) << "in " << minutes << " minutes";
    EXPECT_GE(occurrences(run.log, " guest log line(s) not shown (at most 60 a minute).\n"), 1);
}

// What the guest logs cannot steer the terminal of whoever reads the job's log.
void guest_bytes_escaped(const GUEST_CASE&, const SLOT&, const HOSTILE_RUN& run) {
    EXPECT_TRUE(contains(run.log,
                         "Guest Log: \\x1B]0;owned\\x07\\x1B[2J wiped\\x0Dover "
                         "\\x1B[31mred \xc3\xa4\n"))
        << "escaped, UTF-8 kept";
    EXPECT_EQ(run.log.find('\x1b'), std::string::npos) << "a raw escape byte";
    EXPECT_EQ(run.log.find('\r'), std::string::npos) << "a raw carriage return";
}

bool is_link(const std::string& path) {
    struct stat status;
    return lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The completion file the guest made (a directory, a link) is still there, unfollowed.
void ends_after_completion(const GUEST_CASE&, const SLOT& slot, const HOSTILE_RUN& run) {
    EXPECT_FALSE(contains(run.log, "Virtual machine exited."));
    EXPECT_TRUE(contains(run.log, "Powering off VM."));
    struct stat status;
    EXPECT_EQ(lstat((slot / "shared/done").c_str(), &status), 0);
}

// Links at the names of the job's inputs, to a missing file beside the slot and to the
// volunteer's file there.
void links_at_the_inputs(const SLOT& slot) {
    slot.write("input.dat", "input");
    slot.write("results.xml", "input");
    slot.link("shared/input.dat", "../../outside.dat");
    slot.link("shared/results.xml", "../../results.xml");
}

void nothing_made_through_the_links(const GUEST_CASE&, const SLOT& slot, const HOSTILE_RUN& run) {
    EXPECT_FALSE(testing::path_exists(slot.parent() + "/outside.dat")) << "created outside";
    EXPECT_TRUE(is_link(slot / "shared/input.dat"));
    EXPECT_TRUE(is_link(slot / "shared/results.xml"));
    EXPECT_FALSE(contains(run.log, "copied 'input.dat'"));
    secrets_intact(slot, run);
}

std::vector<GUEST_CASE> cases() {
    return {
        {.name = "quiet"},
        {.name = "progress_file_of_megabytes",
         .job_settings = PROGRESS,
         .steps = "fill progress.txt 8 0.25\nappend progress.txt 0.5\n",
         .check = progress_from_the_end},
        {.name = "progress_file_rewritten_a_thousand_times_a_second",
         .job_settings = PROGRESS,
         .steps = "rewrite progress.txt 1000 " + std::to_string(int(window_seconds())) + "\n",
         .steps_fill_window = true,
         .speed = "x10",
         .check = progress_never_falls},
        {.name = "trigger_of_twelve_megabytes",
         .job_settings = TRIGGER,
         // Read and sent before the window, which then shows the cost after it; the peak
         // is the highest of the whole run.
         .before = "fill results.xml 12 <r>1</r>\nrun 20\n",
         .trickle_sent = true,
         .extra_peak_mb = 64,
         .check = large_trickle_sent_whole},
        {.name = "trigger_above_the_cap",
         .job_settings = TRIGGER,
         .steps = "fill results.xml 40 <r>1</r>\n",
         .logged_once = {"WARNING: trickle trigger file results.xml is larger than 16 MiB; not "
                         "sent\n"},
         .check = trigger_removed},
        {.name = "trigger_directory",
         .job_settings = TRIGGER,
         .steps = "mkdir results.xml\n",
         .logged_once = {"WARNING: trickle trigger file results.xml is a directory; left alone\n"},
         .check = directory_left},
        {.name = "trigger_dangling_link",
         .job_settings = TRIGGER,
         .steps = "link results.xml no-such-file\n",
         .logged_once = {"WARNING: trickle trigger file results.xml is a symbolic link; not "
                         "sent\n"},
         .check = trigger_removed},
        {.name = "trigger_link_out_of_the_slot",
         .job_settings = TRIGGER,
         .steps = "link results.xml ../../secret\n",
         .logged_once = {"WARNING: trickle trigger file results.xml is a symbolic link; not "
                         "sent\n"},
         .check = secret_untouched},
        {.name = "trigger_beyond_a_linked_directory",
         .job_settings = "  <trickle_trigger_file>out/results.xml</trickle_trigger_file>\n",
         .steps = "link out ../..\n",
         .logged_once = {"WARNING: trickle trigger file out/results.xml lies beyond a symbolic "
                         "link; not sent\n"},
         .check = secret_untouched},
        {.name = "progress_file_a_link_out_of_the_slot",
         .job_settings = PROGRESS,
         .steps = "link progress.txt ../../secret\n",
         .logged_once = {"WARNING: progress file shared/progress.txt is a symbolic link; not "
                         "read\n"},
         .check = progress_not_read_through_link},
        {.name = "guest_log_flood",
         .steps = "log-flood 2000 " + std::to_string(int(window_seconds())) + " flood\n",
         .steps_fill_window = true,
         // Long enough after the flood that the end marker opens a minute of its own.
         .idle_after_steps = 130,
         .check = guest_lines_bounded},
        {.name = "guest_log_escapes",
         .steps = "log \x1b]0;owned\x07\x1b[2J wiped\rover \x1b[31mred \xc3\xa4\n"
                  "log-flood 20 2 \x1b[2J\r\n",
         .check = guest_bytes_escaped},
        {.name = "completion_file_a_directory",
         .job_settings = "  <completion_trigger_file>done</completion_trigger_file>\n",
         .steps = "mkdir done\n",
         .powers_off = false,
         .longest_window = 50,  // the job ends 60 to 70 s after the guest made it
         .check = ends_after_completion},
        {.name = "completion_file_a_dangling_link",
         .job_settings = "  <completion_trigger_file>done</completion_trigger_file>\n",
         .steps = "link done no-such-file\n",
         .powers_off = false,
         .longest_window = 50,
         .check = ends_after_completion},
        // Left by a guest of an earlier run, before this start copies the inputs.
        {.name = "inputs_left_as_links_in_the_shared_folder",
         .job_settings = "  <copy_to_shared>input.dat</copy_to_shared>\n"
                         "  <copy_to_shared>results.xml</copy_to_shared>\n",
         .prepare = links_at_the_inputs,
         .check = nothing_made_through_the_links},
        {.name = "shared_folder_of_thousands_of_files", .steps = "files many 5000 100\n"},
        // The guest writes the words of a host failure into the VM log and powers off: the
        // job still ends as the guest asked. A short window keeps the lines in the log's tail
        // until then.
        {.name = "guest_logs_host_failures",
         .steps = "log VERR_NO_MEMORY\nlog VERR_EM_NO_MEMORY VERR_NO_LOW_MEMORY\n"
                  "log VERR_VM_DRIVER_NOT_INSTALLED VERR_SVM_IN_USE VERR_SVM_DISABLED\n",
         .longest_window = 10},

    };
}

HOSTILE_RUN run_case(const GUEST_CASE& row) {
    HOSTILE_RUN run;
    run.slot = std::make_shared<SLOT>();
    SLOT& slot = *run.slot;
    slot.job_file(job_with(row.job_settings));
    slot.guest(guest_script(row));
    write_secrets(slot);
    if (row.prepare != nullptr) row.prepare(slot);
    METER meter(slot);
    double speed = std::strtod(row.speed + 1, nullptr);
    run.job = slot.run_client({"--show-log"}, {}, row.speed, 60 + 2 * window_seconds() * 50 / speed,
                              follow, &meter);
    run.log = slot.log();
    if (meter.begin.taken && meter.end.taken) {
        run.cost.iterations = static_cast<int>(meter.end.polls - meter.begin.polls);
        run.cost.cpu_ns_per_iteration = (meter.end.cpu_seconds - meter.begin.cpu_seconds) * 1e9 /
                                        std::max(1, run.cost.iterations);
        run.cost.log_bytes_per_iteration =
            (meter.end.log_bytes - meter.begin.log_bytes) / std::max(1, run.cost.iterations);
        run.cost.peak_mb = static_cast<double>(meter.end.peak_kb) / 1024;
        run.cost.resident_mb = static_cast<double>(meter.end.resident_kb) / 1024;
    }
    return run;
}

// The quiet guest's run, measured once in this process, before the first hostile case.
const HOSTILE_RUN& baseline() {
    static const HOSTILE_RUN run = run_case(cases().front());
    return run;
}

std::map<std::string, COST>& table() {
    static std::map<std::string, COST> costs;
    return costs;
}

void print_table() {
    const COST& quiet = baseline().cost;
    std::printf("\n%-52s %6s %9s %6s %8s %8s %9s\n", "case", "iters", "us/iter", "ratio", "peak MB",
                "rss MB", "log B/it");
    for (const GUEST_CASE& row : cases()) {
        auto found = table().find(row.name);
        if (found == table().end()) continue;
        const COST& cost = found->second;
        std::printf("%-52s %6d %9.1f %6.2f %8.1f %8.1f %9.0f\n", row.name, cost.iterations,
                    cost.cpu_ns_per_iteration / 1000,
                    cost.cpu_ns_per_iteration / std::max(1.0, quiet.cpu_ns_per_iteration),
                    cost.peak_mb, cost.resident_mb, cost.log_bytes_per_iteration);
    }
}

const bool HOSTILE_GUEST_CLOCK = declare_job_clock("HostileGuest", "*", JOB_CLOCK::libfaketime);

class HostileGuest : public ::testing::TestWithParam<GUEST_CASE> {
  public:
    static void TearDownTestSuite() { print_table(); }
};

TEST_P(HostileGuest, KeepsSupervisingAtFlatCost) {
    const GUEST_CASE& row = GetParam();
    if (!testing::path_exists(VMSTEWARD_FAKETIME_LIB)) GTEST_SKIP() << "libfaketime missing";
    const HOSTILE_RUN& quiet = baseline();
    HOSTILE_RUN own;
    const HOSTILE_RUN& run = row.name == std::string("quiet") ? quiet : (own = run_case(row));
    SCOPED_TRACE("job log:\n" + run.log.substr(0, 20000) + "\n---- client:\n" +
                 run.job.output.substr(0, 20000));

    // The job goes on and ends as the guest asks.
    ASSERT_FALSE(run.job.timed_out) << "the job did not end";
    EXPECT_EQ(run.job.exit_status, 0);
    EXPECT_TRUE(contains(run.job.output, "fento_finish_called present"));
    if (row.powers_off) {
        EXPECT_TRUE(contains(run.log, "Virtual machine exited."));
    }
    if (row.check != nullptr) row.check(row, *run.slot, run);

    // Supervised throughout: the progress is reported in every iteration.
    EXPECT_GE(reported_fractions(run.job.output).size(), static_cast<size_t>(window_of(row)));

    // Refused once, not at every scan; nothing sent that should not be.
    for (const std::string& line : row.logged_once) {
        EXPECT_EQ(occurrences(run.log, line), 1) << line;
    }
    EXPECT_EQ(contains(run.job.output, "trickle_up: "), row.trickle_sent);

    // The cost, against the quiet guest: generous bounds that a loaded machine cannot break.
    const COST& cost = run.cost;
    table()[row.name] = cost;
    ASSERT_GT(cost.iterations, window_of(row) / 2) << "the window was not measured";
    EXPECT_LE(cost.cpu_ns_per_iteration, 3 * quiet.cost.cpu_ns_per_iteration)
        << "own CPU per iteration, against " << quiet.cost.cpu_ns_per_iteration << " ns";
    EXPECT_LE(cost.peak_mb, quiet.cost.peak_mb + row.extra_peak_mb);
    EXPECT_LE(cost.resident_mb, quiet.cost.resident_mb + 4) << "memory came back";
}

std::string case_name(const ::testing::TestParamInfo<GUEST_CASE>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileGuest, ::testing::ValuesIn(cases()), case_name);

}  // namespace
}  // namespace vmsteward::scenarios
