/*
 * Reads the job description XML into an APP_INIT_DATA record and defines that record's cleared
 * state. parse_init_data_file runs the loop: it finds the root element, clears the record, then
 * passes the start tag of each child to read_element. That function handles the nested blocks
 * itself and offers everything else to four groups of field readers, where the first one that
 * recognises the tag consumes it. Text between tags goes to report_loose_text along with the last
 * tag seen, which decides whether it may be printed. Values are stored directly in the caller's
 * record, so an error part-way leaves the earlier fields filled.
 */
#include "records/app_init_data.hpp"

#include <cstring>

#include "lib/error_codes.hpp"
#include "lib/strings.hpp"
#include "records/field_text.hpp"

namespace vmsteward {

namespace {

// Text right after one of these tags may be the user's authenticator, e.g. after a broken
// <authenticator/>secret</authenticator>; the loose-text report must not carry it.
bool follows_secret(const char* previous_tag) {
    return strcmp(previous_tag, "authenticator") == 0 ||
           strcmp(previous_tag, "authenticator/") == 0 ||
           strcmp(previous_tag, "/authenticator") == 0;
}

// Withholding replaces only the text, so the line still shows that something stood there.
void report_loose_text(const char* text, const char* previous_tag) {
    if (follows_secret(previous_tag)) text = "(withheld)";
    fprintf(stderr, "unexpected text in init_data.xml: %s\n", text);
}

// Returns true once a reader has taken the current element. The || chain stops there, so no later
// reader is asked about an element that is already consumed.
bool read_int_fields(XML_SCANNER& xp, APP_INIT_DATA& aid) {
    return xp.read_int_field("major_version", aid.major_version) ||
           xp.read_int_field("minor_version", aid.minor_version) ||
           xp.read_int_field("release", aid.release) ||
           xp.read_int_field("app_version", aid.app_version) ||
           xp.read_int_field("userid", aid.userid) || xp.read_int_field("teamid", aid.teamid) ||
           xp.read_int_field("hostid", aid.hostid) || xp.read_int_field("shm_key", aid.shm_key) ||
           xp.read_int_field("slot", aid.slot) || xp.read_int_field("client_pid", aid.client_pid) ||
           xp.read_int_field("gpu_device_num", aid.gpu_device_num) ||
           xp.read_int_field("gpu_opencl_dev_index", aid.gpu_opencl_dev_index);
}

bool read_text_fields(XML_SCANNER& xp, APP_INIT_DATA& aid) {
    if (read_cut_text_field(xp, "user_name", aid.user_name)) {
        // The reader has already decoded the text once, so this is a second pass for names that
        // arrive encoded twice: `&amp;lt;b&amp;gt;` becomes `&lt;b&gt;` and then `<b>`. The cut to
        // 255 characters comes before this pass.
        decode_entities(aid.user_name);
        return true;
    }
    if (read_cut_text_field(xp, "team_name", aid.team_name)) {
        decode_entities(aid.team_name);
        return true;
    }
    return read_cut_text_field(xp, "app_name", aid.app_name) ||
           read_cut_text_field(xp, "symstore", aid.symstore) ||
           read_cut_text_field(xp, "acct_mgr_url", aid.acct_mgr_url) ||
           read_cut_text_field(xp, "project_dir", aid.project_dir) ||
           read_cut_text_field(xp, "fento_dir", aid.fento_dir) ||
           read_cut_text_field(xp, "authenticator", aid.authenticator) ||
           read_cut_text_field(xp, "wu_name", aid.wu_name) ||
           read_cut_text_field(xp, "result_name", aid.result_name) ||
           read_cut_text_field(xp, "gpu_type", aid.gpu_type);
}

bool read_double_fields(XML_SCANNER& xp, APP_INIT_DATA& aid) {
    return xp.read_double_field("user_total_credit", aid.user_total_credit) ||
           xp.read_double_field("user_expavg_credit", aid.user_expavg_credit) ||
           xp.read_double_field("host_total_credit", aid.host_total_credit) ||
           xp.read_double_field("host_expavg_credit", aid.host_expavg_credit) ||
           xp.read_double_field("resource_share_fraction", aid.resource_share_fraction) ||
           xp.read_double_field("rsc_fpops_est", aid.rsc_fpops_est) ||
           xp.read_double_field("rsc_fpops_bound", aid.rsc_fpops_bound) ||
           xp.read_double_field("rsc_memory_bound", aid.rsc_memory_bound) ||
           xp.read_double_field("rsc_disk_bound", aid.rsc_disk_bound) ||
           xp.read_double_field("computation_deadline", aid.computation_deadline) ||
           xp.read_double_field("wu_cpu_time", aid.wu_cpu_time) ||
           xp.read_double_field("starting_elapsed_time", aid.starting_elapsed_time) ||
           xp.read_double_field("checkpoint_period", aid.checkpoint_period) ||
           xp.read_double_field("gpu_usage", aid.gpu_usage) ||
           xp.read_double_field("ncpus", aid.ncpus) ||
           xp.read_double_field("fraction_done_start", aid.fraction_done_start) ||
           xp.read_double_field("fraction_done_end", aid.fraction_done_end);
}

bool read_bool_fields(XML_SCANNER& xp, APP_INIT_DATA& aid) {
    return xp.read_bool_field("using_sandbox", aid.using_sandbox) ||
           xp.read_bool_field("vm_extensions_disabled", aid.vm_extensions_disabled) ||
           xp.read_bool_field("vbox_window", aid.vbox_window);
}

// One element of <app_init_data> whose start tag is current. 0 to go on, or the error that
// ends the parse.
int read_element(XML_SCANNER& xp, FILE* file, APP_INIT_DATA& aid) {
    if (xp.is_tag("project_preferences")) {
        // Read into a local first, so a copy that fails half-way leaves the record's field as it
        // was.
        std::string text;
        int retval = xp.read_element_text(file, "project_preferences", text);
        if (retval != 0) return retval;
        aid.project_preferences = std::move(text);
        return 0;
    }
    // An error here ends the whole parse; preferences stored before it stay in the record.
    if (xp.is_tag("global_preferences")) return aid.global_prefs.parse(xp, "");
    // No error is passed on from this block or from proxy_info. If the input ends inside one, the
    // caller's next next_tag() fails and the missing end tag is reported there.
    if (xp.is_tag("host_info")) {
        aid.host_info.parse(xp);
        return 0;
    }
    if (xp.is_tag("proxy_info")) {
        aid.proxy_info.parse(xp);
        return 0;
    }
    if (read_int_fields(xp, aid) || read_text_fields(xp, aid) || read_double_fields(xp, aid) ||
        read_bool_fields(xp, aid)) {
        return 0;
    }
    // The element is skipped with its children; otherwise a <slot> nested in an unknown element
    // would be taken for the job's own slot.
    xp.skip_element(true, "parse_init_data_file");
    return 0;
}

}  // namespace

// The constructor and the parser both rely on this to set every member, so a new field needs a
// line here too.
void APP_INIT_DATA::clear() {
    major_version = 0;
    minor_version = 0;
    release = 0;
    app_version = 0;
    app_name[0] = '\0';
    symstore[0] = '\0';
    acct_mgr_url[0] = '\0';
    project_preferences.reset();
    userid = 0;
    teamid = 0;
    hostid = 0;
    user_name[0] = '\0';
    team_name[0] = '\0';
    project_dir[0] = '\0';
    fento_dir[0] = '\0';
    wu_name[0] = '\0';
    result_name[0] = '\0';
    authenticator[0] = '\0';
    slot = 0;
    client_pid = 0;
    user_total_credit = 0;
    user_expavg_credit = 0;
    host_total_credit = 0;
    host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.reset();
    proxy_info.reset();
    global_prefs.reset_all();
    starting_elapsed_time = 0;
    using_sandbox = false;
    vm_extensions_disabled = false;
    rsc_fpops_est = 0;
    rsc_fpops_bound = 0;
    rsc_memory_bound = 0;
    rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = 0;
    fraction_done_end = 0;
    gpu_type[0] = '\0';
    // 0 is a valid device number, so "none" has to be -1.
    gpu_device_num = -1;
    gpu_opencl_dev_index = -1;
    gpu_usage = 0;
    ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

int parse_init_data_file(FILE* file, APP_INIT_DATA& aid) {
    TEXT_STREAM stream;
    stream.attach_file(file);
    XML_SCANNER xp;
    xp.attach_stream(&stream);
    // Checked before clear(), so input of the wrong kind leaves the caller's record intact.
    if (!xp.expect_start_tag("app_init_data")) {
        fprintf(stderr, "no start tag in app init data\n");
        return ERR_XML_PARSE;
    }
    aid.clear();
    aid.fraction_done_start = 0;
    // Without the element the range ends at 1.0, whereas clear() alone leaves 0.
    aid.fraction_done_end = 1.0;

    // Tags over 63 characters are cut here, which cannot produce a false match: the longest name
    // follows_secret compares has 14.
    char previous_tag[64] = "";
    while (!xp.next_tag()) {
        if (!xp.is_tag()) {
            report_loose_text(xp.tag, previous_tag);
            continue;
        }
        if (xp.is_tag("/app_init_data")) return 0;
        // Kept before the element is read: the readers leave `tag` as it was.
        copy_bounded(previous_tag, xp.tag, sizeof previous_tag);
        int retval = read_element(xp, file, aid);
        if (retval != 0) return retval;
    }
    // Reached when next_tag() finds no further tag or text, at the end of the input or where it is
    // broken.
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return ERR_XML_PARSE;
}

}  // namespace vmsteward
