/*
 * Checks how the elements of a job file nest, and afterwards the values whose messages need a
 * place in the file. A stack of open elements drives the check: the root is pushed first, a start
 * tag is pushed, its end tag must match the innermost and pops it, and the walk ends when the
 * stack is empty, so text after the root is not read. Lines noted on the way are what
 * check_memory_size and check_port_setting look up, so outline_job_file has to run before them.
 */
#include "driver/job_file_outline.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "driver/driver_log.hpp"
#include "lib/error_codes.hpp"
#include "lib/xml_scanner.hpp"

namespace vmsteward {

namespace {

constexpr const char* ROOT = "vbox_job";
constexpr const char* NESTED_SETTINGS = "port_forward";

struct OPEN_ELEMENT {
    std::string name;
    int line;
};

int refuse(const char* name, int line, const std::string& fault) {
    fprintf(stderr, "%s ERROR: job file %s line %d: %s\n", driver_log_prefix(), name, line,
            fault.c_str());
    return ERR_XML_PARSE;
}

bool is_declaration(const XML_SCANNER& xp) {
    return xp.is_tag() && (xp.tag[0] == '?' || xp.tag[0] == '!');
}

// The scanner leaves the slash on the name, as in enable_network/. The length test keeps an empty
// name from being read before its start.
bool is_empty_element(const char* tag) {
    size_t length = std::strlen(tag);
    return length > 0 && tag[length - 1] == '/';
}

// The elements that hold settings: the job itself and its port forwards.
bool holds_settings(const std::vector<OPEN_ELEMENT>& open) {
    // At depth 1 the innermost element is the job; at depth 2 it may be a port forward. Anything
    // else, such as host_port at depth 3, holds text, so a start tag inside it is a fault.
    return open.size() == 1 || (open.size() == 2 && open[1].name == NESTED_SETTINGS);
}

class OUTLINER {
  public:
    OUTLINER(XML_SCANNER& xp, const char* name, JOB_FILE_OUTLINE& outline)
        : xp_(xp), name_(name), outline_(outline) {}

    int run() {
        int result = expect_root();
        while (result == 0 && !open_.empty()) result = next_item();
        return result;
    }

  private:
    // As the parser takes it: the first item, or the second after an XML declaration.
    int expect_root() {
        bool ended = xp_.next_tag();
        if (!ended && xp_.is_tag() && std::strstr(xp_.tag, "?xml")) ended = xp_.next_tag();
        if (ended) return cannot_read();
        if (!xp_.is_tag() || !xp_.is_tag(ROOT)) {
            std::string found = xp_.is_tag() ? "<" + std::string(xp_.tag) + ">" : "text";
            return refuse(name_, xp_.line,
                          "the job description must begin with <vbox_job>, not " + found);
        }
        open_.push_back({ROOT, xp_.line});
        return 0;
    }

    int next_item() {
        if (xp_.next_tag()) return cannot_read();
        if (!xp_.is_tag() || is_declaration(xp_)) return 0;
        const char* tag = xp_.tag;
        if (tag[0] == '/') return close(tag + 1);
        if (!holds_settings(open_)) {
            return refuse(name_, open_.back().line,
                          "<" + open_.back().name + "> is not closed: <" + tag +
                              "> follows on line " + std::to_string(xp_.line));
        }
        // Without the slash, line_of finds a switch written as an empty element by its plain name.
        std::string element = is_empty_element(tag) ? std::string(tag, std::strlen(tag) - 1) : tag;
        // Noted before the push, while depth 1 still means directly in the job; children of a port
        // forward are left out.
        if (open_.size() == 1) outline_.setting_lines[element] = xp_.line;
        if (!is_empty_element(tag)) open_.push_back({element, xp_.line});
        return 0;
    }

    // An end tag that does not close the innermost element leaves a setting open, or, at the
    // job's own level, closes nothing.
    int close(const char* element) {
        // The compare is exact, so an end tag in other letter case does not match. Popping the
        // root empties the stack and ends run().
        if (open_.back().name == element) {
            open_.pop_back();
            return 0;
        }
        if (open_.size() > 1) {
            return refuse(name_, open_.back().line,
                          "<" + open_.back().name + "> is not closed: </" + element +
                              "> follows on line " + std::to_string(xp_.line));
        }
        return refuse(name_, xp_.line,
                      "</" + std::string(element) + "> closes nothing that is open");
    }

    // The input ended, or an item could not be read (the scanner says which by whether one
    // began).
    int cannot_read() {
        if (xp_.line != 0) {
            return refuse(name_, xp_.line,
                          "the file cannot be read from here: an item is cut off or longer than "
                          "4095 characters");
        }
        if (open_.empty()) return refuse(name_, last_line(), "the file holds no <vbox_job>");
        return refuse(name_, open_.back().line,
                      "<" + open_.back().name + "> is not closed: the file ends on line " +
                          std::to_string(last_line()));
    }

    int last_line() const { return xp_.stream->line; }

    XML_SCANNER& xp_;
    const char* name_;
    JOB_FILE_OUTLINE& outline_;
    std::vector<OPEN_ELEMENT> open_;
};

}  // namespace

int JOB_FILE_OUTLINE::line_of(const std::string& setting) const {
    auto found = setting_lines.find(setting);
    return found == setting_lines.end() ? 0 : found->second;
}

int check_memory_size(const std::string& memory_size_mb, const JOB_FILE_OUTLINE& outline,
                      const char* name) {
    int line = outline.line_of("memory_size_mb");
    if (line == 0) return 0;
    const std::string& text = memory_size_mb;
    // Empty text needs its own test, since the digit search finds no fault in it. At most nine
    // digits keeps the number below 1000000000, which fits a 32-bit int; 0 itself fails as a
    // leading zero.
    bool digits = !text.empty() && text.size() <= 9 && text[0] != '0' &&
                  text.find_first_not_of("0123456789") == std::string::npos;
    if (digits) return 0;
    return refuse(name, line,
                  "<memory_size_mb> holds '" + text + "', not a whole number of megabytes");
}

void check_port_setting(const char* setting, int& port, const JOB_FILE_OUTLINE& outline,
                        const char* name, const char* instead) {
    if (port == 0 || (port >= 1 && port <= 65535)) return;
    fprintf(stderr, "%s WARNING: job file %s line %d: <%s> %d lies outside 1 to 65535; %s\n",
            driver_log_prefix(), name, outline.line_of(setting), setting, port, instead);
    port = 0;
}

int outline_job_file(FILE* file, const char* name, JOB_FILE_OUTLINE& outline) {
    long start = std::ftell(file);
    TEXT_STREAM stream;
    stream.attach_file(file);
    XML_SCANNER xp;
    xp.attach_stream(&stream);
    int result = OUTLINER(xp, name, outline).run();
    // Done after a refusal too. Where ftell gave -1 the stream cannot be positioned and is left
    // where reading stopped.
    if (start >= 0) std::fseek(file, start, SEEK_SET);
    return result;
}

}  // namespace vmsteward
