// Link records and the link table.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/core_fixture.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_ops.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_recv.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_map.h"

namespace {

// A direct address with both ports 9000.
zep_addr_t direct_dst() {
    zep_addr_t dst{};
    dst.family = ZEP_AF_INET;
    dst.tcp_port = dst.udp_port = 9000;
    return dst;
}

class LinkTable : public ::testing::Test {
  protected:
    zep_test::LogCapture log_;
    lc::TestCore tc_{ZEP_ROLE_CLIENT};
    zep_link_core_t *core() { return tc_.core; }
};

TEST_F(LinkTable, CreateFillsTheTableAndTheNextOneFails) {
    std::vector<zep_link_t *> links;
    for (int i = 0; i < ZEP_LINK_MAX; ++i) {
        zep_link_t *l = link_create(core());
        ASSERT_NE(l, nullptr) << i;
        EXPECT_EQ(l->core, core());
        EXPECT_EQ(l->chan_state, ZEP_CHAN_UP); // a bare record: the application's create sets NONE
        links.push_back(l);
    }
    EXPECT_TRUE(log_.has("link_create: 1024/1024"));
    EXPECT_EQ(link_create(core()), nullptr);
    EXPECT_TRUE(log_.has("ERROR map alloc"));
    EXPECT_EQ(link_create(nullptr), nullptr);
    for (auto *l : links) ASSERT_EQ(link_destroy(&l), 0);
    EXPECT_EQ(zep_map_count(core()->links), 0);
}

TEST_F(LinkTable, DestroyFreesAKeylessRecordByAddress) {
    zep_link_t *a = link_create(core());
    zep_link_t *b = link_create(core());
    EXPECT_EQ(zep_map_count(core()->links), 2);
    EXPECT_EQ(link_destroy(&a), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(zep_map_count(core()->links), 1);
    EXPECT_TRUE(log_.has("link_destroy: 1/1024"));
    EXPECT_EQ(link_destroy(&a), -1);
    EXPECT_EQ(link_destroy(nullptr), -1);
    zep_link_t orphan{};
    zep_link_t *po = &orphan;
    EXPECT_EQ(link_destroy(&po), 0); // no context: logged, pointer still cleared
    EXPECT_EQ(po, nullptr);
    EXPECT_TRUE(log_.has("ERROR nil zep"));
    link_destroy(&b);
}

TEST_F(LinkTable, ASecondBindingOfOneSidIsRefused) {
    zep_link_t *a = link_create(core());
    zep_link_t *b = link_create(core());
    ASSERT_EQ(link_set_sid(a, 500), 0);
    EXPECT_EQ(link_set_sid(b, 500), -1);
    EXPECT_TRUE(log_.has("sid:500 already held by link"));
    EXPECT_EQ(b->sid, 0u);
    EXPECT_EQ(zep_map_get(core()->links, 500), a);
    // b's destroy must not free a's slot.
    link_destroy(&b);
    EXPECT_EQ(zep_map_get(core()->links, 500), a);
    EXPECT_EQ(zep_map_count(core()->links), 1);
    // Re-binding a record to a new sid moves its own key.
    ASSERT_EQ(link_set_sid(a, 501), 0);
    EXPECT_EQ(zep_map_get(core()->links, 500), nullptr);
    EXPECT_EQ(zep_map_get(core()->links, 501), a);
    EXPECT_EQ(link_set_sid(a, 501), 0); // again: harmless
    EXPECT_EQ(link_set_sid(a, 0), -1);
    EXPECT_EQ(link_set_sid(nullptr, 9), -1);
    link_destroy(&a);
    EXPECT_EQ(zep_map_count(core()->links), 0);
}

TEST_F(LinkTable, UidIsCutToThirtyOneCharacters) {
    zep_link_t *l = link_create(core());
    link_set_uid(l, "0123456789012345678901234567890123456789");
    EXPECT_STREQ(l->uid, "0123456789012345678901234567890");
    link_set_uid(l, nullptr); // nothing happens
    EXPECT_STREQ(l->uid, "0123456789012345678901234567890");
    link_destroy(&l);
}

TEST_F(LinkTable, SetConnNeedsAKeyedConnection) {
    zep_link_t *l = link_create(core());
    link_set_sid(l, 31);
    zep_larq_conn_t keyless{};
    EXPECT_EQ(link_set_conn(l, &keyless), -1);
    EXPECT_TRUE(log_.has("sid:31 can't find conn:"));
    EXPECT_EQ(l->connected, 0);
    l->pingpong_losted = 1;
    zep_larq_conn_t *c = fake_arq::add_conn(88);
    EXPECT_EQ(link_set_conn(l, c), 0);
    EXPECT_EQ(l->key, 88u);
    EXPECT_EQ(l->conn, c);
    EXPECT_EQ(l->connected, 1);
    EXPECT_EQ(l->pingpong_losted, 0);
    EXPECT_EQ(link_set_conn(nullptr, c), -1);
    link_destroy(&l);
}

TEST_F(LinkTable, ConnectPicksTheAdapterConnectByTypeAndReusesAKnownKey) {
    zep_link_t *l = link_create(core());
    link_set_sid(l, 12);
    zep_addr_t dst = direct_dst();
    l->type = ZEP_LINK_TYPE_IP_TCP;
    zep_larq_conn_t *c = link_connect_conn(l, 12, &dst, 5, 1, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(l->conn, c);
    EXPECT_TRUE(log_.has("sid:12 res:0 key:12 time:"));
    l->type = ZEP_LINK_TYPE_IP_UDP;
    int32_t err = 0;
    fake_arq::set_connect_result(false, -3);
    EXPECT_EQ(link_connect_conn(l, 13, &dst, 5, 0, &err), nullptr);
    EXPECT_EQ(err, -3);
    EXPECT_TRUE(log_.has("sid:12 res:-1 key:13 time:"));
    auto cs = fake_arq::connects();
    ASSERT_EQ(cs.size(), 2u);
    EXPECT_FALSE(cs[0].v3);
    EXPECT_TRUE(cs[1].v3);

    // The link's own connection comes back at once, unchanged; a key that
    // the adapter holds for another connection is refused, the link as it was.
    EXPECT_EQ(link_connect_conn(l, 12, &dst, 5, 0, nullptr), c);
    fake_arq::add_conn(40);
    EXPECT_EQ(link_connect_conn(l, 40, &dst, 5, 0, nullptr), nullptr);
    EXPECT_TRUE(log_.has("sid:12 key:40 belongs to another connection"));
    EXPECT_EQ(l->conn, c);
    EXPECT_EQ(l->key, 12u);
    EXPECT_EQ(fake_arq::connects().size(), 2u);
    EXPECT_EQ(link_connect_conn(nullptr, 40, &dst, 5, 0, nullptr), nullptr);
    link_destroy(&l);
}

TEST_F(LinkTable, OpenSendsTheRequestAndReturnsOnceTheAnswerArrives) {
    zep_larq_conn_t *conn = nullptr;
    zep_link_t *l = lc::bound_link(core(), 321, &conn);
    l->type = ZEP_LINK_TYPE_IP_UDP;
    l->pp_key = 66;
    l->ecode = -9;
    // The peer answers from inside the send, as a transport thread may.
    fake_arq::set_send_hook([&](zep_larq_conn_t *c, const uint8_t *, uint32_t) {
        auto res = lc::msg(ZEP_LINK_CMD_OPEN_RES, 321, lc::u32s({321, 0}));
        zep_addr_t from{};
        from.family = ZEP_AF_INET;
        from.tcp_port = 5555;
        link_on_recv(core(), c, res.data(), static_cast<int32_t>(res.size()), &from);
    });
    EXPECT_EQ(link_open(l), 0);
    EXPECT_EQ(l->opened, 1);
    EXPECT_EQ(l->ecode, 0);
    EXPECT_EQ(l->peer_addr.tcp_port, 5555u);
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 1u);
    auto h = lc::hdr_of(sent[0]);
    EXPECT_EQ(h.cmd, 20u);
    EXPECT_EQ(h.key, 66u);
    EXPECT_EQ(sent[0].prior, 1u);
    ASSERT_EQ(sent[0].bytes.size(), 40u);
    EXPECT_EQ(link_get_u32le(&sent[0].bytes[32]), 321u);
    EXPECT_EQ(link_get_u32le(&sent[0].bytes[36]), 1u);
    EXPECT_EQ(link_open(nullptr), -1);
    fake_arq::set_send_hook(nullptr);
    link_destroy(&l);
}

TEST_F(LinkTable, OpenGivesUpAfterThreeSecondsWithoutAnAnswer) {
    zep_link_t *l = lc::bound_link(core(), 322);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link_open(l), -370);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 2990);
    EXPECT_LT(ms, 4500);
    EXPECT_EQ(l->opened, 0);
    EXPECT_EQ(l->ecode, 0);
    link_destroy(&l);
}

