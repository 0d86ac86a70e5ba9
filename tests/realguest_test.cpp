// Whole jobs on a real guest: the VBoxManage stand-in boots the test guest image
// (tools/guest_image) under QEMU, and the real vmsteward runs the job through the client
// stand-in. vmsteward's clock runs five times faster under libfaketime; the guest and QEMU run
// in real time. Skipped, and said so, where QEMU or the built image is missing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
    const char* path = std::getenv("PATH");
    std::string directories = path ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= directories.size();) {
        size_t end = directories.find(':', start);
        if (end == std::string::npos) end = directories.size();
        std::string program = directories.substr(start, end - start) + "/qemu-system-x86_64";
        if (access(program.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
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

// What the test sees while the job runs, in real seconds since the start.
struct OBSERVER {
    double start = testing::real_seconds();
    std::atomic<double> suspended{-1}, resumed{-1};
    std::atomic<int> web_port{0};
    std::atomic<bool> done{false};
    std::mutex lock;
    std::vector<std::pair<double, int>> counter;  // the guest's own count of its seconds
    std::string page;
};

void watch_client(const std::string& output, pid_t, void* context) {
    auto* seen = static_cast<OBSERVER*>(context);
    double now = testing::real_seconds() - seen->start;
    if (seen->suspended < 0 && output.find("sent: <suspend/>") != std::string::npos)
        seen->suspended = now;
    if (seen->resumed < 0 && output.find("sent: <resume/>") != std::string::npos)
        seen->resumed = now;
    const std::string url = "web_graphics_url: http://";
    size_t at = output.find(url);
    if (seen->web_port == 0 && at != std::string::npos) {
        size_t colon = output.find(':', at + url.size());
        if (colon != std::string::npos) seen->web_port = std::atoi(output.c_str() + colon + 1);
    }
}

// Samples the guest's counter and, once the guest counts (so it serves its page), fetches the
// published page.
void observe_guest(const SLOT& slot, OBSERVER& seen) {
    while (!seen.done) {
        std::string count = slot.read("shared/counter");
        double now = testing::real_seconds() - seen.start;
        std::lock_guard<std::mutex> hold(seen.lock);
        if (!count.empty()) seen.counter.emplace_back(now, std::atoi(count.c_str()));
        if (!count.empty() && seen.page.empty() && seen.web_port > 0)
            seen.page = http_get(seen.web_port);
        usleep(250000);
    }
}

TEST(RealGuest, FloppySharedFolderProgressTrickleWebPageAndSuspend) {
    if (!qemu_installed()) GTEST_SKIP() << "qemu-system-x86_64 is not installed";
    std::string image = testing::read_file(guest_image());
    if (image.empty())
        GTEST_SKIP() << "no guest image at " << guest_image()
                     << " (tools/guest_image/build-guest-image builds it)";
    SLOT slot;
    slot.write("vm_image.vdi", image);
    slot.write("guest_job",
               "seconds 40\ncontext context.txt\nprogress progress\ntrickle guest_trickle 10\n");
    slot.job_file(R"(<vbox_job>
  <os_name>Linux26_64</os_name>
  <memory_size_mb>256</memory_size_mb>
  <enable_shared_directory/>
  <enable_floppyio/>
  <enable_network/>
  <pf_guest_port>80</pf_guest_port>
  <copy_to_shared>guest_job</copy_to_shared>
  <fraction_done_filename>shared/progress</fraction_done_filename>
  <trickle_trigger_file>guest_trickle</trickle_trigger_file>
</vbox_job>
)");
    OBSERVER seen;
    std::thread observer(observe_guest, std::cref(slot), std::ref(seen));
    // At five times speed: suspended from 40 s to 50 s of real time, while the guest counts.
    JOB_RUN run = slot.run_client({"--at", "200:suspend", "--at", "250:resume"}, {}, "x5", 240,
                                  watch_client, &seen);
    seen.done = true;
    observer.join();
    std::string log = slot.log();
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

    // The guest's count stood still while the job was suspended, and went on afterwards.
    ASSERT_GT(seen.suspended, 0) << run.output;
    ASSERT_GT(seen.resumed, seen.suspended) << run.output;
    int frozen = -1, last = -1;
    for (auto [at, count] : seen.counter) {
        if (at > seen.suspended + 3 && at < seen.resumed - 0.5) {
            if (frozen < 0) frozen = count;
            EXPECT_EQ(count, frozen) << "the guest counted while paused, at " << at << " s";
        }
        last = count;
    }
    EXPECT_GT(frozen, 0) << "no count seen while paused";
    EXPECT_EQ(last, 40);
    EXPECT_EQ(slot.registered_vms(), "");
}

}  // namespace
}  // namespace vmsteward::scenarios
