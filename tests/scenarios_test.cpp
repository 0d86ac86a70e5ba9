// Whole-job scenarios: the real vmsteward in a temporary slot, driven by the client stand-in
// (or alone) against the VBoxManage stand-in, under libfaketime. One table, one row per way a
// job can go; each row names what the job must leave: its exit, the client's events, slot
// files, log lines and, where the commands matter, the VirtualBox calls.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/slot.hpp"

namespace vmsteward::scenarios {
namespace {

// The switch at the end of the Runs test picks its checks by this value. The three endings leave
// different traces: a finished job has a status, a temporary exit always has status 0 and is told
// apart by the client's temporary_exit line, and a direct exit must show neither that line nor the
// finish marker.
enum class ENDING {
    finished,   // fento_finish(status): the exit status, fento_finish_called only for 0
    temporary,  // fento_temporary_exit(86400, reason, notice): exit 0, the client retries
    direct,     // a plain exit with `status`, nothing written for the client
};

// The row type has to be declared first because the two types refer to each other: EXTRA_CHECK
// takes a row by reference, and a row stores an EXTRA_CHECK.
struct JOB_SCENARIO;
using EXTRA_CHECK = void (*)(const JOB_SCENARIO& row, const SLOT& slot, const JOB_RUN& run,
                             const std::string& vm);

struct JOB_SCENARIO {
    const char* name;
    std::string slot_name = "slot";  // the slot directory's name
    // The work unit and the platform.
    std::string job;    // vbox_job.xml; empty: no job file
    std::string guest;  // the scripted guest (the disk image's text)
    std::string faults;
    std::string seed;
    std::vector<std::pair<std::string, std::string>> slot_files;  // left by an earlier run
    std::vector<std::pair<std::string, std::string>> slot_links;  // name and target, the same
    std::vector<std::string> client;                              // client stand-in options
    std::vector<std::string> program;                             // vmsteward's command line
    bool alone = false;                                           // no client, no init_data.xml
    bool vboxmanage = true;     // the stand-in on PATH (false: a host without VirtualBox)
    const char* speed = "x50";  // libfaketime rate
    // What the job must end with.
    ENDING ending = ENDING::finished;
    int status = 0;      // fento_finish status or the direct exit status
    std::string reason;  // temporary exit
    bool notice = false;
    std::vector<std::string> log;      // in this order ("$VM" stands for the machine's name)
    std::vector<std::string> not_log;  // nowhere in the log
    std::vector<std::string> events;   // client stand-in lines, in this order
    std::vector<CALL> calls;           // each made at least once ("$VM", "$SLOT" substituted)
    std::vector<CALL> no_calls;        // never made
    std::vector<std::string> files;    // left in the slot; "!name": not left
    int registered = -1;               // machines left registered: 0 or 1; -1 unchecked
    EXTRA_CHECK check = nullptr;
    // Sees the client's output as it arrives and may act on the running job (WATCH below).
    void (*watch)(const std::string& output, pid_t client, void* watch) = nullptr;
    bool sanitized = false;  // one of the few rows the sanitizer builds run
    // JOB_CLOCK::real: the row's job ends within half a minute at the real clock's pace too,
    // so the row also runs against the static release program, which libfaketime cannot
    // speed up. A row whose job grows longer declares JOB_CLOCK::libfaketime (at 90 seconds
    // its run is cut off).
    JOB_CLOCK clock = JOB_CLOCK::libfaketime;
    const char* not_yet = nullptr;  // disabled, with the reason
};

// GoogleTest names a failing row by its name, not by its bytes.
void PrintTo(const JOB_SCENARIO& row, std::ostream* out) {
    *out << row.name;
}

// ---- the work unit ----

const std::string JOB = job_with("");

const std::string SHUTS_DOWN = "log guest up\nrun 20\npoweroff\n";
const std::string RUNS_ON = "log guest up\nrun 100000\n";
// Client requests are scheduled at 100 s of the client's clock and later: by then the control
// loop runs even on a loaded machine, where each VBoxManage call of the start-up costs a few
// seconds of the sped-up clock.

std::string option_value(const std::vector<std::string>& words, const std::string& option,
                         const std::string& fallback) {
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number for an empty
    // list. It also means that an option standing last, with no value after it, yields the
    // fallback.
    for (size_t i = 0; i + 1 < words.size(); ++i) {
        if (words[i] == option) return words[i + 1];
    }
    return fallback;
}

// Placeholders are found as plain text with no word boundary, which the preference_change row
// uses: "$VM_net" becomes the machine's name followed by "_net". For the same reason a new
// placeholder must not begin with "$VM" or "$SLOT".
std::string substitute(std::string text, const std::string& vm, const std::string& slot) {
    // "$VM" goes first, so a slot path inserted afterwards is not searched for it. The slot name
    // can hold dollar signs, as in the injection row.
    for (auto [key, value] : {std::pair{std::string("$VM"), vm}, {std::string("$SLOT"), slot}}) {
        // The search continues behind the inserted value. Starting again at the same place would
        // loop for ever if a value contained its own placeholder.
        for (size_t at = 0; (at = text.find(key, at)) != std::string::npos; at += value.size()) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

// Substitutes inside each word and never splits one, so the number of arguments stays the same. A
// slot path with blanks and quotes remains a single expected argument, which is what the injection
// rows have to prove.
CALL substitute(CALL call, const std::string& vm, const std::string& slot) {
    for (std::string& word : call) word = substitute(word, vm, slot);
    return call;
}

// The number in the first call holding `words`, at `offset` words after them.
std::string word_after(const std::vector<CALL>& calls, const CALL& words, size_t offset) {
    for (const CALL& call : calls) {
        for (size_t i = 0; i + words.size() + offset <= call.size(); ++i) {
            if (std::equal(words.begin(), words.end(),
                           call.begin() + static_cast<std::ptrdiff_t>(i))) {
                return call[i + words.size() + offset - 1];
            }
        }
    }
    return "";
}

// ---- extra checks of single rows ----

void vm_image_deleted(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&, const std::string&) {
    EXPECT_FALSE(slot.has("vm_image.vdi")) << "tear-down deletes the disk image";
    EXPECT_FALSE(slot.has(default_vm_name())) << "the machine's folder is gone";
}

void main_path_leftovers(const JOB_SCENARIO& row, const SLOT& slot, const JOB_RUN& run,
                         const std::string& vm) {
    vm_image_deleted(row, slot, run, vm);
    EXPECT_EQ(count_calls(slot.calls(), {"debugvm"}), 0) << "no daily transfer limit";
    // Elapsed and CPU time with six places, then the two host ports (none here).
    std::string state = slot.read("vbox_checkpoint.txt");
    // regex_match must cover the whole text, so the file has to be exactly one line with its line
    // feed and nothing after it. The constant CHECKPOINTED, "100.000000 20.000000 0 0\n", has this
    // form.
    EXPECT_TRUE(std::regex_match(state, std::regex("[0-9]+\\.[0-9]{6} [0-9]+\\.[0-9]{6} 0 0\n")))
        << state;
}

// What the parsers read is what the trace shows: no shell warning among it.
void no_locale_warning_read(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                            const std::string&) {
    std::string trace = slot.read("vbox_trace.txt");
    EXPECT_TRUE(contains(trace, "Default Guest Additions ISO:")) << trace;
    EXPECT_FALSE(contains(trace, "cannot change locale")) << trace;
}

void byte_counters_read(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                        const std::string& vm) {
    // The counterpart of the main path, which demands no debugvm call at all: with a daily
    // transfer limit set by the client, both counters must be read. The asterisk in the pattern is
    // part of the expected argument, so it must arrive unexpanded.
    std::vector<CALL> calls = slot.calls();
    EXPECT_TRUE(
        has_call(calls, {"debugvm", vm, "statistics", "--pattern", "/Devices/*/TransmitBytes"}))
        << all_calls(calls);
    EXPECT_TRUE(
        has_call(calls, {"debugvm", vm, "statistics", "--pattern", "/Devices/*/ReceiveBytes"}));
}

// The completion file's guest line and the tear-down, both in vmsteward's own log.
void ends_a_minute_after_completion(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                                    const std::string&) {
    // Both times come from the same log and hence the same clock, so their difference is in job
    // time whatever the speed. The guest's script runs on long after writing the file, so the
    // power-off measured here cannot be its own.
    std::string log = slot.log();
    double seen = log_line_time(log, "Guest Log: completion file written");
    double ended = log_line_time(log, "Powering off VM.");
    // Both lines must have been found with a real time before their difference says anything,
    // hence ASSERT here and EXPECT below.
    ASSERT_GT(seen, 0);
    ASSERT_GT(ended, 0);
    // 60 s at least; the upper end is loose because iterations under load count more than a
    // second of the sped-up clock.
    EXPECT_GE(ended - seen, 59) << log;
    EXPECT_LE(ended - seen, 100) << log;
    EXPECT_TRUE(slot.has("shared/done.txt")) << "the completion file is not deleted";
}

void output_file_written(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                         const std::string&) {
    // The row sets enable_orvo_dataformat. Its neighbour job_duration_reached is the same job
    // without that setting and checks that no such file appears.
    EXPECT_EQ(slot.read("output"), "Work Unit completed!\n");
}

// Reduces the client's status lines to the sequence of distinct fractions and checks the order
// within it. Reports 0, 0, 0.25, 0.25, 0.5 become 0, 0.25, 0.5, where 0.25 is at position 1 and
// 0.5 at position 2.
void progress_from_file(const JOB_SCENARIO&, const SLOT&, const JOB_RUN& run, const std::string&) {
    std::vector<double> seen;
    for (const EVENT& event : events_of(run.output, "status")) {
        double fraction = field_of(event.details, "fraction_done");
        // Drops only repeats that follow each other. A fraction that fell back to an earlier value
        // would show up as a new entry.
        if (seen.empty() || seen.back() != fraction) seen.push_back(fraction);
    }
    // Returns the number of entries when the value is missing, which the two ASSERTs turn into a
    // failure. Comparing doubles exactly works here because 0.25 and 0.5 have exact binary forms;
    // a value such as 0.1 would need more care about how it was printed and read.
    auto position = [&](double value) {
        return std::find(seen.begin(), seen.end(), value) - seen.begin();
    };
    ASSERT_LT(position(0.25), static_cast<long>(seen.size())) << run.output;
    ASSERT_LT(position(0.5), static_cast<long>(seen.size())) << run.output;
    EXPECT_LT(position(0.25), position(0.5));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1.0), 0) << "0.5 is the last progress";
}

void trickles_sent(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN& run, const std::string&) {
    EXPECT_FALSE(slot.has("shared/results.xml")) << "a sent trigger file is deleted";
    std::vector<double> periodic;
    for (const EVENT& event : events_of(run.output, "trickle_up")) {
        const std::string prefix = "variety=cpu_time message=<cpu_time>";
        if (event.details.rfind(prefix, 0) == 0) {
            periodic.push_back(std::strtod(event.details.c_str() + prefix.size(), nullptr));
        }
    }
    ASSERT_GE(periodic.size(), 2u) << run.output;
    for (size_t i = 0; i < periodic.size(); ++i) {
        // Sent by the first iteration that reaches each multiple of the interval.
        EXPECT_GE(periodic[i], 15.0 * static_cast<double>(i + 1)) << run.output;
        EXPECT_LT(periodic[i], 15.0 * static_cast<double>(i + 1) + 3) << run.output;
    }
}

// Every trickle-up the client took, by content, with how often it came.
std::map<std::string, int> trickles_by_content(const JOB_RUN& run) {
    std::map<std::string, int> seen;
    for (const EVENT& event : events_of(run.output, "trickle_up")) seen[event.details] += 1;
    return seen;
}

// Two trigger files at once, and periodic messages besides: each reaches the client once,
// none replaced by the next before the client read it.
void every_trickle_once(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN& run,
                        const std::string&) {
    std::map<std::string, int> seen = trickles_by_content(run);
    EXPECT_EQ(seen["variety=results.xml message=<r>42</r>\\n"], 1) << run.output;
    EXPECT_EQ(seen["variety=empty.xml message=<e/>\\n"], 1) << run.output;
    int periodic = 0;
    for (const auto& [details, count] : seen) {
        EXPECT_EQ(count, 1) << details << "\n" << run.output;
        if (details.rfind("variety=cpu_time ", 0) == 0) ++periodic;
    }
    EXPECT_GE(periodic, 1) << run.output;
    EXPECT_FALSE(slot.has("shared/results.xml"));
    EXPECT_FALSE(slot.has("shared/empty.xml"));
}

// A guest that writes its results and its progress and powers off at once: both reach the
// client before the job ends.
void last_results_reported(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN& run,
                           const std::string&) {
    std::map<std::string, int> seen = trickles_by_content(run);
    EXPECT_EQ(seen["variety=results.xml message=<r>7</r>\\n"], 1) << run.output;
    std::vector<EVENT> reports = events_of(run.output, "status");
    ASSERT_FALSE(reports.empty()) << run.output;
    EXPECT_EQ(field_of(reports.back().details, "fraction_done"), 1.0) << run.output;
    EXPECT_FALSE(slot.has("shared/results.xml"));
}

// Follows the two chosen ports from the VirtualBox calls to the other places that must agree with
// them: the client's events, the remote desktop file and the checkpoint file. The ports differ
// from run to run, so they are taken from the calls and not fixed in the row.
void ports_published(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN& run,
                     const std::string& vm) {
    std::vector<CALL> calls = slot.calls();
    // The free ports vmsteward chose, as it gave them to VirtualBox.
    std::string rule = word_after(calls, {"modifyvm", vm, "--natpf1"}, 1);
    // The start of a NAT forwarding rule, whose fields are name, protocol, host address, host
    // port, guest address and guest port. The leading comma means an empty name; the address keeps
    // the port reachable from this host only.
    const std::string local = ",tcp,127.0.0.1,";
    ASSERT_EQ(rule.rfind(local, 0), 0u) << all_calls(calls);
    // Cuts out the text between the prefix and the next comma. The prefix is 15 characters long,
    // so with port 49152 the next comma is at 20 and the five characters from 15 are taken.
    std::string web_port = rule.substr(local.size(), rule.find(',', local.size()) - local.size());
    // Rebuilding the whole rule also checks what the cut skipped: an empty guest address, and
    // guest port 80 from the row's pf_guest_port.
    EXPECT_EQ(rule, local + web_port + ",,80");
    std::string desktop_port = word_after(calls, {"--vrdeport"}, 1);
    ASSERT_FALSE(desktop_port.empty()) << all_calls(calls);
    EXPECT_TRUE(has_call(calls, {"--vrdeaddress", "127.0.0.1"})) << all_calls(calls);

    std::vector<EVENT> urls = events_of(run.output, "web_graphics_url");
    std::vector<EVENT> desktops = events_of(run.output, "remote_desktop_addr");
    // Exactly one event of each kind, so a port published again on every pass of the loop would
    // fail. The ASSERTs also protect the [0] accesses below.
    ASSERT_EQ(urls.size(), 1u) << run.output;
    ASSERT_EQ(desktops.size(), 1u) << run.output;
    EXPECT_TRUE(urls[0].details == "http://localhost:" + web_port ||
                urls[0].details == "http://127.0.0.1:" + web_port)
        << urls[0].details;
    EXPECT_TRUE(desktops[0].details == "localhost:" + desktop_port ||
                desktops[0].details == "127.0.0.1:" + desktop_port)
        << desktops[0].details;
    EXPECT_EQ(
        slot.read("vbox_remote_desktop.xml"),
        "<remote_desktop>\n  <host_port>" + desktop_port + "</host_port>\n</remote_desktop>\n");
    std::string state = slot.read("vbox_checkpoint.txt");
    // The leading blank and the line feed tie the match to the last two fields in full. Without
    // them, port 8080 would also be found inside 18080.
    EXPECT_TRUE(contains(state, " " + web_port + " " + desktop_port + "\n")) << state;
}

void floppy_holds_init_data(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                            const std::string&) {
    std::string init_data = slot.read("init_data.xml");
    // Without this, a missing init_data.xml and a missing guest copy could compare equal as two
    // empty texts.
    ASSERT_FALSE(init_data.empty());
    // The guest's copy ends at the message's end; the client's file may end in a line feed.
    EXPECT_EQ(slot.read("shared/context.txt"), init_data);
}

// The counterpart of floppy_holds_init_data: with enable_orvo_dataformat the guest gets name=value
// lines instead of the whole init data. Where an entry ends at the equals sign, the value is left
// open, and the entry after it starts with a line feed to show that the line ended.
void floppy_holds_lines(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&, const std::string&) {
    std::string context = slot.read("shared/context.txt");
    expect_in_order(context,
                    {"FENTO_USERNAME=Ada \"$(touch x)\" Lovelace\n",
                     "FENTO_AUTHENTICATOR=", "\nFENTO_USERID=1\n", "FENTO_HOSTID=1\n",
                     "FENTO_USER_TOTAL_CREDIT=", "\nFENTO_HOST_TOTAL_CREDIT="},
                    "floppy context");
    EXPECT_FALSE(slot.has("shared/x")) << "the context is data, never run";
}

// VirtualBox kept the VM paused for its full disk: resumed at once and then every 5 minutes of
// the 30 (a resume every second would make some 1800).
void resumed_every_five_minutes(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                                const std::string& vm) {
    std::vector<CALL> calls = slot.calls();
    EXPECT_EQ(count_calls(calls, {"controlvm", vm, "resume"}), 6) << all_calls(calls);
    EXPECT_EQ(count_calls(calls, {"controlvm", vm, "poweroff"}), 1) << all_calls(calls);
    EXPECT_NE(slot.read(vm + "/Logs/VBox.log").find("errorID=DrvVD_DISKFULL"), std::string::npos);
}

// The row suspends at 100 and resumes at 160 with a job duration of 150 and a trickle interval of
// 10. The check shows from four sides that job time stopped: one pause and one resume call, a
// constant fraction, no trickle-ups, and a run that lasted longer by the length of the suspension.
void paused_once_and_time_stood_still(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN& run,
                                      const std::string& vm) {
    std::vector<CALL> calls = slot.calls();
    EXPECT_EQ(count_calls(calls, {"controlvm", vm, "pause"}), 1) << all_calls(calls);
    EXPECT_EQ(count_calls(calls, {"controlvm", vm, "resume"}), 1) << all_calls(calls);
    std::vector<EVENT> actions = events_of(run.output, "sent");
    // The value -1 means not seen yet, so only the first request of each kind is kept. The times
    // are those at which the client sent the requests, not when vmsteward acted on them.
    double suspended = -1, resumed = -1;
    for (const EVENT& event : actions) {
        if (event.details == "<suspend/>" && suspended < 0) suspended = event.at;
        if (event.details == "<resume/>" && resumed < 0) resumed = event.at;
    }
    ASSERT_GT(suspended, 0) << run.output;
    ASSERT_GT(resumed, suspended) << run.output;
    // Progress reported while suspended stands still (a few seconds after the request, so
    // that the iteration that sees it has run).
    double frozen = -1;
    for (const EVENT& event : events_of(run.output, "status")) {
        // With requests at 100 and 160, only reports from 105 to 159 are compared. The margins
        // leave out reports near either request, where vmsteward may not have reacted yet or may
        // already be running again.
        if (event.at < suspended + 5 || event.at > resumed - 1) continue;
        double fraction = field_of(event.details, "fraction_done");
        // The first report inside the window sets the value that the later ones must repeat
        // exactly. It is not known beforehand, because it depends on when the pause took effect.
        if (frozen < 0) frozen = fraction;
        EXPECT_EQ(fraction, frozen) << "progress moved while suspended:\n" << run.output;
    }
    for (const EVENT& event : events_of(run.output, "trickle_up")) {
        // At an interval of 10, several trickle-ups would fall due in this window if CPU time were
        // still counted.
        EXPECT_FALSE(event.at > suspended + 5 && event.at < resumed - 1)
            << "trickle-up while suspended:\n"
            << run.output;
    }
    // The job's 150 s of elapsed time did not include the minute it was suspended.
    std::string log = slot.log();
    // The line is logged when the control loop first applies the preferences, after the machine
    // has started, so it serves as the start of job time. The slow VBoxManage calls of the
    // start-up stay out of the measurement.
    double started = log_line_time(log, "Preference change detected");
    double ended = log_line_time(log, "Powering off VM.");
    // With a suspension of 60 s the bound is 150 + 60 - 10 = 200. Had the suspended time been
    // counted as elapsed, the job would have ended after about 150 and failed here. The 10 allows
    // for delays at both ends.
    EXPECT_GE(ended - started, 150 + (resumed - suspended) - 10) << log;
}

void network_cut_and_restored(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                              const std::string& vm) {
    std::vector<CALL> calls = slot.calls();
    // The link can be cut in two ways: controlvm acts on a running machine, modifyvm on one that
    // is powered off. Either is accepted, since the test is about the effect and not about which
    // command vmsteward picks.
    bool off = has_call(calls, {"controlvm", vm, "setlinkstate1", "off"}) ||
               has_call(calls, {"modifyvm", vm, "--cableconnected1", "off"});
    EXPECT_TRUE(off) << all_calls(calls);
    // On: once at creation, once after the suspension.
    int on = count_calls(calls, {"controlvm", vm, "setlinkstate1", "on"}) +
             count_calls(calls, {"modifyvm", vm, "--cableconnected1", "on"});
    // Both forms are added together. A count of one would mean that the link was connected at
    // creation and never restored.
    EXPECT_GE(on, 2) << all_calls(calls);
}

void clock_jump_counts_one_second(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN& run,
                                  const std::string&) {
    std::string log = slot.log();
    double started = log_line_time(log, "Preference change detected");
    double ended = log_line_time(log, "Powering off VM.");
    // The log's own clock jumped ten minutes...
    EXPECT_GE(ended - started, 600 + 90) << log;
    // ...yet the progress, elapsed time over the job's 120 s, never moved by more than a few
    // seconds from one report to the next: counted, the jump would have ended the job at once.
    std::vector<EVENT> statuses = events_of(run.output, "status");
    // The watch moves the clock after twenty reports, so sixty guarantee that the job kept
    // reporting long after the jump.
    ASSERT_GE(statuses.size(), 60u) << run.output;
    double previous = 0;
    for (const EVENT& event : statuses) {
        double fraction = field_of(event.details, "fraction_done");
        // A step of 10/120, about 0.083, stands for ten seconds of elapsed time. The jump of 600 s
        // would be a step of 5, far past the end of the job. Since `previous` starts at 0, the
        // first report is held to the same limit.
        EXPECT_LT(fraction - previous, 10.0 / 120) << event.details << "\n" << run.output;
        previous = fraction;
    }
}

void restored_not_created(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN& run,
                          const std::string& vm) {
    std::vector<CALL> calls = slot.calls();
    EXPECT_EQ(count_calls(calls, {"createvm"}), 1) << all_calls(calls);
    EXPECT_EQ(count_calls(calls, {"snapshot", vm, "restorecurrent"}), 1) << all_calls(calls);
    // The first checkpoint waited for the random offset of this run.
    std::string log = slot.log();
    size_t at = log.find("Checkpoint interval offset (");
    ASSERT_NE(at, std::string::npos);
    int offset = static_cast<int>(std::strtol(log.c_str() + at + 28, nullptr, 10));
    std::string first = word_after(calls, {"snapshot", vm, "take"}, 1);
    ASSERT_EQ(first.rfind("fento_", 0), 0u) << all_calls(calls);
    EXPECT_GE(static_cast<int>(std::strtol(first.c_str() + 6, nullptr, 10)), offset) << log;
    // The restarted run reports the elapsed and CPU time of the checkpoint at once.
    size_t second_run = run.output.find("start: run 2");
    ASSERT_NE(second_run, std::string::npos) << run.output;
    std::vector<EVENT> statuses = events_of(run.output.substr(second_run), "status");
    ASSERT_FALSE(statuses.empty()) << run.output;
    EXPECT_GT(field_of(statuses[0].details, "current_cpu_time"), 0) << run.output;
    double progress = 0;
    for (const EVENT& event : statuses) {
        progress = field_of(event.details, "fraction_done");
        if (progress > 0) break;
    }
    EXPECT_GT(progress, 0.5) << "elapsed time went back to zero:\n" << run.output;
    EXPECT_EQ(count_calls(calls, {"snapshot", vm, "list"}) > 0, true);
}

// The two call logs tell which VirtualBox home was in use, because the createvm call is recorded
// in the home it ran with. Both halves are needed: present in the sandbox's home beside the slot,
// absent from the log that slot.calls() reads.
void sandbox_home_used(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&, const std::string&) {
    std::string sandbox = slot.parent() + "/virtualbox";
    std::vector<CALL> calls = parse_calls_log(testing::read_file(sandbox + "/calls.log"));
    EXPECT_TRUE(has_call(calls, {"createvm"})) << "VirtualBox home beside the project directory";
    EXPECT_FALSE(has_call(slot.calls(), {"createvm"})) << "the inherited home is not used";
}

// Holds both kinds of quotes and the usual shell operators. The numbered file names show which
// construct was run: 1 for $( ), 2 for the backticks, 3 for a command after the semicolon. It has
// no slash, because it also serves as part of a directory name.
const char* const INJECTED = "\"q\" 'a' $(touch pwned1) `touch pwned2`; touch pwned3 |x&";

// Looks through the whole tree for names that begin with "pwned". The callers pass both the slot's
// parent and the current directory, because the files would appear wherever the shell happened to
// be running.
void nothing_ran(const std::string& root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().string().rfind("pwned", 0), std::string::npos)
            << "a shell ran part of a value: " << entry.path();
    }
}

