// Many jobs on one host at once: JOBS (default 32) vmsteward jobs in as many slots, each with
// its own client stand-in, all sharing one VirtualBox home, against one job alone, in
// interleaved pairs. Every job must end with status 0 and its files (the guest's result in the
// shared folder, the finish file, the remote-desktop file naming the published port), and the
// home must hold no machine or medium afterwards: a registry update lost between concurrent
// calls would leave one behind or fail a job. It counts the port collisions among the jobs'
// forwarding rules and remote desktops (free ports are chosen by bind-and-close, so two jobs
// may rarely pick the same one) with what each colliding job then did, the most machines
// registered at once and the stand-in's lock waits, and prints the wall time of all the jobs
// against one job alone.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_support.hpp"

using namespace vmsteward;
using namespace vmsteward::bench;
using testing::path_exists;
using testing::read_file;
using testing::write_file;

namespace {

// Slower than the steady-state runs: all the jobs' tool calls share the machine, and each
// job's heartbeat timeout shrinks with the speed-up.
constexpr const char* SCALE_SPEED = "x10";
constexpr double SCALE_SPEED_FACTOR = 10;

const char* const JOB_FILE =
    "<vbox_job>\n"
    "  <os_name>Linux26_64</os_name>\n"
    "  <memory_size_mb>256</memory_size_mb>\n"
    "  <enable_network/>\n"
    "  <enable_shared_directory/>\n"
    "  <enable_remotedesktop/>\n"
    "  <pf_guest_port>80</pf_guest_port>\n"
    "  <minimum_checkpoint_interval>1000000</minimum_checkpoint_interval>\n"
    "</vbox_job>\n";

std::string guest(int job) {
    return "log guest " + std::to_string(job) + " up\nwrite result.txt job " + std::to_string(job) +
           "\nrun 120\npoweroff\n";
}

struct JOB_OUTCOME {
    int job = 0;
    int exit_status = -1;
    bool files_right = false;
    std::string what_is_wrong;
    int web_port = 0;
    int desktop_port = 0;
    std::string log;  // the job's stderr.txt
};

struct SCALE_RUN {
    double wall_seconds = 0;
    std::vector<JOB_OUTCOME> jobs;
    long most_registered = 0;
    long machines_left = 0, media_left = 0;
    long lock_waits = 0;
    double lock_wait_seconds = 0;  // on the stand-in's (sped-up) clock
    bool all_right() const {
        for (const JOB_OUTCOME& job : jobs) {
            if (job.exit_status != 0 || !job.files_right) return false;
        }
        return !jobs.empty() && machines_left == 0 && media_left == 0;
    }
};

int number_after(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    return at == std::string::npos
               ? 0
               : static_cast<int>(std::strtol(text.c_str() + at + marker.size(), nullptr, 10));
}

// The port of the first "<marker>host:port" in the text, 0 when there is none.
int published_port(const std::string& text, const std::string& marker) {
    std::smatch found;
    std::regex address(marker + "[^:\\s]+:([0-9]+)");
    return std::regex_search(text, found, address)
               ? static_cast<int>(std::strtol(found[1].str().c_str(), nullptr, 10))
               : 0;
}

long lines_starting(const std::string& text, const std::string& start) {
    std::istringstream lines(text);
    long count = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(start, 0) == 0) count++;
    }
    return count;
}

JOB_OUTCOME judge(int job, const std::string& slot, const testing::CHILD_RESULT& result) {
    JOB_OUTCOME outcome;
    outcome.job = job;
    outcome.exit_status = result.exit_status;
    outcome.web_port = published_port(result.output, "web_graphics_url: http://");
    outcome.desktop_port = published_port(result.output, "remote_desktop_addr: ");
    outcome.log = read_file(slot + "/stderr.txt");
    std::string desktop_file = read_file(slot + "/vbox_remote_desktop.xml");
    if (!path_exists(slot + "/fento_finish_called")) {
        outcome.what_is_wrong = "no finish file";
    } else if (read_file(slot + "/shared/result.txt") != "job " + std::to_string(job) + "\n") {
        outcome.what_is_wrong = "the guest's result is missing or wrong";
    } else if (outcome.log.find(" Virtual machine exited.\n") == std::string::npos) {
        outcome.what_is_wrong = "the log does not say the machine exited";
    } else if (outcome.web_port == 0 || outcome.desktop_port == 0) {
        outcome.what_is_wrong = "an address was not published";
    } else if (number_after(desktop_file, "<host_port>") != outcome.desktop_port) {
        outcome.what_is_wrong = "the remote-desktop file names another port";
    } else {
        outcome.files_right = true;
    }
    if (result.exit_status != 0 && outcome.what_is_wrong.empty()) {
        outcome.what_is_wrong = "exit status " + std::to_string(result.exit_status);
    }
    return outcome;
}