TEST_F(LinkTable, CloseRequestOnlyWithAConnection) {
    zep_link_t *bare = link_create(core());
    EXPECT_EQ(link_close_req(bare), 0);
    EXPECT_TRUE(fake_arq::sent().empty());
    zep_link_t *l = lc::bound_link(core(), 323);
    l->pp_key = 12;
    EXPECT_EQ(link_close_req(l), 0);
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes.size(), 32u);
    EXPECT_EQ(lc::hdr_of(sent[0]).cmd, 22u);
    EXPECT_EQ(lc::hdr_of(sent[0]).key, 12u);
    EXPECT_EQ(link_close_req(nullptr), -1);
    link_destroy(&l);
    link_destroy(&bare);
}

TEST_F(LinkTable, AliveMeansConnectedAndNotLost) {
    zep_link_t *l = lc::bound_link(core(), 324);
    EXPECT_TRUE(link_is_alive(l));
    l->pingpong_losted = 1;
    EXPECT_FALSE(link_is_alive(l));
    EXPECT_TRUE(log_.has("sid:324 connected:1 pingpong_losted:1"));
    EXPECT_FALSE(link_is_alive(nullptr));
    link_destroy(&l);
}

TEST_F(LinkTable, LockIfValidHoldsTheMapOnlyForALiveRecord) {
    zep_link_t *l = lc::bound_link(core(), 325);
    zep_link_t *keep = l;
    ASSERT_EQ(link_lock_if_valid(core(), l), 1);
    link_unlock_table(core());
    link_destroy(&l);
    EXPECT_EQ(link_lock_if_valid(core(), keep), 0);
    // The map is free again: a locking operation does not block.
    EXPECT_EQ(zep_map_count(core()->links), 0);
    EXPECT_EQ(link_lock_if_valid(nullptr, keep), 0);
    EXPECT_EQ(link_lock_if_valid(core(), nullptr), 0);
}

