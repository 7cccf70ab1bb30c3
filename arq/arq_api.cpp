// The C calls: argument checks, the key table and the hand-over to the two
// transports.
#include <thread>
#include <vector>

#include "arq_internal.h"
#include "arq_tcp.h"
#include "arq_udp.h"

namespace arq {

// Checks the arguments of the C calls, finds the connection under its key and hands the work to
// the UDP or the TCP transport. Adding a connection claims its key first and connects afterwards,
// giving the key back on failure; closing one first settles its state, then frees the key, then
// tells the transport. Calls that work on an instance hold a CallGuard, and arq_release sets the
// stopping flag and waits for their count to reach zero before it destroys the transports. The two
// thread-locals name the instance whose callbacks the current thread runs, so a call that would
// wait for its own thread can be refused.
thread_local const arq_s *tls_udp_owner = nullptr;
thread_local const arq_s *tls_tcp_owner = nullptr;

namespace {

std::atomic<uint32_t> g_rcvbuf_kib{0};
constexpr int kPortTries = 32;

// Counts a call in progress so that arq_release frees nothing under it.
class CallGuard {
  public:
    explicit CallGuard(arq_s *a) : a_(a) {
        // Counted before ok() reads the stopping flag, while arq_release sets the flag before it
        // reads the count: either the call sees the stop or the release sees the call.
        if (a_) a_->calls.fetch_add(1);
    }
    ~CallGuard() {
        if (a_) a_->calls.fetch_sub(1);
    }
    bool ok() const { return a_ && !a_->stopping.load(); }

  private:
    arq_s *a_;
};

bool valid_proto(uint32_t proto) { return proto == ARQ_PROTO_UDP || proto == ARQ_PROTO_TCP; }

// The state can change as soon as this returns; the shared_ptr keeps only the record alive, not
// the connection open.
std::shared_ptr<Conn> connected(arq_s *a, uint32_t key) {
    std::shared_ptr<Conn> c = a->find(key);
    return c && c->state.load(std::memory_order_acquire) == kConnected ? c : nullptr;
}

int32_t add_conn(arq_s *a, uint32_t key, const zep_arq_addr_t &addr, uint16_t port, uint32_t proto, uint32_t timeout_ms,
                 bool own_timeout) {
    CallGuard g(a);
    if (!a) return ARQ_ERR_INVAL;
    if (!g.ok()) return ARQ_ERR_CANCELLED;
    if (key == 0 || port == 0 || !valid_proto(proto) || addr.version != ARQ_ADDR_IPV4 || addr.address.ipv4 == 0)
        return ARQ_ERR_INVAL;
    // The UDP handshake needs the UDP thread, which must not wait for itself.
    if (proto == ARQ_PROTO_UDP && tls_udp_owner == a) return ARQ_ERR_IN_CALLBACK;
    uint64_t gen = a->next_gen.fetch_add(1);
    std::shared_ptr<Conn> c = proto == ARQ_PROTO_UDP ? a->udp->make_conn(key, gen) : a->tcp->make_conn(key, gen);
    // Both timeout fields are set before claim_key publishes the connection, because from then on
    // arq_set_conn_timeout can reach it from another thread.
    c->timeout_ms = std::max(timeout_ms, kMinTimeoutMs);
    c->own_timeout = own_timeout;
    // Claimed while still connecting, so a second add under the key fails at once and arq_del_conn
    // can find the connect to cancel it.
    if (!a->claim_key(c)) return ARQ_ERR_KEY_IN_USE;
    // The shorter limit wins: a 2 s dead-peer time-out gives up after 2000 ms, the default of
    // 60000 ms after 5000.
    uint64_t deadline = now_ms() + std::min<uint64_t>(ARQ_CONNECT_DEADLINE_MS, c->timeout_ms.load());
    int r = proto == ARQ_PROTO_UDP ? a->udp->connect(c, addr.address.ipv4, port, deadline)
                                   : a->tcp->connect(c, addr.address.ipv4, port, deadline);
    // Harmless if arq_del_conn freed the key already: an entry that now belongs to another
    // connection stays.
    if (r != 0) a->release_key(c.get());
    return r;
}

} // namespace
} // namespace arq

using namespace arq;

