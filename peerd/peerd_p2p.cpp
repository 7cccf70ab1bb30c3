// The peer-to-peer server: device handshake, keepalive and dormancy on the
// device's server link; second channel and relay announcements for clients.
#include "peerd/peerd_server.h"

#include <cstring>

namespace peerd {

namespace {

const char *proto_name(uint32_t p) { return p == ARQ_PROTO_TCP ? "tcp" : "udp"; }

constexpr int32_t kOffline = -1003;

} // namespace

int32_t Server::p2p_recv_cb(const uint8_t *d, int32_t n, zep_arq_cb_info_t *i, void *u) {
    if (n > 0 && i) static_cast<Server *>(u)->p2p_recv(i->key, i->proto, d, size_t(n));
    return 0;
}

int32_t Server::p2p_event_cb(uint16_t type, zep_arq_cb_info_t *i, void *u) {
    auto *s = static_cast<Server *>(u);
    if (!i) return 0;
    if (type == ARQ_EVT_ACCEPTED) {
        {
            std::lock_guard<std::mutex> g(s->mu_);
            s->p2p_conns_[i->key].proto = i->proto;
        }
        log_line("p2p accept key=%u proto=%s port=%u", i->key, proto_name(i->proto), i->port);
    } else {
        s->p2p_lost(i->key, type);
    }
    return 0;
}

void Server::p2p_lost(uint32_t key, uint16_t type) {
    std::vector<std::pair<uint32_t, uint32_t>> closes; // device key, sid
    std::string offline;
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!p2p_conns_.erase(key)) return;
        for (auto &[id, d] : devices_)
            if (d.online_key == key) {
                d.online_key = 0;
                offline = id;
            }
        for (auto &[sid, s] : sessions_) {
            if (s.client_key == key) {
                // The device's passive link for a second channel that is
                // gone ends with it; one that a relay took over stays.
                if (s.channel_up && s.device_key) closes.emplace_back(s.device_key, sid);
                s.client_key = 0;
                s.channel_up = false;
                s.awaiting_d2s = false;
            }
            if (s.device_key == key) {
                s.device_key = 0;
                s.channel_up = false;
                s.awaiting_d2s = false;
            }
        }
    }
    p2p_out_.forget(key);
    log_line("p2p lost key=%u type=%u", key, type);
    if (!offline.empty()) log_line("device offline id=%s key=%u", offline.c_str(), key);
    for (auto &[dkey, sid] : closes) send(p2p_out_, "p2p", dkey, encode(P2PCHANNEL_CLOSE, 0, sid, 0, nullptr, 0));
}

void Server::p2p_recv(uint32_t key, uint32_t proto, const uint8_t *d, size_t n) {
    Message m;
    Decode r = decode(d, n, m);
    if (r != Decode::ok) {
        log_line("p2p bad key=%u len=%zu reason=%s", key, n, decode_text(r));
        return;
    }
    if (!is_data(m.h.cmd))
        log_line("p2p recv key=%u proto=%s cmd=%s sid=%u hkey=%u ecode=%d len=%zu", key, proto_name(proto),
                 cmd_name(m.h.cmd), m.h.sid, m.h.key, m.h.ecode, m.payload_len);
    Options o = opts();
    switch (m.h.cmd) {
    case DEV_NONCE_REQ:
    case DEV_SESSION_REQ:
    case DEV_LOGIN_REQ:
    case WAKEUP_LOGIN:
    case DORMANCY_REQ: device_request(key, m, o); return;
    case PING:
        if (m.h.sid == key) {
            device_request(key, m, o);
            return;
        }
        break;
    case CLOSE_REQ:
        if (m.h.sid == key) {
            log_line("p2p close key=%u sid=%u", key, m.h.sid);
            return;
        }
        break;
    case P2PCHANNEL:
    case TURN_REQ:
    case TURN_REQ2: client_request(key, m, o); return;
    case TURN_D2S: device_d2s(key, m, o); return;
    default: break;
    }
    if (!channel_forward(key, m, d, n)) log_line("p2p ignored key=%u cmd=%s sid=%u", key, cmd_name(m.h.cmd), m.h.sid);
}

