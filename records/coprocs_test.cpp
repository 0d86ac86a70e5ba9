/*
 * Feeds short XML texts to the parsers of the coprocessor list, its typed GPU records and the
 * OpenCL records, then compares the fields they filled. A test wraps its text in
 * testing::XML_TEXT, calls enter() to move the scanner past the opening tag, and hands the same
 * scanner to parse(), which reads on from there; parse() before enter() would start at the wrong
 * place. List tests look at two views of one device: the common fields in entries and the fuller
 * typed record beside them. Several tests run a table of inputs, with SCOPED_TRACE naming the
 * failing one.
 */
#include "records/coprocs.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/error_codes.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

// Builds over-long input. A count of zero or less gives an empty string, since the loop body is
// not entered.
std::string repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// The state of a typed record that no element has filled. The delay of -1 tells it from an entry
// in the list, where an element without a delay leaves 0. The record's own name is not looked at
// here, so tests that need it empty check it themselves.
void expect_typed_reset(const COPROCESSOR& c, const char* type) {
    EXPECT_STREQ(c.type, type);
    EXPECT_EQ(c.estimated_delay, -1.0);
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.peak_flops, 0);
    EXPECT_FALSE(c.have_opencl);
    EXPECT_STREQ(c.opencl.name, "");
    EXPECT_EQ(c.opencl.global_mem_size, 0u);
}

TEST(ProcessorKind, NamesOfEveryKind) {
    EXPECT_STREQ(processor_kind_name(PROCESSOR_KIND::cpu), "CPU");
    EXPECT_STREQ(processor_kind_name(PROCESSOR_KIND::nvidia), "NVIDIA");
    EXPECT_STREQ(processor_kind_name(PROCESSOR_KIND::ati), "ATI");
    EXPECT_STREQ(processor_kind_name(PROCESSOR_KIND::intel_gpu), "intel_gpu");
    // Numbers on both sides of the known kinds give a printable text instead of a null pointer, so
    // callers can print the result unchecked.
    EXPECT_STREQ(processor_kind_name(4), "unknown");
    EXPECT_STREQ(processor_kind_name(-1), "unknown");
}

// A new list already counts the CPU, which sits at entries[0]. The first device therefore lands at
// entries[1], and the counts expected in the tests below are one more than the number of devices
// added.
TEST(Coprocs, InitialStateIsTheCpuEntryAlone) {
    COPROCS list;
    EXPECT_EQ(list.count, 1);
    EXPECT_STREQ(list.entries[0].type, "CPU");
    EXPECT_EQ(list.entries[0].estimated_delay, 0);
    EXPECT_STREQ(list.entries[1].type, "");
    expect_typed_reset(list.nvidia, "NVIDIA");
    expect_typed_reset(list.ati, "ATI");
    expect_typed_reset(list.intel_gpu, "intel_gpu");
}

// Parses twice into the same list, because what matters is that nothing of the first result
// survives: not the count, not the entry, not the typed ATI record.
TEST(Coprocs, EmptyElementReplacesAnEarlierList) {
    testing::XML_TEXT first(
        "<coprocs><coproc_ati><count>1</count><name>R9</name></coproc_ati></coprocs>");
    COPROCS list;
    ASSERT_TRUE(first.enter("coprocs"));
    ASSERT_EQ(list.parse(first.xp), 0);
    // The CPU plus the ATI device. Without this check the second half could pass on a list that
    // had never held anything.
    ASSERT_EQ(list.count, 2);

    testing::XML_TEXT empty("<coprocs>\n</coprocs>");
    ASSERT_TRUE(empty.enter("coprocs"));
    ASSERT_EQ(list.parse(empty.xp), 0);
    EXPECT_EQ(list.count, 1);
    EXPECT_STREQ(list.entries[0].type, "CPU");
    EXPECT_STREQ(list.entries[1].type, "");
    expect_typed_reset(list.ati, "ATI");
    EXPECT_STREQ(list.ati.name, "");
}

