// A peer in another process that dies or stops answering: its loss is
// reported with the documented event, within the connection's time-out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/arq/arq_test_util.h"

using namespace arqtest;

namespace {

// The helper process, killed and reaped by pid on destruction.
class PeerProcess {
  public:
    PeerProcess(uint32_t proto, uint16_t port, uint32_t key, int life_s = 60) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            std::string p = std::to_string(port), k = std::to_string(key), l = std::to_string(life_s);
            execl(ARQ_PEER_HELPER, ARQ_PEER_HELPER, proto_name(proto), p.c_str(), k.c_str(), l.c_str(),
                  (char *)nullptr);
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
    // A failed fork leaves no pid: kill(-1) would signal every process we may.
    void signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    // After a SIGKILL: once reaped, its socket is closed.
    void reap() {
        if (pid_ > 0 && waitpid(pid_, nullptr, 0) == pid_) pid_ = -1;
    }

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

INSTANTIATE_TEST_SUITE_P(Cases, ArqPeerLoss,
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
    EXPECT_EQ(ev.size(), 2u); // accepted, then exactly one loss
}

// A connection given a time-out of its own keeps it over the instance's:
// of two peers killed together, the one with the shorter time-out is lost
// first, each within its own.
TEST(ArqPeerLossUdp, OwnTimeOutOfOneConnection) {
    Node server(ARQ_MODE_SERVER);
    ASSERT_TRUE(server.a);
    ASSERT_EQ(arq_set_conn_timeout(server.a, 3000), 0);
    PeerProcess quick(ARQ_PROTO_UDP, server.port(ARQ_PROTO_UDP), 51);
    PeerProcess slow(ARQ_PROTO_UDP, server.port(ARQ_PROTO_UDP), 52);
    ASSERT_TRUE(quick.wait_connected(5000) && slow.wait_connected(5000));
    ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, 51, 3000));
    ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, 52, 3000));
    ASSERT_EQ(arq_set_conn_timeout_of(server.a, 51, 1000), 0);
    EXPECT_EQ(arq_set_conn_timeout_of(server.a, 99, 1000), ARQ_ERR_NOCONN);
    EXPECT_EQ(arq_set_conn_timeout_of(nullptr, 51, 1000), ARQ_ERR_INVAL);
    // A later instance-wide change leaves the connection's own alone.
    ASSERT_EQ(arq_set_conn_timeout(server.a, 4000), 0);
    auto t0 = std::chrono::steady_clock::now();
    quick.signal(SIGKILL);
    slow.signal(SIGKILL);
    ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_TIMEOUT, 51, 3000));
    auto quick_ms = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_TIMEOUT, 52, 7000));
    auto slow_ms = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(quick_ms, std::chrono::milliseconds(2000));
    EXPECT_GT(slow_ms, std::chrono::milliseconds(3000));
    EXPECT_LT(slow_ms, std::chrono::milliseconds(5000));
}

// A server goes on sending to a peer that died (its port is closed, so each
// datagram draws an ICMP error) and talks to a live peer beside it. The
// errors must not cost the live peer anything: a datagram of its own lost
// to one waits for ENet's retransmission, hundreds of ms on a fresh
// connection, where a round trip on loopback takes a few.
TEST(ArqPeerLossUdp, ADeadPeersErrorsDelayNoOtherPeer) {
    constexpr int kRounds = 20;
    // Before the server: its callbacks use this until the server is gone.
    struct Pairs {
        arq_t *a = nullptr;
        std::vector<std::chrono::steady_clock::duration> took;
        std::chrono::steady_clock::time_point sent;
        void send(uint32_t i) {
            const std::vector<uint8_t> to_dead = make_msg(21, i, 1000), to_live = make_msg(22, i, 16);
            arq_send(a, 21, to_dead.data(), (uint32_t)to_dead.size(), 1);
            sent = std::chrono::steady_clock::now();
            arq_send(a, 22, to_live.data(), (uint32_t)to_live.size(), 1);
        }
    } pairs;
    Node server(ARQ_MODE_SERVER);
    ASSERT_TRUE(server.a);
    pairs.a = server.a;
    const uint16_t port = server.port(ARQ_PROTO_UDP);
    // The dead peer first: ENet sends to its peers in slot order, so its
    // datagram comes just before the live peer's when both go in one pass.
    PeerProcess dead(ARQ_PROTO_UDP, port, 21), live(ARQ_PROTO_UDP, port, 22);
    ASSERT_TRUE(dead.wait_connected(5000));
    ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, 21, 3000));
    ASSERT_TRUE(live.wait_connected(5000));
    ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, 22, 3000));
    dead.signal(SIGKILL);
    dead.reap();
    // Each echo sends the next pair from the callback, so that both messages
    // enter ENet together and leave in the same pass.
    server.rec.on_msg = [&pairs](const uint8_t *, int32_t, zep_arq_cb_info_t *info) {
        if (info->key != 22) return;
        pairs.took.push_back(std::chrono::steady_clock::now() - pairs.sent);
        if (pairs.took.size() < (size_t)kRounds) pairs.send((uint32_t)pairs.took.size());
    };
    pairs.send(0);
    ASSERT_TRUE(server.rec.wait_msgs(kRounds, 15000)) << "the live peer did not echo every message";
    int slow = 0;
    for (auto t : pairs.took) slow += t > std::chrono::milliseconds(150);
    // A loaded sanitizer run may stall a few round trips; a lost datagram
    // delays nearly every one.
    EXPECT_LE(slow, 3) << slow << " of " << kRounds << " round trips took over 150 ms";
}