// Requests on a device's server link: its sid is the connection key of its
// registration (pconv).
void Server::device_request(uint32_t key, const Message &m, const Options &o) {
    const uint32_t cmd = m.h.cmd;
    Stage st = cmd == DEV_NONCE_REQ     ? Stage::nonce
               : cmd == DEV_SESSION_REQ ? Stage::session
               : cmd == DEV_LOGIN_REQ   ? Stage::login
               : cmd == WAKEUP_LOGIN    ? Stage::wakeup
               : cmd == DORMANCY_REQ    ? Stage::dormancy
                                        : Stage::ping;
    if (o.drop.count(st)) {
        log_line("p2p drop key=%u at=%s", key, stage_name(st));
        arq_del_conn(p2p_, key);
        p2p_lost(key, 0);
        return;
    }
    if (o.silent.count(st)) {
        log_line("p2p silent key=%u at=%s", key, stage_name(st));
        return;
    }
    auto refused = o.refuse.find(st);
    const uint32_t sid = m.h.sid;
    std::vector<uint8_t> out;
    std::string online_line;
    {
        std::lock_guard<std::mutex> g(mu_);
        P2pConn &c = p2p_conns_[key];
        auto by_key = id_by_pconv_.find(key);
        Device *dev = nullptr;
        if (by_key != id_by_pconv_.end()) dev = &devices_[by_key->second];
        // A device speaks on the connection of its registration, under the
        // same sid; a wake-up login names its device itself.
        const char *why = nullptr;
        if (sid != key)
            why = "sid is not the connection key";
        else if (!dev && cmd != WAKEUP_LOGIN)
            why = "no registration with this key";

        switch (cmd) {
        case DEV_NONCE_REQ: {
            std::array<uint8_t, kNonce> nonce{};
            int32_t status = -1;
            if (!why && refused == o.refuse.end()) {
                static const char hex[] = "0123456789abcdef";
                random_bytes(nonce.data(), nonce.size());
                for (auto &b : nonce) b = uint8_t(hex[b % 16]);
                c.nonce = nonce;
                c.nonce_sent = true;
                status = o.nonce_status.value_or(0);
            } else {
                c.nonce_sent = false;
                if (refused != o.refuse.end()) status = refused->second;
            }
            out = encode(DEV_NONCE_RES, m.h.key, sid, status, nonce.data(), nonce.size());
            break;
        }
        case DEV_SESSION_REQ: {
            uint32_t session = 0;
            int32_t status = -1;
            if (!why &&
                (!c.nonce_sent || m.payload_len != kNonce || std::memcmp(m.payload, c.nonce.data(), kNonce) != 0))
                why = "answer does not match the nonce";
            if (!why && refused == o.refuse.end()) {
                session = random_nonzero();
                c.session = session;
                status = 0;
            } else if (refused != o.refuse.end()) {
                status = refused->second;
            }
            c.nonce_sent = false; // one answer per nonce
            auto p = session_res(session);
            out = encode(DEV_SESSION_RES, m.h.key, sid, status, p.data(), p.size());
            break;
        }
        case DEV_LOGIN_REQ:
        case WAKEUP_LOGIN: {
            LoginReq lr;
            uint32_t session = 0;
            int32_t status = -1;
            bool wake = cmd == WAKEUP_LOGIN;
            if (!why && !parse_login_req(m.payload, m.payload_len, lr)) why = "short login";
            if (!why && wake) {
                auto it = devices_.find(lr.id);
                if (it == devices_.end() || it->second.pconv != key)
                    why = "no registration of this id with this key";
                else
                    dev = &it->second;
            }
            if (!why && !wake && (c.session == 0 || m.h.key != c.session)) why = "no session";
            if (!why && dev->id != lr.id) why = "id is not the registered one";
            if (!why && refused == o.refuse.end()) {
                session = wake ? random_nonzero() : c.session;
                c.session = session;
                status = 0;
                dev->online_key = key;
                dev->session = session;
                if (!wake) dev->nat = lr.nat;
                char line[512];
                snprintf(line, sizeof line,
                         "device online id=%s sn=%s key=%u via=%s session=%u nat=%d fw=%s "
                         "libver=%s odm=%s max_ch=%u",
                         dev->id.c_str(), dev->sn.c_str(), key, wake ? "wakeup" : "login", session, lr.nat,
                         lr.fw.c_str(), lr.libver.c_str(), lr.odm.c_str(), lr.max_ch);
                online_line = line;
            } else if (refused != o.refuse.end()) {
                status = refused->second;
            }
            auto p = login_res(session);
            out = encode(wake ? WAKEUP_LOGIN_RES : DEV_LOGIN_RES, m.h.key, sid, status, p.data(), p.size());
            break;
        }
        case DORMANCY_REQ:
            out = encode(DORMANCY_RES, m.h.key, sid,
                         refused != o.refuse.end() ? refused->second
                         : why                     ? -1
                                                   : 0,
                         nullptr, 0);
            break;
        case PING: {
            why = nullptr; // any peer that pings its own link is answered
            auto p = pong_payload(m.h.key + 1);
            out = encode(PONG, m.h.key + 1, sid, 0, p.data(), p.size());
            break;
        }
        }
        if (why)
            log_line("p2p refuse key=%u cmd=%s reason=%s", key, cmd_name(cmd), why);
        else if (refused != o.refuse.end())
            log_line("p2p refuse key=%u cmd=%s reason=switch", key, cmd_name(cmd));
    }
    if (!online_line.empty()) log_line("%s", online_line.c_str());
    auto delay = o.delay_ms.find(st);
    if (delay != o.delay_ms.end() && delay->second > 0) {
        log_line("p2p delay key=%u at=%s ms=%d", key, stage_name(st), delay->second);
        p2p_out_.send_later(key, std::move(out), delay->second);
        return;
    }
    send(p2p_out_, "p2p", key, out);
}