void names_reach_vboxmanage_whole(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                                  const std::string& vm) {
    // Each value is expected as one complete argument. Had it gone through a shell, quotes would
    // be stripped, words split or commands replaced, and the comparison would fail even if no file
    // was created. The description also has to keep its line feed.
    std::vector<CALL> calls = slot.calls();
    EXPECT_TRUE(has_call(calls, {"createvm", "--name", vm, "--basefolder", slot.path()}))
        << all_calls(calls);
    EXPECT_TRUE(has_call(
        calls, {"modifyvm", vm, "--description", std::string("r ") + INJECTED + "\nsecond line"}))
        << all_calls(calls);
    EXPECT_TRUE(has_call(calls, {"--medium", slot.path() + "/vm_image.vdi"})) << all_calls(calls);
    EXPECT_TRUE(has_call(calls, {"--hostpath", slot.path() + "/shared"})) << all_calls(calls);
    nothing_ran(slot.parent());
    nothing_ran(".");
}

void job_values_reach_vboxmanage_whole(const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                                       const std::string& vm) {
    std::vector<CALL> calls = slot.calls();
    // The job file writes the quotes and the ampersand as XML entities, while the call must hold
    // the plain characters. So this checks the decoding and the hand-over together. The row
    // expects creation to fail with this guest type; the attempted call is recorded all the same.
    EXPECT_TRUE(has_call(calls, {"createvm", "--name", vm, "--basefolder", slot.path(), "--ostype",
                                 std::string("Linux26") + INJECTED}))
        << all_calls(calls);
    nothing_ran(slot.parent());
    nothing_ran(".");
}

