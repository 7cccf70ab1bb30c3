// The transport adapter over the real ARQ library on loopback: a device-side
// adapter (mode 7) accepts, a client-side adapter connects, messages go both
// ways, and a close reaches the other side as a loss event.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "arq.h"
#include "zep/link/zep_link_arq.h"
#include "zep/util/zep_map.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 5s;

struct Msg {
    zep_larq_conn_t *conn;
    std::string bytes;
    zep_addr_t from;
};

// What one adapter passed up; one per side, given as the adapter's user.
struct Side {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<zep_larq_conn_t *> accepts;
    std::vector<Msg> msgs;
    std::vector<std::pair<uint32_t, int32_t>> losses; // key of the item, type

    template <class Pred> bool wait(Pred p) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, kDeadline, p);
    }
};

Side *side_of(zep_link_core_t *user) { return reinterpret_cast<Side *>(user); }

void on_recv(zep_link_core_t *user, zep_larq_conn_t *conn, const void *data, int32_t len, const zep_addr_t *from) {
    Side *s = side_of(user);
    std::lock_guard<std::mutex> lk(s->mu);
    s->msgs.push_back({conn, std::string(static_cast<const char *>(data), static_cast<size_t>(len)), *from});
    s->cv.notify_all();
}

void on_accept(zep_link_core_t *user, zep_larq_conn_t *conn) {
    Side *s = side_of(user);
    std::lock_guard<std::mutex> lk(s->mu);
    s->accepts.push_back(conn);
    s->cv.notify_all();
}

// Like the link core: a lost connection's item is dropped right here, on
// the transport's thread.
void on_event(zep_link_core_t *user, zep_larq_conn_t *conn, int32_t type) {
    Side *s = side_of(user);
    uint32_t key = link_arq_get_key(conn);
    if (conn) { EXPECT_EQ(0, zep_ld(conn->connected)); }
    link_arq_drop(&conn);
    std::lock_guard<std::mutex> lk(s->mu);
    s->losses.emplace_back(key, type);
    s->cv.notify_all();
}

const zep_larq_cbs_t kCbs = {on_recv, on_accept, on_event};

zep_addr_t loopback(uint32_t udp, uint32_t tcp) {
    zep_addr_t a{};
    a.family = ZEP_AF_INET;
    uint32_t v = INADDR_LOOPBACK;
    memcpy(a.addr, &v, sizeof v);
    a.udp_port = udp;
    a.tcp_port = tcp;
    return a;
}

class ArqPair : public ::testing::Test {
  protected:
    void SetUp() override {
        zep_addr_t any{};
        any.family = ZEP_AF_INET; // port 0: the instance picks free ones
        server_ = link_arq_create(ZEP_ROLE_DEVICE, &any, &kCbs, &srv_, 0);
        ASSERT_NE(nullptr, server_);
        ASSERT_EQ(1, server_->server);
        client_ = link_arq_create(ZEP_ROLE_CLIENT, &any, &kCbs, &cli_, 0);
        ASSERT_NE(nullptr, client_);
        udp_ = arq_local_port(server_->arq, ARQ_PROTO_UDP);
        tcp_ = arq_local_port(server_->arq, ARQ_PROTO_TCP);
        ASSERT_NE(0, udp_);
        ASSERT_NE(0, tcp_);
    }
    void TearDown() override {
        link_arq_release(&client_);
        link_arq_release(&server_);
        EXPECT_EQ(nullptr, client_);
        EXPECT_EQ(nullptr, server_);
    }

    Side srv_, cli_;
    zep_larq_t *server_ = nullptr;
    zep_larq_t *client_ = nullptr;
    uint16_t udp_ = 0, tcp_ = 0;
};

class ArqLoopback : public ArqPair, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(ArqLoopback, ConnectSendBothWaysAndClose) {
    const uint8_t tcp_only = GetParam();
    zep_addr_t dst = loopback(udp_, tcp_);
    int32_t err = 1;
    zep_larq_conn_t *c = link_arq_connect_v3(client_, 4242, &dst, 5, tcp_only, &err);
    ASSERT_NE(nullptr, c) << "err " << err;
    EXPECT_EQ(1, err);
    EXPECT_EQ(1, zep_ld(c->connected));
    EXPECT_EQ(c, link_arq_find(client_, 4242));
    EXPECT_EQ(tcp_only, link_arq_is_tcp(c));

    ASSERT_TRUE(srv_.wait([&] { return !srv_.accepts.empty(); })) << "no accept on the server";
    zep_larq_conn_t *s = srv_.accepts[0];
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(1, zep_ld(s->connected));
    EXPECT_EQ(tcp_only, link_arq_is_tcp(s));
    EXPECT_EQ(s, link_arq_find(server_, link_arq_get_key(s)));
    EXPECT_GE(link_arq_get_sockfd(s), 0);
    EXPECT_GE(link_arq_get_sockfd(c), 0);

