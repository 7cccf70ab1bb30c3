// arq as the runs see it: a client instance with one connection, and a
// server instance whose receive callback feeds a Server.
#pragma once

#include "arq/arq.h"
#include "bench_common.h"

namespace bench {

// Adapts arq's callbacks to the benchmark's Client and Server: each instance is created with its
// wrapper as the user pointer, which the static on_recv casts back to reach deliver() or on_msg().
// Replies return under the key their message came with, while the client sends under its one fixed
// key. listen() must succeed before port() is asked where to connect.
inline zep_arq_addr_t arq_ipv4(uint32_t ip) {
    zep_arq_addr_t a;
    std::memset(&a, 0, sizeof a);
    a.version = ARQ_ADDR_IPV4;
    a.address.ipv4 = ip;
    return a;
}

inline int32_t arq_ignore_event(uint16_t, zep_arq_cb_info_t *, void *) { return 0; }

class ArqClient : public Client {
  public:
    int connect(uint32_t ip, uint16_t port, uint32_t proto) {
        a_ = arq_create(ARQ_MODE_CLIENT, 0, on_recv, arq_ignore_event, this);
        if (!a_) return -6;
        return arq_add_conn_v3(a_, kKey, arq_ipv4(ip), port, proto, 60, nullptr);
    }
    int32_t send(uint8_t *p, uint32_t n) override { return arq_send(a_, kKey, p, n, 1); }
    // Runs before the base's handler and mutex are destroyed, which on_recv reaches through
    // deliver().
    ~ArqClient() override {
        if (a_) arq_release(a_);
    }

  private:
    static constexpr uint32_t kKey = 1;
    static int32_t on_recv(const uint8_t *d, int32_t len, zep_arq_cb_info_t *, void *u) {
        static_cast<ArqClient *>(u)->deliver(d, (uint32_t)len);
        return 0;
    }
    arq_t *a_ = nullptr;
};

class ArqServer {
  public:
    // port 0 picks one; rcvbuf_kib as arq_set_recvbuf_size (0: arq's own).
    bool listen(uint16_t port, uint32_t rcvbuf_kib, Server *srv) {
        srv_ = srv;
        // The setter takes no instance, so it precedes arq_create, and the 0 afterwards keeps this
        // size from instances created later, such as the client's.
        arq_set_recvbuf_size(rcvbuf_kib);
        a_ = arq_create(ARQ_MODE_SERVER, port, on_recv, arq_ignore_event, this);
        arq_set_recvbuf_size(0);
        return a_ != nullptr;
    }
    uint16_t port(uint32_t proto) const { return arq_local_port(a_, proto); }
    ~ArqServer() {
        if (a_) arq_release(a_);
    }

  private:
    static int32_t on_recv(const uint8_t *d, int32_t len, zep_arq_cb_info_t *info, void *u) {
        auto *s = static_cast<ArqServer *>(u);
        uint32_t key = info->key;
        arq_t *a = s->a_;
        s->srv_->on_msg(d, (uint32_t)len, [a, key](uint8_t *p, uint32_t n) { return arq_send(a, key, p, n, 1); });
        return 0;
    }
    // Not owned: it must outlive this object, so measure() declares its Server first.
    Server *srv_ = nullptr;
    arq_t *a_ = nullptr;
};

} // namespace bench