// The peer closes the connection while the connect is still returning: the
// loss handler runs (the event callback clears `connected`, the walk, the
// drop) before the connect binds the item. The connect then fails; the link
// is not bound to a freed item.
TEST_F(LinkTable, ConnectFailsWhenItsConnectionIsLostBeforeItIsBound) {
    zep_link_t *l = link_create(core());
    link_set_sid(l, 14);
    zep_addr_t dst = direct_dst();
    fake_arq::set_connect_hook([&](zep_larq_conn_t *c) {
        zep_st(c->connected, uint8_t{0});
        link_on_conn_event(core(), c, 2);
    });
    int32_t err = 0;
    EXPECT_EQ(link_connect_conn(l, 14, &dst, 5, 1, &err), nullptr);
    fake_arq::set_connect_hook(nullptr);
    EXPECT_TRUE(log_.has("sid:14 key:14 lost before it was bound"));
    EXPECT_TRUE(log_.has("sid:14 res:-1 key:14 time:"));
    EXPECT_EQ(l->conn, nullptr);
    EXPECT_EQ(l->connected, 0);
    EXPECT_EQ(l->key, 0u);
    EXPECT_EQ(fake_arq::dropped(), std::vector<uint32_t>{14});
    EXPECT_TRUE(fake_arq::closed().empty()); // freed by the loss handler alone
    link_destroy(&l);
}

