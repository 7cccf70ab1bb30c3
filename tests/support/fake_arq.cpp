#include "tests/support/fake_arq.h"

#include <climits>
#include <cstring>
#include <mutex>

#include "zep/util/zep_jitter.h"

namespace {

constexpr int k_items = 256; // a relay flood holds up to 72 connections

struct State {
    std::mutex mu;
    zep_larq_conn_t items[k_items];
    bool connect_ok = true;
    int32_t connect_err = -4;
    int32_t send_result = INT32_MIN;
    fake_arq::SendHook hook;
    fake_arq::ConnectHook connect_hook;
    fake_arq::ConnectHook drop_hook;
    std::vector<fake_arq::Sent> sent;
    std::vector<fake_arq::Connect> connects;
    std::vector<uint32_t> closed, dropped;
    std::vector<uint32_t> refused; // keys whose connects fail
    uint32_t alive = 0;
    std::vector<std::pair<uint32_t, uint32_t>> dead_peer; // key, ms drawn
};

State &st() {
    static State s;
    return s;
}

zep_larq_conn_t *find_locked(uint32_t key) {
    if (key == 0) return nullptr;
    for (auto &it : st().items)
        if (it.key == key) return &it;
    return nullptr;
}

zep_larq_conn_t *take_locked(uint32_t key) {
    for (auto &it : st().items)
        if (it.key == 0) {
            memset(&it, 0, sizeof it);
            it.key = key;
            it.larq = fake_arq::larq();
            zep_st(it.connected, uint8_t{1});
            return &it;
        }
    return nullptr;
}

zep_larq_conn_t *connect_locked(bool v3, zep_larq_t *larq, uint32_t key, const zep_addr_t *dst, uint8_t tcp_only,
                                int32_t *err) {
    fake_arq::Connect c;
    c.v3 = v3;
    c.key = key;
    c.dst = *dst;
    c.tcp_only = tcp_only;
    st().connects.push_back(c);
    if (zep_larq_conn_t *have = find_locked(key)) return have;
    bool refused = false;
    for (uint32_t k : st().refused) refused = refused || k == key;
    if (!st().connect_ok || refused) {
        if (err) *err = st().connect_err;
        return nullptr;
    }
    zep_larq_conn_t *it = take_locked(key);
    if (it) it->tcp = tcp_only; // UDP first comes up over UDP unless a test says otherwise
    return it;
}

zep_larq_conn_t *connect(bool v3, zep_larq_t *larq, uint32_t key, const zep_addr_t *dst, uint8_t tcp_only,
                         int32_t *err) {
    if (!larq || !dst) return nullptr;
    zep_larq_conn_t *c = nullptr;
    fake_arq::ConnectHook hook;
    {
        std::lock_guard<std::mutex> g(st().mu);
        c = connect_locked(v3, larq, key, dst, tcp_only, err);
        hook = st().connect_hook;
    }
    if (c && hook) hook(c);
    return c;
}

int32_t forget(zep_larq_conn_t **pconn, std::vector<uint32_t> &log) {
    if (!pconn || !*pconn) return -1;
    std::lock_guard<std::mutex> g(st().mu);
    if ((*pconn)->key == 0) return 0;
    log.push_back((*pconn)->key);
    memset(*pconn, 0, sizeof **pconn);
    *pconn = nullptr;
    return 0;
}

} // namespace

namespace fake_arq {

void reset() {
    std::lock_guard<std::mutex> g(st().mu);
    memset(st().items, 0, sizeof st().items);
    st().connect_ok = true;
    st().connect_err = -4;
    st().send_result = INT32_MIN;
    st().hook = nullptr;
    st().connect_hook = nullptr;
    st().drop_hook = nullptr;
    st().sent.clear();
    st().connects.clear();
    st().closed.clear();
    st().dropped.clear();
    st().refused.clear();
    st().alive = 0;
    st().dead_peer.clear();
}

void refuse_key(uint32_t key) {
    std::lock_guard<std::mutex> g(st().mu);
    st().refused.push_back(key);
}

uint32_t alive_interval() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().alive;
}

std::vector<std::pair<uint32_t, uint32_t>> dead_peer() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().dead_peer;
}

// Any non-NULL handle: the link core never looks inside the adapter.
zep_larq_t *larq() { return reinterpret_cast<zep_larq_t *>(&st()); }

zep_larq_conn_t *add_conn(uint32_t key) {
    std::lock_guard<std::mutex> g(st().mu);
    return take_locked(key);
}

void set_connect_hook(ConnectHook hook) {
    std::lock_guard<std::mutex> g(st().mu);
    st().connect_hook = std::move(hook);
}

void set_drop_hook(ConnectHook hook) {
    std::lock_guard<std::mutex> g(st().mu);
    st().drop_hook = std::move(hook);
}

