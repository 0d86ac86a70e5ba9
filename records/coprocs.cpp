/*
 * Fills records describing a host's GPUs, OpenCL devices and OpenCL CPU platforms from XML
 * elements, using one scanner that moves forward as it is handed from parser to parser.
 * COPROCS::parse dispatches on the start tag: a typed GPU element fills its vendor record, and the
 * common part of that record is then copied into the list, while a generic element is built in a
 * local entry first. Nested PCI and OpenCL elements are read by their own parsers, which consume
 * the matching end tag before the outer loop goes on. Records are reset before fields are read
 * into them, so a field missing from the XML keeps its reset value.
 */
#include "records/coprocs.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_codes.hpp"
#include "lib/strings.hpp"
#include "records/field_text.hpp"

namespace vmsteward {

namespace {

// The records hold only numbers, flags and fixed texts, so all-zero bytes are their empty
// state.
template <typename T>
void zero(T& record) {
    // T is deduced from the caller's *this, so a typed GPU record is cleared whole, including its
    // COPROCESSOR part and the embedded OpenCL device. This holds only while the records stay
    // plain data: a std::string member or a virtual function would be destroyed by the memset. The
    // void cast marks the overwrite of a class object as deliberate.
    memset(static_cast<void*>(&record), 0, sizeof record);
}

// A base-10 number at the start of text, as the client writes device lists; anything that is
// not a number reads as 0, a number beyond int is pinned to the int range.
int leading_int(const char* text) {
    // strtol skips leading blanks and stops at the first character that is not part of the number,
    // so "12 7" gives 12.
    long value = strtol(text, nullptr, 10);
    // Matters where long is wider than int: 3000000000 becomes 2147483647 instead of wrapping to a
    // negative number in the cast.
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int>(value);
}

// "a b c" into up to three slots; numbers not given leave their slots as they are.
void read_three_ints(const char* text, int (&slots)[3]) {
    const char* piece = text;
    for (int i = 0; i < 3 && piece != nullptr; ++i) {
        // With "512 64" the first two slots become 512 and 64; strchr then finds no further blank,
        // piece turns null and the third slot is left alone.
        slots[i] = leading_int(piece);
        piece = strchr(piece, ' ');
        if (piece != nullptr) ++piece;
    }
}

// Blank-separated device numbers; at most as many as there are slots.
void read_device_nums(const char* text, int (&slots)[COPROCESSOR::MAX_DEVICE_NUMS]) {
    // Counts the slots written so far. Slots from this index on are not touched, so "2 5" read
    // over the identity list gives 2, 5, 2, 3 and so on.
    int stored = 0;
    const char* p = text;
    while (*p != '\0' && stored < COPROCESSOR::MAX_DEVICE_NUMS) {
        while (*p == ' ' || *p == '\t') ++p;
        // Trailing blanks end here. Without this check "3 " would store a second number, 0,
        // because leading_int reads empty text as 0.
        if (*p == '\0') break;
        slots[stored++] = leading_int(p);
        while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
    }
}

// The COPROCESSOR fields that the typed GPU elements share. have_cuda and have_cal belong to
// one vendor each, so the caller says which of them its element may carry.
bool read_common_gpu_field(XML_SCANNER& xp, COPROCESSOR& c, bool cuda, bool cal) {
    // The chain stops at the first reader that accepts the current tag, and true tells the calling
    // loop to move on to the next one. With cuda or cal false, that vendor's flag is not even
    // tried, so its tag is treated like an unknown one and the field stays false.
    return xp.read_int_field("count", c.count) ||
           xp.read_double_field("peak_flops", c.peak_flops) ||
           (cuda && xp.read_bool_field("have_cuda", c.have_cuda)) ||
           (cal && xp.read_bool_field("have_cal", c.have_cal)) ||
           xp.read_bool_field("have_opencl", c.have_opencl) ||
           xp.read_double_field("available_ram", c.available_ram) ||
           xp.read_double_field("req_secs", c.req_secs) ||
           xp.read_double_field("req_instances", c.req_instances) ||
           xp.read_double_field("estimated_delay", c.estimated_delay);
}

// Must run after zero(), which would wipe both values. Afterwards an estimated_delay of -1 means
// the element gave none, as distinct from a given 0.
void typed_reset(COPROCESSOR& c, PROCESSOR_KIND kind) {
    copy_bounded(c.type, processor_kind_name(kind), sizeof c.type);
    c.estimated_delay = -1.0;
}

}  // namespace

const char* processor_kind_name(PROCESSOR_KIND kind) {
    // There is no default case, so compilers can warn when a new kind is added without a name. The
    // return after the switch catches values cast from outside the enumeration.
    switch (kind) {
        case PROCESSOR_KIND::cpu:
            return "CPU";
        case PROCESSOR_KIND::nvidia:
            return "NVIDIA";
        case PROCESSOR_KIND::ati:
            return "ATI";
        case PROCESSOR_KIND::intel_gpu:
            return "intel_gpu";
    }
    return "unknown";
}

const char* processor_kind_name(int kind) {
    // The range is checked before the cast: 3 gives "intel_gpu", while -1 and 4 give "unknown".
    // The upper bound names the last enumerator, so a kind added after it must be put here too.
    if (kind < 0 || kind > static_cast<int>(PROCESSOR_KIND::intel_gpu)) return "unknown";
    return processor_kind_name(static_cast<PROCESSOR_KIND>(kind));
}

// ---- PCI_LOCATION

void PCI_LOCATION::reset() {
    zero(*this);
}

int PCI_LOCATION::parse(XML_SCANNER& xp) {
    reset();
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        // The end tag is tested before the fields and is the only successful way out; leaving the
        // loop means the input ran out inside the element.
        if (xp.is_tag("/pci_info")) return 0;
        if (xp.read_int_field("bus_id", bus_id)) continue;
        if (xp.read_int_field("device_id", device_id)) continue;
        if (xp.read_int_field("domain_id", domain_id)) continue;
    }
    return ERR_XML_PARSE;
}

