/*
 * Reads the clocks, formats times and durations as text, and looks up processes through /proc.
 * now_seconds follows a preloaded fake clock while shared_seconds asks the kernel directly, and
 * clock_rate gives the factor between the two. The functions share no state, so they can be called
 * in any order.
 */
#include "tools/vboxmanage/host.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

double now_seconds() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

double shared_seconds() {
    timespec now{};
    syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double clock_rate() {
    const char* fake = std::getenv("FAKETIME");
    const char* times = fake != nullptr ? std::strchr(fake, 'x') : nullptr;
    double rate = times != nullptr ? std::strtod(times + 1, nullptr) : 1.0;
    // Text after the 'x' that is no number parses as 0 and becomes 1 here, so a caller may divide
    // by the rate.
    return rate > 0 ? rate : 1.0;
}

void sleep_for(double seconds) {
    if (seconds <= 0) return;
    timespec wanted;
    wanted.tv_sec = static_cast<time_t>(seconds);
    wanted.tv_nsec = static_cast<long>((seconds - static_cast<double>(wanted.tv_sec)) * 1e9);
    timespec left;
    while (nanosleep(&wanted, &left) != 0 && errno == EINTR) wanted = left;
}

namespace {

std::string utc_text(double seconds, const char* tail) {
    time_t whole = static_cast<time_t>(seconds);
    long nanos = static_cast<long>((seconds - static_cast<double>(whole)) * 1e9);
    // The cast above cuts toward zero, so a time before 1970 leaves a negative remainder.
    if (nanos < 0) nanos = 0;
    tm parts;
    gmtime_r(&whole, &parts);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &parts);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%09ld%s", date, nanos, tail);
    return out;
}

}  // namespace

std::string state_time_text(double seconds) {
    return utc_text(seconds, "");
}
std::string iso_time_text(double seconds) {
    return utc_text(seconds, "Z");
}

std::string elapsed_text(double seconds) {
    if (seconds < 0) seconds = 0;
    long long micros = static_cast<long long>(seconds * 1e6);
    long long whole = micros / 1000000;
    char out[48];
    // 3725.5 seconds give "01:02:05.500000"; from 100 hours on, the hour field grows wider.
    std::snprintf(out, sizeof out, "%02lld:%02lld:%02lld.%06lld", whole / 3600, whole / 60 % 60,
                  whole % 60, micros % 1000000);
    return out;
}

bool process_alive(int pid) {
    if (pid <= 0) return false;
    // Signal 0 delivers nothing and just tests the id. EPERM still means the process exists, so
    // the check goes on.
    if (kill(pid, 0) != 0 && errno == ESRCH) return false;
    std::string stat;
    if (!read_file("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
    // The command name may itself hold spaces or ')', so the state letter is counted from the last
    // ')': "7 (a b) S 1" gives 'S'.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
           stat[paren + 2] != 'X';
}

std::string executable_directory() {
    char buffer[4096];
    // readlink adds no terminating zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    buffer[n] = '\0';
    return parent_directory(buffer);
}

}  // namespace vmsteward::standin
