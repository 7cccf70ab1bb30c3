// Both transports on loopback: delivery, keys, priority, bounded queues,
// closing from callbacks and the release guarantee.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "tests/arq/arq_test_util.h"
#include "tests/support/testkit.h"

using namespace arqtest;

class ArqTransport : public ::testing::TestWithParam<uint32_t> {
  protected:
    uint32_t proto() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Both, ArqTransport, ::testing::Values(ARQ_PROTO_UDP, ARQ_PROTO_TCP),
                         [](const auto &i) { return std::string(proto_name(i.param)); });

// Several clients and keys on one server; every size from 1 byte to 4 MiB
// arrives whole, in order and once, in both directions; the accept event
// names the key and the peer.
TEST_P(ArqTransport, ManyKeysBothDirectionsAllSizes) {
    Node server(ARQ_MODE_SERVER);
    Node c1(ARQ_MODE_CLIENT), c2(ARQ_MODE_CLIENT);
    ASSERT_TRUE(server.a && c1.a && c2.a);
    ASSERT_EQ(c1.connect(server, 101, proto()), 0);
    ASSERT_EQ(c1.connect(server, 102, proto()), 0);
    ASSERT_EQ(c2.connect(server, 201, proto()), 0);
    for (uint32_t k : {101u, 102u, 201u}) {
        Evt e;
        ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, k, 3000, &e)) << k;
        EXPECT_EQ(e.info.proto, proto());
        EXPECT_EQ(e.info.addr.version, ARQ_ADDR_IPV4);
        EXPECT_EQ(e.info.addr.address.ipv4, INADDR_LOOPBACK);
        EXPECT_NE(e.info.port, 0);
    }
    const std::vector<size_t> sizes = {1, 7, 8, 1399, 1400, 1401, 4096, 65535, 65536, 262144, 1 << 20, 4 << 20};
    for (uint32_t seq = 0; seq < sizes.size(); ++seq) {
        ASSERT_EQ(c1.send(101, make_msg(101, seq, sizes[seq])), (int32_t)sizes[seq]);
        ASSERT_EQ(c1.send(102, make_msg(102, seq, sizes[seq])), (int32_t)sizes[seq]);
        ASSERT_EQ(c2.send(201, make_msg(201, seq, sizes[seq])), (int32_t)sizes[seq]);
        ASSERT_EQ(server.send(101, make_msg(1101, seq, sizes[seq])), (int32_t)sizes[seq]);
    }
    ASSERT_TRUE(server.rec.wait_msgs(3 * sizes.size(), 20000));
    ASSERT_TRUE(c1.rec.wait_msgs(sizes.size(), 20000));
    std::map<uint32_t, uint32_t> next;
    for (const Msg &m : server.rec.msgs()) {
        uint32_t stream = 0, seq = 0;
        if (m.data.size() < 8) { // the 1- and 7-byte messages come first
            EXPECT_EQ(m.data.size(), sizes[next[m.key]]);
            EXPECT_EQ(m.data, make_msg(m.key, next[m.key], m.data.size()));
            ++next[m.key];
            continue;
        }
        ASSERT_TRUE(check_msg(m.data, &stream, &seq)) << "corrupt message on key " << m.key;
        EXPECT_EQ(stream, m.key);
        EXPECT_EQ(seq, next[m.key]++);
        EXPECT_EQ(m.data.size(), sizes[seq]);
    }
    for (uint32_t k : {101u, 102u, 201u}) EXPECT_EQ(next[k], sizes.size()) << k;
    auto back = c1.rec.msgs();
    ASSERT_EQ(back.size(), sizes.size());
    for (uint32_t i = 2; i < back.size(); ++i) {
        uint32_t stream = 0, seq = 0;
        ASSERT_TRUE(check_msg(back[i].data, &stream, &seq));
        EXPECT_EQ(stream, 1101u);
        EXPECT_EQ(seq, i);
        EXPECT_EQ(back[i].key, 101u);
    }
    EXPECT_TRUE(c2.rec.msgs().empty());
}