// P2PCHANNEL, TURN_REQ and TURN_REQ2 from a client: they count only for the
// session its address query made, on the connection with that session's key.
void Server::client_request(uint32_t key, const Message &m, const Options &o) {
    UidReq req;
    if (!parse_uid_req(m.payload, m.payload_len, req)) {
        log_line("p2p refuse key=%u cmd=%s reason=short payload", key, cmd_name(m.h.cmd));
        return;
    }
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out; // key, message
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = sessions_.find(m.h.sid);
        const char *why = nullptr;
        if (it == sessions_.end())
            why = "no session with this sid";
        else if (it->second.apconv != key)
            why = "connection key is not the session's";
        else if (it->second.uid != req.uid)
            why = "uid is not the session's";
        if (why) {
            log_line("p2p refuse key=%u cmd=%s sid=%u reason=%s", key, cmd_name(m.h.cmd), m.h.sid, why);
            return;
        }
        ClientSession &s = it->second;
        s.client_key = key;
        // One announcement at a time per session: the device answers it
        // (or goes) before the session may send it to a relay again.
        if ((m.h.cmd != P2PCHANNEL || o.p2pchannel == ChannelMode::s2a) && s.awaiting_d2s) {
            log_line("p2p refuse key=%u cmd=%s sid=%u reason=relay already announced", key, cmd_name(m.h.cmd), m.h.sid);
            return;
        }
        auto dev = devices_.find(s.uid);
        uint32_t dkey = dev == devices_.end() ? 0 : dev->second.online_key;
        auto offline_record = [&](int32_t status, uint32_t flag) {
            RelayRecord rec;
            rec.sid = s.sid;
            rec.uid = s.uid;
            rec.flag = flag;
            auto p = relay_record(rec);
            out.emplace_back(key, encode(TURN_S2A, 0, s.sid, status, p.data(), p.size()));
        };
        if (m.h.cmd == P2PCHANNEL) {
            if (o.p2pchannel == ChannelMode::silent) {
                log_line("p2p silent key=%u at=p2pchannel", key);
            } else if (o.p2pchannel == ChannelMode::offline || dkey == 0) {
                offline_record(kOffline, 0);
            } else if (o.p2pchannel == ChannelMode::res) {
                // The device learns the channel (its passive link takes the
                // session's device-side key as its own and the client's as
                // the peer's); the client gets the device-side key.
                UidReq fwd{s.uid, 1, 1, 0, 0};
                auto p = uid_req(fwd, false);
                out.emplace_back(dkey,
                                 encode(P2PCHANNEL, m.h.key, s.sid, 0, p.data(), p.size(), s.adconv, m.h.src_key));
                out.emplace_back(key,
                                 encode(P2PCHANNEL_RES, m.h.key, s.sid, 0, p.data(), p.size(), m.h.src_key, s.adconv));
                s.channel_up = true;
                s.device_key = dkey;
            } else if (!announce_relay(s, o, host_ipv4(), relay_port_, m.h.key)) {
                offline_record(kOffline, 0);
            }
        } else {
            uint32_t ip = host_ipv4();
            uint32_t port = relay_port_;
            // TURN_REQ2 names the relay the client was configured with; a
            // device is sent only to one this server offers, never to an
            // address a client chose.
            if (m.h.cmd == TURN_REQ2 && req.relay_ipv4 != 0 && req.relay_port != 0) {
                ip = req.relay_ipv4;
                port = req.relay_port;
            }
            if (!relay_offered(o, ip, port)) {
                log_line("p2p refuse key=%u cmd=TURN_REQ2 sid=%u reason=relay not offered", key, m.h.sid);
                offline_record(0, 0);
            } else if (o.turn_req == TurnReqMode::silent) {
                log_line("p2p silent key=%u at=turn_req", key);
            } else if (o.turn_req == TurnReqMode::refuse || dkey == 0) {
                offline_record(0, o.s2a_flag.value_or(0));
            } else {
                announce_relay(s, o, ip, uint16_t(port), m.h.key);
            }
        }
    }
    for (auto &[k, msg] : out) send(p2p_out_, "p2p", k, msg);
}

