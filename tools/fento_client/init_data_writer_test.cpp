/*
 * Checks that an init_data.xml rendered from client options and host facts is understood by the
 * parser that the program itself uses. Most tests fill CLIENT_OPTIONS and INIT_DATA_FACTS, pass
 * both through write_and_parse() and compare fields of the resulting APP_INIT_DATA. Other checks
 * look at single steps: choosing and shortening processor flags, loading a preferences file, and
 * replacing the file on disk. The fixture is built anew for each test, so each one works in its
 * own slot directory.
 */
#include "tools/fento_client/init_data_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "records/app_init_data.hpp"
#include "testing/test_support.hpp"

namespace vmsteward {
namespace {

class InitDataWriter : public ::testing::Test {
  protected:
    // Writes the file as the stand-in does and reads it back with the program's own parser.
    void write_and_parse(const CLIENT_OPTIONS& options, const INIT_DATA_FACTS& facts,
                         APP_INIT_DATA& aid) {
        std::string error;
        // A fatal assertion returns from this helper but not from the calling test. After a failed
        // write the test goes on and compares an APP_INIT_DATA that was not filled, so the first
        // failure reported is the one to read.
        ASSERT_TRUE(write_init_data(slot_, render_init_data(options, facts), error)) << error;
        FILE* file = fopen((slot_ + "/init_data.xml").c_str(), "r");
        ASSERT_NE(file, nullptr);
        // An expectation rather than a fatal assertion, so that fclose() below still runs when
        // parsing fails.
        EXPECT_EQ(parse_init_data_file(file, aid), 0);
        fclose(file);
    }

