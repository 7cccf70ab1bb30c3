// Argument checks, documented failure codes and the calls that must not be
// made from the library's own threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "tests/arq/arq_test_util.h"

using namespace arqtest;

extern "C" int arq_c_layout_ok(void);

namespace {

int32_t nop_recv(const uint8_t *, int32_t, zep_arq_cb_info_t *, void *) { return 0; }
int32_t nop_event(uint16_t, zep_arq_cb_info_t *, void *) { return 0; }

TEST(ArqApi, HeaderLayoutInC) { EXPECT_TRUE(arq_c_layout_ok()); }

TEST(ArqApi, VersionAndCreateChecks) {
    ASSERT_NE(arq_version(), nullptr);
    EXPECT_GT(std::strlen(arq_version()), 0u);
    EXPECT_EQ(arq_set_recvbuf_size(10240), 0);
    for (uint8_t mode : {0, 5, 8, 255}) EXPECT_EQ(arq_create(mode, 0, nop_recv, nop_event, nullptr), nullptr);
    EXPECT_EQ(arq_create(ARQ_MODE_SERVER, 0, nullptr, nop_event, nullptr), nullptr);
    EXPECT_EQ(arq_create(ARQ_MODE_SERVER, 0, nop_recv, nullptr, nullptr), nullptr);
    Node server(ARQ_MODE_SERVER);
    ASSERT_TRUE(server.a);
    uint16_t p = server.port(ARQ_PROTO_TCP);
    EXPECT_NE(p, 0);
    EXPECT_EQ(server.port(ARQ_PROTO_UDP), p);                                         // one port number for both
    EXPECT_EQ(arq_create(ARQ_MODE_SERVER, p, nop_recv, nop_event, nullptr), nullptr); // in use
    EXPECT_EQ(arq_release(nullptr), ARQ_ERR_INVAL);
}

struct BadConn {
    const char *what;
    uint32_t key;
    uint8_t version;
    uint32_t ipv4;
    uint16_t port;
    uint32_t proto;
};

TEST(ArqApi, AddConnRefusesBadArguments) {
    Node client(ARQ_MODE_CLIENT);
    const BadConn cases[] = {
        {"key 0", 0, 4, INADDR_LOOPBACK, 9, ARQ_PROTO_TCP},
        {"port 0", 1, 4, INADDR_LOOPBACK, 0, ARQ_PROTO_TCP},
        {"protocol 2", 1, 4, INADDR_LOOPBACK, 9, 2},
        {"IPv6", 1, 6, INADDR_LOOPBACK, 9, ARQ_PROTO_UDP},
        {"version 0", 1, 0, INADDR_LOOPBACK, 9, ARQ_PROTO_UDP},
        {"address 0", 1, 4, 0, 9, ARQ_PROTO_UDP},
    };
    for (const BadConn &c : cases) {
        zep_arq_addr_t a = loopback();
        a.version = c.version;
        a.address.ipv4 = c.ipv4;
        EXPECT_EQ(arq_add_conn(client.a, c.key, a, c.port, c.proto), ARQ_ERR_INVAL) << c.what;
        EXPECT_EQ(arq_add_conn_v3(client.a, c.key, a, c.port, c.proto, 60, nullptr), ARQ_ERR_INVAL) << c.what;
    }
    int dummy;
    EXPECT_EQ(arq_add_conn_v3(client.a, 1, loopback(), 9, ARQ_PROTO_TCP, 60, &dummy), ARQ_ERR_INVAL);
    EXPECT_EQ(arq_add_conn(nullptr, 1, loopback(), 9, ARQ_PROTO_TCP), ARQ_ERR_INVAL);
}

TEST(ArqApi, SendAndOtherCallsChecks) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    ASSERT_EQ(client.connect(server, 3, ARQ_PROTO_TCP), 0);
    uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_EQ(arq_send(client.a, 3, nullptr, 4, 1), ARQ_ERR_INVAL);
    EXPECT_EQ(arq_send(client.a, 3, b, 0, 1), ARQ_ERR_INVAL);
    EXPECT_EQ(arq_send(nullptr, 3, b, 4, 1), ARQ_ERR_INVAL);
    EXPECT_EQ(arq_send(client.a, 3, b, ARQ_MAX_MESSAGE + 1, 1), ARQ_ERR_TOO_BIG);
    EXPECT_EQ(arq_send(client.a, 4, b, 4, 1), ARQ_ERR_NOCONN);
    EXPECT_EQ(arq_send_priority(client.a, 4, b, 4), ARQ_ERR_NOCONN);
    EXPECT_EQ(arq_send(client.a, 3, b, 4, 0), 4); // flags are reserved
    EXPECT_EQ(arq_del_conn(client.a, 4), ARQ_ERR_NOCONN);
    EXPECT_EQ(arq_get_sockfd(client.a, 4), ARQ_ERR_NOCONN);
    EXPECT_EQ(arq_set_conn_timeout(client.a, 5000), 0);
    EXPECT_EQ(arq_set_conn_timeout(nullptr, 5000), -1);
    EXPECT_EQ(arq_local_port(client.a, ARQ_PROTO_TCP), 0); // a client does not listen
}

