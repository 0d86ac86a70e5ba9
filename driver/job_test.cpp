#include "driver/job.hpp"

#include <ostream>

#include "testing/program_fixture.hpp"
#include "testing/vm_fixture.hpp"

namespace vmsteward {
namespace {

using testing::path_exists;
using testing::read_file;

// What the decision itself logs, two lines as the notes have.
const std::vector<std::string> DECISION_LINES = {" NOTE: the decision's line.\n",
                                                 "   Its second line.\n"};
constexpr const char* DECISION_LOG = " NOTE: the decision's line.\n";

// The crash status the VM process leaves: killed by SIGKILL.
constexpr int64_t KILLED_STATUS = 9;

class DispositionTest : public ProgramTest {
  public:
    void SetUp() override {
        ProgramTest::SetUp();
        auto owned = std::make_unique<testing::FAKE_VM_PROCESS>();
        process = owned.get();
        process->wait_status = KILLED_STATUS;
        job.vm.process_control = std::move(owned);
        job.vm.vm_pid = 4242;
    }
    testing::FAKE_VM_PROCESS* process = nullptr;
};

// The log texts of each act, in the order the acts must write them.
constexpr const char* PRIORITY_LOG = " Restoring VM Process priority.\n";
constexpr const char* POWER_OFF_LOG = " Powering off VM.\n";
constexpr const char* REMOVAL_LOG = " Deregistering VM.\n";
constexpr const char* LOGS_DUMP = "\n    Hypervisor System Log:\n";
constexpr const char* EXIT_CODE_DUMP = "\n    VM Exit Code: 9 (0x9)\n";

// What an act leaves besides its log lines.
enum EFFECT {
    KEPT = 0,
    REMOVED = 1,      // the machine was unregistered
    CHECKPOINT = 2,   // vbox_checkpoint.txt written
    OUTPUT = 4,       // "output" written
    PAUSED = 8,       // 5 s slept before the temporary exit
    EXIT_STATUS = 16  // the exit status is now the VM process's wait status
};

struct DISPOSITION_CASE {
    const char* name;  // the ways out that end with it
    std::vector<VM_ACT> acts;
    std::vector<const char*> log_in_order;
    int effects;
};

void PrintTo(const DISPOSITION_CASE& row, std::ostream* out) {
    *out << row.name;
}

// Every disposition that a decision of the start-up or the loop carries.
const DISPOSITION_CASE DISPOSITIONS[] = {
    {"none", {}, {}, KEPT},
    {"quit", ways_out::QUIT, {PRIORITY_LOG, POWER_OFF_LOG}, KEPT},
    {"abort",
     ways_out::ABORT,
     {PRIORITY_LOG, POWER_OFF_LOG, REMOVAL_LOG, LOGS_DUMP, EXIT_CODE_DUMP},
     REMOVED},
    {"keep_for_later", ways_out::KEEP_FOR_LATER, {DECISION_LOG, PRIORITY_LOG, POWER_OFF_LOG}, KEPT},
    {"saved_from_outside", ways_out::SAVED_FROM_OUTSIDE, {DECISION_LOG}, KEPT},
    {"guest_shut_down",
     ways_out::GUEST_SHUT_DOWN,
     {POWER_OFF_LOG, REMOVAL_LOG, DECISION_LOG, EXIT_CODE_DUMP},
     REMOVED},
    // The wait status is read once the machine is torn down, and becomes the exit status.
    {"premature_shutdown",
     ways_out::PREMATURE_SHUTDOWN,
     {POWER_OFF_LOG, REMOVAL_LOG, DECISION_LOG, LOGS_DUMP, EXIT_CODE_DUMP},
     REMOVED | EXIT_STATUS},
    {"guest_out_of_memory",
     ways_out::GUEST_OUT_OF_MEMORY,
     {DECISION_LOG, PRIORITY_LOG, LOGS_DUMP, POWER_OFF_LOG, REMOVAL_LOG},
     REMOVED},
    {"unmanageable", ways_out::UNMANAGEABLE, {DECISION_LOG, POWER_OFF_LOG}, KEPT},
    {"duration_reached", ways_out::DURATION_REACHED, {POWER_OFF_LOG, REMOVAL_LOG}, REMOVED},
    {"duration_reached_orvo",
     ways_out::DURATION_REACHED_ORVO,
     {POWER_OFF_LOG, REMOVAL_LOG},
     REMOVED | OUTPUT},
    {"completion_file",
     ways_out::COMPLETION_FILE,
     {POWER_OFF_LOG, REMOVAL_LOG, LOGS_DUMP},
     REMOVED},
    {"bring_up_failed",
     ways_out::BRING_UP_FAILED,
     {POWER_OFF_LOG, REMOVAL_LOG, DECISION_LOG},
     REMOVED | CHECKPOINT},
    {"bring_up_failed_dumped",
     ways_out::BRING_UP_FAILED_DUMPED,
     {POWER_OFF_LOG, REMOVAL_LOG, DECISION_LOG, LOGS_DUMP},
     REMOVED | CHECKPOINT},
    {"bring_up_failed_for_now", ways_out::BRING_UP_FAILED_FOR_NOW, {DECISION_LOG}, PAUSED},
};

class DispositionTableTest : public DispositionTest,
                             public ::testing::WithParamInterface<DISPOSITION_CASE> {};

TEST_P(DispositionTableTest, ActsInTheirOrder) {
    const DISPOSITION_CASE& c = GetParam();
    JOB_END end = JOB_END::finish_with(194).with_disposition(c.acts, DECISION_LINES);
    carry_out_disposition(job, end);
    EXPECT_EQ(end.status, c.effects & EXIT_STATUS ? static_cast<int>(KILLED_STATUS) : 194);
    std::string log = logged();
    size_t at = 0;
    for (const char* text : c.log_in_order) {
        size_t found = log.find(text, at);
        ASSERT_NE(found, std::string::npos) << "'" << text << "' in order in\n" << log;
        at = found + 1;
    }
    if (c.log_in_order.empty()) {
        EXPECT_EQ(log, "");
    }
    EXPECT_EQ(machine->count("unregistervm"), c.effects & REMOVED ? 1 : 0);
    EXPECT_EQ(path_exists("vbox_checkpoint.txt"), (c.effects & CHECKPOINT) != 0);
    EXPECT_EQ(path_exists("output"), (c.effects & OUTPUT) != 0);
    // A removal waits its 5 s for VirtualBox to let go of the media; a temporary exit after a
    // failed start waits as long.
    std::vector<double> waits;
    if (c.effects & REMOVED) waits.push_back(5);
    if (c.effects & PAUSED) waits.push_back(5);
    EXPECT_EQ(clock.sleep_lengths(), waits);
}

INSTANTIATE_TEST_SUITE_P(EveryWayOut, DispositionTableTest, ::testing::ValuesIn(DISPOSITIONS),
                         [](const ::testing::TestParamInfo<DISPOSITION_CASE>& info) {
                             return std::string(info.param.name);
                         });

// Each line is written after its own log prefix, with the time of its writing.
TEST_F(DispositionTest, DecisionLinesEachAfterAPrefix) {
    JOB_END end =
        JOB_END::retry_later().with_disposition(ways_out::BRING_UP_FAILED_FOR_NOW, DECISION_LINES);
    carry_out_disposition(job, end);
    EXPECT_EQ(testing::without_log_prefixes(logged()),
              " NOTE: the decision's line.\n   Its second line.\n");
}

}  // namespace
}  // namespace vmsteward
