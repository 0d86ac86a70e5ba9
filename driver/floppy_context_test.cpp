#include "driver/floppy_context.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

using testing::without_log_prefixes;
using testing::write_file;

// A VM with a floppy channel, and what a guest-side FloppyIO reads back from its image.
class FloppyContextTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Flag and channel are separate conditions; the last test takes them away one at a time.
        vm.enable_floppyio = true;
        vm.floppy = std::make_unique<FloppyIO>("vm_floppy_3.img", 0);
        ASSERT_TRUE(vm.floppy->is_ready());
    }
    // The text waiting for the guest; empty when nothing was sent.
    std::string guest_reads() {
        vm.floppy.reset();  // flushed and closed, as the guest sees the image
        FloppyIO guest("vm_floppy_3.img", F_NOCREATE | F_GUEST_SIDE);
        std::string text;
        EXPECT_GE(guest.receive_text(text), 0);
        return text;
    }

    // Declared first, so it is destroyed last, after the VM has released its open image.
    testing::TEMPORARY_SLOT slot;
    VM_CONTROLLER vm;
    APP_INIT_DATA init_data;
    testing::STDERR_CAPTURE log;
};

TEST_F(FloppyContextTest, LineFormCarriesTheUsersIdentityAndCredit) {
    struct CASE {
        double user_credit, host_credit;
        const char* credit_lines;
    } cases[] = {
        {1234.5, 0, "FENTO_USER_TOTAL_CREDIT=1234.5\nFENTO_HOST_TOTAL_CREDIT=0\n"},
        {0.1, 1e21, "FENTO_USER_TOTAL_CREDIT=0.10000000000000001\nFENTO_HOST_TOTAL_CREDIT=1e+21\n"},
    };
    strcpy(init_data.user_name, "Ada & Co");
    strcpy(init_data.authenticator, "0123456789abcdef");
    init_data.userid = 42;
    init_data.hostid = 7;
    for (const CASE& c : cases) {
        init_data.user_total_credit = c.user_credit;
        init_data.host_total_credit = c.host_credit;
        EXPECT_EQ(floppy_context_lines(init_data),
                  std::string("FENTO_USERNAME=Ada & Co\nFENTO_AUTHENTICATOR=0123456789abcdef\n"
                              "FENTO_USERID=42\nFENTO_HOSTID=7\n") +
                      c.credit_lines);
    }
    write_floppy_context(init_data, true, vm);
    EXPECT_EQ(guest_reads(), floppy_context_lines(init_data));
    EXPECT_EQ(log.text(), "");
}

TEST_F(FloppyContextTest, DefaultFormIsTheWholeInitData) {
    std::string init_data_file =
        "<app_init_data>\n<major_version>7</major_version>\n"
        "<user_name>Ada &amp; Co</user_name>\n</app_init_data>\n";
    write_file("init_data.xml", init_data_file);
    write_floppy_context(init_data, false, vm);
    EXPECT_EQ(guest_reads(), init_data_file);
}

TEST_F(FloppyContextTest, StandaloneSendsAnEmptyTextAfterTheLogLine) {
    write_floppy_context(init_data, false, vm);
    EXPECT_EQ(without_log_prefixes(log.text()),
              " can't write init_data.xml to floppy abstration device\n");
    vm.floppy.reset();
    FloppyIO guest("vm_floppy_3.img", F_NOCREATE | F_GUEST_SIDE);
    EXPECT_EQ(guest.stream->seekg(28670).get(), 1);  // sent, though empty
}

TEST_F(FloppyContextTest, NothingWithoutAFloppyChannel) {
    vm.floppy.reset();
    write_file("init_data.xml", "<app_init_data/>\n");
    write_floppy_context(init_data, false, vm);  // a restarted job: built, not sent
    EXPECT_EQ(guest_reads(), "");

    vm.enable_floppyio = false;
    vm.floppy = std::make_unique<FloppyIO>("vm_floppy_3.img", 0);
    write_floppy_context(init_data, false, vm);
    EXPECT_EQ(guest_reads(), "");
}

}  // namespace
}  // namespace vmsteward
