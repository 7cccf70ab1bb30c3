#include "peerd/peerd_options.h"

#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace peerd {

namespace {

bool to_int(const std::string &s, long lo, long hi, int &out) {
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = int(v);
    return true;
}

std::optional<Stage> to_stage(const std::string &s) {
    static const std::pair<const char *, Stage> names[] = {
        {"nonce", Stage::nonce},   {"session", Stage::session},   {"login", Stage::login},
        {"wakeup", Stage::wakeup}, {"dormancy", Stage::dormancy}, {"ping", Stage::ping},
    };
    for (auto &n : names)
        if (s == n.first) return n.second;
    return std::nullopt;
}

bool is_role(const std::string &s) { return s == "device" || s == "client"; }

} // namespace

const char *stage_name(Stage s) {
    switch (s) {
    case Stage::nonce: return "nonce";
    case Stage::session: return "session";
    case Stage::login: return "login";
    case Stage::wakeup: return "wakeup";
    case Stage::dormancy: return "dormancy";
    case Stage::ping: return "ping";
    }
    return "?";
}

std::vector<std::string> split_words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w) out.push_back(w);
    return out;
}

std::string parse_options(const std::vector<std::string> &args, Options &o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        auto value = [&](std::string &v) -> bool {
            if (i + 1 >= args.size()) return false;
            v = args[++i];
            return true;
        };
        std::string v;
        int n = 0;
        auto bad = [&](const char *what) { return a + ": " + what; };
        if (a == "--host") {
            if (!value(o.host) || o.host.empty()) return bad("needs an IPv4 address");
        } else if (a == "--http" || a == "--p2p" || a == "--relay") {
            if (!value(v) || !to_int(v, 0, 65535, n)) return bad("needs a port 0-65535");
            (a == "--http" ? o.http_port : a == "--p2p" ? o.p2p_port : o.relay_port) = n;
        } else if (a == "--bind-wait-ms") {
            if (!value(v) || !to_int(v, 0, 600000, n)) return bad("needs milliseconds");
            o.bind_wait_ms = n;
        } else if (a == "--dead-peer-ms") {
            if (!value(v) || !to_int(v, 200, 3600000, n)) return bad("needs 200 to 3600000 ms");
            o.dead_peer_ms = n;
        } else if (a == "--stun") {
            // host:port
            if (!value(v)) return bad("needs host:port");
            auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0 || !to_int(v.substr(colon + 1), 0, 65535, n))
                return bad("needs host:port");
            o.stun_host = v.substr(0, colon);
            o.stun_port = n;
        } else if (a == "--gw-error" || a == "--gw-client-error") {
            if (!value(v) || !to_int(v, INT_MIN, INT_MAX, n)) return bad("needs a number");
            (a == "--gw-error" ? o.gw_error : o.gw_client_error) = n;
        } else if (a == "--gw-omit") {
            if (!value(v) || v.empty()) return bad("needs a member name");
            o.gw_omit.insert(v);
        } else if (a == "--gw-zero-port") {
            if (!value(v) || (v != "udpport" && v != "tcpport" && v != "sslport"))
                return bad("needs udpport, tcpport or sslport");
            o.gw_zero_port.insert(v);
        } else if (a == "--gw-forcetcp") {
            o.gw_forcetcp = true;
        } else if (a == "--gw-http-status") {
            if (!value(v) || !to_int(v, 100, 599, n)) return bad("needs a status 100-599");
            o.gw_http_status = n;
        } else if (a == "--gw-not-json") {
            o.gw_not_json = true;
        } else if (a == "--refuse") {
            // stage[:status]
            if (!value(v)) return bad("needs a stage");
            int code = -1;
            auto colon = v.find(':');
            std::string st = v.substr(0, colon);
            if (colon != std::string::npos && !to_int(v.substr(colon + 1), INT_MIN, INT_MAX, code))
                return bad("status must be a number");
            auto s = to_stage(st);
            if (!s || *s == Stage::ping) return bad("stage is nonce, session, login, wakeup or dormancy");
            o.refuse[*s] = code;
        } else if (a == "--silent" || a == "--drop") {
            if (!value(v)) return bad("needs a stage");
            auto s = to_stage(v);
            if (!s) return bad("stage is nonce, session, login, wakeup, dormancy or ping");
            (a == "--silent" ? o.silent : o.drop).insert(*s);
        } else if (a == "--delay") {
            // stage:ms
            if (!value(v)) return bad("needs stage:ms");
            auto colon = v.find(':');
            auto s = to_stage(v.substr(0, colon));
            if (!s || colon == std::string::npos || !to_int(v.substr(colon + 1), 0, 600000, n))
                return bad("needs stage:ms");
            o.delay_ms[*s] = n;
        } else if (a == "--nonce-status") {
            if (!value(v) || !to_int(v, INT_MIN, INT_MAX, n)) return bad("needs a number");
            o.nonce_status = n;
        } else if (a == "--p2pchannel") {
            if (!value(v)) return bad("needs res, s2a, offline or silent");
            if (v == "res")
                o.p2pchannel = ChannelMode::res;
            else if (v == "s2a")
                o.p2pchannel = ChannelMode::s2a;
            else if (v == "offline")
                o.p2pchannel = ChannelMode::offline;
            else if (v == "silent")
                o.p2pchannel = ChannelMode::silent;
            else
                return bad("needs res, s2a, offline or silent");
        } else if (a == "--turn-req") {
            if (!value(v)) return bad("needs normal, silent or refuse");
            if (v == "normal")
                o.turn_req = TurnReqMode::normal;
            else if (v == "silent")
                o.turn_req = TurnReqMode::silent;
            else if (v == "refuse")
                o.turn_req = TurnReqMode::refuse;
            else
                return bad("needs normal, silent or refuse");
        } else if (a == "--s2d-flag" || a == "--s2a-flag") {
            if (!value(v) || !to_int(v, 0, INT_MAX, n)) return bad("needs a number");
            (a == "--s2d-flag" ? o.s2d_flag : o.s2a_flag) = uint32_t(n);
        } else if (a == "--s2d-relay-port") {
            if (!value(v)) return bad("needs a port, closed or tarpit");
            if (v == "closed")
                n = Options::kClosedPort;
            else if (v == "tarpit")
                n = Options::kTarpitPort;
            else if (!to_int(v, 0, 65535, n))
                return bad("needs a port, closed or tarpit");
            o.s2d_relay_port = n;
        } else if (a == "--s2d-repeat") {
            if (!value(v) || !to_int(v, 1, 10, n)) return bad("needs 1 to 10");
            o.s2d_repeat = n;
        } else if (a == "--allow-relay") {
            // ipv4:port
            in_addr ip{};
            auto colon = v.npos;
            if (value(v)) colon = v.rfind(':');
            if (colon == v.npos || inet_pton(AF_INET, v.substr(0, colon).c_str(), &ip) != 1 ||
                !to_int(v.substr(colon + 1), 1, 65535, n))
                return bad("needs ipv4:port");
            o.allowed_relays.emplace(ntohl(ip.s_addr), uint16_t(n));
        } else if (a == "--sessions-per-source") {
            if (!value(v) || !to_int(v, 1, 1000000, n)) return bad("needs 1 to 1000000");
            o.sessions_per_source = n;
        } else if (a == "--session-hold-ms") {
            if (!value(v) || !to_int(v, 0, 3600000, n)) return bad("needs 0 to 3600000 ms");
            o.session_hold_ms = n;
        } else if (a == "--relay-refuse" || a == "--relay-silent" || a == "--relay-drop") {
            if (!value(v) || !is_role(v)) return bad("needs device or client");
            (a == "--relay-refuse" ? o.relay_refuse : a == "--relay-silent" ? o.relay_silent : o.relay_drop).insert(v);
        } else {
            return a + ": unknown option";
        }
    }
    return "";
}

} // namespace peerd
