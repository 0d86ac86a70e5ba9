/*
 * Builds the XML text that tells a program about its task, its limits and the host it runs on, and
 * puts it into a slot directory. Data collects in one INIT_DATA_FACTS: gather_host_facts probes
 * the running system, chosen_features turns options and the probed CPU flags into the p_features
 * text, and load_project_preferences prepares an optional element. render_init_data then combines
 * facts and options into one string, which write_init_data stores. Rendering probes nothing
 * itself, so the facts, p_features included, must be complete before it. Failed probes pass
 * silently, while the preferences and write steps return false with a message.
 */
#include "tools/fento_client/init_data_writer.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "lib/error_codes.hpp"
#include "lib/files.hpp"

namespace vmsteward {

namespace {

constexpr size_t HOST_FEATURES_LIMIT = 1023;

// Seventeen significant digits let a double survive the trip through text unchanged: 1 prints as
// 1, and 0.1 as 0.10000000000000001. The longest finite result, with sign, point and exponent, is
// 24 characters, well inside the buffer.
std::string number_text(double value) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Only the value is escaped; the tag goes out as given and must already be a valid element name.
// Values must arrive raw, since escaped text would be escaped a second time. An empty value still
// yields an element.
void add_text(std::string& out, const char* tag, const std::string& value) {
    out += "<" + std::string(tag) + ">" + xml_escape(value) + "</" + tag + ">\n";
}

void add_number(std::string& out, const char* tag, double value) {
    out += "<" + std::string(tag) + ">" + number_text(value) + "</" + tag + ">\n";
}

void add_integer(std::string& out, const char* tag, long long value) {
    out += "<" + std::string(tag) + ">" + std::to_string(value) + "</" + tag + ">\n";
}

// The value after "name<blanks>: " on the first /proc/cpuinfo line starting with `name`.
std::string cpuinfo_value(const std::string& cpuinfo, const char* name) {
    std::istringstream lines(cpuinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // A prefix test at position 0 only. A name that is itself the start of another field's
        // name would match whichever line comes first.
        if (line.rfind(name, 0) != 0) continue;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        // For a line holding flags, two tabs, a colon, a blank and fpu, the colon is at 7 and the
        // value starts at 9. Nothing but blanks after the colon gives an empty string, and the
        // search ends there.
        size_t start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return std::string();
}

// The CPU count keeps its earlier value when sysconf fails, but the three strings are always
// assigned, so an unreadable /proc/cpuinfo leaves them empty.
void gather_processor(INIT_DATA_FACTS& facts) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) facts.p_ncpus = static_cast<int>(online);
    std::ifstream file("/proc/cpuinfo");
    std::stringstream content;
    content << file.rdbuf();
    std::string cpuinfo = content.str();
    facts.p_vendor = cpuinfo_value(cpuinfo, "vendor_id");
    facts.p_model = cpuinfo_value(cpuinfo, "model name");
    facts.cpu_flags = cpuinfo_value(cpuinfo, "flags");
}

void gather_memory_and_disk(const std::string& slot_path, INIT_DATA_FACTS& facts) {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    // Both values are tested because sysconf reports failure as -1, and two failures would
    // multiply to a plausible 1.
    if (pages > 0 && page_size > 0)
        facts.m_nbytes = static_cast<double>(pages) * static_cast<double>(page_size);
    std::ifstream meminfo("/proc/meminfo");
    std::string name;
    double kilobytes = 0;
    std::string unit;
    // Reads triples of name, number and unit. A line without a unit takes the next line's name as
    // its unit, after which the number no longer parses and the loop ends; SwapTotal is found
    // because it stands before such lines.
    while (meminfo >> name >> kilobytes >> unit) {
        if (name == "SwapTotal:") facts.m_swap = kilobytes * 1024;
    }
    struct statvfs disk;
    if (statvfs(slot_path.c_str(), &disk) == 0) {
        // statvfs counts blocks in units of f_frsize, not f_bsize. The free figure uses f_bavail,
        // which leaves out blocks reserved for privileged users.
        facts.d_total = static_cast<double>(disk.f_blocks) * static_cast<double>(disk.f_frsize);
        facts.d_free = static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize);
    }
}

std::string trimmed(const std::string& text) {
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return start == std::string::npos ? std::string() : text.substr(start, end - start + 1);
}

}  // namespace

