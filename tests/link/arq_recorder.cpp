#include "tests/link/arq_recorder.h"

#include "zep_link.h" // zep_mtimer_now

namespace arq_rec {
namespace {

// Stands in for an instance; only its address is used.
struct fake_instance {
    int unused;
};

std::mutex g_mu;
std::vector<Call> g_calls;
AddConnScript g_add_conn;
SendScript g_send;
int32_t g_del_result = 0;
bool g_fail_create = false;
int32_t g_sockfd = 42;
fake_instance g_instance_storage;
arq_t *g_instance = nullptr;
arq_recv_cb_t g_recv = nullptr;
arq_event_cb_t g_event = nullptr;
void *g_user = nullptr;

Call make(const char *fn, arq_t *arq) {
    Call c;
    c.fn = fn;
    c.arq = arq;
    c.at_ms = zep_mtimer_now();
    return c;
}

void record(const Call &c) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.push_back(c);
}

int32_t add_conn_result(const Call &c) {
    AddConnScript s;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_calls.push_back(c);
        s = g_add_conn;
    }
    return s ? s(c) : 0;
}

int32_t send_result(const Call &c) {
    SendScript s;
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_calls.push_back(c);
        s = g_send;
    }
    return s ? s(c) : static_cast<int32_t>(c.len);
}

} // namespace

void reset() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_calls.clear();
    g_add_conn = nullptr;
    g_send = nullptr;
    g_del_result = 0;
    g_fail_create = false;
    g_sockfd = 42;
    g_instance = nullptr;
    g_recv = nullptr;
    g_event = nullptr;
    g_user = nullptr;
}

std::vector<Call> calls() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_calls;
}

std::vector<Call> calls_of(const std::string &fn) {
    std::lock_guard<std::mutex> lk(g_mu);
    std::vector<Call> out;
    for (const Call &c : g_calls)
        if (c.fn == fn) out.push_back(c);
    return out;
}

size_t count(const std::string &fn) { return calls_of(fn).size(); }

void script_add_conn(AddConnScript s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_add_conn = std::move(s);
}

void del_conn_result(int32_t r) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_del_result = r;
}

void script_send(SendScript s) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_send = std::move(s);
}

void fail_create(bool fail) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_fail_create = fail;
}

void sockfd_result(int32_t fd) {
    std::lock_guard<std::mutex> lk(g_mu);
    g_sockfd = fd;
}

arq_t *instance() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_instance;
}
arq_recv_cb_t recv_cb() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_recv;
}
arq_event_cb_t event_cb() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_event;
}
void *create_user() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_user;
}

} // namespace arq_rec

using arq_rec::Call;

extern "C" {

const char *arq_version(void) {
    arq_rec::record(arq_rec::make("arq_version", nullptr));
    return "rec-1.0";
}

int32_t arq_set_recvbuf_size(uint32_t size_kib) {
    Call c = arq_rec::make("arq_set_recvbuf_size", nullptr);
    c.value = size_kib;
    arq_rec::record(c);
    return 0;
}

arq_t *arq_create(uint8_t mode, uint16_t port, arq_recv_cb_t on_recv, arq_event_cb_t on_event, void *user) {
    Call c = arq_rec::make("arq_create", nullptr);
    c.value = mode;
    c.port = port;
    std::lock_guard<std::mutex> lk(arq_rec::g_mu);
    arq_rec::g_calls.push_back(c);
    if (arq_rec::g_fail_create) return nullptr;
    arq_rec::g_instance = reinterpret_cast<arq_t *>(&arq_rec::g_instance_storage);
    arq_rec::g_recv = on_recv;
    arq_rec::g_event = on_event;
    arq_rec::g_user = user;
    return arq_rec::g_instance;
}

int32_t arq_release(arq_t *arq) {
    arq_rec::record(arq_rec::make("arq_release", arq));
    return 0;
}

int32_t arq_add_conn_v3(arq_t *arq, uint32_t key, zep_arq_addr_t addr, uint16_t port, uint32_t proto,
                        uint32_t timeout_s, void *reserved) {
    Call c = arq_rec::make("arq_add_conn_v3", arq);
    c.key = key;
    c.addr = addr;
    c.port = port;
    c.proto = proto;
    c.timeout = timeout_s;
    c.reserved = reserved;
    c.has_reserved = true;
    return arq_rec::add_conn_result(c);
}

int32_t arq_add_conn(arq_t *arq, uint32_t key, zep_arq_addr_t addr, uint16_t port, uint32_t proto) {
    Call c = arq_rec::make("arq_add_conn", arq);
    c.key = key;
    c.addr = addr;
    c.port = port;
    c.proto = proto;
    return arq_rec::add_conn_result(c);
}

int32_t arq_del_conn(arq_t *arq, uint32_t key) {
    Call c = arq_rec::make("arq_del_conn", arq);
    c.key = key;
    std::lock_guard<std::mutex> lk(arq_rec::g_mu);
    arq_rec::g_calls.push_back(c);
    return arq_rec::g_del_result;
}

int32_t arq_send(arq_t *arq, uint32_t key, const void *data, uint32_t len, uint32_t flags) {
    Call c = arq_rec::make("arq_send", arq);
    c.key = key;
    c.data = data;
    c.len = len;
    c.flags = flags;
    return arq_rec::send_result(c);
}

int32_t arq_send_priority(arq_t *arq, uint32_t key, const void *data, uint32_t len) {
    Call c = arq_rec::make("arq_send_priority", arq);
    c.key = key;
    c.data = data;
    c.len = len;
    return arq_rec::send_result(c);
}

int32_t arq_get_sockfd(arq_t *arq, uint32_t key) {
    Call c = arq_rec::make("arq_get_sockfd", arq);
    c.key = key;
    std::lock_guard<std::mutex> lk(arq_rec::g_mu);
    arq_rec::g_calls.push_back(c);
    return arq_rec::g_sockfd;
}

int32_t arq_set_conn_timeout(arq_t *arq, uint32_t ms) {
    Call c = arq_rec::make("arq_set_conn_timeout", arq);
    c.value = ms;
    arq_rec::record(c);
    return 0;
}

int32_t arq_set_conn_timeout_of(arq_t *arq, uint32_t key, uint32_t ms) {
    Call c = arq_rec::make("arq_set_conn_timeout_of", arq);
    c.key = key;
    c.value = ms;
    arq_rec::record(c);
    return 0;
}

uint16_t arq_local_port(arq_t *arq, uint32_t proto) {
    Call c = arq_rec::make("arq_local_port", arq);
    c.proto = proto;
    arq_rec::record(c);
    return 0;
}

} // extern "C"