// Three devices in the order intel_gpu, npu, ATI must become entries 1, 2 and 3. The order comes
// from the text and not from the kind, and the unrelated element, count and all, adds nothing.
TEST(Coprocs, TypedAndGenericEntriesInElementOrder) {
    testing::XML_TEXT text(
        "<coprocs>\n"
        "<coproc_intel_gpu><count>1</count><have_opencl/><name>UHD 630</name>"
        "<version>OpenCL 3.0</version><estimated_delay>2.5</estimated_delay></coproc_intel_gpu>\n"
        "<coproc><type>npu</type><count>2</count><device_nums>3 1</device_nums></coproc>\n"
        "<coproc_ati><count>1</count><have_cal>1</have_cal><CALVersion>2.4</CALVersion>"
        "<doublePrecision>7</doublePrecision><atirt_detected/><localRAM>4096</localRAM>"
        "</coproc_ati>\n"
        "<unrelated><count>99</count></unrelated>\n"
        "</coprocs>");
    COPROCS list;
    ASSERT_TRUE(text.enter("coprocs"));
    ASSERT_EQ(list.parse(text.xp), 0);
    ASSERT_EQ(list.count, 4);
    // The common fields are checked in the list entry and the OpenCL texts in the typed record,
    // which shows that one element fills both.
    EXPECT_STREQ(list.entries[1].type, "intel_gpu");
    EXPECT_EQ(list.entries[1].count, 1);
    EXPECT_TRUE(list.entries[1].have_opencl);
    EXPECT_EQ(list.entries[1].estimated_delay, 2.5);
    EXPECT_STREQ(list.intel_gpu.name, "UHD 630");
    EXPECT_STREQ(list.intel_gpu.version, "OpenCL 3.0");

    EXPECT_STREQ(list.entries[2].type, "npu");
    EXPECT_EQ(list.entries[2].count, 2);
    // The npu element gives no delay, and a generic entry then has 0, where a reset typed record
    // would have -1.
    EXPECT_EQ(list.entries[2].estimated_delay, 0);

    EXPECT_STREQ(list.entries[3].type, "ATI");
    EXPECT_TRUE(list.entries[3].have_cal);
    EXPECT_STREQ(list.ati.CALVersion, "2.4");
    // The text says 7 and the field holds 1: a nonzero number is stored as a plain yes.
    EXPECT_EQ(list.ati.doublePrecision, 1);
    EXPECT_TRUE(list.ati.atirt_detected);
    EXPECT_EQ(list.ati.localRAM, 4096);
    // No coproc_cuda element was in the text, so its record must be untouched by the neighbours.
    expect_typed_reset(list.nvidia, "NVIDIA");
}

