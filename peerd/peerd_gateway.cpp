// The rendezvous gateway: device registration and client address query.
#include "peerd/peerd_server.h"

#include <cjson/cJSON.h>
#include <httplib.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace peerd {

namespace {

constexpr int k_http_backlog = 4096;

using Fields = std::map<std::string, std::string>;
using Clock = std::chrono::steady_clock;

// The error answer to a source that holds all the sessions it may.
constexpr int kBusy = 1010;
// Sessions the server keeps in all; beyond that the oldest go.
constexpr size_t kMaxSessions = 4096;

// Form and query texts arrive unencoded; a field runs to the next '&' and
// its name to the first '='.
Fields split_fields(const std::string &s) {
    Fields f;
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t amp = s.find('&', pos);
        if (amp == std::string::npos) amp = s.size();
        std::string item = s.substr(pos, amp - pos);
        size_t eq = item.find('=');
        if (!item.empty()) {
            if (eq == std::string::npos)
                f.emplace(item, "");
            else
                f.emplace(item.substr(0, eq), item.substr(eq + 1));
        }
        pos = amp + 1;
    }
    return f;
}

std::string query_of(const std::string &target) {
    size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
}

std::string get(const Fields &f, const char *name) {
    auto it = f.find(name);
    return it == f.end() ? "" : it->second;
}

// Device ids are decimal texts; the same serial number keeps its id across
// registrations and across restarts of the server.
std::string id_for_sn(const std::string &sn, const std::map<std::string, Device> &taken) {
    uint32_t h = 2166136261u;
    for (unsigned char c : sn) h = (h ^ c) * 16777619u;
    uint64_t v = 1000000000ull + h % 1000000000u;
    for (;; ++v) {
        std::string id = std::to_string(v);
        if (!taken.count(id)) return id;
    }
}

// Builds an answer object, leaving out the members that the switches name
// and zeroing the ports they name.
struct Answer {
    const Options &o;
    cJSON *root = cJSON_CreateObject();
    ~Answer() { cJSON_Delete(root); }
    bool omitted(const std::string &path) const { return o.gw_omit.count(path) != 0; }
    void str(cJSON *obj, const std::string &prefix, const char *name, const std::string &v) {
        if (!omitted(prefix + name)) cJSON_AddStringToObject(obj, name, v.c_str());
    }
    void num(cJSON *obj, const std::string &prefix, const char *name, double v) {
        if (omitted(prefix + name)) return;
        if (prefix.empty() && o.gw_zero_port.count(name)) v = 0;
        cJSON_AddNumberToObject(obj, name, v);
    }
    cJSON *obj(const char *name) {
        if (omitted(name)) return nullptr;
        cJSON *c = cJSON_CreateObject();
        cJSON_AddItemToObject(root, name, c);
        return c;
    }
    std::string text() {
        char *p = cJSON_PrintUnformatted(root);
        std::string s = p ? p : "";
        cJSON_free(p);
        return s;
    }
};

std::string error_answer(int code) {
    const char *message = code == 1007    ? "sn not exist"
                          : code == 1008  ? "device not online"
                          : code == 1009  ? "invalid sn"
                          : code == kBusy ? "too many sessions from this address"
                                          : "gateway error";
    cJSON *r = cJSON_CreateObject();
    cJSON_AddNumberToObject(r, "error", code);
    cJSON_AddStringToObject(r, "message", message);
    cJSON_AddStringToObject(r, "detail", "zep-peerd");
    char *p = cJSON_PrintUnformatted(r);
    std::string s = p ? p : "";
    cJSON_free(p);
    cJSON_Delete(r);
    return s;
}

// The answers that switches fix whatever was asked; false when none does.
bool canned_answer(const Options &o, const std::optional<int> &error, int &status, std::string &answer,
                   std::string &type) {
    status = o.gw_http_status;
    type = "application/json";
    if (o.gw_not_json) {
        answer = "<html><body>no gateway here</body></html>";
        type = "text/html";
        return true;
    }
    if (error) {
        answer = error_answer(*error);
        return true;
    }
    return false;
}

} // namespace