bool Server::relay_offered(const Options &o, uint32_t relay_ipv4, uint32_t relay_port) const {
    if (relay_ipv4 == host_ipv4() && relay_port == relay_port_) return true;
    return relay_port <= 0xFFFF && o.allowed_relays.count({relay_ipv4, uint16_t(relay_port)});
}

bool Server::announce_relay(ClientSession &s, const Options &o, uint32_t relay_ipv4, uint16_t relay_port,
                            uint32_t hkey) {
    auto dev = devices_.find(s.uid);
    if (dev == devices_.end() || dev->second.online_key == 0) return false;
    RelayRecord rec;
    rec.sid = s.sid;
    rec.uid = s.uid;
    rec.flag = o.s2d_flag.value_or(1);
    rec.ipv4 = relay_ipv4;
    rec.port = !o.s2d_relay_port                           ? relay_port
               : *o.s2d_relay_port == Options::kClosedPort ? closed_port_
               : *o.s2d_relay_port == Options::kTarpitPort ? tarpit_port_
                                                           : uint16_t(*o.s2d_relay_port);
    s.relay = rec;
    s.device_key = dev->second.online_key;
    s.awaiting_d2s = true;
    RelaySession &rs = relay_sessions_[s.sid];
    rs.uid = s.uid;
    rs.device_key = s.sid; // the device connects to the relay under the link's sid
    rs.client_key = s.amconv;
    auto p = relay_record(rec);
    auto msg = encode(TURN_S2D, hkey, s.sid, 0, p.data(), p.size());
    for (int i = 0; i < o.s2d_repeat; ++i) {
        int32_t rt = forward(p2p_out_, "p2p", s.device_key, msg.data(), msg.size());
        log_line("p2p send key=%u cmd=TURN_S2D sid=%u hkey=%u ecode=0 len=%zu rt=%d flag=%u port=%u", s.device_key,
                 s.sid, hkey, p.size(), rt, rec.flag, rec.port);
    }
    return true;
}

