// One VBoxManage command in the two forms the system needs: the argument vector that is
// executed (no shell ever sees it) and the command text that logs, the trace file, the replay
// file and error reports show. Both are built by the same calls from the same values, so they
// cannot drift apart.
//
// The text joins the pieces with one blank, wraps quoted values in double quotes and ends
// with a blank only where end_with_blank() says so, exactly as the VirtualBox command lines of
// this system are written ("showvminfo \"fento_x\" --machinereadable "). A value is always
// one argument, whatever it holds (blanks, quotes, "$( )", newlines).
#pragma once

#include <string>
#include <vector>

namespace vmsteward {

struct VBOX_COMMAND {
    std::vector<std::string> arguments;  // the tool's arguments, without the program name
    std::string text;                    // the same arguments as command text
    bool completed = false;              // complete() has put "VBoxManage -q" in front

    VBOX_COMMAND() = default;
    // Starts with fixed words separated by single blanks ("list hostinfo").
    explicit VBOX_COMMAND(const char* fixed_words) { words(fixed_words); }

    // Fixed words of the command, split at blanks: never use for outside values.
    VBOX_COMMAND& words(const char* fixed_words);
    // One argument shown as it is (numbers, names built by the system: "--cpus 2").
    VBOX_COMMAND& value(const std::string& argument);
    // One argument shown in double quotes ("--name \"fento_x\"").
    VBOX_COMMAND& quoted(const std::string& argument);
    // The trailing blank of the command text; the arguments do not change.
    VBOX_COMMAND& end_with_blank();

    // Puts the program "VBoxManage" and "-q" in front of both forms; idempotent.
    void complete();

    // The argument vector to execute: "VBoxManage", "-q", then the arguments.
    std::vector<std::string> argv() const;

  private:
    bool blank_due = false;  // the next piece needs a separating blank
    void append_text(const std::string& piece);
};

}  // namespace vmsteward
