// Whole-job test support: one job's slot with its work-unit files, the VBoxManage stand-in
// first on PATH with a VirtualBox home of its own, and the real vmsteward binary run in the
// slot through the client stand-in (or alone, as without a client), usually under libfaketime
// at a speed-up. After the run a test reads what the job left: exit status, slot files, the
// job's log (stderr.txt), the client stand-in's event lines and every VBoxManage argument
// vector the stand-in received.
#pragma once

#include <string>
#include <vector>

#include "testing/test_support.hpp"

namespace vmsteward::scenarios {

// ---- the clock a test needs ----

// Most whole-job tests run their job under libfaketime: sped up, or with its wall clock moved.
// A static program escapes libfaketime (a preloaded library), so only a test that runs its
// job at the real clock can also run against the static release program. Every whole-job
// test declares which it needs. The build labels the tests declared JOB_CLOCK::real
// "release", the tests the release script runs against the static program; a whole-job
// program run with --list-clocks prints each of its tests with its declaration
// ("libfaketime", "real" or "undeclared"), one a line.
enum class JOB_CLOCK { libfaketime, real };

// Declares the clock of the test `name` of `suite`, a parameterised suite named without its
// instantiation's prefix ("Scenario", "Runs/guest_shuts_down"); with `name` "*", of every test
// of the suite that no declaration of its own names. Returns true, to initialise a constant:
//     const bool CLOCK_DECLARED = declare_job_clock("JobReport", "*", JOB_CLOCK::libfaketime);
bool declare_job_clock(const std::string& suite, const std::string& name, JOB_CLOCK clock);

// The clock declared for a test by its full name ("Table/Scenario.Runs/guest_shuts_down");
// false when none was.
bool declared_job_clock(const std::string& full_name, JOB_CLOCK& clock);

// Processor features every scenario gives the client stand-in, so that no result depends on
// the processor of the machine that runs the tests: hardware virtualisation present, no
// hypervisor below.
inline constexpr const char* FIXED_PROCESSOR_FEATURES = "fpu sse sse2 vmx";

// Whether this build's client stand-in takes --p-features (asked once, from its usage text).
bool client_takes_processor_features();

// The first executable file `name` in a directory of PATH; empty when there is none.
std::string program_on_path(const std::string& name);

// ---- the work unit ----

// The job file of most whole-job tests: a 32-bit Linux guest (whether the host has VT-x then
// never decides creation) of 256 MB with a shared directory, and `settings` (whole elements,
// each on a line of its own) inside <vbox_job>.
std::string job_with(const std::string& settings);

// The client stand-in's result name when no --result-name is given.
inline constexpr const char* DEFAULT_RESULT_NAME = "fento_client_result_0";
// The machine's name for the job of `result_name`: "fento_" and the first 16 hexadecimal
// digits of its MD5 digest.
std::string vm_name_for(const std::string& result_name);
// The machine's name for the client stand-in's default result.
std::string default_vm_name();

struct JOB_RUN {
    int exit_status = -1;     // of vmsteward (through the client: the client's last report)
    bool timed_out = false;   // the run was stopped at its real-time deadline
    std::string output;       // the client stand-in's event lines, or vmsteward's own output
    double real_seconds = 0;  // wall time the run took
};

// One VirtualBox argument vector, argv[0] dropped ("-q" and the sub-command onward).
using CALL = std::vector<std::string>;

class SLOT {
  public:
    // A private parent directory holds the slot (named `slot_name`), the VirtualBox home
    // "vbox" and the HOME "home", so parallel tests share nothing; a sandboxed job's
    // VirtualBox home "virtualbox" lands in the same parent.
    explicit SLOT(const std::string& slot_name = "slot");
    ~SLOT();
    SLOT(const SLOT&) = delete;
    SLOT& operator=(const SLOT&) = delete;

    const std::string& path() const { return slot_; }
    const std::string& parent() const { return parent_.path; }
    const std::string& vbox_home() const { return vbox_home_; }
    std::string operator/(const std::string& name) const { return slot_ + "/" + name; }

    // Work-unit files.
    void write(const std::string& name, const std::string& content) const;
    void job_file(const std::string& xml) const { write("vbox_job.xml", xml); }
    // A symbolic link at `name` to `target` (taken as it is), its directories made: one a
    // guest of an earlier run left in "shared", say.
    void link(const std::string& name, const std::string& target) const;
    // The stand-in's guest script is the disk image's text.
    void guest(const std::string& script, const std::string& image = "vm_image.vdi") const {
        write(image, script);
    }
    // Stand-in fault rules and seed, in the VirtualBox home (see tools/vboxmanage/README.md).
    void faults(const std::string& rules) const;
    void seed(const std::string& entries) const;