extern "C" {

const char *arq_version(void) { return "arq 1.0 (wire 1; udp on enet, tcp)"; }

int32_t arq_set_recvbuf_size(uint32_t size_kib) {
    // 1 << 20 KiB is 1 GiB, so the size in bytes still fits a signed 32-bit integer.
    if (size_kib > (1u << 20)) return -1;
    g_rcvbuf_kib.store(size_kib);
    return 0;
}

arq_t *arq_create(uint8_t mode, uint16_t port, arq_recv_cb_t on_recv, arq_event_cb_t on_event, void *user) {
    if ((mode != ARQ_MODE_CLIENT && mode != ARQ_MODE_SERVER) || !on_recv || !on_event) return nullptr;
    auto *a = new (std::nothrow) arq_s;
    if (!a) return nullptr;
    a->mode = mode;
    a->on_recv = on_recv;
    a->on_event = on_event;
    a->user = user;
    bool listen = mode == ARQ_MODE_SERVER;
    if (!listen) port = 0;
    // Both transports listen on one port number; with port 0 take a TCP port
    // and try it for UDP until one is free for both.
    for (int i = 0; i < (listen && port == 0 ? kPortTries : 1); ++i) {
        a->tcp = TcpTransport::create(a, port, listen);
        // Only a UDP failure is worth another round, since the next one may draw a different port.
        if (!a->tcp) break;
        a->udp = UdpTransport::create(a, listen ? a->tcp->port() : 0, listen, g_rcvbuf_kib.load());
        if (a->udp) break;
        // Frees the TCP port before the next try; the null pointer then marks the failure if no
        // tries are left.
        delete a->tcp;
        a->tcp = nullptr;
    }
    if (!a->udp || !a->tcp) {
        delete a->tcp;
        delete a;
        return nullptr;
    }
    return a;
}

int32_t arq_release(arq_t *a) {
    if (!a) return ARQ_ERR_INVAL;
    // Compared by instance, so a callback of one instance may release another.
    if (tls_udp_owner == a || tls_tcp_owner == a) return ARQ_ERR_IN_CALLBACK;
    if (a->stopping.exchange(true)) return ARQ_ERR_INVAL;
    // Connects in progress end at once; then no call of ours is inside.
    while (a->calls.load() != 0) {
        std::vector<std::shared_ptr<Conn>> all;
        {
            // Copied out so that no cancel runs under map_mu, which a failing add_conn needs to
            // free its key. The copy is renewed each round because a call already past its check
            // may claim a key later.
            std::lock_guard<std::mutex> g(a->map_mu);
            for (auto &kv : a->conns) all.push_back(kv.second);
        }
        for (auto &c : all) c->cancel_connect(ARQ_ERR_CANCELLED);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Both wind down together: closes begun on either take their time at once.
    a->udp->stop();
    a->tcp->stop();
    delete a->udp; // joins the threads: their callbacks are over
    delete a->tcp;
    {
        std::lock_guard<std::mutex> g(a->map_mu);
        a->conns.clear();
    }
    delete a;
    return ARQ_OK;
}

int32_t arq_add_conn_v3(arq_t *a, uint32_t key, zep_arq_addr_t addr, uint16_t port, uint32_t proto, uint32_t timeout_s,
                        void *reserved) {
    if (reserved) return ARQ_ERR_INVAL;
    if (timeout_s == 0) return add_conn(a, key, addr, port, proto, a ? a->conn_timeout_ms.load() : 0, false);
    uint64_t ms = (uint64_t)timeout_s * 1000;
    // Multiplied in 64 bits and capped: 5,000,000 s would be 5,000,000,000 ms, above UINT32_MAX.
    return add_conn(a, key, addr, port, proto, (uint32_t)std::min<uint64_t>(ms, UINT32_MAX), true);
}

int32_t arq_add_conn(arq_t *a, uint32_t key, zep_arq_addr_t addr, uint16_t port, uint32_t proto) {
    return add_conn(a, key, addr, port, proto, a ? a->conn_timeout_ms.load() : 0, false);
}

int32_t arq_del_conn(arq_t *a, uint32_t key) {
    CallGuard g(a);
    if (!a) return ARQ_ERR_INVAL;
    if (!g.ok()) return ARQ_ERR_CANCELLED;
    std::shared_ptr<Conn> c = a->find(key);
    if (!c) return ARQ_ERR_NOCONN;
    // A connect in progress gives ARQ_ERR_CANCELLED to its caller.
    if (c->cancel_connect(ARQ_ERR_CANCELLED)) {
        // Frees the key without waiting for the connecting thread, whose own release then finds
        // nothing of its own to remove.
        a->release_key(c.get());
        return ARQ_OK;
    }
    // Whoever moves the connection out of kConnected owns its end: a loss
    // that came first reports its event and frees the key, so this close
    // did nothing and must say so.
    int expect = kConnected;
    if (!c->state.compare_exchange_strong(expect, kClosed)) return ARQ_ERR_NOCONN;
    a->release_key(c.get());
    if (c->proto == ARQ_PROTO_UDP)
        a->udp->close(c);
    else
        a->tcp->close(c);
    return ARQ_OK;
}

static int32_t send_common(arq_t *a, uint32_t key, const void *data, uint32_t len, bool prio) {
    CallGuard g(a);
    if (!a || !data || len == 0) return ARQ_ERR_INVAL;
    if (!g.ok()) return ARQ_ERR_CANCELLED;
    if (len > ARQ_MAX_MESSAGE) return ARQ_ERR_TOO_BIG;
    // A connection still connecting counts as absent here, so sending works only once the connect
    // has succeeded.
    std::shared_ptr<Conn> c = connected(a, key);
    if (!c) return ARQ_ERR_NOCONN;
    return c->proto == ARQ_PROTO_UDP ? a->udp->send(c, data, len, prio) : a->tcp->send(c, data, len, prio);
}

int32_t arq_send(arq_t *a, uint32_t key, const void *data, uint32_t len, uint32_t flags) {
    (void)flags;
    return send_common(a, key, data, len, false);
}

int32_t arq_send_priority(arq_t *a, uint32_t key, const void *data, uint32_t len) {
    return send_common(a, key, data, len, true);
}

int32_t arq_get_sockfd(arq_t *a, uint32_t key) {
    CallGuard g(a);
    if (!a) return ARQ_ERR_INVAL;
    if (!g.ok()) return ARQ_ERR_CANCELLED;
    // Unlike a send, this also accepts a connection that is not connected yet; a negative
    // descriptor becomes ARQ_ERR_NOCONN. The library keeps ownership of the socket and closes it
    // itself.
    std::shared_ptr<Conn> c = a->find(key);
    if (!c) return ARQ_ERR_NOCONN;
    int fd = c->proto == ARQ_PROTO_UDP ? a->udp->fd() : a->tcp->fd(c);
    return fd >= 0 ? fd : ARQ_ERR_NOCONN;
}

int32_t arq_set_conn_timeout(arq_t *a, uint32_t ms) {
    CallGuard g(a);
    if (!a || !g.ok()) return -1;
    ms = std::max(ms, kMinTimeoutMs);
    a->conn_timeout_ms.store(ms);
    {
        std::lock_guard<std::mutex> lk(a->map_mu);
        for (auto &kv : a->conns)
            if (!kv.second->own_timeout) kv.second->timeout_ms.store(ms);
    }
    // Only UDP needs telling: the TCP thread reads timeout_ms afresh in its housekeeping.
    a->udp->timeouts_changed();
    return 0;
}

int32_t arq_set_conn_timeout_of(arq_t *a, uint32_t key, uint32_t ms) {
    CallGuard g(a);
    if (!a) return ARQ_ERR_INVAL;
    if (!g.ok()) return ARQ_ERR_CANCELLED;
    std::shared_ptr<Conn> c = a->find(key);
    if (!c) return ARQ_ERR_NOCONN;
    {
        // Flag and value change under one lock, otherwise an instance-wide change running in
        // between could overwrite this connection's own time-out.
        std::lock_guard<std::mutex> lk(a->map_mu);
        c->own_timeout = true;
        c->timeout_ms.store(std::max(ms, kMinTimeoutMs));
    }
    if (c->proto == ARQ_PROTO_UDP) a->udp->timeouts_changed();
    return ARQ_OK;
}

uint16_t arq_local_port(arq_t *a, uint32_t proto) {
    CallGuard g(a);
    if (!a || !g.ok()) return 0;
    return proto == ARQ_PROTO_UDP ? a->udp->port() : proto == ARQ_PROTO_TCP ? a->tcp->port() : 0;
}

} // extern "C"
