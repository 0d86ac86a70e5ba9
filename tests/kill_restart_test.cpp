// Kill and restart: one checkpointed job whose vmsteward is killed with SIGKILL again and
// again (through the VBoxManage stand-in's kill rule: at the Nth call, or at a named
// sub-command), over start-up and VM creation, the steady state, snapshot taking and, for
// odd seeds, the final tear-down. Each time the client starts it again in the same slot, as a
// volunteer's client does after the machine comes back. After every run the slot must be
// sound; at the end nothing of the job may be left.
//
// The kill points come from a seed that is printed, so a failure replays:
// VMSTEWARD_KILL_SEED=<seed> picks one, VMSTEWARD_KILLS=<n> asks for more kills than the
// default 20 (scripts/kill-loop runs many seeds with more kills).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/slot.hpp"

namespace vmsteward::scenarios {
namespace {

// Long enough for every kill to strike before the job's end: each kill in the steady state
// lets the job get a little further.
double job_duration_for(int kills) {
    return 120.0 * kills;
}

std::string kill_job(double duration) {
    return job_with(
        "  <enable_floppyio/>\n"
        "  <minimum_checkpoint_interval>0</minimum_checkpoint_interval>\n"
        "  <job_duration>" +
        std::to_string(static_cast<int>(duration)) + "</job_duration>\n");
}

unsigned long environment_number(const char* name, unsigned long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

// Where the next kill strikes. Creation kills only while no run has written its state yet
// (afterwards the machine is never created again); the rest spread over the steady state,
// the snapshot steps and the restore of a restarted run.
class KILL_PLAN {
  public:
    explicit KILL_PLAN(unsigned long seed) : random_(seed) {}

    // `restores`: the next run restores a snapshot (the saved state holds CPU time).
    // `ahead`: the job is past half its duration; the kills left then strike before it
    // gets much further (at the next snapshot, or at the restore), so all of them come.
    std::string next(bool job_state_written, bool restores, bool ahead) {
        if (!job_state_written && creation_kills_ < 6) {
            ++creation_kills_;
            switch (pick(0, 6)) {
                case 0:
                    return "createvm kill 1";
                case 1:
                    return "modifyvm kill " + std::to_string(pick(1, 12));
                case 2:
                    return "storagectl kill " + std::to_string(pick(1, 2));
                case 3:
                    return "storageattach kill " + std::to_string(pick(1, 2));
                case 4:
                    return "startvm kill 1";
                case 5:
                    return "sharedfolder kill 1";
                default:
                    return "* kill " + std::to_string(pick(1, 30));
            }
        }
        switch (pick(0, ahead ? 2 : 5)) {
            case 0:
                return "snapshot.take kill 1";
            case 1:
                return "snapshot.delete kill 1";
            case 2:
                if (restores) return "snapshot.restorecurrent kill 1";
                return "snapshot.take kill 2";
            default:
                return "showvminfo kill " + std::to_string(pick(20, 300));
        }
    }

    std::string tear_down_kill() {
        const char* rules[] = {"storagectl kill 1", "unregistervm kill 1", "closemedium kill 1",
                               "bandwidthctl kill 1"};
        return rules[pick(0, 3)];
    }

  private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    std::mt19937 random_;
    int creation_kills_ = 0;
};

// The stand-in, called by the test itself (its kill rule spares every caller but vmsteward).
std::string vboxmanage(const SLOT& slot, const std::vector<std::string>& arguments) {
    std::vector<std::string> words = {std::string(VBOXMANAGE_DIR) + "/VBoxManage"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    testing::CHILD_OPTIONS options;
    options.environment = slot.environment("");
    options.deadline_seconds = 30;
    return testing::run_child(words, options).output;
}

int count_lines_starting(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
        if (text.compare(at, part.size(), part) == 0) ++count;
        if (text.find('\n', at) == std::string::npos) break;
    }
    return count;
}

int count_lines_with(const std::string& text, const std::string& part) {
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// The fraction-done values the client saw in this run's status messages.
std::vector<double> reported_progress(const std::string& output) {
    std::vector<double> values;
    for (const std::string& line : testing::lines_of(output)) {
        if (line.find("] status: ") == std::string::npos) continue;
        double fraction = field_of(line, "fraction_done");
        if (fraction >= 0) values.push_back(fraction);
    }
    return values;
}

// The client's last word on a run.
std::string ending_of(const std::string& output) {
    size_t at = output.rfind("] job ended: ");
    if (at == std::string::npos) return "no end reported";
    size_t end = output.find('\n', at);
    return output.substr(at + 13, end == std::string::npos ? std::string::npos : end - at - 13);
}

struct ROUND {
    std::string rule;  // the kill rule of this run ("" for none)
    bool killed = false;
    bool temporary = false;
    JOB_RUN run;
};

class KillRestart : public ::testing::Test {
  protected:
    void SetUp() override {
        seed_ =
            environment_number("VMSTEWARD_KILL_SEED", static_cast<unsigned long>(time(nullptr)));
        kills_wanted_ = static_cast<int>(environment_number("VMSTEWARD_KILLS", 20));
        std::cout << "kill and restart: VMSTEWARD_KILL_SEED=" << seed_
                  << " VMSTEWARD_KILLS=" << kills_wanted_ << std::endl;
        RecordProperty("seed", std::to_string(seed_));
        job_duration_ = job_duration_for(kills_wanted_);
        slot_.job_file(kill_job(job_duration_));
        slot_.guest("log guest up\nburn 60 20\nrun 100000\n");
    }

    int kills_logged() const {
        return count_lines_with(testing::read_file(slot_.vbox_home() + "/kills.log"), "\n");
    }

    double saved_cpu_time() const {
        std::string state = slot_.read("vbox_checkpoint.txt");
        size_t blank = state.find(' ');
        return blank == std::string::npos ? 0 : std::strtod(state.c_str() + blank, nullptr);
    }

    ROUND run_once(const std::string& rule) {
        ROUND round;
        round.rule = rule;
        std::remove((slot_.vbox_home() + "/kill.count").c_str());
        slot_.faults(rule.empty() ? "" : rule + "\n");
        int before = kills_logged();
        round.run = slot_.run_client({"--checkpoint-period", "20"}, {}, "x100", 240);
        round.killed = kills_logged() > before;
        round.temporary = round.run.output.find("] temporary_exit: ") != std::string::npos;
        slot_.faults("");
        return round;
    }

    // What must hold after every run, killed or not.
    void check_slot(const ROUND& round, int number) {
        std::string where = "run " + std::to_string(number) + " (" +
                            (round.rule.empty() ? "no kill" : round.rule) + "), seed " +
                            std::to_string(seed_);
        EXPECT_FALSE(round.run.timed_out) << where << "\n" << round.run.output;
        if (slot_.has("vbox_checkpoint.txt")) {
            std::string state = slot_.read("vbox_checkpoint.txt");
            static const std::regex one_line(R"(\d+\.\d{6} \d+\.\d{6} \d+ \d+\n)");
            EXPECT_TRUE(std::regex_match(state, one_line)) << where << ": [" << state << "]";
            double elapsed = std::strtod(state.c_str(), nullptr);
            EXPECT_GE(elapsed, checkpointed_) << where << ": the checkpoint went back";
            // Progress is elapsed time over the job's duration: a run never reports less than
            // the state it started from (0 is sent before the loop computes it).
            for (double fraction : reported_progress(round.run.output)) {
                if (fraction <= 0) continue;
                EXPECT_GE(fraction * job_duration_ + 1e-3, checkpointed_)
                    << where << ": elapsed time fell below the checkpoint\n"
                    << round.run.output;
            }
            checkpointed_ = std::max(checkpointed_, elapsed);
        }
        std::string machines = vboxmanage(slot_, {"list", "vms"});
        EXPECT_LE(count_lines_with(machines, "\"fento_"), 1) << where << "\n" << machines;
        std::string snapshots =
            vboxmanage(slot_, {"snapshot", default_vm_name(), "list", "--machinereadable"});
        // A kill between taking a snapshot and deleting the older one leaves both; the next
        // checkpoint deletes the older.
        EXPECT_LE(count_lines_starting(snapshots, "SnapshotName"), 2) << where << "\n" << snapshots;
        ++runs_;
    }

    void check_nothing_left(const ROUND& last) {
        std::string where = "after the last run, seed " + std::to_string(seed_);
        EXPECT_EQ(count_lines_with(vboxmanage(slot_, {"list", "vms"}), "\""), 0) << where;
        for (const char* kind : {"hdds", "floppies", "dvds"}) {
            std::string media = vboxmanage(slot_, {"list", kind});
            EXPECT_EQ(count_lines_with(media, "UUID:"), 0) << where << ": " << kind << "\n"
                                                           << media;
        }
        EXPECT_EQ(vboxmanage(slot_, {"list", "runningvms"}), "") << where;
        EXPECT_FALSE(slot_.has("fento_lockfile")) << where;
        EXPECT_FALSE(slot_.has(default_vm_name())) << where << ": the machine's folder";
        EXPECT_EQ(count_lines_with(slot_.log(), "vmsteward (7.5.26099): starting"), runs_)
            << where << ": stderr.txt keeps every run's text";
        EXPECT_EQ(last.run.output.find("] temporary_exit: "), std::string::npos) << where << "\n"
                                                                                 << last.run.output;
    }

    SLOT slot_;
    unsigned long seed_ = 0;
    int kills_wanted_ = 20;
    double job_duration_ = 0;
    int runs_ = 0;
    double checkpointed_ = 0;
};

const bool KILL_RESTART_CLOCK = declare_job_clock("KillRestart", "*", JOB_CLOCK::libfaketime);

TEST_F(KillRestart, ResumesFromItsCheckpointAndLeavesNothing) {
    KILL_PLAN plan(seed_);
    bool tear_down_kill = seed_ % 2 == 1;
    int kills = 0;
    bool killed_in_tear_down = false;
    ROUND round;
    for (int number = 1; number <= kills_wanted_ * 3 + 10; ++number) {
        std::string rule;
        if (kills < kills_wanted_)
            rule = plan.next(slot_.has("vbox_checkpoint.txt"), saved_cpu_time() > 0,
                             checkpointed_ > job_duration_ / 2);
        else if (tear_down_kill && !killed_in_tear_down)
            rule = plan.tear_down_kill();
        round = run_once(rule);
        std::cout << "run " << number << ": " << (rule.empty() ? "no kill" : rule)
                  << (round.killed      ? ", killed"
                      : round.temporary ? ", temporary exit"
                                        : ", ended")
                  << " (" << ending_of(round.run.output) << ")" << std::endl;
        check_slot(round, number);
        if (HasFatalFailure()) return;
        if (round.killed) {
            if (kills < kills_wanted_)
                ++kills;
            else
                killed_in_tear_down = true;
            continue;
        }
        if (round.temporary) continue;  // the client starts it again
        if (kills >= kills_wanted_ && (!tear_down_kill || killed_in_tear_down)) break;
        // The job ended by itself before every kill struck: the rest had no chance.
        break;
    }
    EXPECT_GE(kills, kills_wanted_)
        << "the job ended before every kill struck, seed " << seed_ << "\n"
        << round.run.output << "\n---- stderr.txt ----\n"
        << slot_.log();
    check_nothing_left(round);
    int status = round.run.exit_status;
    if (!killed_in_tear_down) {
        EXPECT_EQ(status, 0) << "seed " << seed_ << "\n" << round.run.output;
        EXPECT_NE(round.run.output.find("fento_finish_called present"), std::string::npos)
            << round.run.output;
    }
}

}  // namespace
}  // namespace vmsteward::scenarios