// The peer drops the connection instead of answering OPEN_REQ: the open
// ends with its usual -370 at once, not after its three seconds.
TEST_F(LinkTable, OpenEndsAtOnceWhenItsConnectionIsLost) {
    zep_link_t *l = lc::bound_link(core(), 326);
    std::thread transport;
    fake_arq::set_send_hook([&](zep_larq_conn_t *c, const uint8_t *, uint32_t) {
        // The loss comes on the transport's own thread, as it does.
        transport = std::thread([this, c] {
            zep_st(c->connected, uint8_t{0});
            link_on_conn_event(core(), c, 9);
        });
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link_open(l), -370);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    if (transport.joinable()) transport.join();
    fake_arq::set_send_hook(nullptr);
    EXPECT_LT(ms, 1000);
    EXPECT_EQ(l->opened, 0);
    EXPECT_EQ(l->conn, nullptr);
    link_destroy(&l);
}

// Every path ends a link through link_end; its options are all that tells
// them apart.
class LinkEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        cbs_ = rec_.cbs();
        tc_ = std::make_unique<lc::TestCore>(ZEP_ROLE_CLIENT, &cbs_);
        core()->bwstat = link_bandwidth_stat_init(nullptr, nullptr);
        core()->pingpong = link_pingpong_init(core());
    }
    void TearDown() override {
        link_pingpong_deinit(&core()->pingpong);
        link_bandwidth_stat_deinit(&core()->bwstat);
    }
    zep_link_core_t *core() { return tc_->core; }
    // An open link on its main connection (key = sid) with a second channel
    // (key sid + 1000), in the keepalive and the statistics, whose
    // on_connected has been reported.
    zep_link_t *open_link(uint32_t sid) {
        zep_link_t *l = lc::bound_link(core(), sid);
        zep_st(l->chan_conn, fake_arq::add_conn(sid + 1000));
        zep_st(l->opened, uint8_t{1});
        zep_st(l->reports, uint8_t{ZEP_LINK_REPORTED_CONNECTED});
        link_pingpong_add(core()->pingpong, l, 5);
        link_bandwidth_stat_add(core()->bwstat, sid);
        return l;
    }
    zep_test::LogCapture log_;
    lc::Recorder rec_;
    zep_link_cbs_t cbs_{};
    std::unique_ptr<lc::TestCore> tc_;
};

TEST_F(LinkEnd, EachWayDoesWhatItsOptionsSay) {
    struct Case {
        const char *what;
        zep_link_end_t how;
        bool opened;
        bool close_req;               // CLOSE_REQ sent
        std::vector<uint32_t> closed; // keys closed, offsets from the sid
        int32_t report;               // on_closed's code, 0: none
        bool stats_out;               // its bandwidth entry removed
    } cases[] = {
        {"the application's close", k_link_end_close, true, true, {0, 1000}, 0, true},
        {"close-all", k_link_end_close_all, true, true, {0}, -100, true},
        {"a peer's close on a device", k_link_end_by_peer, false, false, {}, -101, true},
        {"a peer's channel close", k_link_end_channel, true, false, {}, 0, true},
        {"dropped when open", k_link_end_dropped, true, false, {0}, -100, true},
        {"dropped unopened", k_link_end_dropped, false, false, {0}, 0, true},
        // The server link is in no statistics, which the stop frees before
        // the device thread has ended: its ends leave them alone.
        {"the device's stop", k_link_end_server_stop, true, true, {}, 0, false},
        {"the device's server link let go", k_link_end_server, true, false, {0}, 0, false},
    };
    uint32_t sid = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sid += 10;
        zep_link_t *l = open_link(sid);
        zep_st(l->opened, uint8_t{c.opened});
        size_t sent_before = fake_arq::sent().size();
        size_t closed_before = fake_arq::closed().size();
        rec_.clear();
        EXPECT_TRUE(link_end(core(), l, sid, &c.how));
        EXPECT_EQ(zep_map_get(core()->links, sid), nullptr);
        EXPECT_EQ(zep_map_get(core()->pingpong->map, sid), nullptr);
        EXPECT_EQ(zep_map_get(core()->bwstat->map, sid) == nullptr, c.stats_out);
        link_bandwidth_stat_del(core()->bwstat, sid);
        auto sent = fake_arq::sent();
        bool req = sent.size() > sent_before && lc::hdr_of(sent.back()).cmd == ZEP_LINK_CMD_CLOSE_REQ;
        EXPECT_EQ(req, c.close_req);
        auto closed = fake_arq::closed();
        std::vector<uint32_t> now(closed.begin() + static_cast<long>(closed_before), closed.end());
        std::vector<uint32_t> want;
        for (uint32_t k : c.closed) want.push_back(sid + k);
        EXPECT_EQ(now, want);
        auto ends = rec_.of("closed");
        ASSERT_EQ(ends.size(), c.report ? 1u : 0u);
        if (c.report) { EXPECT_EQ(ends[0].code, c.report); }
        EXPECT_EQ(log_.has("testinfo-------------------------10"), c.how.log_steps == 1);
        log_.clear();
    }
}