// ---- acting on a running job ----

// What a row's watch works with while the job runs.
struct WATCH {
    // Borrowed from the running test, which creates the slot before this object and keeps both
    // until the job has ended.
    const SLOT* slot = nullptr;
    std::string speed;
    // The watch functions see the output again and again, and their condition stays true once met.
    // This flag makes them act only once.
    bool done = false;
};

// Ten minutes forward once the loop has reported twenty times: every clock that reads the
// setting file jumps.
void jump_when_running(const std::string& output, pid_t, void* context) {
    // The cast is unchecked: a watch must be run with the WATCH that the Runs test passes. The
    // same holds for the two functions below.
    auto* watch = static_cast<WATCH*>(context);
    if (!watch->done && events_of(output, "status").size() >= 20) {
        // The new setting must repeat the rate. "+600 x50" moves the clock ten minutes ahead and
        // keeps it running at fifty times; without the rate it would fall back to normal speed and
        // the job would outlast its deadline.
        watch->slot->jump_clock("+600 " + watch->speed);
        watch->done = true;
    }
}

// The byte counters are polled every 600 iterations, however long those take in job time:
// the volunteer quits (SIGINT to the client) once a report carries them.
void quit_once_bytes_reported(const std::string& output, pid_t client, void* context) {
    auto* watch = static_cast<WATCH*>(context);
    // Waiting for the report rather than a fixed time is what makes the row independent of how
    // quickly a loaded machine gets through its iterations.
    if (!watch->done && contains(output, "bytes_received=")) {
        kill(client, SIGINT);
        watch->done = true;
    }
}

