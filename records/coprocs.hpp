// The host's graphics processors and OpenCL devices as the client lists them inside
// <host_info>: the coprocessor list (<coprocs>) and the OpenCL CPU platforms
// (<opencl_cpu_prop>).
//
// The job wrapper acts on none of this; the parsers exist so that the host description is read
// completely. Every parser is called right after the scanner returned its start tag, reads up
// to its own end tag and returns 0 there, or -112 (ERR_XML_PARSE) when the input ends first.
// A tag that a parser does not know is passed over one tag at a time (its body is not skipped
// as a unit) and nothing is logged, except where a parser says otherwise. Every text field is
// a fixed buffer that always holds a terminated string; over-long values are cut to fit.
#pragma once

#include <cstdint>

#include "lib/xml_scanner.hpp"

namespace vmsteward {

enum class PROCESSOR_KIND : int {
    cpu = 0,
    nvidia = 1,
    ati = 2,
    intel_gpu = 3,
};

// "CPU", "NVIDIA", "ATI", "intel_gpu"; "unknown" for any other value. These are the texts the
// `type` field of a coprocessor entry holds.
const char* processor_kind_name(PROCESSOR_KIND kind);
const char* processor_kind_name(int kind);

// One NVIDIA device's place on the PCI bus; all fields 0 when not given.
struct PCI_LOCATION {
    int bus_id = 0;
    int device_id = 0;
    int domain_id = 0;

    void reset();
    // Body of <pci_info>; starts from all zero. 0 at </pci_info>, -112 at end of input.
    int parse(XML_SCANNER& xp);
};

// One OpenCL device. Reset state: every number zero, every text empty.
struct OPENCL_DEVICE {
    char name[256];
    char vendor[256];
    uint32_t vendor_id;  // read as a 64-bit number, kept in 32 bits
    int available;
    uint64_t half_fp_config;
    uint64_t single_fp_config;
    uint64_t double_fp_config;
    int endian_little;
    uint64_t execution_capabilities;
    char extensions[1024];
    uint64_t global_mem_size;  // bytes
    uint64_t local_mem_size;   // bytes
    int max_clock_frequency;   // MHz
    int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int is_used;  // 0 = ignored by configuration, 2 = used, anything else = not used
    double opencl_available_ram;  // bytes
    int opencl_device_index;

    OPENCL_DEVICE() { reset(); }
    void reset();
    // Reads until the tag equal to `end_tag` ("/coproc_opencl" or "/opencl_cpu_info"):
    // 0 there, -112 at end of input. Does not reset first.
    int parse(XML_SCANNER& xp, const char* end_tag);
};

// One entry of the coprocessor list, and the common first part of the typed GPU records.
struct COPROCESSOR {
    static constexpr int MAX_DEVICE_NUMS = 64;

    char type[256];     // a processor_kind_name text
    int count;          // number of devices of this type
    double peak_flops;  // of one device, FLOPS
    bool have_cuda;     // NVIDIA only
    bool have_cal;      // ATI only
    bool have_opencl;
    double available_ram;  // bytes
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[MAX_DEVICE_NUMS];  // generic <coproc> entries only
    OPENCL_DEVICE opencl;              // typed GPU records only (<coproc_opencl>)

    COPROCESSOR() { reset(); }
    // List-entry reset: every field zero, every text empty, estimated_delay 0.
    void reset();
    // A generic <coproc> element: starts from the reset state with device_nums[i] = i, then
    // reads type, count, peak_flops and device_nums (blank-separated numbers, at most 64; the
    // others keep their identity values). Unknown tags and loose text are passed over.
    // At </coproc>: 0 when `type` is not empty, else -112; -112 at end of input.
    int parse(XML_SCANNER& xp);
};

// <coproc_cuda>.
struct NVIDIA_COPROCESSOR : COPROCESSOR {
    static constexpr int MAX_PCI_LOCATIONS = 64;

    int cudaVersion;
    int drvVersion;
    char name[256];
    double totalGlobalMem;  // bytes
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];  // "a b c"; numbers not given leave their slots unchanged
    int maxGridSize[3];    // same form
    int clockRate;         // kHz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;
    // One per <pci_info>, in element order; entry i belongs to device i. Elements beyond
    // the 64th are parsed and dropped.
    PCI_LOCATION pci_locations[MAX_PCI_LOCATIONS];

    NVIDIA_COPROCESSOR() { reset(); }
    // Typed reset: all zero, type "NVIDIA", estimated_delay -1.
    void reset();
    // Starts from the typed reset. 0 at </coproc_cuda>; -112 at end of input; a nonzero
    // result of the embedded <coproc_opencl> parse is returned at once.
    int parse(XML_SCANNER& xp);
};

// <coproc_ati>.
struct ATI_COPROCESSOR : COPROCESSOR {
    char name[256];
    char CALVersion[50];
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;  // MiB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 1 when the element's number is nonzero, else 0
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    ATI_COPROCESSOR() { reset(); }
    // Typed reset: all zero, type "ATI", estimated_delay -1.
    void reset();
    // As NVIDIA_COPROCESSOR::parse, ending at </coproc_ati>.
    int parse(XML_SCANNER& xp);
};

// <coproc_intel_gpu>.
struct INTEL_GPU_COPROCESSOR : COPROCESSOR {
    char name[256];
    char version[50];

    INTEL_GPU_COPROCESSOR() { reset(); }
    // Typed reset: all zero, type "intel_gpu", estimated_delay -1.
    void reset();
    // As NVIDIA_COPROCESSOR::parse, ending at </coproc_intel_gpu>.
    int parse(XML_SCANNER& xp);
};

// The coprocessor list of a host. entries[0] is always the CPU entry (type "CPU", everything
// else zero); parsed devices follow in element order. nvidia, ati and intel_gpu hold the full
// description from the last element of their kind (typed reset again when it failed); the
// COPROCESSOR part of each successful one is also copied into the list.
struct COPROCS {
    static constexpr int MAX_ENTRIES = 8;

    int count;  // used entries, CPU entry included
    COPROCESSOR entries[MAX_ENTRIES];
    NVIDIA_COPROCESSOR nvidia;
    ATI_COPROCESSOR ati;
    INTEL_GPU_COPROCESSOR intel_gpu;

    // The initial state: every entry and typed record reset, then the CPU entry; count 1.
    COPROCS() { reset(); }
    void reset();
    // Body of <coprocs>: starts from the initial state. 0 at </coprocs>, -112 at end of
    // input. A failed typed element leaves its record reset and adds nothing; a failed
    // <coproc> writes "failed to parse <coproc>: %d\n" and adds nothing. A device element
    // that finds the list full is parsed and dropped.
    int parse(XML_SCANNER& xp);
};

// One OpenCL CPU platform (<opencl_cpu_prop>).
struct OPENCL_CPU_PLATFORM {
    char platform_vendor[256];
    OPENCL_DEVICE device;  // <opencl_cpu_info>

    OPENCL_CPU_PLATFORM() { reset(); }
    void reset();
    // Starts from the reset state. At </opencl_cpu_prop>: 0 when platform_vendor is not
    // empty, else -112; -112 at end of input; a nonzero device parse result at once.
    int parse(XML_SCANNER& xp);
};

}  // namespace vmsteward