    // Client to server, ordinary and priority, each as one whole message.
    std::string big(70000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(5, link_arq_send(c, "hello", 5, 0));
    ASSERT_EQ(static_cast<int32_t>(big.size()), link_arq_send(c, big.data(), static_cast<uint32_t>(big.size()), 1));
    ASSERT_TRUE(srv_.wait([&] { return srv_.msgs.size() >= 2; })) << "server got " << srv_.msgs.size();
    {
        std::lock_guard<std::mutex> lk(srv_.mu);
        for (const Msg &m : srv_.msgs) {
            EXPECT_EQ(s, m.conn);
            EXPECT_EQ(ZEP_AF_INET, m.from.family);
            uint32_t v;
            memcpy(&v, m.from.addr, sizeof v);
            EXPECT_EQ(static_cast<uint32_t>(INADDR_LOOPBACK), v);
            EXPECT_NE(0u, m.from.tcp_port);
            EXPECT_EQ(0u, m.from.udp_port);
        }
        bool hello = false, got_big = false;
        for (const Msg &m : srv_.msgs) {
            hello |= m.bytes == "hello";
            got_big |= m.bytes == big;
        }
        EXPECT_TRUE(hello);
        EXPECT_TRUE(got_big);
    }

    // Server to client on the accepted item.
    ASSERT_EQ(3, link_arq_send(s, "ack", 3, 1));
    ASSERT_TRUE(cli_.wait([&] { return !cli_.msgs.empty(); })) << "no answer on the client";
    {
        std::lock_guard<std::mutex> lk(cli_.mu);
        EXPECT_EQ(c, cli_.msgs[0].conn);
        EXPECT_EQ("ack", cli_.msgs[0].bytes);
    }

    // The client closes; the server hears of it as a loss of its item.
    uint32_t skey = link_arq_get_key(s);
    EXPECT_EQ(0, link_arq_close(&c));
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(nullptr, link_arq_find(client_, 4242));
    ASSERT_TRUE(srv_.wait([&] { return !srv_.losses.empty(); })) << "no loss event on the server";
    {
        std::lock_guard<std::mutex> lk(srv_.mu);
        EXPECT_EQ(skey, srv_.losses[0].first);
    }
    EXPECT_EQ(nullptr, link_arq_find(server_, skey));
    EXPECT_EQ(0, zep_map_count(server_->conns_map));
    std::lock_guard<std::mutex> lk(cli_.mu);
    EXPECT_TRUE(cli_.losses.empty()); // the closing side hears nothing
}

INSTANTIATE_TEST_SUITE_P(Protocols, ArqLoopback, ::testing::Values(uint8_t{0}, uint8_t{1}),
                         [](const auto &info) { return std::string(info.param ? "TcpOnly" : "UdpFirst"); });

// A loopback port that nothing listens on: bind one, note it, close it.
uint16_t closed_port(int type) {
    int fd = socket(AF_INET, type, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin));
    socklen_t sl = sizeof sin;
    EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &sl));
    close(fd);
    return ntohs(sin.sin_port);
}

TEST_F(ArqPair, TcpRefusedReportsTheCodeAndLeavesNoItem) {
    uint16_t closed = closed_port(SOCK_STREAM);
    zep_addr_t dst = loopback(udp_, closed);
    int32_t err = 0;
    EXPECT_EQ(nullptr, link_arq_connect_v3(client_, 77, &dst, 5, 1, &err));
    EXPECT_LT(err, 0);
    EXPECT_EQ(nullptr, link_arq_find(client_, 77));
    EXPECT_EQ(0, zep_map_count(client_->conns_map));
}

// UDP first, and the UDP port answers with "unreachable": the connection
// comes up over TCP, and its item says so.
TEST_F(ArqPair, UdpRefusedFallsBackToTcpAndTheItemSaysTcp) {
    zep_addr_t dst = loopback(closed_port(SOCK_DGRAM), tcp_);
    int32_t err = 1;
    zep_larq_conn_t *c = link_arq_connect_v3(client_, 78, &dst, 5, 0, &err);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, err);
    EXPECT_EQ(1, link_arq_is_tcp(c));
    ASSERT_TRUE(srv_.wait([&] { return !srv_.accepts.empty(); }));
    EXPECT_EQ(1, link_arq_is_tcp(srv_.accepts[0]));
    EXPECT_EQ(0, link_arq_close(&c));
}

} // namespace
