#include "peerd/peerd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>
#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace peerd {

namespace {

std::mutex g_log_mu;

using Clock = std::chrono::steady_clock;

} // namespace

void log_line(const char *fmt, ...) {
    char buf[8192]; // a registration line is at most about 2.6 KB
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    std::lock_guard<std::mutex> g(g_log_mu);
    std::fputs(buf, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The keys are all that tells one client's session from another's, so no
// client may work out the next one from its own: they come from the kernel,
// not from a counter or a generator whose state its outputs give away.
void random_bytes(void *p, size_t n) {
    auto *b = static_cast<uint8_t *>(p);
    while (n > 0) {
        ssize_t got = getrandom(b, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            std::perror("zep-peerd: getrandom");
            std::abort();
        }
        b += got;
        n -= size_t(got);
    }
}

Server::Server(const Options &o) : opts_(o), start_opts_(o) {}

Server::~Server() { stop(); }

Options Server::opts() const {
    std::lock_guard<std::mutex> g(opt_mu_);
    return opts_;
}

uint32_t Server::next_key(std::initializer_list<uint32_t> also) {
    for (;;) {
        uint32_t k = random_nonzero();
        if (!sessions_.count(k) && !relay_sessions_.count(k) && !id_by_pconv_.count(k) && !p2p_conns_.count(k) &&
            !relay_conn_sid_.count(k) && std::find(also.begin(), also.end(), k) == also.end())
            return k;
    }
}

uint32_t Server::random_nonzero() {
    uint32_t v;
    do random_bytes(&v, sizeof v);
    while (v == 0);
    return v;
}

uint32_t Server::host_ipv4() const {
    in_addr a{};
    inet_pton(AF_INET, start_opts_.host.c_str(), &a);
    return ntohl(a.s_addr);
}

bool Server::start() {
    in_addr probe{};
    if (inet_pton(AF_INET, start_opts_.host.c_str(), &probe) != 1) {
        std::fprintf(stderr, "zep-peerd: --host %s is not an IPv4 address\n", start_opts_.host.c_str());
        return false;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(start_opts_.bind_wait_ms);
    // A given port may still be held by a predecessor that just ended.
    auto make = [&](int port, arq_recv_cb_t r, arq_event_cb_t e, const char *what) -> arq_t * {
        for (bool told = false;; told = true) {
            arq_t *a = arq_create(ARQ_MODE_SERVER, uint16_t(port), r, e, this);
            if (a && start_opts_.dead_peer_ms) arq_set_conn_timeout(a, uint32_t(start_opts_.dead_peer_ms));
            if (a || port == 0 || Clock::now() >= deadline) {
                if (!a) std::fprintf(stderr, "zep-peerd: %s port %d cannot be had\n", what, port);
                return a;
            }
            if (!told) log_line("zep-peerd waiting for %s port %d", what, port);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    p2p_ = make(start_opts_.p2p_port, p2p_recv_cb, p2p_event_cb, "p2p");
    if (!p2p_) return false;
    p2p_port_ = arq_local_port(p2p_, ARQ_PROTO_TCP);
    p2p_out_.start(p2p_, "p2p");
    relay_ = make(start_opts_.relay_port, relay_recv_cb, relay_event_cb, "relay");
    if (!relay_) return false;
    relay_port_ = arq_local_port(relay_, ARQ_PROTO_TCP);
    relay_out_.start(relay_, "relay");
    auto bound = [&](bool listening, uint16_t &port) -> int {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(host_ipv4());
        socklen_t len = sizeof sa;
        if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || (listening && listen(fd, 64) != 0) ||
            getsockname(fd, (sockaddr *)&sa, &len) != 0) {
            if (fd >= 0) close(fd);
            std::fprintf(stderr, "zep-peerd: no %s port\n", listening ? "tarpit" : "closed");
            return -1;
        }
        port = ntohs(sa.sin_port);
        return fd;
    };
    closed_fd_ = bound(false, closed_port_);
    tarpit_fd_ = bound(true, tarpit_port_);
    if (closed_fd_ < 0 || tarpit_fd_ < 0) return false;
    return start_http();
}

void Server::stop() {
    if (http_) {
        http_->stop();
        if (http_thread_.joinable()) http_thread_.join();
        http_.reset();
    }
    // The forwarders send on the instances, so they end first.
    p2p_out_.stop();
    relay_out_.stop();
    if (p2p_) {
        arq_release(p2p_);
        p2p_ = nullptr;
    }
    if (relay_) {
        arq_release(relay_);
        relay_ = nullptr;
    }
    for (int *fd : {&closed_fd_, &tarpit_fd_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void Server::control(const std::string &line) {
    auto words = split_words(line);
    if (words.empty()) return;
    if (words[0] == "reset") {
        std::lock_guard<std::mutex> g(opt_mu_);
        opts_ = start_opts_;
        log_line("control reset");
        return;
    }
    if (words[0] == "drop-device" && words.size() == 2) {
        uint32_t key = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = devices_.find(words[1]);
            if (it != devices_.end()) key = it->second.online_key;
        }
        if (key == 0) {
            log_line("control drop-device id=%s not online", words[1].c_str());
            return;
        }
        log_line("control drop-device id=%s key=%u", words[1].c_str(), key);
        arq_del_conn(p2p_, key);
        p2p_lost(key, 0);
        return;
    }
    if (words[0] == "s2d-flood" && words.size() == 4) {
        char *end_n = nullptr, *end_sid = nullptr;
        unsigned long n = strtoul(words[2].c_str(), &end_n, 10), sid = strtoul(words[3].c_str(), &end_sid, 10);
        if (*end_n || *end_sid || n == 0 || n > 100000 || sid == 0 || sid > UINT32_MAX - n)
            log_line("control error s2d-flood wants ID, a count of 1 to 100000 and a first sid");
        else
            s2d_flood(words[1], uint32_t(n), uint32_t(sid));
        return;
    }
    Options next = opts();
    std::string err = parse_options(words, next);
    if (!err.empty()) {
        log_line("control error %s", err.c_str());
        return;
    }
    {
        std::lock_guard<std::mutex> g(opt_mu_);
        opts_ = next;
    }
    log_line("control ok %s", line.c_str());
}

int32_t Server::send(Forwarder &f, const char *svc, uint32_t key, const std::vector<uint8_t> &m) {
    Message d;
    decode(m.data(), m.size(), d);
    int32_t rt = f.send(key, m.data(), m.size());
    log_line("%s send key=%u cmd=%s sid=%u hkey=%u ecode=%d len=%zu rt=%d", svc, key, cmd_name(d.h.cmd), d.h.sid,
             d.h.key, d.h.ecode, d.payload_len, rt);
    return rt;
}

int32_t Server::forward(Forwarder &f, const char *svc, uint32_t key, const uint8_t *d, size_t n) {
    int32_t rt = f.send(key, d, n);
    if (rt < 0) log_line("%s forward key=%u len=%zu failed rt=%d", svc, key, n, rt);
    return rt;
}

void Forwarder::start(arq_t *a, const char *svc) {
    a_ = a;
    svc_ = svc;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void Forwarder::stop() {
    {
        std::lock_guard<std::mutex> g(mu_);
        if (!running_) return;
        running_ = false;
        backlog_.clear();
        later_.clear();
    }
    cv_.notify_all();
    thread_.join();
}

int32_t Forwarder::send(uint32_t key, const uint8_t *d, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = backlog_.find(key);
    if (it == backlog_.end() || it->second.q.empty()) {
        int32_t rt = arq_send(a_, key, d, uint32_t(n), 1);
        if (rt != ARQ_ERR_QUEUE_FULL || !running_) return rt;
        it = backlog_.emplace(key, Backlog{}).first;
        log_line("%s backlog key=%u", svc_, key);
    }
    Backlog &b = it->second;
    if (b.bytes + n > kBacklogLimit) {
        log_line("%s backlog key=%u full, dropped len=%zu", svc_, key, n);
        return ARQ_ERR_QUEUE_FULL;
    }
    b.q.emplace_back(d, d + n);
    b.bytes += n;
    cv_.notify_all();
    return int32_t(n);
}

void Forwarder::send_later(uint32_t key, std::vector<uint8_t> m, int ms) {
    std::lock_guard<std::mutex> g(mu_);
    if (!running_) return;
    later_.emplace(Clock::now() + std::chrono::milliseconds(ms), std::make_pair(key, std::move(m)));
    cv_.notify_all();
}

void Forwarder::forget(uint32_t key) {
    std::lock_guard<std::mutex> g(mu_);
    backlog_.erase(key);
}

void Forwarder::close_after_backlog(uint32_t key) {
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = backlog_.find(key);
        if (running_ && it != backlog_.end() && !it->second.q.empty()) {
            it->second.close = true;
            cv_.notify_all();
            return;
        }
        if (it != backlog_.end()) backlog_.erase(it);
    }
    arq_del_conn(a_, key);
}

void Forwarder::run() {
    std::unique_lock<std::mutex> lk(mu_);
    while (running_) {
        // Messages whose time has come join their connection's backlog, so
        // they keep their place behind what already waits there.
        while (!later_.empty() && later_.begin()->first <= Clock::now()) {
            auto [key, m] = std::move(later_.begin()->second);
            later_.erase(later_.begin());
            Backlog &b = backlog_[key];
            b.bytes += m.size();
            b.q.push_back(std::move(m));
            log_line("%s send key=%u delayed len=%zu", svc_, key, b.q.back().size());
        }
        bool stuck = false;
        for (auto it = backlog_.begin(); it != backlog_.end();) {
            Backlog &b = it->second;
            while (!b.q.empty()) {
                auto &m = b.q.front();
                int32_t rt = arq_send(a_, it->first, m.data(), uint32_t(m.size()), 1);
                if (rt == ARQ_ERR_QUEUE_FULL) {
                    stuck = true;
                    break;
                }
                if (rt < 0) log_line("%s backlog key=%u len=%zu failed rt=%d", svc_, it->first, m.size(), rt);
                b.bytes -= m.size();
                b.q.pop_front();
            }
            // arq_del_conn never waits for a callback: safe under mu_.
            if (b.q.empty() && b.close) arq_del_conn(a_, it->first);
            it = b.q.empty() ? backlog_.erase(it) : std::next(it);
        }
        // A full queue empties as the transport writes; look again soon.
        if (stuck)
            cv_.wait_for(lk, std::chrono::milliseconds(1));
        else if (!later_.empty())
            cv_.wait_until(lk, later_.begin()->first);
        else
            cv_.wait(lk, [this] { return !running_ || !backlog_.empty() || !later_.empty(); });
    }
}

} // namespace peerd