// A second connection with a key already in use is refused with -3 and the
// first connection carries on untouched.
TEST_P(ArqTransport, DuplicateKeyRefusedFirstUntouched) {
    Node server(ARQ_MODE_SERVER);
    Node c1(ARQ_MODE_CLIENT), c2(ARQ_MODE_CLIENT);
    ASSERT_EQ(c1.connect(server, 7, proto()), 0);
    EXPECT_EQ(c2.connect(server, 7, proto()), ARQ_ERR_REFUSED);
    EXPECT_EQ(c1.connect(server, 7, proto()), ARQ_ERR_KEY_IN_USE); // local table
    ASSERT_EQ(c1.send(7, make_msg(7, 0, 100)), 100);
    ASSERT_EQ(server.send(7, make_msg(8, 0, 100)), 100);
    ASSERT_TRUE(server.rec.wait_msgs(1, 3000));
    ASSERT_TRUE(c1.rec.wait_msgs(1, 3000));
    EXPECT_EQ(c2.send(7, make_msg(7, 1, 10)), ARQ_ERR_NOCONN);
    for (const Evt &e : server.rec.events()) EXPECT_EQ(e.type, ARQ_EVT_ACCEPTED);
    EXPECT_TRUE(c1.rec.events().empty());
}

// A priority message overtakes ordinary traffic queued before it.
TEST_P(ArqTransport, PriorityOvertakesQueuedTraffic) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate); // the server's first callback waits here
    std::atomic<bool> first{true};
    server.rec.keep_data = false;
    server.rec.on_msg = [&](const uint8_t *, int32_t, zep_arq_cb_info_t *) {
        if (first.exchange(false)) std::lock_guard<std::mutex> g(gate);
    };
    ASSERT_EQ(client.connect(server, 5, proto()), 0);
    const size_t n = 96, len = 64 * 1024; // 6 MiB: more than ENet or the kernel hold
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(client.send(5, make_msg(5, i, len)), (int32_t)len);
    std::vector<uint8_t> prio = make_msg(5, 999999, 100);
    ASSERT_EQ(client.send(5, prio, true), 100);
    hold.unlock();
    ASSERT_TRUE(server.rec.wait_msgs(n + 1, 20000));
    auto got = server.rec.msgs();
    size_t at = 0;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].data.size() >= 8 && std::memcmp(got[i].data.data() + 4, prio.data() + 4, 4) == 0) at = i;
    EXPECT_GT(at, 0u);
    EXPECT_LT(at, n - 10) << "priority message arrived at " << at << " of " << n + 1;
}

// A full queue answers ARQ_ERR_QUEUE_FULL; everything taken before arrives.
TEST_P(ArqTransport, FullQueueIsReportedNotDropped) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<bool> first{true};
    server.rec.keep_data = false;
    server.rec.on_msg = [&](const uint8_t *, int32_t, zep_arq_cb_info_t *) {
        if (first.exchange(false)) std::lock_guard<std::mutex> g(gate);
    };
    ASSERT_EQ(client.connect(server, 9, proto()), 0);
    const size_t len = 256 * 1024;
    size_t taken = 0;
    int32_t r = 0;
    for (int i = 0; i < 400 && (r = client.send(9, make_msg(9, taken, len))) > 0; ++i) ++taken;
    EXPECT_EQ(r, ARQ_ERR_QUEUE_FULL);
    EXPECT_GE(taken * len, (size_t)ARQ_SEND_QUEUE_LIMIT);
    // Priority has a queue of its own and still goes.
    EXPECT_EQ(client.send(9, make_msg(9, 77777, 64), true), 64);
    hold.unlock();
    ASSERT_TRUE(server.rec.wait_msgs(taken + 1, 30000));
    EXPECT_EQ(server.rec.msg_count(), taken + 1);
}

