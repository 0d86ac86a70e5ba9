// START_WATCH: what a failed start of the VM leaves to judge it by.
//
// bring_up's failure is classified by VirtualBox's words (VERR_SVM_DISABLED, VERR_NO_MEMORY,
// ...). The slot's copy of VBox.log may be left from an earlier run of the job, and the copy
// that VM control keeps was read before the start, so neither can describe a start that just
// failed. Installed around VM control's runner for the length of bring_up, START_WATCH notes
// the machine's VBox.log as it was when "startvm" was issued, and the output of the last
// command that failed. evidence() then gives only what this start wrote: the part of VBox.log
// written since "startvm" (the whole file when VirtualBox began a new one), read afresh, and
// that output.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "vm/command_runner.hpp"

namespace vmsteward {

// What one start left: the last 8192 bytes (from a line start) of what VBox.log gained since
// "startvm" was issued, and the output of the last command that failed; each may be empty.
struct START_EVIDENCE {
    std::string vm_log;
    std::string output;

    // Both, one after the other, as one text to read.
    std::string joined() const { return vm_log + "\n" + output; }
};

class START_WATCH : public COMMAND_RUNNER {
  public:
    // `vm_log` is the machine's own VBox.log ("<vm name>/Logs/VBox.log" in the slot).
    START_WATCH(std::unique_ptr<COMMAND_RUNNER> inner, std::string vm_log);

    RUN_RESULT run(const std::vector<std::string>& argv) override;

    // new_vm_log() and failed_output().
    START_EVIDENCE evidence() const;
    // What the new VBox.log says, or empty when "startvm" was never issued or nothing new
    // was written.
    std::string new_vm_log() const;
    const std::string& failed_output() const { return failed_output_; }

    // Hands the wrapped runner back.
    std::unique_ptr<COMMAND_RUNNER> release() { return std::move(inner_); }

  private:
    struct FILE_MARK {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified_ns = 0;
    };
    static FILE_MARK mark_of(const std::string& path);

    std::unique_ptr<COMMAND_RUNNER> inner_;
    std::string vm_log_;
    bool start_issued_ = false;
    FILE_MARK log_at_start_;
    std::string failed_output_;
};

}  // namespace vmsteward
