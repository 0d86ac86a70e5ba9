/*
 * Checks the init_data.xml parser and the record it fills: the return code, the stored fields and
 * what is written to standard error. The InitDataFile tests share one sample file, which the
 * fixture parses again for each test, and look at different parts of the result. The InitData
 * tests mostly feed short inline texts through parse_text and cover what the sample cannot:
 * missing roots, truncation, overlong values, repeated fields and loose text. Several of them fill
 * the record before parsing, to tell a cleared field from an untouched one. The last test covers
 * copying and clearing of the optional preferences text.
 */
#include "records/app_init_data.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/error_codes.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

// What a parse leaves behind besides the record, which the caller of parse_text passes in and
// keeps.
struct Parsed {
    int result;
    std::string err;  // standard error of the parse
};

Parsed parse_text(const std::string& input, APP_INIT_DATA& aid) {
    // Plain `testing` is this project's own namespace here; GoogleTest's needs the leading `::`.
    testing::XML_TEXT text(input);
    ::testing::internal::CaptureStderr();
    int result = parse_init_data_file(text.file(), aid);
    // The parse has already finished when the capture is collected, so the string holds all of its
    // messages.
    return {result, ::testing::internal::GetCapturedStderr()};
}

// GoogleTest builds a new fixture object for each test, so every test sees a freshly parsed record
// and can't disturb the others.
class InitDataFile : public ::testing::Test {
  protected:
    void SetUp() override {
        FILE* file = fopen(VMSTEWARD_RECORDS_TESTDATA "/init_data.xml", "r");
        // A fatal failure in SetUp also keeps the test body from running, so a missing sample file
        // shows up as this one failure and nothing is parsed from a null handle.
        ASSERT_NE(file, nullptr);
        ::testing::internal::CaptureStderr();
        result = parse_init_data_file(file, aid);
        err = ::testing::internal::GetCapturedStderr();
        // The parser leaves the file open; closing it is up to whoever opened it.
        fclose(file);
    }

    APP_INIT_DATA aid;
    // Starts as a value the tests don't accept, so success can only come from the parse.
    int result = -1;
    std::string err;
};

// The sample gives most fields a value other than their cleared one, so a reader that never ran
// would show up here.
TEST_F(InitDataFile, JobUserAndClientFields) {
    ASSERT_EQ(result, 0);
    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.minor_version, 20);
    EXPECT_EQ(aid.release, 2);
    EXPECT_EQ(aid.app_version, 603);
    EXPECT_STREQ(aid.app_name, "vbox_cruncher");
    EXPECT_STREQ(aid.symstore, "");
    EXPECT_STREQ(aid.acct_mgr_url, "https://manager.example.org/");
    ASSERT_TRUE(aid.project_preferences.has_value());
    // The copy starts with the rest of the start tag's line: here just its line end.
    EXPECT_EQ(*aid.project_preferences,
              "<project_preferences>\n\n<max_jobs>2</max_jobs>\n<max_cpus>4</max_cpus>\n"
              "</project_preferences>\n");
    EXPECT_EQ(aid.userid, 4711);
    EXPECT_EQ(aid.teamid, 42);
    EXPECT_EQ(aid.hostid, 98765);
    // The ampersand has to be encoded in XML, so this also checks decoding.
    EXPECT_STREQ(aid.user_name, "Ada & Bob");
    EXPECT_STREQ(aid.team_name, "Team <Lab>");
    EXPECT_STREQ(aid.project_dir, "/var/lib/fento-client/projects/vbox.example.org");
    EXPECT_STREQ(aid.fento_dir, "/var/lib/fento-client");
    EXPECT_STREQ(aid.wu_name, "vbox_wu_2026_000123");
    EXPECT_STREQ(aid.result_name, "vbox_wu_2026_000123_1");
    EXPECT_STREQ(aid.authenticator, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(aid.slot, 3);
    EXPECT_EQ(aid.client_pid, 2345);
    // The credit values have fractions that binary floating point holds exactly (.5, .25, .125),
    // so plain equality is enough.
    EXPECT_EQ(aid.user_total_credit, 123456.5);
    EXPECT_EQ(aid.user_expavg_credit, 321.25);
    EXPECT_EQ(aid.host_total_credit, 65432.125);
    EXPECT_EQ(aid.host_expavg_credit, 98.5);
    EXPECT_EQ(aid.resource_share_fraction, 0.75);
    EXPECT_EQ(aid.checkpoint_period, 600);
    // 0.1 and 0.9 differ from the 0 and 1.0 the parser sets beforehand, which proves that values
    // in the file win over those defaults.
    EXPECT_EQ(aid.fraction_done_start, 0.1);
    EXPECT_EQ(aid.fraction_done_end, 0.9);
    EXPECT_STREQ(aid.gpu_type, "NVIDIA");
    // Device 0 is a real device and must stay distinct from the cleared -1.
    EXPECT_EQ(aid.gpu_device_num, 0);
    EXPECT_EQ(aid.gpu_opencl_dev_index, 1);
    EXPECT_EQ(aid.gpu_usage, 0.5);
    EXPECT_EQ(aid.ncpus, 2);
    EXPECT_EQ(aid.rsc_fpops_est, 3.6e13);
    EXPECT_EQ(aid.rsc_fpops_bound, 3.6e14);
    // 2147483648 is 2 to the power of 31, one more than a 32-bit int can hold; the field is a
    // double.
    EXPECT_EQ(aid.rsc_memory_bound, 2147483648.0);
    EXPECT_EQ(aid.rsc_disk_bound, 1e10);
    EXPECT_EQ(aid.computation_deadline, 1798761600.0);
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_FALSE(aid.vm_extensions_disabled);
    EXPECT_EQ(aid.shm_key, 1392508928);
    EXPECT_EQ(aid.wu_cpu_time, 1234.5);
    EXPECT_EQ(aid.starting_elapsed_time, 2000.25);
}

