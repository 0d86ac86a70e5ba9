#include "lib/strings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "lib/error_codes.hpp"

using namespace vmsteward;

namespace {

// A buffer with guard bytes on both sides of the usable part.
struct GUARDED {
    char bytes[40];
    static constexpr int GUARD = 8;

    GUARDED() { memset(bytes, '#', sizeof bytes); }
    char* text() { return bytes + GUARD; }
    // Everything past size must be untouched, not just the last eight bytes: with size 5 the bytes
    // 13 to 39 are checked.
    bool guards_intact(size_t size) const {
        for (int i = 0; i < GUARD; i++) {
            if (bytes[i] != '#') return false;
        }
        for (size_t i = GUARD + size; i < sizeof bytes; i++) {
            if (bytes[i] != '#') return false;
        }
        return true;
    }
};

TEST(CopyBounded, CutsToSizeMinusOneAndReturnsSourceLength) {
    // Size 10 equals the length and still loses the last digit to the terminator; 11 is the first
    // size that holds the whole text.
    struct CASE {
        const char* source;
        size_t size;
        const char* stored;  // nullptr: nothing written
    } cases[] = {
        {"0123456789", 5, "0123"},       {"0123456789", 0, nullptr},       {"0123456789", 1, ""},
        {"0123456789", 10, "012345678"}, {"0123456789", 11, "0123456789"}, {"", 4, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " size " + std::to_string(c.size));
        GUARDED buffer;
        EXPECT_EQ(strlen(c.source), copy_bounded(buffer.text(), c.source, c.size));
        if (c.stored) {
            EXPECT_STREQ(c.stored, buffer.text());
        } else {
            // With size 0 not even a terminator is written, so the filler remains.
            EXPECT_EQ('#', buffer.text()[0]);
        }
        EXPECT_TRUE(buffer.guards_intact(c.size));
    }
}

TEST(AppendBounded, KeepsWhatFitsAndReturnsUnboundedLength) {
    struct CASE {
        const char* start;
        const char* source;
        size_t size;
        const char* result;
        size_t returned;
    } cases[] = {
        {"abc", "xyz", 5, "abcx", 6}, {"abc", "xyz", 7, "abcxyz", 6}, {"abc", "xyz", 6, "abcxy", 6},
        {"abc", "xyz", 4, "abc", 6},  {"", "xyz", 3, "xy", 3},        {"abc", "", 4, "abc", 3},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(std::string(c.start) + "+" + c.source + " size " + std::to_string(c.size));
        GUARDED buffer;
        memcpy(buffer.text(), c.start, strlen(c.start) + 1);
        EXPECT_EQ(c.returned, append_bounded(buffer.text(), c.source, c.size));
        EXPECT_STREQ(c.result, buffer.text());
        EXPECT_TRUE(buffer.guards_intact(c.size > strlen(c.start) ? c.size : strlen(c.start) + 1));
    }
}

TEST(AppendBounded, SizeZeroOrFullDestinationWritesNothing) {
    GUARDED buffer;
    memcpy(buffer.text(), "abcd", sizeof "abcd");
    // With size 0 not even the destination may be read: only the source counts.
    EXPECT_EQ(3u, append_bounded(buffer.text(), "xyz", 0));
    EXPECT_STREQ("abcd", buffer.text());
    // Four bytes of text and no terminator inside the size: nothing fits.
    EXPECT_EQ(7u, append_bounded(buffer.text(), "xyz", 4));
    EXPECT_EQ(0, memcmp(buffer.text(), "abcd", 5));
}

TEST(TrimWhiteSpace, BothFormsAgree) {
    struct CASE {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"  x\t\n", "x"},
        {" \t\n\v\f\r", ""},
        {"", ""},
        {"a b", "a b"},
        {"\r\n  inner  text \f", "inner  text"},
        {"\xc3\xa9  ", "\xc3\xa9"},      // a byte of 0x80 or above stops the front trim
        {"  \xa0x\xa0  ", "\xa0x\xa0"},  // and is never taken for white space (no-break)
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[64];
        memcpy(buffer, c.text, strlen(c.text) + 1);
        trim_white_space(buffer);
        EXPECT_STREQ(c.trimmed, buffer);
        std::string text = c.text;
        trim_white_space(text);
        EXPECT_EQ(c.trimmed, text);
    }
}

TEST(IsFinite, RejectsInfinitiesAndNan) {
    EXPECT_TRUE(is_finite(0.0));
    EXPECT_TRUE(is_finite(-1e308));
    // The smallest positive double is subnormal but still finite.
    EXPECT_TRUE(is_finite(std::numeric_limits<double>::denorm_min()));
    EXPECT_FALSE(is_finite(std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(is_finite(std::nan("")));
}

TEST(ErrorText, TableTextsAndUnknownCodes) {
    struct CASE {
        int code;
        const char* text;
    } cases[] = {
        {0, "Success"},
        {-100, "select() failed"},
        {-108, "fopen() failed"},
        {-112, "unexpected XML tag or syntax"},
        {-139, "gets()/fgets() failedj"},
        {-154, "fcntl() failed"},
        {-164, "kill() or TerminateProcess() failed"},
        {-225, "file name is empty or has '..'"},
        {-237, "pipe() failed"},
        {404, "HTTP file not found"},
        {504, "HTTP gateway timeout"},
        {-141, "Error -141"},
        {505, "Error 505"},
        {-238, "Error -238"},
        {1, "Error 1"},
        {static_cast<int>(0x80bb0005u), "Error -2135228411"},
    };
    // The code 0x80bb0005 is too large for an int and becomes 2159738885 - 4294967296 =
    // -2135228411; a code without a text of its own is expected to appear as a signed number.
    for (const CASE& c : cases) EXPECT_STREQ(c.text, error_text(c.code)) << c.code;
}

}  // namespace
