// The broadcast server and client on loopback, on ports other than the
// protocol's (the build's default destination is 127.0.0.1, so nothing is
// broadcast here).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "discovery_support.h"
#include "tests/support/hand_core.h"

namespace {

using disc::ms_since;
using disc::Udp;
using zep_test::wait_until;

struct Received {
    std::mutex mu;
    std::vector<std::string> data;
    std::vector<sockaddr_in> from;
    std::vector<bool> rest_zero; // buffer zero from the end of the datagram on
    std::atomic<int> count{0};
    std::atomic<int> sleep_ms{0};
    std::atomic<int> done{0};
};

ssize_t record(char *buf, ssize_t len, const sockaddr_in *from, void *user) {
    auto *r = static_cast<Received *>(user);
    bool zero = true;
    for (ssize_t i = len; i <= ZEP_BROADCAST_RECV_MAX; i++) zero = zero && buf[i] == 0;
    {
        std::lock_guard<std::mutex> g(r->mu);
        r->data.emplace_back(buf, static_cast<size_t>(len));
        r->from.push_back(*from);
        r->rest_zero.push_back(zero);
    }
    r->count++;
    if (int ms = r->sleep_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    r->done++;
    return 0;
}

// A server on a free loopback port; another helper may take the port in
// between, so a few are tried.
zep_broadcast_handle_t start_server(Received *r, uint16_t *port) {
    for (int attempt = 0; attempt < 5; attempt++) {
        uint16_t p;
        {
            Udp probe;
            p = probe.port();
        }
        zep_broadcast_handle_t h = zep_broadcast_server_init(p, record, r);
        if (h && wait_until([&] { return zep_broadcast_ready(h) != 0; }, 2000)) {
            *port = p;
            return h;
        }
        zep_broadcast_server_destroy(&h);
    }
    return nullptr;
}

TEST(Broadcast, ServerDeliversDatagramsAndAnswersFromItsPort) {
    zep_test::LogCapture log;
    Received r;
    uint16_t port = 0;
    zep_broadcast_handle_t h = start_server(&r, &port);
    ASSERT_NE(h, nullptr);
    // Ready comes as the socket is bound, the line just after it.
    EXPECT_TRUE(wait_until([&] { return log.has("INFO", "broadcast server Listen @ " + std::to_string(port)); }, 2000));

    Udp peer;
    std::string hundred(100, 'a');
    peer.send_to(port, hundred);
    ASSERT_TRUE(wait_until([&] { return r.count >= 1; }, 2000));
    {
        std::lock_guard<std::mutex> g(r.mu);
        EXPECT_EQ(r.data[0], hundred);
        EXPECT_TRUE(r.rest_zero[0]);
        EXPECT_EQ(ntohs(r.from[0].sin_port), peer.port());
        EXPECT_EQ(ntohl(r.from[0].sin_addr.s_addr), INADDR_LOOPBACK);
    }
    // 3000 bytes arrive cut to the buffer, still followed by a zero byte.
    peer.send_to(port, std::string(3000, 'b'));
    ASSERT_TRUE(wait_until([&] { return r.count >= 2; }, 2000));
    {
        std::lock_guard<std::mutex> g(r.mu);
        EXPECT_EQ(r.data[1].size(), size_t{ZEP_BROADCAST_RECV_MAX});
        EXPECT_TRUE(r.rest_zero[1]);
    }

    // The answer leaves from the listening port, to the sender only.
    sockaddr_in to = r.from[0];
    auto send = reinterpret_cast<zep_broadcast_server_send_fn>(*static_cast<void **>(h));
    EXPECT_EQ(send(h, "pong", 4, &to), 4) << "the function stored at the handle";
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(peer.recv(&got, &from, 2000));
    EXPECT_EQ(got, "pong");
    EXPECT_EQ(ntohs(from.sin_port), port);

    EXPECT_EQ(zep_broadcast_server_send(h, "x", 0, &to), -1);
    EXPECT_EQ(zep_broadcast_server_send(h, nullptr, 1, &to), -1);
    EXPECT_EQ(zep_broadcast_server_send(h, "x", 1, nullptr), -1);
    EXPECT_EQ(zep_broadcast_server_send(nullptr, "x", 1, &to), -1);
    EXPECT_FALSE(peer.recv(&got, &from, 50)) << "refused sends send nothing";

    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(zep_broadcast_server_destroy(&h), 0);
    EXPECT_LT(ms_since(t), 250);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(zep_broadcast_server_destroy(&h), -1);
    EXPECT_TRUE(log.has("ERROR", "invalid server!"));
}

TEST(Broadcast, ServerWhoseBindFailsStaysDestroyable) {
    zep_test::LogCapture log;
    // A socket without address reuse holds the port.
    Udp holder;
    Received r;
    zep_broadcast_handle_t h = zep_broadcast_server_init(holder.port(), record, &r);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(wait_until([&] { return log.has("ERROR", "broadcast server bind failed!"); }, 2000));
    EXPECT_EQ(log.count_prefix("INFO broadcast server Listen"), 0u);
    sockaddr_in to = disc::loopback(holder.port());
    EXPECT_EQ(zep_broadcast_server_send(h, "x", 1, &to), -1);
    EXPECT_EQ(zep_broadcast_server_destroy(&h), 0);
}

TEST(Broadcast, ClientSendsToTheDestinationAndHearsAnswers) {
    zep_test::LogCapture log;
    Received r;
    zep_broadcast_handle_t c = zep_broadcast_client_init(record, &r);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(wait_until([&] { return zep_broadcast_ready(c) != 0; }, 2000));
    Udp device;
    auto send = reinterpret_cast<zep_broadcast_client_send_fn>(*static_cast<void **>(c));
    EXPECT_EQ(send(c, device.port(), "ask", 3), 3);
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(device.recv(&got, &from, 2000));
    EXPECT_EQ(got, "ask");
    device.send_to(from, "answer");
    ASSERT_TRUE(wait_until([&] { return r.count >= 1; }, 2000));
    {
        std::lock_guard<std::mutex> g(r.mu);
        EXPECT_EQ(r.data[0], "answer");
        EXPECT_EQ(ntohs(r.from[0].sin_port), device.port());
    }
    EXPECT_EQ(zep_broadcast_client_send(c, device.port(), "x", 0), -1);
    EXPECT_EQ(zep_broadcast_client_send(c, device.port(), nullptr, 1), -1);
    EXPECT_EQ(zep_broadcast_client_send(nullptr, device.port(), "x", 1), -1);

    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(zep_broadcast_client_destroy(&c), 0);
    EXPECT_LT(ms_since(t), 250);
    EXPECT_EQ(zep_broadcast_client_destroy(&c), -1);
    EXPECT_TRUE(log.has("ERROR", "broadcast server destroy invalid client"));
}

TEST(Broadcast, DestroyWaitsForTheCallbackInProgress) {
    Received r;
    r.sleep_ms = 300;
    uint16_t port = 0;
    zep_broadcast_handle_t h = start_server(&r, &port);
    ASSERT_NE(h, nullptr);
    Udp peer;
    peer.send_to(port, "x");
    ASSERT_TRUE(wait_until([&] { return r.count >= 1; }, 2000));
    ASSERT_EQ(r.done, 0);
    EXPECT_EQ(zep_broadcast_server_destroy(&h), 0);
    EXPECT_EQ(r.done, 1) << "destroy returned while the callback still ran";
}

} // namespace
