// The session report drawn from a hand-fed record: what each kind of event puts on the page,
// that nothing from the program reaches the page unescaped, and that a long session stays
// bounded.
#include "tools/fento_client/session_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vmsteward {
namespace {

constexpr double T0 = 1000000;
const std::string PREFIX = "2026-12-22 08:40:06 (4711): ";

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A finished run: start-up, a checkpoint, a trickle-up, an address and fento_finish(0).
SESSION_RECORD finished_session() {
    SESSION_RECORD record(T0);
    record.event(T0 + 0.1, "start", "run 1 pid 4711: 'vmsteward'");
    record.log_line(T0 + 5, PREFIX + "Starting VM.");
    record.log_line(T0 + 8,
                    PREFIX + "VM state change detected. (old = 'poweroff', new = 'running')");
    record.log_line(T0 + 9, PREFIX + "Guest Log: sample: working");
    record.event(T0 + 10, "status",
                 "current_cpu_time=2.000000e+00 checkpoint_cpu_time=0.000000e+00 "
                 "fraction_done=2.500000e-01 other_pid=4712");
    record.event(T0 + 12, "web_graphics_url", "http://localhost:50123");
    record.event(T0 + 13, "remote_desktop_addr", "localhost:50124");
    record.event(T0 + 20, "trickle_up", "variety=progress message=<a>1</a>");
    record.log_line(T0 + 30, PREFIX + "Creating new snapshot for VM.");
    record.log_line(T0 + 33, PREFIX + "Checkpoint completed.");
    record.event(T0 + 40, "status",
                 "current_cpu_time=7.500000e+00 checkpoint_cpu_time=3.300000e+01 "
                 "fraction_done=1.000000e+00 other_pid=4712");
    record.log_line(T0 + 44, PREFIX + "Virtual machine exited.");
    record.log_line(T0 + 45, "08:40:45 (4711): called fento_finish(0)");
    record.event(T0 + 47, "exit", "run 1: exit status 0 after 46.9 s");
    record.event(T0 + 47, "job ended", "exit status 0; fento_finish_called present; runs 1");
    record.end(T0 + 47.1);
    return record;
}

TEST(SessionReport, FinishedSessionHoldsItsMarksAndValues) {
    SESSION_RECORD record = finished_session();
    REPORT_SETTINGS settings;
    settings.slot = "/slot";
    settings.finish_called = true;
    settings.job_file_found = true;
    settings.job_file = "<vbox_job>\n<os_name>Linux26</os_name>\n</vbox_job>\n";
    std::string page = render_session_report(record, settings);

    for (const std::string& part : std::vector<std::string>{
             "<rect class=\"run finished\" data-at=\"0.1\"",
             "<rect class=\"vm starting\" data-at=\"5.0\"",
             "<rect class=\"vm running\" data-at=\"8.0\"",
             "<rect class=\"snapshot\" data-at=\"30.0\"",
             "<g class=\"mark checkpoint\" data-at=\"33.0\"",
             "<g class=\"mark trickle_up\" data-at=\"20.0\"",
             "<a href=\"http://localhost:50123\"><g class=\"mark web_graphics_url\"",
             "<a href=\"rdp://localhost:50124\"><g class=\"mark remote_desktop_addr\"",
             "<g class=\"mark finish\" data-at=\"45.0\"",
             "<path class=\"curve fraction\" data-last=\"1\"",
             "<path class=\"curve cpu\" data-last=\"7.5\"",
             "<tr data-key=\"exit_status\"><th>exit status</th><td>exit status 0</td>",
             "<tr data-key=\"finish_called\"><th>fento_finish_called</th><td>present</td>",
             "<tr data-key=\"last_line\"><th>last line of the log</th><td>" + PREFIX +
                 "Virtual machine exited.</td>",
             "<tr data-key=\"fraction_done\"><th>fraction done</th><td>1.0000</td>",
             "Guest Log: sample: working",
             "&lt;os_name&gt;Linux26&lt;/os_name&gt;",
             "The job finished",
         }) {
        EXPECT_TRUE(contains(page, part)) << part << "\n" << page;
    }
}

TEST(SessionReport, TemporaryExitsRestartsAndClientRequests) {
    SESSION_RECORD record(T0);
    record.event(T0, "start", "run 1 pid 1: 'p'");
    record.event(T0 + 5, "status", "current_cpu_time=1 fraction_done=0.2");
    record.event(T0 + 10, "action", "suspend (schedule)");
    record.event(T0 + 20, "action", "resume (key)");
    record.event(T0 + 25, "action", "network-suspend (schedule)");
    record.log_line(T0 + 29, PREFIX + "ERROR: VM task failed to pause, rescheduling task.");
    record.event(T0 + 30, "exit", "run 1: exit status 0 after 30.0 s");
    record.event(T0 + 30, "temporary_exit", "delay=86400 reason=later notice=no");
    record.event(T0 + 30, "restart", "in 8.64 s (delay 86400 s)");
    record.event(T0 + 38.6, "start", "run 2 pid 2: 'p'");
    record.event(T0 + 40, "status", "current_cpu_time=2 fraction_done=0.3");
    record.event(T0 + 45, "status", "current_cpu_time=3 fraction_done=0.4");
    record.event(T0 + 50, "exit", "run 2: killed by signal 9 after 11.4 s");
    record.event(T0 + 50, "note", "run 2 ended without finishing (no fento_finish_called, ...)");
    record.end(T0 + 50);
    std::string page = render_session_report(record, {});

    for (const std::string& part : std::vector<std::string>{
             "<rect class=\"run temporary\" data-at=\"0.0\"",
             "<rect class=\"wait\" data-at=\"30.0\"",
             "<rect class=\"run unfinished\" data-at=\"38.6\"",
             "<rect class=\"client suspended\" data-at=\"10.0\"",
             "<rect class=\"client network\" data-at=\"25.0\"",
             "<g class=\"mark action suspend\" data-at=\"10.0\"",
             "<g class=\"mark temporary_exit\" data-at=\"30.0\"",
             "<g class=\"mark log_error\" data-at=\"29.0\"",
             "killed by signal 9 (ended without finishing)",
             "The program ended without finishing (killed by signal 9)",
         }) {
        EXPECT_TRUE(contains(page, part)) << part << "\n" << page;
    }
    // The curve starts afresh with the second run's first status.
    size_t curve = page.find("<path class=\"curve fraction\"");
    ASSERT_NE(curve, std::string::npos);
    std::string path = page.substr(curve, page.find("/>", curve) - curve);
    EXPECT_EQ(std::count(path.begin(), path.end(), 'M'), 2) << path;
    EXPECT_EQ(std::count(path.begin(), path.end(), 'L'), 1) << path;
    ASSERT_EQ(record.runs().size(), 2u);
    EXPECT_EQ(record.runs()[0].last_lines.back(),
              PREFIX + "ERROR: VM task failed to pause, rescheduling task.");
    EXPECT_DOUBLE_EQ(record.runs()[0].restart_at, 38.64);
}

TEST(SessionReport, NothingFromTheProgramGuestOrJobFileIsMarkup) {
    SESSION_RECORD record(T0);
    record.event(T0, "start", "run 1 pid 1: '<script>'");
    record.log_line(T0 + 1, PREFIX + "Guest Log: <script>alert(1)</script>");
    record.log_line(T0 + 2, PREFIX + "VM state change detected. (old = 'x', new = '\"><b>')");
    for (const char* address :
         {"javascript:alert(1)", "http://h/\"onmouseover=\"x", "data:text/html,<b>", "a b:1"}) {
        record.event(T0 + 3, "web_graphics_url", address);
        record.event(T0 + 3, "remote_desktop_addr", address);
    }
    record.event(T0 + 4, "trickle_up", "variety=<i> message=</pre><img src=x>");
    REPORT_SETTINGS settings;
    settings.job_file_found = true;
    settings.job_file = "</pre><script>x</script>";
    settings.command_line = "'fento_client' '<b>'";
    std::string page = render_session_report(record, settings);
    EXPECT_FALSE(contains(page, "<script")) << page;
    EXPECT_FALSE(contains(page, "<img")) << page;
    EXPECT_FALSE(contains(page, "<b>")) << page;
    EXPECT_FALSE(contains(page, "<i>")) << page;
    EXPECT_FALSE(contains(page, "href=\"javascript")) << page;
    EXPECT_FALSE(contains(page, "href=\"data")) << page;
    EXPECT_FALSE(contains(page, "onmouseover=\"")) << page;
    EXPECT_FALSE(contains(page, "<a href")) << "no address above is a safe link\n" << page;
}

TEST(SessionReport, LongSessionsStayBounded) {
    SESSION_RECORD record(T0);
    record.event(T0, "start", "run 1 pid 1: 'p'");
    const int statuses = 3 * static_cast<int>(SESSION_RECORD::SAMPLE_LIMIT);
    for (int i = 1; i <= statuses; ++i) {
        record.event(T0 + i, "status",
                     "current_cpu_time=" + std::to_string(i) + " fraction_done=0.5");
        record.log_line(T0 + i, PREFIX + "Checkpoint completed.");
        record.log_line(T0 + i, PREFIX + "Guest Log: line " + std::to_string(i));
    }
    EXPECT_LE(record.samples().size(), SESSION_RECORD::SAMPLE_LIMIT);
    EXPECT_GE(record.samples().size(), SESSION_RECORD::SAMPLE_LIMIT / 4);
    EXPECT_DOUBLE_EQ(record.last_status().cpu, statuses);
    EXPECT_EQ(record.events().size(), SESSION_RECORD::EVENT_LIMIT);
    EXPECT_EQ(record.guest_lines().size(), SESSION_RECORD::GUEST_LINES);
    EXPECT_EQ(record.guest_lines().back(), PREFIX + "Guest Log: line " + std::to_string(statuses));
    std::string page = render_session_report(record, {});
    EXPECT_TRUE(contains(page, std::to_string(statuses + 1 - SESSION_RECORD::EVENT_LIMIT) +
                                   " later events were not kept."));
    EXPECT_TRUE(contains(page, "data-last=\"" + std::to_string(statuses) + "\""));
}

TEST(SessionReport, OptionsChooseWhereTheReportGoes) {
    struct CASE {  // NOLINT(clang-analyzer-optin.performance.Padding): fields in reading order
        std::vector<std::string> words;
        bool report;
        std::string path;
        bool valid;
    };
    const CASE cases[] = {
        {{"p"}, true, "", true},
        {{"--report", "/tmp/r.html", "p"}, true, "/tmp/r.html", true},
        {{"--report=r.html", "p"}, true, "r.html", true},
        {{"--no-report", "p"}, false, "", true},
        {{"--report", "r.html", "--no-report", "p"}, false, "r.html", true},
        {{"--no-report", "--report", "r.html", "p"}, true, "r.html", true},
        {{"--report", "", "p"}, true, "", false},
        {{"--no-report=x", "p"}, true, "", false},
    };
    for (const CASE& c : cases) {
        std::vector<std::string> words = {"fento_client"};
        words.insert(words.end(), c.words.begin(), c.words.end());
        std::vector<char*> argv;
        argv.reserve(words.size());
        for (std::string& word : words) argv.push_back(word.data());
        CLIENT_OPTIONS options;
        std::string error;
        PARSE_RESULT result =
            parse_client_options(static_cast<int>(argv.size()), argv.data(), options, error);
        std::string shown = words[1] + " " + (words.size() > 2 ? words[2] : "");
        ASSERT_EQ(result == PARSE_RESULT::run, c.valid) << shown << ": " << error;
        if (!c.valid) continue;
        EXPECT_EQ(options.report, c.report) << shown;
        EXPECT_EQ(options.report_path, c.path) << shown;
        EXPECT_EQ(options.command_line, words) << shown;
    }
}

}  // namespace
}  // namespace vmsteward