// Each piece but the last ends in a blank; without it, the words on both sides of the break would
// fuse into one.
const char* const STAND_IN_HOST_FEATURES =
    "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat pse36 clflush dts acpi "
    "mmx fxsr sse sse2 ss ht tm pbe syscall nx pdpe1gb rdtscp lm constant_tsc arch_perfmon "
    "pebs bts rep_good nopl xtopology nonstop_tsc cpuid aperfmperf pni pclmulqdq dtes64 monitor "
    "ds_cpl vmx est tm2 ssse3 sdbg fma cx16 xtpr pdcm pcid sse4_1 sse4_2 x2apic movbe popcnt "
    "tsc_deadline_timer aes xsave avx f16c rdrand lahf_lm abm 3dnowprefetch cpuid_fault epb "
    "invpcid_single pti tpr_shadow vnmi flexpriority ept vpid ept_ad fsgsbase tsc_adjust bmi1 "
    "avx2 smep bmi2 erms invpcid mpx rdseed adx smap clflushopt intel_pt xsaveopt xsavec "
    "xgetbv1 xsaves dtherm ida arat pln pts hwp hwp_notify hwp_act_window hwp_epp";

// For "host", cpu_flags must already have been gathered; if it is empty the result is empty too,
// with no fallback to the built-in list.
std::string chosen_features(const CLIENT_OPTIONS& options, const std::string& cpu_flags) {
    if (options.p_features.empty()) return features_for_host_info(STAND_IN_HOST_FEATURES);
    if (options.p_features == "host") return features_for_host_info(cpu_flags);
    return features_for_host_info(options.p_features);
}

// Splits the words into two groups, each in its original order, and joins them: "fpu vmx sse
// hypervisor" becomes "vmx hypervisor fpu sse". Only whole words match, runs of blanks shrink to
// one, and duplicates stay.
std::string features_for_host_info(const std::string& flags) {
    const std::string wanted[] = {"vmx", "svm", "hypervisor"};
    std::istringstream words(flags);
    std::string word;
    std::string first;
    std::string rest;
    while (words >> word) {
        bool important = false;
        for (const std::string& name : wanted) important = important || word == name;
        std::string& part = important ? first : rest;
        part += (part.empty() ? "" : " ") + word;
    }
    std::string all = first.empty() ? rest : rest.empty() ? first : first + " " + rest;
    if (all.size() > HOST_FEATURES_LIMIT) {
        // The search starts at index 1023, the first character beyond the limit, so a blank
        // exactly there keeps all 1023 characters before it. Otherwise the cut falls back to the
        // previous blank, and a single overlong word is cut inside.
        size_t cut = all.rfind(' ', HOST_FEATURES_LIMIT);
        all.resize(cut == std::string::npos ? HOST_FEATURES_LIMIT : cut);
    }
    return all;
}

// One pass over the input, so the ampersand that begins an entity is never escaped again, as it
// could be with successive replacements.
std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void gather_host_facts(const std::string& slot_path, INIT_DATA_FACTS& facts) {
    struct utsname system;
    if (uname(&system) == 0) {
        facts.os_name = system.sysname;
        facts.os_version = system.release;
        facts.domain_name = system.nodename;
    }
    time_t now = time(nullptr);
    struct tm local;
    // Seconds east of UTC, with daylight saving included when in force: 3600 for UTC+1, negative
    // to the west.
    if (localtime_r(&now, &local) != nullptr) facts.timezone = static_cast<int>(local.tm_gmtoff);
    gather_processor(facts);
    gather_memory_and_disk(slot_path, facts);
}

bool load_project_preferences(const std::string& path, std::string& element, std::string& error) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = "cannot read project preferences " + path + ": " + strerror(errno);
        return false;
    }
    std::stringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    text = trimmed(text);
    const std::string open = "<project_preferences>";
    const std::string close = "</project_preferences>";
    // The size test must precede the compare: a lone start tag has 21 characters and the end tag
    // 22, so the subtraction would wrap around and compare would throw.
    bool whole = text.rfind(open, 0) == 0 && text.size() >= open.size() + close.size() &&
                 text.compare(text.size() - close.size(), close.size(), close) == 0;
    // Existing tags are stripped so that the wrapping below doesn't double them; other text counts
    // as bare content.
    if (whole) text = trimmed(text.substr(open.size(), text.size() - open.size() - close.size()));
    // The program copies the element line by line and drops whatever shares a line with the
    // end tag, so both tags stand on lines of their own.
    element = open + "\n" + text + (text.empty() ? "" : "\n") + close;
    return true;
}

