// Session reports of whole jobs: the client stand-in runs the real vmsteward against the
// VBoxManage stand-in and writes report.html; the page is read back (its marks, bands and
// values) and held against what the job's own log says. The sample job's report is also
// opened in a real headless browser when one is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "tests/slot.hpp"

#ifdef VMSTEWARD_HAVE_ZLIB
#include <zlib.h>
#endif

namespace vmsteward::scenarios {
namespace {

// ---- reading the page ----

struct PLACED {
    // Holds the whole class attribute, spaces included, such as "mark finish" or "mark action
    // suspend".
    std::string kind;  // the element's class
    double at = 0;     // seconds since the session began
};

// Turns the page's escaped text back into plain characters, so that it can be compared with the
// log's lines and the job's XML.
std::string unescaped(std::string text) {
    // "&amp;" has to come last. An escaped "&amp;lt;" stands for the text "&lt;", and decoding the
    // ampersand first would turn it into "<".
    const std::pair<const char*, const char*> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (auto [entity, plain] : entities) {
        // The search resumes one character on, just past the character put in, so a decoded "&" is
        // not read again as the start of another entity: "&amp;amp;" ends as "&amp;".
        for (size_t at = text.find(entity); at != std::string::npos;
             at = text.find(entity, at + 1)) {
            text.replace(at, std::strlen(entity), plain);
        }
    }
    return text;
}

// Every element of the timeline of `tag` ("g" for marks, "rect" for bands) with its class.
std::vector<PLACED> placed(const std::string& page, const std::string& tag) {
    // The class must be the first attribute and data-at the second, one space apart. Elements
    // written in another way are passed over without an error, so a change to the page's markup
    // shows up here as missing marks or bands.
    std::regex pattern("<" + tag + " class=\"([^\"]+)\" data-at=\"([0-9.]+)\"");
    std::vector<PLACED> found;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), pattern);
         it != std::sregex_iterator(); ++it) {
        found.push_back({(*it)[1], std::strtod((*it)[2].str().c_str(), nullptr)});
    }
    return found;
}

// Compares the whole class, so "mark finish" does not count a "mark finish_failed". The times keep
// the order of the elements on the page, not a sorted one.
std::vector<double> times_of(const std::vector<PLACED>& items, const std::string& kind) {
    std::vector<double> times;
    for (const PLACED& item : items) {
        if (item.kind == kind) times.push_back(item.at);
    }
    return times;
}

// The value of a row of the "How it ended" table.
std::string ending_value(const std::string& page, const std::string& key) {
    std::smatch match;
    // The cell must hold plain text, since a nested tag would break the match. A missing row gives
    // a text that names the key, which then shows in the failed comparison; read as a number it
    // gives 0.
    std::regex pattern("<tr data-key=\"" + key + "\"><th>[^<]*</th><td>([^<]*)</td>");
    return std::regex_search(page, match, pattern) ? unescaped(match[1]) : "(no row " + key + ")";
}

// Finds the element by the end of its opening tag, so the id has to be its last attribute. The
// text stops at the next "<", which means that a child element cuts it short.
std::string element_text(const std::string& page, const std::string& id) {
    size_t open = page.find("id=\"" + id + "\">");
    if (open == std::string::npos) return "(no element " + id + ")";
    open = page.find('>', open) + 1;
    return unescaped(page.substr(open, page.find('<', open) - open));
}

// Returns the data-last value of the curve, or -1 when the page has no such curve, so that a check
// for a value above 0 fails on a missing curve too.
double curve_last(const std::string& page, const std::string& curve) {
    std::smatch match;
    std::regex pattern("<path class=\"curve " + curve + "\" data-last=\"([^\"]+)\"");
    return std::regex_search(page, match, pattern) ? std::strtod(match[1].str().c_str(), nullptr)
                                                   : -1;
}

