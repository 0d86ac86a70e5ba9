// Every prefix of the records' inputs: a file cut at any byte (a client killed mid-write, a full
// disk) must give a defined result, keep what was read before the cut, and never overrun.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/error_codes.hpp"
#include "records/app_init_data.hpp"
#include "records/coprocs.hpp"
#include "records/global_prefs.hpp"
#include "records/host_info.hpp"
#include "records/proxy_info.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

// strnlen stops at `size` bytes, so a buffer without a NUL is measured without reading beyond it
// and yields `size` itself. In a 4-byte buffer "abc" gives 3 and passes; four letters and no NUL
// give 4 and fail.
bool terminated(const char* text, size_t size) {
    return strnlen(text, size) < size;
}

// The record holds what the whole file would have given it, and its texts end inside their
// buffers.
void expect_sound_record(APP_INIT_DATA& aid) {
    EXPECT_TRUE(terminated(aid.app_name, sizeof aid.app_name));
    EXPECT_TRUE(terminated(aid.result_name, sizeof aid.result_name));
    EXPECT_TRUE(terminated(aid.host_info.p_features, sizeof aid.host_info.p_features));
    EXPECT_TRUE(
        terminated(aid.proxy_info.http_user_passwd, sizeof aid.proxy_info.http_user_passwd));
    // The lower bound is 1, not 0, even for a cut before any coprocessor: the list tests below
    // expect a count of 2 after a single coproc_cuda.
    EXPECT_GE(aid.host_info.coprocs.count, 1);
    EXPECT_LE(aid.host_info.coprocs.count, COPROCS::MAX_ENTRIES);
    EXPECT_GE(aid.host_info.num_opencl_cpu_platforms, 0);
    EXPECT_LE(aid.host_info.num_opencl_cpu_platforms, HOST_INFO::MAX_OPENCL_CPU_PLATFORMS);
}

// What standard error may say about a cut init_data.xml: nothing else, and never a secret.
void expect_only_known_messages(const std::string& err, const std::vector<std::string>& secrets) {
    // Each entry is the start of a permitted line; whatever follows it on that line is accepted
    // here and left to the search for secrets.
    static const char* const known[] = {
        "no start tag in app init data", "parse_init_data_file: no end tag", "Unrecognized XML tag",
        "unexpected text in init_data.xml: ", "failed to parse <coproc>: -112"};
    size_t start = 0;
    while (start < err.size()) {
        // A last line without a newline is checked too: `end` becomes the size of the text, and
        // `start` then steps past it and ends the loop.
        size_t end = err.find('\n', start);
        if (end == std::string::npos) end = err.size();
        std::string line = err.substr(start, end - start);
        bool expected = false;
        // rfind with position 0 can match only at the start of the line, so a known message in the
        // middle of another one does not excuse it.
        for (const char* prefix : known) expected = expected || line.rfind(prefix, 0) == 0;
        EXPECT_TRUE(expected) << line;
        start = end + 1;
    }
    // The whole output is searched, not just the unknown lines, so a secret quoted behind a
    // permitted beginning such as "unexpected text in init_data.xml: " still fails.
    for (const std::string& secret : secrets) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    }
}

// A value the record holds once the prefix contains `marker`.
struct KEPT {
    // An end tag, because a value is promised only once its element is closed. After "<slot>3"
    // nothing is checked; after "<slot>3</slot>" the slot must be 3.
    const char* marker;
    std::function<bool(const APP_INIT_DATA&)> holds;
};

