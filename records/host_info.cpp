/*
 * Builds the host record from scanner tags. The constructor puts every member in a starting state,
 * then parse() offers each tag to a chain of field readers; the first one that accepts it stores
 * the value and the loop moves on. Nested elements go to the coprocessor list or, through
 * read_opencl_cpu_platform(), to a fixed array whose count doubles as the next free index.
 */
#include "records/host_info.hpp"

#include <cctype>
#include <cmath>

#include "lib/error_codes.hpp"
#include "records/field_text.hpp"

namespace vmsteward {

namespace {

// A benchmark result is a speed: a negative value is taken for its magnitude.
bool read_benchmark(XML_SCANNER& xp, const char* name, double& value) {
    // On false the value is left unmodified here, so parse() can offer the same tag to the next
    // reader.
    if (!xp.read_double_field(name, value)) return false;
    value = std::fabs(value);
    return true;
}

// Works in place up to the terminator. The cast matters because tolower() is undefined for
// negative char values other than EOF, which bytes above 127 can be where char is signed.
void lower_case(char* text) {
    for (; *text != '\0'; ++text) {
        *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
    }
}

}  // namespace

HOST_INFO::HOST_INFO() {
    coprocs.reset();
    // reset() skips the slots and coprocs, so the constructor has to initialise them itself.
    for (OPENCL_CPU_PLATFORM& platform : opencl_cpu_platforms) platform.reset();
    reset();
}

void HOST_INFO::reset() {
    timezone = 0;
    domain_name[0] = '\0';
    ip_addr[0] = '\0';
    host_cpid[0] = '\0';
    p_ncpus = 0;
    p_vendor[0] = '\0';
    p_model[0] = '\0';
    p_features[0] = '\0';
    p_fpops = 0;
    p_iops = 0;
    p_membw = 0;
    p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = 0;
    m_cache = 0;
    m_swap = 0;
    d_total = 0;
    d_free = 0;
    os_name[0] = '\0';
    os_version[0] = '\0';
    virtualbox_version[0] = '\0';
    // Zeroing the count is enough to free the slots: the next platform is parsed into slot 0.
    num_opencl_cpu_platforms = 0;
}

// Does not call reset() first: on a reused record, absent fields keep their old values and new
// platforms are added after those already counted.
int HOST_INFO::parse(XML_SCANNER& xp) {
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.is_tag("/host_info")) return 0;
        if (read_benchmark(xp, "p_fpops", p_fpops)) continue;
        if (read_benchmark(xp, "p_iops", p_iops)) continue;
        if (read_benchmark(xp, "p_membw", p_membw)) continue;
        if (xp.read_double_field("p_calculated", p_calculated)) continue;
        if (xp.read_bool_field("p_vm_extensions_disabled", p_vm_extensions_disabled)) continue;
        if (read_cut_text_field(xp, "host_cpid", host_cpid)) continue;
        if (xp.read_int_field("timezone", timezone)) continue;
        if (read_cut_text_field(xp, "domain_name", domain_name)) continue;
        if (read_cut_text_field(xp, "ip_addr", ip_addr)) continue;
        if (xp.read_int_field("p_ncpus", p_ncpus)) continue;
        if (read_cut_text_field(xp, "p_vendor", p_vendor)) continue;
        if (read_cut_text_field(xp, "p_model", p_model)) continue;
        // Lowering happens right after the read, so "VMX" is stored as "vmx" and a plain
        // case-sensitive search finds it.
        if (read_cut_text_field(xp, "p_features", p_features)) {
            lower_case(p_features);
            continue;
        }
        if (xp.read_double_field("m_nbytes", m_nbytes)) continue;
        if (xp.read_double_field("m_cache", m_cache)) continue;
        if (xp.read_double_field("m_swap", m_swap)) continue;
        if (xp.read_double_field("d_total", d_total)) continue;
        if (xp.read_double_field("d_free", d_free)) continue;
        if (read_cut_text_field(xp, "os_name", os_name)) continue;
        if (read_cut_text_field(xp, "os_version", os_version)) continue;
        if (read_cut_text_field(xp, "virtualbox_version", virtualbox_version)) continue;
        if (xp.is_tag("coprocs")) {
            coprocs.parse(xp);
            continue;
        }
        if (xp.is_tag("opencl_cpu_prop")) {
            read_opencl_cpu_platform(xp);
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// A valid platform takes the next slot; an invalid one leaves its partial contents in the
// slot for the next element to overwrite. Beyond the last slot the element is still read,
// so the rest of the host description stays in step, and then dropped.
void HOST_INFO::read_opencl_cpu_platform(XML_SCANNER& xp) {
    // Must come before the indexing below: with a count of 4 the last valid index is 3.
    if (num_opencl_cpu_platforms >= MAX_OPENCL_CPU_PLATFORMS) {
        OPENCL_CPU_PLATFORM extra;
        extra.parse(xp);
        return;
    }
    if (opencl_cpu_platforms[num_opencl_cpu_platforms].parse(xp) == 0) {
        ++num_opencl_cpu_platforms;
    }
}

}  // namespace vmsteward
