// Receive dispatch and control handlers, fed with wire messages held in
// buffers of exactly their length (so a read past the end is caught by
// AddressSanitizer).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/core_fixture.h"
#include "tests/support/testkit.h"
#include "zep/connect/zep_link_dev.h"
#include "zep/link/zep_link_cmds.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_recv.h"
#include "zep/link/zep_link_status.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_map.h"

namespace {

class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        cbs_ = rec_.cbs();
        tc_ = std::make_unique<lc::TestCore>(role(), &cbs_);
        from_.family = ZEP_AF_INET;
        uint32_t ip = 0x7F000001u;
        memcpy(from_.addr, &ip, 4);
        from_.tcp_port = 40001;
    }
    virtual uint32_t role() const { return ZEP_ROLE_LAN_DEVICE; }
    zep_link_core_t *core() { return tc_->core; }
    // Stands for "the connection of the link that the message's sid names".
    static zep_larq_conn_t *own() { return reinterpret_cast<zep_larq_conn_t *>(&own_tag_); }
    // Delivers bytes in a heap block of exactly their size.
    void recv(const std::vector<uint8_t> &m, zep_larq_conn_t *conn = own()) {
        if (conn == own()) {
            auto *l = m.size() >= 20 ? static_cast<zep_link_t *>(zep_map_get(core()->links, link_get_u32le(&m[16])))
                                     : nullptr;
            conn = l ? l->conn : nullptr;
        }
        std::unique_ptr<uint8_t[]> exact(new uint8_t[m.size() ? m.size() : 1]);
        if (!m.empty()) memcpy(exact.get(), m.data(), m.size());
        link_on_recv(core(), conn, exact.get(), static_cast<int32_t>(m.size()), &from_);
    }
    // The connection of a device's link to the peer-to-peer server (its uid
    // is its key's text), which forwards second channels to the device.
    zep_larq_conn_t *server_conn(uint32_t key) {
        zep_link_t *srv = lc::bound_link(core(), key);
        link_set_uid(srv, std::to_string(key).c_str());
        return srv->conn;
    }
    zep_test::LogCapture log_;
    lc::Recorder rec_;
    zep_link_cbs_t cbs_{};
    std::unique_ptr<lc::TestCore> tc_;
    zep_addr_t from_{};
    static inline int own_tag_ = 0;
};

// Hostile and short messages: each is dropped with its line, no handler
// runs, and InvalidData reaches on_event where the table says so.
TEST_F(Dispatch, HostileMessagesAreDroppedWithTheirLines) {
    zep_link_t *known = lc::bound_link(core(), 77);
    known->user = reinterpret_cast<void *>(0x1234);
    zep_st(known->p2p_key, 77u); // its connection is a client's to the peer-to-peer server
    std::vector<uint8_t> bad_magic = lc::msg(ZEP_LINK_CMD_DATA, 77, {1, 2, 3});
    bad_magic[0] = 0x00;
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        const char *line;    // expected log text
        bool invalid;        // on_event -4 expected
        zep_link_t *ev_link; // link the -4 is reported for
    } cases[] = {
        {"empty", {}, "short data len:0 need:32", true, nullptr},
        {"one byte", {0xAB}, "short data len:1 need:32", true, nullptr},
        {"31 bytes", std::vector<uint8_t>(31, 0xAB), "short data len:31 need:32", true, nullptr},
        {"bad magic", bad_magic, "sid:77 invalid_data len:35 cal_len:35", true, known},
        {"open without payload", lc::msg(ZEP_LINK_CMD_OPEN_REQ, 500), "sid:500 short data len:32 need:40 cmd:OPEN_REQ",
         true, nullptr},
        {"open with one word", lc::msg(ZEP_LINK_CMD_OPEN_REQ, 500, lc::u32s({500})),
         "sid:500 short data len:36 need:40 cmd:OPEN_REQ", true, nullptr},
        {"hole creating without word", lc::msg(ZEP_LINK_CMD_HOLE_S2D, 501),
         "sid:501 short data len:32 need:36 cmd:HOLE_S2D", true, nullptr},
        {"second channel short", lc::msg(ZEP_LINK_CMD_P2PCHANNEL, 77, lc::u32s({1})),
         "sid:77 short data len:36 need:40 cmd:P2PCHANNEL", true, known},
        {"v2 short", lc::msg(ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 77, std::vector<uint8_t>(39, 0)),
         "sid:77 short data len:71 need:72 cmd:DATA_P2PCHANNEL_V2", true, known},
        {"pong short", lc::msg(ZEP_LINK_CMD_PONG, 77), "sid:77 short data len:32 need:36 cmd:PONG", true, known},
        {"relay record short", lc::msg(ZEP_LINK_CMD_TURN_S2A, 77, std::vector<uint8_t>(61, 0)),
         "sid:77 short data len:93 need:94 cmd:TURN_S2A", true, known},
        {"nonce answer short", lc::msg(ZEP_LINK_CMD_DEV_NONCE_RES, 77, std::vector<uint8_t>(63, 0)),
         "sid:77 short data len:95 need:96 cmd:DEV_NONCE_RES", true, known},
        {"unknown command", lc::msg(777, 77), "not support cmd:INVALIDCMD", false, nullptr},
        {"refused command", lc::msg(ZEP_LINK_CMD_DORMANCY_REQ, 77), "not support cmd:DORMANCY_REQ", false, nullptr},
        {"sid 0", lc::msg(ZEP_LINK_CMD_OPEN_REQ, 0, lc::u32s({0, 1})), "sid:0 cmd:OPEN_REQ key:900 len:40", false,
         nullptr},
        {"unknown sid", lc::msg(ZEP_LINK_CMD_DATA, 999, {9}), "obsoleted data len:33 cmd:DATA from[7f000001:0/40001]",
         false, nullptr},
    };
    for (auto &c : cases) {
        log_.clear();
        rec_.clear();
        zep_larq_conn_t *conn = fake_arq::add_conn(900);
        int before = zep_map_count(core()->links);
        size_t sent_before = fake_arq::sent().size();
        // A message for the known link comes on its own connection, as
        // only those reach the length checks.
        recv(c.bytes, c.ev_link ? c.ev_link->conn : conn);
        if (c.line) { EXPECT_TRUE(log_.has(c.line)) << c.what; }
        EXPECT_EQ(zep_map_count(core()->links), before) << c.what << ": no passive link";
        EXPECT_TRUE(rec_.of("data").empty()) << c.what;
        EXPECT_TRUE(rec_.of("connected").empty()) << c.what;
        EXPECT_EQ(fake_arq::sent().size(), sent_before) << c.what << ": nothing answered";
        auto ev = rec_.of("event");
        if (c.invalid) {
            ASSERT_EQ(ev.size(), 1u) << c.what;
            EXPECT_EQ(ev[0].code, -4);
            EXPECT_EQ(ev[0].text, "InvalidData");
            EXPECT_EQ(ev[0].link, c.ev_link) << c.what;
            EXPECT_EQ(ev[0].user, c.ev_link ? c.ev_link->user : nullptr) << c.what;
        } else {
            EXPECT_TRUE(ev.empty()) << c.what;
        }
        zep_larq_conn_t *gone = conn;
        link_arq_close(&gone);
    }
    link_destroy(&known);
}

