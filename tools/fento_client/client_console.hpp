// What the stand-in shows: one line per event on standard output, each "[SECONDS] KIND: ...",
// so a run can be grepped; on a terminal also one live line kept at the bottom; and the
// keyboard, read key by key when standard input is a terminal.
#pragma once

#include <termios.h>

#include <functional>
#include <string>

namespace vmsteward {

class CLIENT_CONSOLE {
  public:
    // `start` is the wall-clock time that event lines count from.
    explicit CLIENT_CONSOLE(double start) : start_(start) {}
    CLIENT_CONSOLE(const CLIENT_CONSOLE&) = delete;
    CLIENT_CONSOLE& operator=(const CLIENT_CONSOLE&) = delete;
    ~CLIENT_CONSOLE() { restore(); }

    // Turns on the live line when standard output is a terminal, and key-by-key reading
    // (no echo, no line editing; Ctrl-C still signals) when standard input is one.
    void open_terminal();
    // Puts the terminal back as it was and ends the live line. Safe to call twice.
    void restore();

    bool has_keyboard() const { return keyboard_; }

    // One event line; the live line, if any, is drawn again below it on the next update.
    void event(double now, const std::string& kind, const std::string& details);
    // Also hands every event line to `listener` (the session's record), after printing it.
    void listen(std::function<void(double, const std::string&, const std::string&)> listener) {
        listener_ = std::move(listener);
    }
    // Replaces the live line (ignored when standard output is not a terminal).
    void live(const std::string& text);
    // The next key typed, or -1 when none is waiting. Never blocks.
    int read_key();

  private:
    void clear_live();

    double start_;
    std::function<void(double, const std::string&, const std::string&)> listener_;
    bool live_line_ = false;
    bool live_shown_ = false;
    std::string live_text_;
    bool keyboard_ = false;
    struct termios saved_ {};
};

// Seconds as "H:MM:SS".
std::string clock_text(double seconds);

}  // namespace vmsteward
