/*
 * Runs the streaming scanner and the text-level tag helpers over small literal documents, mostly
 * as tables of input and expected result. SCAN feeds one string to the scanner; a test then either
 * lists the items up to the end or steps onto the first start tag, calls a reader on it and checks
 * the result together with the stored value. The step comes first because the field readers,
 * skip_element and read_element_text work on the current item. next_tag returns true at the end,
 * so a successful read is a false here. Several tests fill buffers with '#' so that a write
 * outside the given size shows.
 */
#include "lib/xml_scanner.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/error_codes.hpp"
#include "testing/test_support.hpp"

using namespace vmsteward;

namespace {

// The shared in-memory scanner with the verbs of these tests.
struct SCAN : vmsteward::testing::XML_TEXT {
    using XML_TEXT::XML_TEXT;
    // Every item up to the end, then "END".
    std::vector<std::string> items() {
        // Lists from the current position, not from the start of the document, so a test can call
        // it after a reader or skip_element to see exactly what was left unread.
        std::vector<std::string> all;
        while (!xp.next_tag()) all.push_back(item());
        // The marker keeps the list from being empty: a document without a single item gives
        // {"END"}. It looks the same for a proper end and for an item that broke off, since
        // next_tag returns true for both.
        all.push_back("END");
        return all;
    }
    // Positions on the first item, which the tests make the field's start tag.
    SCAN& at_first() {
        // False means an item was read. An empty or broken document fails here, before the reader
        // under test can add a confusing second failure.
        EXPECT_FALSE(xp.next_tag());
        return *this;
    }
};

using ITEMS = std::vector<std::string>;

// White space ends a tag name, so "< a>" has the empty name and its "a" counts as attribute text.
// White space alone between tags gives no item, but an empty CDATA section gives an empty text.
// Text is stripped at both ends, inside CDATA too, yet the byte 0xa0 is kept. Text counts as
// complete only when a '<' follows, which is why "tail" in "<a>tail" is lost.
TEST(XmlScanner, ItemsOfSmallDocuments) {
    struct CASE {
        const char* input;
        ITEMS items;
    } cases[] = {
        {"<a>  5 </a>", {"<a>", "5", "</a>", "END"}},
        {"<x/>", {"<x/>", "END"}},
        {"<x a=\"1\" />", {"<x/>", "END"}},
        // Only a "/" right before the ">" closes the element; one in a value is text.
        {"<x href=\"a/b\">", {"<x>", "END"}},
        {"<x href=\"a/b\"/>", {"<x/>", "END"}},
        {"<x href=\"/\">/<y>", {"<x>", "/", "<y>", "END"}},
        {"<a\tb='1'\n/>", {"<a/>", "END"}},
        {"< a>", {"<>", "END"}},
        {"<?xml version=\"1.0\"?><job>", {"<?xml>", "<job>", "END"}},
        {"<!-- note --><a>", {"<a>", "END"}},
        {"<!-- a > b -- c --><a><!----></a>", {"<a>", "</a>", "END"}},
        {"<a><![CDATA[ a &amp; <b> ]]></a>", {"<a>", "a &amp; <b>", "</a>", "END"}},
        {"<a><![CDATA[]]></a>", {"<a>", "", "</a>", "END"}},
        {"<a>\n  \t\n</a>\n", {"<a>", "</a>", "END"}},
        {"  lead<a>x y\r\n</a>", {"lead", "<a>", "x y", "</a>", "END"}},
        {"<a>\xc3\xa9\xa0</a>", {"<a>", "\xc3\xa9\xa0", "</a>", "END"}},
        // Cut or damaged documents end the scan like a missing end tag.
        {"<a>tail", {"<a>", "END"}},
        {"<a><b", {"<a>", "END"}},
        {"<a><!-- open", {"<a>", "END"}},
        {"<a><![CDATA[open]]", {"<a>", "END"}},
        {"<a>x", {"<a>", "END"}},
        {"", {"END"}},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.input);
        SCAN scan(c.input);
        EXPECT_EQ(c.items, scan.items());
    }
}

