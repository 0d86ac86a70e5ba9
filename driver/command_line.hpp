// The program's command line: vmsteward [--trickle <seconds>] [--nthreads <count>]
// [--vmimage <n>] [--register_only].
//
// Options come in any order; a repeated option takes its last value; every other word is
// ignored. A value-taking option consumes the next word, whatever it is. A value-taking option
// that is the last word has no value: it is ignored (the earlier value, if any, stays) and
// named in `options_without_value`, so the driver can say so once its log goes to stderr.txt.
// "--help" or "--version" as the only word asks for the usage or the version instead of a job;
// among other words they are ignored like any other unknown word.
#pragma once

#include <string>
#include <vector>

namespace vmsteward {

struct COMMAND_LINE {
    enum REQUEST { RUN_JOB, SHOW_USAGE, SHOW_VERSION };
    REQUEST request = RUN_JOB;
    double trickle_interval = 0;  // "--trickle", read as a double; 0 unless above 0
    double thread_count = 0;      // "--nthreads", read as a double
    int vm_image_number = 0;      // "--vmimage", read as a decimal integer
    bool register_only = false;   // "--register_only"
    std::vector<std::string> options_without_value;
};

// Reads argv[1] to argv[argc-1]; never fails.
COMMAND_LINE parse_command_line(int argc, const char* const* argv);

// What "--help" prints: the command line, its options and what the program needs in the
// working directory, several lines ending with a line feed.
std::string usage_text();

}  // namespace vmsteward