// The text of vmsteward's last line before `before` ("called fento_finish(" and the like)
// that holds `part`, without its time stamp.
std::string last_line_with(const std::string& log, const std::string& part,
                           const std::string& before = "called fento_finish(") {
    // The search runs backwards from the first `before` in the log, so later lines that hold
    // `part` are left out. Without `before`, the answer is the "(no ...)" text even if `part` is
    // there.
    size_t end = log.find(before);
    size_t at = log.rfind(part, end);
    if (end == std::string::npos || at == std::string::npos) return "(no " + part + ")";
    size_t start = log.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = log.substr(start, log.find('\n', at) - start);
    // The time stamp ends at the first "): " of the line; a later one belongs to the message and
    // stays.
    return line.substr(line.find("): ") + 3);
}

// One finished client session with its page, and the marks and bands already parsed from that
// page.
struct REPORTED {
    JOB_RUN run;
    std::string page;
    std::vector<PLACED> marks, bands;
};

// Runs one client session to its end and then reads the page it left. `client` is taken by value
// because the report option is put in front of the caller's own options.
REPORTED run_with_report(const SLOT& slot, std::vector<std::string> client,
                         const std::vector<std::string>& program, const std::string& speed,
                         double deadline = 120) {
    client.insert(client.begin(), {"--report", slot / "report.html"});
    REPORTED reported;
    reported.run = slot.run_client(client, program, speed, deadline);
    reported.page = slot.read("report.html");
    reported.marks = placed(reported.page, "g");
    reported.bands = placed(reported.page, "rect");
    return reported;
}

#ifdef VMSTEWARD_SANITIZED
const char* SPEED = "x10";  // sanitized programs are slower; heartbeats keep their pace
#else
const char* SPEED = "x50";
#endif

// Whole sessions of minutes of job time, and the browser's screenshot of one.
const bool JOB_REPORT_CLOCK = declare_job_clock("JobReport", "*", JOB_CLOCK::libfaketime);

class JobReport : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp() keeps the test's body from running, so the tests need no check of
        // their own for the library.
        if (!testing::path_exists(VMSTEWARD_FAKETIME_LIB)) GTEST_SKIP() << "libfaketime missing";
    }
};

TEST_F(JobReport, CleanFinish) {
    SLOT slot;
    slot.job_file(
        job_with("  <fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"
                 "  <trickle_trigger_file>results.xml</trickle_trigger_file>\n  <enable_network/>\n"
                 "  <enable_remotedesktop/>\n"));
    slot.seed("extpack\n");
    // The guest writes the two files that the job file names: progress.txt for the fraction done,
    // and results.xml, which triggers the trickle.
    slot.guest(
        "log guest up\nprogress progress.txt 0.5\nburn 10 50\nwrite results.xml <r>42</r>\nrun 20\n"
        "progress progress.txt 1.0\nrun 15\nlog guest done\npoweroff\n");
    REPORTED r = run_with_report(slot, {}, {"--trickle", "15"}, SPEED);
    // The message is built here, after the run, so it holds the complete output and log. Failures
    // from here to the end of the test print it.
    SCOPED_TRACE("client:\n" + r.run.output + "\nlog:\n" + slot.log());
    ASSERT_FALSE(r.run.timed_out);
    ASSERT_FALSE(r.page.empty()) << "no report.html";
    // "/" binds tighter than "+", so the path is joined first and the prefix is put before it.
    EXPECT_TRUE(contains(r.run.output, "] report: " + slot / "report.html"));

    EXPECT_EQ(ending_value(r.page, "exit_status"), "exit status 0");
    EXPECT_EQ(ending_value(r.page, "finish_called"), "present");
    EXPECT_EQ(ending_value(r.page, "runs"), "1");
    // The stale-log warning after it is not how the job ended.
    EXPECT_EQ(ending_value(r.page, "last_line"), "Virtual machine exited.");
    EXPECT_TRUE(contains(element_text(r.page, "outcome"), "The job finished")) << r.page;
    double fraction = std::strtod(ending_value(r.page, "fraction_done").c_str(), nullptr);
    // The guest reports 0.5 and later 1.0. The last value the client saw may be either, so the
    // check asks for no more than the lower one.
    EXPECT_GE(fraction, 0.5);
    // The table and the end of the curve must tell the same number, whichever it was.
    EXPECT_DOUBLE_EQ(curve_last(r.page, "fraction"), fraction);
    EXPECT_GT(curve_last(r.page, "cpu"), 0);

    EXPECT_EQ(times_of(r.bands, "run finished").size(), 1u);
    EXPECT_EQ(times_of(r.bands, "vm running").size(), 1u);
    EXPECT_EQ(times_of(r.marks, "mark finish").size(), 1u);
    EXPECT_FALSE(times_of(r.marks, "mark trickle_up").empty());
    EXPECT_EQ(times_of(r.marks, "mark remote_desktop_addr").size(), 1u);
    // The port is left open, and the link has to wrap the mark directly, with nothing between the
    // two tags.
    EXPECT_TRUE(std::regex_search(
        r.page, std::regex("<a href=\"rdp://127\\.0\\.0\\.1:[0-9]+\"><g class=\"mark "
                           "remote_desktop_addr\"")))
        << "the remote desktop's address is a link";
    EXPECT_TRUE(contains(element_text(r.page, "guest-log"), "Guest Log: guest done"));
    // This also shows that the page escapes the job file: with a raw "<", element_text() would
    // have stopped before the tag.
    EXPECT_TRUE(contains(element_text(r.page, "job-file"), "<enable_remotedesktop/>"));
    EXPECT_TRUE(contains(element_text(r.page, "command-line"), "'--trickle' '15'"));
}