SCALE_RUN run_jobs(int count) {
    BENCH_SITE site(SCALE_SPEED, "vmsteward-scale");
    write_file(site.home + "/seed", "extpack\n");
    std::vector<std::string> slots;
    for (int job = 0; job < count; job++) {
        std::string slot = site.root / ("slot" + std::to_string(job));
        std::filesystem::create_directories(slot + "/shared");
        write_file(slot + "/vbox_job.xml", JOB_FILE);
        write_file(slot + "/vm_image.vdi", guest(job));
        slots.push_back(slot);
    }
    testing::CHILD_OPTIONS options;
    options.environment = site.environment;
    options.deadline_seconds = 900;

    SCALE_RUN run;
    double start = testing::real_seconds();
    std::vector<std::unique_ptr<BACKGROUND_CHILD>> clients;
    clients.reserve(static_cast<size_t>(std::max(count, 0)));
    for (int job = 0; job < count; job++) {
        clients.push_back(std::make_unique<BACKGROUND_CHILD>(
            std::vector<std::string>{FENTO_CLIENT, "--slot-dir", slots[job], "--slot",
                                     std::to_string(job), "--result-name",
                                     "scale_job_" + std::to_string(job), "--checkpoint-period",
                                     "1000000", VMSTEWARD},
            options));
    }
    for (bool running = true; running;) {
        usleep(50000);
        run.most_registered =
            std::max(run.most_registered,
                     lines_starting(read_file(site.home + "/VirtualBox.registry"), "machine "));
        running = false;
        for (const auto& client : clients) running = running || !client->ended();
    }
    run.wall_seconds = testing::real_seconds() - start;

    for (int job = 0; job < count; job++) {
        run.jobs.push_back(judge(job, slots[job], clients[job]->wait()));
    }
    std::string registry = read_file(site.home + "/VirtualBox.registry");
    run.machines_left = lines_starting(registry, "machine ");
    run.media_left = lines_starting(registry, "medium ");
    std::istringstream waits(read_file(site.home + "/lock_waits"));
    for (double seconds; waits >> seconds;) {
        run.lock_waits++;
        run.lock_wait_seconds += seconds;
    }
    return run;
}

// Ports published by more than one job, each with the jobs that published it.
std::map<int, std::vector<int>> port_collisions(const SCALE_RUN& run) {
    std::map<int, std::vector<int>> users;
    for (const JOB_OUTCOME& job : run.jobs) {
        if (job.web_port != 0) users[job.web_port].push_back(job.job);
        if (job.desktop_port != 0) users[job.desktop_port].push_back(job.job);
    }
    std::map<int, std::vector<int>> collisions;
    for (const auto& [port, jobs] : users) {
        if (jobs.size() > 1) collisions[port] = jobs;
    }
    return collisions;
}

// The log lines of a job that say something went wrong.
std::string troubles(const std::string& log) {
    std::istringstream lines(log);
    std::string found;
    for (std::string line; std::getline(lines, line);) {
        if (line.find("ERROR") != std::string::npos || line.find("WARNING") != std::string::npos ||
            line.find("failed") != std::string::npos) {
            found += "        " + line + "\n";
        }
    }
    return found.empty() ? "        (no error or warning in its log)\n" : found;
}

void report(const char* what, const SCALE_RUN& run) {
    int right = 0;
    for (const JOB_OUTCOME& job : run.jobs) right += job.exit_status == 0 && job.files_right;
    std::printf(
        "  %s: %.1f s wall, %d of %zu jobs right, at most %ld machines registered at "
        "once, %ld machines and %ld media left, %ld lock waits of the stand-in (%.1f s in all, "
        "%.3f s each on average, in real time)\n",
        what, run.wall_seconds, right, run.jobs.size(), run.most_registered, run.machines_left,
        run.media_left, run.lock_waits, run.lock_wait_seconds / SCALE_SPEED_FACTOR,
        run.lock_waits > 0
            ? run.lock_wait_seconds / SCALE_SPEED_FACTOR / static_cast<double>(run.lock_waits)
            : 0.0);
    for (const JOB_OUTCOME& job : run.jobs) {
        if (job.exit_status == 0 && job.files_right) continue;
        std::printf("    job %d: exit status %d, %s\n%s", job.job, job.exit_status,
                    job.what_is_wrong.c_str(), troubles(job.log).c_str());
    }
    for (const auto& [port, jobs] : port_collisions(run)) {
        std::printf("    port %d chosen by jobs", port);
        for (int job : jobs) std::printf(" %d", job);
        std::printf(":\n");
        for (int job : jobs) {
            std::printf("      job %d: exit status %d%s\n%s", job, run.jobs[job].exit_status,
                        run.jobs[job].files_right ? ", its files right" : "",
                        troubles(run.jobs[job].log).c_str());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? static_cast<int>(std::strtol(argv[1], nullptr, 10)) : 32;
    const int pairs = pair_count();
    RATIOS ratios;
    bool all_right = true;
    long collisions = 0;
    for (int pair = 1; pair <= pairs; pair++) {
        SCALE_RUN many, alone;
        if (a_side_first(pair)) many = run_jobs(count);
        alone = run_jobs(1);
        if (!a_side_first(pair)) many = run_jobs(count);
        std::printf("pair %d: %d jobs at once %.1f s, one job alone %.1f s: %.2f\n", pair, count,
                    many.wall_seconds, alone.wall_seconds, many.wall_seconds / alone.wall_seconds);
        report("at once", many);
        report("alone  ", alone);
        std::fflush(stdout);
        all_right = all_right && many.all_right() && alone.all_right();
        collisions += static_cast<long>(port_collisions(many).size());
        ratios.add(many.wall_seconds / alone.wall_seconds);
    }
    std::printf("%s; %ld port collisions in %d runs of %d jobs\n",
                all_right ? "every job ended right" : "SOME JOBS DID NOT END RIGHT", collisions,
                pairs, count);
    // No target: the jobs share the machine's cores and the home's lock.
    std::printf(
        "ratio %d jobs at once / one job alone, wall time: %.2f (median of %zu pairs, "
        "spread %.2f .. %.2f)\n",
        count, ratios.median(), ratios.values.size(), ratios.lowest(), ratios.highest());
    return all_right ? 0 : 1;
}
