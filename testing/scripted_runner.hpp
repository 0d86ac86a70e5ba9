// A COMMAND_RUNNER that runs nothing. It answers each argument vector from a
// table of replies (the first reply whose `match` occurs in the vector joined with blanks and
// that has uses left) and records every vector it was given. Without a matching reply it
// answers with empty output, which VM control reads as success. `on_call`, when set, sees
// every vector (joined with blanks) before it is answered: what the real command would do
// besides answering (VirtualBox beginning a new VBox.log at "startvm").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "vm/command_runner.hpp"

namespace vmsteward::testing {

struct SCRIPTED_REPLY {
    std::string match;
    std::string output;
    int uses = -1;  // -1: for ever
    RUN_RESULT::OUTCOME outcome = RUN_RESULT::FINISHED;
    int start_error = 0;
    int exit_status = 0;  // of a FINISHED reply
};

class SCRIPTED_RUNNER : public COMMAND_RUNNER {
  public:
    SCRIPTED_RUNNER& reply(const std::string& match, const std::string& output, int uses = -1) {
        replies.push_back({match, output, uses, RUN_RESULT::FINISHED, 0, 0});
        return *this;
    }
    // A reply that exits with `exit_status`, as VBoxManage does on a failure.
    SCRIPTED_RUNNER& reply_exit(const std::string& match, const std::string& output,
                                int exit_status, int uses = -1) {
        replies.push_back({match, output, uses, RUN_RESULT::FINISHED, 0, exit_status});
        return *this;
    }
    SCRIPTED_RUNNER& fail_to_start(const std::string& match, int error, int uses = -1) {
        replies.push_back({match, "", uses, RUN_RESULT::START_FAILED, error, 0});
        return *this;
    }
    SCRIPTED_RUNNER& time_out(const std::string& match, int uses = -1) {
        replies.push_back({match, "", uses, RUN_RESULT::TIMED_OUT, 0, 0});
        return *this;
    }

    RUN_RESULT run(const std::vector<std::string>& argv) override {
        calls.push_back(argv);
        std::string joined = join(argv);
        if (on_call) on_call(joined);
        if (while_waiting) while_waiting();
        RUN_RESULT result;
        for (SCRIPTED_REPLY& r : replies) {
            if (r.uses == 0 || joined.find(r.match) == std::string::npos) continue;
            if (r.uses > 0) --r.uses;
            result.outcome = r.outcome;
            result.output = r.output;
            result.start_error = r.start_error;
            result.wait_status = (r.exit_status & 0xff) << 8;
            break;
        }
        return result;
    }

    // Every call so far as its arguments after "VBoxManage -q", joined with blanks.
    std::vector<std::string> joined_calls() const {
        std::vector<std::string> result;
        for (const auto& argv : calls) {
            std::vector<std::string> rest(
                argv.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(2, argv.size())),
                argv.end());
            result.push_back(join(rest));
        }
        return result;
    }

    // How many calls contain `text`.
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& call : joined_calls()) n += call.find(text) != std::string::npos;
        return n;
    }

    static std::string join(const std::vector<std::string>& argv) {
        std::string joined;
        for (const auto& a : argv) {
            if (!joined.empty()) joined += ' ';
            joined += a;
        }
        return joined;
    }

    std::vector<SCRIPTED_REPLY> replies;
    std::vector<std::vector<std::string>> calls;
    std::function<void(const std::string& joined)> on_call;
};

}  // namespace vmsteward::testing
