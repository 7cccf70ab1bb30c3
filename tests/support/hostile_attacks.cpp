#include "tests/support/hostile_attacks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "arq/arq.h"

namespace hostile {
namespace {

int32_t ignore_recv(const uint8_t *, int32_t, zep_arq_cb_info_t *, void *) { return 0; }
int32_t ignore_event(uint16_t, zep_arq_cb_info_t *, void *) { return 0; }

void put_le32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

bool send_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

} // namespace

bool recv_all(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

int tcp_connect_from(uint32_t src, uint16_t port) {
    if ((src >> 24) != 127) return -1;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(src);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (bind(s, (sockaddr *)&from, sizeof from) != 0 || connect(s, (sockaddr *)&to, sizeof to) != 0) {
        close(s);
        return -1;
    }
    return s;
}

bool tcp_hello(int fd, uint32_t key) {
    // type 1, length 12, "ARQT", version 1, three zero bytes, key.
    uint8_t hello[17] = {1, 0, 0, 0, 12, 'A', 'R', 'Q', 'T', 1, 0, 0, 0};
    put_be32(hello + 13, key);
    if (!send_all(fd, hello, sizeof hello)) return false;
    uint8_t welcome[13];
    return recv_all(fd, welcome, sizeof welcome) && welcome[0] == 2;
}

size_t tcp_declare_frame(int fd, uint32_t len) {
    uint8_t hdr[5] = {4};
    put_be32(hdr + 1, len);
    if (!send_all(fd, hdr, sizeof hdr)) return 0;
    static uint8_t chunk[256 * 1024];
    size_t sent = 0, left = len - 1;
    while (left > 0) {
        size_t n = left < sizeof chunk ? left : sizeof chunk;
        ssize_t w = send(fd, chunk, n, MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += (size_t)w;
        left -= (size_t)w;
    }
    return sent;
}

void Held::close_all() {
    for (int fd : fds) close(fd);
    fds.clear();
}

size_t never_hello(Held &h, uint32_t src, uint16_t port, size_t count) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        int s = tcp_connect_from(src, port);
        if (s < 0) continue;
        h.fds.push_back(s);
        ++n;
    }
    return n;
}

size_t hello_then_silent(Held &h, uint32_t src, uint16_t port, size_t count, uint32_t key0) {
    size_t n = 0;
    for (size_t i = 0; i < count; ++i) {
        int s = tcp_connect_from(src, port);
        if (s < 0) continue;
        h.fds.push_back(s);
        if (tcp_hello(s, key0 + (uint32_t)i)) ++n;
    }
    return n;
}

std::vector<uint8_t> link_msg(uint32_t cmd, uint32_t sid, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> m(32 + payload.size());
    const uint8_t magic[4] = {0xAB, 0xBC, 0xCD, 0xDE};
    std::memcpy(m.data(), magic, 4);
    put_le32(&m[4], cmd);
    m[11] = 1;
    put_le32(&m[16], sid);
    put_le32(&m[28], (uint32_t)payload.size());
    if (!payload.empty()) std::memcpy(m.data() + 32, payload.data(), payload.size());
    return m;
}

OneConn::OneConn(uint16_t port, uint32_t proto, uint32_t key) : key_(key) {
    arq_ = arq_create(ARQ_MODE_CLIENT, 0, ignore_recv, ignore_event, nullptr);
    if (!arq_) return;
    zep_arq_addr_t addr{};
    addr.version = ARQ_ADDR_IPV4;
    addr.address.ipv4 = kGoodSource;
    ok_ = arq_add_conn(arq_, key_, addr, port, proto) == 0;
}

OneConn::~OneConn() { leave(); }

void OneConn::leave() {
    if (arq_) arq_release(arq_);
    arq_ = nullptr;
    ok_ = false;
}

bool OneConn::send(const void *data, uint32_t len) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ok_) {
        int32_t r = arq_send(arq_, key_, data, len, 1);
        if (r == (int32_t)len) return true;
        if (r != ARQ_ERR_QUEUE_FULL || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

size_t OneConn::hole_punch_flood(size_t n, uint32_t sid0) {
    constexpr uint32_t kHolePunch = 11;
    size_t sent = 0;
    for (size_t i = 0; i < n; ++i) {
        std::vector<uint8_t> src(4);
        put_le32(src.data(), 0x7000 + (uint32_t)i); // the sender's key, as a passive link records it
        std::vector<uint8_t> m = link_msg(kHolePunch, sid0 + (uint32_t)i, src);
        if (!send(m.data(), (uint32_t)m.size())) break;
        ++sent;
    }
    return sent;
}

size_t rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    return 0;
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t rp = all.rfind(')');
    if (rp == std::string::npos) return 0;
    // Fields after the name: state is 3rd; utime and stime are the 14th and 15th.
    unsigned long long ut = 0, st = 0;
    const char *p = all.c_str() + rp + 2;
    for (int field = 3; field < 14 && *p; ++p)
        if (*p == ' ') ++field;
    if (std::sscanf(p, "%llu %llu", &ut, &st) != 2) return 0;
    return (double)(ut + st) / (double)sysconf(_SC_CLK_TCK);
}

} // namespace hostile
