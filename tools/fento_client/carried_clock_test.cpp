/*
 * Runs a table of FAKETIME values through parse_relative_fake_time, checking the verdict for each
 * and, for accepted ones, the offset and rate.
 */
#include "tools/fento_client/carried_clock.hpp"

#include <gtest/gtest.h>

namespace vmsteward {
namespace {

TEST(CarriedClock, OnlyARelativeOffsetWithARateIsCarried) {
    struct CASE {
        const char* setting;
        bool carried;
        double offset;
        // Blanks belong to the rate: "+1.5m  x2.5" gives 1.5 * 60 = 90 and keeps both.
        const char* rate;
    } cases[] = {
        {"+0 x50", true, 0, " x50"},
        {"-30 x10", true, -30, " x10"},
        {"+2h x20", true, 7200, " x20"},
        {"+1.5m  x2.5", true, 90, "  x2.5"},
        {"+0", false, 0, ""},  // no rate: the clock runs at real speed
        {"@2020-01-01 00:00:00 x50", false, 0, ""},
        {"2020-01-01 00:00:00", false, 0, ""},
        {"+ x50", false, 0, ""},
        {"+10q x50", false, 0, ""},
        {"+10 i2.0", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.setting);
        // No accepted row expects -1, so an offset left unset would show.
        double offset = -1;
        std::string rate;
        EXPECT_EQ(parse_relative_fake_time(c.setting, offset, rate), c.carried);
        if (!c.carried) continue;
        EXPECT_EQ(offset, c.offset);
        EXPECT_EQ(rate, c.rate);
    }
}

}  // namespace
}  // namespace vmsteward
