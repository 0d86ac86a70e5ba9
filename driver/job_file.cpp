/*
 * Turns the job description into settings by going over one open file twice. The first pass checks
 * the shape and notes the line of each setting, the second stores the values straight into the
 * caller's JOB_SETTINGS and VM_CONTROLLER, and a last check looks at stored values, using the
 * noted lines for its messages. A step runs when the one before it returned 0, so a misshapen file
 * changes no setting, while a bad memory size is found with the settings already stored. Port
 * forwards have a reader of their own, whose failures do not stop the rest.
 */
#include "driver/job_file.hpp"

#include <string>

#include "driver/driver_log.hpp"
#include "driver/job_file_outline.hpp"
#include "lib/error_codes.hpp"
#include "lib/files.hpp"

namespace vmsteward {

namespace {

constexpr const char* JOB_FILE_NAME = "vbox_job.xml";

// A text setting that may repeat: each occurrence is appended.
bool append_text_field(XML_SCANNER& xp, const char* name, std::vector<std::string>& list) {
    std::string value;
    if (!xp.read_text_field(name, value)) return false;
    list.push_back(value);
    return true;
}

// Offers the current tag to the readers of the job settings; true when one took it.
bool read_job_setting(JOB_SETTINGS& settings, VM_CONTROLLER& vm, XML_SCANNER& xp) {
    // The chain stops at the first reader that takes the tag. False from all of them means an
    // unknown name or a known one with a refused value; read_job_settings logs both alike.
    return xp.read_text_field("vm_disk_controller_type", vm.vm_disk_controller_type) ||
           xp.read_text_field("vm_disk_controller_model", vm.vm_disk_controller_model) ||
           xp.read_text_field("os_name", vm.os_name) ||
           xp.read_text_field("memory_size_mb", vm.memory_size_mb) ||
           xp.read_double_field("job_duration", settings.job_duration) ||
           xp.read_double_field("minimum_checkpoint_interval",
                                settings.minimum_checkpoint_interval) ||
           xp.read_text_field("fraction_done_filename", settings.fraction_done_filename) ||
           xp.read_bool_field("enable_orvo_dataformat", settings.enable_orvo_dataformat) ||
           xp.read_bool_field("enable_network", vm.enable_network) ||
           xp.read_bool_field("enable_shared_directory", vm.enable_shared_directory) ||
           xp.read_bool_field("enable_floppyio", vm.enable_floppyio) ||
           xp.read_bool_field("enable_cache_disk", vm.enable_cache_disk) ||
           xp.read_bool_field("enable_isocontextualization", vm.enable_isocontextualization) ||
           xp.read_bool_field("enable_remotedesktop", vm.enable_remotedesktop) ||
           xp.read_int_field("pf_guest_port", vm.pf_guest_port) ||
           xp.read_int_field("pf_host_port", vm.pf_host_port) ||
           append_text_field(xp, "copy_to_shared", settings.copy_to_shared) ||
           append_text_field(xp, "trickle_trigger_file", settings.trickle_trigger_files) ||
           xp.read_text_field("completion_trigger_file", settings.completion_trigger_file);
}

bool is_tcp_port(int port) {
    return port >= 1 && port <= 65535;
}

// Consecutive rules from the first pair of ports. The run stops where a port leaves the TCP
// range: a rule beyond it is refused by VirtualBox anyway, and a mistyped nports of millions
// must not grow the list without bound.
void add_port_forwards(VM_CONTROLLER& vm, PORT_FORWARD rule, int nports) {
    // The rule is a copy, so counting it up leaves the caller's alone. With host 65534, guest 80
    // and nports 3 the turns add 65534>80 and 65535>81, then i = 2 meets 65536 and reports 1 of 3
    // dropped.
    for (int i = 0; i < nports; i++) {
        // A start below 1 ends the run at once too, even where later steps would climb into the
        // range.
        if (!is_tcp_port(rule.host_port) || !is_tcp_port(rule.guest_port)) {
            fprintf(stderr,
                    "parse_port_forward: %d of %d rules dropped from host port %d to guest port %d "
                    "on: a port lies outside 1 to 65535\n",
                    nports - i, nports, rule.host_port, rule.guest_port);
            return;
        }
        vm.port_forwards.push_back(rule);
        rule.host_port++;
        rule.guest_port++;
    }
}

// What the file said is checked where its text goes to VirtualBox unread.
int check_job_settings(VM_CONTROLLER& vm, const JOB_FILE_OUTLINE& outline, const char* name) {
    // Bad ports are reset to 0 with a warning and do not affect the result; the memory size alone
    // can fail the file here.
    check_port_setting("pf_guest_port", vm.pf_guest_port, outline, name,
                       "no forward to it is made");
    check_port_setting("pf_host_port", vm.pf_host_port, outline, name,
                       "a free port is taken instead");
    return check_memory_size(vm.memory_size_mb, outline, name);
}

}  // namespace

int parse_job_file(JOB_SETTINGS& settings, VM_CONTROLLER& vm) {
    char physical[1024];
    resolve_soft_link(JOB_FILE_NAME, physical, sizeof physical);
    FILE* file = open_file_retrying(physical, "r");
    if (file == nullptr) {
        fprintf(stderr, "%s can't open job file %s\n", driver_log_prefix(), physical);
        return ERR_FOPEN;
    }
    // The resolved name goes along, so messages name the file really read. The file stays open on
    // every result and is closed here.
    int result = parse_job_description(settings, vm, file, physical);
    fclose(file);
    return result;
}

int parse_job_description(JOB_SETTINGS& settings, VM_CONTROLLER& vm, FILE* file, const char* name) {
    JOB_FILE_OUTLINE outline;
    int result = outline_job_file(file, name, outline);
    // Starts at the same byte as the first pass, which put the file position back.
    if (result == 0) result = read_job_settings(settings, vm, file);
    if (result == 0) result = check_job_settings(vm, outline, name);
    return result;
}

int read_job_settings(JOB_SETTINGS& settings, VM_CONTROLLER& vm, FILE* file) {
    TEXT_STREAM stream;
    stream.attach_file(file);
    XML_SCANNER xp;
    xp.attach_stream(&stream);
    if (!xp.expect_start_tag("vbox_job")) return ERR_XML_PARSE;
    // next_tag is true when no further item can be had, so falling out of the loop means the end
    // tag of the job did not come.
    while (!xp.next_tag()) {
        if (!xp.is_tag()) {
            fprintf(stderr, "%s parse_job_file(): unexpected text %s\n", driver_log_prefix(),
                    xp.tag);
            continue;
        }
        if (xp.is_tag("/vbox_job")) return 0;
        if (read_job_setting(settings, vm, xp)) continue;
        if (xp.is_tag("port_forward")) {
            // The result is not used: a refused element has logged its reason and added no rule,
            // and the settings after it still count.
            parse_port_forward(vm, xp);
            continue;
        }
        fprintf(stderr, "%s parse_job_file(): unexpected tag %s\n", driver_log_prefix(), xp.tag);
    }
    return ERR_XML_PARSE;
}

int parse_port_forward(VM_CONTROLLER& vm, XML_SCANNER& xp) {
    PORT_FORWARD first;
    int nports = 1;
    while (!xp.next_tag()) {
        if (xp.is_tag("/port_forward")) {
            // The ports are judged at the end tag because the children may come in any order. 0
            // stands for not given, so a written 0 is refused like a missing port.
            if (first.host_port == 0) {
                fprintf(stderr, "parse_port_forward: unspecified host port\n");
                return ERR_XML_PARSE;
            }
            if (first.guest_port == 0) {
                fprintf(stderr, "parse_port_forward: unspecified guest port\n");
                return ERR_XML_PARSE;
            }
            add_port_forwards(vm, first, nports);
            // Gives 0 even when rules were dropped or nports is below 1.
            return 0;
        }
        if (xp.read_bool_field("is_remote", first.is_remote) ||
            xp.read_int_field("host_port", first.host_port) ||
            xp.read_int_field("guest_port", first.guest_port) ||
            xp.read_int_field("nports", nports)) {
            continue;
        }
        fprintf(stderr, "parse_port_forward: unparsed %s\n", xp.tag);
    }
    return ERR_XML_PARSE;
}

}  // namespace vmsteward
