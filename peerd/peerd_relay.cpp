// The relay: device and client log in under the link's sid, each with the
// connection key the peer-to-peer server gave it; from then on every message
// of one goes to the other unchanged, and the loss of one ends the other.
#include "peerd/peerd_server.h"

namespace peerd {

int32_t Server::relay_recv_cb(const uint8_t *d, int32_t n, zep_arq_cb_info_t *i, void *u) {
    if (n > 0 && i) static_cast<Server *>(u)->relay_recv(i->key, d, size_t(n));
    return 0;
}

int32_t Server::relay_event_cb(uint16_t type, zep_arq_cb_info_t *i, void *u) {
    if (!i) return 0;
    if (type == ARQ_EVT_ACCEPTED)
        log_line("relay accept key=%u proto=%s port=%u", i->key, i->proto == ARQ_PROTO_TCP ? "tcp" : "udp", i->port);
    else
        static_cast<Server *>(u)->relay_lost(i->key, type);
    return 0;
}

void Server::relay_lost(uint32_t key, uint16_t type) {
    uint32_t other = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto c = relay_conn_sid_.find(key);
        if (c != relay_conn_sid_.end()) {
            auto rs = relay_sessions_.find(c->second);
            if (rs != relay_sessions_.end()) {
                RelaySession &r = rs->second;
                other = r.device_conn == key ? r.client_conn : r.device_conn;
                if (r.device_conn == key) r.device_conn = 0;
                if (r.client_conn == key) r.client_conn = 0;
                if (other) {
                    relay_conn_sid_.erase(other);
                    r.device_conn = r.client_conn = 0;
                }
                // The session went while the relay carried its link.
                if (!sessions_.count(rs->first)) relay_sessions_.erase(rs);
            }
            relay_conn_sid_.erase(c);
        }
    }
    relay_out_.forget(key);
    std::pair<uint64_t, uint64_t> carried;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = relay_carried_.find(key);
        if (it != relay_carried_.end()) {
            carried = it->second;
            relay_carried_.erase(it);
        }
    }
    log_line("relay lost key=%u type=%u data=%llu bytes=%llu", key, type, (unsigned long long)carried.first,
             (unsigned long long)carried.second);
    if (other) {
        log_line("relay close key=%u peer of %u", other, key);
        // What the lost end sent before it went (its close among it) still
        // reaches the other end first, also what waits for room there.
        relay_out_.close_after_backlog(other);
    }
}

uint32_t Server::relay_peer_locked(uint32_t key, bool *logged_in) {
    auto c = relay_conn_sid_.find(key);
    if (logged_in) *logged_in = c != relay_conn_sid_.end();
    if (c == relay_conn_sid_.end()) return 0;
    const RelaySession &rs = relay_sessions_[c->second];
    return rs.device_conn == key ? rs.client_conn : rs.device_conn;
}

void Server::relay_recv(uint32_t key, const uint8_t *d, size_t n) {
    Message m;
    Decode r = decode(d, n, m);
    if (r != Decode::ok) {
        // Between two logged-in ends the relay does not judge what it carries.
        uint32_t to = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            to = relay_peer_locked(key, nullptr);
        }
        if (to) {
            forward(relay_out_, "relay", to, d, n);
            return;
        }
        log_line("relay bad key=%u len=%zu reason=%s", key, n, decode_text(r));
        return;
    }
    if (!is_data(m.h.cmd))
        log_line("relay recv key=%u cmd=%s sid=%u hkey=%u ecode=%d len=%zu", key, cmd_name(m.h.cmd), m.h.sid, m.h.key,
                 m.h.ecode, m.payload_len);
    Options o = opts();
    if (m.h.cmd == DEVICE_LOGINTURN_REQ || m.h.cmd == CLIENT_LOGINTURN_REQ) {
        const bool device = m.h.cmd == DEVICE_LOGINTURN_REQ;
        const std::string role = device ? "device" : "client";
        if (o.relay_drop.count(role)) {
            log_line("relay drop key=%u at=%s login", key, role.c_str());
            arq_del_conn(relay_, key);
            relay_lost(key, 0);
            return;
        }
        if (o.relay_silent.count(role)) {
            log_line("relay silent key=%u at=%s login", key, role.c_str());
            return;
        }
        std::string uid;
        const char *why = nullptr;
        if (device && !parse_dev_login_turn(m.payload, m.payload_len, uid)) why = "short login";
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = relay_sessions_.find(m.h.sid);
            if (!why && it == relay_sessions_.end()) why = "no relay announced for this sid";
            if (!why) {
                RelaySession &rs = it->second;
                if (device && rs.device_key != key)
                    why = "connection key is not the sid";
                else if (device && rs.uid != uid)
                    why = "uid is not the announced one";
                else if (!device && rs.client_key != key)
                    why = "connection key is not the session's";
                else if (relay_conn_sid_.count(key))
                    why = "already logged in";
                else if (o.relay_refuse.count(role))
                    why = "switch";
                else {
                    uint32_t &slot = device ? rs.device_conn : rs.client_conn;
                    // A second login of the same end replaces the first.
                    if (slot) relay_conn_sid_.erase(slot);
                    slot = key;
                    relay_conn_sid_[key] = m.h.sid;
                }
            }
        }
        if (why)
            log_line("relay refuse key=%u cmd=%s sid=%u reason=%s", key, cmd_name(m.h.cmd), m.h.sid, why);
        else
            log_line("relay login %s sid=%u key=%u", role.c_str(), m.h.sid, key);
        send(relay_out_, "relay", key,
             encode(device ? DEVICE_LOGINTURN_RES : CLIENT_LOGINTURN_RES, m.h.key, m.h.sid, why ? -1 : 0, nullptr, 0));
        return;
    }
    uint32_t to = 0;
    bool known = false;
    {
        std::lock_guard<std::mutex> g(mu_);
        to = relay_peer_locked(key, &known);
    }
    if (!known) {
        log_line("relay ignored key=%u cmd=%s sid=%u reason=not logged in", key, cmd_name(m.h.cmd), m.h.sid);
        return;
    }
    if (!to) {
        log_line("relay ignored key=%u cmd=%s sid=%u reason=no peer yet", key, cmd_name(m.h.cmd), m.h.sid);
        return;
    }
    int32_t rt = forward(relay_out_, "relay", to, d, n);
    if (is_data(m.h.cmd) && rt >= 0) {
        std::lock_guard<std::mutex> g(mu_);
        auto &c = relay_carried_[key];
        ++c.first;
        c.second += n;
        return;
    }
    log_line("relay forward key=%u to=%u cmd=%s sid=%u len=%zu rt=%d", key, to, cmd_name(m.h.cmd), m.h.sid, n, rt);
}

} // namespace peerd