bool Server::start_http() {
    http_ = std::make_unique<httplib::Server>();
    // Address reuse lets a restarted server take its port back at once; the
    // default port sharing would let two servers split one port's requests.
    auto listener = std::make_shared<int>(-1);
    http_->set_socket_options([listener](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        *listener = sock;
    });
    auto reply = [](httplib::Response &res, int status, const std::string &body, const std::string &type) {
        res.status = status;
        res.set_content(body, type.c_str());
        log_line("http answer status=%d body=%s", status, body.c_str());
    };
    auto reg = [this, reply](const httplib::Request &req, httplib::Response &res) {
        log_line("http %s target=%s body=%s", req.method.c_str(), req.target.c_str(), req.body.c_str());
        int status = 200;
        std::string answer, type;
        on_register(req.target, req.body, status, answer, type);
        reply(res, status, answer, type);
    };
    http_->Post("/address/device", reg);
    http_->Post("/address/deviceV2", reg);
    http_->Get("/address/client", [this, reply](const httplib::Request &req, httplib::Response &res) {
        log_line("http %s target=%s", req.method.c_str(), req.target.c_str());
        int status = 200;
        std::string answer, type;
        on_client_query(req.target, req.remote_addr, status, answer, type);
        reply(res, status, answer, type);
    });
    auto unknown = [](const httplib::Request &req, httplib::Response &res) {
        log_line("http %s target=%s unknown", req.method.c_str(), req.target.c_str());
        res.status = 404;
    };
    http_->Get(".*", unknown);
    http_->Post(".*", unknown);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(start_opts_.bind_wait_ms);
    int port = start_opts_.http_port;
    for (bool told = false;; told = true) {
        if (port == 0) {
            int p = http_->bind_to_any_port(start_opts_.host);
            if (p > 0) {
                http_port_ = uint16_t(p);
                break;
            }
        } else if (http_->bind_to_port(start_opts_.host, port)) {
            http_port_ = uint16_t(port);
            break;
        }
        if (port == 0 || std::chrono::steady_clock::now() >= deadline) {
            std::fprintf(stderr, "zep-peerd: http port %d on %s cannot be had\n", port, start_opts_.host.c_str());
            return false;
        }
        if (!told) log_line("zep-peerd waiting for http port %d", port);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // cpp-httplib listens with a backlog of 5, which a fleet's registrations
    // in one burst overflow (refused connections, every device backing off
    // 30 s). Listening again on the bound socket raises it; the kernel caps
    // it at net.core.somaxconn.
    if (*listener >= 0 && ::listen(*listener, k_http_backlog) != 0)
        log_line("zep-peerd http backlog %d: %s", k_http_backlog, std::strerror(errno));
    http_thread_ = std::thread([this] { http_->listen_after_bind(); });
    return true;
}

void Server::on_register(const std::string &target, const std::string &body, int &status, std::string &answer,
                         std::string &type) {
    Options o = opts();
    if (canned_answer(o, o.gw_error, status, answer, type)) return;
    Fields q = split_fields(query_of(target));
    Fields f = split_fields(body);
    std::string sn = get(f, "sn");
    if (sn.size() < 3) {
        answer = error_answer(1007);
        return;
    }
    if (get(q, "sn") != sn) {
        answer = error_answer(1009);
        return;
    }
    Device snapshot;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto sn_it = id_by_sn_.find(sn);
        std::string id = sn_it != id_by_sn_.end() ? sn_it->second : id_for_sn(sn, devices_);
        id_by_sn_[sn] = id;
        Device &d = devices_[id];
        if (d.pconv) id_by_pconv_.erase(d.pconv);
        d.sn = sn;
        d.id = id;
        d.module = get(f, "module");
        d.odm = get(f, "odm");
        d.hwcode = get(f, "hwcode");
        d.fwversion = get(f, "fwversion");
        d.area = get(f, "area");
        d.max_ch = std::atoi(get(q, "max_ch").c_str());
        // A new registration gets a new key: the old connection may linger.
        d.pconv = next_key();
        id_by_pconv_[d.pconv] = id;
        snapshot = d;
    }
    log_line("device registered id=%s sn=%s pconv=%u", snapshot.id.c_str(), sn.c_str(), snapshot.pconv);
    Answer a{o};
    a.str(a.root, "", "ipv4", start_opts_.host);
    a.str(a.root, "", "ipv6", "");
    a.str(a.root, "", "id", snapshot.id);
    if (cJSON *s = a.obj("stun")) {
        a.str(s, "stun.", "ipv4", o.stun_host);
        a.str(s, "stun.", "ipv6", "");
        a.num(s, "stun.", "port", o.stun_port);
    }
    a.num(a.root, "", "udpport", p2p_port_);
    a.num(a.root, "", "sslport", p2p_port_);
    a.num(a.root, "", "tcpport", p2p_port_);
    a.num(a.root, "", "pconv", snapshot.pconv);
    a.num(a.root, "", "forcetcp", o.gw_forcetcp ? 1 : 0);
    answer = a.text();
}

