// End-to-end helpers for the device side: the library started in the device
// role through its exported interface, its callbacks recorded, its log read
// back; a private network namespace per test; and a second transport peer
// that connects to the device as a client would.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "arq/arq.h"
#include "zep_link.h"

namespace devtest {

int64_t now_ms();

// Puts the calling thread (and what it starts afterwards) into a fresh
// network namespace with loopback up. False when not permitted.
bool enter_netns();

// A port free for both UDP and TCP just now, below the kernel's ephemeral
// range where there is room.
uint16_t free_port();

struct Ev {
    std::string kind; // "event", "login", "closed", "connected"
    int32_t code = 0;
    std::string text;
    zep_link_t *link = nullptr;
    int32_t nat = 0;
    uint32_t key = 0;
    int64_t at = 0;
};

// One library instance in the device role.
class DeviceApp {
  public:
    DeviceApp();
    ~DeviceApp();
    zep_peer_info_t info{};
    uint16_t port = 0; // the device's local transport port
    zep_link_core_t *h = nullptr;

    bool start(uint8_t wakeup = 0, const char *wk_ip = nullptr, uint32_t wk_port = 0, uint32_t wk_pconv = 0,
               const char *id = nullptr);
    void stop();

    std::vector<Ev> events(const std::string &kind, int32_t code);
    std::vector<Ev> all();
    bool wait(const std::string &kind, int32_t code, size_t n, int ms);
    // The log file; complete only after stop() (the log buffers its file).
    std::string log_text();
    bool log_has(const std::string &needle);

    void push(Ev e);

  private:
    std::string dir_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Ev> ev_;
};

// A client-side transport peer with one TCP connection to the device.
class Peer {
  public:
    ~Peer();
    bool connect(uint16_t device_port, uint32_t key);
    int32_t send(const std::vector<uint8_t> &msg);
    // Messages received, as whole byte strings.
    std::vector<std::vector<uint8_t>> received();

  private:
    static int32_t on_recv(const uint8_t *data, int32_t len, zep_arq_cb_info_t *info, void *user);
    static int32_t on_event(uint16_t type, zep_arq_cb_info_t *info, void *user);
    arq_t *arq_ = nullptr;
    uint32_t key_ = 0;
    std::mutex mu_;
    std::vector<std::vector<uint8_t>> got_;
};

} // namespace devtest
