// The raw baselines: framed TCP on kernel sockets (as a plain socket comes,
// and with TCP_NODELAY as arq sets it), and ENet used directly
// with the settings arq gives it (one channel, reliable packets, 1 MiB send
// window re-applied after every service, throttle deceleration 0, arq's ping
// interval and time-out, arq's socket buffers and packet size limit).
#pragma once

#include <arpa/inet.h>
#include <enet/enet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_common.h"

namespace bench {

// ---- framed TCP ----------------------------------------------------------------
// Every message: 4-byte big-endian length, payload, in one send. Both ends
// either keep the kernel's defaults, whose Nagle algorithm joins the small
// sends of a busy writer into full segments, or set TCP_NODELAY as arq
// does, which puts every send in segments of its own.

inline sockaddr_in inet4(uint32_t ip_host_order, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip_host_order);
    return sa;
}

inline void tcp_nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Writes the header into the room in front of p: one system call a message.
inline int32_t tcp_send_framed(int fd, uint8_t *p, uint32_t n) {
    uint8_t *f = p - 4;
    f[0] = (uint8_t)(n >> 24), f[1] = (uint8_t)(n >> 16), f[2] = (uint8_t)(n >> 8), f[3] = (uint8_t)n;
    size_t left = n + 4;
    while (left) {
        ssize_t w = ::send(fd, f, left, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -9;
        f += w;
        left -= (size_t)w;
    }
    return (int32_t)n;
}

// Reads into a large buffer and hands over every whole frame in place; a
// frame larger than the buffer grows it. Returns at end of stream or error.
template <class F> void tcp_read_frames(int fd, F &&on_frame) {
    std::vector<uint8_t> buf(256 * 1024);
    size_t have = 0;
    for (;;) {
        ssize_t r = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return;
        have += (size_t)r;
        size_t at = 0;
        while (have - at >= 4) {
            const uint8_t *h = buf.data() + at;
            uint32_t n = (uint32_t)h[0] << 24 | (uint32_t)h[1] << 16 | (uint32_t)h[2] << 8 | h[3];
            if (have - at - 4 < n) {
                if (n + 4 > buf.size()) buf.resize(n + 4);
                break;
            }
            on_frame(h + 4, n);
            at += 4 + (size_t)n;
        }
        if (at) {
            std::memmove(buf.data(), buf.data() + at, have - at);
            have -= at;
        }
    }
}

class RawTcpClient : public Client {
  public:
    bool connect(uint32_t ip, uint16_t port, bool nodelay) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = inet4(ip, port);
        if (fd_ < 0 || ::connect(fd_, (sockaddr *)&sa, sizeof sa) != 0) return false;
        if (nodelay) tcp_nodelay(fd_);
        rx_ = std::thread([this] { tcp_read_frames(fd_, [this](const uint8_t *p, uint32_t n) { deliver(p, n); }); });
        return true;
    }
    int32_t send(uint8_t *p, uint32_t n) override { return tcp_send_framed(fd_, p, n); }
    ~RawTcpClient() override {
        if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
        if (rx_.joinable()) rx_.join();
        if (fd_ >= 0) close(fd_);
    }

  private:
    int fd_ = -1;
    std::thread rx_;
};

// Accepts one connection and feeds it to a Server.
class RawTcpServer {
  public:
    // ip in host order; port 0 takes a free one.
    bool listen(uint32_t ip, uint16_t port, Server *srv, bool nodelay) {
        srv_ = srv;
        lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in sa = inet4(ip, port);
        socklen_t sl = sizeof sa;
        if (lfd_ < 0 || bind(lfd_, (sockaddr *)&sa, sizeof sa) != 0 || ::listen(lfd_, 4) != 0 ||
            getsockname(lfd_, (sockaddr *)&sa, &sl) != 0)
            return false;
        port_ = ntohs(sa.sin_port);
        thr_ = std::thread([this, nodelay] {
            int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            cfd_.store(fd);
            if (nodelay) tcp_nodelay(fd);
            Reply reply = [fd](uint8_t *p, uint32_t n) { return tcp_send_framed(fd, p, n); };
            tcp_read_frames(fd, [&](const uint8_t *p, uint32_t n) { srv_->on_msg(p, n, reply); });
        });
        return true;
    }
    uint16_t port() const { return port_; }
    ~RawTcpServer() {
        if (lfd_ >= 0) shutdown(lfd_, SHUT_RDWR);
        int fd = cfd_.load();
        if (fd >= 0) shutdown(fd, SHUT_RDWR);
        if (thr_.joinable()) thr_.join();
        if (cfd_.load() >= 0) close(cfd_.load());
        if (lfd_ >= 0) close(lfd_);
    }