TEST_F(Dispatch, OversizedLengthFieldsAreLoggedAndTheArrivedBytesDelivered) {
    zep_link_t *l = lc::bound_link(core(), 78);
    // 100 bytes whose header claims a payload of 50; then a claim near 4 GiB.
    recv(lc::msg(ZEP_LINK_CMD_DATA, 78, std::vector<uint8_t>(68, 0xC3), 1, 0, 50));
    EXPECT_TRUE(log_.has("Slice....... datalen:100 payload_len:50"));
    recv(lc::msg(ZEP_LINK_CMD_DATA, 78, {1, 2, 3}, 1, 0, 0xFFFFFFF0u));
    EXPECT_TRUE(log_.has("Slice....... datalen:35 payload_len:-16"));
    auto data = rec_.of("data");
    ASSERT_EQ(data.size(), 2u);
    EXPECT_EQ(data[0].code, 68);
    EXPECT_EQ(data[1].code, 3);
    // Lengths that fit one of the three header variants are not a slice.
    log_.clear();
    recv(lc::msg(ZEP_LINK_CMD_DATA, 78, std::vector<uint8_t>(48, 1), 1, 0, 8));
    EXPECT_FALSE(log_.has("Slice"));
    link_destroy(&l);
}

TEST_F(Dispatch, HoleMagicIsAcceptedToo) {
    zep_link_t *l = lc::bound_link(core(), 79);
    auto m = lc::msg(ZEP_LINK_CMD_DATA, 79, {5, 6});
    memset(m.data(), 0xFF, 4);
    recv(m);
    ASSERT_EQ(rec_.of("data").size(), 1u);
    link_destroy(&l);
}

TEST_F(Dispatch, DataIsHandedOverInPlaceWithoutTheHeader) {
    zep_larq_conn_t *conn = nullptr;
    zep_link_t *l = lc::bound_link(core(), 80, &conn);
    l->user = &from_;
    std::vector<uint8_t> m = lc::msg(ZEP_LINK_CMD_DATA_PRIOR, 80, {10, 20, 30});
    link_on_recv(core(), conn, m.data(), static_cast<int32_t>(m.size()), &from_);
    auto data = rec_.of("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].data, m.data() + 32); // the transport's buffer, not a copy
    EXPECT_EQ(data[0].bytes, (std::vector<uint8_t>{10, 20, 30}));
    EXPECT_EQ(data[0].user, &from_);
    EXPECT_EQ(data[0].link, l);

    // Second-channel data: from offset 40 only while that channel is up (a
    // bare record starts with the state "up").
    recv(lc::msg(ZEP_LINK_CMD_P2PCHANNEL_DATA, 80, {1, 1, 1, 1, 2, 2, 2, 2, 9}));
    zep_st(l->chan_state, int32_t{ZEP_CHAN_NONE});
    recv(lc::msg(ZEP_LINK_CMD_P2PCHANNEL_DATA, 80, {1, 1, 1, 1, 2, 2, 2, 2, 9}));
    data = rec_.of("data");
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(data[1].bytes, (std::vector<uint8_t>{9}));
    EXPECT_EQ(data[2].code, 9);

    // Not bound to a connection: dropped as dirty.
    zep_st(l->connected, uint8_t{0});
    recv(lc::msg(ZEP_LINK_CMD_DATA, 80, {4}));
    EXPECT_TRUE(log_.has("dirty data len:1"));
    EXPECT_EQ(rec_.of("data").size(), 3u);
    link_destroy(&l);
}

void shell_hook(void *user, zep_link_t *link, const void *data, int32_t len, int32_t flags) {
    auto *seen = static_cast<std::vector<int32_t> *>(user);
    (void)link, (void)data;
    seen->push_back(len);
    seen->push_back(flags);
}

TEST_F(Dispatch, AShellHookReplacesOnData) {
    std::vector<int32_t> seen;
    zep_link_t *l = lc::bound_link(core(), 81);
    l->user = &seen;
    core()->shell_hook = shell_hook;
    recv(lc::msg(ZEP_LINK_CMD_DATA, 81, {1, 2, 3, 4}));
    EXPECT_EQ(seen, (std::vector<int32_t>{4, 0}));
    EXPECT_TRUE(rec_.of("data").empty());
    link_destroy(&l);
}

TEST_F(Dispatch, OpenRequestCreatesAPassiveLinkAndAnswers) {
    zep_larq_conn_t *conn = fake_arq::add_conn(4321);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 4321, lc::u32s({4321, ZEP_LINK_TYPE_IP_TCP})), conn);
    auto *l = static_cast<zep_link_t *>(zep_map_get(core()->links, 4321));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->passive, 1);
    EXPECT_EQ(l->src_key, 4321u);
    EXPECT_EQ(l->conn, conn);
    EXPECT_EQ(l->opened, 1);
    EXPECT_EQ(l->type, 2u);
    EXPECT_STREQ(l->uid, "");
    EXPECT_EQ(l->peer_addr.tcp_port, 40001u);
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(lc::hdr_of(sent[0]).cmd, 21u);
    EXPECT_EQ(sent[0].prior, 1u);
    ASSERT_EQ(sent[0].bytes.size(), 40u);
    EXPECT_EQ(link_get_u32le(&sent[0].bytes[32]), 4321u);
    EXPECT_EQ(link_get_u32le(&sent[0].bytes[36]), 0u);
    auto ev = rec_.of("connected");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].user, nullptr);
    EXPECT_EQ(ev[0].code, 101);
    EXPECT_EQ(ev[0].text, "IpTcp");
    EXPECT_EQ(ev[0].info.sid, 4321u);
    EXPECT_EQ(ev[0].info.peer.tcp_port, 40001u);
    EXPECT_EQ(ev[0].info.t_total, 0u);
    EXPECT_TRUE(log_.has("sid:4321 cmd:OPEN_REQ key:4321 len:40 addr[127.0.0.1:40001]"));

    // Repeated: answered, reported again, no second link.
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 4321, lc::u32s({4321, ZEP_LINK_TYPE_IP_UDP})), conn);
    EXPECT_EQ(fake_arq::sent().size(), 2u);
    ASSERT_EQ(rec_.of("connected").size(), 2u);
    EXPECT_EQ(rec_.of("connected")[1].code, 100);
    EXPECT_EQ(zep_map_count(core()->links), 1);
}

