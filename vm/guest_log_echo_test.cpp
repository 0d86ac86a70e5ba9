#include "vm/guest_log_echo.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vmsteward {
namespace {

TEST(GuestLogEcho, ControlBytesAreShownEscapedAndUtf8AsItIs) {
    struct CASE {
        std::string text, shown;
    } cases[] = {
        {"plain text, tab\there", "plain text, tab\there"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"progress 10%\rprogress 99%", "progress 10%\\x0Dprogress 99%"},
        {std::string("zero\0byte", 9), "zero\\x00byte"},
        {"delete\x7f", "delete\\x7F"},
        {"Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x98\x80",
         "Gr\xc3\xbc\xc3\x9f"
         "e \xe2\x82\xac \xf0\x9f\x98\x80"},
        // CSI as the C1 control U+009B, and as a lone byte.
        {"\xc2\x9b"
         "2J",
         "\\xC2\\x9B2J"},
        {"\x9b"
         "2J",
         "\\x9B2J"},
        // Not UTF-8: a cut sequence, an overlong form, a surrogate, beyond U+10FFFF.
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"\xc0\xaf", "\\xC0\\xAF"},
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.shown);
        EXPECT_EQ(shown_guest_text(c.text), c.shown);
    }
}

TEST(GuestLogEcho, LongLineIsCutAtACharacterBoundary) {
    std::string fits(GUEST_LINE_SHOWN_BYTES, 'a');
    EXPECT_EQ(shown_guest_text(fits), fits);

    std::string mark = GUEST_LINE_CUT_MARK;
    size_t room = GUEST_LINE_SHOWN_BYTES - mark.size();
    // Escapes of four bytes each, one of which would straddle the room.
    std::string escapes = std::string(room - 2, 'a') + std::string(100, '\x01');
    EXPECT_EQ(shown_guest_text(escapes), std::string(room - 2, 'a') + mark);
    // A three-byte character that would straddle it.
    std::string euros = std::string(room - 1, 'a');
    for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";
    EXPECT_EQ(shown_guest_text(euros), std::string(room - 1, 'a') + mark);
}

}  // namespace
}  // namespace vmsteward
