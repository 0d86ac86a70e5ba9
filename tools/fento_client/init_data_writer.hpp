// init_data.xml as the client stand-in writes it into the slot before each start of the
// program and again before every re-read request.
#pragma once

#include <string>

#include "tools/fento_client/client_options.hpp"

namespace vmsteward {

// What the file says beyond the options: the way to the shared block, the client's process
// id, and the host as the stand-in found it.
struct INIT_DATA_FACTS {
    int shm_key = 0;     // -1 for the mapped file
    int client_pid = 0;  // 0: the program must rely on heartbeats
    std::string project_dir;
    std::string fento_dir;
    std::string project_preferences;  // a whole <project_preferences> element, or empty
    double computation_deadline = 0;
    // host_info
    int timezone = 0;
    std::string domain_name;
    int p_ncpus = 1;
    std::string p_vendor;
    std::string p_model;
    std::string p_features;  // the processor's flag words; VM creation looks for vmx/svm here
    std::string cpu_flags;   // the running CPU's own flag words (/proc/cpuinfo)
    double m_nbytes = 0;
    double m_swap = 0;
    double d_total = 0;
    double d_free = 0;
    std::string os_name;
    std::string os_version;
};

// The processor flags of the stand-in's host, the same host the VBoxManage stand-in models by
// default: an x86-64 processor with hardware virtualisation (vmx) and no hypervisor below it,
// whatever the CPU that runs the tests has.
extern const char* const STAND_IN_HOST_FEATURES;

// The p_features the options ask for: the stand-in host's flags when none are given, the
// running CPU's (`cpu_flags`) for "host", else the given words; cut as features_for_host_info
// cuts.
std::string chosen_features(const CLIENT_OPTIONS& options, const std::string& cpu_flags);

// Fills the host part of `facts` from the running system (uname, sysconf, /proc/cpuinfo,
// statvfs of the slot); anything that cannot be found stays at its default. p_features is
// left to chosen_features; the CPU's own flags go to cpu_flags.
void gather_host_facts(const std::string& slot_path, INIT_DATA_FACTS& facts);

// The processor's flag words as p_features holds them: at most 1023 characters, cut between
// words, with vmx, svm and hypervisor (the words VM creation looks for) moved to the front so
// that the cut of a long flag list never drops them.
std::string features_for_host_info(const std::string& flags);

// Reads a project preferences file: a whole <project_preferences> element, or its content.
// The result has the start and end tags on lines of their own around the content. False
// with `error` when unreadable.
bool load_project_preferences(const std::string& path, std::string& element, std::string& error);

// The whole file. Every text from the command line is escaped for XML, so a result name with
// "<" or "&" cannot add or break elements; the preferences element goes in verbatim.
std::string render_init_data(const CLIENT_OPTIONS& options, const INIT_DATA_FACTS& facts);

// Replaces `slot`/init_data.xml crash-safely (temporary file, fsync, rename, fsync of the
// slot), so a program that re-reads it never sees half a file, even after a power cut. False
// with `error` on failure.
bool write_init_data(const std::string& slot_path, const std::string& text, std::string& error);

// & < > " ' as entities; every other byte unchanged.
std::string xml_escape(const std::string& text);

}  // namespace vmsteward
