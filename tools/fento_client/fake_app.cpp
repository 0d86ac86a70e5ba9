// A tiny application for the stand-in's tests: it attaches to the block named in
// init_data.xml, answers every heartbeat with a status report, obeys quit and abort, and logs
// what it saw to fake_app_log.txt in its working directory.
//
//   fake_app [--finish-after N] [--temporary-exit-once DELAY] [--trickle]
//            [--publish URL ADDRESS] [--ignore-quit] [--give-up SECONDS] [--log-lines N]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/clock.hpp"
#include "runtime/client_shm.hpp"

namespace {

using vmsteward::SHARED_SEGMENT;

// With these defaults the program publishes nothing and never finishes by itself: it ends on quit
// or abort, or with status 3 once give_up seconds have passed.
struct FAKE_APP_OPTIONS {
    int finish_after = 0;  // heartbeats; 0: never finish by itself
    // -1 means no such request. 0 is a real delay, because main() tests for >= 0.
    int temporary_exit_delay = -1;
    bool trickle = false;
    std::string url;
    std::string address;
    bool ignore_quit = false;
    double give_up = 30;  // so a broken test cannot hang
    long log_lines = 0;   // numbered lines written to stderr at once, just before it leaves
};

// main() opens it for appending before anything logs, so all runs in one slot add to the same
// file.
FILE* app_log = nullptr;

// Newlines become '|' so that each record stays on one line and can be matched as "kind text". The
// flush after each record keeps the log complete when the process is killed by a signal.
void log_line(const char* kind, const std::string& text) {
    std::string flat;
    for (char c : text) flat += c == '\n' ? '|' : c;
    fprintf(app_log, "%s %s\n", kind, flat.c_str());
    fflush(app_log);
}

// A missing file reads as an empty string, which run_number() relies on for the first run.
std::string read_file(const char* path) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

void write_file(const char* path, const std::string& content) {
    FILE* file = fopen(path, "w");
    if (file == nullptr) return;
    fputs(content.c_str(), file);
    fclose(file);
}

// The count is kept in a file because each run is a new process. No file counts as 0, so the first
// run is number 1; deleting the file starts the count again.
int run_number() {
    int runs =
        static_cast<int>(std::strtol(read_file("fake_app_runs.txt").c_str(), nullptr, 10)) + 1;
    write_file("fake_app_runs.txt", std::to_string(runs) + "\n");
    return runs;
}

// Returns null when init_data.xml has no key or when attaching fails, and main() then leaves with
// 65. The key is logged before the attempt, so the log shows it even if attaching fails.
SHARED_SEGMENT* attach() {
    std::string init_data = read_file("init_data.xml");
    size_t at = init_data.find("<shm_key>");
    if (at == std::string::npos) return nullptr;
    // strtol stops at the '<' of the closing tag: "<shm_key>-1</shm_key>" gives -1.
    int key =
        static_cast<int>(std::strtol(init_data.c_str() + at + strlen("<shm_key>"), nullptr, 10));
    log_line("attach", "shm_key=" + std::to_string(key));
    vmsteward::CLIENT_SHM shm;
    int result = key == vmsteward::MAPPED_FILE_SHM_KEY
                     ? vmsteward::map_shared_file(vmsteward::MAPPED_FILE_NAME, shm)
                     : vmsteward::attach_shmem(key, shm);
    return result == 0 ? shm.segment : nullptr;
}

// A copy of the --log-lines option, since leave() is given only the status and the reason.
long lines_before_leaving = 0;

// The numbered lines go out first, so the "leaving" line is the last one in stderr and shows a
// reader that it has seen everything before it.
[[noreturn]] void leave(int status, const char* why) {
    for (long line = 1; line <= lines_before_leaving; ++line) {
        fprintf(stderr, "fake app: line %ld of %ld\n", line, lines_before_leaving);
    }
    log_line("exit", std::to_string(status) + " " + why);
    fprintf(stderr, "fake app: leaving with %d (%s)\n", status, why);
    exit(status);
}

// Reports the heartbeat count as CPU time. With finish_after 4, the first heartbeat gives 1/4 =
// 0.25; without a finish the fraction stays 0, which also avoids dividing by zero.
void send_status(SHARED_SEGMENT* shared, int heartbeats, const FAKE_APP_OPTIONS& options) {
    char message[512];
    double fraction = options.finish_after > 0 ? double(heartbeats) / options.finish_after : 0;
    snprintf(message, sizeof message, vmsteward::STATUS_TIMES_FORMAT, double(heartbeats), 0.0,
             fraction);
    char other[64];
    snprintf(other, sizeof other, vmsteward::STATUS_OTHER_PID_FORMAT, int(getpid()));
    shared->status.send((std::string(message) + other).c_str());
}

// An option without its value matches no branch and ends in the last else, so it is refused like
// an unknown word.
bool parse_options(int argc, char** argv, FAKE_APP_OPTIONS& options) {
    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        bool has_next = i + 1 < argc;
        if (word == "--finish-after" && has_next) {
            options.finish_after = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (word == "--temporary-exit-once" && has_next) {
            options.temporary_exit_delay = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        } else if (word == "--trickle") {
            options.trickle = true;
        } else if (word == "--publish" && i + 2 < argc) {
            options.url = argv[++i];
            options.address = argv[++i];
        } else if (word == "--ignore-quit") {
            options.ignore_quit = true;
        } else if (word == "--give-up" && has_next) {
            options.give_up = std::strtod(argv[++i], nullptr);
        } else if (word == "--log-lines" && has_next) {
            options.log_lines = std::strtol(argv[++i], nullptr, 10);
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    FAKE_APP_OPTIONS options;
    app_log = fopen("fake_app_log.txt", "a");
    // Plain return, not leave(): leave() logs through app_log, which may be null here.
    if (app_log == nullptr || !parse_options(argc, argv, options)) return 64;
    lines_before_leaving = options.log_lines;
    int run = run_number();
    char cwd[4096];
    log_line("start", "run=" + std::to_string(run) + " pid=" + std::to_string(getpid()) +
                          " cwd=" + (getcwd(cwd, sizeof cwd) ? cwd : "?"));
    fprintf(stderr, "fake app: run %d\n", run);
    SHARED_SEGMENT* shared = attach();
    if (shared == nullptr) leave(65, "no shared block");
    // Only run 1 asks for the restart. Run 2 reads a higher count and goes on to the loop, so the
    // same command line serves both runs.
    if (run == 1 && options.temporary_exit_delay >= 0) {
        write_file("fento_temporary_exit", std::to_string(options.temporary_exit_delay) +
                                               "\nfake app asks for a restart\n");
        leave(0, "temporary exit");
    }
    // The file must exist before the loop sends the notice that points the client to it.
    if (options.trickle) {
        write_file("trickle_up.xml", "<variety>fake</variety>\nrun " + std::to_string(run));
    }
    bool trickle_pending = options.trickle;
    bool url_pending = !options.url.empty();
    bool address_pending = !options.address.empty();
    int heartbeats = 0;
    double started = vmsteward::wall_clock_seconds();
    char text[vmsteward::MESSAGE_CHANNEL_SIZE];
    while (vmsteward::wall_clock_seconds() - started < options.give_up) {
        if (trickle_pending && shared->trickle_up.send(vmsteward::TRICKLE_UP_NOTICE)) {
            trickle_pending = false;
        }
        // Both addresses use the one graphics_addr channel, so a message waits until the one
        // before it has been taken. A failed send leaves its flag set for the next pass.
        if (url_pending && !shared->graphics_addr.has_message()) {
            std::string message = "<web_graphics_url>" + options.url + "</web_graphics_url>";
            url_pending = !shared->graphics_addr.send(message.c_str());
        } else if (address_pending && !shared->graphics_addr.has_message()) {
            std::string message =
                "<remote_desktop_addr>" + options.address + "</remote_desktop_addr>";
            address_pending = !shared->graphics_addr.send(message.c_str());
        }
        if (shared->heartbeat.receive(text)) {
            log_line("heartbeat", text);
            // A message without the tag is logged and answered too, but does not bring the finish
            // nearer.
            if (strstr(text, vmsteward::HEARTBEAT_TAG) != nullptr) ++heartbeats;
            send_status(shared, heartbeats, options);
        }
        if (shared->control.receive(text)) {
            log_line("control", text);
            if (strstr(text, vmsteward::CONTROL_ABORT) != nullptr) leave(194, "abort");
            // With --ignore-quit the message is still logged above, so a test can see that it
            // arrived.
            if (strstr(text, vmsteward::CONTROL_QUIT) != nullptr && !options.ignore_quit) {
                write_file("fento_temporary_exit", "86400\n");
                leave(0, "quit");
            }
        }
        // Checked after the status was sent: with finish_after 2, the second heartbeat is answered
        // with fraction 1 before the program leaves.
        if (options.finish_after > 0 && heartbeats >= options.finish_after) {
            write_file("fento_finish_called", "");
            leave(0, "finished");
        }
        vmsteward::sleep_seconds(0.05);
    }
    leave(3, "gave up");
}
