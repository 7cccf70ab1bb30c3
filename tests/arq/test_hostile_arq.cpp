// One unauthenticated peer against an arq server: whatever it declares or
// holds open, the server's memory stays bounded and a good client still
// connects and is served, during the attack and after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "tests/arq/arq_test_util.h"
#include "tests/support/hostile_attacks.h"

using namespace arqtest;
using Clock = std::chrono::steady_clock;

namespace {

// Sanitizers hold freed memory back in quarantine: resident memory then
// tells nothing about what the library keeps.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssTellsUse = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kRssTellsUse = false;
#else
constexpr bool kRssTellsUse = true;
#endif
#else
constexpr bool kRssTellsUse = true;
#endif

// Connects key over TCP, retrying refusals (a slot is being freed) until
// deadline_ms; the result of the last try and the time it took overall.
int32_t connect_within(Node &client, const Node &server, uint32_t key, int deadline_ms,
                       std::chrono::milliseconds *took) {
    auto t0 = Clock::now();
    auto until = t0 + std::chrono::milliseconds(deadline_ms);
    int32_t r;
    do {
        r = client.connect(server, key, ARQ_PROTO_TCP);
        if (r == 0 || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < until);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    return r;
}

// The good client's message arrives at the server.
bool served(Node &client, Node &server, uint32_t key, size_t len) {
    size_t before = 0;
    for (const Msg &m : server.rec.msgs()) before += m.key == key;
    if (client.send(key, make_msg(key, (uint32_t)before, len)) != (int32_t)len) return false;
    auto until = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < until) {
        size_t n = 0;
        for (const Msg &m : server.rec.msgs()) n += m.key == key;
        if (n > before) return true;
        server.rec.wait_msgs(server.rec.msg_count() + 1, 20);
    }
    return false;
}

// Forty peers each declare a 16-MiB message and send all of it but the
// last byte. The server holds what arrived, within one budget for all, and
// a good client's messages, large ones too, still get through.
TEST(HostileTcp, DeclaredFramesHoldOnlyABoundedBudget) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    server.rec.keep_data = false;
    ASSERT_EQ(client.connect(server, 1, ARQ_PROTO_TCP), 0);
    ASSERT_TRUE(served(client, server, 1, 100));
    const size_t rss0 = hostile::rss_kib(getpid());
    const uint16_t port = server.port(ARQ_PROTO_TCP);
    hostile::Held held;
    std::mutex mu;
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                int s = hostile::tcp_connect_from(hostile::kAttackSource, port);
                if (s < 0) continue;
                {
                    std::lock_guard<std::mutex> g(mu);
                    held.fds.push_back(s);
                }
                if (hostile::tcp_hello(s, 100 + (uint32_t)(t * 5 + i))) hostile::tcp_declare_frame(s, ARQ_MAX_MESSAGE);
            }
        });
    // Served while the attack runs.
    EXPECT_TRUE(served(client, server, 1, 20000));
    for (auto &t : ts) t.join();
    const size_t rss1 = hostile::rss_kib(getpid());
    const size_t grown = rss1 - std::min(rss1, rss0);
    std::printf("resident memory grew by %zu KiB under the attack\n", grown);
    if (kRssTellsUse) { EXPECT_LT(grown, 100u * 1024); }
    // Small messages and a large one, while the stalled frames are held: a
    // frame stalled for a second gives way to one that is arriving.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(served(client, server, 1, 3000));
    EXPECT_TRUE(served(client, server, 1, 4 * 1024 * 1024));
    held.close_all();
    EXPECT_TRUE(served(client, server, 1, ARQ_MAX_MESSAGE));
    for (const Evt &e : server.rec.events())
        EXPECT_FALSE(e.info.key == 1 && e.type != ARQ_EVT_ACCEPTED) << "the good client was lost";
}

struct Flood {
    const char *name;
    uint32_t src;
    size_t count;
    bool hello; // say hello, then nothing
};

void PrintTo(const Flood &f, std::ostream *os) { *os << f.name; }

class HostileTcpFlood : public ::testing::TestWithParam<Flood> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTcpFlood,
    ::testing::Values(Flood{"never_hello_from_another_address", hostile::kAttackSource, 200, false},
                      Flood{"never_hello_from_the_clients_address", hostile::kGoodSource, 100, false},
                      Flood{"hello_then_silent", hostile::kAttackSource, 1100, true}),
    [](const auto &i) { return std::string(i.param.name); });

// Connections that never say hello, or say it and then nothing, are held
// open by one peer; a good client connects meanwhile and is served, and
// again once the peer has gone.
TEST_P(HostileTcpFlood, GoodClientStillConnects) {
    const Flood &f = GetParam();
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    server.rec.keep_data = false;
    const uint16_t port = server.port(ARQ_PROTO_TCP);
    hostile::Held held;
    size_t opened = f.hello ? hostile::hello_then_silent(held, f.src, port, f.count, 1000)
                            : hostile::never_hello(held, f.src, port, f.count);
    EXPECT_GT(opened, 0u);
    std::chrono::milliseconds took{};
    ASSERT_EQ(connect_within(client, server, 1, 3000, &took), 0) << "refused during the flood";
    EXPECT_LT(took.count(), 1500);
    EXPECT_TRUE(served(client, server, 1, 100));
    // The flood goes on around the connected client: it stays.
    if (f.hello)
        hostile::hello_then_silent(held, f.src, port, 64, 5000);
    else
        hostile::never_hello(held, f.src, port, 64);
    EXPECT_TRUE(served(client, server, 1, 100));
    held.close_all();
    ASSERT_EQ(connect_within(client, server, 2, 3000, &took), 0) << "refused after the flood";
    EXPECT_TRUE(served(client, server, 2, 100));
}

// A peer fills the UDP side's slots with connections that never carry a
// message; a good client still connects, and its connection stays.
TEST(HostileUdp, UnusedConnectionsMakeWayForAGoodClient) {
    Node server(ARQ_MODE_SERVER), attacker(ARQ_MODE_CLIENT), client(ARQ_MODE_CLIENT);
    server.rec.keep_data = false;
    size_t opened = 0;
    for (uint32_t k = 0; k < 1100; ++k) opened += attacker.connect(server, 10000 + k, ARQ_PROTO_UDP) == 0;
    EXPECT_GT(opened, 1000u);
    auto t0 = Clock::now();
    int32_t r = ARQ_ERR_TIMEOUT;
    while (r != 0 && Clock::now() - t0 < std::chrono::seconds(8)) r = client.connect(server, 1, ARQ_PROTO_UDP);
    ASSERT_EQ(r, 0) << "refused while the slots were held";
    EXPECT_TRUE(served(client, server, 1, 100));
    for (uint32_t k = 0; k < 200; ++k) attacker.connect(server, 20000 + k, ARQ_PROTO_UDP);
    EXPECT_TRUE(served(client, server, 1, 100)) << "the used connection was taken";
}

} // namespace
