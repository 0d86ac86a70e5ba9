/*
 * Runs small preference texts through GLOBAL_PREFS and checks the defaults, the corrections of bad
 * values, the day windows and the choice of venue. Most tests build a body with element(), let
 * parse_prefs() add the opening tag and parse it, and then read the fields. Many texts end with
 * one more known preference, whose value proves that the scanner was still at the right place
 * after the odd part. Where one record is parsed twice, the second parse must not see values from
 * the first.
 */
#include "records/global_prefs.hpp"

#include <gtest/gtest.h>

#include <string>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

// Adds the opening tag but no end tag. The body has to bring its own end, or contain a matching
// venue, or the parse returns an error. EXPECT is used because the ASSERT macros of GoogleTest
// cannot be used in a function that returns a value.
int parse_prefs(const std::string& body, GLOBAL_PREFS& prefs, const char* venue = "") {
    testing::XML_TEXT text("<global_preferences>\n" + body);
    EXPECT_TRUE(text.enter("global_preferences"));
    return prefs.parse(text.xp, venue);
}

// Writes one complete element with its value; the tag name goes in twice, so the start and end
// tags agree.
std::string element(const char* tag, const std::string& value) {
    return std::string("<") + tag + ">" + value + "</" + tag + ">\n";
}

// Leaves out the seven flags that reset_flags_for_parse() sets, since some of them differ between
// a new record and a parsed one. The origin fields are left out too. Callers check those they care
// about.
void expect_defaults_except_parse_flags(const GLOBAL_PREFS& p) {
    EXPECT_EQ(p.battery_charge_min_pct, 90);
    EXPECT_EQ(p.battery_max_temperature, 40);
    EXPECT_EQ(p.cpu_scheduling_period_minutes, 60);
    EXPECT_EQ(p.cpu_usage_limit, 100);
    EXPECT_EQ(p.daily_xfer_limit_mb, 0);
    EXPECT_EQ(p.daily_xfer_period_days, 0);
    EXPECT_EQ(p.disk_interval, 60);
    EXPECT_EQ(p.disk_max_used_gb, 0);
    EXPECT_EQ(p.disk_max_used_pct, 90);
    EXPECT_EQ(p.disk_min_free_gb, 0.1);
    EXPECT_EQ(p.idle_time_to_run, 3);
    EXPECT_EQ(p.max_bytes_sec_down, 0);
    EXPECT_EQ(p.max_bytes_sec_up, 0);
    EXPECT_EQ(p.max_cpus, 0);
    EXPECT_EQ(p.max_ncpus_pct, 0);
    EXPECT_EQ(p.ram_max_busy_fraction, 0.5);
    EXPECT_EQ(p.ram_max_idle_fraction, 0.9);
    EXPECT_FALSE(p.run_gpu_if_user_active);
    EXPECT_EQ(p.suspend_cpu_usage, 25);
    EXPECT_EQ(p.suspend_if_no_recent_input, 0);
    EXPECT_EQ(p.vm_max_fraction, 0.75);
    EXPECT_EQ(p.work_buf_additional_days, 0.5);
    EXPECT_EQ(p.work_buf_min_days, 0.1);
    // Both weeks follow the same rules, so one loop goes through pointers to the two.
    for (const WEEKLY_HOURS* week : {&p.cpu_hours, &p.net_hours}) {
        EXPECT_EQ(week->start_hour, 0);
        EXPECT_EQ(week->end_hour, 0);
        for (const HOUR_WINDOW& day : week->days) EXPECT_FALSE(day.present);
    }
}

// A new record has the plain defaults, in which confirming and running beside the user are on and
// the wifi restriction is off. The next test expects the opposite of all three after a parse.
TEST(GlobalPrefs, ConstructionGivesTheDefaults) {
    GLOBAL_PREFS prefs;
    expect_defaults_except_parse_flags(prefs);
    EXPECT_TRUE(prefs.confirm_before_connecting);
    EXPECT_TRUE(prefs.run_if_user_active);
    EXPECT_FALSE(prefs.network_wifi_only);
    EXPECT_FALSE(prefs.run_on_batteries);
    EXPECT_EQ(prefs.mod_time, 0);
    EXPECT_STREQ(prefs.source_project, "");
    EXPECT_FALSE(prefs.host_specific);
}

