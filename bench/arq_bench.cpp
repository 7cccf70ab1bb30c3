// arq throughput and round trip on loopback, each beside its raw baseline
// measured in the same run: ENet used directly, and a blocking TCP socket
// with a 4-byte length prefix. Usage: arq_bench [MiB per throughput run]
#include <arpa/inet.h>
#include <enet/enet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "arq/arq.h"

namespace {

using Clock = std::chrono::steady_clock;
double secs(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

zep_arq_addr_t loopback() {
  zep_arq_addr_t a;
  std::memset(&a, 0, sizeof a);
  a.version = ARQ_ADDR_IPV4;
  a.address.ipv4 = INADDR_LOOPBACK;
  return a;
}

// ---- arq ------------------------------------------------------------------

struct ArqSide {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> msgs{0};
  arq_t *self = nullptr;
  bool echo = false;     // answer every message (round trip)
  uint64_t rounds = 0;   // the client side's target
  std::mutex mu;
  std::condition_variable cv;
};

int32_t arq_recv(const uint8_t *d, int32_t len, zep_arq_cb_info_t *info, void *u) {
  auto *s = static_cast<ArqSide *>(u);
  s->bytes.fetch_add((uint64_t)len);
  uint64_t n = s->msgs.fetch_add(1) + 1;
  if (s->echo || n < s->rounds) arq_send(s->self, info->key, d, (uint32_t)len, 1);
  if (s->rounds && n == s->rounds) {
    std::lock_guard<std::mutex> g(s->mu);
    s->cv.notify_all();
  }
  return 0;
}
int32_t arq_event(uint16_t, zep_arq_cb_info_t *, void *) { return 0; }

struct ArqPair {
  ArqSide srv, cli;
  bool ok = false;
  explicit ArqPair(uint32_t proto) {
    srv.self = arq_create(ARQ_MODE_SERVER, 0, arq_recv, arq_event, &srv);
    cli.self = arq_create(ARQ_MODE_CLIENT, 0, arq_recv, arq_event, &cli);
    ok = srv.self && cli.self &&
         arq_add_conn_v3(cli.self, 1, loopback(), arq_local_port(srv.self, proto), proto, 60, nullptr) == 0;
  }
  ~ArqPair() {
    arq_release(cli.self);
    arq_release(srv.self);
  }
};

double arq_throughput(uint32_t proto, size_t size, uint64_t total) {
  ArqPair p(proto);
  if (!p.ok) return -1;
  std::vector<uint8_t> buf(size, 0x5a);
  uint64_t n = total / size;
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    while (arq_send(p.cli.self, 1, buf.data(), (uint32_t)size, 1) == ARQ_ERR_QUEUE_FULL)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  while (p.srv.msgs.load() < n && secs(t0) < 60) std::this_thread::sleep_for(std::chrono::microseconds(100));
  return (double)(n * size) / secs(t0) / (1 << 20);
}

double arq_rtt_us(uint32_t proto, uint64_t rounds) {
  ArqPair p(proto);
  if (!p.ok) return -1;
  p.srv.echo = true;
  p.cli.rounds = rounds;  // the client's callback sends the next ping
  uint8_t ping[64] = {1};
  auto t0 = Clock::now();
  arq_send(p.cli.self, 1, ping, sizeof ping, 1);
  std::unique_lock<std::mutex> g(p.cli.mu);
  p.cli.cv.wait_for(g, std::chrono::seconds(30), [&] { return p.cli.msgs.load() >= rounds; });
  return secs(t0) * 1e6 / (double)rounds;
}

// ---- raw TCP --------------------------------------------------------------

bool read_all(int fd, uint8_t *p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

struct TcpPair {
  int srv = -1, cli = -1;
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    bind(l, (sockaddr *)&sa, sizeof sa);
    listen(l, 1);
    getsockname(l, (sockaddr *)&sa, &sl);
    cli = socket(AF_INET, SOCK_STREAM, 0);
    connect(cli, (sockaddr *)&sa, sizeof sa);
    srv = accept(l, nullptr, nullptr);
    close(l);
    int on = 1;
    setsockopt(cli, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(srv, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  ~TcpPair() {
    close(srv);
    close(cli);
  }
};

bool send_framed(int fd, const uint8_t *p, uint32_t len) {
  uint8_t hdr[4] = {(uint8_t)(len >> 24), (uint8_t)(len >> 16), (uint8_t)(len >> 8), (uint8_t)len};
  iovec iov[2] = {{hdr, 4}, {const_cast<uint8_t *>(p), len}};
  size_t want = 4 + len;
  ssize_t w = writev(fd, iov, 2);
  if (w == (ssize_t)want) return true;
  if (w < 0) return false;
  // Rare short write: finish the header, then the body.
  size_t done = (size_t)w;
  while (done < want) {
    const uint8_t *from = done < 4 ? hdr + done : p + (done - 4);
    size_t n = done < 4 ? 4 - done : want - done;
    ssize_t r = write(fd, from, n);
    if (r <= 0) return false;
    done += (size_t)r;
  }
  return true;
}

bool recv_framed(int fd, std::vector<uint8_t> &buf) {
  uint8_t hdr[4];
  if (!read_all(fd, hdr, 4)) return false;
  uint32_t len = (uint32_t)hdr[0] << 24 | (uint32_t)hdr[1] << 16 | (uint32_t)hdr[2] << 8 | hdr[3];
  buf.resize(len);
  return read_all(fd, buf.data(), len);
}

double tcp_throughput(size_t size, uint64_t total) {
  TcpPair p;
  uint64_t n = total / size;
  std::thread rx([&] {
    std::vector<uint8_t> buf;
    for (uint64_t i = 0; i < n; ++i)
      if (!recv_framed(p.srv, buf)) return;
  });
  std::vector<uint8_t> buf(size, 0x5a);
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) send_framed(p.cli, buf.data(), (uint32_t)size);
  rx.join();
  return (double)(n * size) / secs(t0) / (1 << 20);
}

double tcp_rtt_us(uint64_t rounds) {
  TcpPair p;
  std::thread echo([&] {
    std::vector<uint8_t> buf;
    for (uint64_t i = 0; i < rounds; ++i) {
      if (!recv_framed(p.srv, buf)) return;
      send_framed(p.srv, buf.data(), (uint32_t)buf.size());
    }
  });
  uint8_t ping[64] = {1};
  std::vector<uint8_t> buf;
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < rounds; ++i) {
    send_framed(p.cli, ping, sizeof ping);
    recv_framed(p.cli, buf);
  }
  double us = secs(t0) * 1e6 / (double)rounds;
  echo.join();
  return us;
}

// ---- raw ENet -------------------------------------------------------------

struct EnetPair {
  ENetHost *srv = nullptr, *cli = nullptr;
  ENetPeer *peer = nullptr;  // the client's peer of the server
  std::atomic<bool> run{true};
  std::atomic<uint64_t> got{0};
  bool echo = false;
  std::thread thr;
  bool ok = false;

  EnetPair() {
    ENetAddress a{};
    enet_address_set_host_ip(&a, "127.0.0.1");
    a.port = 0;
    srv = enet_host_create(&a, 4, 1, 0, 0);
    cli = enet_host_create(nullptr, 1, 1, 0, 0);
    if (!srv || !cli) return;
    ENetAddress to{};
    enet_address_set_host_ip(&to, "127.0.0.1");
    to.port = srv->address.port;
    peer = enet_host_connect(cli, &to, 1, 0);
    thr = std::thread([this] { serve(); });
    ENetEvent ev;
    auto t0 = Clock::now();
    while (!ok && secs(t0) < 5)
      if (enet_host_service(cli, &ev, 10) > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) ok = true;
  }
  void serve() {
    ENetEvent ev;
    while (run.load()) {
      while (enet_host_service(srv, &ev, 1) > 0) {
        if (ev.type != ENET_EVENT_TYPE_RECEIVE) continue;
        if (echo) {
          enet_peer_send(ev.peer, 0, enet_packet_create(ev.packet->data, ev.packet->dataLength,
                                                        ENET_PACKET_FLAG_RELIABLE));
          enet_host_flush(srv);
        }
        got.fetch_add(1);
        enet_packet_destroy(ev.packet);
      }
    }
  }
  ~EnetPair() {
    run = false;
    if (thr.joinable()) thr.join();
    if (cli) enet_host_destroy(cli);
    if (srv) enet_host_destroy(srv);
  }
};

double enet_throughput(size_t size, uint64_t total) {
  EnetPair p;
  if (!p.ok) return -1;
  uint64_t n = total / size;
  std::vector<uint8_t> buf(size, 0x5a);
  ENetEvent ev;
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    enet_peer_send(p.peer, 0, enet_packet_create(buf.data(), size, ENET_PACKET_FLAG_RELIABLE));
    while (enet_host_service(p.cli, &ev, 0) > 0) {
    }
  }
  while (p.got.load() < n && secs(t0) < 60) enet_host_service(p.cli, &ev, 1);
  return (double)(n * size) / secs(t0) / (1 << 20);
}

double enet_rtt_us(uint64_t rounds) {
  EnetPair p;
  if (!p.ok) return -1;
  p.echo = true;
  uint8_t ping[64] = {1};
  ENetEvent ev;
  auto t0 = Clock::now();
  for (uint64_t i = 0; i < rounds; ++i) {
    enet_peer_send(p.peer, 0, enet_packet_create(ping, sizeof ping, ENET_PACKET_FLAG_RELIABLE));
    enet_host_flush(p.cli);
    bool back = false;
    while (!back && secs(t0) < 30) {
      if (enet_host_service(p.cli, &ev, 1) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
        enet_packet_destroy(ev.packet);
        back = true;
      }
    }
  }
  return secs(t0) * 1e6 / (double)rounds;
}

void row(const char *what, double arq, double raw, const char *unit, bool lower_better) {
  double ratio = raw > 0 ? arq / raw : 0;
  std::printf("%-26s arq %10.1f %-5s raw %10.1f %-5s ratio %.2f%s\n", what, arq, unit, raw, unit, ratio,
              lower_better ? " (lower is better)" : "");
}

}  // namespace

int main(int argc, char **argv) {
  uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64;
  uint64_t total = mib << 20;
  enet_initialize();
  std::printf("arq %s, %llu MiB per throughput run\n", arq_version(), (unsigned long long)mib);
  const size_t sizes[] = {1024, 16 * 1024, 64 * 1024, 256 * 1024};
  char what[64];
  // Best of three, the two sides taking turns, so that a busy machine
  // disturbs both alike. TCP moves 8 times the bytes: it is that much faster.
  for (uint32_t proto : {ARQ_PROTO_TCP, ARQ_PROTO_UDP}) {
    for (size_t s : sizes) {
      uint64_t t = (s == 1024 ? total / 4 : total) * (proto == ARQ_PROTO_TCP ? 8 : 1);
      double a = 0, r = 0;
      for (int i = 0; i < 3; ++i) {
        a = std::max(a, arq_throughput(proto, s, t));
        r = std::max(r, proto == ARQ_PROTO_TCP ? tcp_throughput(s, t) : enet_throughput(s, t));
      }
      std::snprintf(what, sizeof what, "%s throughput %zu KiB", proto == ARQ_PROTO_TCP ? "tcp" : "udp",
                    s / 1024);
      row(what, a, r, "MiB/s", false);
    }
  }
  uint64_t rounds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 5000;
  auto low = [](double a, double b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); };
  double at = -1, rt = -1, au = -1, ru = -1;
  for (int i = 0; i < 3; ++i) {
    at = low(at, arq_rtt_us(ARQ_PROTO_TCP, rounds));
    rt = low(rt, tcp_rtt_us(rounds));
    au = low(au, arq_rtt_us(ARQ_PROTO_UDP, rounds));
    ru = low(ru, enet_rtt_us(rounds));
  }
  row("tcp round trip 64 B", at, rt, "us", true);
  row("udp round trip 64 B", au, ru, "us", true);
  return 0;
}