// The volunteer quits (SIGINT to the client, which sends "<quit/>") while the first snapshot
// is being taken: the stand-in's "snapshot take" hangs long enough for the request to land.
void quit_while_snapshotting(const std::string& output, pid_t client, void* context) {
    auto* watch = static_cast<WATCH*>(context);
    // This line comes from vmsteward's own log, so the row has to pass "--show-log" for it to be
    // in the client's output. The row's hang of 20 keeps the snapshot open, and its large grace
    // lets it finish before the client loses patience.
    if (!watch->done && contains(output, "Creating new snapshot for VM.")) {
        kill(client, SIGINT);
        watch->done = true;
    }
}

// ---- the table ----

const char* const FIRMWARE_NOTE[] = {
    "   NOTE: FENTO has detected that your computer's processor supports hardware acceleration "
    "for\n",
    "    virtual machines but the hypervisor failed to successfully launch with this feature "
    "enabled.\n",
    "    This means that the hardware acceleration feature has been disabled in the computer's "
    "BIOS.\n",
    "    Please enable this feature in your computer's BIOS.\n",
    "    Intel calls it 'VT-x'\n",
    "    AMD calls it 'AMD-V'\n",
    "    More information can be found here: http",
    "    Error Code: ERR_CPU_VM_EXTENSIONS_DISABLED\n",
};

// Copies the array into the vector type that `log` needs. Each element is one expected fragment;
// the literals split over two source lines are joined by the compiler, and only the commas
// separate elements.
std::vector<std::string> firmware_note() {
    return std::vector<std::string>(std::begin(FIRMWARE_NOTE), std::end(FIRMWARE_NOTE));
}

// A checkpoint at 100 s of elapsed and 20 s of CPU time, with no ports. It puts job_time_used_up
// past its limit, 100 against a duration of 50, before anything is started. In
// bring_up_service_crashed_on_restore it makes vmsteward restore a snapshot instead of creating a
// machine.
const std::string CHECKPOINTED = "100.000000 20.000000 0 0\n";

