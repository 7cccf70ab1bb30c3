// Connects that race the loss of their connection, over the real transport:
// a peer that closes every connection as soon as it has accepted it, and a
// client library context that connects links to it thousands of times, over
// TCP and over UDP. Every connect gives either a connection bound to that
// link under that link's key, or a failure; every link is unbound once the
// peer's close has come; a close racing the peer's close frees the item
// once; no connection item is left behind.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "arq.h"
#include "zep/api/zep_init.h"
#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_ops.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_map.h"
#include "tests/support/testkit.h"

namespace {

using zep_test::wait_until;

using Clock = std::chrono::steady_clock;

// Closes every connection it accepts, from inside the accept callback.
struct ClosingPeer {
    arq_t *a = nullptr;
    std::atomic<int> accepted{0};

    static int32_t on_recv(const uint8_t *, int32_t, zep_arq_cb_info_t *, void *) { return 0; }
    static int32_t on_event(uint16_t type, zep_arq_cb_info_t *info, void *user) {
        auto *p = static_cast<ClosingPeer *>(user);
        if (type == ARQ_EVT_ACCEPTED) {
            p->accepted++;
            arq_del_conn(p->a, info->key);
        }
        return 0;
    }
    ClosingPeer() { a = arq_create(ARQ_MODE_SERVER, 0, on_recv, on_event, this); }
    ~ClosingPeer() {
        if (a) arq_release(a);
    }
};

struct Proto {
    const char *name;
    uint8_t tcp_only;
    uint32_t link_type;
};

void PrintTo(const Proto &p, std::ostream *os) { *os << p.name; }

class ConnRace : public ::testing::TestWithParam<Proto> {};

TEST_P(ConnRace, EveryConnectIsBoundToItsLinkOrFails) {
    const Proto &p = GetParam();
    ClosingPeer peer;
    ASSERT_NE(peer.a, nullptr);
    zep_addr_t local{};
    local.family = ZEP_AF_INET;
    zep_peer_info_t info{};
    info.role = ZEP_ROLE_CLIENT;
    zep_link_cbs_t cbs{};
    zep_link_core_t *core = zep_init(&local, &info, &cbs, 0, 0, nullptr, 0, 0, nullptr);
    ASSERT_NE(core, nullptr);

    zep_addr_t dst{};
    dst.family = ZEP_AF_INET;
    uint32_t lo = INADDR_LOOPBACK;
    memcpy(dst.addr, &lo, sizeof lo);
    dst.udp_port = arq_local_port(peer.a, ARQ_PROTO_UDP);
    dst.tcp_port = arq_local_port(peer.a, ARQ_PROTO_TCP);

    const int rounds = 3000;
    const auto until = Clock::now() + std::chrono::seconds(40);
    int live = 0, failed = 0, done = 0;
    std::map<int32_t, int> errs;
    for (int i = 0; i < rounds && Clock::now() < until; ++i, ++done) {
        const uint32_t key = 1000 + static_cast<uint32_t>(i);
        zep_link_t *l = zep_link_create(core, nullptr);
        ASSERT_NE(l, nullptr);
        ASSERT_EQ(link_set_sid(l, key), 0);
        l->type = p.link_type;
        int32_t err = 0;
        zep_larq_conn_t *c = link_connect_conn(l, key, &dst, 5, p.tcp_only, &err);
        if (c) {
            ++live;
            // Bound at the moment it came back; the peer's close may have
            // unbound it again since, never bound it to something else.
            ASSERT_EQ(zep_ld(l->key), key) << "round " << i;
            zep_larq_conn_t *now = zep_ld(l->conn);
            ASSERT_TRUE(now == c || now == nullptr) << "round " << i;
        } else {
            ++failed;
            errs[err]++;
            ASSERT_EQ(zep_ld(l->conn), nullptr) << "round " << i;
            ASSERT_EQ(zep_ld(l->connected), 0) << "round " << i;
        }
        // The peer closes every connection: the link ends unbound. Every
        // other round closes at once instead, racing the peer's close.
        if (i % 2 == 0) {
            ASSERT_TRUE(wait_until([&] { return !zep_ld(l->conn) && !zep_ld(l->connected); }, 5000))
                << "round " << i << ": still bound after the peer's close";
        }
        zep_link_close(&l);
    }
    // Every item was freed once, by whoever owned it.
    EXPECT_TRUE(wait_until([&] { return zep_map_count(core->larq->conns_map) == 0; }, 5000))
        << zep_map_count(core->larq->conns_map) << " items left";
    zep_deinit(&core);
    EXPECT_GE(done, 500) << "too few rounds in the time";
    EXPECT_GT(live, 0);
    std::string e;
    for (auto &kv : errs) e += std::to_string(kv.first) + ":" + std::to_string(kv.second) + " ";
    RecordProperty("rounds", done);
    RecordProperty("live", live);
    RecordProperty("failed", failed);
    RecordProperty("errors", e);
    std::printf("%s: %d rounds, %d bound, %d failed (err:count %s), %d accepted by the peer\n", p.name, done, live,
                failed, e.c_str(), peer.accepted.load());
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnRace,
                         ::testing::Values(Proto{"Tcp", 1, ZEP_LINK_TYPE_IP_TCP},
                                           Proto{"Udp", 0, ZEP_LINK_TYPE_IP_UDP}),
                         [](const ::testing::TestParamInfo<Proto> &i) { return std::string(i.param.name); });

} // namespace