TEST_F(InitDataFile, OnlyTheUnknownElementIsReported) {
    ASSERT_EQ(result, 0);
    // Comparing the whole output also shows that line breaks between elements don't count as loose
    // text and that known elements are read silently.
    EXPECT_EQ(err, "Unrecognized XML tag '<future_field>' in parse_init_data_file; skipping\n");
}

TEST_F(InitDataFile, HostDescription) {
    ASSERT_EQ(result, 0);
    const HOST_INFO& h = aid.host_info;
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_STREQ(h.domain_name, "cruncher.example.net");
    EXPECT_STREQ(h.ip_addr, "192.0.2.17");
    EXPECT_STREQ(h.host_cpid, "5b4f1c2a9e");
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_STREQ(h.p_vendor, "GenuineIntel");
    EXPECT_STREQ(h.p_model,
                 "Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz [Family 6 Model 158 Stepping 10]");
    EXPECT_STREQ(h.p_features, "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr vmx sse2");
    EXPECT_EQ(h.p_fpops, 4.25e9);
    EXPECT_EQ(h.p_iops, 1.7e10);
    EXPECT_EQ(h.p_membw, 1e9);
    EXPECT_EQ(h.p_calculated, 1798000000.0);
    EXPECT_FALSE(h.p_vm_extensions_disabled);
    // 16000 * 1048576, too large for 32 bits; m_cache below is 12 * 1048576.
    EXPECT_EQ(h.m_nbytes, 16777216000.0);
    EXPECT_EQ(h.m_cache, 12582912.0);
    EXPECT_EQ(h.m_swap, 2147483648.0);
    EXPECT_EQ(h.d_total, 5e11);
    EXPECT_EQ(h.d_free, 2.5e11);
    EXPECT_STREQ(h.os_name, "Linux Debian");
    EXPECT_STREQ(h.os_version, "Debian GNU/Linux 12 (bookworm) [6.1.0-13-amd64]");
    EXPECT_STREQ(h.virtualbox_version, "7.0.12");
    // Fatal, because the lines below index the first platform and mean nothing if it was not read.
    ASSERT_EQ(h.num_opencl_cpu_platforms, 1);
    EXPECT_STREQ(h.opencl_cpu_platforms[0].platform_vendor, "Portable Computing Language");
    EXPECT_STREQ(h.opencl_cpu_platforms[0].device.name, "pthread-Intel(R) Core(TM) i7-8700 CPU");
    EXPECT_STREQ(h.opencl_cpu_platforms[0].device.vendor, "GenuineIntel");
    EXPECT_EQ(h.opencl_cpu_platforms[0].device.max_compute_units, 12);
}