TEST(GlobalPrefs, EmptyElementGivesDefaultsWithTheParseFlags) {
    GLOBAL_PREFS prefs;
    // Fills the origin fields first, so that the second parse has something to clear. The time of
    // 5 is long past for a normal clock and is stored as given.
    ASSERT_EQ(parse_prefs(element("source_project", "p") + element("mod_time", "5") +
                              "<host_specific/></global_preferences>",
                          prefs),
              0);
    // Same record, now with an empty element: an absent preference means the default or the parse
    // flag, not the value of the last parse.
    ASSERT_EQ(parse_prefs("</global_preferences>", prefs), 0);
    expect_defaults_except_parse_flags(prefs);
    EXPECT_FALSE(prefs.confirm_before_connecting);
    EXPECT_FALSE(prefs.run_if_user_active);
    EXPECT_FALSE(prefs.leave_apps_in_memory);
    EXPECT_TRUE(prefs.network_wifi_only);
    EXPECT_EQ(prefs.mod_time, 0);
    EXPECT_STREQ(prefs.source_project, "");
    EXPECT_STREQ(prefs.source_scheduler, "");
    EXPECT_FALSE(prefs.host_specific);
}

// Shows the difference between the two resets: set_defaults() restores the CPU limit from 10 to
// 100 and keeps where the preferences came from, while reset_all() clears that as well.
TEST(GlobalPrefs, SetDefaultsKeepsTheOriginFields) {
    GLOBAL_PREFS prefs;
    ASSERT_EQ(parse_prefs(element("source_scheduler", "s") + element("mod_time", "5") +
                              "<host_specific/>" + element("cpu_usage_limit", "10") +
                              "</global_preferences>",
                          prefs),
              0);
    prefs.set_defaults();
    EXPECT_EQ(prefs.cpu_usage_limit, 100);
    EXPECT_STREQ(prefs.source_scheduler, "s");
    EXPECT_EQ(prefs.mod_time, 5);
    EXPECT_TRUE(prefs.host_specific);
    prefs.reset_all();
    EXPECT_STREQ(prefs.source_scheduler, "");
    EXPECT_EQ(prefs.mod_time, 0);
    EXPECT_FALSE(prefs.host_specific);
}

// Starts with the flags set against their defaults, so a reset that touched too much would show.
// run_on_batteries is set as the counterexample that must change.
TEST(GlobalPrefs, ResetFlagsForParseLeavesGpuAndHostFlags) {
    GLOBAL_PREFS prefs;
    prefs.run_gpu_if_user_active = true;
    prefs.host_specific = true;
    prefs.run_on_batteries = true;
    prefs.reset_flags_for_parse();
    EXPECT_TRUE(prefs.run_gpu_if_user_active);
    EXPECT_TRUE(prefs.host_specific);
    EXPECT_FALSE(prefs.run_on_batteries);
    EXPECT_TRUE(prefs.network_wifi_only);
}

// One value of one tag, and what the field holds afterwards.
struct Correction {
    const char* tag;
    const char* value;
    // A pointer to a member lets one loop check many fields. It fits double fields; the integer
    // ones have their own test below.
    double GLOBAL_PREFS::*field;
    double expected;
};