    // Members are initialised in the order they are declared, and slot_ is built from
    // directory_.path, so directory_ has to stay first.
    testing::TEMPORARY_DIRECTORY directory_{"fento_client_init"};
    const std::string slot_ = directory_.path;
};

TEST_F(InitDataWriter, TheProgramReadsBackWhatTheOptionsSay) {
    CLIENT_OPTIONS options;
    options.slot = 3;
    // Angle brackets, an ampersand and quotes would break the XML if written raw. They are
    // expected back as typed, so the writer has to escape them and the parser has to undo it. The
    // same name is expected in wu_name below, although the test sets nothing of that name.
    options.result_name = "job<1>&\"co\"";
    options.user_name = "Tom & Jerry";
    options.checkpoint_period = 120;
    options.ncpus = 2.5;
    options.using_sandbox = true;
    options.vbox_window = true;
    options.cpu_usage_limit = 50;
    options.max_bytes_sec_down = 10240;
    options.daily_xfer_limit_mb = 100;
    options.rsc_memory_bound = 2e9;
    INIT_DATA_FACTS facts;
    facts.shm_key = 123456;
    facts.client_pid = 4242;
    facts.project_dir = "/projects/example";
    facts.p_features = "vmx sse2";
    facts.project_preferences = "<project_preferences>\n<x>1</x>\n</project_preferences>";
    APP_INIT_DATA aid;
    write_and_parse(options, facts, aid);
    EXPECT_EQ(aid.slot, 3);
    EXPECT_STREQ(aid.result_name, "job<1>&\"co\"");
    EXPECT_STREQ(aid.wu_name, "job<1>&\"co\"");
    EXPECT_STREQ(aid.user_name, "Tom & Jerry");
    EXPECT_STREQ(aid.app_name, "vmsteward");
    EXPECT_STREQ(aid.project_dir, "/projects/example");
    EXPECT_EQ(aid.shm_key, 123456);
    EXPECT_EQ(aid.client_pid, 4242);
    EXPECT_EQ(aid.checkpoint_period, 120);
    EXPECT_EQ(aid.ncpus, 2.5);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_EQ(aid.rsc_memory_bound, 2e9);
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 50);
    EXPECT_EQ(aid.global_prefs.max_bytes_sec_down, 10240);
    EXPECT_EQ(aid.global_prefs.daily_xfer_limit_mb, 100);
    EXPECT_STREQ(aid.host_info.p_features, "vmx sse2");
    ASSERT_TRUE(aid.project_preferences.has_value());
    // The parser's copy is not byte for byte the text handed in: it has an extra blank line after
    // the start tag and a newline after the end tag.
    EXPECT_EQ(*aid.project_preferences,
              "<project_preferences>\n\n<x>1</x>\n</project_preferences>\n");
}

// What VM creation decides acceleration by: the client's version, the processor's flags and
// whether acceleration failed here before; and the bandwidth preferences.
TEST_F(InitDataWriter, AccelerationAndBandwidthOptionsReachTheProgram) {
    CLIENT_OPTIONS options;
    std::string error;
    std::vector<std::string> words = {"fento_client",
                                      "--client-version",
                                      "7.2.16",
                                      "--vm-extensions-disabled",
                                      "--p-features",
                                      "SSE2 hypervisor",
                                      "--max-bytes-sec-up",
                                      "2048",
                                      "--daily-xfer-period-days",
                                      "3",
                                      "prog"};
    std::vector<char*> argv;
    argv.reserve(words.size());
    // argv points into the strings held by words, so words must not grow or change until parsing
    // is done. The first word stands for the program's own name, and the last is the job's
    // program, which ends the options.
    for (std::string& word : words) argv.push_back(word.data());
    ASSERT_EQ(parse_client_options(static_cast<int>(argv.size()), argv.data(), options, error),
              PARSE_RESULT::run)
        << error;
    INIT_DATA_FACTS facts;
    // The option's list wins over the flags passed as the processor's, so fpu and vmx do not
    // appear in the result. "SSE2 hypervisor" comes out as "hypervisor sse2": lower-cased, with
    // the virtualisation word moved to the front.
    facts.p_features = chosen_features(options, "fpu vmx");
    APP_INIT_DATA aid;
    write_and_parse(options, facts, aid);
    EXPECT_EQ(aid.major_version, 7);
    EXPECT_EQ(aid.minor_version, 2);
    EXPECT_EQ(aid.release, 16);
    EXPECT_TRUE(aid.vm_extensions_disabled);
    EXPECT_STREQ(aid.host_info.p_features, "hypervisor sse2");
    EXPECT_EQ(aid.global_prefs.max_bytes_sec_up, 2048);
    EXPECT_EQ(aid.global_prefs.daily_xfer_period_days, 3);

    // The stand-in host by default, the CPU's own flags on request.
    CLIENT_OPTIONS plain;
    std::string model = chosen_features(plain, "fpu sse2 hypervisor");
    // With no option set, the flags passed in are not used as they stand: the result has to begin
    // with vmx, which the input lacks, and leave out hypervisor, which it has.
    EXPECT_EQ(model.rfind("vmx ", 0), 0u) << model;
    EXPECT_EQ(model.find("hypervisor"), std::string::npos);
    plain.p_features = "host";
    EXPECT_EQ(chosen_features(plain, "fpu sse2 hypervisor"), "hypervisor fpu sse2");
}

TEST_F(InitDataWriter, MappedFileKeyAndFlagsOff) {
    CLIENT_OPTIONS options;
    INIT_DATA_FACTS facts;
    facts.shm_key = -1;
    APP_INIT_DATA aid;
    write_and_parse(options, facts, aid);
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.client_pid, 0);
    EXPECT_FALSE(aid.using_sandbox);
    EXPECT_FALSE(aid.vbox_window);
    EXPECT_FALSE(aid.project_preferences.has_value());
    EXPECT_EQ(aid.fraction_done_end, 1.0);
}