TEST_F(JobReport, SuspendQuitAndRestartFromACheckpoint) {
#ifdef VMSTEWARD_SANITIZED
    GTEST_SKIP() << "twelve minutes of job time: the normal build runs this session";
#endif
    SLOT slot;
    // The client's first run has at most 720 - 30 = 690 seconds outside the suspension, less than
    // the 740 of the job's duration. It therefore cannot run out of time before the restart, and
    // the second run is the one that does. The guest's own run of 100000 is far longer than both.
    slot.job_file(
        job_with("  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n"
                 "  <job_duration>740</job_duration>\n"));
    slot.guest("log guest up\nburn 30 30\nrun 100000\n");
    REPORTED r = run_with_report(slot,
                                 {"--checkpoint-period", "20", "--at", "100:suspend", "--at",
                                  "130:resume", "--at", "720:restart"},
                                 {}, "x100");
    SCOPED_TRACE("client:\n" + r.run.output + "\nlog:\n" + slot.log());
    ASSERT_FALSE(r.run.timed_out);
    ASSERT_FALSE(r.page.empty()) << "no report.html";

    EXPECT_EQ(ending_value(r.page, "runs"), "2");
    EXPECT_EQ(ending_value(r.page, "finish_called"), "present");
    std::vector<double> runs_ended_early = times_of(r.bands, "run temporary");
    std::vector<double> runs_finished = times_of(r.bands, "run finished");
    ASSERT_EQ(runs_ended_early.size(), 1u) << "the quit run asked to be run again";
    ASSERT_EQ(runs_finished.size(), 1u);
    double second_start = runs_finished[0];
    EXPECT_GT(second_start, runs_ended_early[0]);

    std::vector<double> suspended = times_of(r.bands, "client suspended");
    ASSERT_EQ(suspended.size(), 1u);
    // The request is made at 100; the band may start later, when the suspension takes effect, but
    // not earlier.
    EXPECT_GE(suspended[0], 100);
    EXPECT_EQ(times_of(r.marks, "mark action suspend").size(), 1u);
    EXPECT_EQ(times_of(r.marks, "mark action resume").size(), 1u);
    EXPECT_EQ(times_of(r.marks, "mark action restart").size(), 1u);
    EXPECT_EQ(times_of(r.marks, "mark temporary_exit").size(), 1u);

    std::vector<double> checkpoints = times_of(r.marks, "mark checkpoint");
    // Has to be an ASSERT, as the next line reads the first element.
    ASSERT_FALSE(checkpoints.empty());
    EXPECT_LT(checkpoints[0], second_start) << "checkpointed before the quit";
    std::vector<double> restores = times_of(r.marks, "mark restore");
    ASSERT_EQ(restores.size(), 1u);
    EXPECT_GT(restores[0], second_start) << "the second run restored the snapshot";
    EXPECT_EQ(times_of(r.bands, "restoring").size(), 1u);
    // The job's time ran out; the tear-down that followed is not its end: what vmsteward said
    // last is the line before the power-off. (The restored run's first checkpoint waits for
    // its random offset of job time, so whether one came first is left open.)
    std::string log = slot.log();
    // Takes the last power-off in the log, the one that belongs to the final run.
    size_t power_off = log.rfind("): Powering off VM.\n");
    ASSERT_NE(power_off, std::string::npos) << log;
    // This is the line break that ends the line before the power-off, and the next search finds
    // the one that starts it. In "A\nB\nX): Powering off VM.\n" they are at 3 and 1, which gives
    // "B". If there is no earlier break, npos + 1 wraps to 0 and the line starts with the log.
    size_t line_start = log.rfind('\n', power_off);
    ASSERT_NE(line_start, std::string::npos);
    size_t before_start = log.rfind('\n', line_start - 1);
    std::string before = log.substr(before_start + 1, line_start - before_start - 1);
    size_t text_at = before.find("): ");
    ASSERT_NE(text_at, std::string::npos) << before;
    EXPECT_EQ(ending_value(r.page, "last_line"), before.substr(text_at + 3));
    // Needed beside the check above, which would also pass if the line before the power-off were
    // itself a power-off.
    EXPECT_NE(ending_value(r.page, "last_line"), "Powering off VM.");
    EXPECT_TRUE(contains(element_text(r.page, "summary"),
                         "The job finished in run 2. Run 1 stopped first: the client asked it "
                         "to quit."))
        << r.page;
}