// Answers sent from inside the receive callback while four threads send on
// two connections at once: every stream complete and in order.
TEST_P(ArqTransport, ConcurrentSendersAndEchoFromCallback) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    server.rec.keep_data = false;
    std::atomic<int> echo_fail{0};
    server.rec.on_msg = [&](const uint8_t *d, int32_t len, zep_arq_cb_info_t *info) {
        if (arq_send(server.a, info->key, d, (uint32_t)len, 1) != len) echo_fail++;
    };
    ASSERT_EQ(client.connect(server, 11, proto()), 0);
    ASSERT_EQ(client.connect(server, 12, proto()), 0);
    const uint32_t per_thread = 300;
    std::vector<std::thread> ts;
    for (uint32_t t = 0; t < 4; ++t)
        ts.emplace_back([&, t] {
            uint32_t key = t % 2 ? 12 : 11;
            for (uint32_t i = 0; i < per_thread; ++i) {
                auto m = make_msg(t, i, 8 + (i * 977) % 20000);
                while (client.send(key, m) == ARQ_ERR_QUEUE_FULL) std::this_thread::yield();
            }
        });
    for (auto &t : ts) t.join();
    ASSERT_TRUE(client.rec.wait_msgs(4 * per_thread, 30000));
    EXPECT_EQ(echo_fail.load(), 0);
    std::map<uint32_t, uint32_t> next;
    for (const Msg &m : client.rec.msgs()) {
        uint32_t stream = 0, seq = 0;
        ASSERT_TRUE(check_msg(m.data, &stream, &seq));
        EXPECT_EQ(m.key, stream % 2 ? 12u : 11u);
        EXPECT_EQ(seq, next[stream]++) << "stream " << stream;
    }
    EXPECT_EQ(client.rec.msg_count(), 4 * per_thread);
}

// arq_del_conn does not wait for a callback: the closing thread holds a lock
// that the running callback wants. The peer hears an orderly close, and what
// was sent before the close still arrives.
TEST_P(ArqTransport, DelConnNeverWaitsForCallbacks) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    std::mutex table; // stands for a caller's lock that callbacks take
    std::atomic<bool> in_cb{false};
    server.rec.on_msg = [&](const uint8_t *, int32_t, zep_arq_cb_info_t *) {
        in_cb = true;
        std::lock_guard<std::mutex> g(table);
    };
    ASSERT_EQ(client.connect(server, 21, proto()), 0);
    ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ACCEPTED, 21, 3000));
    {
        std::lock_guard<std::mutex> g(table);
        ASSERT_EQ(client.send(21, make_msg(21, 0, 64)), 64);
        ASSERT_TRUE(zep_test::wait_until([&] { return in_cb.load(); }, 3000));
        ASSERT_EQ(server.send(21, make_msg(22, 0, 5000)), 5000);
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(arq_del_conn(server.a, 21), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
        EXPECT_EQ(server.send(21, make_msg(22, 1, 10)), ARQ_ERR_NOCONN);
        EXPECT_EQ(arq_del_conn(server.a, 21), ARQ_ERR_NOCONN);
    }
    ASSERT_TRUE(client.rec.wait_event(ARQ_EVT_CLOSED, 21, 5000));
    ASSERT_EQ(client.rec.msg_count(), 1u);
    EXPECT_EQ(client.rec.msgs()[0].data, make_msg(22, 0, 5000));
    // The key is free again on both sides.
    ASSERT_EQ(client.connect(server, 21, proto()), 0);
}

// Closing from inside the receive callback and answering a callback from the
// peer's own thread work without deadlock.
TEST_P(ArqTransport, DelConnFromInsideCallback) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    server.rec.on_msg = [&](const uint8_t *, int32_t, zep_arq_cb_info_t *info) { arq_del_conn(server.a, info->key); };
    ASSERT_EQ(client.connect(server, 31, proto()), 0);
    for (uint32_t i = 0; i < 20; ++i) client.send(31, make_msg(31, i, 1000));
    ASSERT_TRUE(client.rec.wait_event(ARQ_EVT_CLOSED, 31, 5000));
    EXPECT_EQ(server.rec.msg_count(), 1u); // none after the close
}

