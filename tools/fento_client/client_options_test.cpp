/*
 * Turns short command lines into an argument array, runs parse_client_options on it and compares
 * the filled CLIENT_OPTIONS, the returned PARSE_RESULT and the error text with what is expected.
 * The accepted lines cover where options end and the program begins, the range of segment keys,
 * the order of scheduled entries and the conditions tied to them. A table of refused lines pins
 * part of each message. Action words are also fed straight to parse_scheduled_action, to show that
 * it reads back what action_name writes. Each parse fills a fresh CLIENT_OPTIONS, so no case leans
 * on an earlier one.
 */
#include "tools/fento_client/client_options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vmsteward {
namespace {

// Takes the words by value because it adds the program's own name in front and hands out writable
// pointers into the strings. Those pointers end with this call, so whatever the tests read from
// options afterwards must have been copied there.
PARSE_RESULT parse(std::vector<std::string> words, CLIENT_OPTIONS& options, std::string& error) {
    // Has to come before the pointers are collected: an insertion may move the strings and leave
    // earlier pointers dangling.
    words.insert(words.begin(), "fento_client");
    std::vector<char*> argv;
    argv.reserve(words.size());
    for (std::string& word : words) argv.push_back(word.data());
    // The array has no null pointer at its end, so the parser must go by the count alone.
    return parse_client_options(static_cast<int>(argv.size()), argv.data(), options, error);
}

TEST(ClientOptions, ProgramStartsAtFirstNonOptionAndKeepsItsOwnOptions) {
    CLIENT_OPTIONS options;
    std::string error;
    // Covers both ways to give a value, as the next word and after an equals sign. Once vmsteward
    // is met, later words belong to the program, even those that look like options and the inner
    // double dash.
    ASSERT_EQ(parse({"--slot-dir", "s", "--mmap", "--checkpoint-period=5", "--client-pid", "self",
                     "vmsteward", "--trickle", "10", "--", "x"},
                    options, error),
              PARSE_RESULT::run)
        << error;
    EXPECT_EQ(options.slot_directory, "s");
    EXPECT_TRUE(options.use_mapped_file);
    EXPECT_EQ(options.checkpoint_period, 5);
    EXPECT_TRUE(options.client_pid_self);
    EXPECT_EQ(options.program,
              (std::vector<std::string>{"vmsteward", "--trickle", "10", "--", "x"}));

    CLIENT_OPTIONS defaults;
    ASSERT_EQ(parse({"prog"}, defaults, error), PARSE_RESULT::run);
    EXPECT_TRUE(defaults.client_pid_self);  // a real client writes its own process id
    // A given process id replaces the default, and 0 is kept as a plain number.
    CLIENT_OPTIONS heartbeat_only;
    ASSERT_EQ(parse({"--client-pid", "0", "prog"}, heartbeat_only, error), PARSE_RESULT::run);
    EXPECT_FALSE(heartbeat_only.client_pid_self);
    EXPECT_EQ(heartbeat_only.client_pid, 0);

    // A leading double dash ends the options and is dropped, so a program whose name starts with
    // dashes can still be named.
    CLIENT_OPTIONS after_dashes;
    ASSERT_EQ(parse({"--", "--odd-name"}, after_dashes, error), PARSE_RESULT::run);
    EXPECT_EQ(after_dashes.program, std::vector<std::string>{"--odd-name"});
}

// A System V key is any 32-bit value but IPC_PRIVATE and the mapped file's -1, in decimal or
// hex; it goes into init_data.xml as the int the program reads.
TEST(ClientOptions, SegmentKeyTakesEveryThirtyTwoBitValue) {
    // The expected key has the same 32 bits as the text. 4294967294 is two below 2^32 and so
    // becomes -2, while 0x80000000 and -2147483648 both give the lowest int. A leading zero does
    // not mean octal: 0123 is 123, not 83.
    struct CASE {
        const char* text;
        int key;
    } cases[] = {
        {"1", 1},
        {"0x7fffffff", 0x7fffffff},
        {"0x80000000", static_cast<int>(0x80000000u)},
        {"4294967294", -2},
        {"0xFFFFFFFE", -2},
        {"-2", -2},
        {"-2147483648", static_cast<int>(0x80000000u)},
        {"0123", 123},
    };
    for (const CASE& c : cases) {
        CLIENT_OPTIONS options;
        std::string error;
        ASSERT_EQ(parse({"--shm-key", c.text, "prog"}, options, error), PARSE_RESULT::run)
            << c.text << ": " << error;
        EXPECT_TRUE(options.shm_key_given);
        EXPECT_EQ(options.shm_key, c.key) << c.text;
    }
    // Refused are 0, the value -1 in its signed, hex and unsigned spellings, the first number
    // beyond the range at either end, and text that is not wholly a number, such as a bare 0x or a
    // leading blank.
    for (const char* bad : {"0", "-1", "0xffffffff", "4294967295", "0x100000000", "-2147483649",
                            "0x", "12a", " 5", "1e3"}) {
        CLIENT_OPTIONS options;
        std::string error;
        EXPECT_EQ(parse({"--shm-key", bad, "prog"}, options, error), PARSE_RESULT::error) << bad;
        EXPECT_NE(error.find("--shm-key"), std::string::npos) << bad;
    }
}

TEST(ClientOptions, ScheduleIsSortedByTime) {
    CLIENT_OPTIONS options;
    std::string error;
    // The units are mixed on purpose: 1m is 60 seconds, 30 is plain seconds and 45s is 45. Sorted,
    // the times are 30, 30, 45 and 60, and the two entries at 30 need a sort that keeps equal ones
    // in their given order.
    ASSERT_EQ(parse({"--at", "1m:quit", "--at", "30:suspend", "--at", "45s:cpu-limit=50", "--at",
                     "30:resume", "prog"},
                    options, error),
              PARSE_RESULT::run)
        << error;
    ASSERT_EQ(options.schedule.size(), 4u);
    EXPECT_EQ(options.schedule[0].action, CLIENT_ACTION::suspend);  // same time: given order
    EXPECT_EQ(options.schedule[1].action, CLIENT_ACTION::resume);
    EXPECT_EQ(options.schedule[2].action, CLIENT_ACTION::cpu_limit);
    EXPECT_EQ(options.schedule[2].value, 50);
    EXPECT_EQ(options.schedule[2].at, 45);
    EXPECT_EQ(options.schedule[3].action, CLIENT_ACTION::quit);
    EXPECT_EQ(options.schedule[3].at, 60);
}

TEST(ClientOptions, AfterTrickleHoldsBackTheEntryBeforeIt) {
    CLIENT_OPTIONS options;
    std::string error;
    // Both conditions belong to the entry at 130, the last one given before them. The entry at 60
    // comes later on the line but sorts to the front, so conditions have to move with their entry
    // and not stay with an index.
    ASSERT_EQ(parse({"--at", "130:status-start", "--after-trickle", "results.xml",
                     "--after-trickle", "cpu_time", "--at", "60:status-stop", "prog"},
                    options, error),
              PARSE_RESULT::run)
        << error;
    ASSERT_EQ(options.schedule.size(), 2u);
    EXPECT_EQ(options.schedule[0].action, CLIENT_ACTION::status_stop);
    EXPECT_TRUE(options.schedule[0].after_trickles.empty());
    EXPECT_EQ(options.schedule[1].action, CLIENT_ACTION::status_start);  // kept through the sort
    EXPECT_EQ(options.schedule[1].after_trickles,
              (std::vector<std::string>{"results.xml", "cpu_time"}));
}

TEST(ClientOptions, AfterFileHoldsBackTheEntryBeforeIt) {
    CLIENT_OPTIONS options;
    std::string error;
    // The same rule for files: the entry at 10 owns the condition and ends up second after
    // sorting.
    ASSERT_EQ(parse({"--at", "10:resume", "--after-file", "seen", "--at", "5:suspend", "prog"},
                    options, error),
              PARSE_RESULT::run)
        << error;
    ASSERT_EQ(options.schedule.size(), 2u);
    EXPECT_TRUE(options.schedule[0].after_files.empty());
    EXPECT_EQ(options.schedule[1].after_files, std::vector<std::string>{"seen"});
}

TEST(ClientOptions, EveryActionWordRoundTrips) {
    // cpu_limit is not in this list because it is refused without a percentage. A new action has
    // to be added here by hand.
    for (CLIENT_ACTION action :
         {CLIENT_ACTION::suspend, CLIENT_ACTION::resume, CLIENT_ACTION::quit, CLIENT_ACTION::abort,
          CLIENT_ACTION::reread, CLIENT_ACTION::network_suspend, CLIENT_ACTION::network_resume,
          CLIENT_ACTION::heartbeat_stop, CLIENT_ACTION::heartbeat_start, CLIENT_ACTION::restart,
          CLIENT_ACTION::kill, CLIENT_ACTION::flood_start, CLIENT_ACTION::flood_stop,
          CLIENT_ACTION::status_stop, CLIENT_ACTION::status_start}) {
        SCHEDULED_ACTION entry;
        std::string error;
        // The time 2.5 also shows that fractions of a second are kept.
        ASSERT_TRUE(parse_scheduled_action(std::string("2.5:") + action_name(action), entry, error))
            << action_name(action) << ": " << error;
        EXPECT_EQ(entry.action, action);
        EXPECT_EQ(entry.at, 2.5);
    }
}

TEST(ClientOptions, BadInputIsRefusedWithItsReason) {
    // message_part is only searched for within the error, so the wording around it may change. An
    // empty word list leaves just the client's own name. A condition is refused when no entry
    // stands before it, even if one follows.
    struct CASE {
        std::vector<std::string> words;
        const char* message_part;
    } cases[] = {
        {{}, "no program"},
        {{"--bogus", "prog"}, "unknown option --bogus"},
        {{"--slot-dir"}, "--slot-dir needs a value"},
        {{"--mmap=1", "prog"}, "--mmap takes no value"},
        {{"--checkpoint-period", "5x", "prog"}, "--checkpoint-period: not a number"},
        {{"--checkpoint-period", "-1", "prog"}, "--checkpoint-period: not a number"},
        {{"--ncpus", "nan", "prog"}, "--ncpus: not a number"},
        {{"--slot", "2.5", "prog"}, "--slot: not an integer"},
        {{"--client-pid", "me", "prog"}, "--client-pid"},
        {{"--shm-key", "-1", "prog"}, "--shm-key"},
        {{"--shm-key", "0", "prog"}, "--shm-key"},
        {{"--max-restarts", "-2", "prog"}, "--max-restarts"},
        {{"--mmap", "--shm-key", "5", "prog"}, "--shm-key and --mmap exclude each other"},
        {{"--client-pid", "+5", "prog"}, "--client-pid"},
        {{"--client-version", "7.2", "prog"}, "--client-version: not MAJOR.MINOR.RELEASE"},
        {{"--client-version", "7.2.x", "prog"}, "--client-version"},
        {{"--daily-xfer-period-days", "-1", "prog"}, "--daily-xfer-period-days"},
        {{"--at", "30", "prog"}, "expected TIME:ACTION"},
        {{"--at", "3O:quit", "prog"}, "bad time '3O'"},
        {{"--at", "-1:quit", "prog"}, "bad time"},
        {{"--at", "1:sleep", "prog"}, "unknown action 'sleep'"},
        {{"--at", "1:quit=1", "prog"}, "takes no value"},
        {{"--at", "1:cpu-limit", "prog"}, "needs a percentage"},
        {{"--at", "1:cpu-limit=0", "prog"}, "above 0 and at most 100"},
        {{"--at", "1:cpu-limit=101", "prog"}, "above 0 and at most 100"},
        {{"--after-trickle", "x", "--at", "1:quit", "prog"}, "no --at entry before it"},
        {{"--at", "1:quit", "--after-trickle=", "prog"}, "--after-trickle: empty variety"},
        {{"--after-file", "x", "--at", "1:quit", "prog"}, "--after-file: no --at entry"},
        {{"--at", "1:quit", "--after-file=", "prog"}, "--after-file: empty path"},
    };
    for (const CASE& c : cases) {
        CLIENT_OPTIONS options;
        std::string error;
        EXPECT_EQ(parse(c.words, options, error), PARSE_RESULT::error) << "case " << c.message_part;
        EXPECT_NE(error.find(c.message_part), std::string::npos)
            << "expected '" << c.message_part << "' in: " << error;
    }
}

TEST(ClientOptions, HelpWins) {
    CLIENT_OPTIONS options;
    std::string error;
    // There is no program here, which alone would be an error, yet the help request decides the
    // result.
    EXPECT_EQ(parse({"--mmap", "--help"}, options, error), PARSE_RESULT::help);
    EXPECT_NE(std::string(client_usage()).find("--delay-scale"), std::string::npos);
}

}  // namespace
}  // namespace vmsteward