// A client instance does not take connections: a peer's UDP connect to its
// port is refused (-3), not left to time out.
TEST(ArqApi, ClientInstanceRefusesIncoming) {
    Node c1(ARQ_MODE_CLIENT), c2(ARQ_MODE_CLIENT);
    uint16_t p = c1.port(ARQ_PROTO_UDP);
    ASSERT_NE(p, 0);
    EXPECT_EQ(arq_add_conn(c2.a, 5, loopback(), p, ARQ_PROTO_UDP), ARQ_ERR_REFUSED);
    EXPECT_TRUE(c1.rec.events().empty());
}

// Blocking calls from the library's own threads answer -8 at once.
TEST(ArqApi, BlockingCallsFromCallbacksAreRefused) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    std::promise<std::pair<int32_t, int32_t>> got;
    server.rec.on_evt = [&](uint16_t type, zep_arq_cb_info_t *) {
        if (type != ARQ_EVT_ACCEPTED) return;
        int32_t c = arq_add_conn(server.a, 77, loopback(), client.port(ARQ_PROTO_UDP), ARQ_PROTO_UDP);
        got.set_value({c, arq_release(server.a)});
    };
    ASSERT_EQ(client.connect(server, 8, ARQ_PROTO_UDP), 0);
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    auto r = f.get();
    EXPECT_EQ(r.first, ARQ_ERR_IN_CALLBACK);
    EXPECT_EQ(r.second, ARQ_ERR_IN_CALLBACK);
}

// A UDP peer that never answers (the port is bound, so no ICMP comes): the
// connect ends at its deadline, here the 1-s dead-peer time-out; and
// arq_del_conn from another thread cancels a connect in progress.
TEST(ArqApi, SilentUdpPeerTimesOutAndDelCancels) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, (sockaddr *)&sa, sizeof sa), 0);
    socklen_t sl = sizeof sa;
    ASSERT_EQ(getsockname(s, (sockaddr *)&sa, &sl), 0);
    uint16_t port = ntohs(sa.sin_port);
    Node client(ARQ_MODE_CLIENT);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(arq_add_conn_v3(client.a, 1, loopback(), port, ARQ_PROTO_UDP, 1, nullptr), ARQ_ERR_TIMEOUT);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(1600));
    auto pending = std::async(
        std::launch::async, [&] { return arq_add_conn_v3(client.a, 2, loopback(), port, ARQ_PROTO_UDP, 60, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(arq_add_conn_v3(client.a, 2, loopback(), port, ARQ_PROTO_UDP, 60, nullptr), ARQ_ERR_KEY_IN_USE);
    EXPECT_EQ(arq_del_conn(client.a, 2), 0);
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(pending.get(), ARQ_ERR_CANCELLED);
    // A connect still waiting when the instance is released ends with -7 too.
    auto late = std::async(std::launch::async,
                           [&] { return arq_add_conn_v3(client.a, 3, loopback(), port, ARQ_PROTO_UDP, 60, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    client.release();
    ASSERT_EQ(late.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(late.get(), ARQ_ERR_CANCELLED);
    close(s);
}

} // namespace