TEST_F(InitDataFile, Coprocessors) {
    ASSERT_EQ(result, 0);
    const COPROCS& c = aid.host_info.coprocs;
    // A cleared record already counts one entry (see ClearedRecord); NVIDIA, intel_gpu and
    // apple_gpu follow it at 1 to 3.
    ASSERT_EQ(c.count, 4);
    EXPECT_STREQ(c.entries[0].type, "CPU");
    EXPECT_STREQ(c.entries[1].type, "NVIDIA");
    EXPECT_EQ(c.entries[1].count, 2);
    EXPECT_TRUE(c.entries[1].have_cuda);
    EXPECT_EQ(c.entries[1].opencl.vendor_id, 4318u);
    EXPECT_STREQ(c.entries[2].type, "intel_gpu");
    EXPECT_TRUE(c.entries[2].have_opencl);
    EXPECT_EQ(c.entries[2].estimated_delay, -1.0);
    EXPECT_STREQ(c.entries[3].type, "apple_gpu");
    EXPECT_EQ(c.entries[3].count, 3);
    EXPECT_EQ(c.entries[3].peak_flops, 1000);
    // As many numbers as the count of 3, with 2 appearing twice, so device numbers are neither
    // indexes nor unique.
    EXPECT_EQ(c.entries[3].device_nums[0], 4);
    EXPECT_EQ(c.entries[3].device_nums[1], 2);
    EXPECT_EQ(c.entries[3].device_nums[2], 2);

    // The same card is also held in a typed member, which carries the details that the generic
    // entry above is not checked for.
    const NVIDIA_COPROCESSOR& n = c.nvidia;
    EXPECT_EQ(n.peak_flops, 5e12);
    EXPECT_TRUE(n.have_opencl);
    EXPECT_EQ(n.available_ram, 8e9);
    EXPECT_EQ(n.estimated_delay, 0);
    // CUDA encodes its version as 1000 * major + 10 * minor, so 12020 is 12.2.
    EXPECT_EQ(n.cudaVersion, 12020);
    EXPECT_EQ(n.drvVersion, 53504);
    EXPECT_STREQ(n.name, "NVIDIA GeForce GTX 1080");
    EXPECT_EQ(n.totalGlobalMem, 8589934592.0);
    EXPECT_EQ(n.sharedMemPerBlock, 49152);
    EXPECT_EQ(n.regsPerBlock, 65536);
    EXPECT_EQ(n.warpSize, 32);
    EXPECT_EQ(n.memPitch, 2147483647.0);
    EXPECT_EQ(n.maxThreadsPerBlock, 1024);
    EXPECT_EQ(n.maxThreadsDim[0], 1024);
    EXPECT_EQ(n.maxThreadsDim[1], 1024);
    EXPECT_EQ(n.maxThreadsDim[2], 64);
    // The largest value of a 32-bit signed int, which the field must take without overflow.
    EXPECT_EQ(n.maxGridSize[0], 2147483647);
    EXPECT_EQ(n.maxGridSize[1], 65535);
    EXPECT_EQ(n.maxGridSize[2], 65535);
    EXPECT_EQ(n.clockRate, 1733500);
    EXPECT_EQ(n.totalConstMem, 65536);
    EXPECT_EQ(n.major, 6);
    EXPECT_EQ(n.minor, 1);
    EXPECT_EQ(n.textureAlignment, 512);
    EXPECT_EQ(n.deviceOverlap, 1);
    EXPECT_EQ(n.multiProcessorCount, 20);
    EXPECT_EQ(n.pci_locations[0].bus_id, 1);
    EXPECT_EQ(n.pci_locations[1].bus_id, 2);
    EXPECT_EQ(n.pci_locations[1].device_id, 3);
    // 8 * 1073741824, beyond 32 bits; the suffix keeps the comparison unsigned.
    EXPECT_EQ(n.opencl.global_mem_size, 8589934592ull);
    EXPECT_STREQ(n.opencl.opencl_driver_version, "535.104.05");
    EXPECT_EQ(n.opencl.is_used, 2);
    EXPECT_EQ(n.opencl.opencl_device_index, 1);

    EXPECT_STREQ(c.intel_gpu.name, "Intel(R) UHD Graphics 630");
    EXPECT_STREQ(c.intel_gpu.version, "OpenCL 3.0 NEO");
    // None of the four entries has type ATI, so these two lines show what the typed member holds
    // without one.
    EXPECT_STREQ(c.ati.type, "ATI");
    EXPECT_EQ(c.ati.estimated_delay, -1.0);
}