// The explicit lengths are needed because a string built from a plain literal would stop at the
// NUL. In the first document the 12 bytes are 8 for "<a>x</a>", the NUL, and 3 for "<b>", which is
// not reached. In the second the NUL falls inside a text, so "x" is a truncated item and is
// dropped.
TEST(XmlScanner, NulByteIsTheEnd) {
    SCAN scan(std::string("<a>x</a>\0<b>", 12));
    EXPECT_EQ((ITEMS{"<a>", "x", "</a>", "END"}), scan.items());
    SCAN inside(std::string("<a>x\0y</a>", 10));
    EXPECT_EQ((ITEMS{"<a>", "END"}), inside.items());
}

// Two separate limits are at work. An item of 247 to 4095 characters is accepted but handed out as
// its first 246; at 4096 the scan stops, and even the well-formed "<a>" behind it does not appear.
// The pairs of 4095 and 4096 pin that edge for texts, tag names and CDATA sections alike.
TEST(XmlScanner, LongItemsAreCutAndOverlongOnesEndTheScan) {
    struct CASE {
        std::string input;
        ITEMS items;
    } cases[] = {
        {"<a>" + std::string(300, 't') + "</a>", {"<a>", std::string(246, 't'), "</a>", "END"}},
        {"<" + std::string(300, 'n') + ">", {"<" + std::string(246, 'n') + ">", "END"}},
        {std::string(4095, 't') + "<a>", {std::string(246, 't'), "<a>", "END"}},
        {std::string(4096, 't') + "<a>", {"END"}},
        {"<" + std::string(4095, 'n') + "><a>", {"<" + std::string(246, 'n') + ">", "<a>", "END"}},
        {"<" + std::string(4096, 'n') + "><a>", {"END"}},
        {"<![CDATA[" + std::string(4095, 'c') + "]]><a>", {std::string(246, 'c'), "<a>", "END"}},
        {"<![CDATA[" + std::string(4096, 'c') + "]]><a>", {"END"}},
        // Attribute text does not count against the tag.
        {"<a v=\"" + std::string(5000, 'v') + "\"><b>", {"<a>", "<b>", "END"}},
    };
    for (const CASE& c : cases) {
        // The inputs run to thousands of characters, so the trace shows the first 20 and the
        // length, which is what tells the 4095 and 4096 rows apart.
        SCOPED_TRACE(c.input.substr(0, 20) + "... length " + std::to_string(c.input.size()));
        SCAN scan(c.input);
        EXPECT_EQ(c.items, scan.items());
    }
}

TEST(XmlScanner, AttributesGoToTheBufferWithinItsSize) {
    SCAN scan("<x a=\"1\" b=\"2\"><y href=\"a/b\">text<z>");
    char attributes[40];
    // ASSERT stops the test here if no item arrives, because the lines below would otherwise
    // compare a tag and a buffer that were not filled.
    ASSERT_FALSE(scan.xp.next_tag(attributes, sizeof attributes));
    EXPECT_STREQ("x", scan.xp.tag);
    EXPECT_STREQ("a=\"1\" b=\"2\"", attributes);
    ASSERT_FALSE(scan.xp.next_tag(attributes, sizeof attributes));
    EXPECT_STREQ("y", scan.xp.tag);
    EXPECT_STREQ("href=\"a/b\"", attributes);
    ASSERT_FALSE(scan.xp.next_tag(attributes, sizeof attributes));
    EXPECT_STREQ("text", scan.xp.tag);
    EXPECT_STREQ("", attributes) << "a text item has no attributes";
    ASSERT_FALSE(scan.xp.next_tag(attributes, sizeof attributes));
    EXPECT_STREQ("z", scan.xp.tag);
    EXPECT_STREQ("", attributes) << "each tag starts with empty attributes";

    SCAN small("<x name=\"long value\">");
    memset(attributes, '#', sizeof attributes);
    // Offers only bytes 8 to 11 of the array. With size 4 the text is cut to "nam" plus its
    // terminator, and the '#' on both sides (7 and 12) as well as at the far ends (0 and 39) must
    // survive.
    ASSERT_FALSE(small.xp.next_tag(attributes + 8, 4));
    EXPECT_STREQ("x", small.xp.tag);
    EXPECT_STREQ("nam", attributes + 8);
    for (int i : {0, 7, 12, 39}) EXPECT_EQ('#', attributes[i]) << i;
}

