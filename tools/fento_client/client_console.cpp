/*
 * Prints timestamped event lines, keeps one replaceable status line below them on a terminal, and
 * reads single keys without waiting. Terminal features stay off until open_terminal finds them
 * usable, and restore must follow to give back the saved keyboard settings.
 */
#include "tools/fento_client/client_console.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace vmsteward {

void CLIENT_CONSOLE::open_terminal() {
    live_line_ = isatty(STDOUT_FILENO) == 1;
    if (isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &saved_) == 0) {
        struct termios raw = saved_;
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        // With both zero, read returns at once even when no byte is waiting.
        raw.c_cc[VMIN] = 0;
        raw.c_cc[VTIME] = 0;
        keyboard_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
}

void CLIENT_CONSOLE::restore() {
    clear_live();
    live_line_ = false;
    if (keyboard_) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
        keyboard_ = false;
    }
}

void CLIENT_CONSOLE::clear_live() {
    if (!live_shown_) return;
    fputs("\r\033[K", stdout);
    live_shown_ = false;
}

void CLIENT_CONSOLE::event(double now, const std::string& kind, const std::string& details) {
    // The status line is erased first so the event starts in column one; the next live call draws
    // it again.
    clear_live();
    printf("[%9.1f] %s: %s\n", now - start_, kind.c_str(), details.c_str());
    fflush(stdout);
    if (listener_) listener_(now, kind, details);
}

void CLIENT_CONSOLE::live(const std::string& text) {
    if (!live_line_ || (live_shown_ && text == live_text_)) return;
    clear_live();
    live_text_ = text;
    fputs(text.c_str(), stdout);
    fflush(stdout);
    live_shown_ = true;
}

int CLIENT_CONSOLE::read_key() {
    if (!keyboard_) return -1;
    struct pollfd input = {STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, 0) <= 0 || (input.revents & POLLIN) == 0) return -1;
    // Unsigned, so byte 0xFF comes back as 255 and not as the -1 for no key.
    unsigned char key = 0;
    ssize_t n = read(STDIN_FILENO, &key, 1);
    return n == 1 ? key : -1;
}

// Hours are not wrapped into days: 3725.9 gives 1:02:05 and 90000 gives 25:00:00.
std::string clock_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    long long whole = static_cast<long long>(seconds);
    char buffer[48];
    snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60,
             whole % 60);
    return buffer;
}

}  // namespace vmsteward
