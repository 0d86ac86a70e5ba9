#include "driver/command_line.hpp"

#include <cstdlib>
#include <cstring>

namespace vmsteward {

namespace {

bool is_option(const char* word, const char* name) {
    return std::strcmp(word, name) == 0;
}

// Only a time above nothing asks for periodic trickle-ups: a negative or NaN one would send
// one every second.
double trickle_interval(const char* value) {
    double seconds = std::atof(value);
    return seconds > 0 ? seconds : 0;
}

}  // namespace

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
    COMMAND_LINE line;
    for (int i = 1; i < argc; ++i) {
        const char* word = argv[i];
        if (is_option(word, "--register_only")) {
            line.register_only = true;
            continue;
        }
        bool takes_value = is_option(word, "--trickle") || is_option(word, "--nthreads") ||
                           is_option(word, "--vmimage");
        if (!takes_value) continue;
        if (i + 1 >= argc) {
            line.options_without_value.push_back(word);
            continue;
        }
        const char* value = argv[++i];
        if (is_option(word, "--trickle")) line.trickle_interval = trickle_interval(value);
        if (is_option(word, "--nthreads")) line.thread_count = std::atof(value);
        if (is_option(word, "--vmimage")) line.vm_image_number = std::atoi(value);
    }
    return line;
}

}  // namespace vmsteward