TEST_F(InitDataFile, ProxyAndPreferences) {
    ASSERT_EQ(result, 0);
    const PROXY_INFO& x = aid.proxy_info;
    EXPECT_TRUE(x.present);
    EXPECT_TRUE(x.use_http_proxy);
    EXPECT_FALSE(x.use_socks_proxy);
    EXPECT_TRUE(x.use_http_auth);
    EXPECT_STREQ(x.socks_server_name, "");
    // 1080 and 3128 both differ from the reset port 80, so they must have come from the file.
    EXPECT_EQ(x.socks_server_port, 1080);
    EXPECT_STREQ(x.http_server_name, "proxy.example.net");
    EXPECT_EQ(x.http_server_port, 3128);
    EXPECT_STREQ(x.socks5_user_name, "sockuser");
    EXPECT_STREQ(x.socks5_user_passwd, "s0cks-Pa55");
    EXPECT_STREQ(x.http_user_name, "ada");
    EXPECT_STREQ(x.http_user_passwd, "h77p-Pa55");
    EXPECT_STREQ(x.no_proxy, "localhost,.example.net");

    const GLOBAL_PREFS& p = aid.global_prefs;
    EXPECT_STREQ(p.source_project, "https://vbox.example.org/");
    EXPECT_STREQ(p.source_scheduler, "https://vbox.example.org/cgi-bin/scheduler");
    EXPECT_EQ(p.mod_time, 1700000000);
    EXPECT_EQ(p.battery_charge_min_pct, 80);
    EXPECT_EQ(p.battery_max_temperature, 45);
    EXPECT_FALSE(p.run_on_batteries);
    EXPECT_TRUE(p.run_if_user_active);
    EXPECT_FALSE(p.run_gpu_if_user_active);
    EXPECT_EQ(p.suspend_if_no_recent_input, 0);
    EXPECT_EQ(p.suspend_cpu_usage, 50);
    // The general hours; the per-day entries checked further down are kept separately and don't
    // change them.
    EXPECT_EQ(p.cpu_hours.start_hour, 1);
    EXPECT_EQ(p.cpu_hours.end_hour, 23);
    EXPECT_EQ(p.net_hours.start_hour, 2);
    EXPECT_EQ(p.net_hours.end_hour, 22);
    EXPECT_TRUE(p.leave_apps_in_memory);
    EXPECT_TRUE(p.confirm_before_connecting);
    EXPECT_FALSE(p.hangup_if_dialed);
    EXPECT_FALSE(p.dont_verify_images);
    EXPECT_EQ(p.work_buf_min_days, 0.2);
    EXPECT_EQ(p.work_buf_additional_days, 1);
    EXPECT_EQ(p.max_ncpus_pct, 75);
    EXPECT_EQ(p.cpu_scheduling_period_minutes, 30);
    EXPECT_EQ(p.disk_interval, 120);
    EXPECT_EQ(p.disk_max_used_gb, 40);
    EXPECT_EQ(p.disk_max_used_pct, 80);
    EXPECT_EQ(p.disk_min_free_gb, 2);
    EXPECT_EQ(p.vm_max_fraction, 0.6);
    EXPECT_EQ(p.ram_max_busy_fraction, 0.4);
    EXPECT_EQ(p.ram_max_idle_fraction, 0.8);
    EXPECT_EQ(p.idle_time_to_run, 5);
    EXPECT_EQ(p.daily_xfer_limit_mb, 2000);
    EXPECT_EQ(p.daily_xfer_period_days, 7);
    EXPECT_FALSE(p.network_wifi_only);
    // The "work" venue is not this host's: its values stay out.
    EXPECT_EQ(p.cpu_usage_limit, 80);
    EXPECT_EQ(p.max_bytes_sec_up, 100000);
    EXPECT_EQ(p.max_bytes_sec_down, 500000);
    // Day 0 has its own CPU hours, 8 to 18 against the general 1 to 23. Only day 6 is checked as
    // present for the network, and the two `present` checks that expect false show that neither
    // schedule leaks into the other.
    EXPECT_TRUE(p.cpu_hours.days[0].present);
    EXPECT_EQ(p.cpu_hours.days[0].start_hour, 8);
    EXPECT_EQ(p.cpu_hours.days[0].end_hour, 18);
    EXPECT_FALSE(p.net_hours.days[0].present);
    EXPECT_TRUE(p.net_hours.days[6].present);
    EXPECT_EQ(p.net_hours.days[6].start_hour, 9);
    EXPECT_EQ(p.net_hours.days[6].end_hour, 17);
    EXPECT_FALSE(p.cpu_hours.days[6].present);
}