TEST_F(Dispatch, PeerCloseReportsOnceAndTheLossAfterItStaysQuiet) {
    zep_larq_conn_t *conn = fake_arq::add_conn(600);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 600, lc::u32s({600, 2})), conn);
    auto *l = static_cast<zep_link_t *>(zep_map_get(core()->links, 600));
    ASSERT_NE(l, nullptr);
    recv(lc::msg(ZEP_LINK_CMD_CLOSE_REQ, 600), conn);
    auto closed = rec_.of("closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].code, -101);
    EXPECT_EQ(closed[0].text, "CloseByPeer");
    EXPECT_EQ(zep_map_get(core()->links, 600), l); // a LAN device keeps it
    recv(lc::msg(ZEP_LINK_CMD_CLOSE_REQ, 600), conn);
    link_on_conn_event(core(), conn, 2); // the peer's connection close follows
    EXPECT_EQ(rec_.of("closed").size(), 1u);
    EXPECT_EQ(zep_map_get(core()->links, 600), nullptr); // passive: gone with its connection
    EXPECT_EQ(fake_arq::dropped(), (std::vector<uint32_t>{600}));
}

TEST_F(Dispatch, CloseWhileClosingLocallyIsNotReported) {
    zep_link_t *l = lc::bound_link(core(), 601);
    zep_st(l->opened, uint8_t{1});
    zep_st(l->closing, uint8_t{1});
    recv(lc::msg(ZEP_LINK_CMD_CLOSE_REQ, 601));
    EXPECT_TRUE(rec_.of("closed").empty());
    zep_st(l->opened, uint8_t{1});
    recv(lc::msg(ZEP_LINK_CMD_CLOSE_RES, 601));
    EXPECT_EQ(l->opened, 0);
    link_destroy(&l);
}

TEST_F(Dispatch, AnotherConnectionCannotDriveAnOpenLink) {
    zep_larq_conn_t *own = fake_arq::add_conn(640);
    zep_larq_conn_t *chan = fake_arq::add_conn(641);
    zep_larq_conn_t *stranger = fake_arq::add_conn(642);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 640, lc::u32s({640, 2})), own);
    auto *l = static_cast<zep_link_t *>(zep_map_get(core()->links, 640));
    ASSERT_NE(l, nullptr);
    zep_st(l->chan_conn, chan);
    rec_.clear();
    size_t sent = fake_arq::sent().size();
    for (uint32_t cmd : {ZEP_LINK_CMD_DATA, ZEP_LINK_CMD_DATA_PRIOR, ZEP_LINK_CMD_CLOSE_REQ, ZEP_LINK_CMD_CLOSE_RES})
        recv(lc::msg(cmd, 640, {1, 2, 3}), stranger);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 640, lc::u32s({640, 1})), stranger);
    recv(lc::msg(ZEP_LINK_CMD_DATA, 640, {4}), nullptr); // no connection item at all
    EXPECT_TRUE(rec_.events().empty());
    EXPECT_EQ(l->conn, own); // not rebound
    EXPECT_EQ(l->opened, 1);
    EXPECT_EQ(fake_arq::sent().size(), sent); // no OPEN_RES to the stranger
    EXPECT_EQ(log_.count("from key:642, not a connection of the link (key:640): dropped"), 5u);
    // Its own connections still work, the second channel included.
    recv(lc::msg(ZEP_LINK_CMD_DATA, 640, {7}), own);
    recv(lc::msg(ZEP_LINK_CMD_DATA_PRIOR, 640, {8}), chan);
    EXPECT_EQ(rec_.of("data").size(), 2u);
    recv(lc::msg(ZEP_LINK_CMD_CLOSE_REQ, 640), own);
    EXPECT_EQ(rec_.of("closed").size(), 1u);
}

TEST_F(Dispatch, LossOfASharedConnectionEndsEveryLinkOnIt) {
    zep_larq_conn_t *conn = fake_arq::add_conn(700);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 701, lc::u32s({701, 2})), conn);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 702, lc::u32s({702, 2})), conn);
    zep_link_t *app = link_create(core());
    link_set_sid(app, 703);
    link_set_conn(app, conn);
    zep_st(app->opened, uint8_t{1});
    zep_st(app->reports, uint8_t{ZEP_LINK_REPORTED_CONNECTED}); // as after its connect
    app->user = &from_;
    zep_link_t *other = lc::bound_link(core(), 704);
    zep_st(other->opened, uint8_t{1});

    link_on_conn_event(core(), nullptr, 3); // unknown connection: nothing
    EXPECT_TRUE(rec_.of("closed").empty());
    link_on_conn_event(core(), conn, 3);
    auto closed = rec_.of("closed");
    ASSERT_EQ(closed.size(), 3u);
    for (auto &c : closed) {
        EXPECT_EQ(c.code, -100);
        EXPECT_EQ(c.text, "Close");
    }
    EXPECT_EQ(zep_map_get(core()->links, 701), nullptr);
    EXPECT_EQ(zep_map_get(core()->links, 702), nullptr);
    EXPECT_EQ(zep_map_get(core()->links, 703), app); // application links stay
    EXPECT_EQ(app->connected, 0);
    EXPECT_EQ(app->conn, nullptr);
    EXPECT_EQ(other->connected, 1);
    link_destroy(&app);
    link_destroy(&other);
}

