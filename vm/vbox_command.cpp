/*
 * Grows an argument vector and its display text side by side: words(), value() and quoted() push
 * to the vector and pass the text to append_text(), where `blank_due` decides on a separating
 * blank.
 */
#include "vm/vbox_command.hpp"

namespace vmsteward {

void VBOX_COMMAND::append_text(const std::string& piece) {
    if (blank_due) text += ' ';
    text += piece;
    blank_due = true;
}

VBOX_COMMAND& VBOX_COMMAND::words(const char* fixed_words) {
    std::string word;
    for (const char* p = fixed_words;; ++p) {
        if (*p == ' ' || *p == '\0') {
            // Repeated blanks add no empty argument; that takes value() or quoted().
            if (!word.empty()) {
                arguments.push_back(word);
                append_text(word);
                word.clear();
            }
            if (*p == '\0') break;
        } else {
            word += *p;
        }
    }
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::value(const std::string& argument) {
    arguments.push_back(argument);
    append_text(argument);
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::quoted(const std::string& argument) {
    arguments.push_back(argument);
    append_text('"' + argument + '"');
    return *this;
}

VBOX_COMMAND& VBOX_COMMAND::end_with_blank() {
    text += ' ';
    // The blank is already there, so the next piece must not add another.
    blank_due = false;
    return *this;
}

void VBOX_COMMAND::complete() {
    if (completed) return;
    text = "VBoxManage -q " + text;
    completed = true;
}

// Adds the prefix itself, so the result is the same before and after complete().
std::vector<std::string> VBOX_COMMAND::argv() const {
    std::vector<std::string> all{"VBoxManage", "-q"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

}  // namespace vmsteward