// The numeric readers over "<a>...</a>": the result, and the value stored (the sentinel when
// the reader fails).
TEST(XmlScanner, NumericFieldReaders) {
    // A double holds every 32-bit int exactly, so one row type serves both the int and the double
    // tables, including the lower limit -2147483648.
    struct CASE {
        const char* input;
        bool ok;
        double value;
    };
    // Base 0 lets the prefix choose the base: "0x10" is 16 and "010" is octal 8. The whole text
    // must convert, so "5x" and "1 2" fail, as does 2147483648, one above the int range. The end
    // tag must match the start tag, and unlike the bool and text readers the numeric ones refuse
    // "<a/>".
    const CASE int_cases[] = {
        {"<a>  5 </a>", true, 5},
        {"<a>0x10</a>", true, 16},
        {"<a>010</a>", true, 8},
        {"<a>-7</a>", true, -7},
        {"<a></a>", true, 0},
        {"<a><![CDATA[ 7 ]]></a>", true, 7},
        {"<a>-2147483648</a>", true, -2147483648.0},
        {"<a>2147483648</a>", false, 0},
        {"<a>99999999999999999999</a>", false, 0},
        {"<a>5x</a>", false, 0},
        {"<a>1 2</a>", false, 0},
        {"<a>5</b>", false, 0},
        {"<a>5", false, 0},
        {"<a><b>1</b></a>", false, 0},
        {"<a/>", false, 0},
        {"<b>5</b>", false, 0},
    };
    for (const CASE& c : int_cases) {
        SCOPED_TRACE(c.input);
        SCAN scan(c.input);
        int value = 77;
        EXPECT_EQ(c.ok, scan.at_first().xp.read_int_field("a", value));
        // The value column of a failing row is not compared; what counts there is that the 77 set
        // before the call is still in place.
        EXPECT_EQ(c.ok ? c.value : 77, value);
    }
    // 1e400 is beyond the range of a double and must fail rather than be stored as infinity.
    // "2.5.1" converts only up to the second dot, and the leftover makes it fail.
    const CASE double_cases[] = {
        {"<a>2.5</a>", true, 2.5},  {"<a> -0.25\n</a>", true, -0.25}, {"<a></a>", true, 0},
        {"<a>1e400</a>", false, 0}, {"<a>abc</a>", false, 0},         {"<a>2.5.1</a>", false, 0},
    };
    for (const CASE& c : double_cases) {
        SCOPED_TRACE(c.input);
        SCAN scan(c.input);
        double value = 77;
        EXPECT_EQ(c.ok, scan.at_first().xp.read_double_field("a", value));
        EXPECT_EQ(c.ok ? c.value : 77, value);
    }
    // These rows need their own type: a double has 53 bits of precision and could not hold
    // UINT64_MAX exactly. Failing rows carry the sentinel 77 themselves, so the check below
    // compares the value directly.
    struct U64_CASE {
        const char* input;
        bool ok;
        uint64_t value;
    } u64_cases[] = {
        {"<a>18446744073709551615</a>", true, UINT64_MAX},
        {"<a>0x10</a>", true, 16},
        {"<a></a>", true, 0},
        {"<a>18446744073709551616</a>", false, 77},
        {"<a>12 GB</a>", false, 77},
    };
    for (const U64_CASE& c : u64_cases) {
        SCOPED_TRACE(c.input);
        SCAN scan(c.input);
        uint64_t value = 77;
        EXPECT_EQ(c.ok, scan.at_first().xp.read_uint64_field("a", value));
        EXPECT_EQ(c.value, value);
    }
}

TEST(XmlScanner, ValueLongerThanTheFieldBufferFails) {
    // Leading zeros make these octal 5.
    SCAN scan("<a>" + std::string(254, '0') + "5</a><a>" + std::string(255, '0') + "5</a>");
    // The first value is 254 zeros and a 5, 255 characters in all, the longest that fits. The
    // second has one zero more and must fail although its number is just as small.
    int value = 77;
    EXPECT_TRUE(scan.at_first().xp.read_int_field("a", value));
    EXPECT_EQ(5, value);
    value = 77;
    // The successful read consumed the first "</a>", so the next item is the second "<a>".
    ASSERT_FALSE(scan.xp.next_tag());
    ASSERT_TRUE(scan.xp.is_tag("a"));
    EXPECT_FALSE(scan.xp.read_int_field("a", value));
    EXPECT_EQ(77, value);
}