TEST_F(InitDataWriter, HostFactsOfThisMachineParse) {
    CLIENT_OPTIONS options;
    INIT_DATA_FACTS facts;
    // These values depend on the machine running the test, so they are first checked against lower
    // bounds and then for equality between what was gathered and what the parser returns.
    gather_host_facts(slot_, facts);
    EXPECT_GE(facts.p_ncpus, 1);
    EXPECT_GT(facts.m_nbytes, 0);
    EXPECT_EQ(facts.os_name, "Linux");
    APP_INIT_DATA aid;
    write_and_parse(options, facts, aid);
    EXPECT_EQ(aid.host_info.p_ncpus, facts.p_ncpus);
    EXPECT_EQ(aid.host_info.m_nbytes, facts.m_nbytes);
    EXPECT_STREQ(aid.host_info.os_name, "Linux");
}

TEST_F(InitDataWriter, LongFlagListKeepsTheVirtualisationWords) {
    std::string flags;
    // With their spaces the 300 names take 10*6 + 90*7 + 200*8 = 2290 characters, well past the
    // 1023 allowed below, so a cut is certain. The virtualisation words go at the very end, where
    // a plain cut would lose them.
    for (int i = 0; i < 300; ++i) flags += "flag" + std::to_string(i) + " ";
    flags += "hypervisor svm";
    std::string features = features_for_host_info(flags);
    EXPECT_LE(features.size(), 1023u);
    EXPECT_EQ(features.rfind("hypervisor svm flag0 flag1 ", 0), 0u) << features.substr(0, 40);
    EXPECT_NE(features.back(), ' ');
    EXPECT_EQ(features_for_host_info("fpu  vme\tde"), "fpu vme de");
}

TEST_F(InitDataWriter, ProjectPreferencesFileWithOrWithoutItsElement) {
    // The program drops what shares a line with the end tag, so a one-line element must
    // still reach it whole.
    struct CASE {
        // content is what the file holds, element what load_project_preferences() makes of it, and
        // program_sees what the parser returns after the round trip. The second case has no
        // enclosing element and is given one.
        const char* content;
        const char* element;
        const char* program_sees;
    } cases[] = {
        {"<project_preferences><a/><b>2</b></project_preferences>\n",
         "<project_preferences>\n<a/><b>2</b>\n</project_preferences>",
         "<project_preferences>\n\n<a/><b>2</b>\n</project_preferences>\n"},
        {"  <a>1</a>\n", "<project_preferences>\n<a>1</a>\n</project_preferences>",
         "<project_preferences>\n\n<a>1</a>\n</project_preferences>\n"},
        {"<project_preferences>\n</project_preferences>",
         "<project_preferences>\n</project_preferences>",
         "<project_preferences>\n\n</project_preferences>\n"},
    };
    std::string path = slot_ + "/prefs.xml";
    for (const CASE& c : cases) {
        testing::write_file(path, c.content);
        INIT_DATA_FACTS facts;
        std::string error;
        ASSERT_TRUE(load_project_preferences(path, facts.project_preferences, error)) << error;
        EXPECT_EQ(facts.project_preferences, c.element);
        APP_INIT_DATA aid;
        write_and_parse(CLIENT_OPTIONS(), facts, aid);
        ASSERT_TRUE(aid.project_preferences.has_value());
        EXPECT_EQ(*aid.project_preferences, c.program_sees);
    }
    std::string element, error;
    EXPECT_FALSE(load_project_preferences(slot_ + "/missing.xml", element, error));
    EXPECT_NE(error.find("missing.xml"), std::string::npos);
}

TEST_F(InitDataWriter, ReplacesTheFileWholeAndLeavesNoTemporary) {
    std::string error;
    ASSERT_TRUE(write_init_data(slot_, "first\n", error));
    ASSERT_TRUE(write_init_data(slot_, "second\n", error));
    EXPECT_EQ(testing::read_file(slot_ + "/init_data.xml"), "second\n");
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(slot_)) {
        left.push_back(entry.path().filename().string());
    }
    // Comparing the whole directory listing catches a temporary file left behind under whatever
    // name.
    EXPECT_EQ(left, std::vector<std::string>{"init_data.xml"});
    EXPECT_FALSE(write_init_data(slot_ + "/no/such/dir", "x", error));
    EXPECT_NE(error.find("cannot write"), std::string::npos);
}

}  // namespace
}  // namespace vmsteward