TEST_F(JobReport, FailedStart) {
    SLOT slot;
    slot.job_file(job_with(""));
    slot.guest("log guest up\nrun 20\npoweroff\n");
    slot.faults("startvm powerup-failure VERR_SVM_DISABLED\n");
    REPORTED r = run_with_report(slot, {}, {}, SPEED);
    SCOPED_TRACE("client:\n" + r.run.output + "\nlog:\n" + slot.log());
    ASSERT_FALSE(r.run.timed_out);
    ASSERT_FALSE(r.page.empty()) << "no report.html";

    // An exit status keeps the low eight bits: -148 + 256 = 108.
    EXPECT_EQ(ending_value(r.page, "exit_status"), "exit status " + std::to_string(-148 & 0xff));
    EXPECT_EQ(ending_value(r.page, "finish_called"), "absent");
    // The headline names the failed command with the code vmsteward logged and VirtualBox's
    // words; what vmsteward said last is its note, not the tear-down before it.
    std::string log = slot.log();
    // Looks back from the "called fento_finish(" line, so the log has to hold one. The code is the
    // last word of the line found.
    std::string startvm = last_line_with(log, "Error in start VM for VM: ");
    std::string code = startvm.substr(startvm.rfind(' ') + 1);
    std::smatch command;
    ASSERT_TRUE(std::regex_search(log, command,
                                  std::regex("\nCommand:\n(VBoxManage -q startvm [^\n]*)\n")));
    // Kept in a variable because the match below holds iterators into the string, and its suffix
    // is read later. The same goes for `log` and `command`.
    std::string headline = element_text(r.page, "summary");
    std::smatch at;
    ASSERT_TRUE(std::regex_search(headline, at,
                                  std::regex("^The job failed at [0-9]+:[0-9]{2}:[0-9]{2}: ")))
        << headline;
    // With the time cut off, the rest must match to the last character: the command from the log,
    // the logged code and VirtualBox's message.
    EXPECT_EQ(at.suffix().str(),
              command[1].str() + " failed with code " + code +
                  " (0x80004005): AMD-V is disabled in the BIOS (or by the host OS) "
                  "(VERR_SVM_DISABLED).")
        << r.page;
    EXPECT_EQ(element_text(r.page, "outcome"), element_text(r.page, "summary"));
    EXPECT_TRUE(contains(ending_value(r.page, "last_line"),
                         "NOTE: FENTO has detected that your computer's processor supports"))
        << r.page;
    EXPECT_EQ(times_of(r.bands, "run failed").size(), 1u);
    EXPECT_EQ(times_of(r.marks, "mark finish_failed").size(), 1u);
    // Works because times_of() compares whole classes; a search for a prefix would find the
    // finish_failed mark.
    EXPECT_TRUE(times_of(r.marks, "mark finish").empty()) << "no green finish mark";
    EXPECT_EQ(times_of(r.marks, "mark vm_failed").size(), 1u);
    // The VM got as far as starting and never ran, so one band is there and the other is not.
    EXPECT_EQ(times_of(r.bands, "vm starting").size(), 1u);
    EXPECT_TRUE(times_of(r.bands, "vm running").empty());
    EXPECT_TRUE(times_of(r.marks, "mark checkpoint").empty());
}

