// Helpers of the discovery tests: waits with deadlines, a loopback UDP
// socket, and a search module built by hand (no sockets unless a test adds
// them) over a context that holds only what the module reads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testkit.h"
#include "zep/discovery/zep_search.h"
#include "zep/util/zep_map.h"

namespace disc {

inline int64_t ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket bound to 127.0.0.1 and the given port (0: an ephemeral
// one); port() is 0 when the bind failed.
class Udp {
  public:
    explicit Udp(uint16_t port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = loopback(port);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
    }
    ~Udp() { close(fd_); }
    Udp(const Udp &) = delete;
    Udp &operator=(const Udp &) = delete;
    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    void send_to(uint16_t port, const std::string &data) const {
        sockaddr_in a = loopback(port);
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    void send_to(const sockaddr_in &a, const std::string &data) const {
        sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    }
    // One datagram within ms, or false.
    bool recv(std::string *out, sockaddr_in *from, int ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char buf[4096];
        socklen_t l = sizeof *from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(from), &l);
        if (n < 0) return false;
        out->assign(buf, static_cast<size_t>(n));
        return true;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// A client-side module with its found table and nothing else.
struct HandModule {
    zep_link_core_t *core;
    zep_peer_info_t info{};
    zep_search_t *s;
    HandModule() {
        core = static_cast<zep_link_core_t *>(calloc(1, sizeof(zep_link_core_t)));
        pthread_mutex_init(&core->peer_info_lock, nullptr);
        s = static_cast<zep_search_t *>(calloc(1, sizeof(zep_search_t)));
        s->core = core;
        s->peer_info = &info;
        s->hold = 1;
        pthread_mutex_init(&s->lock, nullptr);
        pthread_mutex_init(&s->report_ctl, nullptr);
        s->found = zep_map_create("Search", "uid", s->found_items, ZEP_SEARCH_FOUND_MAX, sizeof(zep_search_item_t));
    }
    ~HandModule() {
        zep_search_t *p = s;
        link_search_deinit(&p);
        pthread_mutex_destroy(&core->peer_info_lock);
        free(core);
    }
    HandModule(const HandModule &) = delete;
    HandModule &operator=(const HandModule &) = delete;
    // Hands the module a datagram as the broadcast client would.
    ssize_t answer(const std::string &text, uint32_t from_host = 0xC0A80114u /* 192.168.1.20 */) {
        char buf[ZEP_BROADCAST_RECV_MAX + 1] = {0};
        size_t n = text.size() < ZEP_BROADCAST_RECV_MAX ? text.size() : ZEP_BROADCAST_RECV_MAX;
        memcpy(buf, text.data(), n);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_port = htons(9015);
        from.sin_addr.s_addr = htonl(from_host);
        return search_on_res(buf, static_cast<ssize_t>(n), &from, s);
    }
    int count() { return zep_map_count(s->found); }
};

inline uint32_t ipv4_of(const zep_addr_t &a) {
    uint32_t v;
    memcpy(&v, a.addr, sizeof v);
    return v;
}

inline std::string json_answer(const std::string &sn, const std::string &ip, const std::string &uport,
                               const std::string &tport) {
    std::string s = "{\"version\": \"1.0\",\"method\": \"search\",\"sn\": \"" + sn + "\",\"uid\": \"\"";
    s += ",\"ip\" : \"" + ip + "\"";
    if (!uport.empty()) s += ",\"udpport\" : " + uport;
    if (!tport.empty()) s += ",\"tcpport\" : " + tport;
    return s + ",\"ticket\": 7}";
}

// Datagrams nested far past what a 64 KiB stack holds if a parser recursed
// into them: 1000 arrays, 1000 objects, and arrays filling the largest
// datagram there is (a 100 000-deep text does not fit in one).
inline std::vector<std::string> deep_datagrams() {
    std::string objects;
    for (int i = 0; i < 1000; i++) objects += "{\"a\":";
    return {std::string(1000, '['), objects, std::string(65507, '[')};
}

} // namespace disc