    // PATH without the stand-in: a host without VirtualBox.
    void without_vboxmanage() { vboxmanage_on_path_ = false; }

    // Environment of vmsteward and the stand-ins: PATH, VBOX_USER_HOME, HOME, and with a
    // `speed` such as "x50" libfaketime at that rate.
    std::vector<std::string> environment(const std::string& speed) const;
    // Clock setting in a file rather than in FAKETIME: rewriting the file moves every clock that
    // reads it (see jump_clock).
    void use_clock_file(const std::string& setting);
    void jump_clock(const std::string& setting) const;
    // A variable of the environment above, set (replaced) for every run of this slot.
    void set_environment(const std::string& name, const std::string& value);
    // A library preloaded beside libfaketime in every process of the run (a fault shim).
    void preload(const std::string& library) { preloaded_.push_back(library); }

    // vmsteward through the client stand-in: `client` are the stand-in's options (slot,
    // processor features and no restart after a temporary exit are set here), `program`
    // vmsteward's own words.
    // `watch` (may be null) sees the client's output as it arrives, as in CHILD_OPTIONS.
    JOB_RUN run_client(const std::vector<std::string>& client,
                       const std::vector<std::string>& program, const std::string& speed,
                       double deadline_seconds = 60,
                       void (*watch)(const std::string&, pid_t, void*) = nullptr,
                       void* watch_context = nullptr) const;
    // vmsteward alone in the slot, with no client and no init_data.xml.
    JOB_RUN run_alone(const std::vector<std::string>& program, const std::string& speed,
                      double deadline_seconds = 60) const;

    // What the job left.
    bool has(const std::string& name) const;
    std::string read(const std::string& name) const;
    std::string log() const { return read("stderr.txt"); }
    std::vector<CALL> calls() const;  // from the VirtualBox home's calls.log, in order
    // Machines still registered, through the stand-in ("list vms" lines); call after calls().
    std::string registered_vms() const;
    std::string running_vms() const;

  private:
    JOB_RUN run(const std::vector<std::string>& words, const std::string& speed,
                double deadline_seconds, void (*watch)(const std::string&, pid_t, void*),
                void* watch_context) const;
    std::string vboxmanage(const std::vector<std::string>& arguments) const;
    void power_off_leftovers() const;

    testing::TEMPORARY_DIRECTORY parent_;
    std::string slot_;
    std::string vbox_home_;
    std::string home_;
    std::string clock_file_;
    std::vector<std::pair<std::string, std::string>> variables_;
    std::vector<std::string> preloaded_;
    bool vboxmanage_on_path_ = true;
};

// One event line of the client stand-in, "[SECONDS] KIND: DETAILS".
struct EVENT {
    double at = 0;
    std::string kind, details;
};

// Every event line of the client's output in order; those of one kind.
std::vector<EVENT> all_events(const std::string& output);
std::vector<EVENT> events_of(const std::string& output, const std::string& kind);

// The number after "name=" in an event's details (a status line's fields); -1 when absent.
double field_of(const std::string& details, const std::string& name);

// The JSON arrays of strings of the stand-in's calls.log, one per line.
std::vector<CALL> parse_calls_log(const std::string& text);

// The stand-in's words for a call, for messages: ["-q","startvm","x"] -> -q startvm "x".
std::string describe(const CALL& call);
// Every call described, one a line, for messages.
std::string all_calls(const std::vector<CALL>& calls);

inline bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// True when some call holds `words` as a contiguous run (for example {"controlvm", name,
// "pause"}); the run may start anywhere in the call.
bool has_call(const std::vector<CALL>& calls, const CALL& words);
int count_calls(const std::vector<CALL>& calls, const CALL& words);

// Each part must occur in `text` after the one before it; the first that does not is
// reported through GoogleTest (missing, or out of order) with `what` naming the text.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts,
                     const std::string& what);

// Seconds of the vmsteward log prefix ("%Y-%m-%d %H:%M:%S") of the first line holding `part`
// (local time); -1 when absent.
double log_line_time(const std::string& log, const std::string& part);

}  // namespace vmsteward::scenarios
