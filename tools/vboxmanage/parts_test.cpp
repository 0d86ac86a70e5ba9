// The stand-in's own text formats: state-file fields, the fault file, guest scripts.
#include <gtest/gtest.h>

#include "tools/vboxmanage/faults.hpp"
#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/guest.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/model.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {
namespace {

// The values include the characters an encoding could trip over: blanks, control characters,
// quotes and a bare percent sign. "a%20b" and "%Z" look like escapes but must come back unchanged.
// The joined line may hold no raw newline or tab, and the empty first value must still count as a
// field.
TEST(StandInFormats, FieldsSurviveEscaping) {
    const std::string values[] = {"",          "%",          "plain",    "two words",  "a%20b",
                                  "tab\there", "line\nfeed", "\x01\x7f", "\"quoted\"", "%Z"};
    std::vector<std::string> fields(std::begin(values), std::end(values));
    std::string line = join_fields(fields);
    EXPECT_EQ(line.find_first_of("\n\t"), std::string::npos);
    EXPECT_EQ(split_fields(line), fields);
}

TEST(StandInFormats, MachineSettingsRoundTrip) {
    Machine m;
    m.uuid = new_uuid();
    m.name = "fento name with blanks";
    m.os_type = "Linux26_64";
    m.settings_file = "/tmp/x/x.vbox";
    m.state = "saved";
    m.saved_position = "step=2 done=1.500000 ignore=1";
    m.options["description"] = "multi\nline \"text\"";
    m.forwards.push_back("tcp_1_2,tcp,,1,,2");
    m.controllers.push_back({"Hard Disk Controller", "sata", "IntelAhci", false, 3, true});
    m.attachments.push_back({"Hard Disk Controller", 1, 0, "hdd", "abc"});
    // This limit is 2 to the power of 40, so reading it through a 32-bit integer would fail the
    // check below.
    m.bandwidth_groups.push_back({"n_net", "Network", 1099511627776LL});
    m.shared_folders.push_back({"shared", "/slot/shared", true, false, true});
    // Filled by position: 12.5 is the time and 40 the CPU cap, while the machine itself keeps its
    // default cap of 100. Reordering the members of Snapshot means changing this list as well.
    m.snapshots.push_back({"s1",
                           "",
                           "fento_10",
                           "",
                           12.5,
                           true,
                           "step=1 done=0",
                           40,
                           {{"cableconnected1", "off"}},
                           {"tcp_1_2,tcp,,1,,2"}});
    m.current_snapshot = "s1";
    m.own_media.push_back({"abc", "disk", "/slot/disk one.vdi", ""});
    Machine back;
    ASSERT_TRUE(parse_machine_text(machine_text(m), back));
    // The parser gets only the text, not the path it came from, so the path is copied by hand
    // before the two texts are compared.
    back.settings_file = m.settings_file;
    EXPECT_EQ(machine_text(back), machine_text(m));
    // Comparing the texts cannot reveal a field that the writer leaves out, since it would be
    // absent from both. These checks look at the parsed values themselves.
    EXPECT_EQ(back.options["description"], "multi\nline \"text\"");
    EXPECT_EQ(back.bandwidth_groups[0].limit, 1099511627776LL);
    EXPECT_EQ(back.snapshots[0].cpu_cap, 40);
    EXPECT_EQ(back.snapshots[0].options["cableconnected1"], "off");
    EXPECT_EQ(back.snapshots[0].forwards, m.forwards);
    EXPECT_FALSE(parse_machine_text("not a settings file\nuuid x\n", back));
}

TEST(StandInFormats, FaultRulesAreReadLineByLine) {
    std::vector<FaultRule> rules = parse_faults(
        "# comment\n"
        "\n"
        "controlvm.pause calls=2 code 0x80BB0007\n"
        "list.hostinfo drop-line \"Processor count:\"\n"
        "* hang 3\n"
        "startvm calls=x code 1\n"
        "lonely\n");
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].line, 3);
    EXPECT_EQ(rules[0].selector, "controlvm.pause");
    EXPECT_EQ(rules[0].calls, 2);
    EXPECT_EQ(rules[0].action, "code");
    EXPECT_EQ(rules[0].argument, "0x80BB0007");
    EXPECT_EQ(rules[1].argument, "Processor count:");
    // A rule without "calls=" carries -1 as its count.
    EXPECT_EQ(rules[1].calls, -1);
    EXPECT_EQ(rules[2].selector, "*");
    // The result points into the vector that was passed in, so it is valid only while that vector
    // lives and is not resized.
    EXPECT_EQ(find_fault(rules, "hang"), &rules[2]);
    EXPECT_EQ(find_fault(rules, "rpc"), nullptr);
}

TEST(StandInFormats, GuestScriptStepsAreChecked) {
    struct Case {
        const char* line;
        const char* op;  // "invalid" when the line is refused
    };
    const Case cases[] = {
        {"run 10", "run"},           {"run ten", "invalid"},
        {"run", "invalid"},          {"burn 5 50", "burn"},
        {"burn 5", "invalid"},       {"write a.txt some text", "write"},
        {"write", "invalid"},        {"log", "log"},
        {"net 1 2 3", "net"},        {"net x 2", "invalid"},
        {"crash aborted", "crash"},  {"crash softly", "invalid"},
        {"poweroff now", "invalid"}, {"floppy-log", "floppy-log"},
        {"dance", "invalid"},
    };
    for (const Case& c : cases) {
        std::vector<GuestStep> steps =
            parse_guest_script(std::string("# head\n\n") + c.line + "\n");
        ASSERT_EQ(steps.size(), 1u) << c.line;
        EXPECT_EQ(steps[0].op, c.op) << c.line;
        EXPECT_EQ(steps[0].line, 3) << c.line;
    }
    // The double blanks in the text after the op must survive, so the remainder may not be split
    // and joined again.
    EXPECT_EQ(parse_guest_script("write a.txt  two  blanks\n")[0].text, "a.txt  two  blanks");
}

TEST(StandInFormats, GuestPathsStayInTheSharedFolder) {
    // Two dots inside a longer name are allowed, so a plain search for ".." would wrongly refuse
    // the last two.
    for (const char* ok : {"a.txt", "dir/b.txt", "..hidden", "a..b"})
        EXPECT_TRUE(safe_guest_path(ok)) << ok;
    // "a/../../x" goes down one folder and up two, which ends outside the starting folder.
    for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", ".."})
        EXPECT_FALSE(safe_guest_path(bad)) << bad;
}

TEST(StandInFormats, PositionRoundTrip) {
    GuestPosition p;
    p.step = 7;
    p.done = 12.25;
    p.ignore_poweroff = true;
    GuestPosition back = parse_position(position_text(p));
    EXPECT_EQ(back.step, 7u);
    EXPECT_DOUBLE_EQ(back.done, 12.25);
    EXPECT_TRUE(back.ignore_poweroff);
    // An empty text is accepted and gives a position at the first step.
    EXPECT_EQ(parse_position("").step, 0u);
}

}  // namespace
}  // namespace vmsteward::standin