// The record is named by its sid as well: once its slot holds another sid
// (freed and taken again), an end that still means the old link is refused
// and touches neither.
TEST_F(LinkEnd, ARecordNoLongerUnderItsSidIsLeftAlone) {
    zep_link_t *a = open_link(61);
    zep_link_t *b = open_link(62);
    EXPECT_FALSE(link_end(core(), a, 62, &k_link_end_dropped));
    EXPECT_FALSE(link_end(core(), b, 63, &k_link_end_dropped));
    EXPECT_EQ(zep_map_get(core()->links, 61), a);
    EXPECT_EQ(zep_map_get(core()->links, 62), b);
    EXPECT_TRUE(rec_.of("closed").empty());
    EXPECT_TRUE(fake_arq::closed().empty());
    EXPECT_TRUE(link_end(core(), a, 61, &k_link_end_dropped));
    EXPECT_FALSE(link_end(core(), a, 61, &k_link_end_dropped)) << "ended once";
    EXPECT_TRUE(link_end(core(), b, 62, &k_link_end_dropped));
    EXPECT_EQ(rec_.of("closed").size(), 2u);
}

// The application closes the link from inside the on_closed of its end:
// that close returns at once, and the end frees the record once.
TEST_F(LinkEnd, ACloseInsideItsOnClosedReturnsAndTheLinkGoesOnce) {
    static std::atomic<int> closes{0};
    static std::atomic<int> results{0};
    closes = 0;
    results = 0;
    cbs_.on_closed = [](void *, zep_link_t *link, int32_t, const char *) {
        ++closes;
        zep_link_t *mine = link;
        results += zep_link_close(&mine) == 0 && mine == nullptr;
    };
    core()->cbs = cbs_;
    zep_link_t *l = open_link(70);
    EXPECT_TRUE(link_end(core(), l, 70, &k_link_end_by_peer));
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(results, 1);
    EXPECT_EQ(zep_map_get(core()->links, 70), nullptr);
    EXPECT_EQ(log_.count("link_destroy: "), 1);
    EXPECT_TRUE(fake_arq::closed().empty()) << "the close inside closed nothing";
    EXPECT_TRUE(fake_arq::sent().empty()) << "nor sent anything";
}

// Two threads end the same link at once (a close-all and the loss of its
// connection, say): one of them ends it, the other returns once it has, and
// on_closed comes once.
TEST_F(LinkEnd, TwoEndsAtOnceEndTheLinkOnce) {
    for (uint32_t round = 0; round < 200; ++round) {
        uint32_t sid = 100 + round;
        zep_link_t *l = open_link(sid);
        rec_.clear();
        std::atomic<int> go{0}, mine{0};
        auto end = [&] {
            ++go;
            while (go.load() < 2) std::this_thread::yield();
            mine += link_end(core(), l, sid, &k_link_end_close_all);
            EXPECT_EQ(zep_map_get(core()->links, sid), nullptr) << "returned before the link was gone";
        };
        std::thread other(end);
        end();
        other.join();
        ASSERT_EQ(mine, 1) << round;
        ASSERT_EQ(rec_.of("closed").size(), 1u) << round;
    }
}

} // namespace
