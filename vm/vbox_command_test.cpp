/*
 * Checks that a command built piece by piece yields the right argument list and the right display
 * text at once. The first test walks through typical command lines, including a quoted empty
 * value, the trailing blank and the program prefix; the second feeds in values full of shell
 * characters. Both compare the two forms separately, since a mistake in one need not show in the
 * other.
 */
#include "vm/vbox_command.hpp"

#include <gtest/gtest.h>

namespace vmsteward {
namespace {

using Args = std::vector<std::string>;

TEST(VboxCommandTest, TextAndArgumentsComeFromTheSameCalls) {
    struct Case {
        VBOX_COMMAND command;
        const char* text;
        Args arguments;
    } cases[] = {
        {VBOX_COMMAND("--version").end_with_blank(), "--version ", {"--version"}},
        {VBOX_COMMAND("list systemproperties"),
         "list systemproperties",
         {"list", "systemproperties"}},
        {VBOX_COMMAND("showvminfo").quoted("fento_x").words("--machinereadable").end_with_blank(),
         "showvminfo \"fento_x\" --machinereadable ",
         {"showvminfo", "fento_x", "--machinereadable"}},
        {VBOX_COMMAND("modifyvm").quoted("vm").words("--cpus").value("2").end_with_blank(),
         "modifyvm \"vm\" --cpus 2 ",
         {"modifyvm", "vm", "--cpus", "2"}},
        {VBOX_COMMAND("storageattach")
             .quoted("vm")
             .words("--setuuid")
             .quoted("")
             .words("--medium")
             .quoted("/s/d.vdi")
             .end_with_blank(),
         "storageattach \"vm\" --setuuid \"\" --medium \"/s/d.vdi\" ",
         {"storageattach", "vm", "--setuuid", "", "--medium", "/s/d.vdi"}},
    };
    // Taken by non-const reference, because complete() changes the command in place; the bare
    // forms must therefore be compared before it is called.
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.command.text, c.text);
        EXPECT_EQ(c.command.arguments, c.arguments);
        c.command.complete();
        c.command.complete();  // a retried command is not prefixed twice
        EXPECT_EQ(c.command.text, std::string("VBoxManage -q ") + c.text);
        Args argv{"VBoxManage", "-q"};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        // argv() must give the prefix once, in front of the same arguments, although complete()
        // ran twice.
        EXPECT_EQ(c.command.argv(), argv);
    }
}

TEST(VboxCommandTest, OutsideValuesStayOneUnchangedArgument) {
    const std::string hostile[] = {
        "a b", "quo\"te", "$(touch /tmp/owned)", "`id`", "x; rm -rf /", "line\nbreak", "trail ",
    };
    for (const auto& value : hostile) {
        VBOX_COMMAND command("createvm");
        // The text is for reading only: a quote inside the value is shown unescaped, so quo"te
        // appears as "quo"te" and the text could not be split back into arguments reliably.
        command.words("--name").quoted(value).words("--ostype").value(value).words("--register");
        EXPECT_EQ(command.arguments,
                  (Args{"createvm", "--name", value, "--ostype", value, "--register"}));
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation): the text as it reads
        EXPECT_EQ(command.text,
                  "createvm --name \"" + value + "\" --ostype " + value + " --register");
    }
}

}  // namespace
}  // namespace vmsteward
