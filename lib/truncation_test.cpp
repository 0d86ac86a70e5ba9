// Every prefix of the support library's parser inputs (the fuzz seeds): a file cut at any byte
// gives a defined result and stays inside every buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/files.hpp"
#include "lib/process_info.hpp"
#include "lib/xml_scanner.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

// The seeds of one fuzz target, without the first byte where the target takes it as a choice.
std::vector<std::pair<std::string, std::string>> seeds(const char* target, bool choice_byte) {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(VMSTEWARD_FUZZ_CORPUS "/") + target)) {
        std::string bytes = testing::read_file(entry.path().string());
        if (choice_byte && !bytes.empty()) bytes.erase(0, 1);
        found.emplace_back(entry.path().filename().string(), bytes);
    }
    // Without this an empty directory would let the tests pass with nothing checked.
    EXPECT_FALSE(found.empty()) << target;
    return found;
}

// The items of a document with their attribute texts, as a record parser sees them.
std::vector<std::string> scanned_items(const std::string& document) {
    testing::XML_TEXT text(document);
    std::vector<std::string> items;
    char attributes[256];
    while (!text.xp.next_tag(attributes, sizeof attributes)) {
        EXPECT_LE(strlen(text.xp.tag), 246u);
        EXPECT_LT(strlen(attributes), sizeof attributes);
        // Item and attributes go into one string, so a difference in either shows when the lists
        // are compared.
        items.push_back(text.item() + "|" + attributes);
    }
    return items;
}

TEST(Truncation, ACutDocumentScansAsTheStartOfTheWholeOne) {
    for (const auto& [name, document] : seeds("lib_xml_scanner", true)) {
        SCOPED_TRACE(name);
        // The uncut scan is the reference: if it gives A and B, a prefix may give nothing, A, or A
        // and B, but no shortened B.
        const std::vector<std::string> whole = scanned_items(document);
        testing::for_every_prefix(document, [&](const std::string& prefix) {
            std::vector<std::string> items = scanned_items(prefix);
            // Comes first because whole[i] below relies on it. A failure returns from the lambda
            // only, so it ends this prefix and not the test function.
            ASSERT_LE(items.size(), whole.size()) << prefix.size();
            for (size_t i = 0; i < items.size(); i++) {
                ASSERT_EQ(whole[i], items[i]) << "cut after " << prefix.size() << " bytes";
            }
        });
    }
}

TEST(Truncation, ACutDocumentIsSkippedToItsEnd) {
    for (const auto& [name, document] : seeds("lib_xml_scanner", true)) {
        SCOPED_TRACE(name);
        testing::STDERR_CAPTURE quiet;
        testing::for_every_prefix(document, [&](const std::string& prefix) {
            testing::XML_TEXT text(prefix);
            // The count may not exceed the number of bytes. A scanner that stops advancing leaves
            // the loop with items at size + 2 and fails the check below, rather than running
            // forever.
            int items = 0;
            while (!text.xp.next_tag() && items++ <= static_cast<int>(prefix.size())) {
                // items has already been counted up here, so the first item passes false, the
                // second true, and so on in turn.
                if (text.xp.is_tag()) text.xp.skip_element(items % 2 == 0, "truncation");
            }
            EXPECT_LE(items, static_cast<int>(prefix.size()));
        });
    }
}

TEST(Truncation, ACutSoftLinkFileNamesTheFileOrAWholeLink) {
    testing::TEMPORARY_DIRECTORY directory;
    const std::string file = directory / "logical";
    for (const auto& [name, content] : seeds("lib_soft_link", true)) {
        SCOPED_TRACE(name);
        testing::for_every_prefix(content, [&](const std::string& prefix) {
            testing::write_file(file, prefix);
            // Twice the size passed on, so that the bytes from 32 up serve as guards.
            char physical[64];
            memset(physical, '#', sizeof physical);
            ASSERT_EQ(0, resolve_soft_link(file.c_str(), physical, 32));
            EXPECT_LT(strnlen(physical, 32), 32u);
            EXPECT_EQ('#', physical[32]);
            // A link whose end is cut off names nothing: the file is its own physical name.
            std::string first_line = prefix.substr(0, prefix.find('\n'));
            // A link counts as possibly whole once another '<' follows its opening tag on the
            // first line. The tag followed by "ab" alone must give the file's own path, cut to 31
            // characters; with "ab<" after it only the bounds above are checked.
            size_t link = first_line.find("<soft_link>");
            if (link == std::string::npos || first_line.find('<', link + 1) == std::string::npos) {
                EXPECT_EQ(file.substr(0, 31), physical) << prefix.size();
            }
        });
    }
}

TEST(Truncation, ACutProcessLineParsesWhole) {
    for (const auto& [name, content] : seeds("lib_proc_stat", false)) {
        SCOPED_TRACE(name);
        // Each line of a seed is cut on its own, as the parser takes one line at a time.
        size_t start = 0;
        while (start < content.size()) {
            size_t end = content.find('\n', start);
            if (end == std::string::npos) end = content.size();
            const std::string line = content.substr(start, end - start);
            PROCESS_RECORD whole;
            bool whole_parsed = parse_proc_stat_line(line.c_str(), whole);
            testing::for_every_prefix(line, [&](const std::string& prefix) {
                PROCESS_RECORD record;
                // Refusing a prefix is a proper result; only accepted ones are compared.
                if (!parse_proc_stat_line(prefix.c_str(), record)) return;
                // Only the last number can be cut and still parse.
                ASSERT_TRUE(whole_parsed) << prefix;
                // The 39th number is not copied into the record, so cutting it from 13 to 1 leaves
                // these four values as they were.
                EXPECT_EQ(whole.pid, record.pid);
                EXPECT_EQ(whole.parent_pid, record.parent_pid);
                EXPECT_EQ(whole.user_time, record.user_time);
                EXPECT_EQ(whole.system_time, record.system_time);
            });
            // Steps over the line break; when the last line has none, start passes the size and
            // the loop ends.
            start = end + 1;
        }
    }
}

}  // namespace
}  // namespace vmsteward