  private:
    Server *srv_ = nullptr;
    int lfd_ = -1;
    std::atomic<int> cfd_{-1};
    uint16_t port_ = 0;
    std::thread thr_;
};

// ---- ENet configured as arq configures it --------------------------------------

constexpr uint32_t kEnetWindow = 1024 * 1024;
// What a sender hands ENet before it waits for ENet to free packets, as arq
// gates it (one window, or 64 messages up to four windows): ENet walks its
// whole outgoing queue on every service while the window is full, so an
// unbounded queue measures that walk, not the path.
inline size_t enet_gate(size_t len) {
    return std::max(std::max<size_t>(kEnetWindow, std::min<size_t>(4 * kEnetWindow, 64 * len)), 2 * len);
}
constexpr size_t kEnetPacketCost = 64; // as arq counts a message
constexpr uint32_t kEnetTimeoutMs = 60000;
constexpr uint32_t kEnetPingMs = 500; // arq: min(time-out / 4, ENet's 500 ms)

inline bool enet_ready() {
    static int ok = enet_initialize();
    return ok == 0;
}

// rcvbuf_kib 0: arq's default 4 MiB.
inline ENetHost *enet_make_host(const ENetAddress *at, size_t peers, uint32_t rcvbuf_kib) {
    if (!enet_ready()) return nullptr;
    ENetHost *h = enet_host_create(at, peers, 1, 0, 0);
    if (!h) return nullptr;
    h->maximumPacketSize = 16u << 20;
    int rcv = rcvbuf_kib ? (int)rcvbuf_kib * 1024 : 4 << 20, snd = 4 << 20;
    if (setsockopt(h->socket, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
        setsockopt(h->socket, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    if (setsockopt(h->socket, SOL_SOCKET, SO_SNDBUFFORCE, &snd, sizeof snd) != 0)
        setsockopt(h->socket, SOL_SOCKET, SO_SNDBUF, &snd, sizeof snd);
    return h;
}

inline void enet_configure_connected(ENetPeer *p) {
    enet_peer_ping_interval(p, kEnetPingMs);
    enet_peer_timeout(p, ENET_PEER_TIMEOUT_LIMIT, kEnetTimeoutMs - kEnetPingMs, kEnetTimeoutMs - kEnetPingMs);
    enet_peer_throttle_configure(p, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_ACCELERATION, 0);
    p->windowSize = kEnetWindow;
}

// Driven by the thread that sends: one ENet host is never shared between
// threads. A send from inside a delivery is flushed by the service loop
// around it.
class RawEnetClient : public Client {
  public:
    bool connect(uint32_t ip, uint16_t port) {
        host_ = enet_make_host(nullptr, 1, 0);
        if (!host_) return false;
        ENetAddress to{};
        to.host = htonl(ip);
        to.port = port;
        peer_ = enet_host_connect(host_, &to, 1, 1);
        auto t0 = Clock::now();
        ENetEvent ev;
        while (peer_ && secs_since(t0) < 5)
            if (enet_host_service(host_, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) {
                enet_configure_connected(peer_);
                return true;
            }
        return false;
    }
    int32_t send(uint8_t *p, uint32_t n) override {
        size_t cost = n + kEnetPacketCost;
        auto t0 = Clock::now();
        while (!servicing_ && held_ > 0 && held_ + cost > enet_gate(n)) {
            if (secs_since(t0) > kStepLimit) return -4;
            service(1);
        }
        ENetPacket *pk = enet_packet_create(p, n, ENET_PACKET_FLAG_RELIABLE);
        if (!pk) return -6;
        pk->userData = this;
        pk->freeCallback = [](ENetPacket *q) {
            static_cast<RawEnetClient *>(q->userData)->held_ -= q->dataLength + kEnetPacketCost;
        };
        held_ += cost; // the free callback takes it back, also for a refused packet
        if (enet_peer_send(peer_, 0, pk) < 0) {
            enet_packet_destroy(pk);
            return -9;
        }
        // Not a service per message: with the window full ENet walks its whole
        // outgoing queue on every call.
        if (!servicing_ && secs_since(last_service_) > 50e-6) service(0);
        return (int32_t)n;
    }
    void wait(int ms) override { service(ms); }
    ~RawEnetClient() override {
        if (peer_) enet_peer_disconnect_now(peer_, 1);
        if (host_) enet_host_destroy(host_);
    }

  private:
    void service(int ms) {
        servicing_ = true;
        ENetEvent ev;
        for (int r = enet_host_service(host_, &ev, (enet_uint32)ms); r > 0; r = enet_host_service(host_, &ev, 0)) {
            if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
            deliver(ev.packet->data, (uint32_t)ev.packet->dataLength);
            enet_packet_destroy(ev.packet);
        }
        peer_->windowSize = kEnetWindow;
        servicing_ = false;
        last_service_ = Clock::now();
    }
    ENetHost *host_ = nullptr;
    ENetPeer *peer_ = nullptr;
    bool servicing_ = false;
    size_t held_ = 0; // bytes of packets ENet has not freed yet
    Clock::time_point last_service_{};
};

// Its own service thread; replies are sent from it.
class RawEnetServer {
  public:
    bool listen(uint32_t ip, uint16_t port, uint32_t rcvbuf_kib, Server *srv) {
        srv_ = srv;
        ENetAddress at{};
        at.host = htonl(ip);
        at.port = port;
        host_ = enet_make_host(&at, 4, rcvbuf_kib);
        if (!host_) return false;
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        getsockname(host_->socket, (sockaddr *)&sa, &sl);
        port_ = ntohs(sa.sin_port);
        thr_ = std::thread([this] { run(); });
        return true;
    }
    uint16_t port() const { return port_; }
    ~RawEnetServer() {
        stop_.store(true);
        if (thr_.joinable()) thr_.join();
        if (host_) enet_host_destroy(host_);
    }

  private:
    void run() {
        ENetEvent ev;
        while (!stop_.load()) {
            for (int r = enet_host_service(host_, &ev, 5); r > 0; r = enet_host_service(host_, &ev, 0)) {
                if (ev.type == ENET_EVENT_TYPE_CONNECT) {
                    enet_configure_connected(ev.peer);
                    continue;
                }
                if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
                ENetPeer *to = ev.peer;
                Reply reply = [to](uint8_t *p, uint32_t n) -> int32_t {
                    ENetPacket *pk = enet_packet_create(p, n, ENET_PACKET_FLAG_RELIABLE);
                    if (!pk) return -6;
                    if (enet_peer_send(to, 0, pk) < 0) {
                        enet_packet_destroy(pk);
                        return -9;
                    }
                    return (int32_t)n;
                };
                srv_->on_msg(ev.packet->data, (uint32_t)ev.packet->dataLength, reply);
                enet_packet_destroy(ev.packet);
            }
            for (size_t i = 0; i < host_->peerCount; ++i)
                if (host_->peers[i].state == ENET_PEER_STATE_CONNECTED) host_->peers[i].windowSize = kEnetWindow;
        }
    }
    Server *srv_ = nullptr;
    ENetHost *host_ = nullptr;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thr_;
};

} // namespace bench
