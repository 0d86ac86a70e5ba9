#include "driver/floppy_context.hpp"

#include <cstdio>

#include "driver/driver_log.hpp"
#include "lib/files.hpp"

namespace vmsteward {

namespace {

constexpr const char* INIT_DATA_FILE = "init_data.xml";

void append_line(std::string& text, const char* name, const char* value) {
    text += name;
    text += value;
    text += '\n';
}

// The longest "%.17g" result, such as -1.7976931348623157e+308, has 24 characters, so the buffer
// never cuts it.
std::string formatted(const char* format, double value) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

}  // namespace

std::string floppy_context_lines(const APP_INIT_DATA& init_data) {
    std::string text;
    append_line(text, "FENTO_USERNAME=", init_data.user_name);
    append_line(text, "FENTO_AUTHENTICATOR=", init_data.authenticator);
    append_line(text, "FENTO_USERID=", std::to_string(init_data.userid).c_str());
    append_line(text, "FENTO_HOSTID=", std::to_string(init_data.hostid).c_str());
    // Seventeen significant digits let the guest recover the exact double.
    append_line(
        text, "FENTO_USER_TOTAL_CREDIT=", formatted("%.17g", init_data.user_total_credit).c_str());
    append_line(
        text, "FENTO_HOST_TOTAL_CREDIT=", formatted("%.17g", init_data.host_total_credit).c_str());
    return text;
}

void write_floppy_context(const APP_INIT_DATA& init_data, bool line_form, VM_CONTROLLER& vm) {
    if (!vm.enable_floppyio) return;
    std::string text;
    if (line_form) {
        text = floppy_context_lines(init_data);
    } else if (read_file_to_string(INIT_DATA_FILE, text, 0, false) != 0) {
        fprintf(stderr, "%s can't write init_data.xml to floppy abstration device\n",
                driver_log_prefix());
        text.clear();
    }
    vm.floppy_send(text);
}

}  // namespace vmsteward
