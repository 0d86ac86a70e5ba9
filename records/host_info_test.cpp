/*
 * Checks the host record by feeding XML text through its parser and reading the public fields
 * afterwards. Most tests build a body, hand it to parse_host() and require a 0 result before
 * looking at values. Together they cover value clean-up, tags the parser does not know, what
 * survives a reset, and the limits of the platform slots and text buffers.
 */
#include "records/host_info.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/error_codes.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

// The helper supplies the opening tag and steps past it, as parse() expects; the body has to bring
// its own </host_info>, or the result is ERR_XML_PARSE.
int parse_host(const std::string& body, HOST_INFO& host) {
    testing::XML_TEXT text("<host_info>\n" + body);
    EXPECT_TRUE(text.enter("host_info"));
    return host.parse(text.xp);
}

// Gives only a vendor, which is enough for the element to count as valid in the tests below.
std::string platform(const char* vendor) {
    return std::string("<opencl_cpu_prop><platform_vendor>") + vendor +
           "</platform_vendor></opencl_cpu_prop>\n";
}

TEST(HostInfo, BenchmarksAreNeverNegativeAndFeaturesLowerCase) {
    HOST_INFO host;
    ASSERT_EQ(parse_host("<p_fpops>-2.5e9</p_fpops><p_iops>-3</p_iops><p_membw>4</p_membw>"
                         "<p_features>FPU VMX SSE2</p_features></host_info>",
                         host),
              0);
    // Exact comparison works because these values are whole numbers that a double holds without
    // rounding.
    EXPECT_EQ(host.p_fpops, 2.5e9);
    EXPECT_EQ(host.p_iops, 3);
    EXPECT_EQ(host.p_membw, 4);
    EXPECT_STREQ(host.p_features, "fpu vmx sse2");
    EXPECT_NE(strstr(host.p_features, "vmx"), nullptr);
}

// The unknown elements stand on both sides of the flag, one with a nested tag, so p_ncpus reads 6
// only if the parser stays in step past them.
TEST(HostInfo, FlagFormsAndUnknownTags) {
    struct Case {
        const char* body;
        bool disabled;
    } cases[] = {
        {"<p_vm_extensions_disabled/>", true},
        {"<p_vm_extensions_disabled>1</p_vm_extensions_disabled>", true},
        {"<p_vm_extensions_disabled>0</p_vm_extensions_disabled>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // A fresh record for each case: parse() does not reset, so a true flag from an earlier
        // case would otherwise survive into the last one, whose body is empty.
        HOST_INFO host;
        ASSERT_EQ(parse_host(std::string("<product_name>Box <b>9</b></product_name>") + c.body +
                                 "<mac_address>00:11</mac_address><p_ncpus>6</p_ncpus>"
                                 "</host_info>",
                             host),
                  0);
        EXPECT_EQ(host.p_vm_extensions_disabled, c.disabled);
        EXPECT_EQ(host.p_ncpus, 6);
    }
}

TEST(HostInfo, ResetKeepsTheCoprocessorListAndPlatformSlots) {
    HOST_INFO host;
    ASSERT_EQ(parse_host("<os_name>Linux</os_name><coprocs><coproc><type>npu</type></coproc>"
                         "</coprocs>" +
                             platform("pocl") + "</host_info>",
                         host),
              0);
    // Two entries: the built-in CPU entry plus the parsed "npu".
    ASSERT_EQ(host.coprocs.count, 2);
    ASSERT_EQ(host.num_opencl_cpu_platforms, 1);
    host.reset();
    EXPECT_STREQ(host.os_name, "");
    EXPECT_EQ(host.num_opencl_cpu_platforms, 0);
    EXPECT_EQ(host.coprocs.count, 2);
    // The count is 0 now, yet slot 0 still holds its old text; this pins down that reset() leaves
    // slot contents alone.
    EXPECT_STREQ(host.opencl_cpu_platforms[0].platform_vendor, "pocl");

    // A host description without <coprocs> leaves the list as it was.
    ASSERT_EQ(parse_host("<os_name>Linux</os_name></host_info>", host), 0);
    EXPECT_EQ(host.coprocs.count, 2);
    EXPECT_STREQ(host.coprocs.entries[1].type, "npu");
}

TEST(HostInfo, NewHostHasOnlyTheCpuEntry) {
    HOST_INFO host;
    ASSERT_EQ(parse_host("<p_ncpus>2</p_ncpus></host_info>", host), 0);
    EXPECT_EQ(host.coprocs.count, 1);
    EXPECT_STREQ(host.coprocs.entries[0].type, "CPU");
}

// Trace: "first" fills slot 0, the invalid element is tried in slot 1 without raising the count,
// "second" takes slot 1, "third" slot 2, "fourth" slot 3, and "fifth" finds the count at 4 and is
// dropped.
TEST(HostInfo, OpenclPlatformsCountOnlyValidOnesUpToTheSlots) {
    std::string invalid =
        "<opencl_cpu_prop><opencl_cpu_info><name>half</name>"
        "</opencl_cpu_info></opencl_cpu_prop>\n";
    HOST_INFO host;
    ASSERT_EQ(parse_host(platform("first") + invalid + platform("second") + platform("third") +
                             platform("fourth") + platform("fifth") +
                             "<os_version>after</os_version></host_info>",
                         host),
              0);
    EXPECT_EQ(host.num_opencl_cpu_platforms, 4);
    EXPECT_STREQ(host.opencl_cpu_platforms[0].platform_vendor, "first");
    // The invalid element's slot was taken by the next valid one.
    EXPECT_STREQ(host.opencl_cpu_platforms[1].platform_vendor, "second");
    // The invalid element had put the name "half" in this slot; an empty name shows that nothing
    // of it leaked into the platform that replaced it.
    EXPECT_STREQ(host.opencl_cpu_platforms[1].device.name, "");
    EXPECT_STREQ(host.opencl_cpu_platforms[3].platform_vendor, "fourth");
    // Comes after the dropped fifth platform, so it proves that element was read to its end.
    EXPECT_STREQ(host.os_version, "after");
}

TEST(HostInfo, OverLongTextsAreCut) {
    std::string cpid(100, 'c');
    std::string features(1100, 'F');
    HOST_INFO host;
    ASSERT_EQ(parse_host("<host_cpid>" + cpid + "</host_cpid><p_features>" + features +
                             "</p_features></host_info>",
                         host),
              0);
    // The 64-byte buffer keeps 63 characters and a terminator; likewise 1024 bytes leave 1023 for
    // the features.
    EXPECT_EQ(std::string(host.host_cpid), std::string(63, 'c'));
    EXPECT_EQ(strlen(host.p_features), 1023u);
    EXPECT_EQ(host.p_features[0], 'f');
}

}  // namespace
}  // namespace vmsteward
