// Shared internals of the arq library: the instance, the connection record,
// the key table and the bounded two-level send queue.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "arq.h"

namespace arq {

// Close reasons carried by the UDP disconnect data and the TCP BYE/REFUSE
// frames. Zero never travels: ENet reports a time-out with data 0.
enum Reason : uint32_t {
    kReasonClose = 1,    // orderly close by the application
    kReasonKeyInUse = 2, // refused: key already has a connection
    kReasonBadHello = 3, // refused: malformed hello or other version
    kReasonNoRoom = 4,   // refused: no free connection slot
    kReasonAbort = 5,    // ended because of a failure on the sender's side
};

constexpr uint8_t kWireVersion = 1;
constexpr size_t kMaxConnsPerInstance = ARQ_MAX_CONNS;
constexpr uint32_t kLingerMs = 2000; // graceful close gives up after this
constexpr uint32_t kMinTimeoutMs = 200;

inline uint64_t now_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How a connection's loss is reported for a close reason the peer sent.
inline uint16_t event_for_reason(uint32_t reason) { return reason == kReasonClose ? ARQ_EVT_CLOSED : ARQ_EVT_ABORTED; }

// One queued message: an ENet packet (UDP) or a framed block (TCP).
struct QItem {
    void *obj;
    uint32_t len;
    uint32_t cap = 0; // TCP: bytes allocated at obj
};

// What a queued message costs against a byte bound: its length and about
// what its allocation and bookkeeping take, so that tiny messages cannot
// grow memory without limit.
constexpr size_t kQueueItemOverhead = 64;
inline size_t queue_cost(uint32_t len) { return (size_t)len + kQueueItemOverhead; }

// Priority messages leave before every ordinary one not yet started. Each
// queue is bounded in bytes; a message over the bound is taken only into an
// empty queue, so any single message up to ARQ_MAX_MESSAGE can be sent.
struct SendQueue {
    std::deque<QItem> prio, ord;
    size_t prio_bytes = 0, ord_bytes = 0;

    bool push(QItem it, bool priority) {
        std::deque<QItem> &q = priority ? prio : ord;
        size_t &bytes = priority ? prio_bytes : ord_bytes;
        size_t limit = priority ? ARQ_PRIO_QUEUE_LIMIT : ARQ_SEND_QUEUE_LIMIT;
        if (!q.empty() && bytes + queue_cost(it.len) > limit) return false;
        q.push_back(it);
        bytes += queue_cost(it.len);
        return true;
    }
    bool empty() const { return prio.empty() && ord.empty(); }
    // Front item, priority first; *priority tells which queue it came from.
    QItem *front(bool *priority) {
        if (!prio.empty()) {
            *priority = true;
            return &prio.front();
        }
        if (!ord.empty()) {
            *priority = false;
            return &ord.front();
        }
        return nullptr;
    }
    void pop(bool priority) {
        std::deque<QItem> &q = priority ? prio : ord;
        (priority ? prio_bytes : ord_bytes) -= queue_cost(q.front().len);
        q.pop_front();
    }
};

enum ConnState : int {
    kConnecting = 0,
    kConnected = 1,
    kClosed = 2
};

struct Conn {
    Conn(uint32_t k, uint32_t p, uint64_t g) : key(k), proto(p), gen(g) {}
    virtual ~Conn() = default;

    uint32_t key; // fixed before the connection is published in the key table
    const uint32_t proto;
    const uint64_t gen; // unique per instance: tells reused keys and slots apart
    std::atomic<int> state{kConnecting};
    std::atomic<uint32_t> timeout_ms{0};
    // Set by arq_add_conn_v3 before the key is claimed, or by
    // arq_set_conn_timeout_of under map_mu, where arq_set_conn_timeout reads
    // it: timeout_ms is then kept over arq_set_conn_timeout.
    bool own_timeout = false;
    zep_arq_cb_info_t info{}; // peer of the connection, fixed once connected

    // Connect hand-over between a transport thread and the waiting caller.
    std::mutex mu;
    std::condition_variable cv;
    int result = ARQ_ERR_TIMEOUT;