TEST_F(InitDataFile, NoSecretInAnyMessage) {
    ASSERT_EQ(result, 0);
    // The first secret is just half of the 32-character authenticator, so a message that printed
    // only part of it would be caught too. The two passwords are those that ProxyAndPreferences
    // finds in the record, so they really were read.
    for (const char* secret : {"0123456789abcdef", "s0cks-Pa55", "h77p-Pa55"}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
    }
}

// Checks the state the constructor leaves, before any parse.
TEST(InitData, ClearedRecord) {
    APP_INIT_DATA aid;
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    // 0 here but 1.0 after a parse: the full range is the parser's default, not the record's.
    EXPECT_EQ(aid.fraction_done_end, 0);
    EXPECT_EQ(aid.shm_key, 0);
    EXPECT_FALSE(aid.project_preferences.has_value());
    EXPECT_EQ(aid.proxy_info.http_server_port, 80);
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 100);
    EXPECT_EQ(aid.host_info.coprocs.count, 1);
}

TEST(InitData, StartAndEndTagsOnly) {
    APP_INIT_DATA aid;
    // Leftovers from an earlier job; the parse must remove both even though the input names
    // neither field.
    aid.slot = 9;
    aid.project_preferences = "<project_preferences/>";
    Parsed p = parse_text("<app_init_data>\n</app_init_data>\n", aid);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(aid.slot, 0);
    EXPECT_FALSE(aid.project_preferences.has_value());
    EXPECT_EQ(aid.fraction_done_start, 0);
    EXPECT_EQ(aid.fraction_done_end, 1.0);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_EQ(aid.shm_key, 0);
    EXPECT_EQ(aid.proxy_info.http_server_port, 80);
    EXPECT_FALSE(aid.proxy_info.present);
}

// The search for the root element must pass over an XML declaration and a comment.
TEST(InitData, DeclarationAndCommentBeforeTheStartTag) {
    APP_INIT_DATA aid;
    Parsed p = parse_text(
        "<?xml version=\"1.0\"?>\n<!-- written by the client -->\n"
        "<app_init_data>\n<slot>4</slot>\n</app_init_data>\n",
        aid);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(aid.slot, 4);
}

TEST(InitData, WrongFirstElementLeavesTheRecordAlone) {
    // Two of the inputs contain a slot of 3. The record must still show 9, so nothing may be read
    // before the root element is confirmed.
    const char* cases[] = {"", "<init_data><slot>3</slot></init_data>", "text first",
                           "<slot>3</slot>"};
    for (const char* input : cases) {
        SCOPED_TRACE(input);
        APP_INIT_DATA aid;
        aid.slot = 9;
        aid.project_preferences = "<project_preferences/>";
        Parsed p = parse_text(input, aid);
        EXPECT_EQ(p.result, ERR_XML_PARSE);
        EXPECT_EQ(p.err, "no start tag in app init data\n");
        EXPECT_EQ(aid.slot, 9);
        EXPECT_TRUE(aid.project_preferences.has_value());
    }
}