TEST(Truncation, EveryPrefixOfTheClientsInitData) {
    const std::string whole = testing::read_file(VMSTEWARD_RECORDS_TESTDATA "/init_data.xml");
    ASSERT_FALSE(whole.empty());
    // Keep these equal to the values in the test data's init_data.xml: a search for a string the
    // file does not contain would pass whatever the parser printed.
    const std::vector<std::string> secrets = {"0123456789abcdef0123456789abcdef", "s0cks-Pa55",
                                              "h77p-Pa55"};
    const KEPT kept[] = {
        {"</app_name>",
         [](const APP_INIT_DATA& a) { return !strcmp(a.app_name, "vbox_cruncher"); }},
        {"</project_preferences>",
         [](const APP_INIT_DATA& a) {
             // The null test comes first so that preferences which were not stored fail the
             // expectation instead of being dereferenced.
             return a.project_preferences &&
                    a.project_preferences->find("<max_jobs>2") != std::string::npos;
         }},
        {"</user_name>", [](const APP_INIT_DATA& a) { return !strcmp(a.user_name, "Ada & Bob"); }},
        {"</slot>", [](const APP_INIT_DATA& a) { return a.slot == 3; }},
        {"</client_pid>", [](const APP_INIT_DATA& a) { return a.client_pid == 2345; }},
        {"</checkpoint_period>", [](const APP_INIT_DATA& a) { return a.checkpoint_period == 600; }},
        {"</host_info>", [](const APP_INIT_DATA& a) { return a.host_info.p_ncpus > 0; }},
        {"</proxy_info>", [](const APP_INIT_DATA& a) { return a.proxy_info.present; }},
    };
    // Declared outside the block because the capture ends with it, while the messages gathered
    // from all the prefixes are checked together afterwards.
    std::string err;
    {
        testing::STDERR_CAPTURE capture;
        testing::for_every_prefix(whole, [&](const std::string& prefix) {
            SCOPED_TRACE("cut after " + std::to_string(prefix.size()) + " bytes");
            // A new record and a new scanner for each cut, so no value left by another prefix can
            // satisfy the checks below.
            APP_INIT_DATA aid;
            testing::XML_TEXT text(prefix);
            int result = parse_init_data_file(text.file(), aid);
            // Only the whole end tag counts: a prefix ending in "</app_init_data" must still give
            // ERR_XML_PARSE, and the one a byte longer must give 0.
            bool complete = prefix.find("</app_init_data>") != std::string::npos;
            EXPECT_EQ(result, complete ? 0 : ERR_XML_PARSE);
            expect_sound_record(aid);
            for (const KEPT& k : kept) {
                // A marker found in one prefix is in every longer one as well, so each value is
                // checked again at every later cut, including those inside other elements.
                if (prefix.find(k.marker) != std::string::npos) {
                    EXPECT_TRUE(k.holds(aid)) << k.marker;
                }
            }
        });
        err = capture.text();
    }
    expect_only_known_messages(err, secrets);
}

// Seeds need not be well formed, so neither the result of a given prefix nor its values are
// predicted. What remains is that the result is one of the two codes, the record stays within its
// bounds and the messages are known ones.
TEST(Truncation, EveryPrefixOfTheInitDataFuzzSeeds) {
    std::string err;
    {
        testing::STDERR_CAPTURE capture;
        // The iterator promises no order of files and throws if the directory is missing. The
        // trace below names the seed that a failure belongs to.
        for (const auto& seed :
             std::filesystem::directory_iterator(VMSTEWARD_FUZZ_CORPUS "/records_init_data")) {
            SCOPED_TRACE(seed.path().filename().string());
            const std::string whole = testing::read_file(seed.path().string());
            testing::for_every_prefix(whole, [&](const std::string& prefix) {
                APP_INIT_DATA aid;
                testing::XML_TEXT text(prefix);
                int result = parse_init_data_file(text.file(), aid);
                EXPECT_TRUE(result == 0 || result == ERR_XML_PARSE) << prefix.size();
                expect_sound_record(aid);
            });
        }
        err = capture.text();
    }
    // The seeds have no list of secrets, so only the beginnings of the lines are checked here.
    expect_only_known_messages(err, {});
}

// A record's element cut at every byte: -112 until its end tag is read, 0 from then on, and the
// values whose elements were complete before the cut stay.
template <typename RECORD>
void expect_every_prefix(
    const std::string& element, const char* start_tag, const char* end_tag,
    std::function<int(RECORD&, XML_SCANNER&)> parse,
    std::vector<std::pair<const char*, std::function<bool(const RECORD&)>>> kept) {
    // Lasts for the whole run over the prefixes, and its text is never read: unlike the init data
    // tests, this one checks results and values but not messages.
    testing::STDERR_CAPTURE quiet;
    testing::for_every_prefix(element, [&](const std::string& prefix) {
        testing::XML_TEXT text(prefix);
        // The parsers take over a scanner that has already read the start tag, so a shorter prefix
        // gives them nothing to parse. The return leaves only the lambda, and the next prefix
        // follows.
        if (!text.enter(start_tag)) return;  // cut inside the start tag
        SCOPED_TRACE("cut after " + std::to_string(prefix.size()) + " bytes");
        RECORD record;
        // `end_tag` has to close the outermost element and occur nowhere earlier in the text,
        // since its first occurrence switches the expected result from -112 to 0.
        bool complete = prefix.find(end_tag) != std::string::npos;
        EXPECT_EQ(parse(record, text.xp), complete ? 0 : ERR_XML_PARSE);
        for (const auto& [marker, holds] : kept) {
            if (prefix.find(marker) != std::string::npos) {
                EXPECT_TRUE(holds(record)) << marker;
            }
        }
    });
}