// A quit session and the next one on the same slot: each keeps its report, the quit's
// headline says where the job resumes, and the network's enabling is marked.
TEST_F(JobReport, QuitThenTheNextSessionEachKeepsItsReport) {
    SLOT slot;
    slot.job_file(job_with("  <enable_network/>\n"));
    slot.guest("log guest up\nrun 40\nlog guest done\npoweroff\n");
    // The guest needs 40 seconds, so a quit at 20 comes while the job is still under way.
    REPORTED quit = run_with_report(slot, {"--at", "20:quit"}, {}, SPEED);
    SCOPED_TRACE("first client:\n" + quit.run.output + "\nlog:\n" + slot.log());
    ASSERT_FALSE(quit.run.timed_out);
    std::string quit_headline = element_text(quit.page, "summary");
    // The last digit of the time is left open: anything from 0:00:20 to 0:00:29 passes, which
    // allows for the delay between the request and the quit.
    EXPECT_TRUE(contains(quit_headline, "The client asked the program to quit at 0:00:2"))
        << quit.page;
    EXPECT_TRUE(contains(quit_headline, "when the client restarts it.")) << quit.page;
    EXPECT_EQ(times_of(quit.marks, "mark network_enable").size(), 1u);

    // Uses the same slot, so this session writes report.html again. The first page lives on in
    // `quit.page`, which was read before that and is what the kept copy is compared with.
    REPORTED next = run_with_report(slot, {}, {}, SPEED);
    SCOPED_TRACE("second client:\n" + next.run.output);
    ASSERT_FALSE(next.run.timed_out);
    EXPECT_TRUE(contains(element_text(next.page, "summary"), "The job finished")) << next.page;
    EXPECT_EQ(slot.read("report_1.html"), quit.page) << "the quit session's report is kept";
    EXPECT_TRUE(contains(next.page, "<a href=\"report_1.html\">report_1.html</a>"));
    // One earlier session leaves one kept report, so a second number would mean a page was moved
    // twice.
    EXPECT_FALSE(slot.has("report_2.html"));
}

// ---- the sample job in a real browser ----