// With the default 60-s time-out ENet's own verdict would wait for a
// retransmission whose interval keeps doubling and come 20-40 s late. Dead
// UDP peers, killed or stopped, idle or being streamed to, are all reported
// within the time-out, and a live idle peer beside them is kept. One test
// holds every case so that the minute is waited once.
TEST(ArqPeerLossDefault, UdpDeadPeersReportedWithinSixtySeconds) {
    struct Case {
        const char *name;
        uint32_t key;
        int sig; // 0: stays alive
        bool stream;
    } cases[] = {
        {"idle_killed", 11, SIGKILL, false},  {"idle_stopped", 12, SIGSTOP, false},
        {"stream_killed", 13, SIGKILL, true}, {"stream_stopped", 14, SIGSTOP, true},
        {"idle_alive", 15, 0, false},
    };
    Node server(ARQ_MODE_SERVER);
    ASSERT_TRUE(server.a);
    server.rec.keep_data = false;
    const auto start = std::chrono::steady_clock::now();
    const uint16_t port = server.port(ARQ_PROTO_UDP);
    std::vector<std::unique_ptr<PeerProcess>> peers;
    for (const Case &c : cases) {
        peers.push_back(std::make_unique<PeerProcess>(ARQ_PROTO_UDP, port, c.key, 100));
        ASSERT_TRUE(peers.back()->wait_connected(5000)) << c.name;
        ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, c.key, 3000)) << c.name;
    }
    std::atomic<bool> streaming{true};
    std::thread streamer([&] {
        const std::vector<uint8_t> m = make_msg(1, 1, 1024);
        while (streaming.load()) {
            for (const Case &c : cases)
                if (c.stream) server.send(c.key, m);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the streams are under way
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < peers.size(); ++i)
        if (cases[i].sig) peers[i]->signal(cases[i].sig);
    for (const Case &c : cases) {
        if (!c.sig) continue;
        Evt e;
        auto left = std::chrono::seconds(64) - (std::chrono::steady_clock::now() - t0);
        bool lost = server.rec.wait_event(
            ARQ_EVT_TIMEOUT, c.key,
            (int)std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()), &e);
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        ASSERT_TRUE(lost) << c.name << " not reported within 64 s";
        // Due once 60 s have passed in silence; the margin covers the tick and
        // a loaded run. Well before that the peer may still have been heard.
        EXPECT_LT(took.count(), 61500) << c.name;
        EXPECT_GT(took.count(), 55000) << c.name;
    }
    streaming.store(false);
    streamer.join();
    for (const Evt &e : server.rec.events())
        EXPECT_FALSE(e.info.key == 15 && e.type != ARQ_EVT_ACCEPTED)
            << "the live peer was lost: event " << e.type << ", "
            << std::chrono::duration_cast<std::chrono::milliseconds>(e.at - start).count() << " ms after the start, "
            << std::chrono::duration_cast<std::chrono::milliseconds>(t0 - start).count() << " ms to connect";
    EXPECT_EQ(server.send(15, make_msg(1, 2, 10)), 10);
}

} // namespace
