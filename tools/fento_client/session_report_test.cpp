// The session report drawn from a hand-fed record: what each kind of event puts on the page.
#include "tools/fento_client/session_report.hpp"

#include <gtest/gtest.h>

namespace vmsteward {
namespace {

TEST(SessionReport, Placeholder) {
    SESSION_RECORD record(1000);
    EXPECT_FALSE(render_session_report(record, {}).empty());
}

}  // namespace
}  // namespace vmsteward