TEST(XmlScanner, ReadersLeaveTheTagAndGoOnAfterTheElement) {
    SCAN scan("<a>5</a><b>x</b><c/>");
    int number = 0;
    std::string text;
    scan.at_first();
    // A reader for another name must leave the input alone, because a record parser offers the
    // same tag to one reader after another. The int reader on the next line can still take "<a>"
    // only for that reason.
    EXPECT_FALSE(scan.xp.read_text_field("b", text)) << "another name reads nothing";
    EXPECT_TRUE(scan.xp.read_int_field("a", number));
    // The reader has gone past the value and the end tag, yet `tag` holds the start tag's name
    // again. Code that looks at the current tag after a field was read relies on this.
    EXPECT_STREQ("a", scan.xp.tag);
    EXPECT_TRUE(scan.xp.is_tag());
    ASSERT_FALSE(scan.xp.next_tag());
    EXPECT_TRUE(scan.xp.read_text_field("b", text));
    EXPECT_EQ("x", text);
    ASSERT_FALSE(scan.xp.next_tag());
    EXPECT_EQ("<c/>", scan.item());
    EXPECT_TRUE(scan.xp.next_tag());

    SCAN failing("<a>5x</a><b/>");
    failing.at_first();
    EXPECT_FALSE(failing.xp.read_int_field("a", number));
    EXPECT_TRUE(failing.xp.is_tag("a")) << "the caller reports the name as unexpected";
}

// The bool reader differs from the numeric ones at both edges: "<a/>" means true, and "<a></a>"
// fails where a number would be 0. A nonzero number such as 7 is true, "0x0" is false, and words
// like "yes" fail. "<ab/>" shows that the name must match in full, not just as a prefix.
TEST(XmlScanner, BoolFieldReader) {
    struct CASE {
        const char* input;
        bool ok;
        bool value;
    } cases[] = {
        {"<a/>", true, true},       {"<a />", true, true},        {"<a>1</a>", true, true},
        {"<a> 7 </a>", true, true}, {"<a>0</a>", true, false},    {"<a>0x0</a>", true, false},
        {"<a></a>", false, false},  {"<a>yes</a>", false, false}, {"<a>1</b>", false, false},
        {"<b>1</b>", false, false}, {"<a>1", false, false},       {"<ab/>", false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.input);
        // Running each row from both start values exposes a failing reader that stores something:
        // with a single start value, a stray write of that same value would go unnoticed.
        for (bool start : {false, true}) {
            SCAN scan(c.input);
            bool value = start;
            EXPECT_EQ(c.ok, scan.at_first().xp.read_bool_field("a", value));
            EXPECT_EQ(c.ok ? c.value : start, value);
        }
    }
}

// Entities are decoded in plain text (&#65; becomes "A") but left as they are in CDATA. Stripping
// takes the outer white space only, so "x  y" keeps its two inner spaces.
TEST(XmlScanner, TextFieldReadersInBothForms) {
    struct CASE {
        const char* input;
        bool ok;
        const char* text;
    } cases[] = {
        {"<a>a &amp; b &#65;</a>", true, "a & b A"},
        {"<a>&lt;t&gt; &quot;q&quot; &apos;s&apos;</a>", true, "<t> \"q\" 's'"},
        {"<a><![CDATA[ a &amp; b ]]></a>", true, "a &amp; b"},
        {"<a><![CDATA[<x>]]></a>", true, "<x>"},
        {"<a>  x  y </a>", true, "x  y"},
        {"<a></a>", true, ""},
        {"<a/>", true, ""},
        {"<a x=\"1\"/>", true, ""},
        {"<a>x</b>", false, nullptr},
        {"<a><b/></a>", false, nullptr},
        {"<a>x", false, nullptr},
        {"<b>x</b>", false, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.input);
        SCAN buffer_scan(c.input);
        char buffer[64];
        EXPECT_EQ(c.ok, buffer_scan.at_first().xp.read_text_field("a", buffer, sizeof buffer));
        // The buffer is looked at only after success. The string form below is held to more: after
        // a failure it must still contain "old".
        if (c.ok) {
            EXPECT_STREQ(c.text, buffer);
        }
        // A second scanner over the same input is needed because the first read has already
        // consumed the element.
        SCAN string_scan(c.input);
        std::string text = "old";
        EXPECT_EQ(c.ok, string_scan.at_first().xp.read_text_field("a", text));
        EXPECT_EQ(c.ok ? c.text : "old", text);
    }
}