void set_connect_result(bool ok, int32_t err) {
    std::lock_guard<std::mutex> g(st().mu);
    st().connect_ok = ok;
    st().connect_err = err;
}

void set_send_result(int32_t result) {
    std::lock_guard<std::mutex> g(st().mu);
    st().send_result = result;
}

void set_send_hook(SendHook hook) {
    std::lock_guard<std::mutex> g(st().mu);
    st().hook = std::move(hook);
}

std::vector<Sent> sent() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().sent;
}
std::vector<Connect> connects() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().connects;
}
std::vector<uint32_t> closed() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().closed;
}
std::vector<uint32_t> dropped() {
    std::lock_guard<std::mutex> g(st().mu);
    return st().dropped;
}

} // namespace fake_arq

// The running instance of the library; the tests' contexts are never one.
zep_link_core_t *g_zep_handle = nullptr;

// ---- The adapter's interface ---------------------------------------------

zep_larq_t *link_arq_create(uint32_t, const zep_addr_t *, const zep_larq_cbs_t *, void *, int32_t) {
    return fake_arq::larq();
}
void link_arq_release(zep_larq_t **plarq) {
    if (plarq) *plarq = nullptr;
}
zep_larq_conn_t *link_arq_connect_v3(zep_larq_t *larq, uint32_t key, const zep_addr_t *dst, uint32_t, uint8_t tcp_only,
                                     int32_t *err) {
    return connect(true, larq, key, dst, tcp_only, err);
}
zep_larq_conn_t *link_arq_connect(zep_larq_t *larq, uint32_t key, const zep_addr_t *dst, uint32_t, uint8_t tcp_only,
                                  int32_t *err) {
    return connect(false, larq, key, dst, tcp_only, err);
}
int32_t link_arq_close(zep_larq_conn_t **pconn) { return forget(pconn, st().closed); }
int32_t link_arq_drop(zep_larq_conn_t **pconn) {
    fake_arq::ConnectHook hook;
    {
        std::lock_guard<std::mutex> g(st().mu);
        hook = st().drop_hook;
    }
    if (hook && pconn && *pconn) hook(*pconn);
    return forget(pconn, st().dropped);
}

int32_t link_arq_send(zep_larq_conn_t *conn, const void *data, uint32_t len, uint32_t prior) {
    if (!conn || !data) return -1;
    fake_arq::SendHook hook;
    int32_t result;
    {
        std::lock_guard<std::mutex> g(st().mu);
        if (!zep_ld(conn->connected)) return -1;
        fake_arq::Sent s;
        s.key = conn->key;
        s.ptr = data;
        s.bytes.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
        s.prior = prior;
        st().sent.push_back(std::move(s));
        hook = st().hook;
        result = st().send_result == INT32_MIN ? static_cast<int32_t>(len) : st().send_result;
    }
    if (hook) hook(conn, static_cast<const uint8_t *>(data), len);
    return result;
}

zep_larq_conn_t *link_arq_find(zep_larq_t *larq, uint32_t key) {
    if (!larq) return nullptr;
    std::lock_guard<std::mutex> g(st().mu);
    return find_locked(key);
}
uint32_t link_arq_get_key(const zep_larq_conn_t *conn) { return conn ? conn->key : 0; }
uint32_t link_arq_key_of(zep_larq_t *, const zep_larq_conn_t *conn) {
    std::lock_guard<std::mutex> g(st().mu);
    return conn ? conn->key : 0;
}

uint8_t link_arq_is_tcp(const zep_larq_conn_t *conn) { return conn ? conn->tcp : 0; }
void link_arq_mark_used(zep_larq_conn_t *conn) {
    if (conn) zep_st(conn->used, uint8_t{1});
}
int32_t link_arq_get_sockfd(const zep_larq_conn_t *conn) { return conn ? 3 : -1; }
void link_arq_set_alive_interval(zep_larq_t *, uint32_t seconds) {
    std::lock_guard<std::mutex> g(st().mu);
    st().alive = seconds;
}
// Draws as the adapter does, around the default three alive intervals.
uint32_t link_arq_jitter_dead_peer(zep_larq_conn_t *conn) {
    if (!conn) return 0;
    uint32_t ms = static_cast<uint32_t>(zep_jitter_ms(ZEP_LARQ_ALIVE_DEFAULT * 3000u));
    std::lock_guard<std::mutex> g(st().mu);
    st().dead_peer.emplace_back(conn->key, ms);
    return ms;
}
int32_t link_arq_sendto(zep_larq_t *, const void *, uint32_t, const zep_addr_t *) { return -1; }
int32_t link_arq_get_local_addr(zep_larq_t *, zep_addr_t *) { return -1; }
int32_t link_arq_on_recv(const uint8_t *, int32_t, struct zep_arq_cb_info_t *, void *) { return 0; }
int32_t link_arq_on_event(uint16_t, struct zep_arq_cb_info_t *, void *) { return 0; }
