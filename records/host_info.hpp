// The client's description of the computer the job runs on (<host_info> in init_data.xml).
//
// Only p_features is acted on: VM creation looks in it for "vmx", "svm" and "hypervisor" to
// decide on VirtualBox hardware acceleration. Everything else is read and kept.
#pragma once

#include "lib/xml_scanner.hpp"
#include "records/coprocs.hpp"

namespace vmsteward {

struct HOST_INFO {
    static constexpr int MAX_OPENCL_CPU_PLATFORMS = 4;

    int timezone;
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // stored in lower case
    double p_fpops;         // never negative
    double p_iops;          // never negative
    double p_membw;         // never negative
    double p_calculated;    // the client's bookkeeping value for the benchmarks
    bool p_vm_extensions_disabled;
    double m_nbytes;  // bytes
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char virtualbox_version[256];
    COPROCS coprocs;  // CPU entry first, always
    // Valid <opencl_cpu_prop> elements in element order; only the first
    // num_opencl_cpu_platforms (0 to 4) slots are meaningful. A fifth valid one is dropped.
    int num_opencl_cpu_platforms;
    OPENCL_CPU_PLATFORM opencl_cpu_platforms[MAX_OPENCL_CPU_PLATFORMS];

    // coprocs in its initial state (CPU entry only), platform slots reset, then reset().
    HOST_INFO();

    // Every number and flag 0, every text empty, platform count 0. Leaves coprocs and the
    // contents of the platform slots alone: the coprocessor list is replaced only when a
    // <coprocs> element is parsed.
    void reset();

    // Body of <host_info>, after the scanner returned that tag. 0 at </host_info>, -112
    // (ERR_XML_PARSE) when the input ends first; fields read so far keep their values.
    // Unknown tags are passed over one by one without logging.
    int parse(XML_SCANNER& xp);

  private:
    void read_opencl_cpu_platform(XML_SCANNER& xp);
};

}  // namespace vmsteward