TEST(XmlScanner, TextFieldHoldsAtMostSizeMinusOne) {
    struct CASE {
        std::string value;
        bool ok;
    } cases[] = {
        {"abc", true}, {"abcd", false}, {"<![CDATA[abc]]>", true}, {"<![CDATA[abcd]]>", false}};
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.value);
        SCAN scan("<a>" + c.value + "</a>");
        char buffer[12];
        memset(buffer, '#', sizeof buffer);
        // The reader gets bytes 4 to 7 only. "abc" and its terminator fill them exactly; "abcd"
        // must fail rather than be cut, and the bytes on either side must stay '#' in both cases.
        EXPECT_EQ(c.ok, scan.at_first().xp.read_text_field("a", buffer + 4, 4));
        if (c.ok) {
            EXPECT_STREQ("abc", buffer + 4);
        }
        for (int i : {0, 3, 8, 11}) EXPECT_EQ('#', buffer[i]) << i;
    }
    // The longest value a string text may have; the second document is one character longer and
    // fails.
    std::string longest(262143, 'p');
    SCAN fits("<p>" + longest + "</p>");
    std::string text;
    EXPECT_TRUE(fits.at_first().xp.read_text_field("p", text));
    EXPECT_EQ(longest, text);
    SCAN too_long("<p>" + longest + "p</p>");
    EXPECT_FALSE(too_long.at_first().xp.read_text_field("p", text));
}

// The start tag must be an exact match, so "<vbox_job/>", whose item is "vbox_job/", is refused. A
// DOCTYPE is not passed over like the XML declaration, and loose text before the element fails
// with or without a declaration.
TEST(XmlScanner, ExpectStartTag) {
    struct CASE {
        const char* input;
        bool ok;
    } cases[] = {
        {"<vbox_job>", true},
        {"<!-- note --><vbox_job>", true},
        {"<?xml version=\"1.0\"?><vbox_job>", true},
        {"<?xml version=\"1.0\"?>\n<!-- c -->\n<vbox_job>", true},
        {"\n  <vbox_job attr=\"1\">", true},
        {"<!DOCTYPE x><vbox_job>", false},
        {"<other><vbox_job>", false},
        {"text<vbox_job>", false},
        {"<vbox_job/>", false},
        {"<?xml?>", false},
        {"<?xml?>text<vbox_job>", false},
        {"", false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.input);
        SCAN scan(c.input);
        // No at_first here: expect_start_tag reads the first item itself, and stepping ahead would
        // make it miss the element it looks for.
        EXPECT_EQ(c.ok, scan.xp.expect_start_tag("vbox_job"));
    }
}

// An end tag closes only the element it belongs to: in "<u></v><v></u></v></u>" the stray "</v>"
// is passed over, the first "</u>" lies inside the open v, and the second one ends the skip. End
// tags within comments and CDATA do not count. Content of 5000 characters, which would end a
// next_tag scan, does not stop the skip. On "<u/>" or "</u>" nothing more is consumed.
TEST(XmlScanner, SkipElementBalancesNestedElements) {
    struct CASE {
        std::string input;
    } cases[] = {
        {"<u><u>x</u><b/>text</u><next>"},
        {"<u><!-- </u> --><![CDATA[</u>]]></u><next>"},
        {"<u><" + std::string(300, 'n') + "></u><next>"},
        {"<u>" + std::string(5000, 't') + "</u><next>"},
        {"<u><![CDATA[" + std::string(5000, 'c') + "]]></u><next>"},
        {"<u></v><v></u></v></u><next>"},
        {"<u/><next>"},
        {"</u><next>"},
        {"<u href=\"a/b\"><v/></u><next>"},
        {"<u href=\"a/b\"/><next>"},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 40));
        SCAN scan(c.input);
        scan.at_first().xp.skip_element(false, "test");
        EXPECT_EQ((ITEMS{"<next>", "END"}), scan.items());
    }
    // With no end tag the skip runs to the end of the input and returns instead of waiting for a
    // match.
    SCAN cut("<u><v>text");
    cut.at_first().xp.skip_element(false, "test");
    EXPECT_EQ((ITEMS{"END"}), cut.items());
}

