// Test fixtures for the arq library: an instance whose callbacks record what
// arrives, with waits that have deadlines.
#ifndef TESTS_ARQ_ARQ_TEST_UTIL_H
#define TESTS_ARQ_ARQ_TEST_UTIL_H

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "arq/arq.h"

namespace arqtest {

inline zep_arq_addr_t loopback() {
    zep_arq_addr_t a;
    std::memset(&a, 0, sizeof a);
    a.version = ARQ_ADDR_IPV4;
    a.address.ipv4 = INADDR_LOOPBACK; // host order
    return a;
}

inline const char *proto_name(uint32_t p) { return p == ARQ_PROTO_UDP ? "udp" : "tcp"; }

// FNV-1a, for checksummed streams.
inline uint32_t fnv1a(const uint8_t *p, size_t n) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

struct Msg {
    uint32_t key;
    uint32_t proto;
    uint32_t ipv4;
    uint16_t port;
    std::vector<uint8_t> data;
};
struct Evt {
    uint16_t type;
    zep_arq_cb_info_t info;
    std::chrono::steady_clock::time_point at; // when it was reported
};

// Records every callback. A hook, when set, runs first on the library's
// thread (to answer, close or block from inside the callback).
class Recorder {
  public:
    std::function<void(const uint8_t *, int32_t, zep_arq_cb_info_t *)> on_msg;
    std::function<void(uint16_t, zep_arq_cb_info_t *)> on_evt;
    bool keep_data = true;
    std::atomic<bool> released{false};
    std::atomic<int> after_release{0};

    static int32_t recv_cb(const uint8_t *d, int32_t len, zep_arq_cb_info_t *info, void *u) {
        auto *r = static_cast<Recorder *>(u);
        if (r->released.load()) r->after_release.fetch_add(1);
        if (r->on_msg) r->on_msg(d, len, info);
        std::lock_guard<std::mutex> g(r->mu_);
        Msg m{info->key, info->proto, info->addr.address.ipv4, info->port, {}};
        if (r->keep_data)
            m.data.assign(d, d + len);
        else
            m.data.assign(d, d + (len < 16 ? len : 16));
        r->msgs_.push_back(std::move(m));
        r->cv_.notify_all();
        return 0;
    }
    static int32_t event_cb(uint16_t t, zep_arq_cb_info_t *info, void *u) {
        auto *r = static_cast<Recorder *>(u);
        if (r->released.load()) r->after_release.fetch_add(1);
        if (r->on_evt) r->on_evt(t, info);
        std::lock_guard<std::mutex> g(r->mu_);
        r->events_.push_back({t, *info, std::chrono::steady_clock::now()});
        r->cv_.notify_all();
        return 0;
    }

    bool wait_msgs(size_t n, int ms) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return msgs_.size() >= n; });
    }
    // Waits for an event of that type (and key, unless 0).
    bool wait_event(uint16_t type, uint32_t key, int ms, Evt *out = nullptr) {
        std::unique_lock<std::mutex> g(mu_);
        bool ok = cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
            for (auto &e : events_)
                if (e.type == type && (key == 0 || e.info.key == key)) {
                    if (out) *out = e;
                    return true;
                }
            return false;
        });
        return ok;
    }
    std::vector<Msg> msgs() {
        std::lock_guard<std::mutex> g(mu_);
        return msgs_;
    }
    std::vector<Evt> events() {
        std::lock_guard<std::mutex> g(mu_);
        return events_;
    }
    size_t msg_count() {
        std::lock_guard<std::mutex> g(mu_);
        return msgs_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        msgs_.clear();
        events_.clear();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Msg> msgs_;
    std::vector<Evt> events_;
};

// One arq instance with its recorder; released on destruction.
struct Node {
    Recorder rec;
    arq_t *a = nullptr;
    explicit Node(uint8_t mode, uint16_t port = 0) {
        a = arq_create(mode, port, &Recorder::recv_cb, &Recorder::event_cb, &rec);
    }
    ~Node() { release(); }
    void release() {
        if (a) arq_release(a);
        a = nullptr;
        rec.released.store(true);
    }
    uint16_t port(uint32_t proto) const { return arq_local_port(a, proto); }
    int32_t connect(const Node &server, uint32_t key, uint32_t proto, uint32_t timeout_s = 0) {
        return arq_add_conn_v3(a, key, loopback(), server.port(proto), proto, timeout_s, nullptr);
    }
    int32_t send(uint32_t key, const std::vector<uint8_t> &m, bool prio = false) {
        return prio ? arq_send_priority(a, key, m.data(), (uint32_t)m.size())
                    : arq_send(a, key, m.data(), (uint32_t)m.size(), 1);
    }
};

// A message whose bytes tell its stream, sequence number and length.
inline std::vector<uint8_t> make_msg(uint32_t stream, uint32_t seq, size_t len) {
    std::vector<uint8_t> m(len);
    uint32_t x = stream * 2654435761u ^ seq * 40503u ^ (uint32_t)len;
    for (size_t i = 0; i < len; ++i) {
        x = x * 1103515245u + 12345u;
        m[i] = (uint8_t)(x >> 16);
    }
    if (len >= 8) {
        std::memcpy(m.data(), &stream, 4);
        std::memcpy(m.data() + 4, &seq, 4);
    }
    return m;
}
inline bool check_msg(const std::vector<uint8_t> &m, uint32_t *stream, uint32_t *seq) {
    if (m.size() < 8) return false;
    std::memcpy(stream, m.data(), 4);
    std::memcpy(seq, m.data() + 4, 4);
    return make_msg(*stream, *seq, m.size()) == m;
}

} // namespace arqtest

#endif // TESTS_ARQ_ARQ_TEST_UTIL_H