// ---- OPENCL_DEVICE

void OPENCL_DEVICE::reset() {
    zero(*this);
}

// Fields absent from the element keep what they held before, so the caller has to supply a cleared
// device. The GPU parsers do so through their own reset, which covers the embedded device, and
// OPENCL_CPU_PLATFORM::reset does it explicitly.
int OPENCL_DEVICE::parse(XML_SCANNER& xp, const char* end_tag) {
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.is_tag(end_tag)) return 0;
        if (read_cut_text_field(xp, "name", name)) continue;
        if (read_cut_text_field(xp, "vendor", vendor)) continue;
        uint64_t id = 0;
        if (xp.read_uint64_field("vendor_id", id)) {
            // The cast keeps the low 32 bits, so 4294967297 would be stored as 1.
            vendor_id = static_cast<uint32_t>(id);
            continue;
        }
        if (xp.read_int_field("available", available)) continue;
        if (xp.read_uint64_field("half_fp_config", half_fp_config)) continue;
        if (xp.read_uint64_field("single_fp_config", single_fp_config)) continue;
        if (xp.read_uint64_field("double_fp_config", double_fp_config)) continue;
        if (xp.read_int_field("endian_little", endian_little)) continue;
        if (xp.read_uint64_field("execution_capabilities", execution_capabilities)) continue;
        if (read_cut_text_field(xp, "extensions", extensions)) continue;
        if (xp.read_uint64_field("global_mem_size", global_mem_size)) continue;
        if (xp.read_uint64_field("local_mem_size", local_mem_size)) continue;
        if (xp.read_int_field("max_clock_frequency", max_clock_frequency)) continue;
        if (xp.read_int_field("max_compute_units", max_compute_units)) continue;
        if (read_cut_text_field(xp, "opencl_platform_version", opencl_platform_version)) continue;
        if (read_cut_text_field(xp, "opencl_device_version", opencl_device_version)) continue;
        if (read_cut_text_field(xp, "opencl_driver_version", opencl_driver_version)) continue;
        if (xp.read_int_field("device_num", device_num)) continue;
        if (xp.read_double_field("peak_flops", peak_flops)) continue;
        if (xp.read_int_field("is_used", is_used)) continue;
        if (xp.read_double_field("opencl_available_ram", opencl_available_ram)) continue;
        if (xp.read_int_field("opencl_device_index", opencl_device_index)) continue;
    }
    return ERR_XML_PARSE;
}

// ---- COPROCESSOR (generic list entry)

void COPROCESSOR::reset() {
    zero(*this);
}