TEST(XmlScanner, SkipElementSaysSoWhenAsked) {
    SCAN scan("<odd_tag>1</odd_tag><next>");
    scan.at_first();
    ::testing::internal::CaptureStderr();
    scan.xp.skip_element(true, "global_preferences");
    EXPECT_EQ("Unrecognized XML tag '<odd_tag>' in global_preferences; skipping\n",
              ::testing::internal::GetCapturedStderr());
    // Reporting the element does not change what is consumed: the scan goes on right after its end
    // tag, as in the quiet case.
    EXPECT_EQ((ITEMS{"<next>", "END"}), scan.items());
}

TEST(XmlScanner, ReadElementTextCopiesLinesVerbatim) {
    SCAN scan(
        "<project_preferences>\n<a>1</a>\n  <b x=\"&amp;\"/>\n</project_preferences>\n<next/>");
    scan.at_first();
    std::string text = "old";
    // Must be given the file the scanner itself reads from, positioned just after the start tag's
    // '>'. The copy starts with the tag on a line of its own, followed by the rest of the original
    // line, which is just a newline here; hence the blank line in the expected text. The old
    // content of `text` is replaced and "&amp;" stays undecoded.
    EXPECT_EQ(0, scan.xp.read_element_text(scan.file(), "project_preferences", text));
    EXPECT_EQ("<project_preferences>\n\n<a>1</a>\n  <b x=\"&amp;\"/>\n</project_preferences>\n",
              text);
    EXPECT_EQ((ITEMS{"<next/>", "END"}), scan.items());

    SCAN cut("<project_preferences>\n<a>1</a>\n");
    cut.at_first();
    EXPECT_EQ(ERR_XML_PARSE, cut.xp.read_element_text(cut.file(), "project_preferences", text));
}

TEST(XmlScanner, ReadElementTextKeepsWhatSharesTheEndTagsLine) {
    // A whole element on one line, and an end tag split across two 255-byte pieces of a long
    // line: neither loses content nor runs on past the element.
    std::string long_value(300, 'v');
    // In the fourth row "<a>" and 248 letters make 251 bytes, so "</p>" takes bytes 252 to 255 and
    // its newline falls into the next piece. In the fifth the line is cut within the letters and
    // the end tag comes in the second piece. White space before the end tag is kept when content
    // precedes it on that line, but dropped when it stands there alone.
    struct CASE {
        std::string document;
        std::string expected;
    } cases[] = {
        {"<p><a>1</a></p>\n<next/>", "<p>\n<a>1</a></p>\n"},
        {"<p>\n<a>1</a>   </p>\n<next/>", "<p>\n\n<a>1</a>   </p>\n"},
        {"<p>\n<a>1</a>\n\t </p>\n<next/>", "<p>\n\n<a>1</a>\n</p>\n"},
        {"<p>\n<a>" + long_value.substr(0, 248) + "</p>\n<next/>",
         "<p>\n\n<a>" + long_value.substr(0, 248) + "</p>\n"},
        {"<p>\n<a>" + long_value + "</a></p>\n<next/>", "<p>\n\n<a>" + long_value + "</a></p>\n"},
    };
    for (const CASE& c : cases) {
        SCAN scan(c.document.c_str());
        scan.at_first();
        std::string text;
        EXPECT_EQ(0, scan.xp.read_element_text(scan.file(), "p", text)) << c.document;
        EXPECT_EQ(c.expected, text);
        EXPECT_EQ((ITEMS{"<next/>", "END"}), scan.items()) << c.document;
    }
}