std::string render_init_data(const CLIENT_OPTIONS& options, const INIT_DATA_FACTS& facts) {
    std::string out = "<app_init_data>\n";
    add_integer(out, "major_version", options.client_major);
    add_integer(out, "minor_version", options.client_minor);
    add_integer(out, "release", options.client_release);
    add_integer(out, "app_version", 100);
    add_text(out, "app_name", options.app_name);
    add_integer(out, "userid", 1);
    add_integer(out, "teamid", options.team_name.empty() ? 0 : 1);
    add_integer(out, "hostid", 1);
    add_text(out, "user_name", options.user_name);
    add_text(out, "team_name", options.team_name);
    add_text(out, "project_dir", facts.project_dir);
    add_text(out, "fento_dir", facts.fento_dir);
    // Without a work unit name, the result name stands in for it.
    add_text(out, "wu_name", options.wu_name.empty() ? options.result_name : options.wu_name);
    add_text(out, "result_name", options.result_name);
    add_integer(out, "shm_key", facts.shm_key);
    add_integer(out, "slot", options.slot);
    add_integer(out, "client_pid", facts.client_pid);
    add_number(out, "resource_share_fraction", 1);
    add_number(out, "rsc_fpops_est", options.rsc_fpops_est);
    add_number(out, "rsc_fpops_bound", options.rsc_fpops_est * 10);
    add_number(out, "rsc_memory_bound", options.rsc_memory_bound);
    add_number(out, "rsc_disk_bound", options.rsc_disk_bound);
    add_number(out, "computation_deadline", facts.computation_deadline);
    add_number(out, "wu_cpu_time", options.wu_cpu_time);
    add_number(out, "starting_elapsed_time", 0);
    add_integer(out, "using_sandbox", options.using_sandbox ? 1 : 0);
    add_integer(out, "vm_extensions_disabled", options.vm_extensions_disabled ? 1 : 0);
    add_number(out, "checkpoint_period", options.checkpoint_period);
    add_number(out, "ncpus", options.ncpus);
    add_number(out, "fraction_done_start", 0);
    add_number(out, "fraction_done_end", 1);
    add_integer(out, "vbox_window", options.vbox_window ? 1 : 0);
    out += "<host_info>\n";
    add_integer(out, "timezone", facts.timezone);
    add_text(out, "domain_name", facts.domain_name);
    add_integer(out, "p_ncpus", facts.p_ncpus);
    add_text(out, "p_vendor", facts.p_vendor);
    add_text(out, "p_model", facts.p_model);
    add_text(out, "p_features", facts.p_features);
    add_integer(out, "p_vm_extensions_disabled", options.vm_extensions_disabled ? 1 : 0);
    add_number(out, "m_nbytes", facts.m_nbytes);
    add_number(out, "m_swap", facts.m_swap);
    add_number(out, "d_total", facts.d_total);
    add_number(out, "d_free", facts.d_free);
    add_text(out, "os_name", facts.os_name);
    add_text(out, "os_version", facts.os_version);
    out += "</host_info>\n";
    out += "<global_preferences>\n";
    add_number(out, "cpu_usage_limit", options.cpu_usage_limit);
    add_number(out, "max_bytes_sec_up", options.max_bytes_sec_up);
    add_number(out, "max_bytes_sec_down", options.max_bytes_sec_down);
    add_number(out, "daily_xfer_limit_mb", options.daily_xfer_limit_mb);
    add_integer(out, "daily_xfer_period_days", options.daily_xfer_period_days);
    out += "</global_preferences>\n";
    // The loaded element has no final newline, so one is added to keep the closing tag below on
    // its own line.
    if (!facts.project_preferences.empty()) out += facts.project_preferences + "\n";
    out += "</app_init_data>\n";
    return out;
}

bool write_init_data(const std::string& slot_path, const std::string& text, std::string& error) {
    std::string final_path = slot_path + "/init_data.xml";
    // Zero means success; any other result is a code that error_text turns into words.
    int result = replace_file(final_path.c_str(), text);
    if (result == 0) return true;
    error = "cannot write " + final_path + ": " + error_text(result);
    return false;
}

}  // namespace vmsteward