// Expected values of 100 for a bad cpu_usage_limit are the default left standing, not a clamp. For
// max_ncpus_pct the 100 is a real clamp from 250, as its default is 0. The NaN rows make sure that
// no comparison lets it slip into a field.
TEST(GlobalPrefs, OutOfRangeValuesAreCorrectedOrIgnored) {
    const Correction cases[] = {
        {"cpu_usage_limit", "50", &GLOBAL_PREFS::cpu_usage_limit, 50},
        {"cpu_usage_limit", "100", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"cpu_usage_limit", "0", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"cpu_usage_limit", "150", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"cpu_usage_limit", "-5", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"cpu_usage_limit", "nan", &GLOBAL_PREFS::cpu_usage_limit, 100},
        {"ram_max_used_busy_pct", "0", &GLOBAL_PREFS::ram_max_busy_fraction, 1.0},
        {"ram_max_used_busy_pct", "40", &GLOBAL_PREFS::ram_max_busy_fraction, 0.4},
        {"ram_max_used_idle_pct", "0", &GLOBAL_PREFS::ram_max_idle_fraction, 1.0},
        {"ram_max_used_idle_pct", "75", &GLOBAL_PREFS::ram_max_idle_fraction, 0.75},
        {"vm_max_used_pct", "50", &GLOBAL_PREFS::vm_max_fraction, 0.5},
        {"cpu_scheduling_period_minutes", "0", &GLOBAL_PREFS::cpu_scheduling_period_minutes, 60},
        {"cpu_scheduling_period_minutes", "0.00001", &GLOBAL_PREFS::cpu_scheduling_period_minutes,
         60},
        {"cpu_scheduling_period_minutes", "15", &GLOBAL_PREFS::cpu_scheduling_period_minutes, 15},
        {"max_ncpus_pct", "-1", &GLOBAL_PREFS::max_ncpus_pct, 0},
        {"max_ncpus_pct", "250", &GLOBAL_PREFS::max_ncpus_pct, 100},
        {"max_ncpus_pct", "33", &GLOBAL_PREFS::max_ncpus_pct, 33},
        {"work_buf_min_days", "-2", &GLOBAL_PREFS::work_buf_min_days, 0},
        {"work_buf_additional_days", "-2", &GLOBAL_PREFS::work_buf_additional_days, 0},
        {"disk_interval", "-9", &GLOBAL_PREFS::disk_interval, 0},
        {"max_bytes_sec_up", "-100", &GLOBAL_PREFS::max_bytes_sec_up, 0},
        {"max_bytes_sec_up", "nan", &GLOBAL_PREFS::max_bytes_sec_up, 0},
        {"max_bytes_sec_down", "-100", &GLOBAL_PREFS::max_bytes_sec_down, 0},
        {"max_bytes_sec_down", "2048", &GLOBAL_PREFS::max_bytes_sec_down, 2048},
        {"daily_xfer_limit_mb", "-1", &GLOBAL_PREFS::daily_xfer_limit_mb, 0},
        {"daily_xfer_limit_mb", "500", &GLOBAL_PREFS::daily_xfer_limit_mb, 500},
        {"cpu_usage_limit", "abc", &GLOBAL_PREFS::cpu_usage_limit, 100},
    };
    for (const Correction& c : cases) {
        SCOPED_TRACE(std::string(c.tag) + "=" + c.value);
        // A new record for each row, so an ignored value is seen against the default and not
        // against the row before.
        GLOBAL_PREFS prefs;
        ASSERT_EQ(parse_prefs(element(c.tag, c.value) + element("suspend_cpu_usage", "7") +
                                  "</global_preferences>",
                              prefs),
                  0);
        EXPECT_EQ(prefs.*c.field, c.expected);
        // The parse stays in step after the value.
        EXPECT_EQ(prefs.suspend_cpu_usage, 7);
    }
}