TEST(InitData, BrokenOrTruncatedInputKeepsWhatWasRead) {
    // Read completely before each tail breaks off, so slot and wu_name must survive in every case.
    const std::string head = "<app_init_data>\n<slot>5</slot>\n<wu_name>wu</wu_name>\n";
    // The tails stop between elements, inside a value, inside a tag, inside a comment and inside
    // two nested blocks. The last two are a tag and a loose text of 5000 characters, which must
    // end in the same error as a plain truncation.
    const std::string cases[] = {
        "",
        "<result_name>r",
        "<result_",
        "<!-- an unfinished comment",
        "<host_info><p_ncpus>4</p_ncpus>",
        "<proxy_info>",
        "<" + std::string(5000, 't') + ">",
        std::string(5000, 'x'),
    };
    for (const std::string& tail : cases) {
        // Shortened so that a failure doesn't print 5000 characters.
        SCOPED_TRACE(tail.substr(0, 40));
        APP_INIT_DATA aid;
        Parsed p = parse_text(head + tail, aid);
        EXPECT_EQ(p.result, ERR_XML_PARSE);
        // Searched for rather than compared, since other messages may come before it, such as a
        // report of loose text.
        EXPECT_NE(p.err.find("parse_init_data_file: no end tag\n"), std::string::npos) << p.err;
        EXPECT_EQ(aid.slot, 5);
        EXPECT_STREQ(aid.wu_name, "wu");
        EXPECT_EQ(aid.fraction_done_end, 1.0);
    }
}

TEST(InitData, FieldValueEdgeCases) {
    APP_INIT_DATA aid;
    const std::string long_gpu(70, 'g');
    const std::string long_name(300, 'n');
    Parsed p = parse_text(
        "<app_init_data>\n"
        "<user_name>Tom &amp; Jerry</user_name>\n"
        "<team_name>&amp;lt;b&amp;gt;</team_name>\n"
        "<gpu_type>" +
            long_gpu +
            "</gpu_type>\n"
            "<app_name>" +
            long_name +
            "</app_name>\n"
            "<newer_client_field><x>1</x></newer_client_field>\n"
            "<slot>1</slot>\n<slot>2</slot>\n"
            "<vbox_window/>\n"
            "<shm_key>-1</shm_key>\n"
            "</app_init_data>\n",
        aid);
    EXPECT_EQ(p.result, 0);
    // The second decoding finds "& Jerry", which is no entity, and leaves it alone.
    EXPECT_STREQ(aid.user_name, "Tom & Jerry");
    // Decoded twice: once by the text reader, once for the name.
    EXPECT_STREQ(aid.team_name, "<b>");
    // 70 characters go into a 64-byte buffer: 63 are kept and the last byte is the terminator. The
    // 300-character app_name ends up as 255 in the same way.
    EXPECT_EQ(std::string(aid.gpu_type), std::string(63, 'g'));
    EXPECT_EQ(std::string(aid.app_name), std::string(255, 'n')) << "cut, not dropped";
    // The later of the two slot elements wins.
    EXPECT_EQ(aid.slot, 2);
    // A self-closing flag counts as true.
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_EQ(aid.shm_key, -1);
    // One message for the whole unknown element: its child <x> is not reported separately, and
    // neither are the two cut values.
    EXPECT_EQ(p.err,
              "Unrecognized XML tag '<newer_client_field>' in parse_init_data_file; skipping\n");
}

// The empty authenticator element turns the secret behind it into loose text, so the parser has to
// recognise it by the tag before it.
TEST(InitData, LooseTextIsReportedButNeverTheAuthenticator) {
    APP_INIT_DATA aid;
    Parsed p = parse_text(
        "<app_init_data>\nstray words\n<slot>1</slot>\n"
        "<authenticator/>Auth-Secret-1\n<hostid>7</hostid>\n"
        "</app_init_data>\n",
        aid);
    EXPECT_EQ(p.result, 0);
    // Comes after the misplaced text, so the parse has carried on past it.
    EXPECT_EQ(aid.hostid, 7);
    EXPECT_EQ(p.err.find("Auth-Secret"), std::string::npos) << p.err;
    // rfind with position 0 matches only at the start, so this tests for a prefix: the ordinary
    // stray text is printed in full, and what follows it is left open.
    EXPECT_EQ(p.err.rfind("unexpected text in init_data.xml: stray words\n", 0), 0u) << p.err;
}