// The lost item is freed only after every link bound to it (as main or as
// second connection) has let go of it, and under links_lock, where a connect
// binds: no sender, closer or binder reaches it once it is freed.
TEST_F(Dispatch, ALostItemIsFreedOnlyAfterItsLinksLetGo) {
    zep_larq_conn_t *conn = nullptr;
    zep_link_t *a = lc::bound_link(core(), 720, &conn);
    zep_link_t *b = link_create(core());
    link_set_sid(b, 721);
    link_set_conn(b, conn);
    zep_link_t *c = lc::bound_link(core(), 722);
    zep_st(c->chan_conn, conn);
    int dropped = 0;
    fake_arq::set_drop_hook([&](zep_larq_conn_t *item) {
        ++dropped;
        EXPECT_EQ(item, conn);
        for (zep_link_t *l : {a, b}) {
            EXPECT_EQ(zep_ld(l->conn), nullptr);
            EXPECT_EQ(zep_ld(l->connected), 0);
        }
        EXPECT_EQ(zep_ld(c->chan_conn), nullptr);
        int held = pthread_mutex_trylock(&core()->links_lock);
        if (held == 0) pthread_mutex_unlock(&core()->links_lock);
        EXPECT_EQ(held, EBUSY) << "freed without links_lock";
    });
    zep_st(conn->connected, uint8_t{0});
    link_on_conn_event(core(), conn, 3);
    fake_arq::set_drop_hook(nullptr);
    EXPECT_EQ(dropped, 1);
    EXPECT_NE(zep_ld(c->conn), nullptr); // its own connection is another one
    for (zep_link_t *l : {a, b, c}) link_destroy(&l);
}

TEST_F(Dispatch, SecondChannelRelayAndDormancyStates) {
    zep_link_t *l = lc::bound_link(core(), 82);
    zep_st(l->p2p_key, 82u);                 // the relay answers come on its own connection, a client's to the server
    zep_larq_conn_t *chan = server_conn(83); // the peer-to-peer server forwards the channel
    zep_st(l->chan_state, int32_t{ZEP_CHAN_NONE});
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2A, 82, {}, 1, -1003));
    EXPECT_EQ(l->chan_state, ZEP_CHAN_OFFLINE);
    zep_st(l->chan_state, int32_t{ZEP_CHAN_NONE});
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2A, 82, std::vector<uint8_t>(62, 0), 1, 0));
    EXPECT_EQ(l->chan_state, ZEP_CHAN_TURN);

    testing::internal::CaptureStdout();
    recv(lc::msg(ZEP_LINK_CMD_P2PCHANNEL, 82, lc::u32s({1, 0xCAFE})), chan);
    std::string banner = testing::internal::GetCapturedStdout();
    EXPECT_NE(banner.find("twochannel"), std::string::npos);
    EXPECT_EQ(l->chan_state, ZEP_CHAN_UP);
    EXPECT_EQ(l->chan_conn, chan);
    EXPECT_EQ(l->dst_key, 0xCAFEu);
    EXPECT_EQ(l->two_channel, 1);
    recv(lc::msg(ZEP_LINK_CMD_TURN_S2D, 82, std::vector<uint8_t>(62, 0), 1, 5), chan);
    EXPECT_EQ(l->two_channel, 0);

    recv(lc::msg(ZEP_LINK_CMD_DORMANCY_RES, 82));
    EXPECT_EQ(l->dormancy_res, 1);
    auto data = rec_.of("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, lc::u32s({0, 0, 303, 0, 0}));

    recv(lc::msg(ZEP_LINK_CMD_HOLE_S2A, 82));
    EXPECT_EQ(l->peer_addr.tcp_port, 40001u);
    link_destroy(&l);
}

TEST_F(Dispatch, V2MessagesBindTheChannelAndDeliverPastTheLongHeader) {
    zep_larq_conn_t *chan = fake_arq::add_conn(84);
    std::vector<uint8_t> payload(40 + 3, 0);
    memcpy(payload.data() + 8, "peer-17", 7);
    payload[40] = 1, payload[41] = 2, payload[42] = 3;
    recv(lc::msg(ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 85, payload), chan);
    auto *l = static_cast<zep_link_t *>(zep_map_get(core()->links, 85));
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->chan_conn, chan);
    EXPECT_EQ(l->connected, 1);
    auto data = rec_.of("data");
    ASSERT_EQ(data.size(), 1u);
    EXPECT_EQ(data[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
    testing::internal::CaptureStdout();
    recv(lc::msg(ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 85, payload, 1, -1003), chan);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("id peer-17 设备离线"), std::string::npos) << out;
    EXPECT_EQ(rec_.of("data").size(), 1u);
}

TEST_F(Dispatch, DeliveriesDuringTheStartWaitForItsEndAndNoneIsTakenAfterTheStop) {
    zep_larq_conn_t *bound = nullptr;
    zep_link_t *l = lc::bound_link(core(), 619, &bound);
    link_recv_stop(core()); // returns at once: no callback is inside
    zep_larq_conn_t *conn = fake_arq::add_conn(620);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 620, lc::u32s({620, 2})), conn);
    recv({0xAB});
    EXPECT_EQ(zep_map_count(core()->links), 1);
    EXPECT_TRUE(rec_.events().empty());
    EXPECT_TRUE(fake_arq::sent().empty());
    link_on_conn_event(core(), conn, 2); // the adapter still forgets the connection
    EXPECT_EQ(fake_arq::dropped(), (std::vector<uint32_t>{620}));
    // A link's connection lost during the stop: nothing is reported, and the
    // link lets go of the item before it is freed (the keepalive and the
    // modules' stops still send on links meanwhile).
    link_on_conn_event(core(), bound, 2);
    EXPECT_EQ(fake_arq::dropped(), (std::vector<uint32_t>{620, 619}));
    EXPECT_EQ(zep_ld(l->conn), nullptr);
    EXPECT_EQ(zep_ld(l->connected), 0);
    EXPECT_EQ(zep_map_get(core()->links, 619), l) << "no link is destroyed during the stop";
    EXPECT_TRUE(rec_.events().empty());
    EXPECT_EQ(core()->cb_active, 0u);

    // Still being built: a delivery waits until the start marks its end,
    // and is then taken, not lost.
    __atomic_store_n(&core()->started, uint8_t{0}, __ATOMIC_SEQ_CST);
    zep_larq_conn_t *c2 = fake_arq::add_conn(621);
    std::thread rx([&] { recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 621, lc::u32s({621, 2})), c2); });
    zep_test::wait_until([&] { return __atomic_load_n(&core()->cb_active, __ATOMIC_SEQ_CST) != 0; },
                         std::chrono::seconds(10));
    EXPECT_EQ(__atomic_load_n(&core()->cb_active, __ATOMIC_SEQ_CST), 1u) << "the delivery is held at the gate";
    EXPECT_EQ(zep_map_count(core()->links), 1);
    link_recv_start(core());
    rx.join();
    EXPECT_EQ(zep_map_count(core()->links), 2);
    EXPECT_EQ(fake_arq::sent().size(), 1u) << "answered with OPEN_RES";
}