// A case sets one of the two fields, and the other must stay at its default of 0, so a mix-up
// between them is seen. Negative numbers end at 0 in both, by correction for max_cpus and by being
// ignored for the period.
TEST(GlobalPrefs, IntegerCorrections) {
    struct Case {
        const char* body;
        int max_cpus, period;
    } cases[] = {
        {"<max_cpus>-3</max_cpus>", 0, 0},
        {"<max_cpus>6</max_cpus>", 6, 0},
        {"<daily_xfer_period_days>-1</daily_xfer_period_days>", 0, 0},
        {"<daily_xfer_period_days>30</daily_xfer_period_days>", 0, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        GLOBAL_PREFS prefs;
        ASSERT_EQ(parse_prefs(std::string(c.body) + "</global_preferences>", prefs), 0);
        EXPECT_EQ(prefs.max_cpus, c.max_cpus);
        EXPECT_EQ(prefs.daily_xfer_period_days, c.period);
    }
}

TEST(GlobalPrefs, ModTimeNeverInTheFuture) {
    GLOBAL_PREFS prefs;
    // Fixes the time that the parser gets from current_clock(), so the result does not depend on
    // the day the test runs.
    testing::FAKE_CLOCK clock(1800000000.5);
    // Half a second ahead of the clock is enough to be cut back to 1800000000.5. The second parse
    // has a time in the past, which must be stored unchanged.
    ASSERT_EQ(parse_prefs(element("mod_time", "1800000001") + "</global_preferences>", prefs), 0);
    EXPECT_EQ(prefs.mod_time, 1800000000.5);

    ASSERT_EQ(parse_prefs(element("mod_time", "1700000000") + "</global_preferences>", prefs), 0);
    EXPECT_EQ(prefs.mod_time, 1700000000);
}

// An empty tag turns a flag on. network_wifi_only needs the explicit 0, because the parse begins
// with it on. The four hours all differ, so the CPU and network windows cannot be confused
// unnoticed.
TEST(GlobalPrefs, FlagsAndHoursOfTheWeek) {
    GLOBAL_PREFS prefs;
    ASSERT_EQ(parse_prefs("<run_on_batteries/><network_wifi_only>0</network_wifi_only>"
                          "<confirm_before_connecting/>" +
                              element("start_hour", "8") + element("end_hour", "17.5") +
                              element("net_start_hour", "1") + element("net_end_hour", "6") +
                              "</global_preferences>",
                          prefs),
              0);
    EXPECT_TRUE(prefs.run_on_batteries);
    EXPECT_FALSE(prefs.network_wifi_only);
    EXPECT_TRUE(prefs.confirm_before_connecting);
    EXPECT_EQ(prefs.cpu_hours.start_hour, 8);
    EXPECT_EQ(prefs.cpu_hours.end_hour, 17.5);
    EXPECT_EQ(prefs.net_hours.start_hour, 1);
    EXPECT_EQ(prefs.net_hours.end_hour, 6);
}

TEST(GlobalPrefs, DayEntries) {
    // Five day elements go in: day 7, no day at all and day -1 must be dropped, while days 2 and 5
    // must be stored. The parse as a whole succeeds in spite of the bad ones.
    GLOBAL_PREFS prefs;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(parse_prefs("<day_prefs><day_of_week>7</day_of_week>" + element("start_hour", "1") +
                              "</day_prefs>"
                              "<day_prefs><start_hour>3</start_hour></day_prefs>"
                              "<day_prefs><day_of_week>-1</day_of_week></day_prefs>"
                              "<day_prefs><day_of_week>2</day_of_week>" +
                              element("net_start_hour", "8") +
                              "</day_prefs>"
                              "<day_prefs><day_of_week>5</day_of_week><end_hour>20</end_hour>"
                              "<holiday>1</holiday><net_end_hour>4</net_end_hour></day_prefs>" +
                              element("cpu_usage_limit", "60") + "</global_preferences>",
                          prefs),
              0);
    std::string err = ::testing::internal::GetCapturedStderr();
    // The unknown tag inside day 5 is the sole message. The three rejected days leave no trace on
    // stderr.
    EXPECT_EQ(err, "Unrecognized XML tag '<holiday>' in GLOBAL_PREFS::parse_day; skipping\n");

    // The remaining days must be absent in both weeks, which also shows that no rejected day was
    // stored under another number.
    for (int day = 0; day < 7; ++day) {
        if (day == 2 || day == 5) continue;
        EXPECT_FALSE(prefs.cpu_hours.days[day].present) << day;
        EXPECT_FALSE(prefs.net_hours.days[day].present) << day;
    }
    EXPECT_TRUE(prefs.net_hours.days[2].present);
    EXPECT_EQ(prefs.net_hours.days[2].start_hour, 8);
    // Not given in the text, so it is 0 while the day still counts as present.
    EXPECT_EQ(prefs.net_hours.days[2].end_hour, 0);
    // Network hours alone must not create a CPU window for the same day.
    EXPECT_FALSE(prefs.cpu_hours.days[2].present);

    EXPECT_TRUE(prefs.cpu_hours.days[5].present);
    EXPECT_EQ(prefs.cpu_hours.days[5].start_hour, 0);
    EXPECT_EQ(prefs.cpu_hours.days[5].end_hour, 20);
    EXPECT_TRUE(prefs.net_hours.days[5].present);
    // This hour comes after the unknown tag, so it shows that parse_day() went on behind it.
    EXPECT_EQ(prefs.net_hours.days[5].end_hour, 4);
    EXPECT_EQ(prefs.cpu_usage_limit, 60);
}

// Calls parse_day() directly, since a full parse hides its result. Days 0 and 6 are the two ends
// of the allowed range, and a day without hours is still a success. Day 7, a missing day and a
// missing end tag are errors.
TEST(GlobalPrefs, ParseDayResults) {
    struct Case {
        const char* body;
        int result;
    } cases[] = {
        {"<day_of_week>0</day_of_week></day_prefs>", 0},
        {"<day_of_week>6</day_of_week><start_hour>1</start_hour></day_prefs>", 0},
        {"<day_of_week>7</day_of_week></day_prefs>", ERR_XML_PARSE},
        {"</day_prefs>", ERR_XML_PARSE},
        {"<day_of_week>3</day_of_week>", ERR_XML_PARSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        testing::XML_TEXT text(std::string("<day_prefs>") + c.body);
        ASSERT_TRUE(text.enter("day_prefs"));
        GLOBAL_PREFS prefs;
        EXPECT_EQ(prefs.parse_day(text.xp), c.result);
    }
}

TEST(GlobalPrefs, Venues) {
    // Set ahead of the venue, which gives a CPU limit of 40 and no max_cpus. The 3 therefore tells
    // whether the venue replaced the earlier values, which leaves 0, or was passed over.
    const std::string before = element("cpu_usage_limit", "70") + element("max_cpus", "3");
    struct Case {
        const char* name;
        std::string venue_open;
        const char* host_venue;
        double cpu_usage_limit;
        int max_cpus;
        double after;  // suspend_cpu_usage, set after the venue
    } cases[] = {
        // Another venue is passed over and the element read to its end.
        {"named venue", "<venue name=\"home\">", "", 70, 3, 9},
        // A venue without a name is the empty venue: it replaces what came before and ends
        // the parse.
        {"unnamed venue", "<venue>", "", 40, 0, 25},
        {"matching venue", "<venue name=\"school\">", "school", 40, 0, 25},
        {"other host venue", "<venue name=\"home\">", "school", 70, 3, 9},
        {"unquoted name", "<venue name=home>", "", 40, 0, 25},
    };
    // Three rows expect 40, 0 and 25: the venue matched, wiped the earlier values and ended the
    // parse, so the 9 behind it was not read and the default 25 stands. A name without quotes is
    // not recognized, which makes that venue count as unnamed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GLOBAL_PREFS prefs;
        ASSERT_EQ(
            parse_prefs(before + c.venue_open + element("cpu_usage_limit", "40") + "</venue>" +
                            element("suspend_cpu_usage", "9") + "</global_preferences>",
                        prefs, c.host_venue),
            0);
        EXPECT_EQ(prefs.cpu_usage_limit, c.cpu_usage_limit);
        EXPECT_EQ(prefs.max_cpus, c.max_cpus);
        EXPECT_EQ(prefs.suspend_cpu_usage, c.after);
    }
}

TEST(GlobalPrefs, MatchingVenueResetsTheParseFlagsButNotTheOrigin) {
    GLOBAL_PREFS prefs;
    // The text has no global_preferences end tag, so the 0 can come only from the end of the
    // matching venue.
    ASSERT_EQ(parse_prefs(element("source_project", "proj") + "<run_if_user_active/>" +
                              "<venue name=\"\"><disk_interval>5</disk_interval></venue>",
                          prefs),
              0);
    // The general part had switched this on. The venue starts from the parse flags again and does
    // not mention it, so it is off.
    EXPECT_FALSE(prefs.run_if_user_active);
    EXPECT_TRUE(prefs.network_wifi_only);
    EXPECT_EQ(prefs.disk_interval, 5);
    EXPECT_STREQ(prefs.source_project, "proj");
}

TEST(GlobalPrefs, EmptyVenueElementsArePassedOver) {
    // <venue/> holds nothing: the values before and after it stand, matching or not, and the
    // parse reads on to the end of the element.
    struct Case {
        const char* venue;
        const char* host_venue;
    } cases[] = {
        {"<venue/>", ""},
        {"<venue />", ""},
        {"<venue name=\"home\"/>", "home"},
        {"<venue name=\"home\"/>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.venue);
        GLOBAL_PREFS prefs;
        ::testing::internal::CaptureStderr();
        // 30 stands before the empty venue and 5 behind it. Losing the first would mean that the
        // record was reset, losing the second that the parse had stopped or was waiting for an end
        // tag.
        ASSERT_EQ(parse_prefs(element("cpu_usage_limit", "30") + c.venue +
                                  element("disk_interval", "5") + "</global_preferences>",
                              prefs, c.host_venue),
                  0);
        // Passing over an empty venue is normal and must not be reported.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(prefs.cpu_usage_limit, 30);
        EXPECT_EQ(prefs.disk_interval, 5);
    }
    GLOBAL_PREFS prefs;
    // The end tag here has no open venue to close, so it must be skipped like an unknown tag, and
    // the limit behind it must still be read.
    ASSERT_EQ(parse_prefs("<venue name=\"home\"/></venue>" + element("cpu_usage_limit", "30") +
                              "</global_preferences>",
                          prefs),
              0);
    EXPECT_EQ(prefs.cpu_usage_limit, 30) << "a stray venue end tag ends nothing";
}

// A slash makes an empty element only as the last character of the tag. One inside the name must
// not, or the venue's 10 would be read as a general preference and replace the 70.
TEST(GlobalPrefs, AVenueNamedWithASlashIsAnotherVenue) {
    GLOBAL_PREFS prefs;
    ASSERT_EQ(parse_prefs(element("cpu_usage_limit", "70") + "<venue name=\"work/lab\">" +
                              element("cpu_usage_limit", "10") + "</venue>" +
                              element("disk_interval", "5") + "</global_preferences>",
                          prefs),
              0);
    EXPECT_EQ(prefs.cpu_usage_limit, 70);
    EXPECT_EQ(prefs.disk_interval, 5);

    // The same venue, now asked for by name, ends the parse by itself; no outer end tag is given.
    ASSERT_EQ(parse_prefs(element("cpu_usage_limit", "70") + "<venue name=\"work/lab\">" +
                              element("cpu_usage_limit", "10") + "</venue>",
                          prefs, "work/lab"),
              0);
    EXPECT_EQ(prefs.cpu_usage_limit, 10) << "the host's own venue, slash and all";
}

// Gives 40 first because 100 is also the default: with 100 alone, an ignored value would look the
// same as an accepted one. The upper bound is inclusive, so 100.001 is ignored and the 40 stays.
TEST(GlobalPrefs, CpuUsageLimitOfExactlyAHundredReplacesAnEarlierValue) {
    GLOBAL_PREFS prefs;
    ASSERT_EQ(parse_prefs(element("cpu_usage_limit", "40") + element("cpu_usage_limit", "100") +
                              "</global_preferences>",
                          prefs),
              0);
    EXPECT_EQ(prefs.cpu_usage_limit, 100);
    ASSERT_EQ(parse_prefs(element("cpu_usage_limit", "40") + element("cpu_usage_limit", "100.001") +
                              "</global_preferences>",
                          prefs),
              0);
    EXPECT_EQ(prefs.cpu_usage_limit, 40);
}

TEST(GlobalPrefs, UnknownElementsAreSkippedWhole) {
    GLOBAL_PREFS prefs;
    ::testing::internal::CaptureStderr();
    // An unknown element with a known name inside, and loose text between tags, must neither stop
    // the parse nor be reported. The quiet skip differs from the one in day_prefs, which writes a
    // message.
    ASSERT_EQ(
        parse_prefs("<future><cpu_usage_limit>10</cpu_usage_limit></future>" +
                        element("cpu_usage_limit", "20") + "stray text" + "</global_preferences>",
                    prefs),
        0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(prefs.cpu_usage_limit, 20);
}

}  // namespace
}  // namespace vmsteward
