// CLIENT: the one seam between the job driver and the client runtime, with every runtime
// operation the driver calls that leaves the process running. Production uses RUNTIME_CLIENT
// (the fento_* operations of runtime/runtime.hpp over the process-wide runtime); unit tests
// use a fake that answers from fields and records each call. The operations that end the
// process (fento_finish, fento_temporary_exit, runtime_exit) and the runtime's start belong
// to main and end_process, not here. Main thread only.
#pragma once

#include "records/app_init_data.hpp"
#include "runtime/runtime.hpp"

namespace vmsteward {

class CLIENT {
  public:
    virtual ~CLIENT() = default;

    // The client's requests as the runtime last saw them; the driver reads each flag once per
    // loop iteration and clears init_data_changed after a re-read.
    virtual RUNTIME_STATUS& status() = 0;
    // True when start-up found no usable init data or shared memory.
    virtual bool standalone() = 0;
    // Copies the runtime's init data into `out`.
    virtual void current_init_data(APP_INIT_DATA& out) = 0;
    // Re-reads init_data.xml: 0, or -108 / the parser's error with the last good record kept.
    virtual int reload_init_data() = 0;
    // Status reports: 0 when stored (or standalone), -103 when the previous one is untaken.
    virtual int report_status(double cpu_time, double checkpoint_cpu_time,
                              double fraction_done) = 0;
    virtual int report_status_ex(int other_pid, double cpu_time, double checkpoint_cpu_time,
                                 double fraction_done, double bytes_sent,
                                 double bytes_received) = 0;
    // True once a checkpoint is due by the client's clock (entering its critical section);
    // checkpoint_done leaves the section and restarts that clock, 0.
    virtual bool checkpoint_allowed() = 0;
    virtual int checkpoint_done() = 0;
    // One trickle-up message: 0, -108 or -103.
    virtual int send_trickle_up(const char* variety, const char* message) = 0;
    // True once the client took the notice of the last trickle-up out of its channel.
    virtual bool trickle_up_notice_taken() = 0;
    // Addresses handed to the client (nothing happens when standalone).
    virtual void publish_web_graphics_url(const char* url) = 0;
    virtual void publish_remote_desktop_addr(const char* address) = 0;
};

// The client runtime of this process: fento_status and the fento_* operations.
class RUNTIME_CLIENT : public CLIENT {
  public:
    RUNTIME_STATUS& status() override;
    bool standalone() override;
    void current_init_data(APP_INIT_DATA& out) override;
    int reload_init_data() override;
    int report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) override;
    int report_status_ex(int other_pid, double cpu_time, double checkpoint_cpu_time,
                         double fraction_done, double bytes_sent, double bytes_received) override;
    bool checkpoint_allowed() override;
    int checkpoint_done() override;
    int send_trickle_up(const char* variety, const char* message) override;
    bool trickle_up_notice_taken() override;
    void publish_web_graphics_url(const char* url) override;
    void publish_remote_desktop_addr(const char* address) override;
};

}  // namespace vmsteward