std::atomic<int> g_in_data{0};
std::atomic<bool> g_release{false};
void blocking_on_data(void *, zep_link_t *, const void *, int32_t) {
    g_in_data = 1;
    while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(Dispatch, StoppingWaitsForACallbackStillInside) {
    zep_larq_conn_t *conn = nullptr;
    zep_link_t *l = lc::bound_link(core(), 630, &conn);
    core()->cbs.on_data = blocking_on_data;
    g_in_data = 0;
    g_release = false;
    std::thread rx([&] { recv(lc::msg(ZEP_LINK_CMD_DATA, 630, {1}), conn); });
    if (!zep_test::wait_until([] { return g_in_data != 0; }, std::chrono::seconds(10)))
        g_release = true; // let the thread go before failing
    ASSERT_TRUE(g_in_data) << "on_data never ran";
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        link_recv_stop(core());
        stopped = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(stopped) << "stop returned while on_data was still running";
    g_release = true;
    rx.join();
    stopper.join();
    EXPECT_TRUE(stopped);
    link_recv_start(core());
    core()->cbs = cbs_;
    link_destroy(&l);
}

class DeviceDispatch : public Dispatch {
    uint32_t role() const override { return ZEP_ROLE_DEVICE; }
};

TEST_F(DeviceDispatch, PeerCloseOnADeviceDestroysTheLink) {
    // A device record with no thread: present, and its id is read for the
    // links that peers open.
    zep_link_dev_t dev{};
    pthread_mutex_init(&dev.lock, nullptr);
    snprintf(dev.id, sizeof dev.id, "DEV-9");
    dev.core = core();
    core()->dev = &dev;
    link_dev_hook_recv(&dev, true);
    zep_larq_conn_t *conn = fake_arq::add_conn(610);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 610, lc::u32s({610, 2})), conn);
    auto *opened = static_cast<zep_link_t *>(zep_map_get(core()->links, 610));
    ASSERT_NE(opened, nullptr);
    EXPECT_STREQ(opened->uid, "DEV-9");
    recv(lc::msg(ZEP_LINK_CMD_CLOSE_REQ, 610), conn);
    ASSERT_EQ(rec_.of("closed").size(), 1u);
    EXPECT_EQ(rec_.of("closed")[0].code, -101);
    EXPECT_EQ(zep_map_get(core()->links, 610), nullptr);
    link_dev_hook_recv(&dev, false);
    core()->dev = nullptr;
    pthread_mutex_destroy(&dev.lock);
}

TEST(RecvMinLen, CoversEveryWordTheHandlersRead) {
    zep_link_hdr_t h{};
    struct {
        uint32_t cmd;
        int32_t ecode;
        bool creating;
        int32_t need;
    } table[] = {{ZEP_LINK_CMD_DATA, 0, false, 32},
                 {ZEP_LINK_CMD_OPEN_RES, 0, false, 32},
                 {ZEP_LINK_CMD_OPEN_REQ, 0, true, 40},
                 {ZEP_LINK_CMD_HOLE_PUNCH, 0, true, 36},
                 {ZEP_LINK_CMD_HOLE_PUNCH, 0, false, 32},
                 {ZEP_LINK_CMD_PING, 0, false, 32},
                 {ZEP_LINK_CMD_PONG, 0, false, 36},
                 {ZEP_LINK_CMD_P2PCHANNEL_RES, 0, false, 40},
                 {ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 0, true, 72},
                 {ZEP_LINK_CMD_DEV_SESSION_RES, 3, false, 40},
                 {ZEP_LINK_CMD_DEV_LOGIN_RES, 0, false, 36},
                 {ZEP_LINK_CMD_WAKEUP_LOGIN_RES, 0, false, 36},
                 {ZEP_LINK_CMD_TURN_S2D, 0, true, 94},
                 {ZEP_LINK_CMD_TURN_S2A, -1003, false, 32}};
    for (auto &t : table) {
        h.cmd = t.cmd;
        h.ecode = t.ecode;
        EXPECT_EQ(link_recv_min_len(&h, false, t.creating), t.need) << t.cmd;
    }
}

