// What users of VirtualBox published from their hosts, each with the code and the class that
// VM control must read from it. The texts are as printed (only names and paths shortened);
// VBox.log lines carry their time stamps.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vm/vbox_output.hpp"

namespace vmsteward {
namespace {

// Where the text is read.
enum class SEEN {
    answer,   // a command's answer: its code, and whether the host is ready for jobs
    start,    // a failed start: the start command's output, and `vm_log` its own VBox.log
    running,  // the VM log's tail while the job runs
};

// What the text says about the host or the guest.
enum class CLASS {
    // Ordinary command errors belong here too: a locked session has its own code, but says nothing
    // about the state of the host.
    none,
    service_unreachable,  // retried as the unreachable service
    driver_missing,       // host not ready: no usable kernel driver
    hwaccel_disabled,
    hwaccel_unsupported,
    hwaccel_in_use,  // another hypervisor holds VT-x or AMD-V
    // The host could not give the VM memory; the evidence must stand outside the guest's own log
    // lines, as in the row host_says_no_memory.
    host_out_of_memory,
    vm_out_of_memory,  // the guest's own report
};

// One published text and what must be read from it. The entries in rows() are filled by position,
// so a new field belongs at the end with a default value, as vm_log has, or every row needs a
// change.
struct PUBLISHED {
    const char* name;
    // Chooses in class_of() which readers get the text; the code is judged in the same way for all
    // three.
    SEEN seen;
    std::string text;
    // The number the command exited with (0, 1 or 2 in the rows). Log tails have no command of
    // their own and carry 0, which goes with code 0.
    int exit_status;
    // Unsigned so that the rows can use the hexadecimal form that VirtualBox prints; the test
    // converts it to int before comparing.
    uint32_t code;
    CLASS expected;
    std::string vm_log = "";  // SEEN::start: what the start wrote to VBox.log
};

// googletest finds this function by its name and argument types and uses it to show the parameter;
// a failing row then appears by its name instead of as a dump of bytes.
void PrintTo(const PUBLISHED& row, std::ostream* out) {
    *out << row.name;
}

// This output names no cause, so the log decides. With an empty vm_log the row expects
// driver_missing; with a log that shows only the change to 'PoweredOff' it expects none.
const std::string ENDED_AT_START =
    "Waiting for VM \"fento_x\" to power on...\n"
    "VBoxManage: error: The virtual machine 'fento_x' has terminated unexpectedly during "
    "startup with exit code 1 (0x1)\n"
    "VBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component MachineWrap, "
    "interface IMachine\n";

// The warning comes in front of a normal answer, and the command still exits with 0. Its row joins
// it to HOST_INFO to check that the command's success does not hide the missing driver.
const std::string DEBIAN_DRIVER_WARNING =
    "WARNING: The character device /dev/vboxdrv does not exist.\n"
    "\t Please install the virtualbox-dkms package and the appropriate\n"
    "\t headers, most likely linux-headers-amd64.\n"
    "\n"
    "\t You will not be able to start VMs until this problem is fixed.\n";

const std::string ORACLE_DRIVER_WARNING =
    "WARNING: The vboxdrv kernel module is not loaded. Either there is no module\n"
    "         available for the current kernel (6.12.9-amd64) or it failed to\n"
    "         load. Please recompile the kernel module and install it by\n"
    "\n"
    "           sudo /sbin/vboxconfig\n"
    "\n"
    "         You will not be able to start VMs until this problem is fixed.\n";

const std::string HOST_INFO =
    "Host Information:\n\nHost time: 2025-03-02T10:11:12.000000000Z\n"
    "Processor online count: 4\nProcessor count: 4\n";

// Wraps a reason in the lines VBoxManage prints when a power-up fails. The code in the details is
// the same for each reason, so those rows share one code and the class has to come from the reason
// or from vm_log.
std::string console_error(const std::string& text) {
    return "Waiting for VM \"fento_x\" to power on...\n"
           "VBoxManage: error: " +
           text +
           "\nVBoxManage: error: Details: code NS_ERROR_FAILURE (0x80004005), component "
           "ConsoleWrap, interface IConsole\n";
}

// The table for the parameterised test. Some rows differ in a single detail, so that a rule which
// matches too much fails as well as one that matches too little: VERR_NOT_AVAILABLE counts as
// hwaccel_in_use on the line with the failed HM ring-0 init, but not when it stands on a NEM line
// after an unrelated HM line.
std::vector<PUBLISHED> rows() {
    // The general failure code. It is expected both where the details print it and where a command
    // exits with 1 or 2 without printing a code, as for an unknown option.
    const uint32_t failure = 0x80004005u;
    // The code has to come from the error's own place in the text: the row for a created machine
    // has (0x80bb0001) inside a path and exits with 0, so its code is 0. Digits in either case are
    // read, as in 0xC1F30200 and 0x80bb0001. For the service the class rests on the code:
    // 0x800706BA is not service_unreachable, although its text also starts with the failure to
    // create the VirtualBox object. Lines marked "Guest Log" must not count as a host failure,
    // since the guest chooses what they say.
    return {
        // ---- where the code stands ----
        {"ended_at_start_without_log", SEEN::start, ENDED_AT_START, 1, failure,
         CLASS::driver_missing},
        {"ended_at_start_with_its_log", SEEN::start, ENDED_AT_START, 1, failure, CLASS::none,
         "00:00:00.412301 Console: Machine state changed to 'PoweredOff'\n"},
        {"created_in_a_path_holding_a_parenthesis", SEEN::answer,
         "Virtual machine 'fento_x' is created and registered.\n"
         "UUID: 3d7644fc-a583-4dc3-9573-08570439af10\n"
         "Settings file: '/var/lib/slots (0x80bb0001)/7/fento_x/fento_x.vbox'\n",
         0, 0, CLASS::none},
        {"unknown_option", SEEN::answer,
         "Usage:\n\nVBoxManage modifyvm <uuid|vmname> [--name <name>]\n\n"
         "VBoxManage: error: Unknown option: --nicspeed9\n",
         2, failure, CLASS::none},
        {"invalid_type_argument", SEEN::answer,
         "VBoxManage: error: Invalid --type argument 'fast'\n", 2, failure, CLASS::none},
        {"not_a_number", SEEN::answer,
         "VBoxManage: error: Value '' of option --memory is not a number\n", 2, failure,
         CLASS::none},
        {"no_such_controller", SEEN::answer,
         "VBoxManage: error: Could not find a controller named 'SATA Controller'\n", 1, failure,
         CLASS::none},
        {"no_snapshots_listing", SEEN::answer, "This machine does not have any snapshots\n", 1,
         failure, CLASS::none},  // the code; its listing takes it as an answer
        {"unknown_machine", SEEN::answer,
         "VBoxManage: error: Could not find a registered machine named 'al2023'\n"
         "VBoxManage: error: Details: code VBOX_E_OBJECT_NOT_FOUND (0x80bb0001), component "
         "VirtualBoxWrap, interface IVirtualBox, callee nsISupports\n"
         "VBoxManage: error: Context: \"FindMachine(Bstr(VMName).raw(), "
         "machine.asOutParam())\" at line 228 of file VBoxManageMisc.cpp\n",
         1, 0x80bb0001u, CLASS::none},
        {"session_locked", SEEN::answer,
         "VBoxManage: error: The machine 'fento_x' is already locked for a session (or being "
         "unlocked)\n"
         "VBoxManage: error: Details: code VBOX_E_INVALID_OBJECT_STATE (0x80bb0007), component "
         "MachineWrap, interface IMachine, callee nsISupports\n"
         "VBoxManage: error: Context: \"LockMachine(a->session, LockType_Write)\" at line 1048 "
         "of file VBoxManageStorageController.cpp\n",
         1, 0x80bb0007u, CLASS::none},
        {"access_denied", SEEN::answer,
         "VBoxManage: error: Code E_ACCESSDENIED (0x80070005) - Access denied (extended info not "
         "available)\n"
         "VBoxManage: error: Context: \"EnableStaticIPConfig(Bstr(pszIp).raw(), "
         "Bstr(pszNetmask).raw())\" at line 242 of file VBoxManageHostonly.cpp\n",
         1, 0x80070005u, CLASS::none},

        // ---- the service cannot be reached ----
        {"service_windows", SEEN::answer,
         "VBoxManage.exe: error: Failed to create the VirtualBox object!\n"
         "VBoxManage.exe: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution "
         "failed (extended info not available)\n"
         "VBoxManage.exe: error: Most likely, the VirtualBox COM server is not running or failed "
         "to start.\n",
         1, 0x80080005u, CLASS::service_unreachable},
        {"service_class_not_registered", SEEN::answer,
         "VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_FACTORY_NOT_REGISTERED (0x80040154) - Class not "
         "registered (extended info not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n",
         1, 0x80040154u, CLASS::service_unreachable},
        {"service_socket_failed", SEEN::answer,
         "VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code NS_ERROR_SOCKET_FAIL (0xC1F30200) - IPC daemon socket error "
         "(extended info not available)\n"
         "VBoxManage: error: Most likely, the VirtualBox COM server is not running or failed to "
         "start.\n",
         1, 0xC1F30200u, CLASS::service_unreachable},
        {"service_call_failed", SEEN::answer,
         "VBoxManage: error: The object is not ready\n"
         "VBoxManage: error: Details: code NS_ERROR_CALL_FAILED (0x800706BE), component "
         "SessionMachine, interface ISession\n",
         1, 0x800706BEu, CLASS::service_unreachable},
        {"service_rpc_unavailable", SEEN::answer,
         "VBoxManage: error: Failed to create the VirtualBox object!\n"
         "VBoxManage: error: Code RPC_S_SERVER_UNAVAILABLE (0x800706ba) - The RPC server is "
         "unavailable. (extended info not available)\n",
         1, 0x800706BAu, CLASS::none},  // its own end: VBoxSVC gone

        // ---- a host without a working kernel driver ----
        {"driver_warning_debian", SEEN::answer, DEBIAN_DRIVER_WARNING + HOST_INFO, 0, 0,
         CLASS::driver_missing},
        {"driver_warning_oracle", SEEN::answer, ORACLE_DRIVER_WARNING + "7.0.22r165102\n", 0, 0,
         CLASS::driver_missing},
        {"driver_not_installed_in_log", SEEN::start, ENDED_AT_START, 1, failure,
         CLASS::driver_missing,
         "00:00:00.043212 SUP: SUPR3Init failed: VERR_VM_DRIVER_NOT_INSTALLED\n"},
        {"driver_rc_1908", SEEN::start, console_error("Kernel driver not installed (rc=-1908)"), 1,
         failure, CLASS::driver_missing},
        {"driver_rc_1909", SEEN::start, console_error("Kernel driver not accessible (rc=-1909)"), 1,
         failure, CLASS::driver_missing},
        {"driver_rc_1912", SEEN::start,
         console_error("The VirtualBox kernel modules do not match this version of VirtualBox. "
                       "(rc=-1912)"),
         1, failure, CLASS::driver_missing},
        {"driver_version_mismatch_in_log", SEEN::start, ENDED_AT_START, 1, failure,
         CLASS::driver_missing,
         "00:00:00.051020 SUP: SUPR3Init failed rc=VERR_VM_DRIVER_VERSION_MISMATCH\n"},
        {"driverless", SEEN::start, ENDED_AT_START, 1, failure, CLASS::driver_missing,
         "00:00:00.030113 SUP: SUPR3InitEx: driverless mode (VERR_SUP_DRIVERLESS)\n"},

        // ---- another hypervisor holds VT-x or AMD-V ----
        {"vmx_root_mode", SEEN::start,
         console_error("VirtualBox can't operate in VMX root mode. Please disable the KVM "
                       "kernel extension, recompile your kernel and reboot "
                       "(VERR_VMX_IN_VMX_ROOT_MODE)"),
         1, failure, CLASS::hwaccel_in_use},
        {"svm_in_use", SEEN::start,
         console_error("VirtualBox can't enable the AMD-V extension. Please disable the KVM "
                       "kernel extension, recompile your kernel and reboot (VERR_SVM_IN_USE)"),
         1, failure, CLASS::hwaccel_in_use},
        {"hm_ring0_not_available", SEEN::start, console_error("Power up failed"), 1, failure,
         CLASS::hwaccel_in_use,
         "00:00:00.812345 VMSetError: HM ring-0 init failed: VERR_NOT_AVAILABLE\n"},
        {"not_available_elsewhere", SEEN::start, console_error("Power up failed"), 1, failure,
         CLASS::none,
         "00:00:00.700000 HM: HMR3Init: completed\n"
         "00:00:00.812345 NEM: VERR_NOT_AVAILABLE\n"},
        {"svme_not_enabled", SEEN::start,
         console_error("AMD-V is not enabled on this host (VERR_SVM_HOST_SVME_NOT_ENABLED)"), 1,
         failure, CLASS::hwaccel_in_use},

        // ---- the older classes, as published ----
        {"vmx_not_available", SEEN::start, console_error("VT-x is not available (VERR_VMX_NO_VMX)"),
         1, failure, CLASS::hwaccel_unsupported,
         "00:00:01.624239 Power up failed (vrc=VERR_VMX_NO_VMX, rc=NS_ERROR_FAILURE "
         "(0X80004005))\n"},
        {"vmx_disabled", SEEN::start,
         console_error("VT-x is disabled in the BIOS for all CPU modes "
                       "(VERR_VMX_MSR_ALL_VMX_DISABLED)"),
         1, failure, CLASS::hwaccel_disabled},
        {"svm_disabled", SEEN::start,
         console_error("AMD-V is disabled in the BIOS (or by the host OS) (VERR_SVM_DISABLED)"), 1,
         failure, CLASS::hwaccel_disabled},
        {"low_memory", SEEN::start,
         console_error("Out of memory condition when allocating memory with low physical "
                       "backing. (VERR_NO_LOW_MEMORY)"),
         1, failure, CLASS::host_out_of_memory},

        // ---- lines the guest wrote ----
        {"guest_says_no_memory", SEEN::running,
         "00:00:14.571713 VMMDev: Guest Log: VERR_NO_MEMORY\n", 0, 0, CLASS::none},
        {"guest_says_em_no_memory_on_4_3", SEEN::running,
         "00:00:14.571713 Guest Log: VERR_EM_NO_MEMORY\n", 0, 0, CLASS::none},
        {"host_says_no_memory", SEEN::running,
         "00:00:14.571713 VMMDev: Guest Log: all well\n"
         "00:00:20.000000 PGM: Failed to allocate a page: VERR_NO_MEMORY\n",
         0, 0, CLASS::host_out_of_memory},
        {"guest_out_of_memory", SEEN::running,
         "00:00:14.571713 VMMDev: Guest Log: EXIT_OUT_OF_MEMORY\n", 0, 0, CLASS::vm_out_of_memory},
        {"out_of_memory_outside_the_guest", SEEN::running,
         "00:00:14.571713 Console: EXIT_OUT_OF_MEMORY\n", 0, 0, CLASS::none},
        {"guest_fakes_host_failures_at_start", SEEN::start, console_error("Power up failed"), 1,
         failure, CLASS::none,
         "00:00:00.300000 VMMDev: Guest Log: VERR_VM_DRIVER_NOT_INSTALLED rc=-1908\n"
         "00:00:00.300001 VMMDev: Guest Log: VERR_VMX_IN_VMX_ROOT_MODE VERR_SVM_IN_USE\n"
         "00:00:00.300002 VMMDev: Guest Log: HM ring-0 init failed: VERR_NOT_AVAILABLE\n"
         "00:00:00.300003 VMMDev: Guest Log: VERR_SVM_DISABLED VERR_VMX_NO_VMX VERR_NO_MEMORY\n"},
    };
}

// Asks the readers that fit the place where the text was seen and translates their answer to the
// test's own CLASS. The code matters only for answers; a failed start and a running VM are judged
// by their texts.
CLASS class_of(const PUBLISHED& row, int code) {
    switch (row.seen) {
        case SEEN::answer:
            // Tested before the code, because the warning comes with a successful command: the
            // Debian row has code 0 and would otherwise end as none.
            if (kernel_driver_warning(row.text)) return CLASS::driver_missing;
            return is_service_unreachable(code) ? CLASS::service_unreachable : CLASS::none;
        case SEEN::start:
            // The log goes first and the command's output second; both are strings, so swapped
            // arguments would still compile. Either one can hold the proof: rc=-1908 stands in the
            // output, VERR_VM_DRIVER_NOT_INSTALLED in the log.
            switch (start_failure_on_host(row.vm_log, row.text)) {
                // The cases are written out without a default, so that the compiler can warn when
                // HOST_FAILURE gains a value.
                case HOST_FAILURE::none:
                    return CLASS::none;
                case HOST_FAILURE::driver_missing:
                    return CLASS::driver_missing;
                case HOST_FAILURE::hwaccel_disabled:
                    return CLASS::hwaccel_disabled;
                case HOST_FAILURE::hwaccel_unsupported:
                    return CLASS::hwaccel_unsupported;
                case HOST_FAILURE::hwaccel_in_use:
                    return CLASS::hwaccel_in_use;
                case HOST_FAILURE::out_of_memory:
                    return CLASS::host_out_of_memory;
            }
            break;
        case SEEN::running:
            // The rows want EXIT_OUT_OF_MEMORY to count only on a guest line and VERR_NO_MEMORY
            // only outside one. When a tail satisfies both readers, the guest's report decides the
            // class.
            if (shows_vm_out_of_memory(row.text)) return CLASS::vm_out_of_memory;
            if (shows_host_out_of_memory(row.text)) return CLASS::host_out_of_memory;
            return CLASS::none;
    }
    return CLASS::none;
}

class PublishedOutput : public ::testing::TestWithParam<PUBLISHED> {};

TEST_P(PublishedOutput, GivesItsCodeAndClass) {
    const PUBLISHED& row = GetParam();
    // Text and exit status are both needed: where no code is printed, the rows expect the general
    // failure after exit 1 or 2 and code 0 after exit 0.
    int code = judge_result(row.text, row.exit_status);
    // The cast keeps the 32 bits, so 0x80004005 becomes -2147467259; codes with the top bit set
    // are negative as int.
    EXPECT_EQ(code, static_cast<int>(row.code));
    EXPECT_EQ(class_of(row, code), row.expected);
    // A shell's locale warning in front changes neither.
    std::string warned =
        "bash: warning: setlocale: LC_ALL: cannot change locale (C.UTF-8)\n" + row.text;
    // The warning ends with a newline, so the row's own text still begins on a new line once the
    // warning is removed. The code must then equal the one judged without it.
    EXPECT_EQ(judge_result(without_locale_warnings(warned), row.exit_status), code);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PublishedOutput, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<PUBLISHED>& info) {
                             // The row's name becomes the end of the test's name, as in
                             // GivesItsCodeAndClass/vmx_root_mode, so names must be unique and use
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vmsteward
