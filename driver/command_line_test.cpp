/*
 * Checks parse_command_line with two tables of word lists, one for the job's options and one for
 * the requests that replace a job. Each row goes through parse, which builds the argument array,
 * and the returned record is compared with the row's expected fields. The rows need no shared
 * state, so they can be added or reordered freely.
 */
#include "driver/command_line.hpp"

#include <gtest/gtest.h>

namespace vmsteward {
namespace {

// Puts a program name in front, because parsing starts at argv[1] and would skip the first word of
// a row without it. The array has no closing null pointer, so the parser has to stop by the count
// alone. The list is taken by value and the row stays unchanged.
COMMAND_LINE parse(std::vector<const char*> words) {
    words.insert(words.begin(), "vmsteward");
    return parse_command_line(static_cast<int>(words.size()), words.data());
}

TEST(CommandLine, OptionsInAnyOrderLastValueWinsOtherWordsIgnored) {
    struct CASE {
        std::vector<const char*> words;
        double trickle, threads;
        int image;
        bool register_only;
        std::vector<std::string> without_value;
    } cases[] = {
        {{}, 0, 0, 0, false, {}},
        {{"--trickle", "3600", "--nthreads", "1.5", "--vmimage", "2", "--register_only"},
         3600,
         1.5,
         2,
         true,
         {}},
        {{"--register_only", "--vmimage", "7", "--trickle", "60"}, 60, 0, 7, true, {}},
        {{"--nthreads", "2", "--nthreads", "4"}, 0, 4, 0, false, {}},
        {{"--trickle", "soon"}, 0, 0, 0, false, {}},
        {{"stray", "--unknown", "--trickle", "10", "words"}, 10, 0, 0, false, {}},
        // A value is the next word, whatever it is.
        {{"--trickle", "--register_only"}, 0, 0, 0, false, {}},
        {{"--nthreads", "2", "--nthreads"}, 0, 2, 0, false, {"--nthreads"}},
        {{"--vmimage"}, 0, 0, 0, false, {"--vmimage"}},
        // Only a time above nothing asks for periodic trickle-ups.
        {{"--trickle", "-60"}, 0, 0, 0, false, {}},
        {{"--trickle", "nan"}, 0, 0, 0, false, {}},
        {{"--trickle", "-inf"}, 0, 0, 0, false, {}},
        {{"--trickle", "0.5"}, 0.5, 0, 0, false, {}},
    };
    for (const CASE& c : cases) {
        COMMAND_LINE line = parse(c.words);
        // The joined words go into the trace, so a failed comparison names its row; the
        // expectations alone show only the differing values.
        std::string words;
        for (const char* w : c.words) words += std::string(w) + " ";
        SCOPED_TRACE(words);
        EXPECT_EQ(line.trickle_interval, c.trickle);
        EXPECT_EQ(line.thread_count, c.threads);
        // A row without "--vmimage" expects 0, the same as a value that is no number: the record
        // does not tell the two apart.
        EXPECT_EQ(line.vm_image_number, c.image);
        EXPECT_EQ(line.register_only, c.register_only);
        EXPECT_EQ(line.options_without_value, c.without_value);
    }
}

TEST(CommandLine, HelpAndVersionOnlyAsTheOnlyWord) {
    struct CASE {
        std::vector<const char*> words;
        COMMAND_LINE::REQUEST request;
    } cases[] = {
        {{"--help"}, COMMAND_LINE::SHOW_USAGE},
        {{"--version"}, COMMAND_LINE::SHOW_VERSION},
        {{}, COMMAND_LINE::RUN_JOB},
        {{"--help", "--trickle", "60"}, COMMAND_LINE::RUN_JOB},
        {{"--trickle", "--help"}, COMMAND_LINE::RUN_JOB},
        {{"--version", "--help"}, COMMAND_LINE::RUN_JOB},
        {{"-h"}, COMMAND_LINE::RUN_JOB},
    };
    for (const CASE& c : cases) {
        std::string words;
        // For the row without words the trace is empty, which still sets it apart from the others.
        for (const char* w : c.words) words += std::string(w) + " ";
        SCOPED_TRACE(words);
        EXPECT_EQ(parse(c.words).request, c.request);
    }
    // Among other words it is one more ignored word: the job's options still count.
    EXPECT_EQ(parse({"--help", "--trickle", "60"}).trickle_interval, 60);
}

}  // namespace
}  // namespace vmsteward
