// What one VBoxManage call prints, kept in order so that the fault file can still change it
// before it reaches the caller, and the error shapes of the real tool.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vmsteward::standin {

// Exit codes of the real tool.
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitSyntax = 2;

struct ComCode {
    const char* name;
    unsigned int value;
};

// Result codes the stand-in prints, by their XPCOM names.
namespace codes {
constexpr ComCode object_not_found{"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001};
constexpr ComCode invalid_vm_state{"VBOX_E_INVALID_VM_STATE", 0x80bb0002};
constexpr ComCode file_error{"VBOX_E_FILE_ERROR", 0x80bb0004};
constexpr ComCode invalid_object_state{"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007};
constexpr ComCode object_in_use{"VBOX_E_OBJECT_IN_USE", 0x80bb000c};
constexpr ComCode failure{"NS_ERROR_FAILURE", 0x80004005};
constexpr ComCode invalid_arg{"NS_ERROR_INVALID_ARG", 0x80070057};
}  // namespace codes

// The XPCOM name of a code, or nullptr when the stand-in does not know it.
const char* code_name(unsigned int value);

class Output {
  public:
    void out(const std::string& text) { chunks_.push_back({1, text}); }
    void err(const std::string& text) { chunks_.push_back({2, text}); }
    // "VBoxManage: error: " before every line of `text`.
    void error_lines(const std::string& text);
    // The progress bar, on standard error.
    void progress();
    // A progress that failed: the bar without its "100%", then "Progress state: NAME".
    void progress_failed(const ComCode& code);

    // An API failure: the message, "Details: code NAME (0x...), component C, interface I[,
    // callee nsISupports]" and, when `context` is not empty, the "Context:" line. Returns 1.
    int api_error(const std::string& message, const ComCode& code, const std::string& component,
                  const std::string& interface, const std::string& context, bool callee = true);
    // "Code NAME (0x...) - description (extended info not available)". Returns 1.
    int bare_code(const ComCode& code, const std::string& description);
    // A syntax error: the command's usage on standard output, the message as an error line.
    // Returns 2.
    int syntax(const std::string& command, const std::string& message);

    // Fault handling on the finished output.
    void drop_text(const std::string& word);
    void drop_lines(const std::string& word);
    void prepend_out(const std::string& text) { chunks_.insert(chunks_.begin(), {1, text}); }
    void prepend_err(const std::string& text) { chunks_.insert(chunks_.begin(), {2, text}); }
    void clear() { chunks_.clear(); }

    // Writes every chunk to its descriptor, in order.
    void flush();

  private:
    std::vector<std::pair<int, std::string>> chunks_;
};

// "Context: \"<call>\" at line <n> of file <file>" text for api_error.
std::string context_text(const std::string& call, int line, const std::string& file);

// The usage text the tool prints with a syntax error of `command`.
std::string usage_text(const std::string& command);

}  // namespace vmsteward::standin
