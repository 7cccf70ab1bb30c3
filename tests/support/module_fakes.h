// Stand-ins for the link core's send path, header readers and client
// connector setters, so the keepalive, bandwidth and configuration modules
// can be tested on a context built by hand.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_hdr.h"

struct fake_sent_msg {
    zep_link_t *link;
    uint32_t cmd;
    uint32_t key;
    std::vector<uint8_t> payload;
    uint32_t prior;
    pthread_t thread;
    uint64_t at_ms; // milliseconds clock when sent
};

// Everything link_send was asked to send, in order.
class fake_send_log {
  public:
    static fake_send_log &get();
    void clear();
    void record(fake_sent_msg m);
    std::vector<fake_sent_msg> of(const zep_link_t *link, uint32_t cmd);
    // Waits until `n` messages of cmd went out on link, or the time passes.
    bool wait_for(const zep_link_t *link, uint32_t cmd, size_t n, std::chrono::milliseconds within);
    // Result that link_send gives for this link from now on (else the
    // payload length, as a successful send does).
    void set_result(const zep_link_t *link, int32_t rt);
    bool result_for(const zep_link_t *link, int32_t *rt);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<fake_sent_msg> msgs_;
    std::vector<std::pair<const zep_link_t *, int32_t>> results_;
};

// Calls the fake client connector setters received.
struct fake_client_call {
    std::string what;
    zep_addr_t addr;
    uint32_t value;
};
std::vector<fake_client_call> &fake_client_calls();
// Result the fake client setters give.
extern int32_t g_fake_client_rt;
// The fake device module's setters and suspend/resume (recorded among the
// client calls, names beginning with "dev "), and its keepalive removal.
extern int32_t g_fake_dev_rt;
extern int32_t g_fake_dev_earse;
