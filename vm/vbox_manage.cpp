// VBOX_MANAGE: the one place a VBoxManage command is run, traced, retried and judged.
#include "vm/vbox_manage.hpp"

#include <sys/wait.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "vm/process_runner.hpp"
#include "vm/vbox_output.hpp"

namespace vmsteward {

namespace {

// Both names are relative, so the two files land in the working directory of the process.
const char* const TRACE_FILE = "vbox_trace.txt";
const char* const REPLAY_FILE = "vbox_replay.txt";

constexpr int MAX_RETRIES = 5;  // so at most 6 attempts

// The command text as a log can show it: a NUL byte as "\0" rather than the end of the text.
std::string shown(const std::string& text) {
    // "%s" stops at the first NUL, so without this a refused command would be reported only up to
    // the very byte it was refused for.
    std::string result;
    for (char c : text) {
        if (c == '\0') {
            result += "\\0";
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace

int run_result_code(const std::vector<std::string>& arguments, const RUN_RESULT& run) {
    switch (run.outcome) {
        case RUN_RESULT::FINISHED:
            // The code after its name; without one the exit status, since VirtualBox prints
            // no code for option errors and several refusals.
            return judge_answer(arguments, run.output, run.exit_status());
        case RUN_RESULT::START_FAILED:
        case RUN_RESULT::TIMED_OUT:
            break;
    }
    // A run that was stopped or never started may still have left this text in its output, and it
    // then outranks the plain time-out or start code. is_service_unreachable() does not list the
    // code, so execute() repeats it only when the shape has retry_all.
    if (contains(run.output, "RPC_S_SERVER_UNAVAILABLE")) return VBOX_E_RPC_SERVER_UNAVAILABLE;
    return run.outcome == RUN_RESULT::START_FAILED ? ERR_FOPEN : ERR_TIMEOUT;
}

// Flushes after each message, so the lines written so far are in the file even if the process ends
// abruptly.
void VBOX_MANAGE::log(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(log_file, format, arguments);
    va_end(arguments);
    std::fflush(log_file);
}

// Hands out text built with the one member buffer: use it before the next prefix() call, and at
// most once per log() call.
const char* VBOX_MANAGE::prefix() {
    return log_prefix(prefix_buffer, sizeof prefix_buffer);
}

// The order matters: the locale lines go first so that they are neither judged nor stored, the
// code is judged while run.output is still whole, and only then is the output moved into the
// result. After the move only the other fields of run are read.
VBOX_RESULT VBOX_MANAGE::attempt(const VBOX_COMMAND& command) {
    RUN_RESULT run = runner->run(command.argv());
    // A shell's complaint about the locale is no answer of VirtualBox's.
    run.output = without_locale_warnings(run.output);
    VBOX_RESULT result;
    result.code = run_result_code(command.arguments, run);
    // A tool ended by a signal also counts as FINISHED, but it has no exit status of its own;
    // `exited` then stays false and exit_status stays 0.
    result.exited = run.outcome == RUN_RESULT::FINISHED && WIFEXITED(run.wait_status);
    if (result.exited) result.exit_status = run.exit_status();
    result.output = std::move(run.output);
    if (run.outcome == RUN_RESULT::START_FAILED) {
        log("%s vbm_popen popen failed! errno = %d\n", prefix(), run.start_error);
        explain_start_failure(command.argv().front(), run.start_error);
    } else if (run.outcome == RUN_RESULT::TIMED_OUT) {
        // A tool call that hangs for good must not hang the job with it.
        log("%s vbm_popen command did not finish in time and was stopped.\n", prefix());
    }
    return result;
}

void VBOX_MANAGE::explain_start_failure(const std::string& program, int error) {
    const char* search = std::getenv("PATH");
    // Passing a null pointer to "%s" is undefined, hence the substitute text when PATH is not set.
    log("%s ERROR: could not run '%s' (%s); it is looked for in the directories of PATH=%s\n",
        prefix(), program.c_str(), std::strerror(error), search != nullptr ? search : "(unset)");
}

// Runs once per attempt, so a command that needed two retries stands three times in both files.
// The "e" in the open mode sets close-on-exec, which keeps these files out of child processes.
void VBOX_MANAGE::trace_attempt(const VBOX_COMMAND& command, const VBOX_RESULT& result) {
    // A trace that cannot be written is skipped at once: no retry delays on every command.
    if (FILE* replay = std::fopen(REPLAY_FILE, "ae")) {
        std::fprintf(replay, "%s\n", command.text.c_str());
        std::fclose(replay);
    }
    if (FILE* trace = std::fopen(TRACE_FILE, "ae")) {
        // The number after "Exit Code:" is the judged code, not the exit status of the process: a
        // locked session, 0x80BB0007, appears as -2135228409.
        std::fprintf(trace, "%s\nCommand: %s\nExit Code: %d\nOutput:\n%s\n", prefix(),
                     command.text.c_str(), result.code, result.output.c_str());
        std::fclose(trace);
    }
}

void VBOX_MANAGE::report_failure(const char* item_name, const VBOX_RESULT& result,
                                 const VBOX_COMMAND& command) {
    log("%s Error in %s for VM: %d\nCommand:\n%s\nOutput:\n%s\n", prefix(), item_name, result.code,
        shown(command.text).c_str(), result.output.c_str());
}

VBOX_RESULT VBOX_MANAGE::execute(VBOX_COMMAND& command, const char* item_name,
                                 const VBM_CALL& shape) {
    // Completed before the NUL check, so the report of a refused command also shows the full
    // command line.
    command.complete();
    // The tool would act on another value than the one traced (a cut UUID names another
    // snapshot or disk), so such a command never runs.
    if (holds_nul_byte(command.arguments)) {
        log("%s vbm_popen refused an argument holding a NUL byte.\n", prefix());
        VBOX_RESULT refused;
        refused.code = ERR_INVALID_PARAM;
        if (shape.report_errors) report_failure(item_name, refused, command);
        return refused;
    }
    int retries = 0;
    double delay = 1.0;
    std::string notes;
    VBOX_RESULT result;
    for (;;) {
        result = attempt(command);
        if (shape.trace_attempts) trace_attempt(command, result);
        // Success drops the notes gathered from earlier attempts; the caller sees only the output
        // of the attempt that worked.
        if (result.ok()) return result;

        bool retried_code = false;
        // This code and the unreachable service set retried_code, which lets them be repeated even
        // for shapes whose retry_all is false, such as VBM_ONCE.
        if (result.code == VBOX_E_SESSION_LOCKED) {
            retried_code = true;
            if (!contains(notes, "Another VirtualBox management")) {
                notes +=
                    "Another VirtualBox management application has locked the session for\n"
                    "this VM. FENTO cannot properly monitor this VM\n"
                    "and so this job will be aborted.\n\n";
            }
            // The first wait stays at 1 s. A lock that never clears gives waits of 1, 2, 4, 8 and
            // 16 s, 31 s in all, before the sixth attempt is final.
            if (retries != 0) delay *= 2;
        }
        // The session lock is not among these codes, so one attempt can double the delay only
        // once.
        if (is_service_unreachable(result.code)) {
            retried_code = true;
            if (!contains(notes, "Unable to communicate with VirtualBox")) {
                notes +=
                    "Unable to communicate with VirtualBox.  VirtualBox may need to\n"
                    "be reinstalled.\n\n";
            }
            if (retries != 0) delay *= 2;
        }
        if (!shape.retry_all && !retried_code) break;
        // Tested before the increment: with retries at 0 to 4 another attempt follows, at 5 the
        // loop ends without a further sleep.
        if (retries >= MAX_RETRIES) break;
        ++retries;
        // Other failures leave the delay alone, so one that follows a series of locks waits as
        // long as the last lock did.
        current_clock().sleep(delay);
    }
    if (shape.report_errors) {
        // The notes go into the result the caller receives, but not into the trace, which was
        // written right after the attempt.
        if (!notes.empty()) result.output += "\nNotes:\n\n" + notes;
        report_failure(item_name, result, command);
    }
    return result;
}

// This and the next two only build the beginning of a command; the caller adds the options, and
// nothing runs until it is passed to execute().
VBOX_COMMAND VBOX_MANAGE::modify(const std::string& machine) {
    VBOX_COMMAND command("modifyvm");
    command.quoted(machine);
    return command;
}

VBOX_COMMAND VBOX_MANAGE::attach(const std::string& machine) {
    VBOX_COMMAND command("storageattach");
    command.quoted(machine);
    return command;
}

VBOX_COMMAND VBOX_MANAGE::controller(const std::string& machine) {
    VBOX_COMMAND command("storagectl");
    command.quoted(machine);
    return command;
}

// The one place the group name is formed, so that creating, limiting and joining the group agree:
// machine "box" has the group "box_net".
std::string VBOX_MANAGE::bandwidth_group(const std::string& machine) {
    return machine + "_net";
}

VBOX_COMMAND VBOX_MANAGE::show_vm_info_command(const std::string& machine) {
    VBOX_COMMAND command("showvminfo");
    command.quoted(machine).words("--machinereadable").end_with_blank();
    return command;
}

VBOX_RESULT VBOX_MANAGE::show_vm_info(const std::string& machine, const char* item_name,
                                      const VBM_CALL& shape) {
    VBOX_COMMAND command = show_vm_info_command(machine);
    return execute(command, item_name, shape);
}

// Without headless no front end is named and VirtualBox uses its default. VBM_ONCE keeps an
// ordinary failure from being repeated.
VBOX_RESULT VBOX_MANAGE::start(const std::string& machine, bool headless) {
    VBOX_COMMAND command("startvm");
    command.quoted(machine);
    if (headless) command.words("--type headless");
    return execute(command, "start VM", VBM_ONCE);
}

VBOX_RESULT VBOX_MANAGE::control(const std::string& machine, const char* action,
                                 const char* item_name, const VBM_CALL& shape) {
    VBOX_COMMAND command("controlvm");
    command.quoted(machine).words(action);
    return execute(command, item_name, shape);
}

// Acts on the first network adapter only, the one set_adapter_bandwidth_group() also addresses.
VBOX_RESULT VBOX_MANAGE::set_link_state(const std::string& machine, bool on,
                                        const char* item_name) {
    VBOX_COMMAND command("controlvm");
    command.quoted(machine).words("setlinkstate1").value(on ? "on" : "off");
    return execute(command, item_name, VBM_ACTION);
}

// The number is passed on as given. VirtualBox takes 1 to 100; anything else comes back as a
// failure, after the retries of VBM_ACTION.
VBOX_RESULT VBOX_MANAGE::set_cpu_cap(const std::string& machine, int percent) {
    VBOX_COMMAND command("controlvm");
    command.quoted(machine).words("cpuexecutioncap").value(std::to_string(percent));
    command.end_with_blank();
    return execute(command, "CPU throttle", VBM_ACTION);
}

// "set" changes an existing group and does not create one, so the group must have been added to
// the machine before.
VBOX_RESULT VBOX_MANAGE::set_bandwidth_limit(const std::string& machine, const std::string& limit,
                                             const char* item_name) {
    VBOX_COMMAND command("bandwidthctl");
    command.quoted(machine).words("set").quoted(bandwidth_group(machine)).words("--limit");
    command.value(limit).end_with_blank();
    return execute(command, item_name, VBM_ACTION);
}

// The group is taken literally rather than derived from the machine, because "none" must be
// possible too. modifyvm needs a machine that is not running, unlike the controlvm commands above.
VBOX_RESULT VBOX_MANAGE::set_adapter_bandwidth_group(const std::string& machine,
                                                     const std::string& group,
                                                     const char* item_name, const VBM_CALL& shape) {
    VBOX_COMMAND command = modify(machine);
    command.words("--nicbandwidthgroup1").quoted(group).end_with_blank();
    return execute(command, item_name, shape);
}

// The answer holds counters as c="..." attributes, the form sum_statistics_counters() adds up.
VBOX_RESULT VBOX_MANAGE::statistics(const std::string& machine, const char* pattern,
                                    const char* item_name) {
    VBOX_COMMAND command("debugvm");
    command.quoted(machine).words("statistics --pattern").quoted(pattern).end_with_blank();
    return execute(command, item_name, VBM_ACTION);
}

VBOX_RESULT VBOX_MANAGE::take_snapshot(const std::string& machine, const std::string& name) {
    VBOX_COMMAND command("snapshot");
    command.quoted(machine).words("take").value(name);
    return execute(command, "create new snapshot", VBM_ACTION);
}

// On a machine without snapshots judge_answer() turns the refusal into 0, so ok() does not prove
// that anything was restored.
VBOX_RESULT VBOX_MANAGE::restore_current_snapshot(const std::string& machine) {
    VBOX_COMMAND command("snapshot");
    command.quoted(machine).words("restorecurrent").end_with_blank();
    return execute(command, "restore current snapshot", VBM_ONCE);
}

// A machine without snapshots gives code 0 here as well, with VirtualBox's message left in the
// output; snapshots_to_delete() reads that message as an empty list.
VBOX_RESULT VBOX_MANAGE::list_snapshots(const std::string& machine, const VBM_CALL& shape) {
    VBOX_COMMAND command("snapshot");
    command.quoted(machine).words("list").end_with_blank();
    return execute(command, "enumerate snapshot(s)", shape);
}

// Takes the UUID, as snapshots_to_delete() yields it, because several snapshots may share a name.
VBOX_RESULT VBOX_MANAGE::delete_snapshot(const std::string& machine, const std::string& uuid,
                                         const VBM_CALL& shape) {
    VBOX_COMMAND command("snapshot");
    command.quoted(machine).words("delete").quoted(uuid).end_with_blank();
    return execute(command, "delete stale snapshot", shape);
}

// With --delete VirtualBox removes the machine's files too, not just its registration. A failure
// is not reported under VBM_PROBE, so a caller that cares must look at the result.
VBOX_RESULT VBOX_MANAGE::unregister(const std::string& machine) {
    VBOX_COMMAND command("unregistervm");
    command.quoted(machine).words("--delete").end_with_blank();
    return execute(command, "delete VM", VBM_PROBE);
}

}  // namespace vmsteward