// The limit of 5 inside the venue must not replace the 20 read before it, wherever the cut falls;
// the check runs at every cut from the first "</cpu_usage_limit>" on. Day 1 of the day_prefs is
// looked up as days[1].
TEST(Truncation, EveryPrefixOfThePreferences) {
    expect_every_prefix<GLOBAL_PREFS>(
        "<global_preferences><cpu_usage_limit>20</cpu_usage_limit><venue name=\"x\">"
        "<cpu_usage_limit>5</cpu_usage_limit></venue><day_prefs><day_of_week>1</day_of_week>"
        "<start_hour>8</start_hour></day_prefs><disk_interval>4</disk_interval>"
        "</global_preferences>",
        "global_preferences", "</global_preferences>",
        [](GLOBAL_PREFS& p, XML_SCANNER& xp) { return p.parse(xp, ""); },
        {{"</cpu_usage_limit>", [](const GLOBAL_PREFS& p) { return p.cpu_usage_limit == 20; }},
         {"</day_prefs>", [](const GLOBAL_PREFS& p) { return p.cpu_hours.days[1].present; }},
         {"</disk_interval>", [](const GLOBAL_PREFS& p) { return p.disk_interval == 4; }}});
}

// Nested elements stand between the plain values, so finding p_model shows that the parser picked
// up the outer element again after coprocs and opencl_cpu_prop. One coproc_cuda brings the
// coprocessor count to 2.
TEST(Truncation, EveryPrefixOfTheHostDescription) {
    expect_every_prefix<HOST_INFO>(
        "<host_info><p_ncpus>4</p_ncpus><coprocs><coproc_cuda><count>1</count></coproc_cuda>"
        "</coprocs><opencl_cpu_prop><platform_vendor>x</platform_vendor></opencl_cpu_prop>"
        "<p_model>m</p_model></host_info>",
        "host_info", "</host_info>", [](HOST_INFO& h, XML_SCANNER& xp) { return h.parse(xp); },
        {{"</p_ncpus>", [](const HOST_INFO& h) { return h.p_ncpus == 4; }},
         {"</coprocs>", [](const HOST_INFO& h) { return h.coprocs.count == 2; }},
         {"</p_model>", [](const HOST_INFO& h) { return !strcmp(h.p_model, "m"); }}});
}

TEST(Truncation, EveryPrefixOfTheProxySettings) {
    expect_every_prefix<PROXY_INFO>(
        "<proxy_info><http_server_name>web</http_server_name><http_server_port>8080"
        "</http_server_port></proxy_info>",
        "proxy_info", "</proxy_info>",
        [](PROXY_INFO& p, XML_SCANNER& xp) {
            // Runs at every cut, so between "</http_server_name>" and the final end tag the record
            // must already hold the name while `present` is still false.
            int result = p.parse(xp);
            EXPECT_EQ(p.present, result == 0) << "presence is worked out at the end tag only";
            return result;
        },
        {{"</http_server_name>",
          [](const PROXY_INFO& p) { return !strcmp(p.http_server_name, "web"); }}});
}

// The count grows by one for each element, whatever its own <count> says: from 1 to 2 after
// coproc_cuda, 3 after coproc and 4 with coproc_ati. The "x" entry with a count of 2 therefore
// adds one, not two. "</coproc>" does not match "</coproc_cuda>", because the closing bracket is
// part of the marker.
TEST(Truncation, EveryPrefixOfTheCoprocessorList) {
    expect_every_prefix<COPROCS>(
        "<coprocs><coproc_cuda><count>1</count><name>G</name></coproc_cuda><coproc><type>x"
        "</type><count>2</count></coproc><coproc_ati><name>R9</name></coproc_ati></coprocs>",
        "coprocs", "</coprocs>", [](COPROCS& c, XML_SCANNER& xp) { return c.parse(xp); },
        {{"", [](const COPROCS& c) { return c.count >= 1 && c.count <= 4; }},
         {"</coproc_cuda>", [](const COPROCS& c) { return c.count >= 2; }},
         {"</coproc>", [](const COPROCS& c) { return c.count >= 3; }},
         {"</coprocs>", [](const COPROCS& c) { return c.count == 4; }}});
}

}  // namespace
}  // namespace vmsteward
