// Whole jobs on a real guest: the VBoxManage stand-in boots the test guest image
// (tools/guest_image) under QEMU, and the real vmsteward runs the job through the client
// stand-in. vmsteward's clock runs ten times faster under libfaketime; the guest and QEMU run
// in real time. Skipped, and said so, where QEMU or the built image is missing.
#include <gtest/gtest.h>

#include <iostream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/slot.hpp"

namespace vmsteward::scenarios {
namespace {

std::string guest_image() {
    const char* chosen = std::getenv("VMSTEWARD_GUEST_IMAGE");
    return chosen && *chosen ? chosen : VMSTEWARD_GUEST_IMAGE;
}

bool qemu_installed() {
    return !program_on_path("qemu-system-x86_64").empty();
}

// One HTTP GET of "/" on 127.0.0.1:`port`; the whole answer, or empty.
std::string http_get(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    if (connect(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0) {
        const std::string request = "GET / HTTP/1.0\r\nHost: localhost\r\n\r\n";
        if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0)
                answer.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    return answer;
}

// One reading of the guest's own count of its seconds, with what the machine had done by then.
struct COUNT {
    double at = 0;  // real seconds since the start
    int count = 0;
    // Read just before the count: how many pauses had taken effect, at least (the machine's
    // log states each one once it holds). Read just after: how many resumes had been asked
    // for, at most as many as had taken effect. With more pauses than resumes, the count was
    // read while the machine was paused: in its pause number `paused`.
    int paused = 0, resumes = 0;
    bool while_paused() const { return paused > resumes; }
};

// What the test sees while the job runs, in real seconds since the start.
struct OBSERVER {
    double start = testing::real_seconds();
    std::atomic<double> suspended{-1}, resumed{-1}, restarted{-1};
    std::atomic<int> web_port{0};
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<COUNT> counter;
    std::string page;
};

void watch_client(const std::string& output, pid_t, void* context) {
    auto* seen = static_cast<OBSERVER*>(context);
    double now = testing::real_seconds() - seen->start;
    if (seen->suspended < 0 && output.find("sent: <suspend/>") != std::string::npos)
        seen->suspended = now;
    if (seen->resumed < 0 && output.find("sent: <resume/>") != std::string::npos)
        seen->resumed = now;
    if (seen->restarted < 0 && output.find("start: run 2") != std::string::npos)
        seen->restarted = now;
    const std::string url = "web_graphics_url: http://";
    size_t at = output.find(url);
    if (seen->web_port == 0 && at != std::string::npos) {
        size_t colon = output.find(':', at + url.size());
        if (colon != std::string::npos)
            seen->web_port = static_cast<int>(std::strtol(output.c_str() + colon + 1, nullptr, 10));
    }
}

// The pauses the machine's own log (in its folder in the slot) states as done; 0 before it
// exists. Where a restarted machine's log begins again, its pauses fall behind the resumes
// asked for before, and no reading after the restart counts as paused.
int pauses_done(const SLOT& slot) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(slot.path(), error)) {
        std::string log = testing::read_file(entry.path().string() + "/Logs/VBox.log");
        if (log.empty()) continue;
        int pauses = 0;
        for (size_t at = 0;
             (at = log.find("Machine state changed to 'Paused'", at)) != std::string::npos; ++at) {
            pauses++;
        }
        return pauses;
    }
    return 0;
}

// True once the machine was asked for a snapshot after a resume.
bool snapshot_after_resume(const std::vector<CALL>& calls) {
    bool resumed = false;
    for (const CALL& call : calls) {
        if (std::find(call.begin(), call.end(), "resume") != call.end()) resumed = true;
        if (resumed && call.size() > 3 && call[1] == "snapshot" && call[3] == "take") return true;
    }
    return false;
}

// Readings in the suspension's pause the test takes before it lets the client resume.
constexpr int READINGS_IN_PAUSE = 8;

// Samples the guest's counter four times a second, whatever else waits on the guest. The
// client resumes the job once this has read the count in the pause for a while (the file
// "seen_paused"), and restarts it once a checkpoint followed the resume (the file
// "seen_checkpoint"): however late a loaded machine takes either step, it is seen.
void observe_guest(const SLOT& slot, OBSERVER& seen) {
    int in_pause = 0;
    bool checkpoint_told = false;
    while (!seen.done) {
        int paused = pauses_done(slot);
        std::string count = slot.read("shared/counter");
        std::vector<CALL> calls = slot.calls();
        int resumes = count_calls(calls, {"resume"});
        double now = testing::real_seconds() - seen.start;
        if (!count.empty()) {
            COUNT reading{now, static_cast<int>(std::strtol(count.c_str(), nullptr, 10)), paused,
                          resumes};
            if (seen.suspended >= 0 && reading.while_paused() && ++in_pause == READINGS_IN_PAUSE)
                slot.write("seen_paused", "");
            std::lock_guard<std::mutex> hold(seen.lock);
            seen.counter.push_back(reading);
        }
        if (!checkpoint_told && resumes > 0 && snapshot_after_resume(calls)) {
            slot.write("seen_checkpoint", "");
            checkpoint_told = true;
        }
        usleep(250000);
    }
}

// Once the guest counts (so it serves its page), fetches the published page. On its own
// thread: a paused guest leaves the fetch waiting for its answer for seconds.
void fetch_page(OBSERVER& seen) {
    while (!seen.done) {
        bool counting = false;
        {
            std::lock_guard<std::mutex> hold(seen.lock);
            counting = !seen.counter.empty();
        }
        if (counting && seen.web_port > 0) {
            std::string page = http_get(seen.web_port);
            std::lock_guard<std::mutex> hold(seen.lock);
            seen.page = page;
            if (!page.empty()) return;
        }
        usleep(250000);
    }
}

// One job through everything a real guest must bear: the floppy context, the shared folder,
// progress, a trickle-up, the published page, a suspend, checkpoints, a quit and the client's
// restart, which continues the guest from the checkpoint instead of booting it again.
const bool REAL_GUEST_CLOCK = declare_job_clock("RealGuest", "*", JOB_CLOCK::libfaketime);

TEST(RealGuest, WholeJobWithSuspendCheckpointAndRestart) {
    if (!qemu_installed()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    std::string image = testing::read_file(guest_image());
    if (image.empty())
        GTEST_SKIP() << "no guest image at " << guest_image()
                     << " (tools/guest_image/build-guest-image builds it)";
    SLOT slot;
    slot.write("vm_image.vdi", image);
    slot.write("guest_job",
               "seconds 70\ncontext context.txt\nprogress progress\ntrickle guest_trickle 10\n");
    slot.job_file(R"(<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_network/>
  <pf_guest_port>80</pf_guest_port>
  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>
  <copy_to_shared>guest_job</copy_to_shared>
  <fraction_done_filename>shared/progress</fraction_done_filename>
  <trickle_trigger_file>guest_trickle</trickle_trigger_file>
</vbox_job>
)");
    OBSERVER seen;
    std::thread observer(observe_guest, std::cref(slot), std::ref(seen));
    std::thread fetcher(fetch_page, std::ref(seen));
    // At ten times speed: suspended from 35 s of real time, and not before the guest's
    // trickle-up at its tenth second (a loaded machine boots it late), so that it counts;
    // resumed from 45 s, once the test has read the count in the pause; a checkpoint every 6 s
    // after the first, which waits up to a minute (the run's random offset); a quit and
    // restart from 72 s, once a checkpoint followed the resume.
    JOB_RUN run =
        slot.run_client({"--checkpoint-period", "60", "--at", "350:suspend", "--after-trickle",
                         "guest_trickle", "--at", "450:resume", "--after-file", "seen_paused",
                         "--at", "720:restart", "--after-file", "seen_checkpoint"},
                        {}, "x10", 480, watch_client, &seen);
    seen.done = true;
    observer.join();
    fetcher.join();
    std::string log = slot.log();
    // The QEMU engine's own output and saved states, for a failure's report.
    testing::CHILD_OPTIONS options;
    std::string engine =
        testing::run_child(
            {"/bin/sh", "-c", "ls -l \"$0\"/run/qemu/*; cat \"$0\"/run/qemu/*/qemu.log",
             slot.vbox_home()},
            options)
            .output;
    SCOPED_TRACE("QEMU engine: " + engine);
    ASSERT_FALSE(run.timed_out) << run.output << log;
    EXPECT_EQ(run.exit_status, 0) << run.output << log;

    // The floppy channel's context reached the guest kernel and came back through 9p.
    EXPECT_EQ(slot.read("shared/context.txt"), slot.read("init_data.xml"));
    EXPECT_NE(run.output.find("trickle_up: variety=guest_trickle message=<guest_second>10"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("fraction_done=1.000000e+00"), std::string::npos) << run.output;
    EXPECT_NE(seen.page.find("vmsteward test guest"), std::string::npos)
        << "page through the published port " << seen.web_port << ": " << seen.page;

    // Every reading, for a failure's report: real time, count, pauses done and resumes asked.
    std::string readings = "suspend sent at " + std::to_string(seen.suspended) + " s, resume at " +
                           std::to_string(seen.resumed) + " s, restart at " +
                           std::to_string(seen.restarted) +
                           " s; readings (s count paused resumes):";
    for (const COUNT& reading : seen.counter) {
        readings += "\n  " + std::to_string(reading.at) + " " + std::to_string(reading.count) +
                    " " + std::to_string(reading.paused) + " " + std::to_string(reading.resumes) +
                    (reading.while_paused() ? " paused" : "");
    }
    SCOPED_TRACE(readings);
    // The guest's count stood still while the job was suspended, and went on afterwards. The
    // suspension's pause is the first that took effect after the client asked for it (on a
    // loaded machine seconds later); a write the guest had under way then may still land, so
    // the readings in it show one count or, once, the next.
    ASSERT_GT(seen.suspended, 0) << run.output;
    ASSERT_GT(seen.resumed, seen.suspended) << run.output;
    ASSERT_FALSE(seen.counter.empty()) << run.output;
    EXPECT_LT(seen.counter[0].at, seen.suspended)
        << "the client suspended before the guest counted";
    int first_paused = -1, frozen = -1, last = -1, before_restart = -1, suspension = -1;
    for (const COUNT& reading : seen.counter) {
        if (suspension < 0 && reading.at > seen.suspended && reading.while_paused())
            suspension = reading.paused;
        if (suspension >= 0 && reading.while_paused() && reading.paused == suspension) {
            if (first_paused < 0) first_paused = reading.count;
            EXPECT_TRUE(reading.count == first_paused || reading.count == first_paused + 1)
                << "the guest counted while paused, at " << reading.at << " s";
            frozen = reading.count;
        }
        if (seen.restarted < 0 || reading.at < seen.restarted) before_restart = reading.count;
        last = reading.count;
    }
    EXPECT_GT(frozen, 0) << "no count seen while paused";
    EXPECT_EQ(last, 70) << run.output << log;

    // The restarted job restored the checkpoint: the count went on from there, the guest did
    // not boot again (it would have counted from 1).
    ASSERT_GT(seen.restarted, seen.resumed) << run.output;
    EXPECT_NE(log.find("Restore completed.\n"), std::string::npos) << log;
    int restores = 0;
    for (const CALL& call : slot.calls()) {
        restores += call.size() > 3 && call[1] == "snapshot" && call[3] == "restorecurrent";
    }
    EXPECT_GE(restores, 1) << run.output;
    int lowest = 1000;
    for (const COUNT& reading : seen.counter) {
        if (reading.at > seen.restarted) lowest = std::min(lowest, reading.count);
    }
    // A count of 1 would be a new boot; the last checkpoint came after the pause.
    EXPECT_GT(lowest, std::max(frozen, 1))
        << "the guest counted again from an earlier point after the restart (it had reached "
        << before_restart << ")\n"
        << run.output << log;
    EXPECT_EQ(slot.registered_vms(), "");
}

}  // namespace
}  // namespace vmsteward::scenarios
