// Faults found in review, one group per behaviour: liveness of a backed-up
// TCP sender, closes that race the accept, hostile TCP peers, what a peer
// hears after a lossy close, and queue accounting.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "arq/arq_test_util.h"

using namespace arqtest;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for any loss event of key; its type in *type.
bool wait_loss(Recorder &rec, uint32_t key, int ms, uint16_t *type = nullptr) {
  auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (const Evt &e : rec.events())
      if (e.info.key == key && e.type != ARQ_EVT_ACCEPTED) {
        if (type) *type = e.type;
        return true;
      }
    if (Clock::now() >= until) return false;
    rec.wait_event(0xFFFF, key, 5);  // never matches: a bounded nap woken by events
  }
}

// A TCP listener on loopback that the test drives by hand.
struct RawListener {
  int fd = -1;
  uint16_t port = 0;
  RawListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    if (fd < 0 || bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr *)&sa, &sl) != 0)
      return;
    port = ntohs(sa.sin_port);
  }
  ~RawListener() {
    if (fd >= 0) close(fd);
  }
};

bool read_n(int fd, uint8_t *p, size_t n) {
  while (n > 0) {
    ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// ---- TCP liveness while our side is backed up ------------------------------

// The server reads slowly (30 ms per 64-KiB message), so our PING waits
// behind megabytes of frames for longer than the 2-s time-out; the peer is
// alive and consuming, so the connection must hold.
TEST(ArqTcpLiveness, SlowReaderIsNotReportedDead) {
  Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
  server.rec.keep_data = false;
  server.rec.on_msg = [](const uint8_t *, int32_t, zep_arq_cb_info_t *) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  };
  ASSERT_EQ(client.connect(server, 81, ARQ_PROTO_TCP, 2), 0);
  const std::vector<uint8_t> m = make_msg(81, 0, 64 * 1024);
  auto until = Clock::now() + std::chrono::milliseconds(4000);
  size_t seen_at_half = 0;
  bool half = false;
  while (Clock::now() < until && client.rec.events().empty()) {
    int32_t r = client.send(81, m);
    if (r == ARQ_ERR_QUEUE_FULL) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    else ASSERT_EQ(r, (int32_t)m.size());
    if (!half && Clock::now() > until - std::chrono::milliseconds(2000)) {
      half = true;
      seen_at_half = server.rec.msg_count();
    }
  }
  for (const Evt &e : client.rec.events()) ADD_FAILURE() << "event " << e.type << " on a live peer";
  EXPECT_GT(server.rec.msg_count(), seen_at_half) << "the server stopped consuming";
  arq_del_conn(client.a, 81);
}

// A peer that takes the connection and then never reads again (as a stopped
// process does): its window stays shut, so it still times out.
TEST(ArqTcpLiveness, PeerThatStopsReadingTimesOut) {
  RawListener l;
  ASSERT_NE(l.port, 0);
  int peer = -1;
  std::thread srv([&] {
    peer = accept(l.fd, nullptr, nullptr);
    uint8_t hello[17];
    if (peer < 0 || !read_n(peer, hello, sizeof hello)) return;
    const uint8_t welcome[13] = {2, 0, 0, 0, 8, 'A', 'R', 'Q', 'T', 1, 0, 0, 0};
    (void)!send(peer, welcome, sizeof welcome, MSG_NOSIGNAL);
  });
  Node client(ARQ_MODE_CLIENT);
  int32_t r = arq_add_conn_v3(client.a, 82, loopback(), l.port, ARQ_PROTO_TCP, 2, nullptr);
  srv.join();
  ASSERT_EQ(r, 0);
  auto t0 = Clock::now();
  const std::vector<uint8_t> m = make_msg(82, 0, 64 * 1024);
  Evt e{};
  bool lost = false;
  while (!lost && Clock::now() - t0 < std::chrono::milliseconds(4500)) {
    if (client.send(82, m) < 0) lost = client.rec.wait_event(ARQ_EVT_TIMEOUT, 82, 20, &e);
  }
  EXPECT_TRUE(lost) << "a peer with a shut window was not reported";
  if (peer >= 0) close(peer);
}

// ---- arq_del_conn racing an incoming accept -------------------------------

class ArqAcceptRace : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Both, ArqAcceptRace, ::testing::Values(ARQ_PROTO_UDP, ARQ_PROTO_TCP),
                         [](const auto &i) { return std::string(proto_name(i.param)); });

// The server deletes the key over and over while a client connects under it.
// The client may fail to connect or hear the end soon, but never holds a
// connection on which the server silently drops everything.
TEST_P(ArqAcceptRace, DelConnDuringAcceptNeverLeavesAHalfConnection) {
  const uint32_t proto = GetParam(), key = 91;
  Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
  std::atomic<bool> stop{false};
  std::atomic<int> deleted{0};
  auto until = Clock::now() + std::chrono::milliseconds(3000);
  std::thread spinner([&] {  // bounded by the same clock, with margin for the last wait
    for (int i = 0; !stop && Clock::now() < until + std::chrono::milliseconds(2000); ++i) {
      if (arq_del_conn(server.a, key) == 0) deleted++;
      if (i % 16 == 0) std::this_thread::yield();
    }
  });
  int connected = 0, attempts = 0;
  for (; attempts < 300 && Clock::now() < until; ++attempts) {
    client.rec.clear();
    int32_t r = client.connect(server, key, proto);
    if (r != 0) {
      EXPECT_TRUE(r == ARQ_ERR_REFUSED || r == ARQ_ERR_TIMEOUT) << r;
      continue;
    }
    ++connected;
    if (!wait_loss(client.rec, key, 1500)) {
      ADD_FAILURE() << "attempt " << attempts << ": connected, but the server dropped it silently";
      break;
    }
  }
  stop = true;
  spinner.join();
  EXPECT_GT(deleted.load(), 0);
  RecordProperty("attempts", attempts);
  RecordProperty("connected", connected);
}

}  // namespace