// What the receive path has always asked of each command, held against the
// command table and then against what the dispatch does with every row:
// one byte short is InvalidData, the exact length is handled, a stranger's
// message for a link whose row names its senders is dropped unseen, and a
// creating command makes a link only with the word its link keeps.
struct RowRule {
    uint32_t cmd;
    int32_t need;         // status 0, second channel down
    int32_t need_up;      // on an up second channel
    int32_t need_refused; // with a non-zero status
    zep_sender sender;
    int32_t create_need; // 0: creates no link
    int8_t owner;
};
constexpr int8_t k_none = ZEP_LINK_OWNER_NONE, k_dev = ZEP_LINK_OWNER_DEVICE, k_relay = ZEP_LINK_OWNER_RELAY;
const RowRule k_rules[] = {
    {ZEP_LINK_CMD_DEV_NONCE_RES, 96, 96, 96, zep_sender::owner, 0, k_dev},
    {ZEP_LINK_CMD_DEV_SESSION_RES, 40, 40, 40, zep_sender::owner, 0, k_dev},
    {ZEP_LINK_CMD_DEV_LOGIN_RES, 36, 36, 36, zep_sender::owner, 0, k_dev},
    {ZEP_LINK_CMD_WAKEUP_LOGIN_RES, 36, 36, 36, zep_sender::owner, 0, k_dev},
    {ZEP_LINK_CMD_HOLE_S2D, 32, 32, 32, zep_sender::any, 36, k_none},
    {ZEP_LINK_CMD_HOLE_S2D2, 32, 32, 32, zep_sender::any, 0, k_none},
    {ZEP_LINK_CMD_HOLE_S2A, 32, 32, 32, zep_sender::any, 0, k_none},
    {ZEP_LINK_CMD_HOLE_PUNCH, 32, 32, 32, zep_sender::any, 36, k_none},
    {ZEP_LINK_CMD_ECHO_RES, 32, 32, 32, zep_sender::any, 0, k_none},
    {201, 32, 32, 32, zep_sender::any, 0, k_none},
    {ZEP_LINK_CMD_TURN_S2D, 94, 94, 32, zep_sender::device_server, 94, k_relay},
    {ZEP_LINK_CMD_TURN_S2A, 94, 94, 32, zep_sender::p2p_only, 0, k_relay},
    {ZEP_LINK_CMD_DEVICE_LOGINTURN_RES, 32, 32, 32, zep_sender::main_conn, 0, k_relay},
    {ZEP_LINK_CMD_CLIENT_LOGINTURN_RES, 32, 32, 32, zep_sender::main_conn, 0, k_relay},
    {ZEP_LINK_CMD_TURN_CLOSE, 32, 32, 32, zep_sender::any, 0, k_none},
    {ZEP_LINK_CMD_PING, 32, 32, 32, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_PONG, 36, 36, 36, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_DATA, 32, 32, 32, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_DATA_PRIOR, 32, 32, 32, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_P2PCHANNEL_DATA, 32, 40, 32, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_OPEN_REQ, 40, 40, 40, zep_sender::own_or_unbound, 40, k_none},
    {ZEP_LINK_CMD_OPEN_RES, 32, 32, 32, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_CLOSE_REQ, 32, 32, 32, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_CLOSE_RES, 32, 32, 32, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_CLOSE_P2PCHANNEL, 32, 32, 32, zep_sender::own, 0, k_none},
    {ZEP_LINK_CMD_P2PCHANNEL, 40, 40, 40, zep_sender::own_or_server, 40, k_none},
    {ZEP_LINK_CMD_P2PCHANNEL_RES, 40, 40, 40, zep_sender::p2p_server, 0, k_none},
    {ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 72, 72, 72, zep_sender::own_or_server, 72, k_none},
    {ZEP_LINK_CMD_DORMANCY_RES, 32, 32, 32, zep_sender::own, 0, k_none},
};

TEST(CommandTable, HoldsTheRulesOfEveryCommand) {
    int32_t n = 0;
    const zep_link_cmd_t *rows = link_cmd_rows(&n);
    ASSERT_EQ(n, static_cast<int32_t>(std::size(k_rules))) << "a row without its rule here, or a rule without its row";
    for (const RowRule &r : k_rules) {
        const zep_link_cmd_t *row = link_cmd_row(r.cmd);
        ASSERT_NE(row, nullptr) << r.cmd;
        EXPECT_GE(row, rows);
        EXPECT_LT(row, rows + n);
        zep_link_hdr_t h{};
        h.cmd = r.cmd;
        EXPECT_EQ(link_recv_min_len(&h, false, false), r.need) << r.cmd;
        EXPECT_EQ(link_recv_min_len(&h, true, false), r.need_up) << r.cmd;
        EXPECT_EQ(link_recv_min_len(&h, false, r.create_need != 0), r.create_need ? r.create_need : r.need) << r.cmd;
        h.ecode = -1;
        EXPECT_EQ(link_recv_min_len(&h, false, false), r.need_refused) << r.cmd;
        EXPECT_EQ(row->sender, r.sender) << r.cmd;
        EXPECT_EQ(row->creates != zep_creates::no, r.create_need != 0) << r.cmd;
        EXPECT_EQ(row->owner, r.owner) << r.cmd;
        EXPECT_TRUE(row->handler || row->owner != k_none || r.cmd == ZEP_LINK_CMD_TURN_CLOSE)
            << r.cmd << ": a row that nothing handles";
    }
    for (uint32_t cmd : {0u, 2u, 15u, 39u, 302u, 400u, 511u, 512u, 0xFFFFFFFFu})
        EXPECT_EQ(link_cmd_row(cmd), nullptr) << cmd;
}

