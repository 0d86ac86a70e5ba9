/*
 * Fills the preferences record from the tags of a global_preferences element. parse() puts the
 * record into its starting state and hands over to parse_override(), which loops over the tags,
 * tracks whether it is inside a venue, and passes what applies to this host to read_preference().
 * That function stores one preference, corrected where needed, and sends day_prefs on to
 * parse_day(). They all advance one shared scanner, so each must leave it behind the element it
 * handled. The resets have a fixed order: defaults first, then the parse flags.
 */
#include "records/global_prefs.hpp"

#include <cstring>

#include "lib/clock.hpp"
#include "lib/error_codes.hpp"
#include "records/field_text.hpp"

namespace vmsteward {

namespace {

// Used for the attribute text of a tag and for the name taken out of it, so a name cannot outgrow
// its buffer.
constexpr int ATTRIBUTE_SIZE = 256;

// A negative amount means none; NaN is no amount either.
double at_least_zero(double value) {
    // Written as >= because a comparison with NaN is false, which sends NaN to 0 along with the
    // negatives. Testing for value < 0 instead would let NaN through.
    return value >= 0 ? value : 0;
}

// The client writes an unset memory limit as 0, which means no limit.
double percent_to_fraction(double percent) {
    // 40 becomes 0.4 and 0 becomes 1.0, the whole memory.
    return (percent == 0 ? 100 : percent) / 100;
}

// The `name` attribute of a venue tag, empty when there is none.
void venue_name(const char* attributes, char (&name)[ATTRIBUTE_SIZE]) {
    find_quoted_value(attributes, "name", name, sizeof name);
}

}  // namespace

// Assigning a fresh value takes the initial values from the struct itself, so a member added there
// with an initializer is covered as well.
void WEEKLY_HOURS::clear() {
    *this = WEEKLY_HOURS{};
}

// The plain members have no initializers in the struct, so they get their first values here. A new
// preference must be added to set_defaults(), or it starts out undefined.
GLOBAL_PREFS::GLOBAL_PREFS() {
    cpu_hours.clear();
    net_hours.clear();
    reset_all();
}

// Also runs in the middle of a parse, when the host's venue begins. The origin fields must stay
// out of it, because they are normally read before the venue and would be lost.
void GLOBAL_PREFS::set_defaults() {
    battery_charge_min_pct = 90;
    battery_max_temperature = 40;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_hours.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 0;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.clear();
    network_wifi_only = false;
    ram_max_busy_fraction = 0.5;
    ram_max_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = false;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

void GLOBAL_PREFS::reset_all() {
    set_defaults();
    source_project[0] = '\0';
    source_scheduler[0] = '\0';
    mod_time = 0;
    host_specific = false;
}

// Has to follow set_defaults(), which sets three of these flags the other way:
// confirm_before_connecting and run_if_user_active to true, network_wifi_only to false. In the
// reverse order the defaults would win.
void GLOBAL_PREFS::reset_flags_for_parse() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_SCANNER& xp, const char* host_venue) {
    reset_all();
    reset_flags_for_parse();
    return parse_override(xp, host_venue);
}

int GLOBAL_PREFS::parse_override(XML_SCANNER& xp, const char* host_venue) {
    bool in_venue = false;
    // Has a meaning only while in_venue is true; it is set anew whenever a venue opens.
    bool in_matching_venue = false;
    char attributes[ATTRIBUTE_SIZE];
    while (true) {
        // Emptied before each read, so that a venue tag without attributes cannot pick up a name
        // left over from an earlier tag.
        attributes[0] = '\0';
        if (xp.next_tag(attributes, sizeof attributes)) return ERR_XML_PARSE;
        if (!xp.is_tag()) continue;
        // Passing over the opening tag lets a caller start with the scanner either before or
        // behind it.
        if (xp.is_tag("global_preferences")) continue;
        // Tested ahead of the venue state, so the element ends here even if a venue was never
        // closed.
        if (xp.is_tag("/global_preferences")) return 0;
        if (in_venue) {
            if (xp.is_tag("/venue")) {
                // The host's own venue has the last word: preferences that follow it in the
                // element are not read.
                if (in_matching_venue) return 0;
                in_venue = false;
                continue;
            }
            // Inside another host's venue the tags are dropped one at a time until its end tag.
            if (!in_matching_venue) continue;
        } else if (strstr(xp.tag, "venue") != nullptr && xp.tag[0] != '/') {
            // <venue/> holds no preferences and has no end tag to wait for: what came before
            // it and what follows it stand.
            if (xp.tag[strlen(xp.tag) - 1] == '/') continue;
            char name[ATTRIBUTE_SIZE];
            venue_name(attributes, name);
            // A venue without a name yields an empty string, which equals an empty host_venue. A
            // host without a venue therefore takes the unnamed one.
            bool matching = strcmp(name, host_venue) == 0;
            if (matching) {
                // A matching venue replaces the general preferences and does not add to them. With
                // a general max_cpus of 3 and a venue that gives none, the result is 0.
                set_defaults();
                reset_flags_for_parse();
            }
            in_venue = true;
            in_matching_venue = matching;
            continue;
        }
        read_preference(xp);
    }
}

// Tries the current tag against one field after another and returns at the first match. Values
// that need a correction go through the two locals, so the record does not hold the raw number at
// any time.
void GLOBAL_PREFS::read_preference(XML_SCANNER& xp) {
    double value = 0;
    int number = 0;
    if (read_cut_text_field(xp, "source_project", source_project)) return;
    if (read_cut_text_field(xp, "source_scheduler", source_scheduler)) return;
    if (xp.read_double_field("mod_time", mod_time)) {
        // A clock that ran ahead on the machine that last edited the preferences must not
        // make them look newer than anything set since.
        double now = current_clock().now();
        if (mod_time > now) mod_time = now;
        return;
    }
    if (xp.read_double_field("battery_charge_min_pct", battery_charge_min_pct)) return;
    if (xp.read_double_field("battery_max_temperature", battery_max_temperature)) return;
    if (xp.read_bool_field("run_on_batteries", run_on_batteries)) return;
    if (xp.read_bool_field("run_if_user_active", run_if_user_active)) return;
    if (xp.read_bool_field("run_gpu_if_user_active", run_gpu_if_user_active)) return;
    if (xp.read_double_field("idle_time_to_run", idle_time_to_run)) return;
    if (xp.read_double_field("suspend_if_no_recent_input", suspend_if_no_recent_input)) return;
    if (xp.read_double_field("suspend_cpu_usage", suspend_cpu_usage)) return;
    // These are the hours for the whole week. The same tag names inside day_prefs mean a single
    // day, which is why parse_day() reads that element itself.
    if (xp.read_double_field("start_hour", cpu_hours.start_hour)) return;
    if (xp.read_double_field("end_hour", cpu_hours.end_hour)) return;
    if (xp.read_double_field("net_start_hour", net_hours.start_hour)) return;
    if (xp.read_double_field("net_end_hour", net_hours.end_hour)) return;
    if (xp.is_tag("day_prefs")) {
        // The result is not used: a day with a bad number stores nothing, and the other
        // preferences are still read.
        parse_day(xp);
        return;
    }
    if (xp.read_bool_field("leave_apps_in_memory", leave_apps_in_memory)) return;
    if (xp.read_bool_field("confirm_before_connecting", confirm_before_connecting)) return;
    if (xp.read_bool_field("hangup_if_dialed", hangup_if_dialed)) return;
    if (xp.read_bool_field("dont_verify_images", dont_verify_images)) return;
    if (xp.read_double_field("work_buf_min_days", value)) {
        work_buf_min_days = at_least_zero(value);
        return;
    }
    if (xp.read_double_field("work_buf_additional_days", value)) {
        work_buf_additional_days = at_least_zero(value);
        return;
    }
    if (xp.read_double_field("max_ncpus_pct", value)) {
        // 250 becomes 100 and -1 becomes 0. NaN is not above 100, so it reaches at_least_zero()
        // and becomes 0 too.
        max_ncpus_pct = value > 100 ? 100 : at_least_zero(value);
        return;
    }
    if (xp.read_int_field("max_cpus", number)) {
        max_cpus = number < 0 ? 0 : number;
        return;
    }
    if (xp.read_double_field("disk_interval", value)) {
        disk_interval = at_least_zero(value);
        return;
    }
    if (xp.read_double_field("cpu_scheduling_period_minutes", value)) {
        // A period of practically nothing, such as 0 or 0.00001, gives the default of 60 instead.
        // NaN fails the comparison and does the same.
        cpu_scheduling_period_minutes = value >= 0.0001 ? value : 60;
        return;
    }
    if (xp.read_double_field("disk_max_used_gb", disk_max_used_gb)) return;
    if (xp.read_double_field("disk_max_used_pct", disk_max_used_pct)) return;
    if (xp.read_double_field("disk_min_free_gb", disk_min_free_gb)) return;
    if (xp.read_double_field("vm_max_used_pct", value)) {
        vm_max_fraction = value / 100;
        return;
    }
    if (xp.read_double_field("ram_max_used_busy_pct", value)) {
        ram_max_busy_fraction = percent_to_fraction(value);
        return;
    }
    if (xp.read_double_field("ram_max_used_idle_pct", value)) {
        ram_max_idle_fraction = percent_to_fraction(value);
        return;
    }
    if (xp.read_double_field("max_bytes_sec_up", value)) {
        max_bytes_sec_up = at_least_zero(value);
        return;
    }
    if (xp.read_double_field("max_bytes_sec_down", value)) {
        max_bytes_sec_down = at_least_zero(value);
        return;
    }
    if (xp.read_double_field("cpu_usage_limit", value)) {
        // 0 and out-of-range values would stop the VM or mean nothing; keep the current cap.
        if (value > 0 && value <= 100) cpu_usage_limit = value;
        return;
    }
    if (xp.read_double_field("daily_xfer_limit_mb", value)) {
        // A negative limit is ignored and not turned into 0, so an earlier 500 survives a later
        // -1. The period in days below follows the same rule.
        if (value >= 0) daily_xfer_limit_mb = value;
        return;
    }
    if (xp.read_int_field("daily_xfer_period_days", number)) {
        if (number >= 0) daily_xfer_period_days = number;
        return;
    }
    if (xp.read_bool_field("network_wifi_only", network_wifi_only)) return;
    if (xp.read_bool_field("host_specific", host_specific)) return;
    // Skips an unknown element with its contents, so that a known name nested inside is not taken
    // for a preference. The false keeps it quiet, whereas parse_day() passes true and gets a
    // message.
    xp.skip_element(false, "GLOBAL_PREFS::parse_override");
}

// Collects into locals and stores at the end tag, so a rejected day changes nothing and
// day_of_week may come before or after the hours. The start value of -1 makes a missing day fail
// the range check.
int GLOBAL_PREFS::parse_day(XML_SCANNER& xp) {
    int day_of_week = -1;
    // Already marked present, since it is copied into the week only when an hour was given. An
    // hour left out stays 0: end_hour 20 alone gives a window from 0 to 20.
    HOUR_WINDOW cpu{true, 0, 0};
    HOUR_WINDOW net{true, 0, 0};
    bool has_cpu = false;
    bool has_net = false;
    while (!xp.next_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.is_tag("/day_prefs")) {
            // Guards the index into the seven day entries below.
            if (day_of_week < 0 || day_of_week > 6) return ERR_XML_PARSE;
            if (has_cpu) cpu_hours.days[day_of_week] = cpu;
            if (has_net) net_hours.days[day_of_week] = net;
            return 0;
        }
        if (xp.read_int_field("day_of_week", day_of_week)) continue;
        if (xp.read_double_field("start_hour", cpu.start_hour) ||
            xp.read_double_field("end_hour", cpu.end_hour)) {
            has_cpu = true;
            continue;
        }
        if (xp.read_double_field("net_start_hour", net.start_hour) ||
            xp.read_double_field("net_end_hour", net.end_hour)) {
            has_net = true;
            continue;
        }
        xp.skip_element(true, "GLOBAL_PREFS::parse_day");
    }
    return ERR_XML_PARSE;
}

}  // namespace vmsteward
