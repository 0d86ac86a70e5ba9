/*
 * Collects what a call prints as pairs of descriptor and text, and writes nothing until flush is
 * called. Until then the stored text can be edited, cut, put in front of or cleared. The error
 * builders pass their text through error_lines, which adds the prefix, and those that return an
 * int give back the exit code for the caller to hand on. Two constant tables supply the usage
 * texts and the names of result codes. The order of the chunks is the order of the output, across
 * both descriptors.
 */
#include "tools/vboxmanage/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "tools/vboxmanage/files.hpp"
#include "tools/vboxmanage/host.hpp"
#include "tools/vboxmanage/text.hpp"

namespace vmsteward::standin {

namespace {

// Pads to eight digits, so 1 becomes "0x00000001". With a 32-bit value that is ten characters and
// the terminator, which fits the buffer.
std::string hex_code(unsigned int value) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08x", value);
    return buffer;
}

// One write may take only part of the text, so the loop goes on from the first unwritten byte. An
// interrupted call is repeated; on another error, or when nothing is taken, the rest of this text
// is dropped and the caller is not told.
void write_all(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Built on the first call and shared afterwards. A command without an entry here gets the general
// line from usage_text instead.
const std::map<std::string, std::string>& usages() {
    static const std::map<std::string, std::string> table = {
        {"list", "VBoxManage list vms|runningvms|hostinfo|systemproperties|extpacks"},
        {"showvminfo", "VBoxManage showvminfo <uuid|vmname> [--machinereadable]"},
        {"showhdinfo", "VBoxManage showhdinfo <uuid|filename>"},
        {"createvm",
         "VBoxManage createvm --name <name> [--ostype <ostype>] [--register] "
         "[--basefolder <path>]"},
        {"registervm", "VBoxManage registervm <filename>"},
        {"unregistervm", "VBoxManage unregistervm <uuid|vmname> [--delete]"},
        {"modifyvm", "VBoxManage modifyvm <uuid|vmname> [--name <name>] [--ostype <ostype>] ..."},
        {"storagectl",
         "VBoxManage storagectl <uuid|vmname> --name <name> [--add ide|sata|scsi|floppy|sas|usb|"
         "pcie|virtio] [--controller LSILogic|LSILogicSAS|BusLogic|IntelAHCI|PIIX3|PIIX4|ICH6|"
         "I82078|USB|NVMe|VirtIO] [--portcount <1-n>] [--hostiocache on|off] [--remove]"},
        {"storageattach",
         "VBoxManage storageattach <uuid|vmname> --storagectl <name> [--port <number>] "
         "[--device <number>] [--type dvddrive|hdd|fdd] [--medium none|emptydrive|additions|"
         "<uuid|filename>] [--setuuid <uuid>]"},
        {"closemedium", "VBoxManage closemedium [disk|dvd|floppy] <uuid|filename> [--delete]"},
        {"bandwidthctl",
         "VBoxManage bandwidthctl <uuid|vmname> add <name> --type disk|network --limit "
         "<megabytes per second>[k|m|g|K|M|G] |\n                            set <name> --limit "
         "<megabytes per second>[k|m|g|K|M|G] |\n                            remove <name> |\n"
         "                            list [--machinereadable]"},
        {"sharedfolder",
         "VBoxManage sharedfolder add <uuid|vmname> --name <name> --hostpath <hostpath> "
         "[--transient] [--automount]\nVBoxManage sharedfolder remove "
         "<uuid|vmname> --name <name> [--transient]"},
        {"startvm", "VBoxManage startvm <uuid|vmname>... [--type gui|sdl|headless|separate]"},
        {"controlvm",
         "VBoxManage controlvm <uuid|vmname> pause|resume|poweroff|savestate|"
         "setlinkstate1 on|off|cpuexecutioncap <1-100>"},
        {"snapshot",
         "VBoxManage snapshot <uuid|vmname> take <name> [--description <desc>] |\n"
         "                       delete <uuid|snapname> |\n"
         "                       restorecurrent |\n"
         "                       list"},
        {"debugvm", "VBoxManage debugvm <uuid|vmname> statistics [--pattern <pattern>]"},
    };
    return table;
}

}  // namespace

// The names are string literals, so the pointer stays valid for the whole run. Check for nullptr
// before building a std::string from it. Values that also stand in the codes namespace are written
// out twice and have to agree.
const char* code_name(unsigned int value) {
    static const std::map<unsigned int, const char*> names = {
        {0x80bb0001, "VBOX_E_OBJECT_NOT_FOUND"},
        {0x80bb0002, "VBOX_E_INVALID_VM_STATE"},
        {0x80bb0003, "VBOX_E_VM_ERROR"},
        {0x80bb0004, "VBOX_E_FILE_ERROR"},
        {0x80bb0005, "VBOX_E_IPRT_ERROR"},
        {0x80bb0006, "VBOX_E_PDM_ERROR"},
        {0x80bb0007, "VBOX_E_INVALID_OBJECT_STATE"},
        {0x80bb0008, "VBOX_E_HOST_ERROR"},
        {0x80bb0009, "VBOX_E_NOT_SUPPORTED"},
        {0x80bb000a, "VBOX_E_XML_ERROR"},
        {0x80bb000b, "VBOX_E_INVALID_SESSION_STATE"},
        {0x80bb000c, "VBOX_E_OBJECT_IN_USE"},
        {0x80004005, "NS_ERROR_FAILURE"},
        {0x80070057, "NS_ERROR_INVALID_ARG"},
        {0x80070005, "E_ACCESSDENIED"},
        {0x80080005, "CO_E_SERVER_EXEC_FAILURE"},
        {0x800706ba, "RPC_S_SERVER_UNAVAILABLE"},
        {0x80040154, "NS_ERROR_FACTORY_NOT_REGISTERED"},
        {0xc1f30200, "NS_ERROR_SOCKET_FAIL"},
        {0x800706be, "NS_ERROR_CALL_FAILED"},
        {0x8000ffff, "NS_ERROR_UNEXPECTED"},
        {0x80004001, "NS_ERROR_NOT_IMPLEMENTED"},
    };
    auto it = names.find(value);
    return it == names.end() ? nullptr : it->second;
}

// Each line becomes a chunk of its own, so a later drop_text or drop_lines sees it apart from its
// neighbours.
void Output::error_lines(const std::string& text) {
    for (const std::string& line : text_lines(text)) err("VBoxManage: error: " + line + "\n");
}

void Output::progress() {
    err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n");
}

void Output::progress_failed(const ComCode& code) {
    err("0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...\nProgress state: " +
        std::string(code.name) + "\n");
}

// With object_not_found the second line starts "Details: code VBOX_E_OBJECT_NOT_FOUND
// (0x80bb0001), component ". The message may have several lines, and each gets the prefix.
int Output::api_error(const std::string& message, const ComCode& code, const std::string& component,
                      const std::string& interface, const std::string& context, bool callee) {
    error_lines(message);
    std::string details = std::string("Details: code ") + code.name + " (" + hex_code(code.value) +
                          "), component " + component + ", interface " + interface;
    if (callee) details += ", callee nsISupports";
    error_lines(details);
    if (!context.empty()) error_lines(context);
    return kExitFailure;
}

int Output::bare_code(const ComCode& code, const std::string& description) {
    error_lines(std::string("Code ") + code.name + " (" + hex_code(code.value) + ") - " +
                description + " (extended info not available)");
    return kExitFailure;
}

// The usage is stored before the message, so it is also written first, although the two go to
// different descriptors.
int Output::syntax(const std::string& command, const std::string& message) {
    out("Usage:\n\n" + usage_text(command) + "\n\n");
    error_lines(message);
    return kExitSyntax;
}

void Output::drop_text(const std::string& word) {
    // An empty word is found at position 0 every time and erasing it removes nothing, so the loop
    // below would never end.
    if (word.empty()) return;
    for (auto& chunk : chunks_) {
        size_t at;
        // The search starts again at the beginning after each erase, so a match formed by the
        // joined ends goes too: dropping "ab" from "aabb" leaves "ab" and then nothing.
        while ((at = chunk.second.find(word)) != std::string::npos)
            chunk.second.erase(at, word.size());
    }
}

// Works on one chunk at a time: a line stored in two chunks is judged as two pieces, and only the
// piece with the word goes. An empty word would match every line, hence the early return.
void Output::drop_lines(const std::string& word) {
    if (word.empty()) return;
    for (auto& chunk : chunks_) {
        std::string kept;
        size_t start = 0;
        while (start < chunk.second.size()) {
            size_t end = chunk.second.find('\n', start);
            // The end lies past the newline, so a line is kept or dropped together with it. A last
            // line without a newline ends with the chunk.
            end = end == std::string::npos ? chunk.second.size() : end + 1;
            std::string line = chunk.second.substr(start, end - start);
            if (line.find(word) == std::string::npos) kept += line;
            start = end;
        }
        chunk.second = kept;
    }
}

// Writes straight to the descriptors, past any stdio buffer. Clearing afterwards means that a
// second flush does not print the same text again.
void Output::flush() {
    for (const auto& chunk : chunks_) write_all(chunk.first, chunk.second);
    chunks_.clear();
}

std::string context_text(const std::string& call, int line, const std::string& file) {
    return "Context: \"" + call + "\" at line " + std::to_string(line) + " of file " + file;
}

std::string usage_text(const std::string& command) {
    auto it = usages().find(command);
    if (it != usages().end()) return it->second;
    return "VBoxManage [<general option>] <command>";
}

}  // namespace vmsteward::standin