// Slot i starts out holding i, and the numbers in the text replace slots from the front. "3 1"
// thus gives 3, 1 and then 2, 3, 4 from the untouched slots. A word that is no number still uses
// up its slot and counts as 0, so "5 x 9" gives 5, 0, 9, 3.
TEST(Coprocs, DeviceNumsFillFromTheStartAndKeepIdentityBeyond) {
    struct Case {
        const char* text;
        std::vector<int> first;
    } cases[] = {
        {"3 1", {3, 1, 2, 3, 4}},
        {"", {0, 1, 2, 3}},
        {"  7   8 ", {7, 8, 2}},
        {"5 x 9", {5, 0, 9, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::XML_TEXT text(std::string("<coproc><type>t</type><device_nums>") + c.text +
                               "</device_nums></coproc>");
        ASSERT_TRUE(text.enter("coproc"));
        COPROCESSOR entry;
        ASSERT_EQ(entry.parse(text.xp), 0);
        for (size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(entry.device_nums[i], c.first[i]);
        // A slot far behind the given numbers, to show that the identity values reach well past
        // the few compared above.
        EXPECT_EQ(entry.device_nums[63], 63);
    }
}

// Gives 70 numbers, more than there are slots, and expects success with the slots filled. If
// MAX_DEVICE_NUMS ever grows past 70, the text must grow too, or the later slots would keep their
// own index instead of 9.
TEST(Coprocs, DeviceNumsBeyondTheSlotsAreIgnored) {
    testing::XML_TEXT text("<coproc><type>t</type><device_nums>" + repeat("9 ", 70) +
                           "</device_nums></coproc>");
    ASSERT_TRUE(text.enter("coproc"));
    COPROCESSOR entry;
    ASSERT_EQ(entry.parse(text.xp), 0);
    for (int i = 0; i < COPROCESSOR::MAX_DEVICE_NUMS; ++i) EXPECT_EQ(entry.device_nums[i], 9);
}

// A bad generic element costs that one device and not the list: the parse reports it on stderr,
// goes on with the next element and still returns 0.
TEST(Coprocs, CoprocWithoutTypeIsReportedAndNotAdded) {
    testing::XML_TEXT text(
        "<coprocs><coproc><count>4</count></coproc>"
        "<coproc><type>good</type></coproc></coprocs>");
    COPROCS list;
    ASSERT_TRUE(text.enter("coprocs"));
    ::testing::internal::CaptureStderr();
    // Has to run between the start and the end of the capture, as the message is written during
    // the parse. The result is kept in a variable so that it can be checked after stderr is
    // restored.
    int retval = list.parse(text.xp);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(retval, 0);
    EXPECT_EQ(err, "failed to parse <coproc>: -112\n");
    // The CPU and "good"; the element without a type took no slot.
    ASSERT_EQ(list.count, 2);
    EXPECT_STREQ(list.entries[1].type, "good");
}

TEST(Coprocs, FailedTypedElementLeavesItsRecordResetAndAddsNothing) {
    // The embedded device description never ends: the typed parse fails with the list's input.
    testing::XML_TEXT text(
        "<coprocs><coproc_cuda><count>2</count><name>GTX</name><coproc_opencl>"
        "<name>x</name></coproc_cuda></coprocs>");
    COPROCS list;
    ASSERT_TRUE(text.enter("coprocs"));
    // Unlike a device without a type, this failure is returned to the caller. The search for the
    // end of coproc_opencl has run through the end tags of the outer elements, so there is nothing
    // left to go on with.
    EXPECT_EQ(list.parse(text.xp), ERR_XML_PARSE);
    EXPECT_EQ(list.count, 1);
    // Count 2 and name GTX were given ahead of the broken part, so a record filled step by step
    // must be put back when the parse fails.
    expect_typed_reset(list.nvidia, "NVIDIA");
    EXPECT_STREQ(list.nvidia.name, "");
}

// Ten devices are offered, nine generic ones and then an ATI one, and the list stops growing at
// MAX_ENTRIES without returning an error.
TEST(Coprocs, FullListDropsFurtherDevices) {
    std::string body;
    for (int i = 0; i < 9; ++i)
        body += "<coproc><type>dev" + std::to_string(i) + "</type></coproc>";
    body += "<coproc_ati><name>late</name></coproc_ati>";
    testing::XML_TEXT text("<coprocs>" + body + "</coprocs>");
    COPROCS list;
    ASSERT_TRUE(text.enter("coprocs"));
    ASSERT_EQ(list.parse(text.xp), 0);
    EXPECT_EQ(list.count, COPROCS::MAX_ENTRIES);
    EXPECT_STREQ(list.entries[0].type, "CPU");
    // The CPU shifts the devices by one: dev0 is at entries[1], so dev6 is at entries[7].
    EXPECT_STREQ(list.entries[7].type, "dev6");
    // The typed record still holds the full description of its last element.
    EXPECT_STREQ(list.ati.name, "late");
}

// Numbers fill the three places from the left and places without a number are 0: "512" gives 512,
// 0, 0. The same text goes into both elements, which must be read alike.
TEST(NvidiaCoprocessor, ThreeNumberFields) {
    struct Case {
        const char* text;
        int expected[3];
    } cases[] = {
        {"1024 1024 64", {1024, 1024, 64}},
        {"512", {512, 0, 0}},
        {"7 8", {7, 8, 0}},
        {"", {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        testing::XML_TEXT text(std::string("<coproc_cuda><maxThreadsDim>") + c.text +
                               "</maxThreadsDim><maxGridSize>" + c.text +
                               "</maxGridSize></coproc_cuda>");
        ASSERT_TRUE(text.enter("coproc_cuda"));
        // A new record for each case keeps the numbers of one case out of the zeros expected in
        // the next.
        NVIDIA_COPROCESSOR gpu;
        ASSERT_EQ(gpu.parse(text.xp), 0);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(gpu.maxThreadsDim[i], c.expected[i]) << i;
            EXPECT_EQ(gpu.maxGridSize[i], c.expected[i]) << i;
        }
    }
}

// The numbers already stored are not cleared when the element comes again. After 1 2 3, a lone 9
// replaces the first place and leaves 9 2 3.
TEST(NvidiaCoprocessor, SecondThreeNumberElementOverwritesOnlyWhatItGives) {
    testing::XML_TEXT text(
        "<coproc_cuda><maxThreadsDim>1 2 3</maxThreadsDim>"
        "<maxThreadsDim>9</maxThreadsDim></coproc_cuda>");
    ASSERT_TRUE(text.enter("coproc_cuda"));
    NVIDIA_COPROCESSOR gpu;
    ASSERT_EQ(gpu.parse(text.xp), 0);
    EXPECT_EQ(gpu.maxThreadsDim[0], 9);
    EXPECT_EQ(gpu.maxThreadsDim[1], 2);
    EXPECT_EQ(gpu.maxThreadsDim[2], 3);
}

TEST(NvidiaCoprocessor, StoresTheFirst64PciLocations) {
    std::string body;
    for (int i = 0; i < 70; ++i) {
        // The bus number runs one ahead of the device number, so swapped fields or a shifted index
        // would show: slot 63 must hold bus 64 and device 63.
        body += "<pci_info><bus_id>" + std::to_string(i + 1) + "</bus_id><device_id>" +
                std::to_string(i) + "</device_id></pci_info>\n";
    }
    testing::XML_TEXT text("<coproc_cuda>" + body + "<count>70</count></coproc_cuda>");
    ASSERT_TRUE(text.enter("coproc_cuda"));
    NVIDIA_COPROCESSOR gpu;
    ASSERT_EQ(gpu.parse(text.xp), 0);
    EXPECT_EQ(gpu.pci_locations[0].bus_id, 1);
    EXPECT_EQ(gpu.pci_locations[63].bus_id, 64);
    EXPECT_EQ(gpu.pci_locations[63].device_id, 63);
    // No domain was in the text, so the field keeps its 0.
    EXPECT_EQ(gpu.pci_locations[63].domain_id, 0);
    // The parse stays in step after the dropped ones.
    EXPECT_EQ(gpu.count, 70);
}

// Elements that belong to other records must not leak in: have_cal, a type that contradicts the
// element's own name, and a device number list are all passed over.
TEST(NvidiaCoprocessor, TakesNoForeignFieldsAndPassesOverRefusedValues) {
    testing::XML_TEXT text(
        "<coproc_cuda><have_cal>1</have_cal><type>ATI</type><have_cuda/>"
        "<device_nums>5</device_nums><count>abc</count><warpSize>32</warpSize></coproc_cuda>");
    ASSERT_TRUE(text.enter("coproc_cuda"));
    NVIDIA_COPROCESSOR gpu;
    ASSERT_EQ(gpu.parse(text.xp), 0);
    EXPECT_FALSE(gpu.have_cal);
    EXPECT_TRUE(gpu.have_cuda);
    EXPECT_STREQ(gpu.type, "NVIDIA");
    // Slot 0 holds its own index, 0, and not the 5 from the text.
    EXPECT_EQ(gpu.device_nums[0], 0);
    // "abc" is no number and leaves the count at 0. The warp size after it shows that the parse
    // went on.
    EXPECT_EQ(gpu.count, 0);
    EXPECT_EQ(gpu.warpSize, 32);
}

// Gives the neighbouring fields different values where it can, such as 16384, 16385 and 16386 for
// the three resource sizes, so that a value stored in the wrong field is noticed.
TEST(AtiCoprocessor, EveryField) {
    testing::XML_TEXT text(
        "<coproc_ati><count>2</count><peak_flops>3e12</peak_flops><have_cal/>"
        "<have_opencl>1</have_opencl><available_ram>4e9</available_ram><req_secs>1</req_secs>"
        "<req_instances>2</req_instances><estimated_delay>3</estimated_delay>"
        "<name>Radeon</name><CALVersion>1.4.1848</CALVersion><atirt_detected>0</atirt_detected>"
        "<amdrt_detected/><target>20</target><localRAM>8192</localRAM>"
        "<uncachedRemoteRAM>1</uncachedRemoteRAM><cachedRemoteRAM>2</cachedRemoteRAM>"
        "<engineClock>1100</engineClock><memoryClock>1500</memoryClock>"
        "<wavefrontSize>64</wavefrontSize><numberOfSIMD>44</numberOfSIMD>"
        "<doublePrecision>0</doublePrecision><pitch_alignment>256</pitch_alignment>"
        "<surface_alignment>4096</surface_alignment><maxResource1DWidth>16384</maxResource1DWidth>"
        "<maxResource2DWidth>16385</maxResource2DWidth>"
        "<maxResource2DHeight>16386</maxResource2DHeight>"
        "<coproc_opencl><name>Tahiti</name></coproc_opencl></coproc_ati>");
    ASSERT_TRUE(text.enter("coproc_ati"));
    ATI_COPROCESSOR gpu;
    ASSERT_EQ(gpu.parse(text.xp), 0);
    EXPECT_STREQ(gpu.type, "ATI");
    EXPECT_EQ(gpu.count, 2);
    EXPECT_EQ(gpu.peak_flops, 3e12);
    EXPECT_TRUE(gpu.have_cal);
    EXPECT_FALSE(gpu.have_cuda);
    EXPECT_TRUE(gpu.have_opencl);
    EXPECT_EQ(gpu.available_ram, 4e9);
    EXPECT_EQ(gpu.req_secs, 1);
    EXPECT_EQ(gpu.req_instances, 2);
    EXPECT_EQ(gpu.estimated_delay, 3);
    // The nested coproc_opencl has a name as well. It must end up in opencl.name and leave this
    // one alone.
    EXPECT_STREQ(gpu.name, "Radeon");
    EXPECT_STREQ(gpu.CALVersion, "1.4.1848");
    // A flag can be given as an empty tag, which means true, or with a number, where 0 means
    // false. The two runtime flags cover both forms.
    EXPECT_FALSE(gpu.atirt_detected);
    EXPECT_TRUE(gpu.amdrt_detected);
    EXPECT_EQ(gpu.target, 20);
    EXPECT_EQ(gpu.localRAM, 8192);
    EXPECT_EQ(gpu.uncachedRemoteRAM, 1);
    EXPECT_EQ(gpu.cachedRemoteRAM, 2);
    EXPECT_EQ(gpu.engineClock, 1100);
    EXPECT_EQ(gpu.memoryClock, 1500);
    EXPECT_EQ(gpu.wavefrontSize, 64);
    EXPECT_EQ(gpu.numberOfSIMD, 44);
    EXPECT_EQ(gpu.doublePrecision, 0);
    EXPECT_EQ(gpu.pitch_alignment, 256);
    EXPECT_EQ(gpu.surface_alignment, 4096);
    EXPECT_EQ(gpu.maxResource1DWidth, 16384);
    EXPECT_EQ(gpu.maxResource2DWidth, 16385);
    EXPECT_EQ(gpu.maxResource2DHeight, 16386);
    EXPECT_STREQ(gpu.opencl.name, "Tahiti");
}

// The vendor number in the text needs 33 bits and the field keeps the low 32: 0x100001002 becomes
// 0x1002.
TEST(OpenclDevice, EveryFieldAndTheVendorIdIn32Bits) {
    testing::XML_TEXT text(
        "<coproc_opencl><name>dev</name><vendor>acme</vendor><vendor_id>0x100001002</vendor_id>"
        "<available>1</available><half_fp_config>1</half_fp_config>"
        "<single_fp_config>191</single_fp_config><double_fp_config>63</double_fp_config>"
        "<endian_little>1</endian_little><execution_capabilities>3</execution_capabilities>"
        "<extensions>cl_khr_fp64</extensions><global_mem_size>17179869184</global_mem_size>"
        "<local_mem_size>65536</local_mem_size><max_clock_frequency>1500</max_clock_frequency>"
        "<max_compute_units>36</max_compute_units>"
        "<opencl_platform_version>OpenCL 2.1</opencl_platform_version>"
        "<opencl_device_version>OpenCL 2.0</opencl_device_version>"
        "<opencl_driver_version>3075.13</opencl_driver_version><device_num>1</device_num>"
        "<peak_flops>1.5e12</peak_flops><is_used>2</is_used>"
        "<opencl_available_ram>4e9</opencl_available_ram>"
        "<opencl_device_index>3</opencl_device_index></coproc_opencl>");
    ASSERT_TRUE(text.enter("coproc_opencl"));
    OPENCL_DEVICE dev;
    // The caller names the end tag, because the same body also occurs inside opencl_cpu_info, as
    // in the next test.
    ASSERT_EQ(dev.parse(text.xp, "/coproc_opencl"), 0);
    EXPECT_STREQ(dev.name, "dev");
    EXPECT_STREQ(dev.vendor, "acme");
    EXPECT_EQ(dev.vendor_id, 0x1002u);
    EXPECT_EQ(dev.available, 1);
    EXPECT_EQ(dev.half_fp_config, 1u);
    EXPECT_EQ(dev.single_fp_config, 191u);
    EXPECT_EQ(dev.double_fp_config, 63u);
    EXPECT_EQ(dev.endian_little, 1);
    EXPECT_EQ(dev.execution_capabilities, 3u);
    EXPECT_STREQ(dev.extensions, "cl_khr_fp64");
    // 17179869184 is 2 to the power of 34, so a size squeezed through 32 bits would come out as 0.
    EXPECT_EQ(dev.global_mem_size, 17179869184ull);
    EXPECT_EQ(dev.local_mem_size, 65536u);
    EXPECT_EQ(dev.max_clock_frequency, 1500);
    EXPECT_EQ(dev.max_compute_units, 36);
    EXPECT_STREQ(dev.opencl_platform_version, "OpenCL 2.1");
    EXPECT_STREQ(dev.opencl_device_version, "OpenCL 2.0");
    EXPECT_STREQ(dev.opencl_driver_version, "3075.13");
    EXPECT_EQ(dev.device_num, 1);
    EXPECT_EQ(dev.peak_flops, 1.5e12);
    EXPECT_EQ(dev.is_used, 2);
    EXPECT_EQ(dev.opencl_available_ram, 4e9);
    EXPECT_EQ(dev.opencl_device_index, 3);
}

// A text that is too long is shortened and not refused. Of 100 characters, 31 and 63 remain, which
// leaves room for the terminating null.
TEST(OpenclDevice, OverLongTextsAreCutToTheirBuffers) {
    std::string long_text = repeat("v", 100);
    testing::XML_TEXT text("<opencl_cpu_info><opencl_driver_version>" + long_text +
                           "</opencl_driver_version><opencl_platform_version>" + long_text +
                           "</opencl_platform_version></opencl_cpu_info>");
    ASSERT_TRUE(text.enter("opencl_cpu_info"));
    OPENCL_DEVICE dev;
    ASSERT_EQ(dev.parse(text.xp, "/opencl_cpu_info"), 0);
    EXPECT_EQ(std::string(dev.opencl_driver_version), repeat("v", 31));
    EXPECT_EQ(std::string(dev.opencl_platform_version), repeat("v", 63));
}

// A platform is accepted with a nonempty vendor and a proper end tag. A missing vendor, an empty
// vendor tag and input that ends early, inside the nested element or after the vendor, give the
// same error.
TEST(OpenclCpuPlatform, NeedsAVendor) {
    struct Case {
        const char* input;
        int result;
    } cases[] = {
        {"<opencl_cpu_prop><platform_vendor>pocl</platform_vendor></opencl_cpu_prop>", 0},
        {"<opencl_cpu_prop><opencl_cpu_info><name>c</name></opencl_cpu_info></opencl_cpu_prop>",
         ERR_XML_PARSE},
        {"<opencl_cpu_prop><platform_vendor/></opencl_cpu_prop>", ERR_XML_PARSE},
        {"<opencl_cpu_prop><platform_vendor>pocl</platform_vendor><opencl_cpu_info>",
         ERR_XML_PARSE},
        {"<opencl_cpu_prop><platform_vendor>pocl</platform_vendor>", ERR_XML_PARSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        testing::XML_TEXT text(c.input);
        ASSERT_TRUE(text.enter("opencl_cpu_prop"));
        OPENCL_CPU_PLATFORM platform;
        EXPECT_EQ(platform.parse(text.xp), c.result);
    }
}

}  // namespace
}  // namespace vmsteward