// The verbatim copy keeps `&amp;` encoded. Its blank second line arises because the start tag is
// written with a line break of its own, followed by the rest of its line in the input, which is
// only another line break.
TEST(InitData, ProjectPreferences) {
    struct Case {
        const char* name;
        std::string input;
        int result;
        const char* text;  // nullptr: none
    } cases[] = {
        {"copied verbatim",
         "<app_init_data>\n<project_preferences>\n  <color>blue &amp; green</color>\n"
         "</project_preferences>\n<slot>1</slot>\n</app_init_data>\n",
         0, "<project_preferences>\n\n  <color>blue &amp; green</color>\n</project_preferences>\n"},
        {"never closed", "<app_init_data>\n<project_preferences>\n<a>1</a>\n", ERR_XML_PARSE,
         nullptr},
        {"empty element", "<app_init_data>\n<project_preferences/>\n</app_init_data>\n", 0,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        APP_INIT_DATA aid;
        Parsed p = parse_text(c.input, aid);
        EXPECT_EQ(p.result, c.result);
        if (c.text == nullptr) {
            // For the unclosed element this means that no partial text is stored. The self-closing
            // form counts as success and likewise stores none.
            EXPECT_FALSE(aid.project_preferences.has_value());
        } else {
            ASSERT_TRUE(aid.project_preferences.has_value());
            EXPECT_EQ(*aid.project_preferences, c.text);
            // The slot follows the preferences in the input, so scanning must resume right behind
            // the copied element.
            EXPECT_EQ(aid.slot, 1);
        }
    }
}

// The input stops inside the preferences block, whose own error is returned at once. That is why
// the message about the missing end tag does not appear, unlike for a truncated host_info.
TEST(InitData, PreferencesErrorEndsTheParse) {
    APP_INIT_DATA aid;
    Parsed p = parse_text(
        "<app_init_data>\n<global_preferences>\n<cpu_usage_limit>50"
        "</cpu_usage_limit>\n",
        aid);
    EXPECT_EQ(p.result, ERR_XML_PARSE);
    EXPECT_EQ(p.err, "");
    // Read before the error and kept; the default would be 100.
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 50);
}

TEST(InitData, WithoutProxyElementTheResetStateStays) {
    APP_INIT_DATA aid;
    Parsed p = parse_text(
        "<app_init_data>\n<proxy_info>\n<http_server_name>p</http_server_name>"
        "\n</proxy_info>\n</app_init_data>\n",
        aid);
    ASSERT_EQ(p.result, 0);
    EXPECT_TRUE(aid.proxy_info.present);
    // The same record is parsed into again, so `present` from the first run has to be cleared by
    // the second.
    p = parse_text("<app_init_data>\n</app_init_data>\n", aid);
    ASSERT_EQ(p.result, 0);
    EXPECT_FALSE(aid.proxy_info.present);
    EXPECT_EQ(aid.proxy_info.http_server_port, 80);
    EXPECT_EQ(aid.proxy_info.socks_server_port, 80);
}

TEST(InitData, CopyOwnsItsProjectPreferences) {
    APP_INIT_DATA source;
    Parsed p = parse_text(
        "<app_init_data>\n<project_preferences>\n<a>1</a>\n"
        "</project_preferences>\n<slot>6</slot>\n</app_init_data>\n",
        source);
    ASSERT_EQ(p.result, 0);
    // A separate copy, because the source is cleared before the comparison.
    const std::string text = *source.project_preferences;

    APP_INIT_DATA assigned;
    assigned = source;
    APP_INIT_DATA constructed(source);
    // Were the text shared, clearing the source would take it away from both copies.
    source.clear();
    EXPECT_FALSE(source.project_preferences.has_value());
    // Assignment and copy construction are separate operations, so both results are checked.
    for (const APP_INIT_DATA* copy : {&assigned, &constructed}) {
        ASSERT_TRUE(copy->project_preferences.has_value());
        EXPECT_EQ(*copy->project_preferences, text);
        EXPECT_EQ(copy->slot, 6);
    }

    // None stays none, and it replaces a text the destination held.
    APP_INIT_DATA empty;
    assigned = empty;
    EXPECT_FALSE(assigned.project_preferences.has_value());

    // Onto itself: nothing changes.
    constructed = *&constructed;
    EXPECT_EQ(*constructed.project_preferences, text);
    // The free function, which forwards to the member.
    clear(constructed);
    EXPECT_FALSE(constructed.project_preferences.has_value());
    EXPECT_EQ(constructed.slot, 0);
}

}  // namespace
}  // namespace vmsteward
