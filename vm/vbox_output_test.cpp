/*
 * Feeds the text readers short literal pieces of VBoxManage answers and VM logs and compares what
 * they return, without running VirtualBox or opening a file. Where many inputs share one check, a
 * local table holds input and expected result, and a loop labels a failure with its row. The tests
 * share no state with each other. Inside some of them, though, an output argument or the last time
 * stamp carries over from one call to the next, so the order of those calls is part of what is
 * checked.
 */
#include "vm/vbox_output.hpp"

#include <gtest/gtest.h>

namespace vmsteward {
namespace {

// The shapes around the code; the published answers are in published_outputs_test.cpp.
TEST(VboxOutputTest, ResultCodeIsTheNumberAfterTheCodeName) {
    // The expected code is unsigned because values such as 0x80BB0001 do not fit a signed int and
    // would be a narrowing error in this braced list. The loop casts each to int before comparing,
    // since the reader returns the signed form.
    struct Case {
        const char* output;
        uint32_t code;
    } cases[] = {
        {"", 0},
        {"Virtual machine 'x' is created and registered.\n", 0},
        {"VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component X\n",
         0x80BB0001u},
        // The first Details line, and Details before the bare form wherever each stands.
        {"Details: code A (0x80bb0007) x\nDetails: code B (0x80bb0001)\n", 0x80BB0007u},
        {"error: Code C (0x80080005) - x\nDetails: code D (0x80bb0004)\n", 0x80BB0004u},
        {"VBoxManage: error: Code E_ACCESSDENIED (0x80070005) - Access denied\n", 0x80070005u},
        {"error: Code NS_ERROR_SOCKET_FAIL (0xC1F30200) - IPC daemon socket error", 0xC1F30200u},
        {"Details: code NS_ERROR_FAILURE (0X80004005), component", 0x80004005u},
        // Parentheses that follow no code name.
        {"error (0x80bb0007) then (0x80bb0001)\n", 0},
        {"Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE (0X80004005))", 0},
        {"exit code 1 (0x1)\n", 0},
        {"Details: code (0x80bb0001)\n", 0},
        {"Details: code X(0x80bb0001)\n", 0},
        // Cut short, empty or not hexadecimal: no code; a later good one still counts.
        {"Details: code X (0x80bb0004", 0},
        {"Details: code X (0x)", 0},
        {"Details: code X (0xZZ)\nDetails: code Y (0x80bb0002)", 0x80BB0002u},
        {"Details: code X (0x180bb0004)", 0x80BB0004u},  // too long: its low 32 bits
        {"RPC_S_SERVER_UNAVAILABLE and Details: code X (0x80bb0001)", 0x800706BAu},
        {"Details: code X (0x80bb0001) later RPC_S_SERVER_UNAVAILABLE", 0x800706BAu},
    };
    // Each row is also a guard against a looser search: one that took the first "(0x...)" anywhere
    // would return 1 for "exit code 1 (0x1)", where 0 is expected.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(scan_result_code(c.output), static_cast<int>(c.code));
    }
    // The top bit of 0x80bb0001 is set, so as a signed 32-bit value it is -2135228415. Code that
    // uses the result must test for non-zero, because a test for greater than zero would miss such
    // a failure.
    EXPECT_LT(scan_result_code("Details: code X (0x80bb0001)"), 0);
}

TEST(VboxOutputTest, NonZeroExitWithoutACodeIsTheGeneralFailure) {
    // Written out as a number instead of VBOX_E_FAIL, so an accidental change of the constant
    // makes this test fail.
    const int failure = static_cast<int>(0x80004005u);
    EXPECT_EQ(judge_result("", 0), 0);
    EXPECT_EQ(judge_result("", 1), failure);
    EXPECT_EQ(judge_result("usage...", 2), failure);
    EXPECT_EQ(judge_result("Details: code X (0x80bb0001)", 1), static_cast<int>(0x80bb0001u));
    // A printed code counts even when the exit status is 0; the status is consulted only when the
    // text yields no code.
    EXPECT_EQ(judge_result("Details: code X (0x80bb0001)", 0), static_cast<int>(0x80bb0001u));
    // The "(0x1)" follows no code name, so the text gives 0 and the exit status decides: the
    // result is the general failure, not 1.
    EXPECT_EQ(judge_result("VBoxManage: error: x (0x1)\n", 1), failure);

    // A machine without snapshots is an answer of its listing and its restore, of nothing else.
    const std::string none = "This machine does not have any snapshots\n";
    EXPECT_EQ(judge_answer({"snapshot", "fento_x", "list"}, none, 1), 0);
    EXPECT_EQ(judge_answer({"snapshot", "fento_x", "restorecurrent"}, none, 1), 0);
    // Right sentence, wrong subcommand: taking a snapshot must not succeed on this text. The next
    // two checks vary one part each, first the leading command, then the sentence, so all of them
    // have to match before a non-zero exit becomes 0.
    EXPECT_EQ(judge_answer({"snapshot", "fento_x", "take", "fento_1"}, none, 1), failure);
    EXPECT_EQ(judge_answer({"showvminfo", "fento_x", "list"}, none, 1), failure);
    EXPECT_EQ(judge_answer({"snapshot", "fento_x", "list"}, "", 1), failure);
    // A code printed beside the sentence wins, so a real error is not hidden by the no-snapshots
    // exception.
    EXPECT_EQ(
        judge_answer({"snapshot", "fento_x", "list"}, none + "Details: code X (0x80bb0001)\n", 1),
        static_cast<int>(0x80bb0001u));
}

TEST(VboxOutputTest, HostIsJudgedBeforeAndGuestAfterTheGuestLabel) {
    // The label stands after a "VMMDev: " prefix on the second line and directly after the time
    // stamp on the third. The last line has host text before the label, guest text after it and no
    // line feed, so the split has to be made within a line and also work at the end of the text.
    const std::string log =
        "00:00:01.000000 host line VERR_A\n"
        "00:00:02.000000 VMMDev: Guest Log: guest line VERR_B\n"
        "00:00:03.000000 Guest Log: 4.3 guest line VERR_C\n"
        "VERR_D before Guest Log: VERR_E";
    // Both readers are asked about each word, because a plain search of the whole log would pass
    // the positive checks alone.
    for (const char* word : {"VERR_A", "VERR_D"}) {
        EXPECT_TRUE(host_says(log, word)) << word;
        EXPECT_FALSE(guest_says(log, word)) << word;
    }
    for (const char* word : {"VERR_B", "VERR_C", "VERR_E"}) {
        EXPECT_FALSE(host_says(log, word)) << word;
        EXPECT_TRUE(guest_says(log, word)) << word;
    }
    // The host's own mention counts even after the guest mentioned the word first.
    EXPECT_TRUE(host_says("Guest Log: VERR_X\nhost VERR_X\n", "VERR_X"));
    EXPECT_FALSE(host_says("", "VERR_X"));
    // The label itself is not guest text: the search begins behind it, where nothing is left here.
    EXPECT_FALSE(guest_says("Guest Log:", "Guest Log:"));
}

TEST(VboxOutputTest, LocaleWarningsOfAShellAreTakenOut) {
    // The warning appears with two different prefixes, once at the start and once between answer
    // lines. The last answer line has no line feed and must come back without one added.
    EXPECT_EQ(without_locale_warnings(
                  "bash: warning: setlocale: LC_ALL: cannot change locale (C.UTF-8)\n"
                  "API version:                     7_0\n"
                  "/usr/bin/VBoxManage: line 1: warning: setlocale: LC_ALL: cannot change "
                  "locale (C.UTF-8): No such file or directory\n"
                  "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso"),
              "API version:                     7_0\n"
              "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso");
    // Each line holds only part of the warning's wording, so neither may be removed; matching on
    // one fragment would eat real answers.
    const std::string answer = "\"cannot change locale\" {uuid}\nsetlocale: nothing\n";
    EXPECT_EQ(without_locale_warnings(answer), answer);
    EXPECT_EQ(without_locale_warnings(""), "");
}

TEST(VboxOutputTest, GuestAdditionsPathIsTheTrimmedRestOfItsLine) {
    std::string path = "unchanged";
    EXPECT_TRUE(find_guest_additions_iso(
        "Default machine folder:          /root/VirtualBox VMs\n"
        "Default Guest Additions ISO:     /usr/share/virtualbox/VBoxGuestAdditions.iso  \n"
        "Logging Level:                   all\n",
        path));
    EXPECT_EQ(path, "/usr/share/virtualbox/VBoxGuestAdditions.iso");
    EXPECT_TRUE(find_guest_additions_iso("Default Guest Additions ISO:     /opt/a b.iso", path));
    EXPECT_EQ(path, "/opt/a b.iso");
    // Only blanks follow the label, so the path is empty. The "x" on the next line must not be
    // taken for it.
    EXPECT_FALSE(find_guest_additions_iso("Default Guest Additions ISO:    \nx\n", path));
    EXPECT_FALSE(find_guest_additions_iso("Logging Level: all\n", path));
    // Both failed calls left the path from the last successful one in place.
    EXPECT_EQ(path, "/opt/a b.iso");
}

TEST(VboxOutputTest, VersionComparisonIsStrictAndNeedsThreeNumbers) {
    // Numbers are compared from the left: 4.1.99 is not after 4.2.0, because the minor number
    // decides before the release. Text behind the third number, as in "4.3.0_OSEr1", has no
    // effect. "5.1" is refused for having two numbers although 5 exceeds 4, and a major number too
    // large for an int must still count as newer.
    struct Case {
        const char* version;
        int major, minor, release;
        bool after;
    } cases[] = {
        {"4.2.0r80737", 4, 2, 0, false},
        {"4.2.1r1", 4, 2, 0, true},
        {"5.0.0", 4, 3, 0, true},
        {"4.3.0_OSEr1", 4, 3, 0, false},
        {"4.3.1", 4, 3, 0, true},
        {"4.1.99", 4, 2, 0, false},
        {"7.0.22r165102", 4, 3, 0, true},
        {"", 4, 2, 0, false},
        {"WARNING: vboxdrv", 0, 0, 0, false},
        {"5.1", 4, 2, 0, false},
        {"99999999999.0.0", 4, 2, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(version_after(c.version, c.major, c.minor, c.release), c.after);
    }
    EXPECT_EQ(without_line_breaks("6.1.50r161033\r\n"), "6.1.50r161033");
    EXPECT_EQ(without_line_breaks("7.0\n.22\n"), "7.0.22");
}

TEST(VboxOutputTest, StateWordsMapToTheRunTimeFlags) {
    // `saved` comes last and has a default, so just the one row that needs it spells it out.
    // "poweroff" and the unrecognised "Running" give the same all-false flags, so the flags alone
    // cannot tell them apart. "deletingsnapshotlivepaused" is online but not suspended, despite
    // its ending.
    struct Case {
        const char* word;
        bool online, saving, restoring, suspended, crashed, known;
        bool saved = false;
    } cases[] = {
        {"running", true, false, false, false, false, true},
        {"paused", true, false, false, true, false, true},
        {"starting", true, false, false, false, false, true},
        {"stopping", true, false, false, false, false, true},
        {"saving", true, true, false, false, false, true},
        {"restoring", true, false, true, false, false, true},
        {"livesnapshotting", true, false, false, false, false, true},
        {"deletingsnapshotlive", true, false, false, false, false, true},
        {"deletingsnapshotlivepaused", true, false, false, false, false, true},
        {"aborted", false, false, false, false, true, true},
        {"aborted-saved", false, false, false, false, true, true},
        {"gurumeditation", false, false, false, false, true, true},
        {"poweroff", false, false, false, false, false, false},
        {"saved", false, false, false, false, false, false, true},
        {"Running", false, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        VM_STATE_FLAGS f = flags_for_state(c.word);
        EXPECT_EQ(f.online, c.online);
        EXPECT_EQ(f.saving, c.saving);
        EXPECT_EQ(f.restoring, c.restoring);
        EXPECT_EQ(f.suspended, c.suspended);
        EXPECT_EQ(f.crashed, c.crashed);
        EXPECT_EQ(f.known, c.known);
        EXPECT_EQ(f.saved, c.saved);
    }
    std::string state;
    // "VMStateChangeTime" begins with the same letters, so the match has to include the equals
    // sign and the opening quote.
    EXPECT_TRUE(find_vm_state("name=\"x\"\nVMState=\"paused\"\nVMStateChangeTime=\"t\"\n", state));
    EXPECT_EQ(state, "paused");
    EXPECT_FALSE(find_vm_state("name=\"x\"\n", state));
}

TEST(VboxOutputTest, ProcessIdAndLogTail) {
    int pid = 0;
    EXPECT_TRUE(find_process_id("00:00:01.5 Executable: /x\n00:00:01.5 Process ID: 11867\n", pid));
    EXPECT_EQ(pid, 11867);
    // Extra blanks and a carriage return around the number are tolerated.
    EXPECT_TRUE(find_process_id("Process ID:  42 \r\nmore", pid));
    EXPECT_EQ(pid, 42);
    EXPECT_FALSE(find_process_id("Process ID: \n", pid));
    EXPECT_FALSE(find_process_id("no id here\n", pid));

    // Exactly 7999 characters is still short enough to be kept whole. The line feed at index 10
    // makes a wrong cut visible.
    std::string short_tail(7999, 'a');
    short_tail[10] = '\n';
    EXPECT_EQ(start_at_line_boundary(short_tail), short_tail);
    // 13 + 7990 + 1 = 8004 characters, over the limit, so the first 13, line feed included, are
    // dropped.
    std::string long_tail = "partial line\n" + std::string(7990, 'b') + "\n";
    EXPECT_EQ(start_at_line_boundary(long_tail), std::string(7990, 'b') + "\n");
    EXPECT_EQ(start_at_line_boundary(std::string(8192, 'c')), "");
}

TEST(VboxOutputTest, GuestLogLinesAreReportedOnceInTimeOrder) {
    // Starts at zero and is passed to every call below, so each result depends on the calls before
    // it.
    VM_LOG_TIME last;
    std::string tail =
        "00:00:01.000000 Console: Machine state changed to 'Running'\n"
        "00:00:05.000100 VMMDev: Guest Log: BIOS: Booting from Hard Disk...\n"
        "00:00:05.000050 VMMDev: Guest Log: older\n"
        "garbage Guest Log: no time stamp\n"
        "00:00:06.000000 VMMDev: Guest Log: unfinished line without line feed";
    // The fraction is compared as a whole number: 100 is later than 50, so the line stamped
    // .000050 is left out although it stands lower in the text. The final line waits, having no
    // line feed yet.
    EXPECT_EQ(new_guest_log_lines(tail, last),
              std::vector<std::string>{"Guest Log: BIOS: Booting from Hard Disk..."});
    EXPECT_EQ(last.seconds, 5);
    EXPECT_EQ(last.fraction, 100);
    // Reading the same tail again gives nothing, because a line must be strictly later than
    // `last`.
    EXPECT_TRUE(new_guest_log_lines(tail, last).empty());

    // The leading line feed completes the line held back before, which is now reported. The hour
    // outranks the smaller units, so 01:00:00 is later than 00:00:06.
    tail += "\n01:00:00.000000 VMMDev: Guest Log: next hour\n";
    EXPECT_EQ(new_guest_log_lines(tail, last),
              (std::vector<std::string>{"Guest Log: unfinished line without line feed",
                                        "Guest Log: next hour"}));
}

TEST(VboxOutputTest, SnapshotsAreDeletedFromTheBottomOfTheListingUp) {
    const std::string three =
        "   Name: fento_600 (UUID: aaaa)\n"
        "      Name: fento_1200 (UUID: bbbb)\n"
        "         Name: fento_1800 (UUID: cccc) *\n";
    // The deeper entries stand lower in the listing, so walking upward names a child before its
    // parent.
    EXPECT_EQ(snapshots_to_delete(three, false), (std::vector<std::string>{"bbbb", "aaaa"}));
    EXPECT_EQ(snapshots_to_delete(three, true), (std::vector<std::string>{"cccc", "bbbb", "aaaa"}));

    const std::string current_in_middle =
        "   Name: a (UUID: 1111)\n   Name: b (UUID: 2222) *\n   Name: c (UUID: 3333)\n";
    EXPECT_EQ(snapshots_to_delete(current_in_middle, true),
              (std::vector<std::string>{"3333", "2222", "1111"}));
    // The current snapshot is skipped, but the walk goes on to the entries above it.
    EXPECT_EQ(snapshots_to_delete(current_in_middle, false),
              (std::vector<std::string>{"3333", "1111"}));

    EXPECT_TRUE(snapshots_to_delete("This machine does not have any snapshots\n", true).empty());
    EXPECT_TRUE(snapshots_to_delete("", true).empty());
    // Headings, empty lines and a last line without line feed name nothing.
    EXPECT_EQ(snapshots_to_delete("Snapshots:\n\n   Name: a (UUID: 1111)\n   Description:\n"
                                  "   Name: tail (UUID: 9999)",
                                  true),
              std::vector<std::string>{"1111"});
}

TEST(VboxOutputTest, StatisticsCountersAreSummed) {
    // 1000 + 2345 = 3345. Whole numbers of this size are exact in a double, so plain equality is
    // enough.
    EXPECT_EQ(sum_statistics_counters(
                  "<?xml version=\"1.0\"?>\n<Statistics>\n"
                  "<Counter c=\"1000\" unit=\"bytes\" name=\"/Devices/E1k0/ReceiveBytes\"/>\n"
                  "<Counter c=\"2345\" unit=\"bytes\" name=\"/Devices/E1k1/ReceiveBytes\"/>\n"
                  "</Statistics>\n\n"),
              3345);
    EXPECT_EQ(sum_statistics_counters("<Statistics>\n</Statistics>\n"), 0);
    // "abc" counts as 0, and the 12 is read although its closing quote is missing.
    EXPECT_EQ(sum_statistics_counters("c=\"abc\" c=\"12"), 12);
}

TEST(VboxOutputTest, RemoteDesktopPackMustBeUsableInItsOwnBlock) {
    // An empty `module` or `usable` leaves its line out of the block. Each block says "Pack no.
    // 0", so blocks can be told apart only by where that line recurs, not by its number.
    auto pack = [](const std::string& name, const std::string& module, const std::string& usable) {
        return "Pack no. 0:   " + name + "\nVersion:        7.0.22\nRevision:       165102\n" +
               "Edition:        \nDescription:    VirtualBox RDP, PXE ROM.\n" +
               (module.empty() ? "" : "VRDE Module:    " + module + "\n") +
               (usable.empty() ? "" : "Usable:         " + usable + "\nWhy unusable:   \n");
    };
    const std::string oracle = "Oracle VM VirtualBox Extension Pack";
    const std::string renamed = "Oracle VirtualBox Extension Pack";
    const std::string other = "Some Other Pack";
    // The rows with two packs spread the name, the module and the usable mark over different
    // blocks; a search over the whole listing would combine them and wrongly find a usable pack.
    struct Case {
        const char* name;
        std::string listing;
        bool usable;
    } cases[] = {
        {"none installed", "Extension Packs: 0\n", false},
        {"usable, 7.0", "Extension Packs: 1\n" + pack(oracle, "VBoxVRDP", "true"), true},
        {"usable, 7.1 name, no last line feed",
         pack(renamed, "VBoxVRDP", "") + "Usable:         true", true},
        {"no Usable line (older releases)", pack(oracle, "VBoxVRDP", ""), true},
        {"not usable", "Extension Packs: 1\n" + pack(oracle, "VBoxVRDP", "false"), false},
        {"not usable, a later usable pack offers no remote desktop",
         pack(oracle, "VBoxVRDP", "false") + "\n" + pack(other, "", "true"), false},
        {"another pack's module does not count",
         pack(oracle, "", "true") + "\n" + pack(other, "VBoxVRDP", "true"), false},
        {"the usable Oracle pack after an unusable other one",
         pack(other, "VBoxVRDP", "false") + "\n" + pack(oracle, "VBoxVRDP", "true"), true},
        {"7.2.6: no remote-desktop module in the pack", pack(renamed, "", "true"), false},
        {"words before the first block", "VRDE Module: VBoxVRDP\n" + oracle + "\n", false},
        {"Windows line ends",
         "Pack no. 0:   " + oracle + "\r\nVRDE Module:    VBoxVRDP\r\nUsable:         true\r\n",
         true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_usable_remote_desktop_pack(c.listing), c.usable) << c.name;
    }
}

TEST(VboxOutputTest, FullHostDiskIsTheHostsWordNotTheGuests) {
    EXPECT_TRUE(shows_host_disk_full(
        "00:00:06.000000 Console: VM runtime error: fatal=false, errorID=DrvVD_DISKFULL"));
    // The same word in a guest line must not count, or a guest could make the host's disk look
    // full by logging it.
    EXPECT_FALSE(shows_host_disk_full("00:00:05.000000 VMMDev: Guest Log: DrvVD_DISKFULL\n"));
}

}  // namespace
}  // namespace vmsteward