// No callback runs once arq_release has returned, even under traffic, and the
// peer hears the close.
TEST_P(ArqTransport, NoCallbackAfterRelease) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    server.rec.keep_data = false;
    server.rec.on_msg = [&](const uint8_t *d, int32_t len, zep_arq_cb_info_t *info) {
        arq_send(server.a, info->key, d, (uint32_t)len, 1);
    };
    client.rec.keep_data = false;
    ASSERT_EQ(client.connect(server, 41, proto()), 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        for (uint32_t i = 0; !stop && i < 100000; ++i) {
            if (client.send(41, make_msg(41, i, 2000)) == ARQ_ERR_QUEUE_FULL)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_TRUE(client.rec.wait_msgs(50, 5000));
    server.release();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server.rec.after_release.load(), 0);
    stop = true;
    flood.join();
    // Closing a TCP socket with the flood still unread makes the kernel send a
    // reset, so the peer may hear the end as event 9 rather than 2; a release
    // that drops echoes still queued is a failure the peer hears as 13.
    bool heard = false;
    for (int i = 0; i < 100 && !heard; ++i) {
        for (const auto &e : client.rec.events())
            if (e.info.key == 41 && (e.type == ARQ_EVT_CLOSED || e.type == ARQ_EVT_TIMEOUT || e.type == ARQ_EVT_RESET ||
                                     e.type == ARQ_EVT_ABORTED))
                heard = true;
        if (!heard) client.rec.wait_event(0xFFFF, 41, 100);
    }
    EXPECT_TRUE(heard);
    client.release();
    EXPECT_EQ(client.rec.after_release.load(), 0);
}

// A connect to a port where nobody listens ends within a few seconds, not
// after the 60-s time-out given.
TEST_P(ArqTransport, ConnectToClosedPortIsBounded) {
    Node client(ARQ_MODE_CLIENT);
    uint16_t port;
    {
        Node gone(ARQ_MODE_SERVER);
        port = gone.port(proto());
    }
    auto t0 = std::chrono::steady_clock::now();
    int32_t r = arq_add_conn_v3(client.a, 51, loopback(), port, proto(), 60, nullptr);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r, ARQ_ERR_UNREACHABLE);
    EXPECT_LT(took, std::chrono::milliseconds(ARQ_CONNECT_DEADLINE_MS + 500));
    EXPECT_EQ(client.send(51, make_msg(51, 0, 10)), ARQ_ERR_NOCONN);
    EXPECT_EQ(arq_del_conn(client.a, 51), ARQ_ERR_NOCONN);
}

// arq_get_sockfd: the instance's UDP socket, or the connection's own TCP one.
TEST_P(ArqTransport, SockFdIsASocket) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    ASSERT_EQ(client.connect(server, 61, proto()), 0);
    ASSERT_EQ(client.connect(server, 62, proto()), 0);
    int f1 = arq_get_sockfd(client.a, 61), f2 = arq_get_sockfd(client.a, 62);
    ASSERT_GE(f1, 0);
    ASSERT_GE(f2, 0);
    int type = 0;
    socklen_t tl = sizeof type;
    ASSERT_EQ(getsockopt(f1, SOL_SOCKET, SO_TYPE, &type, &tl), 0);
    EXPECT_EQ(type, proto() == ARQ_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM);
    if (proto() == ARQ_PROTO_UDP)
        EXPECT_EQ(f1, f2);
    else
        EXPECT_NE(f1, f2);
    EXPECT_EQ(arq_get_sockfd(client.a, 63), ARQ_ERR_NOCONN);
}

