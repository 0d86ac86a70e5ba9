/*
 * Keeps the program's fake time from going back between runs in one slot. run_ended stores the
 * time the program had reached, and the next setting_for_run turns the gap to that time into a
 * larger offset. attach has to come first, since the other two do nothing while the clock is
 * inactive, and carried_ links them: the offset one hands out is the offset the other adds when it
 * records.
 */
#include "tools/fento_client/carried_clock.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace vmsteward {

const char* const CARRIED_CLOCK::RECORD_FILE = "fento_client_clock.txt";

namespace {

double unit_seconds(char unit) {
    switch (unit) {
        case 'm':
            return 60;
        case 'h':
            return 3600;
        case 'd':
            return 86400;
        case 'y':
            return 365 * 86400.0;
        default:
            return 1;
    }
}

}  // namespace

bool parse_relative_fake_time(const std::string& setting, double& offset_seconds,
                              std::string& rate) {
    size_t blank = setting.find(' ');
    if (setting.empty() || (setting[0] != '+' && setting[0] != '-') || blank == std::string::npos) {
        return false;
    }
    std::string offset = setting.substr(0, blank);
    char unit = offset.back();
    bool has_unit = std::string("smhdy").find(unit) != std::string::npos;
    if (has_unit) offset.pop_back();
    char* end = nullptr;
    double value = std::strtod(offset.c_str(), &end);
    // A lone sign is too short, and an unknown unit stops strtod before the end, so "+ x50" and
    // "+10q x50" are both refused.
    if (offset.size() < 2 || end != offset.c_str() + offset.size() || !std::isfinite(value)) {
        return false;
    }
    size_t rate_start = setting.find_first_not_of(' ', blank);
    if (rate_start == std::string::npos || setting[rate_start] != 'x') return false;
    offset_seconds = value * (has_unit ? unit_seconds(unit) : 1);
    // The blanks stay in front of the rate, so setting_for_run can append it directly to a new
    // offset.
    rate = setting.substr(blank);
    return true;
}

void CARRIED_CLOCK::attach(std::string slot_path) {
    slot_path_ = std::move(slot_path);
    const char* setting = std::getenv("FAKETIME");
    const char* clock_file = std::getenv("FAKETIME_TIMESTAMP_FILE");
    active_ = setting != nullptr && clock_file == nullptr &&
              parse_relative_fake_time(setting, base_offset_, rate_);
}

std::string CARRIED_CLOCK::setting_for_run(double now) {
    if (!active_) return "";
    std::ifstream record(slot_path_ + "/" + RECORD_FILE);
    double ended = 0;
    // Whole seconds, rounded up: the next run starts at or just after the end, never before.
    if (record >> ended && std::isfinite(ended) && ended - now > carried_) {
        // With a record of 1000.4 and now at 400, the gap of 600.4 becomes 601, and "+0 x50" is
        // handed out as "+601 x50".
        carried_ = std::ceil(ended - now);
    }
    if (carried_ <= 0) return "";
    char offset[64];
    // The sign is forced because a relative setting must begin with one.
    std::snprintf(offset, sizeof offset, "%+.0f", base_offset_ + carried_);
    return offset + rate_;
}

void CARRIED_CLOCK::run_ended(double now) const {
    if (!active_) return;
    std::string path = slot_path_ + "/" + RECORD_FILE;
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        char text[64];
        // The caller's clock lacks the carried offset, so it is added to get the program's time.
        std::snprintf(text, sizeof text, "%.6f\n", now + carried_);
        out << text;
        // A failed write returns before the rename, which leaves the earlier record in place.
        if (!out.flush()) return;
    }
    std::rename(temporary.c_str(), path.c_str());
}

}  // namespace vmsteward