#ifdef VMSTEWARD_HAVE_ZLIB
struct IMAGE {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;  // 3 bytes a pixel, row by row
    // Does not check its range: x must be below width and y below height. The index is computed as
    // size_t so that large images do not overflow an int.
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

// Reads four bytes, the highest first: 00 00 04 B0 gives 1200. The casts through unsigned char
// keep bytes from 0x80 up from being sign-extended into the higher bits. The caller makes sure
// that four bytes are there.
unsigned big_endian(const std::string& data, size_t at) {
    return unsigned((unsigned char)data[at]) << 24 | unsigned((unsigned char)data[at + 1]) << 16 |
           unsigned((unsigned char)data[at + 2]) << 8 | unsigned((unsigned char)data[at + 3]);
}

// An 8-bit RGB or RGBA PNG, as the browser writes its screenshots.
bool decode_png(const std::string& data, IMAGE& image, std::string& error) {
    if (data.size() < 8 || data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
        error = "not a PNG";
        return false;
    }
    std::string compressed;
    int channels = 0;
    // A chunk is a length, a type, the data and a checksum, which makes 12 bytes beside the data.
    // The checksum is not compared.
    for (size_t at = 8; at + 12 <= data.size();) {
        unsigned length = big_endian(data, at);
        std::string type = data.substr(at + 4, 4);
        // A chunk cut off by the end of the file ends the walk; if image data is lost that way,
        // the size check after inflating reports it.
        if (at + 12 + length > data.size()) break;
        if (type == "IHDR") {
            image.width = int(big_endian(data, at + 8));
            image.height = int(big_endian(data, at + 12));
            int depth = (unsigned char)data[at + 16], colour = (unsigned char)data[at + 17];
            // Colour type 2 is RGB and 6 is RGBA; 0 marks the types this decoder does not read.
            channels = colour == 2 ? 3 : colour == 6 ? 4 : 0;
            if (depth != 8 || channels == 0 || data[at + 20] != 0) {
                error = "not 8-bit RGB(A), non-interlaced";
                return false;
            }
        } else if (type == "IDAT") {
            // The IDAT chunks are pieces of a single zlib stream, so they are joined before
            // anything is inflated.
            compressed += data.substr(at + 8, length);
        }
        at += 12 + length;
    }
    size_t stride = size_t(image.width) * channels;
    // Each row has one byte in front that names its filter. An RGBA image of 1200 by 900 takes
    // (4800 + 1) * 900 = 4320900 bytes.
    std::vector<unsigned char> raw((stride + 1) * image.height);
    // Goes in as the room available and comes back as the bytes written, which must fill the
    // buffer exactly.
    uLongf size = raw.size();
    // `channels` is still 0 when no IHDR chunk was found.
    if (channels == 0 ||
        uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()),
                   compressed.size()) != Z_OK ||
        size != raw.size()) {
        error = "image data not readable";
        return false;
    }
    // The row above the first one counts as all zeros, so the filters need no special case for it.
    std::vector<unsigned char> previous(stride, 0), row(stride);
    image.rgb.resize(size_t(image.width) * image.height * 3);
    for (int y = 0; y < image.height; ++y) {
        const unsigned char* line = &raw[y * (stride + 1)];
        for (size_t i = 0; i < stride; ++i) {
            // a is the same channel of the pixel to the left, b the byte above and c the one above
            // to the left. The step back is a whole pixel, not a byte, and left of the first pixel
            // the value is 0.
            int a = i >= size_t(channels) ? row[i - channels] : 0, b = previous[i],
                c = i >= size_t(channels) ? previous[i - channels] : 0;
            int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
            // Indexed by the filter type: none, left, above, average and Paeth. Paeth takes
            // whichever of a, b and c is nearest to a + b - c, with ties going to a, then b. For a
            // = 10, b = 20 and c = 15 the target is 15, so c is taken.
            int predicted[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
            // The sum wraps at 256, as the format asks: 200 + 100 gives 44. The test on the filter
            // byte keeps the index inside the table; a type above 4 is read as unfiltered.
            row[i] = (unsigned char)(line[1 + i] + (line[0] <= 4 ? predicted[line[0]] : 0));
        }
        for (int x = 0; x < image.width; ++x) {
            // Copies three channels and steps by `channels`, which drops the alpha of an RGBA
            // image.
            for (int k = 0; k < 3; ++k)
                image.rgb[(size_t(y) * image.width + x) * 3 + k] = row[x * channels + k];
        }
        // The next row's filters refer to the decoded bytes, not to the filtered ones.
        previous = row;
    }
    return true;
}
#endif

