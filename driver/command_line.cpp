/*
 * Turns the argument words into a COMMAND_LINE in one pass from left to right, and holds the text
 * for the usage request. The two one-word requests are settled before the pass and skip it, so
 * their result carries no job options. During the pass a later option overwrites what an earlier
 * one stored, and a missing value is recorded by name, not treated as a failure. Nothing here
 * prints or exits; the caller acts on the returned record.
 */
#include "driver/command_line.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vmsteward {

namespace {

bool is_option(const char* word, const char* name) {
    return std::strcmp(word, name) == 0;
}

// Only a time above nothing asks for periodic trickle-ups: a negative or NaN one would send
// one every second.
double trickle_interval(const char* value) {
    // strtod gives 0 for a word like "soon" but does accept "nan" and "-inf". A NaN fails each
    // comparison, so testing for above 0 turns it into 0 as well, which a test for below 0 would
    // let through.
    double seconds = std::strtod(value, nullptr);
    return seconds > 0 ? seconds : 0;
}

}  // namespace

COMMAND_LINE parse_command_line(int argc, const char* const* argv) {
    COMMAND_LINE line;
    if (argc == 2 && is_option(argv[1], "--help")) line.request = COMMAND_LINE::SHOW_USAGE;
    if (argc == 2 && is_option(argv[1], "--version")) line.request = COMMAND_LINE::SHOW_VERSION;
    if (line.request != COMMAND_LINE::RUN_JOB) return line;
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
        // Stepping past the value keeps the loop from reading it again as an option: in "--trickle
        // --register_only" the second word is the value, read as 0, and register_only stays false.
        const char* value = argv[++i];
        if (is_option(word, "--trickle")) line.trickle_interval = trickle_interval(value);
        // Read leniently: a value that is no number counts as 0.
        if (is_option(word, "--nthreads")) line.thread_count = std::strtod(value, nullptr);
        if (is_option(word, "--vmimage")) {
            // strtol stops at the first character that is no digit: "7" gives 7, "2.9" gives 2 and
            // a word without digits gives 0.
            line.vm_image_number = static_cast<int>(std::strtol(value, nullptr, 10));
        }
    }
    return line;
}

std::string usage_text() {
    return "usage: vmsteward [--trickle SECONDS] [--nthreads COUNT] [--vmimage N] "
           "[--register_only]\n"
           "       vmsteward --help | --version\n"
           "\n"
           "Runs one work unit as a VirtualBox virtual machine. The FENTO client starts it in\n"
           "the job's slot directory, which holds the job description vbox_job.xml and the\n"
           "disk image vm_image.vdi; VBoxManage is run from PATH. The log goes to stderr.txt\n"
           "in that directory.\n"
           "\n"
           "  --trickle SECONDS  send the elapsed time as a trickle-up every SECONDS of job "
           "time\n"
           "  --nthreads COUNT   give the VM COUNT processors (rounded up; wins over the\n"
           "                     client's ncpus)\n"
           "  --vmimage N        use the disk image vm_image_N.vdi\n"
           "  --register_only    create and register the VM, then remove it and finish with\n"
           "                     -108\n"
           "  --help             print this text and exit\n"
           "  --version          print the version and exit\n";
}

}  // namespace vmsteward
