// Scripted peers for the zep-peerd tests: an arq client instance that keeps
// what arrives, and plain HTTP requests to the gateway.
#pragma once

#include "arq.h"
#include "tests/support/peerd_launch.h"
#include "peerd/peerd_wire.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace peerd_test {

using Bytes = std::vector<uint8_t>;

inline zep_arq_addr_t loopback() {
    zep_arq_addr_t a{};
    a.version = ARQ_ADDR_IPV4;
    a.address.ipv4 = 0x7F000001u;
    return a;
}

// One arq client instance; every message and loss is kept for the test.
class Peer {
  public:
    Peer() { a_ = arq_create(ARQ_MODE_CLIENT, 0, on_recv, on_event, this); }
    ~Peer() {
        hold(false);
        arq_release(a_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    int connect(uint32_t key, uint16_t port, uint32_t proto) {
        return arq_add_conn_v3(a_, key, loopback(), port, proto, 0, nullptr);
    }
    void close(uint32_t key) { arq_del_conn(a_, key); }
    int send(uint32_t key, const Bytes &m) { return arq_send(a_, key, m.data(), uint32_t(m.size()), 1); }
    int send(uint32_t key, uint32_t cmd, uint32_t hkey, uint32_t sid, const void *p = nullptr, size_t n = 0,
             int32_t ecode = 0) {
        return send(key, peerd::encode(cmd, hkey, sid, ecode, p, n));
    }

    // The next message of cmd on key (others stay), waiting up to ms.
    std::optional<Bytes> wait(uint32_t key, uint32_t cmd, int ms = 3000) {
        std::unique_lock<std::mutex> lk(mu_);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            for (auto it = rx_.begin(); it != rx_.end(); ++it) {
                peerd::Message m;
                if (it->first == key && peerd::decode(it->second.data(), it->second.size(), m) == peerd::Decode::ok &&
                    m.h.cmd == cmd) {
                    Bytes b = std::move(it->second);
                    rx_.erase(it);
                    return b;
                }
            }
            if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) return std::nullopt;
        }
    }
    // While held, the receive callback waits: the transport stops reading.
    void hold(bool on) {
        std::lock_guard<std::mutex> g(mu_);
        held_ = on;
        cv_.notify_all();
    }
    // Whether the connection of key was lost, waiting up to ms.
    bool wait_lost(uint32_t key, int ms = 3000) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
            for (auto k : lost_)
                if (k == key) return true;
            return false;
        });
    }
    // The raw messages that arrived on key and were not taken.
    std::vector<Bytes> pending(uint32_t key) {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Bytes> out;
        for (auto &r : rx_)
            if (r.first == key) out.push_back(r.second);
        return out;
    }

  private:
    static int32_t on_recv(const uint8_t *d, int32_t n, zep_arq_cb_info_t *i, void *u) {
        auto *p = static_cast<Peer *>(u);
        std::unique_lock<std::mutex> g(p->mu_);
        p->cv_.wait(g, [p] { return !p->held_; });
        p->rx_.emplace_back(i->key, Bytes(d, d + n));
        p->cv_.notify_all();
        return 0;
    }
    static int32_t on_event(uint16_t type, zep_arq_cb_info_t *i, void *u) {
        auto *p = static_cast<Peer *>(u);
        if (type == ARQ_EVT_ACCEPTED) return 0;
        std::lock_guard<std::mutex> g(p->mu_);
        p->lost_.push_back(i->key);
        p->cv_.notify_all();
        return 0;
    }

    arq_t *a_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::pair<uint32_t, Bytes>> rx_;
    std::vector<uint32_t> lost_;
    bool held_ = false;
};

// A decoded copy of a message.
struct Msg {
    peerd::Header h;
    Bytes payload;
};
inline Msg msg(const Bytes &b) {
    peerd::Message m;
    peerd::decode(b.data(), b.size(), m);
    return Msg{m.h, Bytes(m.payload, m.payload + m.payload_len)};
}