TEST_F(JobReport, SampleJobReportInABrowser) {
    std::string browser = program_on_path("chromium");
    if (browser.empty()) {
        GTEST_SKIP() << "no chromium on PATH (bash scripts/install-deps --browser installs it)";
    }
#ifndef VMSTEWARD_HAVE_ZLIB
    GTEST_SKIP() << "built without zlib: the screenshot cannot be read";
#else
#ifdef VMSTEWARD_SANITIZED
    GTEST_SKIP() << "the normal build opens the sample's report";
#endif
    SLOT slot;
    std::string sample = std::string(VMSTEWARD_SOURCE_DIR) + "/examples/sample/";
    slot.job_file(testing::read_file(sample + "vbox_job.xml"));
    // The sample's image file is used as the guest's script.
    slot.guest(testing::read_file(sample + "vm_image.vdi"));
    REPORTED r = run_with_report(slot, {}, {"--trickle", "300"}, "x100", 240);
    SCOPED_TRACE("client:\n" + r.run.output);
    ASSERT_FALSE(r.run.timed_out);
    ASSERT_FALSE(r.page.empty()) << "no report.html";

    // A fresh profile of its own, so the user's browser settings play no part in the picture.
    testing::TEMPORARY_DIRECTORY profile("browser-profile");
    std::string shot = profile / "shot.png";
    // The sRGB profile matters most here: the pixel checks below compare exact colours, which a
    // display's own profile could shift.
    std::vector<std::string> command = {browser,
                                        "--headless",
                                        "--disable-gpu",
                                        "--no-first-run",
                                        "--disable-background-networking",
                                        "--disable-component-update",
                                        "--disable-sync",
                                        "--user-data-dir=" + (profile / "profile"),
                                        "--force-color-profile=srgb",
                                        "--hide-scrollbars",
                                        "--window-size=1200,900",
                                        "--screenshot=" + shot};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) command.push_back("--no-sandbox");
    command.push_back("file://" + slot / "report.html");
    testing::CHILD_OPTIONS options;
    options.deadline_seconds = 120;
    testing::CHILD_RESULT browsed = testing::run_child(command, options);
    // Judged by the picture, not by the exit status; the browser's output explains a missing file.
    ASSERT_TRUE(testing::path_exists(shot)) << browsed.output;

    IMAGE image;
    std::string error;
    ASSERT_TRUE(decode_png(testing::read_file(shot), image, error)) << error;
    // The timeline's panel has a colour of its own: its pixels give the area.
    auto near = [](const unsigned char* p, int r, int g, int b, int slack) {
        return std::abs(p[0] - r) <= slack && std::abs(p[1] - g) <= slack &&
               std::abs(p[2] - b) <= slack;
    };
    // The bounds start inside out, so the first matching pixel sets all four. If none matches,
    // right - left is negative and the size check fails.
    int left = image.width, right = -1, top = image.height, bottom = -1;
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x) {
            if (!near(image.at(x, y), 0xf4, 0xf6, 0xee, 1)) continue;
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, y), bottom = std::max(bottom, y);
        }
    }
    ASSERT_GT(right - left, 300) << "no timeline panel in the screenshot";
    ASSERT_GT(bottom - top, 60) << "no timeline panel in the screenshot";
    long drawn = 0, finished_run = 0;
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            const unsigned char* p = image.at(x, y);
            // The slack is wider than in the search for the panel, so faint shading does not count
            // as drawing: a red value counts as background down to 244 - 24 = 220.
            if (!near(p, 0xf4, 0xf6, 0xee, 24)) ++drawn;
            if (near(p, 0x3c, 0x9a, 0x4b, 12)) ++finished_run;
        }
    }
    // Both edges belong to the panel, hence the + 1. The smallest panel let through above is 302
    // by 62, or 18724 pixels, of which more than 936 must be drawn.
    long area = long(right - left + 1) * (bottom - top + 1);
    EXPECT_GT(drawn, area / 20) << "the timeline shows little but its background";
    EXPECT_GT(finished_run, 1000) << "no bar of a finished run";
#endif
}

}  // namespace
}  // namespace vmsteward::scenarios