std::vector<JOB_SCENARIO> scenarios() {
    return {
        // ---- the main path ----
        {.name = "guest_shuts_down",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .log = {"vmsteward (7.5.26099): starting\n", "Feature: Checkpoint interval offset (",
                 "Detected: VirtualBox 6.1.50r161033\n",
                 "Detected: Minimum checkpoint interval (600.000000 seconds)\n",
                 "Create VM. ($VM, slot#0) \n", "Starting VM.\n",
                 "Successfully started VM. (PID = '", "Reporting VM Process ID to FENTO.\n",
                 "Guest Log: guest up", "Lowering VM Process priority.\n",
                 "Preference change detected\n", "Setting CPU throttle for VM. (100%)\n",
                 "Checkpoint Interval is now 60 seconds.\n", "Deregistering VM.\n",
                 "Virtual machine exited.\n"},
         .not_log = {"Hypervisor System Log:", "Premature", "ERROR"},
         .events = {"exit: run 1: exit status 0", "job ended: exit status 0"},
         .calls = {{"createvm", "--name", "$VM", "--basefolder", "$SLOT", "--ostype", "Linux26",
                    "--register"},
                   {"modifyvm", "$VM", "--description", DEFAULT_RESULT_NAME},
                   {"--medium", "$SLOT/vm_image.vdi"},
                   {"sharedfolder", "add", "$VM", "--name", "shared", "--hostpath", "$SLOT/shared"},
                   {"startvm", "$VM", "--type", "headless"},
                   {"controlvm", "$VM", "cpuexecutioncap", "100"},
                   {"unregistervm", "$VM", "--delete"}},
         .no_calls = {{"snapshot", "$VM", "restorecurrent"}, {"registervm"}},
         .files = {"vbox_checkpoint.txt", "VBox.log", "VBoxSVC.log", "vbox_trace.txt", "shared",
                   "!trickle_up.xml", "!vbox_remote_desktop.xml", "!output"},
         .registered = 0,
         .check = main_path_leftovers,
         .sanitized = true,
         .clock = JOB_CLOCK::real},

        // ---- exits of the start-up ----
        {.name = "guest_additions_missing",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "list.systemproperties drop-line \"Default Guest Additions ISO:\"\n",
         .ending = ENDING::temporary,
         .reason = "Detection of VM Hypervisor failed.",
         .log = {"Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"},
         .no_calls = {{"createvm"}, {"list", "hostinfo"}},
         .clock = JOB_CLOCK::real},
        {.name = "no_virtualbox",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .vboxmanage = false,
         .ending = ENDING::temporary,
         .reason = "Detection of VM Hypervisor failed.",
         .log = {"vbm_popen popen failed! errno = 2\n",
                 "ERROR: could not run 'VBoxManage' (No such file or directory); it is looked for "
                 "in the directories of PATH=",
                 "Could not detect VM Hypervisor. Rescheduling execution for a later date.\n"},
         .not_log = {"Create VM."},
         .clock = JOB_CLOCK::real},
        {.name = "version_4_3_0_refused",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .seed = "version 4.3.0r91027\n",
         .ending = ENDING::temporary,
         .reason = "Incompatible version of VirtualBox detected; please upgrade.",
         .notice = true,
         .log = {"Detected: VirtualBox 4.3.0r91027\n",
                 "Incompatible version of VirtualBox detected. Please upgrade to a later "
                 "version.\n"},
         .no_calls = {{"createvm"}},
         .clock = JOB_CLOCK::real},
        {.name = "version_4_3_10_accepted",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .seed = "version 4.3.10r93012\n",
         .log = {"Detected: VirtualBox 4.3.10r93012\n", "Virtual machine exited.\n"},
         .not_log = {"Incompatible version"},
         .calls = {{"startvm", "$VM", "--type", "headless"}},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        {.name = "sandbox_with_window",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .client = {"--sandbox", "--window"},
         .ending = ENDING::temporary,
         .reason = "Incompatible configuration detected.",
         .log = {"Detected: Sandbox Configuration Enabled\n", "Detected: Headless Mode Disabled\n",
                 "Invalid configuration detected.\n",
                 "NOTE: FENTO cannot be installed as a service and run VirtualBox in headfull "
                 "mode at the same time.\n"},
         .no_calls = {{"createvm"}},
         .clock = JOB_CLOCK::real},
        {.name = "host_not_ready",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "list.hostinfo drop-line \"Processor count:\"\n",
         .ending = ENDING::temporary,
         .reason = "Communication with VM Hypervisor failed.",
         .log = {"WARNING: Communication with VM Hypervisor failed.\n",
                 "Could not communicate with VM Hypervisor. Rescheduling execution for a later "
                 "date.\n"},
         .no_calls = {{"createvm"}},
         .clock = JOB_CLOCK::real},
        {.name = "host_without_kernel_module",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "list.hostinfo vboxdrv\n",
         .ending = ENDING::temporary,
         .reason = "Please update/recompile VirtualBox kernel drivers.",
         .log = {"WARNING: The vboxdrv kernel module is not loaded.\n",
                 "WARNING: Please update/recompile VirtualBox kernel drivers.\n"},
         .no_calls = {{"createvm"}},
         .clock = JOB_CLOCK::real},
        {.name = "job_file_missing",
         .job = "",
         .guest = SHUTS_DOWN,
         .status = -108,
         .log = {"can't open job file ", "can't parse job file: -108\n"},
         .no_calls = {{"createvm"}, {"showvminfo"}},
         .clock = JOB_CLOCK::real},
        {.name = "job_file_cut_short",
         .job = "<vbox_job>\n  <os_name>Linux26</os_name>\n  <job_duration>60</job_duration>\n",
         .guest = SHUTS_DOWN,
         .status = -112,
         .log = {"can't parse job file: -112\n"},
         .no_calls = {{"createvm"}, {"showvminfo"}},
         .clock = JOB_CLOCK::real},
        {.name = "job_time_used_up",
         .job = job_with("  <job_duration>50</job_duration>\n"),
         .guest = SHUTS_DOWN,
         .slot_files = {{"vbox_checkpoint.txt", CHECKPOINTED}},
         .ending = ENDING::direct,
         .status = 197,
         .not_log = {"Starting VM", "can't parse"},
         .no_calls = {{"showvminfo"}, {"createvm"}, {"showhdinfo"}, {"startvm"}},
         .clock = JOB_CLOCK::real},
        {.name = "register_only",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .program = {"--register_only"},
         .status = -108,
         .log = {"Create VM. ($VM, slot#0) \n", "Deregistering VM.\n",
                 "    Hypervisor System Log:\n\n", "    VM Execution Log:\n\n",
                 "    VM Trace Log:\n\n"},
         .not_log = {"Starting VM."},
         .calls = {{"createvm", "--name", "$VM"}, {"unregistervm", "$VM", "--delete"}},
         .no_calls = {{"startvm"}},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        // Stopped before the online wait saw it run: the end of a guest that shut down, at
        // once, not a retry after 300 s.
        {.name = "stopped_before_online",
         .job = JOB,
         .guest = "poweroff\n",
         .speed = "x100",
         .log = {"Successfully started VM.", "Virtual machine exited.\n"},
         .not_log = {"NOTE: VM failed to enter an online state within the timeout period.\n"},
         .registered = 0},
        // A quit while "startvm" waits for a slow power-up is obeyed then: the starting machine
        // refuses a power-off, so its process is stopped.
        {.name = "quit_while_the_vm_starts",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm powerup-slow 400\n",
         .client = {"--at", "100:quit"},
         .speed = "x100",
         .ending = ENDING::temporary,
         .log = {"Starting VM.\n", "Stopping the starting VM through its process. (PID = '",
                 "VM failed to start.\n"},
         .not_log = {"Successfully started VM.", "VM was NOT successfully terminated.\n"},
         .events = {"restart: no: the program was asked to quit"},
         .registered = 1},
        // A quit while bring_up waits 300 s for a machine left running to power off is obeyed
        // then, as in the loop.
        {.name = "quit_while_bring_up_waits",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .seed = "machine $VM basefolder=$SLOT state=running disk=$SLOT/stuck.vdi\n",
         .slot_files = {{"stuck.vdi", "ignore-poweroff\nrun 100000\n"}},
         .client = {"--at", "100:quit"},
         .speed = "x100",
         .ending = ENDING::temporary,
         .not_log = {"   NOTE: VM was already running.\n"},
         .events = {"restart: no: the program was asked to quit"},
         .no_calls = {{"createvm"}, {"startvm"}}},

        // ---- failures of bring_up, one for each way a failed start is judged ----
        {.name = "bring_up_vm_already_running",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .seed = "machine $VM basefolder=$SLOT state=running disk=$SLOT/stuck.vdi\n",
         .slot_files = {{"stuck.vdi", "ignore-poweroff\nrun 100000\n"}},
         .speed = "x100",
         .ending = ENDING::temporary,
         .reason = "VM environment needed to be cleaned up.",
         .log = {"VM did not power off when requested.\n", "VM was NOT successfully terminated.\n",
                 "   NOTE: VM was already running.\n"},
         .no_calls = {{"createvm"}, {"startvm"}}},
        {.name = "bring_up_needs_acceleration",
         .job = "<vbox_job>\n  <os_name>Linux26_64</os_name>\n  "
                "<memory_size_mb>256</memory_size_mb>\n</vbox_job>\n",
         .guest = SHUTS_DOWN,
         .client = {"--p-features", "fpu sse2 hypervisor"},
         .ending = ENDING::temporary,
         .reason = "Please upgrade FENTO to the latest version.",
         .log = {"Running under Hypervisor. Disabling VirtualBox hardware acceleration support.\n",
                 "ERROR: Invalid configuration.  VM type requires acceleration but the current "
                 "configuration cannot support it.\n"},
         .no_calls = {{"storagectl"}, {"startvm"}},
         .clock = JOB_CLOCK::real},
        {.name = "bring_up_service_crashed_on_restore",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "snapshot.restorecurrent rpc\n",
         .slot_files = {{"vbox_checkpoint.txt", CHECKPOINTED}},
         .status = -148,
         .log = {"Restore from previously saved snapshot.\n",
                 "    VboxSvc crashed while attempting to restore the current snapshot.  This is "
                 "a critical\n"},
         .calls = {{"unregistervm", "$VM", "--delete"}},
         .no_calls = {{"startvm"}},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        {.name = "bring_up_firmware_disabled",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm powerup-failure VERR_SVM_DISABLED\n",
         .status = -148,
         .log = firmware_note(),
         .files = {"vbox_checkpoint.txt"},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        {.name = "bring_up_stale_log_is_not_this_failure",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm code 0x80BB0007\n",
         // What an earlier run's failed start left in the slot's copy of the VM log.
         .slot_files = {{"VBox.log", "00:00:00.100000 Power up failed (vrc=VERR_SVM_DISABLED)\n"}},
         .ending = ENDING::temporary,
         .reason = "VM environment needed to be cleaned up.",
         .log = {"   NOTE: VM session lock error encountered.\n"},
         .not_log = {"ERR_CPU_VM_EXTENSIONS_DISABLED", "Intel calls it"}},
        {.name = "bring_up_acceleration_unsupported",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm powerup-failure VERR_VMX_NO_VMX\n",
         .status = static_cast<int>(0x80004005),
         .log = {"   NOTE: VirtualBox has reported an improperly configured virtual machine. It "
                 "was configured to require\n"},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        {.name = "bring_up_acceleration_locked",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm powerup-failure VERR_SVM_IN_USE\n",
         .ending = ENDING::temporary,
         .reason = "Forign VM Hypervisor locked hardware acceleration features.",
         .log = {"   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
                 "hardware acceleration\n"},
         .clock = JOB_CLOCK::real},
        {.name = "bring_up_host_out_of_memory",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm powerup-failure VERR_NO_MEMORY\n",
         .ending = ENDING::temporary,
         .reason = "VM Hypervisor was unable to allocate enough memory to start VM.",
         .log = {"   NOTE: VirtualBox has failed to allocate enough memory to start the "
                 "configured virtual machine.\n"},
         .clock = JOB_CLOCK::real},
        {.name = "bring_up_other_failure",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "createvm code 0x80BB0003\n",
         .status = static_cast<int>(0x80BB0003),
         .log = {"Error in create for VM: ", "    Hypervisor System Log:\n\n"},
         .no_calls = {{"startvm"}},
         .registered = 0,
         .clock = JOB_CLOCK::real},

        // ---- hosts as their users published them ----
        // A path that VirtualBox echoes may hold "(0x": no code follows a code name there.
        {.name = "slot_path_holding_a_code",
         .slot_name = "slot (0x80bb0001)",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .log = {"Create VM. ($VM, slot#0) \n", "Virtual machine exited.\n"},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        // VirtualBox exits non-zero without a code: the general failure, not a success.
        {.name = "failure_without_a_code",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "storageattach fail 1 \"Could not find a controller named 'Hard Disk "
                   "Controller'\"\n",
         .status = static_cast<int>(0x80004005),
         .log = {"Error in storage attach (fixed disk) for VM: -2147467259\n",
                 "Could not find a controller named 'Hard Disk Controller'"},
         .no_calls = {{"startvm"}},
         .registered = 0},
        {.name = "host_driver_missing_debian",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "* vboxdrv debian\n",
         .ending = ENDING::temporary,
         .reason = "Please update/recompile VirtualBox kernel drivers.",
         .log = {"WARNING: The character device /dev/vboxdrv does not exist.\n",
                 "WARNING: Please update/recompile VirtualBox kernel drivers.\n"},
         .no_calls = {{"createvm"}},
         .clock = JOB_CLOCK::real},
        // The VM process could not open the driver, so it wrote no VBox.log; the code is the
        // one after its name, not the process's exit status 1.
        {.name = "start_ended_without_a_log",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm code 0x80004005 \"The virtual machine '" + default_vm_name() +
                   "' has terminated unexpectedly during startup with exit code 1 (0x1)\"\n",
         .ending = ENDING::temporary,
         .reason = "Please update/recompile VirtualBox kernel drivers.",
         .log = {"Error in start VM for VM: -2147467259\n",
                 "VBoxManage: error: The virtual machine '$VM' has terminated unexpectedly during "
                 "startup with exit code 1 (0x1)\n",
                 "   NOTE: VirtualBox could not use its kernel driver (vboxdrv) on this host"},
         .clock = JOB_CLOCK::real},
        {.name = "start_driver_not_installed",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm powerup-failure VERR_VM_DRIVER_NOT_INSTALLED\n",
         .ending = ENDING::temporary,
         .reason = "Please update/recompile VirtualBox kernel drivers.",
         .log = {"   NOTE: VirtualBox could not use its kernel driver (vboxdrv) on this host"},
         .clock = JOB_CLOCK::real},
        {.name = "start_svme_held_by_another_hypervisor",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm powerup-failure VERR_SVM_HOST_SVME_NOT_ENABLED\n",
         .ending = ENDING::temporary,
         .reason = "Forign VM Hypervisor locked hardware acceleration features.",
         .log = {"   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
                 "hardware acceleration\n"},
         .clock = JOB_CLOCK::real},
        {.name = "start_hm_ring0_not_available",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "startvm powerup-failure VERR_NOT_AVAILABLE\n"
                   "startvm vboxlog \"HM: HM ring-0 init failed: VERR_NOT_AVAILABLE\"\n",
         .ending = ENDING::temporary,
         .reason = "Forign VM Hypervisor locked hardware acceleration features.",
         .log = {"   NOTE: VirtualBox hypervisor reports that another hypervisor has locked the "
                 "hardware acceleration\n"},
         .clock = JOB_CLOCK::real},
        // A job stopped before its first checkpoint: its machine has no snapshot to restore,
        // which VirtualBox says with exit status 1 and no code, and it starts as it is.
        {.name = "restore_without_snapshots",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .seed = "machine $VM basefolder=$SLOT disk=$SLOT/vm_image.vdi\n",
         .slot_files = {{"vbox_checkpoint.txt", CHECKPOINTED}},
         .log = {"Restore from previously saved snapshot.\n", "Restore completed.\n",
                 "Successfully started VM.", "Virtual machine exited.\n"},
         .not_log = {"Error in restore current snapshot"},
         .calls = {{"snapshot", "$VM", "restorecurrent"}},
         .no_calls = {{"createvm"}},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        // Some 7.0 hosts answer nothing in the plain C locale; a shell that cannot switch
        // locales says so before every answer.
        {.name = "locale_without_utf8_answers_nothing",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .faults = "list.systemproperties mute-without-utf8\n"
                   "* warning \"bash: warning: setlocale: LC_ALL: cannot change locale "
                   "(C.UTF-8)\"\n",
         .log = {"Detected: VirtualBox ", "Virtual machine exited.\n"},
         .not_log = {"cannot change locale"},
         .check = no_locale_warning_read,
         .clock = JOB_CLOCK::real},

        // ---- ends of the control loop ----
        {.name = "heartbeat_lost",
         .job = JOB,
         .guest = RUNS_ON,
         .client = {"--client-pid", "0", "--at", "100:heartbeat-stop", "--max-restarts", "0"},
         .ending = ENDING::temporary,
         .log = {"Powering off VM.\n", "Successfully powered off VM.\n"},
         .calls = {{"controlvm", "$VM", "poweroff"}},
         .no_calls = {{"unregistervm"}},
         .registered = 1},
        {.name = "quit",
         .job = JOB,
         .guest = RUNS_ON,
         .client = {"--at", "100:quit"},
         .ending = ENDING::temporary,
         .log = {"Restoring VM Process priority.\n", "Successfully powered off VM.\n"},
         .events = {"restart: no: the program was asked to quit"},
         .calls = {{"controlvm", "$VM", "poweroff"}},
         .no_calls = {{"unregistervm"}},
         .registered = 1,
         .sanitized = true},
        // A guest of an earlier run left a link at an input's name in the shared folder: the
        // copy must not follow it and make the stopped job look finished to the client.
        {.name = "input_not_copied_onto_a_link_to_the_finish_marker",
         .job = job_with("  <copy_to_shared>input.dat</copy_to_shared>\n"),
         .guest = RUNS_ON,
         .slot_files = {{"input.dat", "input"}},
         .slot_links = {{"shared/input.dat", "../fento_finish_called"}},
         .client = {"--at", "100:quit"},
         .ending = ENDING::temporary,
         .not_log = {"copied 'input.dat'", "failed to copy"},
         .events = {"restart: no: the program was asked to quit"}},
        {.name = "abort",
         .job = JOB,
         .guest = RUNS_ON,
         .client = {"--at", "100:abort"},
         .status = 194,
         .log = {"Restoring VM Process priority.\n", "Deregistering VM.\n",
                 "    Hypervisor System Log:\n\n"},
         .calls = {{"unregistervm", "$VM", "--delete"}},
         .registered = 0,
         .sanitized = true},
        {.name = "host_out_of_memory",
         .job = JOB,
         .guest = "run 10\nvmlog VERR_NO_MEMORY\ncrash aborted\n",
         .ending = ENDING::temporary,
         .reason = "VM Hypervisor was unable to allocate enough memory.",
         .log = {"NOTE: VirtualBox has failed to allocate enough memory to continue.\n"},
         .no_calls = {{"unregistervm"}},
         .clock = JOB_CLOCK::real},
        {.name = "crash",
         .job = JOB,
         .guest = "run 10\ncrash aborted\n",
         .status = 194,
         .log = {"VM Premature Shutdown Detected.\n", "    Hypervisor System Log:\n\n"},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        {.name = "guru_meditation",
         .job = JOB,
         .guest = "run 10\ncrash gurumeditation\n",
         .status = 194,
         .log = {"Deregistering VM.\n", "VM Premature Shutdown Detected.\n"},
         .calls = {{"controlvm", "$VM", "poweroff"}},
         .registered = 0},
        {.name = "stopped_before_job_duration",
         .job = job_with("  <job_duration>3600</job_duration>\n"),
         .guest = SHUTS_DOWN,
         .status = 194,
         .log = {"VM Premature Shutdown Detected.\n"},
         .not_log = {"Virtual machine exited."},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        {.name = "guest_out_of_memory",
         .job = JOB,
         .guest = "run 10\noom\nrun 100000\n",
         .status = 205,
         .log = {"ERROR: VM reports there is not enough memory to finish the task.\n",
                 "    Hypervisor System Log:\n\n", "Powering off VM.\n"},
         // A final end removes the machine, as an abort does.
         .calls = {{"controlvm", "$VM", "poweroff"}},
         .registered = 0,
         .clock = JOB_CLOCK::real},
        {.name = "pause_locked",
         .job = JOB,
         .guest = RUNS_ON,
         .faults = "controlvm.pause code 0x80BB0007\n",
         .client = {"--at", "100:suspend"},
         .ending = ENDING::temporary,
         .reason = "VM job unmanageable, restarting later.",
         .log = {"Another VirtualBox management application has locked the session for\n",
                 "ERROR: VM task failed to pause, rescheduling task for a later time.\n",
                 "Powering off VM.\n"}},
        {.name = "resume_locked",
         .job = JOB,
         .guest = RUNS_ON,
         .faults = "controlvm.resume code 0x80BB0007\n",
         .client = {"--at", "100:suspend", "--at", "130:resume"},
         .ending = ENDING::temporary,
         .reason = "VM job unmanageable, restarting later.",
         .log = {"ERROR: VM task failed to resume, rescheduling task for a later time.\n",
                 "Powering off VM.\n"}},
        {.name = "snapshot_fails",
         .job = job_with("  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n"),
         .guest = RUNS_ON,
         .faults = "snapshot.take code 0x80BB0001\n",
         .client = {"--checkpoint-period", "0"},
         .speed = "x100",
         .ending = ENDING::temporary,
         .reason = "VM job unmanageable, restarting later.",
         .log = {"Creating new snapshot for VM.\n",
                 "ERROR: Checkpoint maintenance failed, rescheduling task for a later time. "
                 "(-2135228415)\n",
                 "Powering off VM.\n"}},
        {.name = "quit_during_snapshot",
         .job = job_with("  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n"),
         .guest = RUNS_ON,
         .faults = "snapshot.take hang 20\n",
         .client = {"--checkpoint-period", "0", "--show-log", "--grace", "3000"},
         .speed = "x100",
         .ending = ENDING::temporary,
         .log = {"Creating new snapshot for VM.\n", "Checkpoint completed.\n",
                 "Restoring VM Process priority.\n", "Successfully powered off VM.\n"},
         .calls = {{"snapshot", "$VM", "take"}, {"controlvm", "$VM", "poweroff"}},
         .no_calls = {{"unregistervm"}},
         .registered = 1,
         .watch = quit_while_snapshotting},
        {.name = "job_duration_reached",
         .job = job_with("  <job_duration>60</job_duration>\n"),
         .guest = RUNS_ON,
         .log = {"Deregistering VM.\n"},
         .not_log = {"Premature", "Hypervisor System Log:"},
         .calls = {{"unregistervm", "$VM", "--delete"}},
         .registered = 0,
         .check = [](const JOB_SCENARIO&, const SLOT& slot, const JOB_RUN&,
                     const std::string&) { EXPECT_FALSE(slot.has("output")); }},
        {.name = "job_duration_reached_with_output",
         .job = job_with("  <job_duration>60</job_duration>\n  <enable_orvo_dataformat/>\n"),
         .guest = RUNS_ON,
         .log = {"Deregistering VM.\n"},
         .registered = 0,
         .check = output_file_written},
        {.name = "completion_file",
         .job = job_with("  <completion_trigger_file>done.txt</completion_trigger_file>\n"),
         .guest = "run 10\nlog completion file written\ncomplete done.txt\nrun 100000\n",
         .log = {"Guest Log: completion file written", "Powering off VM.\n",
                 "    Hypervisor System Log:\n\n"},
         .registered = 0,
         .check = ends_a_minute_after_completion},

        // ---- while the job runs ----
        {.name = "suspend_and_resume",
         .job = job_with("  <job_duration>150</job_duration>\n"),
         .guest = RUNS_ON,
         .client = {"--at", "100:suspend", "--at", "160:resume"},
         .program = {"--trickle", "10"},
         .log = {"Restoring VM Process priority.\n", "Lowering VM Process priority.\n"},
         .registered = 0,
         .check = paused_once_and_time_stood_still},
        {.name = "quit_while_suspended",
         .job = JOB,
         .guest = RUNS_ON,
         .client = {"--at", "100:suspend", "--at", "130:quit"},
         .ending = ENDING::temporary,
         .calls = {{"controlvm", "$VM", "pause"}, {"controlvm", "$VM", "poweroff"}},
         .registered = 1},
        {.name = "abort_while_suspended",
         .job = JOB,
         .guest = RUNS_ON,
         .client = {"--at", "100:suspend", "--at", "130:abort"},
         .status = 194,
         .calls = {{"controlvm", "$VM", "pause"}, {"unregistervm", "$VM", "--delete"}},
         .registered = 0},
        {.name = "preference_change",
         .job = JOB,
         .guest = "run 200\npoweroff\n",
         .client = {"--max-bytes-sec-down", "10240", "--at", "100:cpu-limit=50"},
         .log = {"Setting CPU throttle for VM. (100%)\n",
                 "Setting network throttle for VM. (10KB)\n", "Preference change detected\n",
                 "Setting CPU throttle for VM. (50%)\n"},
         .calls = {{"controlvm", "$VM", "cpuexecutioncap", "100"},
                   {"controlvm", "$VM", "cpuexecutioncap", "50"},
                   {"bandwidthctl", "$VM", "set", "$VM_net", "--limit", "10K"}}},
        {.name = "network_suspended_and_resumed",
         .job = job_with("  <enable_network/>\n"),
         .guest = "run 200\npoweroff\n",
         .client = {"--at", "100:network-suspend", "--at", "130:network-resume"},
         .log = {"Enabling network access for VM.\n", "Disabling network access for VM.\n",
                 "Enabling network access for VM.\n", "Virtual machine exited.\n"},
         .check = network_cut_and_restored},
        {.name = "byte_counters_with_transfer_limit",
         .job = job_with("  <enable_network/>\n"),
         .guest = "net 5000 3000\nrun 100000\n",
         // The volunteer's quit (SIGINT) comes with the client's grace, 30 s of job time, only
         // 0.3 s at this speed: a loaded machine may power the VM off more slowly than that.
         .client = {"--daily-xfer-limit-mb", "100", "--grace", "3000"},
         .speed = "x100",
         .ending = ENDING::temporary,
         .events = {"bytes_sent=3000.000000 bytes_received=5000.000000"},
         .check = byte_counters_read,
         .watch = quit_once_bytes_reported},
        {.name = "full_host_disk",
         .job = JOB,
         .guest = "log guest up\nrun 5\ndiskfull 100000\n",
         .speed = "x200",
         .ending = ENDING::temporary,
         .reason = "VM stayed paused by VirtualBox, restarting later.",
         .log = {"NOTE: VM was paused by VirtualBox because the host reported its disk full.\n",
                 "Resuming VM paused by VirtualBox.\n",
                 "ERROR: VM stayed paused by VirtualBox for 30 minutes, rescheduling task for a "
                 "later time.\n"},
         .registered = 1,
         .check = resumed_every_five_minutes},
        {.name = "progress_file",
         .job =
             job_with("  <fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"),
         .guest = "progress progress.txt 0.25\nrun 20\nprogress progress.txt 0.5\nrun 20\n"
                  "poweroff\n",
         .check = progress_from_file},
        {.name = "trickles",
         .job = job_with("  <trickle_trigger_file>results.xml</trickle_trigger_file>\n"),
         .guest = "run 5\nwrite results.xml <r>42</r>\nrun 40\npoweroff\n",
         .program = {"--trickle", "15"},
         .log = {"Feature: Enabling trickle-ups (Interval: 15.000000)\n",
                 "sent trickle-up of variety results.xml\n", "Status Report: Trickle-Up Event.\n"},
         .events = {"trickle_up: variety=results.xml message=<r>42</r>\\n"},
         .files = {"trickle_up.xml"},
         .check = trickles_sent},
        {.name = "two_trickle_ups_at_once",
         .job = job_with("  <trickle_trigger_file>results.xml</trickle_trigger_file>\n"
                         "  <trickle_trigger_file>empty.xml</trickle_trigger_file>\n"),
         .guest = "run 5\nwrite results.xml <r>42</r>\nwrite empty.xml <e/>\nrun 40\npoweroff\n",
         .program = {"--trickle", "10"},
         .check = every_trickle_once},
        {.name = "results_just_before_power_off",
         .job =
             job_with("  <trickle_trigger_file>results.xml</trickle_trigger_file>\n"
                      "  <fraction_done_filename>shared/progress.txt</fraction_done_filename>\n"),
         .guest = "progress progress.txt 0.5\nrun 25\nwrite results.xml <r>7</r>\n"
                  "progress progress.txt 1.0\npoweroff\n",
         .log = {"sent trickle-up of variety results.xml\n", "Virtual machine exited.\n"},
         .check = last_results_reported},
        {.name = "ports_and_remote_desktop",
         .job = job_with("  <enable_network/>\n  <pf_guest_port>80</pf_guest_port>\n"
                         "  <enable_remotedesktop/>\n"),
         .guest = SHUTS_DOWN,
         .seed = "extpack\n",
         .log = {"forwarding host port ", "Enabling remote desktop for VM.\n"},
         .check = ports_published,
         .clock = JOB_CLOCK::real},
        {.name = "floppy_init_data",
         .job = job_with("  <enable_floppyio/>\n"),
         .guest = "floppy-file context.txt 30\nrun 5\npoweroff\n",
         .calls = {{"storagectl", "$VM", "--name", "Floppy Controller", "--add", "floppy"},
                   {"--medium", "$SLOT/vm_floppy_0.img"}},
         .check = floppy_holds_init_data,
         .clock = JOB_CLOCK::real},
        {.name = "floppy_lines",
         .job = job_with("  <enable_floppyio/>\n  <enable_orvo_dataformat/>\n"),
         .guest = "floppy-file context.txt 30\nrun 5\npoweroff\n",
         .client = {"--user-name", "Ada \"$(touch x)\" Lovelace"},
         .check = floppy_holds_lines,
         .clock = JOB_CLOCK::real},
        {.name = "clock_jump",
         .job = job_with("  <job_duration>120</job_duration>\n"),
         .guest = RUNS_ON,
         .check = clock_jump_counts_one_second,
         .watch = jump_when_running},

        // ---- a checkpointed job, quit and restarted by the client ----
        {.name = "checkpoint_quit_restart",
         .job = job_with("  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n"
                         "  <job_duration>740</job_duration>\n"),
         .guest = "log guest up\nburn 30 30\nrun 100000\n",
         .client = {"--checkpoint-period", "20", "--at", "720:restart"},
         .speed = "x100",
         .log = {"Restore from previously saved snapshot.\n", "Restore completed.\n"},
         .events = {"start: run 2",
                    "job ended: exit status 0; fento_finish_called present; runs 2"},
         .registered = 0,
         .check = restored_not_created},

        // ---- without a client, and sandboxed ----
        {.name = "standalone",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .alone = true,
         .log = {"Can't open init data file - running in standalone mode\n",
                 "Detected: Headless Mode Disabled\n", "Create VM. (fento_standalone, slot#0) \n",
                 "Virtual machine exited.\n"},
         .calls = {{"startvm", "fento_standalone"},
                   {"modifyvm", "fento_standalone", "--description", "standalone"}},
         .no_calls = {{"--type", "headless"}},
         .registered = 0,
         .sanitized = true,
         .clock = JOB_CLOCK::real},
        {.name = "sandbox",
         .job = JOB,
         .guest = SHUTS_DOWN,
         .client = {"--sandbox"},
         .log = {"Detected: Sandbox Configuration Enabled\n", "Virtual machine exited.\n"},
         .check = sandbox_home_used,
         .clock = JOB_CLOCK::real},

        // ---- values that a shell would have run ----
        {.name = "injection_in_names",
         .slot_name = std::string("slot ") + INJECTED,
         .job = JOB,
         .guest = SHUTS_DOWN,
         .client = {"--result-name", std::string("r ") + INJECTED + "\nsecond line"},
         .log = {"Virtual machine exited.\n"},
         .check = names_reach_vboxmanage_whole,
         .clock = JOB_CLOCK::real},
        {.name = "injection_in_job_file",
         .job = std::string("<vbox_job>\n  <os_name>Linux26") +
                "&quot;q&quot; 'a' $(touch "
                "pwned1) `touch pwned2`; touch pwned3 |x&amp;</os_name>\n</vbox_job>\n",
         .guest = SHUTS_DOWN,
         .status = static_cast<int>(0x80070057),
         .log = {"Error in create for VM: "},
         .check = job_values_reach_vboxmanage_whole,
         .clock = JOB_CLOCK::real},
    };
}

// ---- running a row ----

class Scenario : public ::testing::TestWithParam<JOB_SCENARIO> {};

// An empty result means the real clock: Runs then does not need libfaketime and passes no rate on.
// Rows written for x50 would take fifty times as long that way, which is why the static build runs
// only the UNHURRIED ones.
std::string speed_for(const JOB_SCENARIO& row) {
#if defined(VMSTEWARD_STATIC_PROGRAM)
    // libfaketime is a preloaded library: a static program keeps the real clock, and so do
    // the stand-ins beside it, so that both agree on the time.
    (void)row;
    return "";
#elif defined(VMSTEWARD_SANITIZED)
    // Sanitized programs are several times slower: a slower clock keeps heartbeats and
    // polls as frequent, in the job's own time, as in the normal build.
    (void)row;
    return "x10";
#else
    return row.speed;
#endif
}

TEST_P(Scenario, Runs) {
    const JOB_SCENARIO& row = GetParam();
    std::string speed = speed_for(row);
    if (!speed.empty() && !testing::path_exists(VMSTEWARD_FAKETIME_LIB)) {
        GTEST_SKIP() << "libfaketime missing";
    }
    if (contains(describe(row.client), "--p-features") && !client_takes_processor_features()) {
        GTEST_SKIP() << "this client stand-in cannot set the processor features";
    }
    SLOT slot(row.slot_name);
    if (!row.vboxmanage) slot.without_vboxmanage();
    std::string result_name = option_value(row.client, "--result-name", DEFAULT_RESULT_NAME);
    std::string vm = row.alone ? "fento_standalone" : vm_name_for(result_name);

    if (!row.job.empty()) slot.job_file(row.job);
    slot.guest(row.guest);
    if (!row.faults.empty()) slot.faults(row.faults);
    if (!row.seed.empty()) slot.seed(substitute(row.seed, vm, slot.path()));
    for (const auto& [name, content] : row.slot_files) slot.write(name, content);
    for (const auto& [name, target] : row.slot_links) slot.link(name, target);
    WATCH watch{&slot, speed};
    if (row.watch == jump_when_running) slot.use_clock_file("+0 " + speed);

    double deadline = 90;
#ifdef VMSTEWARD_SANITIZED
    deadline = 240;
#endif
    JOB_RUN run =
        row.alone ? slot.run_alone(row.program, speed, deadline)
                  : slot.run_client(row.client, row.program, speed, deadline, row.watch, &watch);
    std::string log = slot.log();
    std::vector<CALL> calls = slot.calls();
    SCOPED_TRACE("job log:\n" + log + "\n---- client:\n" + run.output);

    ASSERT_FALSE(run.timed_out) << "the job did not end";
    switch (row.ending) {
        case ENDING::finished:
            EXPECT_EQ(run.exit_status, row.status & 0xff);
            EXPECT_EQ(slot.has("fento_finish_called"), row.status == 0);
            if (!row.alone) {
                EXPECT_TRUE(
                    contains(run.output, "exit status " + std::to_string(row.status & 0xff)));
                // The last run's end; a restarted job had temporary exits before it.
                size_t last_run = run.output.rfind("] start: run ");
                EXPECT_FALSE(
                    contains(run.output.substr(last_run == std::string::npos ? 0 : last_run),
                             "temporary_exit:"));
            }
            break;
        case ENDING::temporary:
            EXPECT_EQ(run.exit_status, 0);
            EXPECT_FALSE(slot.has("fento_finish_called"));
            EXPECT_TRUE(contains(run.output, "temporary_exit: delay=86400 reason=" + row.reason +
                                                 " notice=" + (row.notice ? "yes" : "no")))
                << run.output;
            break;
        case ENDING::direct:
            EXPECT_EQ(run.exit_status, row.status);
            EXPECT_FALSE(slot.has("fento_finish_called"));
            EXPECT_FALSE(contains(run.output, "temporary_exit:"));
            break;
    }
    EXPECT_FALSE(slot.has("fento_lockfile")) << "the slot lock is released";

    std::vector<std::string> lines;
    for (const std::string& line : row.log) lines.push_back(substitute(line, vm, slot.path()));
    expect_in_order(log, lines, "job log");
    for (const std::string& line : row.not_log) {
        EXPECT_FALSE(contains(log, line)) << "unexpected in the log: " << line;
    }
    // A change VirtualBox refused (a cable, a throttle, a pause) leaves the job running, so
    // only its "Error in" line tells that it did not happen. VirtualBox fails only where a row
    // makes it fail (a fault, no VBoxManage) or names the failure it expects.
    bool failure_expected =
        !row.faults.empty() || !row.vboxmanage ||
        std::any_of(row.log.begin(), row.log.end(),
                    [](const std::string& line) { return contains(line, "Error in "); });
    if (!failure_expected) {
        EXPECT_FALSE(contains(log, "Error in ")) << "a VirtualBox call failed";
    }
    expect_in_order(run.output, row.events, "client events");
    for (const CALL& call : row.calls) {
        EXPECT_TRUE(has_call(calls, substitute(call, vm, slot.path())))
            << "no call " << describe(call) << " among:\n"
            << all_calls(calls);
    }
    for (const CALL& call : row.no_calls) {
        EXPECT_FALSE(has_call(calls, substitute(call, vm, slot.path())))
            << "unexpected call " << describe(call);
    }
    for (const std::string& name : row.files) {
        if (name[0] == '!') {
            EXPECT_FALSE(slot.has(name.substr(1))) << "left in the slot: " << name.substr(1);
        } else {
            EXPECT_TRUE(slot.has(name)) << "not in the slot: " << name;
        }
    }
    if (row.registered >= 0) {
        EXPECT_EQ(contains(slot.registered_vms(), "\"" + vm + "\""), row.registered == 1);
        EXPECT_EQ(slot.running_vms(), "") << "a VM process is left running";
    }
    if (row.check != nullptr) row.check(row, slot, run, vm);
}

std::string test_name(const JOB_SCENARIO& row) {
    return std::string(row.not_yet != nullptr ? "DISABLED_" : "") + row.name;
}

std::string row_name(const ::testing::TestParamInfo<JOB_SCENARIO>& info) {
    return test_name(info.param);
}

// The rows `chosen` accepts; every row when it is null.
std::vector<JOB_SCENARIO> rows(bool (*chosen)(const JOB_SCENARIO&)) {
    std::vector<JOB_SCENARIO> all = scenarios();
    if (chosen != nullptr) {
        // The filter is a plain function pointer, so it can look only at the row and cannot carry
        // any state of its own.
        std::erase_if(all, [&](const JOB_SCENARIO& row) { return !chosen(row); });
    }
    return all;
}

const bool CLOCKS_DECLARED = [] {
    for (const JOB_SCENARIO& row : scenarios()) {
        declare_job_clock("Scenario", "Runs/" + test_name(row), row.clock);
    }
    return true;
}();

// Every row in the normal build; a few in the sanitizer builds, which are slower; those that
// need no faked clock against the static release binary.
#if defined(VMSTEWARD_STATIC_PROGRAM)
bool real_clock(const JOB_SCENARIO& row) {
    return row.clock == JOB_CLOCK::real;
}
INSTANTIATE_TEST_SUITE_P(Release, Scenario, ::testing::ValuesIn(rows(real_clock)), row_name);
#elif defined(VMSTEWARD_SANITIZED)
bool sanitized(const JOB_SCENARIO& row) {
    return row.sanitized;
}
INSTANTIATE_TEST_SUITE_P(Sanitized, Scenario, ::testing::ValuesIn(rows(sanitized)), row_name);
#else
INSTANTIATE_TEST_SUITE_P(Table, Scenario, ::testing::ValuesIn(rows(nullptr)), row_name);
#endif

}  // namespace
}  // namespace vmsteward::scenarios