TEST(XmlScanner, UnattachedScannerReadsAnEmptyDocument) {
    XML_SCANNER xp;
    EXPECT_TRUE(xp.next_tag());
    EXPECT_FALSE(xp.expect_start_tag("vbox_job"));
    // Nothing is compared after this call; the check is that it returns at all without a stream to
    // read from.
    xp.skip_element(false, "test");
    TEXT_STREAM unattached;
    xp.attach_stream(&unattached);
    EXPECT_TRUE(xp.next_tag());
    EXPECT_EQ(-1, unattached.print("%d", 1));
    std::string text;
    EXPECT_EQ(ERR_XML_PARSE, xp.read_element_text(nullptr, "p", text));
}

// The '>' may be the last character of the pattern itself, or come later, as in "<a x='1'>" with
// pattern "<a". The value is cut first and stripped afterwards: size 6 turns "ab    cd" into "ab"
// and three spaces, which strips to "ab".
TEST(TagText, FindTagText) {
    struct CASE {
        const char* text;
        const char* pattern;
        int size;
        bool ok;
        const char* value;
    } cases[] = {
        {"<soft_link> a&amp;b </soft_link>\n", "<soft_link>", 64, true, "a&b"},
        {"x <soft_link>../p/f</soft_link>", "<soft_link>", 64, true, "../p/f"},
        {"<a x='1'>v</a>", "<a", 64, true, "v"},
        {"<soft_link>abcdef</soft_link>", "<soft_link>", 4, true, "abc"},
        {"<soft_link>ab    cd</soft_link>", "<soft_link>", 6, true, "ab"},
        {"<soft_link></soft_link>", "<soft_link>", 64, true, ""},
        {"<soft_link>abc", "<soft_link>", 64, false, nullptr},
        {"<soft_link", "<soft_link", 64, false, nullptr},
        {"nothing here", "<soft_link>", 64, false, nullptr},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[70];
        memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(c.ok, find_tag_text(c.text, c.pattern, buffer, c.size));
        if (c.ok) {
            EXPECT_STREQ(c.value, buffer);
        }
        // The byte just past the given size must be untouched. The array has 70 bytes so that this
        // index exists even for size 64.
        EXPECT_EQ('#', buffer[c.size]);
    }
}

// Looser than the scanner's bool reader: a leading number is enough, so "3 and more" is true
// without an end tag, and "none" is found but converts to 0, giving false. Only an absent tag or a
// number out of range returns false and leaves `value` alone.
TEST(TagText, FindBoolTag) {
    struct CASE {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"<heartbeat/><suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>1</suspend_network>", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network>0x10</suspend_network>", true, true},
        {"<suspend_network>3 and more", true, true},
        {"<suspend_network>none</suspend_network>", true, false},
        {"<suspend_network>99999999999999999999</suspend_network>", false, false},
        {"suspend_network is not a tag", false, false},
        {"<heartbeat/>", false, false},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        for (bool start : {false, true}) {
            bool value = start;
            EXPECT_EQ(c.ok, find_bool_tag(c.text, "suspend_network", value));
            EXPECT_EQ(c.ok ? c.value : start, value);
        }
    }
}

// Only the quotes after the pattern matter, so spaces around '=' do no harm. An unquoted 3 or a
// missing closing quote gives the empty text, and size 3 cuts "abcdef" to "ab".
TEST(TagText, FindQuotedValue) {
    struct CASE {
        const char* text;
        int size;
        const char* value;
    } cases[] = {
        {"day_prefs day_of_week=\"3\"", 16, "3"},
        {"day_of_week = \"Tuesday\" x=\"y\"", 16, "Tuesday"},
        {"day_of_week=\"abcdef\"", 3, "ab"},
        {"day_of_week=\"\"", 16, ""},
        {"day_of_week=\"open", 16, ""},
        {"day_of_week=3", 16, ""},
        {"x=\"1\" other", 16, ""},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(c.text);
        char buffer[20];
        memset(buffer, '#', sizeof buffer);
        // Starts with the text "j" so that the rows without a value prove that the function writes
        // an empty text rather than leaving the buffer as it was.
        buffer[0] = 'j';
        buffer[1] = '\0';
        find_quoted_value(c.text, "day_of_week", buffer, c.size);
        EXPECT_STREQ(c.value, buffer);
        EXPECT_EQ('#', buffer[c.size]);
    }
}