TEST_F(Dispatch, EveryRowIsAdmittedByItsLengthSenderAndCreationRule) {
    zep_larq_conn_t *stranger = fake_arq::add_conn(9000);
    uint32_t sid = 700;
    auto short_line = [](uint32_t s, int32_t len, int32_t need) {
        return "sid:" + std::to_string(s) + " short data len:" + std::to_string(len) + " need:" + std::to_string(need);
    };
    for (const RowRule &r : k_rules) {
        for (bool up : {false, true}) {
            SCOPED_TRACE(std::to_string(r.cmd) + (up ? " on an up second channel" : ""));
            // A link on its own connection, which is also what the rows'
            // server rules accept.
            zep_link_t *l = lc::bound_link(core(), ++sid);
            zep_st(l->p2p_key, sid);
            zep_st(core()->server_key, sid);
            zep_st(l->chan_state, int32_t{up ? ZEP_CHAN_UP : ZEP_CHAN_NONE});
            int32_t need = up ? r.need_up : r.need;
            log_.clear();
            rec_.clear();
            if (need > 32) {
                recv(lc::msg(r.cmd, sid, std::vector<uint8_t>(static_cast<size_t>(need - 32 - 1), 0)), l->conn);
                EXPECT_TRUE(log_.has(short_line(sid, need - 1, need)));
                ASSERT_EQ(rec_.of("event").size(), 1u);
                EXPECT_EQ(rec_.of("event")[0].code, -4);
            }
            log_.clear();
            rec_.clear();
            recv(lc::msg(r.cmd, sid, std::vector<uint8_t>(static_cast<size_t>(need - 32), 0)), l->conn);
            EXPECT_FALSE(log_.has("short data")) << "the exact length is enough";
            EXPECT_TRUE(rec_.of("event").empty());
            // Lengths are not judged for a stranger's message: it causes
            // nothing for the link, not even a report.
            bool open_to_all = r.sender == zep_sender::any || r.sender == zep_sender::owner;
            zep_st(core()->server_key, 0u);
            log_.clear();
            rec_.clear();
            recv(lc::msg(r.cmd, sid, {}), stranger);
            EXPECT_EQ(log_.has("from key:9000, not a connection of the link"), !open_to_all);
            if (!open_to_all) { EXPECT_TRUE(rec_.events().empty()); }
            zep_link_t *still = link_pin(core(), sid);
            link_unpin(core(), still);
            if (still) link_destroy(&still);
        }
        if (r.create_need == 0) continue;
        SCOPED_TRACE(std::to_string(r.cmd) + " for a new sid");
        zep_larq_conn_t *creator = fake_arq::add_conn(++sid);
        zep_st(core()->server_key, sid); // the relay announcement's sender
        int before = zep_map_count(core()->links);
        log_.clear();
        recv(lc::msg(r.cmd, sid, std::vector<uint8_t>(static_cast<size_t>(r.create_need - 32 - 1), 0)), creator);
        EXPECT_TRUE(log_.has(short_line(sid, r.create_need - 1, r.create_need)));
        EXPECT_EQ(zep_map_count(core()->links), before);
        recv(lc::msg(r.cmd, sid, std::vector<uint8_t>(static_cast<size_t>(r.create_need - 32), 0)), creator);
        // An announcement that no relay took leaves no link behind.
        EXPECT_EQ(zep_map_count(core()->links), before + (r.owner == k_relay ? 0 : 1));
        zep_st(core()->server_key, 0u);
    }
}

} // namespace

namespace {

// The second channel ends with its connection: the link forgets it (the
// adapter hands the item to the next connection), and a peer's channel
// close leaves an application's link in the table with its main connection.
TEST_F(Dispatch, SecondChannelEndsWithoutTouchingTheApplicationsLink) {
    zep_link_t *l = lc::bound_link(core(), 90);
    l->passive = 0;
    zep_larq_conn_t *chan = server_conn(91);
    testing::internal::CaptureStdout();
    recv(lc::msg(ZEP_LINK_CMD_P2PCHANNEL_RES, 90, lc::u32s({1, 7})), chan);
    (void)testing::internal::GetCapturedStdout();
    ASSERT_EQ(l->chan_conn, chan);
    ASSERT_EQ(l->two_channel, 1);
    link_on_conn_event(core(), chan, 3);
    EXPECT_EQ(l->chan_conn, nullptr);
    EXPECT_EQ(l->chan_state, ZEP_CHAN_NONE);
    EXPECT_EQ(l->connected, 1); // the main connection is untouched

    zep_larq_conn_t *chan2 = server_conn(92);
    testing::internal::CaptureStdout();
    recv(lc::msg(ZEP_LINK_CMD_P2PCHANNEL_RES, 90, lc::u32s({1, 8})), chan2);
    (void)testing::internal::GetCapturedStdout();
    recv(lc::msg(ZEP_LINK_CMD_CLOSE_P2PCHANNEL, 90), chan2);
    EXPECT_EQ(zep_map_get(core()->links, 90), l);
    EXPECT_EQ(l->two_channel, 0);
    EXPECT_EQ(l->chan_conn, nullptr);
    EXPECT_EQ(l->chan_state, ZEP_CHAN_NONE);
    EXPECT_TRUE(log_.has("zep_link_close_proc not need destroy sid 90  ZEP_LINK_CMD_CLOSE_P2PCHANNEL"));
    link_destroy(&l);
}

// An open link that ends (the peer's close, the loss of its connection)
// before its connect has reported on_connected: on_closed follows
// on_connected, on the thread that reports it, and never comes first.
TEST_F(Dispatch, OnClosedNeverComesBeforeOnConnected) {
    struct {
        const char *what;
        uint32_t sid;
        bool close_req;
        int32_t code;
    } cases[] = {{"peer's close", 330, true, -101}, {"lost connection", 331, false, -100}};
    for (auto &t : cases) {
        rec_.clear();
        zep_larq_conn_t *conn = nullptr;
        zep_link_t *l = lc::bound_link(core(), t.sid, &conn);
        l->user = &from_;
        zep_st(l->opened, uint8_t{1}); // OPEN_RES came; the connect has not reported yet
        if (t.close_req)
            recv(lc::msg(ZEP_LINK_CMD_CLOSE_REQ, t.sid));
        else
            link_on_conn_event(core(), conn, 2);
        EXPECT_TRUE(rec_.events().empty()) << t.what;
        link_report_connected(core(), l);
        auto ev = rec_.events();
        ASSERT_EQ(ev.size(), 2u) << t.what;
        EXPECT_EQ(ev[0].kind, "connected") << t.what;
        EXPECT_EQ(ev[1].kind, "closed") << t.what;
        EXPECT_EQ(ev[1].code, t.code) << t.what;
        EXPECT_EQ(ev[1].user, &from_) << t.what;
        link_report_connected(core(), l); // a repeated report brings no second end
        EXPECT_EQ(rec_.of("closed").size(), 1u) << t.what;
        link_destroy(&l);
    }
}

} // namespace