// Announcements that no client asked for, sent as fast as the transport
// takes them; the relay sessions let the device log in for each.
void Server::s2d_flood(const std::string &id, uint32_t n, uint32_t sid0) {
    uint32_t key = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto dev = devices_.find(id);
        if (dev != devices_.end()) key = dev->second.online_key;
        for (uint32_t i = 0; key && i < n; ++i) {
            RelaySession &rs = relay_sessions_[sid0 + i];
            rs.uid = id;
            rs.device_key = sid0 + i;
        }
    }
    if (!key) {
        log_line("control s2d-flood id=%s not online", id.c_str());
        return;
    }
    uint32_t sent = 0;
    for (uint32_t i = 0; i < n; ++i) {
        RelayRecord rec;
        rec.sid = sid0 + i;
        rec.uid = id;
        rec.flag = 1;
        rec.ipv4 = host_ipv4();
        rec.port = relay_port_;
        auto p = relay_record(rec);
        auto msg = encode(TURN_S2D, 0, rec.sid, 0, p.data(), p.size());
        sent += forward(p2p_out_, "p2p", key, msg.data(), msg.size()) >= 0;
    }
    log_line("control s2d-flood id=%s key=%u sent=%u", id.c_str(), key, sent);
}

void Server::send_s2a(uint32_t client_key, const ClientSession &s, int32_t status, uint32_t flag) {
    RelayRecord rec = s.relay;
    rec.flag = flag;
    auto p = relay_record(rec);
    send(p2p_out_, "p2p", client_key, encode(TURN_S2A, 0, s.sid, status, p.data(), p.size()));
}

// The device's answer to TURN_S2D, turned into TURN_S2A for the client.
void Server::device_d2s(uint32_t key, const Message &m, const Options &o) {
    RelayRecord rec;
    if (!parse_relay_record(m.payload, m.payload_len, rec)) {
        log_line("p2p refuse key=%u cmd=TURN_D2S reason=short payload", key);
        return;
    }
    ClientSession s;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = sessions_.find(m.h.sid);
        const char *why = nullptr;
        if (it == sessions_.end())
            why = "no session with this sid";
        else if (!it->second.awaiting_d2s)
            why = "no relay announced";
        else if (it->second.device_key != key)
            why = "not the device that was told";
        if (why) {
            log_line("p2p refuse key=%u cmd=TURN_D2S sid=%u reason=%s", key, m.h.sid, why);
            return;
        }
        it->second.awaiting_d2s = false;
        s = it->second;
    }
    log_line("p2p d2s sid=%u result=%d flag=%u", m.h.sid, m.h.ecode, rec.flag);
    if (s.client_key == 0) {
        log_line("p2p d2s sid=%u client gone", m.h.sid);
        return;
    }
    send_s2a(s.client_key, s, 0, o.s2a_flag.value_or(m.h.ecode == 0 ? 1 : 0));
}

// Second-channel traffic between a client and its device, by the session's sid.
bool Server::channel_forward(uint32_t key, const Message &m, const uint8_t *d, size_t n) {
    uint32_t to = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = sessions_.find(m.h.sid);
        if (it == sessions_.end() || !it->second.channel_up) return false;
        const ClientSession &s = it->second;
        if (key == s.client_key)
            to = s.device_key;
        else if (key == s.device_key)
            to = s.client_key;
    }
    if (to == 0) return false;
    int32_t rt = forward(p2p_out_, "p2p", to, d, n);
    if (!is_data(m.h.cmd) || rt < 0)
        log_line("p2p forward key=%u to=%u cmd=%s sid=%u len=%zu rt=%d", key, to, cmd_name(m.h.cmd), m.h.sid, n, rt);
    return true;
}

} // namespace peerd
