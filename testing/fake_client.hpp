// FAKE_CLIENT: the client runtime as the driver's unit tests see it through CLIENT
// (driver/client.hpp). It answers from its fields and records every call that hands something
// to the client, in order, so a test checks what reached the client exactly. Nothing of the
// real runtime is touched. Link vmsteward_driver.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "driver/client.hpp"

namespace vmsteward::testing {

class FAKE_CLIENT : public CLIENT {
  public:
    struct TRICKLE_UP {
        std::string variety, message;
        bool operator==(const TRICKLE_UP&) const = default;
        friend std::ostream& operator<<(std::ostream& out, const TRICKLE_UP& sent) {
            return out << "{" << sent.variety << ", " << sent.message << "}";
        }
    };
    struct STATUS_REPORT {
        double cpu_time, checkpoint_cpu_time, fraction_done;
    };
    struct STATUS_REPORT_WITH_PID {
        int pid;
        double cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent, bytes_received;
    };

    // ---- answers ----
    RUNTIME_STATUS requests;  // what status() hands out; tests raise the client's flags here
    bool is_standalone = false;
    APP_INIT_DATA init_data;  // what current_init_data copies out
    int reload_result = 0;
    bool allows_checkpoint = false;
    int trickle_up_result = 0;
    // The client takes each trickle-up notice at once; when false, only those sent before
    // the last take_notices() count as taken.
    bool takes_notices = true;
    size_t notices_taken = 0;
    int report_result = 0;  // what report_status answers

    // ---- records ----
    int init_data_reloads = 0;
    std::vector<STATUS_REPORT> status_reports;
    std::vector<STATUS_REPORT_WITH_PID> status_reports_with_pid;
    int checkpoint_questions = 0;  // calls of checkpoint_allowed
    int checkpoints_done = 0;
    std::vector<TRICKLE_UP> trickle_ups;
    std::vector<std::string> web_graphics_urls;
    std::vector<std::string> remote_desktop_addresses;

    RUNTIME_STATUS& status() override { return requests; }
    bool standalone() override { return is_standalone; }
    void current_init_data(APP_INIT_DATA& out) override { out = init_data; }
    int reload_init_data() override {
        ++init_data_reloads;
        return reload_result;
    }
    int report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) override {
        status_reports.push_back({cpu_time, checkpoint_cpu_time, fraction_done});
        return report_result;
    }
    int report_status_ex(int other_pid, double cpu_time, double checkpoint_cpu_time,
                         double fraction_done, double bytes_sent, double bytes_received) override {
        status_reports_with_pid.push_back(
            {other_pid, cpu_time, checkpoint_cpu_time, fraction_done, bytes_sent, bytes_received});
        return 0;
    }
    bool checkpoint_allowed() override {
        ++checkpoint_questions;
        return allows_checkpoint;
    }
    int checkpoint_done() override {
        ++checkpoints_done;
        return 0;
    }
    int send_trickle_up(const char* variety, const char* message) override {
        trickle_ups.push_back({variety, message});
        return trickle_up_result;
    }
    bool trickle_up_notice_taken() override {
        return takes_notices || notices_taken >= trickle_ups.size();
    }
    void take_notices() { notices_taken = trickle_ups.size(); }
    void publish_web_graphics_url(const char* url) override { web_graphics_urls.push_back(url); }
    void publish_remote_desktop_addr(const char* address) override {
        remote_desktop_addresses.push_back(address);
    }

    // The varieties of the trickle-ups sent, in order.
    std::vector<std::string> trickle_varieties() const {
        std::vector<std::string> varieties;
        for (const TRICKLE_UP& sent : trickle_ups) varieties.push_back(sent.variety);
        return varieties;
    }
    // The progress of each status report without a process id, in order.
    std::vector<double> reported_fractions() const {
        std::vector<double> fractions;
        for (const STATUS_REPORT& report : status_reports)
            fractions.push_back(report.fraction_done);
        return fractions;
    }
};

}  // namespace vmsteward::testing