namespace {

// What an intruder could change on a link by naming its sid.
struct LinkState {
    uint32_t pp_key, key, dst_key;
    uint8_t opened, connected, dormancy_res, two_channel;
    int32_t chan_state;
    zep_larq_conn_t *conn, *chan_conn;
    bool operator==(const LinkState &) const = default;
};
LinkState state_of(const zep_link_t *l) {
    return {zep_ld(l->pp_key),    zep_ld(l->key),          zep_ld(l->dst_key),     zep_ld(l->opened),
            zep_ld(l->connected), zep_ld(l->dormancy_res), zep_ld(l->two_channel), zep_ld(l->chan_state),
            zep_ld(l->conn),      zep_ld(l->chan_conn)};
}

// A second connection that names another link's sid changes nothing of it:
// not its keepalive, its open or dormancy state, nor its second channel.
class Intruder : public Dispatch {
  protected:
    void SetUp() override {
        Dispatch::SetUp();
        core()->pingpong = link_pingpong_init(core());
        ASSERT_NE(core()->pingpong, nullptr);
    }
    void TearDown() override { link_pingpong_deinit(&core()->pingpong); }
};

TEST_F(Intruder, MessagesFromAnotherConnectionChangeNothing) {
    zep_larq_conn_t *own = fake_arq::add_conn(660);
    zep_larq_conn_t *stranger = fake_arq::add_conn(661);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 660, lc::u32s({660, 2})), own);
    auto *l = static_cast<zep_link_t *>(zep_map_get(core()->links, 660));
    ASSERT_NE(l, nullptr);
    zep_st(l->opened, uint8_t{0}); // as while the opener waits for OPEN_RES
    rec_.clear();
    const LinkState before = state_of(l);
    std::vector<uint8_t> v2(40 + 4, 0);
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"PING", lc::msg(ZEP_LINK_CMD_PING, 660, std::vector<uint8_t>(32, 0), 5000)},
        {"PONG", lc::msg(ZEP_LINK_CMD_PONG, 660, lc::u32s({5001}), 5000)},
        {"OPEN_RES", lc::msg(ZEP_LINK_CMD_OPEN_RES, 660, lc::u32s({660, 0}))},
        {"DORMANCY_RES", lc::msg(ZEP_LINK_CMD_DORMANCY_RES, 660)},
        {"P2PCHANNEL", lc::msg(ZEP_LINK_CMD_P2PCHANNEL, 660, lc::u32s({1, 0xBAD}))},
        {"P2PCHANNEL_RES", lc::msg(ZEP_LINK_CMD_P2PCHANNEL_RES, 660, lc::u32s({1, 0xBAD}))},
        {"V2 data", lc::msg(ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 660, v2)},
        {"V2 notice", lc::msg(ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 660, v2, 7, -1000)},
        {"channel data", lc::msg(ZEP_LINK_CMD_P2PCHANNEL_DATA, 660, {1, 2})},
        {"channel close", lc::msg(ZEP_LINK_CMD_CLOSE_P2PCHANNEL, 660)},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        recv(c.bytes, stranger);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(state_of(l), before) << c.what;
        EXPECT_EQ(out, "") << c.what;
        for (const auto &e : rec_.events()) ADD_FAILURE() << c.what << ": " << e.kind << " " << e.code;
        rec_.clear();
    }
    EXPECT_TRUE(rec_.events().empty());
    EXPECT_EQ(log_.count("from key:661, not a connection of the link (key:660): dropped"), std::size(cases));

    // The same messages on the link's own connection do act on it.
    recv(lc::msg(ZEP_LINK_CMD_OPEN_RES, 660, lc::u32s({660, 0})), own);
    EXPECT_EQ(l->opened, 1);
    recv(lc::msg(ZEP_LINK_CMD_PONG, 660, lc::u32s({5001}), 5000), own);
    EXPECT_EQ(l->pp_key, 5001u);
    recv(lc::msg(ZEP_LINK_CMD_DORMANCY_RES, 660), own);
    EXPECT_EQ(l->dormancy_res, 1);
}

// The legitimate other carrier: a device's connection to the peer-to-peer
// server brings a second channel to a link that has its own connection.
TEST_F(Intruder, TheServerConnectionBringsASecondChannel) {
    zep_link_t *l = lc::bound_link(core(), 670);
    zep_larq_conn_t *srv = server_conn(671);
    testing::internal::CaptureStdout();
    recv(lc::msg(ZEP_LINK_CMD_P2PCHANNEL, 670, lc::u32s({1, 0xAB})), srv);
    (void)testing::internal::GetCapturedStdout();
    EXPECT_EQ(l->chan_conn, srv);
    EXPECT_EQ(l->dst_key, 0xABu);
    // A server link whose uid does not name its key is no server link.
    zep_link_t *other = lc::bound_link(core(), 672);
    link_set_uid(other, "9999");
    zep_st(l->chan_conn, static_cast<zep_larq_conn_t *>(nullptr));
    recv(lc::msg(ZEP_LINK_CMD_P2PCHANNEL, 670, lc::u32s({1, 0xCD})), other->conn);
    EXPECT_EQ(l->chan_conn, nullptr);
    EXPECT_EQ(l->dst_key, 0xABu);
}

// Keepalive messages from an intruder cannot keep a dead link alive: the
// real peer falls silent, the intruder keeps answering for it, and the link
// is declared lost after six silent periods all the same.
TEST_F(Intruder, ASilentPeerIsDeclaredLostThoughAnotherConnectionAnswersForIt) {
    zep_larq_conn_t *own = fake_arq::add_conn(680);
    zep_larq_conn_t *stranger = fake_arq::add_conn(681);
    recv(lc::msg(ZEP_LINK_CMD_OPEN_REQ, 680, lc::u32s({680, 2})), own); // registers with the keepalive
    auto *l = static_cast<zep_link_t *>(zep_map_get(core()->links, 680));
    ASSERT_NE(l, nullptr);
    const uint32_t pp_key = l->pp_key;
    auto start = std::chrono::steady_clock::now();
    auto limit = start + std::chrono::seconds(ZEP_PINGPONG_PERIOD_S * ZEP_PINGPONG_LOST_MAX + 5);
    uint32_t k = 1;
    while (!zep_ld(l->pingpong_losted) && std::chrono::steady_clock::now() < limit) {
        recv(lc::msg(ZEP_LINK_CMD_PONG, 680, lc::u32s({k}), k), stranger);
        recv(lc::msg(ZEP_LINK_CMD_PING, 680, std::vector<uint8_t>(32, 0), k), stranger);
        ++k;
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the intruder's pace
    }
    double lost_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(l->pingpong_losted, 1) << "still alive after " << lost_after << " s";
    EXPECT_GE(lost_after, ZEP_PINGPONG_FIRST_S + ZEP_PINGPONG_PERIOD_S * (ZEP_PINGPONG_LOST_MAX - 1) - 1.0);
    EXPECT_EQ(l->pp_key, pp_key) << "the intruder moved the keepalive key";
}

} // namespace