void Server::end_session(uint32_t sid) {
    auto it = sessions_.find(sid);
    if (it == sessions_.end()) return;
    auto src = source_sessions_.find(it->second.source);
    if (src != source_sessions_.end()) {
        src->second.erase(it->second.seq);
        if (src->second.empty()) source_sessions_.erase(src);
    }
    session_order_.erase(it->second.seq);
    // A relay that carries the session's link outlives it: the relay lets
    // go of the meeting when its last end leaves.
    auto rs = relay_sessions_.find(sid);
    if (rs != relay_sessions_.end() && !rs->second.device_conn && !rs->second.client_conn) relay_sessions_.erase(rs);
    sessions_.erase(it);
}

void Server::on_client_query(const std::string &target, const std::string &source, int &status, std::string &answer,
                             std::string &type) {
    Options o = opts();
    if (canned_answer(o, o.gw_client_error, status, answer, type)) return;
    std::string uid = get(split_fields(query_of(target)), "id");
    ClientSession s;
    size_t held = 0;
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = devices_.find(uid);
        if (it == devices_.end() || it->second.online_key == 0) {
            answer = error_answer(1008);
            return;
        }
        // Anyone may ask, so one address gets a bounded share of the table
        // and of the devices' relay work: at its bound a new session takes
        // the place of its oldest only once that one has had the time a
        // connect by id may take.
        const auto now = Clock::now();
        auto mine = source_sessions_.find(source);
        if (mine != source_sessions_.end() && mine->second.size() >= size_t(o.sessions_per_source)) {
            const ClientSession &oldest = sessions_.at(session_order_.at(*mine->second.begin()));
            if (now - oldest.born < std::chrono::milliseconds(o.session_hold_ms))
                held = mine->second.size();
            else
                end_session(oldest.sid);
        }
        if (!held) {
            // Old sessions go first; a client asks again for each connect.
            while (sessions_.size() >= kMaxSessions) end_session(session_order_.begin()->second);
            s.uid = uid;
            s.source = source;
            s.born = now;
            s.seq = ++session_seq_;
            s.sid = next_key();
            s.apconv = next_key({s.sid});
            s.adconv = next_key({s.sid, s.apconv});
            s.amconv = next_key({s.sid, s.apconv, s.adconv});
            sessions_[s.sid] = s;
            session_order_[s.seq] = s.sid;
            source_sessions_[source].insert(s.seq);
        }
    }
    if (held) {
        log_line("client refuse uid=%s from=%s sessions=%zu reason=sessions per source", uid.c_str(), source.c_str(),
                 held);
        answer = error_answer(kBusy);
        return;
    }
    log_line("client session uid=%s sid=%u apconv=%u adconv=%u amconv=%u from=%s", uid.c_str(), s.sid, s.apconv,
             s.adconv, s.amconv, source.c_str());
    Answer a{o};
    a.str(a.root, "", "ipv4", start_opts_.host);
    a.str(a.root, "", "ipv6", "");
    a.num(a.root, "", "udpport", p2p_port_);
    a.num(a.root, "", "tcpport", p2p_port_);
    if (cJSON *e = a.obj("echo")) {
        a.str(e, "echo.", "ipv4", start_opts_.host);
        a.str(e, "echo.", "ipv6", "");
        a.num(e, "echo.", "port", p2p_port_);
    }
    if (cJSON *st = a.obj("stun")) {
        a.str(st, "stun.", "ipv4", o.stun_host);
        a.str(st, "stun.", "ipv6", "");
        a.num(st, "stun.", "port", o.stun_port);
    }
    a.num(a.root, "", "apconv", s.apconv);
    a.num(a.root, "", "adconv", s.adconv);
    a.num(a.root, "", "amconv", s.amconv);
    if (!a.omitted("extconv")) {
        cJSON *ext = cJSON_CreateArray();
        for (int i = 0; i < 3; ++i) cJSON_AddItemToArray(ext, cJSON_CreateNumber(0));
        cJSON_AddItemToObject(a.root, "extconv", ext);
    }
    a.num(a.root, "", "sid", s.sid);
    if (!a.omitted("transferlog")) cJSON_AddBoolToObject(a.root, "transferlog", 0);
    a.num(a.root, "", "forcetcp", o.gw_forcetcp ? 1 : 0);
    answer = a.text();
}

} // namespace peerd