    // Ends a connect: true when this call decided it (not cancelled earlier).
    bool finish_connect(int res) {
        std::lock_guard<std::mutex> g(mu);
        int expect = kConnecting;
        if (!state.compare_exchange_strong(expect, res == 0 ? kConnected : kClosed)) return false;
        result = res;
        cv.notify_all();
        return true;
    }
    // Cancels a connect in progress; true when it was still in progress.
    bool cancel_connect(int res) {
        std::lock_guard<std::mutex> g(mu);
        int expect = kConnecting;
        if (!state.compare_exchange_strong(expect, kClosed)) return false;
        result = res;
        cv.notify_all();
        return true;
    }
    // Waits until the connect ends; the deadline and *stop cancel it.
    int wait_connect(uint64_t deadline_ms, const std::atomic<bool> *stop) {
        std::unique_lock<std::mutex> g(mu);
        for (;;) {
            int s = state.load();
            if (s != kConnecting) return s == kConnected ? 0 : result;
            uint64_t now = now_ms();
            int give_up = now >= deadline_ms ? ARQ_ERR_TIMEOUT : stop->load() ? ARQ_ERR_CANCELLED : 0;
            if (give_up) {
                int expect = kConnecting;
                if (state.compare_exchange_strong(expect, kClosed)) {
                    result = give_up;
                    return give_up;
                }
                continue;
            }
            uint64_t slice = deadline_ms - now < 50 ? deadline_ms - now : 50;
            cv.wait_for(g, std::chrono::milliseconds(slice));
        }
    }
};

class UdpTransport;
class TcpTransport;

} // namespace arq

struct arq_s {
    uint8_t mode = 0;
    arq_recv_cb_t on_recv = nullptr;
    arq_event_cb_t on_event = nullptr;
    void *user = nullptr;
    std::atomic<uint32_t> conn_timeout_ms{ARQ_DEFAULT_CONN_TIMEOUT_MS};
    std::atomic<uint64_t> next_gen{1};

    std::mutex map_mu;
    std::unordered_map<uint32_t, std::shared_ptr<arq::Conn>> conns;

    std::atomic<bool> stopping{false};
    std::atomic<int> calls{0};

    arq::UdpTransport *udp = nullptr;
    arq::TcpTransport *tcp = nullptr;

    // Key table. claim fails when the key is taken; release removes the entry
    // only while it still belongs to that connection.
    bool claim_key(const std::shared_ptr<arq::Conn> &c) {
        std::lock_guard<std::mutex> g(map_mu);
        return conns.emplace(c->key, c).second;
    }
    // The same for a peer's connection, which is also refused once the
    // instance holds kMaxConnsPerInstance: the application above keeps one
    // record per connection, and a peer it cannot hold must hear "no room"
    // rather than be accepted and dropped. 0, or the refusal's reason.
    uint32_t claim_peer_key(const std::shared_ptr<arq::Conn> &c) {
        std::lock_guard<std::mutex> g(map_mu);
        if (conns.count(c->key)) return arq::kReasonKeyInUse;
        if (conns.size() >= arq::kMaxConnsPerInstance) return arq::kReasonNoRoom;
        conns.emplace(c->key, c);
        return 0;
    }
    // Whether claim_peer_key would turn the next peer away for want of room.
    bool peers_full() {
        std::lock_guard<std::mutex> g(map_mu);
        return conns.size() >= arq::kMaxConnsPerInstance;
    }
    void release_key(const arq::Conn *c) {
        std::lock_guard<std::mutex> g(map_mu);
        auto it = conns.find(c->key);
        if (it != conns.end() && it->second.get() == c) conns.erase(it);
    }
    std::shared_ptr<arq::Conn> find(uint32_t key) {
        std::lock_guard<std::mutex> g(map_mu);
        auto it = conns.find(key);
        return it == conns.end() ? nullptr : it->second;
    }

    // Callbacks, run on a transport thread with no lock held.
    void deliver(arq::Conn *c, const uint8_t *data, uint32_t len) {
        if (c->state.load(std::memory_order_acquire) != arq::kConnected) return;
        zep_arq_cb_info_t info = c->info;
        on_recv(data, (int32_t)len, &info, user);
    }
    void report_accept(arq::Conn *c) {
        zep_arq_cb_info_t info = c->info;
        on_event(ARQ_EVT_ACCEPTED, &info, user);
    }
    void report_refused(zep_arq_cb_info_t *info) { on_event(ARQ_EVT_REFUSED, info, user); }
    // A connection ended on its own: the key is freed before the application
    // hears of it, so it may connect again under the same key at once.
    void report_loss(arq::Conn *c, uint16_t evt) {
        int expect = arq::kConnected;
        if (!c->state.compare_exchange_strong(expect, arq::kClosed)) return;
        release_key(c);
        zep_arq_cb_info_t info = c->info;
        on_event(evt, &info, user);
    }
};

namespace arq {

// Fills the peer part of a callback record from an IPv4 address and port,
// both in host order.
inline void fill_info(zep_arq_cb_info_t *info, uint32_t key, uint32_t proto, uint32_t ipv4, uint16_t port) {
    *info = zep_arq_cb_info_t{};
    info->key = key;
    info->proto = proto;
    info->addr.version = ARQ_ADDR_IPV4;
    info->addr.address.ipv4 = ipv4;
    info->port = port;
}

// Set on each library thread: which instance's callbacks it runs.
extern thread_local const arq_s *tls_udp_owner;
extern thread_local const arq_s *tls_tcp_owner;

} // namespace arq
