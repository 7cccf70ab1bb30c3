// Faults found in review, one group per behaviour: liveness of a backed-up
// TCP sender, closes that race the accept, hostile TCP peers, what a peer
// hears after a lossy close, and queue accounting.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <memory>
#include <thread>

#include <enet/enet.h>

#include "tests/arq/arq_test_util.h"
#include "tests/support/hostile_attacks.h"
#include "tests/support/testkit.h"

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
        rec.wait_event(0xFFFF, key, 5); // never matches: a bounded nap woken by events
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

int raw_tcp_connect(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (s >= 0 && connect(s, (sockaddr *)&sa, sizeof sa) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Whether the peer closes the socket (end of stream or reset) within ms.
bool closed_within(int s, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char b[64];
    ssize_t r = recv(s, b, sizeof b, 0);
    return r == 0 || (r < 0 && errno == ECONNRESET);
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
        if (r == ARQ_ERR_QUEUE_FULL)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        else
            ASSERT_EQ(r, (int32_t)m.size());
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
        if (peer < 0 || !hostile::recv_all(peer, hello, sizeof hello)) return;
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
    std::thread spinner([&] { // bounded by the same clock, with margin for the last wait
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

// ---- hostile TCP peers -------------------------------------------------

// Before its hello a peer gets no room: a DATA header declaring 16 MiB is
// refused on its 5 bytes, long before the 5-s hello deadline.
TEST(ArqTcpHostile, FrameOtherThanHelloClosesAtOnce) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    ASSERT_EQ(client.connect(server, 95, ARQ_PROTO_TCP), 0);
    struct Case {
        const char *what;
        uint8_t hdr[5];
    } cases[] = {
        {"16-MiB DATA", {4, 0x01, 0x00, 0x00, 0x00}},
        {"PING", {5, 0, 0, 0, 0}},
        {"HELLO with a long payload", {1, 0x00, 0x10, 0x00, 0x00}},
    };
    for (const Case &c : cases) {
        int s = raw_tcp_connect(server.port(ARQ_PROTO_TCP));
        ASSERT_GE(s, 0);
        ASSERT_EQ(send(s, c.hdr, sizeof c.hdr, MSG_NOSIGNAL), 5);
        auto t0 = Clock::now();
        EXPECT_TRUE(closed_within(s, 2000)) << c.what;
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(1000)) << c.what;
        close(s);
    }
    ASSERT_EQ(client.send(95, make_msg(95, 0, 100)), 100); // the keyed one is untouched
    ASSERT_TRUE(server.rec.wait_msgs(1, 3000));
    EXPECT_EQ(server.rec.events().size(), 1u);
}

// Silent peers that never say hello are bounded: of 100 from one address at
// most 16 stay open (the rest are closed at once, or make way for newer
// ones once they have had their chance); once they go, a client connects.
TEST(ArqTcpHostile, SilentPeersAreBounded) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    std::vector<int> silent;
    for (int i = 0; i < 100; ++i) {
        int s = raw_tcp_connect(server.port(ARQ_PROTO_TCP));
        ASSERT_GE(s, 0);
        silent.push_back(s);
    }
    auto open_count = [&] {
        size_t n = 0;
        for (int s : silent) {
            char b;
            ssize_t r = recv(s, &b, 1, MSG_DONTWAIT);
            n += r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return n;
    };
    auto until = Clock::now() + std::chrono::seconds(3);
    size_t held = open_count();
    while (held > 16 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        held = open_count();
    }
    EXPECT_LE(held, 16u) << "silent peers from one address held";
    for (int s : silent) close(s);
    bool ok = false;
    for (int i = 0; i < 40 && !ok; ++i) { // the server notices the closes on its next read
        ok = client.connect(server, 96, ARQ_PROTO_TCP) == 0;
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_TRUE(ok);
}

// Out of descriptors, a pending connection is turned away at once with "no
// room" (a descriptor held in reserve takes it), the application hears of
// it with the cause, the server does not spin on its listener, and a peer
// that comes once descriptors are free again is taken.
TEST(ArqTcpHostile, OutOfDescriptorsRefusesAtOnceWithoutSpinning) {
    Node server(ARQ_MODE_SERVER);
    int s = socket(AF_INET, SOCK_STREAM, 0); // made now: connect needs no new descriptor
    ASSERT_GE(s, 0);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int top = s;
    for (int fd = 0; fd < 4096; ++fd)
        if (fcntl(fd, F_GETFD) != -1) top = std::max(top, fd);
    rlimit low = old;
    low.rlim_cur = (rlim_t)top + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fill; // take every free number below the limit
    for (int fd; (fd = dup(s)) >= 0;) fill.push_back(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(server.port(ARQ_PROTO_TCP));
    int cr = connect(s, (sockaddr *)&sa, sizeof sa); // the kernel completes it for the backlog
    uint8_t hello[17] = {1, 0, 0, 0, 12, 'A', 'R', 'Q', 'T', 1, 0, 0, 0, 0, 0, 0x0c, 0x1d};
    ssize_t hs = send(s, hello, sizeof hello, MSG_NOSIGNAL);
    timeval tv{3, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t refuse[9] = {0};
    bool refused = hostile::recv_all(s, refuse, sizeof refuse);
    Evt why{};
    bool told = server.rec.wait_event(ARQ_EVT_REFUSED, 0, 3000, &why);
    rusage r0{}, r1{};
    getrusage(RUSAGE_SELF, &r0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    getrusage(RUSAGE_SELF, &r1);
    for (int fd : fill) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    close(s);
    ASSERT_EQ(cr, 0);
    ASSERT_EQ(hs, (ssize_t)sizeof hello);
    ASSERT_TRUE(refused) << "no answer while out of descriptors";
    EXPECT_EQ(refuse[0], 3) << "a refusal";
    EXPECT_EQ((uint32_t)refuse[5] << 24 | refuse[6] << 16 | refuse[7] << 8 | refuse[8], 4u) << "no room";
    ASSERT_TRUE(told);
    EXPECT_EQ(why.info.reserved, EMFILE);
    EXPECT_EQ(why.info.addr.address.ipv4, INADDR_LOOPBACK);
    EXPECT_FALSE(server.rec.wait_event(ARQ_EVT_ACCEPTED, 0, 0));
    auto us = [](const rusage &r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
    };
    EXPECT_LT(us(r1) - us(r0), 100000L) << "the server spun on its listener";
    Node client(ARQ_MODE_CLIENT);
    EXPECT_EQ(client.connect(server, 0x0c1e, ARQ_PROTO_TCP), 0) << "a peer after the shortage is taken";
}

// ---- what the peer hears after a close that dropped messages ---------------

// The receiver's callback holds its UDP thread, so nothing is acknowledged.
// A close whose linger runs out, or a release, drops what was still queued:
// the receiver must hear a failure (13), never "everything delivered" (2).
// A release right after the close waits for it no longer than its linger.
struct LossyClose {
    const char *name;
    bool del_conn; // arq_del_conn first
    bool release;  // arq_release (after arq_del_conn when both)
    int stall_ms;  // how long the receiver's first callback holds
};

void PrintTo(const LossyClose &c, std::ostream *os) { *os << c.name; }

class ArqLossyClose : public ::testing::TestWithParam<LossyClose> {};

INSTANTIATE_TEST_SUITE_P(Cases, ArqLossyClose,
                         ::testing::Values(LossyClose{"del_conn_past_linger", true, false, 2600},
                                           LossyClose{"release", false, true, 400},
                                           LossyClose{"del_conn_then_release_past_linger", true, true, 3000}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_P(ArqLossyClose, UdpPeerHearsAbortNotClose) {
    const LossyClose &lc = GetParam();
    Node receiver(ARQ_MODE_SERVER), sender(ARQ_MODE_CLIENT);
    std::atomic<bool> first{true};
    receiver.rec.keep_data = false;
    receiver.rec.on_msg = [&](const uint8_t *, int32_t, zep_arq_cb_info_t *) {
        if (first.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(lc.stall_ms));
    };
    ASSERT_EQ(sender.connect(receiver, 97, ARQ_PROTO_UDP), 0);
    ASSERT_EQ(sender.send(97, make_msg(97, 0, 10)), 10);
    ASSERT_TRUE(zep_test::wait_until([&] { return !first; }, 1000)) << "the receiver's first callback never ran";
    // 4 MiB behind a stalled receiver: more than ENet's window holds.
    for (uint32_t i = 1; i <= 64; ++i) ASSERT_EQ(sender.send(97, make_msg(97, i, 64 * 1024)), 64 * 1024);
    auto closed_at = Clock::now();
    if (lc.del_conn) { ASSERT_EQ(arq_del_conn(sender.a, 97), 0); }
    if (lc.release) sender.release();
    if (lc.del_conn && lc.release) {
        EXPECT_LT(Clock::now() - closed_at, std::chrono::milliseconds(2800)) << "the release outwaited the close's 2 s";
    }
    uint16_t type = 0;
    ASSERT_TRUE(wait_loss(receiver.rec, 97, lc.stall_ms + 3000, &type));
    EXPECT_EQ(type, ARQ_EVT_ABORTED);
    EXPECT_LT(receiver.rec.msg_count(), 65u);
}

// ---- queue bounds count messages, not just bytes ---------------------------

// 1-byte messages towards a stalled UDP receiver: each one is charged for what
// it costs, in our queue and inside ENet, so the queue is full after about
// (8 MiB + 1 MiB) / 65 of them, not after millions. (TCP hands them to the
// kernel, whose own accounting bounds them.)
TEST(ArqTinyMessages, UdpQueueFillsAfterBoundedCount) {
    Node receiver(ARQ_MODE_SERVER), sender(ARQ_MODE_CLIENT);
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<bool> first{true};
    receiver.rec.keep_data = false;
    receiver.rec.on_msg = [&](const uint8_t *, int32_t, zep_arq_cb_info_t *) {
        if (first.exchange(false)) std::lock_guard<std::mutex> g(gate);
    };
    ASSERT_EQ(sender.connect(receiver, 98, ARQ_PROTO_UDP), 0);
    ASSERT_EQ(sender.send(98, make_msg(98, 0, 1)), 1);
    ASSERT_TRUE(zep_test::wait_until([&] { return !first; }, 1000));
    const uint8_t one = 1;
    const int limit = 400000;
    int taken = 0;
    int32_t r = 0;
    while (taken < limit && (r = arq_send(sender.a, 98, &one, 1, 1)) == 1) ++taken;
    EXPECT_EQ(r, ARQ_ERR_QUEUE_FULL) << "took " << taken << " 1-byte messages";
    EXPECT_GT(taken, 100000); // and the bound is not smaller than it should be
    hold.unlock();
}

// ---- arq_del_conn racing the peer's close ----------------------------------

class ArqCloseRace : public ::testing::TestWithParam<uint32_t> {};

INSTANTIATE_TEST_SUITE_P(Both, ArqCloseRace, ::testing::Values(ARQ_PROTO_UDP, ARQ_PROTO_TCP),
                         [](const auto &i) { return std::string(proto_name(i.param)); });

// Both ends close at about the same moment, the client after a delay that
// sweeps across the arrival of the server's close. arq_del_conn answering 0
// means no event follows for that connection; -9 means its loss is reported,
// exactly once.
TEST_P(ArqCloseRace, DelConnResultAgreesWithLossEvent) {
    const uint32_t proto = GetParam();
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    std::vector<std::pair<uint32_t, int32_t>> results;
    auto until = Clock::now() + std::chrono::milliseconds(2000);
    for (uint32_t i = 0; i < 400 && Clock::now() < until; ++i) {
        const uint32_t key = 2000 + i;
        // Quick reconnects from one client port: a late close of an earlier
        // connection must not reach the new one.
        int32_t cr = client.connect(server, key, proto);
        ASSERT_EQ(cr, 0) << "connect " << i;
        ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, key, 3000));
        ASSERT_EQ(arq_del_conn(server.a, key), 0);
        auto t = Clock::now() + std::chrono::microseconds(10 * (i % 100));
        while (Clock::now() < t) {}
        int32_t r = arq_del_conn(client.a, key);
        ASSERT_TRUE(r == 0 || r == ARQ_ERR_NOCONN) << r;
        results.push_back({key, r});
    }
    // Losses still on their way arrive well within this.
    EXPECT_GT(results.size(), 50u);
    for (auto &kr : results) {
        if (kr.second == ARQ_ERR_NOCONN) { EXPECT_TRUE(wait_loss(client.rec, kr.first, 2000)) << kr.first; }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::map<uint32_t, int> losses;
    for (const Evt &e : client.rec.events()) losses[e.info.key]++;
    for (auto &kr : results)
        EXPECT_EQ(losses[kr.first], kr.second == 0 ? 0 : 1)
            << "key " << kr.first << ": arq_del_conn gave " << kr.second;
}

// The client closes while the server keeps sending to it from a thread of its
// own, and another client keeps the server's thread busy with messages: the
// server must hear the orderly close (2), not a failure of its sends (12)
// that the close made impossible. (ENet reports the close only after it has
// answered it; the other client's messages come in between.)
TEST_P(ArqCloseRace, PeersCloseIsHeardAsCloseWhileThisSideSends) {
    const uint32_t proto = GetParam();
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT), busy(ARQ_MODE_CLIENT);
    server.rec.keep_data = client.rec.keep_data = false;
    const std::vector<uint8_t> m = make_msg(1, 0, 1000);
    auto flood = [&m](Node &from, uint32_t key, std::atomic<bool> &stop) {
        for (int n = 0; n < 1000000 && !stop; ++n) {
            int32_t r = from.send(key, m);
            if (r == ARQ_ERR_NOCONN) break;
            if (r == ARQ_ERR_QUEUE_FULL) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    ASSERT_EQ(busy.connect(server, 2499, proto), 0);
    std::atomic<bool> stop_busy{false};
    std::thread busy_flood([&] { flood(busy, 2499, stop_busy); });
    for (uint32_t i = 0; i < 20; ++i) {
        const uint32_t key = 2500 + i;
        ASSERT_EQ(client.connect(server, key, proto), 0) << "round " << i;
        ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, key, 3000));
        std::atomic<bool> stop{false};
        std::thread sender([&] { flood(server, key, stop); });
        EXPECT_TRUE(client.rec.wait_msgs(client.rec.msg_count() + 20, 3000));
        EXPECT_EQ(arq_del_conn(client.a, key), 0);
        uint16_t type = 0;
        bool lost = wait_loss(server.rec, key, 5000, &type);
        stop = true;
        sender.join();
        EXPECT_TRUE(lost) << "round " << i;
        EXPECT_EQ(type, ARQ_EVT_CLOSED) << "round " << i;
        if (type != ARQ_EVT_CLOSED) break;
    }
    stop_busy = true;
    busy_flood.join();
}

// ---- sends racing arq_del_conn ---------------------------------------------

// A thread sends 256-KiB messages (long copies, a wide window for the race)
// while the connection is closed. Every send that answered its length was
// taken, so an orderly close (2) at the receiver comes after all of them.
TEST(ArqSendRace, UdpSendTakenBeforeCloseIsDelivered) {
    Node receiver(ARQ_MODE_SERVER), sender(ARQ_MODE_CLIENT);
    receiver.rec.keep_data = false;
    const std::vector<uint8_t> m = make_msg(99, 0, 256 * 1024);
    auto until = Clock::now() + std::chrono::milliseconds(2500);
    int rounds = 0;
    for (uint32_t i = 0; i < 40 && Clock::now() < until; ++i, ++rounds) {
        const uint32_t key = 3000 + i;
        ASSERT_EQ(sender.connect(receiver, key, ARQ_PROTO_UDP), 0) << "connect " << i;
        std::atomic<int> taken{0};
        std::thread t([&] {
            for (int n = 0; n < 100000; ++n) {
                int32_t r = sender.send(key, m);
                if (r == (int32_t)m.size())
                    taken++;
                else if (r == ARQ_ERR_QUEUE_FULL)
                    std::this_thread::yield();
                else
                    break;
            }
        });
        while (taken.load() < (int)(1 + i % 8)) std::this_thread::yield();
        ASSERT_EQ(arq_del_conn(sender.a, key), 0);
        t.join();
        uint16_t type = 0;
        ASSERT_TRUE(wait_loss(receiver.rec, key, 5000, &type)) << key;
        if (type != ARQ_EVT_CLOSED) continue; // the close gave up (loaded run): nothing promised
        size_t got = 0;
        for (const Msg &g : receiver.rec.msgs()) got += g.key == key;
        EXPECT_EQ(got, (size_t)taken.load()) << "key " << key;
    }
    EXPECT_GT(rounds, 5);
}

// ---- a close right after the last send, the peer still answering --------

// The receiver answers every message, as a device echoing a viewer does, so
// the closing side's thread is busy reading when the close comes; the closing
// side may also release its instance at once, the usual end of a program.
// Either way the receiver must get every message, in order, and then an
// orderly close (2): the close waits neither for the answers nor for the
// caller.
struct TailCase {
    const char *name;
    uint32_t proto;
    bool release; // arq_release right after arq_del_conn
    int rounds;
    uint32_t msgs; // per connection and round: a release must find some still queued
};

void PrintTo(const TailCase &c, std::ostream *os) { *os << c.name; }

class ArqCloseTail : public ::testing::TestWithParam<TailCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, ArqCloseTail,
                         ::testing::Values(TailCase{"udp_close", ARQ_PROTO_UDP, false, 10, 120},
                                           TailCase{"tcp_close", ARQ_PROTO_TCP, false, 150, 120},
                                           TailCase{"udp_close_release", ARQ_PROTO_UDP, true, 10, 40},
                                           TailCase{"tcp_close_release", ARQ_PROTO_TCP, true, 40, 40}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_P(ArqCloseTail, PeerGetsEveryMessageThenAnOrderlyClose) {
    const TailCase &tc = GetParam();
    // Several connections close at the same moment, from threads of their
    // own, while the answers to all of them come in.
    constexpr uint32_t kConns = 6;
    const uint32_t msgs = tc.msgs;
    auto size_of = [](uint32_t i) { return (size_t)(8 + (i * 7919u) % 20000u); };
    Node receiver(ARQ_MODE_SERVER);
    receiver.rec.keep_data = false; // the first 16 bytes: stream and sequence
    receiver.rec.on_msg = [&](const uint8_t *d, int32_t len, zep_arq_cb_info_t *info) {
        arq_send(receiver.a, info->key, d, (uint32_t)len, 1);
    };
    std::unique_ptr<Node> sender;
    // The rounds a normal build runs in about 3 s; a sanitizer build runs
    // fewer, as many as fit.
    auto until = Clock::now() + std::chrono::seconds(4);
    for (int round = 0; round < tc.rounds && Clock::now() < until; ++round) {
        const uint32_t key0 = 5000 + (uint32_t)round * kConns;
        if (!sender || tc.release) {
            sender = std::make_unique<Node>(ARQ_MODE_CLIENT);
            sender->rec.keep_data = false;
        }
        for (uint32_t k = key0; k < key0 + kConns; ++k)
            ASSERT_EQ(sender->connect(receiver, k, tc.proto), 0) << "round " << round;
        std::atomic<uint32_t> ready{0};
        std::vector<std::thread> closers;
        std::atomic<int> failures{0};
        for (uint32_t k = key0; k < key0 + kConns; ++k)
            closers.emplace_back([&, k] {
                for (uint32_t i = 0; i < msgs; ++i) {
                    std::vector<uint8_t> m = make_msg(k, i, size_of(i));
                    if (sender->send(k, m) != (int32_t)m.size()) failures++;
                }
                ready++;
                while (ready.load() < kConns) std::this_thread::yield();
                if (arq_del_conn(sender->a, k) != 0) failures++;
            });
        for (auto &t : closers) t.join();
        ASSERT_EQ(failures.load(), 0) << "round " << round;
        if (tc.release) sender->release();
        for (uint32_t k = key0; k < key0 + kConns; ++k) {
            uint16_t type = 0;
            ASSERT_TRUE(wait_loss(receiver.rec, k, 5000, &type)) << "round " << round;
            uint32_t got = 0;
            bool in_order = true;
            for (const Msg &m : receiver.rec.msgs()) {
                if (m.key != k) continue;
                uint32_t seq = 0;
                std::memcpy(&seq, m.data.data() + 4, 4);
                in_order = in_order && seq == got;
                ++got;
            }
            EXPECT_EQ(type, ARQ_EVT_CLOSED) << "round " << round << " key " << k;
            EXPECT_EQ(got, msgs) << "round " << round << " key " << k;
            EXPECT_TRUE(in_order) << "round " << round << " key " << k;
            if (type != ARQ_EVT_CLOSED || got != msgs) return;
        }
    }
}

// ---- a late packet of an ended UDP connection ---------------------------------
// A raw ENet peer connects, leaves, and connects again from the same socket.
// ENet would seat each newcomer in the lowest free slot, and its session
// number has two bits: within a few rounds a connection sits where the first
// one sat, under the same session, and a late close of the first one ends it.
// A slot that just ended rests, so the close finds nothing to end.

// Services the raw host h (ENet sends its acknowledgements only from a
// service) until done() holds, handing each message to on_msg; false after ms.
template <class F, class M = void (*)(const ENetPacket *)>
bool enet_serve_until(
    ENetHost *h, F &&done, int ms, M on_msg = [](const ENetPacket *) {}) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (Clock::now() >= until) return false;
        ENetEvent ev;
        if (enet_host_service(h, &ev, 2) > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) {
            on_msg(ev.packet);
            enet_packet_destroy(ev.packet);
        }
    }
    return true;
}

TEST(ArqUdpSlots, LateCloseOfAnEndedConnectionLeavesTheNextOneBe) {
    Node server(ARQ_MODE_SERVER);
    ASSERT_TRUE(server.a);
    ENetHost *h = enet_host_create(nullptr, 1, 1, 0, 0);
    ASSERT_NE(h, nullptr);
    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = server.port(ARQ_PROTO_UDP);
    ENetPeer *p = nullptr;
    auto accepted = [&](uint32_t key) {
        p = enet_host_connect(h, &to, 1, key);
        return p && enet_serve_until(
                        h, [&] { return server.rec.wait_event(ARQ_EVT_ACCEPTED, key, 0); }, 3000);
    };
    auto ended = [&](uint32_t key) {
        enet_peer_disconnect_now(p, 0);
        return enet_serve_until(
            h, [&] { return wait_loss(server.rec, key, 0); }, 3000);
    };
    // The first connection: where the server seated it, under which session.
    ASSERT_TRUE(accepted(500));
    const enet_uint16 first_slot = p->outgoingPeerID;
    const enet_uint8 first_session = p->outgoingSessionID;
    ASSERT_TRUE(ended(500));
    // Newcomers from the same socket until one is seated like the first; the
    // last one stays up.
    uint32_t key = 501;
    for (;; ++key) {
        ASSERT_TRUE(accepted(key)) << key;
        if ((p->outgoingPeerID == first_slot && p->outgoingSessionID == first_session) || key == 512) break;
        ASSERT_TRUE(ended(key)) << key;
    }
    // The first connection's close, late: peer id and session, DISCONNECT.
    uint8_t late[2 + sizeof(ENetProtocolDisconnect)] = {};
    enet_uint16 id = (enet_uint16)(first_slot | (first_session << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
    late[0] = (uint8_t)(id >> 8);
    late[1] = (uint8_t)id;
    late[2] = (uint8_t)((unsigned)ENET_PROTOCOL_COMMAND_DISCONNECT | (unsigned)ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED);
    late[3] = 0xFF; // channel: none
    ENetBuffer b{late, sizeof late};
    ASSERT_EQ(enet_socket_send(h->socket, &to, &b, 1), (int)sizeof late);
    EXPECT_FALSE(enet_serve_until(
        h, [&] { return wait_loss(server.rec, key, 0); }, 500))
        << "a late close of connection 500 ended connection " << key;
    // It still carries messages.
    ASSERT_EQ(server.send(key, make_msg(key, 0, 100)), 100);
    bool got = false;
    EXPECT_TRUE(enet_serve_until(
        h, [&] { return got; }, 3000, [&](const ENetPacket *pk) { got = got || pk->dataLength == 100; }));
    enet_peer_disconnect_now(p, 0);
    enet_host_destroy(h);
}
// ---- UDP messages that ENet refuses -------------------------------------------
// A raw ENet peer sends what no arq peer would: a message of 16 MiB + 1 byte
// (ENet, whose limit is 16 MiB, drops each of its fragments without a word)
// or a crafted command ENet refuses the same way. Unanswered, its sender
// repeats it and every later message waits behind it until the dead-peer
// time-out (a minute here). It must end the connection at once as a
// protocol error (11, the peer hears reason 5), after the messages that came
// before it. A message of exactly 16 MiB is carried as ever.
enum class Bad {
    kOversized,
    kFragmentPastItsMessage,
    kReliableOnAnotherChannel,
    kNone
};

struct RefusedCase {
    const char *name;
    Bad bad;
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class ArqUdpRefused : public ::testing::TestWithParam<RefusedCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, ArqUdpRefused,
                         ::testing::Values(RefusedCase{"message_of_16_MiB_and_a_byte", Bad::kOversized},
                                           RefusedCase{"fragment_past_its_message", Bad::kFragmentPastItsMessage},
                                           RefusedCase{"message_on_a_channel_not_opened",
                                                       Bad::kReliableOnAnotherChannel},
                                           RefusedCase{"message_of_16_MiB_is_carried", Bad::kNone}),
                         [](const auto &i) { return std::string(i.param.name); });

void put16(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}

// One datagram of peer p holding one command of `size` bytes plus `data`
// bytes of payload, built by fill (which writes the command's fields).
template <class F> void send_datagram(ENetHost *h, ENetPeer *p, size_t size, size_t data, F &&fill) {
    std::vector<uint8_t> d(2 + size + data, 0x5A);
    put16(d.data(), (uint32_t)p->outgoingPeerID | (uint32_t)p->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT);
    std::fill(d.begin() + 2, d.begin() + 2 + (ptrdiff_t)size, 0);
    fill(d.data() + 2);
    ENetBuffer b{d.data(), d.size()};
    ASSERT_EQ(enet_socket_send(h->socket, &p->address, &b, 1), (int)d.size());
}

TEST_P(ArqUdpRefused, EndsTheConnectionAtOnceAfterWhatCameFirst) {
    const RefusedCase &rc = GetParam();
    const uint32_t key = 700;
    Node server(ARQ_MODE_SERVER);
    ASSERT_TRUE(server.a);
    server.rec.keep_data = false;
    ENetHost *h = enet_host_create(nullptr, 1, 1, 0, 0);
    ASSERT_NE(h, nullptr);
    struct Destroy {
        ENetHost *h;
        ~Destroy() { enet_host_destroy(h); }
    } destroy{h};
    ENetAddress to{};
    enet_address_set_host(&to, "127.0.0.1");
    to.port = server.port(ARQ_PROTO_UDP);
    ENetPeer *p = enet_host_connect(h, &to, 1, key);
    ASSERT_NE(p, nullptr);
    uint32_t reason = 0; // of the server's disconnect
    bool ended = false;
    auto serve_until = [&](auto &&done, int ms) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (!done()) {
            if (Clock::now() >= until) return false;
            ENetEvent ev;
            if (enet_host_service(h, &ev, 2) <= 0) continue;
            if (ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
            if (ev.type == ENET_EVENT_TYPE_DISCONNECT) {
                ended = true;
                reason = ev.data;
            }
        }
        return true;
    };
    ASSERT_TRUE(serve_until([&] { return server.rec.wait_event(ARQ_EVT_ACCEPTED, key, 0); }, 3000));
    // Two messages first; they must arrive whatever follows.
    for (uint32_t i = 0; i < 2; ++i) {
        std::vector<uint8_t> m = make_msg(key, i, 100);
        ASSERT_EQ(enet_peer_send(p, 0, enet_packet_create(m.data(), m.size(), ENET_PACKET_FLAG_RELIABLE)), 0);
    }
    ASSERT_TRUE(serve_until([&] { return server.rec.msg_count() == 2; }, 3000));
    const uint32_t next = p->channels[0].outgoingReliableSequenceNumber + 1u;
    const uint8_t ack = ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    switch (rc.bad) {
    case Bad::kOversized:
    case Bad::kNone: {
        size_t len = rc.bad == Bad::kNone ? ARQ_MAX_MESSAGE : ARQ_MAX_MESSAGE + 1;
        ENetPacket *big = enet_packet_create(nullptr, len, ENET_PACKET_FLAG_RELIABLE);
        ASSERT_NE(big, nullptr);
        std::memset(big->data, 0x33, len);
        ASSERT_EQ(enet_peer_send(p, 0, big), 0);
        break;
    }
    case Bad::kFragmentPastItsMessage:
        // A fragment at offset 100 of a message of 100 bytes.
        send_datagram(h, p, sizeof(ENetProtocolSendFragment), 10, [&](uint8_t *c) {
            c[0] = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | ack;
            put16(c + offsetof(ENetProtocolCommandHeader, reliableSequenceNumber), next);
            put16(c + offsetof(ENetProtocolSendFragment, startSequenceNumber), next);
            put16(c + offsetof(ENetProtocolSendFragment, dataLength), 10);
            put32(c + offsetof(ENetProtocolSendFragment, fragmentCount), 2);
            put32(c + offsetof(ENetProtocolSendFragment, totalLength), 100);
            put32(c + offsetof(ENetProtocolSendFragment, fragmentOffset), 100);
        });
        break;
    case Bad::kReliableOnAnotherChannel:
        send_datagram(h, p, sizeof(ENetProtocolSendReliable), 10, [&](uint8_t *c) {
            c[0] = ENET_PROTOCOL_COMMAND_SEND_RELIABLE | ack;
            c[offsetof(ENetProtocolCommandHeader, channelID)] = 1;
            put16(c + offsetof(ENetProtocolCommandHeader, reliableSequenceNumber), next);
            put16(c + offsetof(ENetProtocolSendReliable, dataLength), 10);
        });
        break;
    }
    if (rc.bad == Bad::kNone) {
        ASSERT_TRUE(serve_until([&] { return server.rec.msg_count() == 3; }, 20000));
        EXPECT_EQ(server.rec.msgs()[2].data.size(), 16u); // its first bytes, as kept
        EXPECT_FALSE(wait_loss(server.rec, key, 0));
        EXPECT_FALSE(ended);
        return;
    }
    uint16_t type = 0;
    auto t0 = Clock::now();
    EXPECT_TRUE(serve_until([&] { return wait_loss(server.rec, key, 0, &type) && ended; }, 5000))
        << "the connection was not ended";
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(2000));
    EXPECT_EQ(type, ARQ_EVT_PROTOCOL);
    EXPECT_EQ(reason, 5u);
    EXPECT_EQ(server.rec.msg_count(), 2u);
}
} // namespace
