// A peer in another process that dies or stops answering: its loss is
// reported with the documented event, within the connection's time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "arq/arq_test_util.h"

using namespace arqtest;

namespace {

// The helper process, killed and reaped by pid on destruction.
class PeerProcess {
 public:
  PeerProcess(uint32_t proto, uint16_t port, uint32_t key) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      std::string p = std::to_string(port), k = std::to_string(key);
      execl(ARQ_PEER_HELPER, ARQ_PEER_HELPER, proto_name(proto), p.c_str(), k.c_str(), (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // Waits for the helper's "connected" line.
  bool wait_connected(int ms) {
    std::string got;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.find("connected") == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, (int)left.count()) <= 0) continue;
      char buf[64];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      got.append(buf, (size_t)n);
    }
    return true;
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

struct LossCase {
  const char *name;
  uint32_t proto;
  int sig;
  uint16_t evt;
};

void PrintTo(const LossCase &c, std::ostream *os) { *os << c.name; }

class ArqPeerLoss : public ::testing::TestWithParam<LossCase> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ArqPeerLoss,
    ::testing::Values(LossCase{"udp_killed_times_out", ARQ_PROTO_UDP, SIGKILL, ARQ_EVT_TIMEOUT},
                      LossCase{"tcp_killed_is_reset", ARQ_PROTO_TCP, SIGKILL, ARQ_EVT_RESET},
                      LossCase{"tcp_stopped_times_out", ARQ_PROTO_TCP, SIGSTOP, ARQ_EVT_TIMEOUT}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_P(ArqPeerLoss, LossEventWithinTimeout) {
  const LossCase &lc = GetParam();
  const uint32_t timeout_ms = 1500;
  Node server(ARQ_MODE_SERVER);
  ASSERT_TRUE(server.a);
  ASSERT_EQ(arq_set_conn_timeout(server.a, timeout_ms), 0);
  PeerProcess peer(lc.proto, server.port(lc.proto), 4242);
  ASSERT_TRUE(peer.wait_connected(5000));
  ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, 4242, 3000));
  // The peer is alive: an echo comes back.
  ASSERT_EQ(server.send(4242, make_msg(1, 1, 3000)), 3000);
  ASSERT_TRUE(server.rec.wait_msgs(1, 3000));
  // Quiet for longer than the time-out: keepalives hold the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms + 300));
  EXPECT_TRUE(server.rec.events().size() == 1) << "lost while the peer was alive";
  auto t0 = std::chrono::steady_clock::now();
  peer.signal(lc.sig);
  Evt e;
  ASSERT_TRUE(server.rec.wait_event(lc.evt, 4242, (int)timeout_ms + 2000, &e));
  auto took = std::chrono::steady_clock::now() - t0;
  // The loss is due once the time-out has passed in silence; the margin
  // covers the service loop's tick and a loaded sanitizer run.
  EXPECT_LT(took, std::chrono::milliseconds(timeout_ms + 1000));
  EXPECT_EQ(e.info.proto, lc.proto);
  EXPECT_EQ(server.send(4242, make_msg(1, 2, 10)), ARQ_ERR_NOCONN);
  auto ev = server.rec.events();
  EXPECT_EQ(ev.size(), 2u);  // accepted, then exactly one loss
}

}  // namespace