// Junk from a stranger on the server's port (an oversized or garbled UDP
// datagram, a TCP client that sends no hello) harms nobody: the server
// drops it and its connections carry on.
TEST_P(ArqTransport, JunkFromStrangersIsDropped) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    ASSERT_EQ(client.connect(server, 71, proto()), 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(server.port(proto()));
    std::vector<uint8_t> junk(5000);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = (uint8_t)(i * 131 + 7);
    int s = socket(AF_INET, proto() == ARQ_PROTO_UDP ? SOCK_DGRAM : SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    if (proto() == ARQ_PROTO_UDP) {
        for (size_t len : {size_t(5000), size_t(4097), size_t(3), size_t(40), size_t(1400)})
            sendto(s, junk.data(), len, 0, (sockaddr *)&sa, sizeof sa);
    } else {
        ASSERT_EQ(connect(s, (sockaddr *)&sa, sizeof sa), 0);
        ASSERT_EQ(send(s, junk.data(), 64, MSG_NOSIGNAL), 64);
        timeval tv{3, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char b[16];
        EXPECT_LE(recv(s, b, sizeof b, 0), 0); // closed on us, nothing said
    }
    close(s);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(client.send(71, make_msg(71, i, 3000)), 3000);
    ASSERT_TRUE(server.rec.wait_msgs(5, 3000));
    EXPECT_EQ(server.rec.msg_count(), 5u);
    EXPECT_EQ(server.rec.events().size(), 1u); // just the accept
}

// Once a client's connect has returned, the server can send on the
// connection at once: the server counts it connected before its welcome
// leaves, not after.
TEST_P(ArqTransport, ServerCanSendAsSoonAsTheClientIsConnected) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    ASSERT_TRUE(server.a && client.a);
    for (uint32_t k = 1; k <= 200; ++k) {
        ASSERT_EQ(client.connect(server, k, proto()), 0) << k;
        ASSERT_EQ(server.send(k, make_msg(k, 0, 100)), 100) << k;
        ASSERT_TRUE(client.rec.wait_msgs(k, 5000)) << k;
        ASSERT_EQ(arq_del_conn(client.a, k), 0) << k;
    }
}

// More connections than an instance shows its transport at first, made at
// once from several threads and two clients, then half closed and replaced:
// every one connects, and each carries a message both ways.
TEST_P(ArqTransport, ManyConnectionsAtOnceAndTheirReplacements) {
    Node server(ARQ_MODE_SERVER);
    Node c1(ARQ_MODE_CLIENT), c2(ARQ_MODE_CLIENT);
    ASSERT_TRUE(server.a && c1.a && c2.a);
    constexpr uint32_t kPerThread = 12;
    auto connect_all = [&](uint32_t base) {
        std::vector<std::thread> ts;
        std::atomic<int> failed{0};
        for (uint32_t t = 0; t < 4; ++t)
            ts.emplace_back([&, t] {
                Node &c = t % 2 ? c2 : c1;
                for (uint32_t i = 0; i < kPerThread; ++i)
                    if (c.connect(server, base + t * kPerThread + i, proto()) != 0) failed.fetch_add(1);
            });
        for (auto &t : ts) t.join();
        return failed.load();
    };
    auto exchange = [&](uint32_t base, size_t already) {
        for (uint32_t k = base; k < base + 4 * kPerThread; ++k) {
            Node &c = (k - base) / kPerThread % 2 ? c2 : c1;
            ASSERT_EQ(c.send(k, make_msg(k, 0, 3000)), 3000) << k;
            ASSERT_EQ(server.send(k, make_msg(k, 1, 3000)), 3000) << k;
        }
        ASSERT_TRUE(server.rec.wait_msgs(already + 4 * kPerThread, 10000));
        ASSERT_TRUE(c1.rec.wait_msgs(already / 2 + 2 * kPerThread, 10000));
        ASSERT_TRUE(c2.rec.wait_msgs(already / 2 + 2 * kPerThread, 10000));
    };
    ASSERT_EQ(connect_all(1000), 0);
    exchange(1000, 0);
    for (uint32_t k = 1000; k < 1000 + 2 * kPerThread; ++k) {
        Node &c = (k - 1000) / kPerThread % 2 ? c2 : c1;
        EXPECT_EQ(arq_del_conn(c.a, k), 0) << k;
    }
    ASSERT_EQ(connect_all(2000), 0);
    exchange(2000, 4 * kPerThread);
    for (const Msg &m : server.rec.msgs()) {
        uint32_t stream = 0, seq = 0;
        ASSERT_TRUE(check_msg(m.data, &stream, &seq));
        EXPECT_EQ(stream, m.key);
    }
}

// A sender that keeps going while its peer's reader is stalled and then
// resumes: queued frames, frames cut short by a full socket and new ones
// written together with what is queued all arrive whole and in order, the
// priority ones included.
TEST_P(ArqTransport, SendingThroughAStallKeepsEveryFrameWholeAndInOrder) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    std::mutex gate;
    std::unique_lock<std::mutex> hold(gate);
    std::atomic<bool> first{true};
    server.rec.on_msg = [&](const uint8_t *, int32_t, zep_arq_cb_info_t *) {
        if (first.exchange(false)) std::lock_guard<std::mutex> g(gate);
    };
    ASSERT_EQ(client.connect(server, 13, proto()), 0);
    const uint32_t n = 1500;
    uint32_t prio = 0;
    bool stalled = true;
    for (uint32_t i = 0; i < n; ++i) {
        bool p = i % 97 == 50;
        size_t len = std::max<size_t>(8, 1 + (i * 7919) % (i % 5 ? 3000 : 150000));
        auto m = make_msg(p ? 2 : 1, p ? prio : i - prio, len);
        int32_t r;
        for (int t = 0; t < 20000 && (r = client.send(13, m, p)) == ARQ_ERR_QUEUE_FULL; ++t) {
            if (stalled) hold.unlock(); // everything is backed up: let the reader go
            stalled = false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_EQ(r, (int32_t)len) << i;
        prio += p;
    }
    EXPECT_FALSE(stalled) << "the queue never filled";
    if (stalled) hold.unlock();
    ASSERT_TRUE(server.rec.wait_msgs(n, 30000));
    uint32_t next[3] = {0, 0, 0};
    for (const Msg &m : server.rec.msgs()) {
        uint32_t stream = 0, seq = 0;
        ASSERT_TRUE(check_msg(m.data, &stream, &seq)) << "damaged message";
        ASSERT_TRUE(stream == 1 || stream == 2);
        EXPECT_EQ(seq, next[stream]++) << "stream " << stream;
    }
    EXPECT_EQ(next[1] + next[2], n);
    EXPECT_EQ(next[2], prio);
}

// An instance shows ENet only the peer slots it uses, yet all 1024 remain
// usable: a client holds 1024 UDP connections to one server at once, the
// next one finds no slot, and a freed slot serves again.
// A server whose 1024 UDP slots all carry connections in use tells the next
// peer at once that it has no room (rather than staying silent until the
// peer's connect deadline), and takes a peer again once a slot is free.
TEST(ArqUdpPeerTable, AFullServerRefusesTheNextPeerAtOnce) {
    Node server(ARQ_MODE_SERVER), first(ARQ_MODE_CLIENT), next(ARQ_MODE_CLIENT);
    ASSERT_TRUE(server.a && first.a && next.a);
    server.rec.keep_data = false;
    constexpr uint32_t kSlots = 1024;
    // Each carries a message, so that none counts as an unused one to drop.
    for (uint32_t k = 1; k <= kSlots; ++k) {
        ASSERT_EQ(first.connect(server, k, ARQ_PROTO_UDP), 0) << k;
        ASSERT_EQ(first.send(k, make_msg(k, 0, 16)), 16);
    }
    ASSERT_TRUE(server.rec.wait_msgs(kSlots, 10000));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(next.connect(server, kSlots + 1, ARQ_PROTO_UDP), ARQ_ERR_REFUSED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000))
        << "refused, not left to its deadline";
    ASSERT_EQ(arq_del_conn(first.a, 7), 0);
    int32_t r = ARQ_ERR_REFUSED;
    // The slot serves again once the close is acknowledged and its rest is over.
    for (int i = 0; i < 300 && (r = next.connect(server, kSlots + 2 + i, ARQ_PROTO_UDP)) == ARQ_ERR_REFUSED; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r, 0);
}

TEST(ArqUdpPeerTable, AllSlotsUsableAndTheNextOneRefused) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    ASSERT_TRUE(server.a && client.a);
    server.rec.keep_data = false;
    constexpr uint32_t kSlots = 1024;
    for (uint32_t k = 1; k <= kSlots; ++k) ASSERT_EQ(client.connect(server, k, ARQ_PROTO_UDP), 0) << k;
    EXPECT_EQ(client.connect(server, kSlots + 1, ARQ_PROTO_UDP), ARQ_ERR_NOMEM);
    ASSERT_EQ(client.send(kSlots, make_msg(kSlots, 0, 2000)), 2000);
    ASSERT_EQ(client.send(1, make_msg(1, 0, 2000)), 2000);
    ASSERT_TRUE(server.rec.wait_msgs(2, 5000));
    ASSERT_EQ(arq_del_conn(client.a, 7), 0);
    int32_t r = ARQ_ERR_NOMEM;
    // The slot is free once the close is acknowledged.
    for (int i = 0; i < 200 && (r = client.connect(server, kSlots + 1, ARQ_PROTO_UDP)) == ARQ_ERR_NOMEM; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(r, 0);
}