int COPROCESSOR::parse(XML_SCANNER& xp) {
    reset();
    // Has to follow reset(), which leaves all the numbers 0. An entry with a count of 2 and no
    // device_nums element thus lists devices 0 and 1.
    for (int i = 0; i < MAX_DEVICE_NUMS; ++i) device_nums[i] = i;
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        // An entry without a type could not be told apart by kind, so it is refused even though
        // its XML was complete. The end tag has been consumed by then, which lets the caller carry
        // on with the next element.
        if (xp.is_tag("/coproc")) return type[0] != '\0' ? 0 : ERR_XML_PARSE;
        if (read_cut_text_field(xp, "type", type)) continue;
        if (xp.read_int_field("count", count)) continue;
        if (xp.read_double_field("peak_flops", peak_flops)) continue;
        char nums[256];
        if (read_cut_text_field(xp, "device_nums", nums)) {
            read_device_nums(nums, device_nums);
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// ---- NVIDIA_COPROCESSOR

void NVIDIA_COPROCESSOR::reset() {
    zero(*this);
    typed_reset(*this, PROCESSOR_KIND::nvidia);
}

int NVIDIA_COPROCESSOR::parse(XML_SCANNER& xp) {
    reset();
    // Next free slot in pci_locations; it advances only after a successful parse, so the stored
    // locations have no gaps.
    int pci_stored = 0;
    // Scratch text shared by the two dimension fields; each is converted before the next tag is
    // read.
    char dims[256];
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.is_tag("/coproc_cuda")) return 0;
        if (read_common_gpu_field(xp, *this, true, false)) continue;
        if (xp.read_int_field("cudaVersion", cudaVersion)) continue;
        if (xp.read_int_field("drvVersion", drvVersion)) continue;
        if (read_cut_text_field(xp, "name", name)) continue;
        if (xp.read_double_field("totalGlobalMem", totalGlobalMem)) continue;
        if (xp.read_double_field("sharedMemPerBlock", sharedMemPerBlock)) continue;
        if (xp.read_int_field("regsPerBlock", regsPerBlock)) continue;
        if (xp.read_int_field("warpSize", warpSize)) continue;
        if (xp.read_double_field("memPitch", memPitch)) continue;
        if (xp.read_int_field("maxThreadsPerBlock", maxThreadsPerBlock)) continue;
        if (read_cut_text_field(xp, "maxThreadsDim", dims)) {
            read_three_ints(dims, maxThreadsDim);
            continue;
        }
        if (read_cut_text_field(xp, "maxGridSize", dims)) {
            read_three_ints(dims, maxGridSize);
            continue;
        }
        if (xp.read_int_field("clockRate", clockRate)) continue;
        if (xp.read_double_field("totalConstMem", totalConstMem)) continue;
        if (xp.read_int_field("major", major)) continue;
        if (xp.read_int_field("minor", minor)) continue;
        if (xp.read_double_field("textureAlignment", textureAlignment)) continue;
        if (xp.read_int_field("deviceOverlap", deviceOverlap)) continue;
        if (xp.read_int_field("multiProcessorCount", multiProcessorCount)) continue;
        if (xp.is_tag("pci_info")) {
            PCI_LOCATION location;
            // The parse has to come first in this condition. It consumes the element's body even
            // when the array is full; with the operands swapped, the inner tags of a surplus
            // element would be left to the outer loop.
            if (location.parse(xp) == 0 && pci_stored < MAX_PCI_LOCATIONS) {
                pci_locations[pci_stored++] = location;
            }
            continue;
        }
        if (xp.is_tag("coproc_opencl")) {
            int retval = opencl.parse(xp, "/coproc_opencl");
            // The OpenCL parser fails only when the input ends before its end tag, so there is
            // nothing left to read here. The half-filled record is cleared by parse_typed.
            if (retval != 0) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// ---- ATI_COPROCESSOR

void ATI_COPROCESSOR::reset() {
    zero(*this);
    typed_reset(*this, PROCESSOR_KIND::ati);
}

int ATI_COPROCESSOR::parse(XML_SCANNER& xp) {
    reset();
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.is_tag("/coproc_ati")) return 0;
        if (read_common_gpu_field(xp, *this, false, true)) continue;
        if (read_cut_text_field(xp, "name", name)) continue;
        if (read_cut_text_field(xp, "CALVersion", CALVersion)) continue;
        if (xp.read_bool_field("atirt_detected", atirt_detected)) continue;
        if (xp.read_bool_field("amdrt_detected", amdrt_detected)) continue;
        if (xp.read_int_field("target", target)) continue;
        if (xp.read_int_field("localRAM", localRAM)) continue;
        if (xp.read_int_field("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.read_int_field("cachedRemoteRAM", cachedRemoteRAM)) continue;
        if (xp.read_int_field("engineClock", engineClock)) continue;
        if (xp.read_int_field("memoryClock", memoryClock)) continue;
        if (xp.read_int_field("wavefrontSize", wavefrontSize)) continue;
        if (xp.read_int_field("numberOfSIMD", numberOfSIMD)) continue;
        // Read into a local first so that the field holds only 0 or 1: an element value of 3 or -1
        // is stored as 1.
        int number = 0;
        if (xp.read_int_field("doublePrecision", number)) {
            doublePrecision = number != 0 ? 1 : 0;
            continue;
        }
        if (xp.read_int_field("pitch_alignment", pitch_alignment)) continue;
        if (xp.read_int_field("surface_alignment", surface_alignment)) continue;
        if (xp.read_int_field("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.read_int_field("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.read_int_field("maxResource2DHeight", maxResource2DHeight)) continue;
        if (xp.is_tag("coproc_opencl")) {
            int retval = opencl.parse(xp, "/coproc_opencl");
            if (retval != 0) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// ---- INTEL_GPU_COPROCESSOR

void INTEL_GPU_COPROCESSOR::reset() {
    zero(*this);
    typed_reset(*this, PROCESSOR_KIND::intel_gpu);
}

int INTEL_GPU_COPROCESSOR::parse(XML_SCANNER& xp) {
    reset();
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.is_tag("/coproc_intel_gpu")) return 0;
        // Both vendor flags are switched off, so have_cuda and have_cal stay false from the reset
        // whatever the element contains.
        if (read_common_gpu_field(xp, *this, false, false)) continue;
        if (read_cut_text_field(xp, "name", name)) continue;
        if (read_cut_text_field(xp, "version", version)) continue;
        if (xp.is_tag("coproc_opencl")) {
            int retval = opencl.parse(xp, "/coproc_opencl");
            if (retval != 0) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// ---- COPROCS

namespace {

// The list has a fixed size; a host with more devices than that keeps the first ones.
void add_entry(COPROCS& list, const COPROCESSOR& entry) {
    // count is both the number of used entries and the next free index. The CPU entry takes index
    // 0, so the first device goes to index 1 and at most seven devices fit.
    if (list.count >= COPROCS::MAX_ENTRIES) return;
    list.entries[list.count++] = entry;
}

// Parses one typed element into `record`; on success its common part joins the list.
template <typename TYPED>
void parse_typed(XML_SCANNER& xp, COPROCS& list, TYPED& record) {
    if (record.parse(xp) != 0) {
        // Drops the fields read before the failure, so the record is either complete or in its
        // reset state. Entries already listed from an earlier element of the same kind stay.
        record.reset();
        return;
    }
    // The cast narrows the record to its base, so the list gets the common fields and the OpenCL
    // device, while vendor fields such as the PCI locations remain only in the typed record. This
    // entry also carries estimated_delay -1 when none was given, unlike a generic entry, which has
    // 0.
    add_entry(list, static_cast<const COPROCESSOR&>(record));
}

}  // namespace

void COPROCS::reset() {
    count = 0;
    // Clears the whole array rather than just the used entries, so nothing from an earlier parse
    // survives beyond count.
    for (COPROCESSOR& entry : entries) entry.reset();
    nvidia.reset();
    ati.reset();
    intel_gpu.reset();
    // Must come after the loop above, which empties this text again. Only the type is set, so the
    // CPU entry's own count of devices stays 0.
    copy_bounded(entries[0].type, processor_kind_name(PROCESSOR_KIND::cpu), sizeof entries[0].type);
    count = 1;
}

int COPROCS::parse(XML_SCANNER& xp) {
    reset();
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.is_tag("/coprocs")) return 0;
        if (xp.is_tag("coproc_cuda")) {
            parse_typed(xp, *this, nvidia);
        } else if (xp.is_tag("coproc_ati")) {
            parse_typed(xp, *this, ati);
        } else if (xp.is_tag("coproc_intel_gpu")) {
            parse_typed(xp, *this, intel_gpu);
        } else if (xp.is_tag("coproc")) {
            // A fresh local entry, so a failed element never reaches the list.
            COPROCESSOR entry;
            int retval = entry.parse(xp);
            if (retval != 0) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
                // A missing type is not fatal to the list: the scanner already stands behind the
                // bad element's end tag, and later devices are still read. If the input has ended
                // instead, the loop ends and the error is returned below.
                continue;
            }
            add_entry(*this, entry);
        }
    }
    return ERR_XML_PARSE;
}

// ---- OPENCL_CPU_PLATFORM

void OPENCL_CPU_PLATFORM::reset() {
    // An empty string needs only its first byte cleared; the bytes behind the terminator are left
    // as they are.
    platform_vendor[0] = '\0';
    device.reset();
}

int OPENCL_CPU_PLATFORM::parse(XML_SCANNER& xp) {
    reset();
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        // The vendor text may come before or after the device element, so whether it was given can
        // be judged only at the end tag. A missing device element is accepted and leaves device in
        // its reset state.
        if (xp.is_tag("/opencl_cpu_prop")) return platform_vendor[0] != '\0' ? 0 : ERR_XML_PARSE;
        if (read_cut_text_field(xp, "platform_vendor", platform_vendor)) continue;
        if (xp.is_tag("opencl_cpu_info")) {
            int retval = device.parse(xp, "/opencl_cpu_info");
            if (retval != 0) return retval;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

}  // namespace vmsteward