struct Json {
    cJSON *j = nullptr;
    explicit Json(const std::string &s) : j(cJSON_Parse(s.c_str())) {}
    ~Json() { cJSON_Delete(j); }
    Json(const Json &) = delete;
    Json &operator=(const Json &) = delete;
    bool ok() const { return j != nullptr; }
    const cJSON *at(const char *name, const char *sub = nullptr) const {
        const cJSON *c = cJSON_GetObjectItemCaseSensitive(j, name);
        if (c && sub) c = cJSON_GetObjectItemCaseSensitive(c, sub);
        return c;
    }
    bool has(const char *name, const char *sub = nullptr) const { return at(name, sub) != nullptr; }
    long num(const char *name, const char *sub = nullptr) const {
        const cJSON *c = at(name, sub);
        return cJSON_IsNumber(c) ? long(c->valuedouble) : -999999;
    }
    std::string str(const char *name, const char *sub = nullptr) const {
        const cJSON *c = at(name, sub);
        return cJSON_IsString(c) ? c->valuestring : "";
    }
};

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// The registration exactly as a device sends it: target and form body.
inline std::string reg_target(const std::string &sn, int max_ch = 2) {
    return "/address/device?sn=" + sn + "&max_ch=" + std::to_string(max_ch);
}
inline std::string reg_body(const std::string &sn) {
    return "sn=" + sn +
           "&module=M1&odm=ODM7&hwcode=HW&fwversion=10020300&version=01060400&area=EU"
           "&install_type=0&cloudrecord=0&stream_des={\"ch_count\":2,\"channels\":[{\"ch_id\":0,"
           "\"stream\":[0,1]},{\"ch_id\":1,\"stream\":[0,1]}]}&r=12345";
}

inline HttpAnswer http_post(uint16_t port, const std::string &target, const std::string &body) {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(3);
    c.set_read_timeout(3);
    auto r = c.Post(target.c_str(), body, "application/x-www-form-urlencoded");
    return r ? HttpAnswer{r->status, r->body} : HttpAnswer{};
}

// source: the loopback address to send from (127.0.0.1 when empty).
inline HttpAnswer http_get(uint16_t port, const std::string &target, const std::string &source = "") {
    httplib::Client c("127.0.0.1", port);
    if (!source.empty()) c.set_interface(source);
    c.set_connection_timeout(3);
    c.set_read_timeout(3);
    auto r = c.Get(target.c_str());
    return r ? HttpAnswer{r->status, r->body} : HttpAnswer{};
}

// A device as a test script plays it: registration by HTTP, then the
// handshake on its own arq connection.
struct ScriptedDevice {
    peerd::PeerdProcess &pd;
    Peer peer;
    std::string sn, id;
    uint32_t pconv = 0;
    uint32_t session = 0;
    Bytes nonce;

    ScriptedDevice(peerd::PeerdProcess &p, std::string s) : pd(p), sn(std::move(s)) {}

    bool reg() {
        auto a = http_post(pd.http_port, reg_target(sn), reg_body(sn));
        Json j(a.body);
        if (a.status != 200 || !j.ok() || j.has("error")) return false;
        id = j.str("id");
        pconv = uint32_t(j.num("pconv"));
        return !id.empty() && pconv != 0;
    }
    bool connect(uint32_t proto = ARQ_PROTO_UDP) { return peer.connect(pconv, pd.p2p_port, proto) == 0; }
    std::optional<Msg> ask(uint32_t cmd, uint32_t answer, uint32_t hkey, const Bytes &p = {}, int ms = 3000) {
        peer.send(pconv, cmd, hkey, pconv, p.data(), p.size());
        auto b = peer.wait(pconv, answer, ms);
        if (!b) return std::nullopt;
        return msg(*b);
    }
    std::optional<Msg> nonce_step() {
        auto m = ask(peerd::DEV_NONCE_REQ, peerd::DEV_NONCE_RES, 100);
        if (m) nonce = m->payload;
        return m;
    }
    std::optional<Msg> session_step() {
        auto m = ask(peerd::DEV_SESSION_REQ, peerd::DEV_SESSION_RES, 101, nonce);
        if (m && m->payload.size() >= 8) session = peerd::get_u32(&m->payload[4]);
        return m;
    }
    std::optional<Msg> login_step(const std::string &as_id = "") {
        peerd::LoginReq r;
        r.id = as_id.empty() ? id : as_id;
        r.fw = "10.2.3";
        r.libver = "1.6.4.0";
        r.odm = "ODM7";
        r.max_ch = 2;
        r.nat = 3;
        auto p = peerd::login_req(r);
        return ask(peerd::DEV_LOGIN_REQ, peerd::DEV_LOGIN_RES, session, Bytes(p.begin(), p.end()));
    }
    bool online() {
        return reg() && connect() && nonce_step() && session_step() && login_step() &&
               !pd.wait_line("device online id=" + id, 3000).empty();
    }
};

} // namespace peerd_test