// Decoding is a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again. 321 modulo 256 is
// 65, so "&#321;" is "A". A ';' is swallowed only directly after the digits, so the one in "&#65
// b; c" stays. Hexadecimal forms are left as text.
TEST(TagText, DecodeEntities) {
    struct CASE {
        const char* text;
        const char* decoded;
    } cases[] = {
        {"a &amp; b &#65;", "a & b A"},
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&amp;lt;", "&lt;"},
        {"&#65", "A"},
        {"&#72;&#105;!", "Hi!"},
        {"&#321;", "A"},
        {"&#65 b; c", "A b; c"},
        {"&#x41; &#; &# &unknown; & &&", "&#x41; &#; &# &unknown; & &&"},
        {"plain", "plain"},
        {"", ""},
    };
    for (const CASE& c : cases) {
        char buffer[64];
        // Decoding works in place, so the literal is copied, terminator included, into writable
        // memory. Each decoded form is longer than the one byte it yields, so the result fits
        // where the source was.
        memcpy(buffer, c.text, strlen(c.text) + 1);
        decode_entities(buffer);
        EXPECT_STREQ(c.decoded, buffer) << c.text;
    }
}

// The line an item begins on, for messages that point into the file.
TEST(TextStream, CountsTheLinesOfWhatWasRead) {
    SCAN scan("<a>\n  <b>5</b>\n\n  text\n<!-- a\ncomment -->\n<c\n/>\n<d");
    std::vector<std::pair<std::string, int>> seen;
    while (!scan.xp.next_tag()) seen.emplace_back(scan.item(), scan.xp.line);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                        {"<a>", 1}, {"<b>", 2}, {"5", 2}, {"</b>", 2}, {"text", 4}, {"<c/>", 7}}));
    EXPECT_EQ(scan.xp.line, 9) << "the cut item";
    // A character read and put back again is not counted twice.
    TEXT_STREAM stream;
    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    fputs("\n\nx", file);
    rewind(file);
    stream.attach_file(file);
    EXPECT_EQ('\n', stream.read_char());
    // Reading the newline moved the count to 2, and putting it back must return it to 1. The two
    // read_line calls below then consume one newline each, which gives 3.
    stream.unread_char('\n');
    EXPECT_EQ(1, stream.line);
    char line[8];
    stream.read_line(line, sizeof line);
    stream.read_line(line, sizeof line);
    EXPECT_EQ(3, stream.line);
    fclose(file);
}

TEST(TextStream, ReadsBytesLinesAndPrints) {
    FILE* file = tmpfile();
    ASSERT_NE(nullptr, file);
    TEXT_STREAM stream;
    stream.attach_file(file);
    // print returns the number of characters written: 6 for "<port>", 4 for "5900" and the newline
    // make 11.
    EXPECT_EQ(11, stream.print("<%s>%d\n", "port", 5900));
    fputs("\xff", file);
    // Standard C requires repositioning between writing to a stream and reading from it, so this
    // does more than go back to the first byte.
    rewind(file);
    EXPECT_EQ('<', stream.read_char());
    stream.unread_char('<');
    char line[8];
    EXPECT_EQ(line, stream.read_line(line, sizeof line));
    EXPECT_STREQ("<port>5", line) << "size-1 bytes";
    EXPECT_EQ(line, stream.read_line(line, sizeof line));
    EXPECT_STREQ("900\n", line);
    // The byte 0xff must come back as 255. Read through a signed char it would be -1 and look like
    // the end of the file, which only the next call reports.
    EXPECT_EQ(0xff, stream.read_char());
    EXPECT_EQ(-1, stream.read_char());
    EXPECT_EQ(nullptr, stream.read_line(line, sizeof line));
    // The stream does not own the file, so the test closes it, after the last use of the stream.
    fclose(file);
}

}  // namespace
