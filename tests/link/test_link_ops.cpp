// Link operations and the client connector's direct-address road, over the
// in-memory adapter; the peer's answers are played from inside the sends.
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/core_fixture.h"
#include "zep/connect/zep_link_client.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/api/zep_link_api_ops.h"
#include "zep/link/zep_link_ops.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_recv.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_map.h"
#include "tests/support/closed_network.h"

namespace {

uint32_t ipv4_of(const zep_addr_t &a) {
    uint32_t v;
    memcpy(&v, a.addr, 4);
    return v;
}

class Ops : public ::testing::Test {
  protected:
    void SetUp() override {
        cbs_ = rec_.cbs();
        tc_ = std::make_unique<lc::TestCore>(role(), &cbs_);
        if (role() == ZEP_ROLE_CLIENT)
            core()->client = link_client_init(core(), nullptr, dummy_turn(), dummy_pingpong());
    }
    void TearDown() override {
        fake_arq::set_send_hook(nullptr);
        link_client_deinit(&core()->client);
    }
    virtual uint32_t role() const { return ZEP_ROLE_CLIENT; }
    zep_link_core_t *core() { return tc_->core; }
    // Modules that the connector only stores.
    static zep_turn_t *dummy_turn() { return reinterpret_cast<zep_turn_t *>(0x10); }
    static zep_pingpong_t *dummy_pingpong() { return reinterpret_cast<zep_pingpong_t *>(0x20); }

    // The device end: answers OPEN_REQ with OPEN_RES and DORMANCY_REQ with
    // DORMANCY_RES, from inside the send.
    void answer_like_a_device(bool dormancy = true) {
        fake_arq::set_send_hook([this, dormancy](zep_larq_conn_t *c, const uint8_t *d, uint32_t n) {
            zep_link_hdr_t h;
            if (link_hdr_decode(d, static_cast<int32_t>(n), &h) != 0) return;
            std::vector<uint8_t> res;
            if (h.cmd == ZEP_LINK_CMD_OPEN_REQ) res = lc::msg(ZEP_LINK_CMD_OPEN_RES, h.sid, lc::u32s({h.sid, 0}));
            if (h.cmd == ZEP_LINK_CMD_DORMANCY_REQ && dormancy) res = lc::msg(ZEP_LINK_CMD_DORMANCY_RES, h.sid);
            if (res.empty()) return;
            zep_addr_t from{};
            from.family = ZEP_AF_INET;
            uint32_t ip = 0x7F000001u;
            memcpy(from.addr, &ip, 4);
            from.tcp_port = 9000;
            link_on_recv(core(), c, res.data(), static_cast<int32_t>(res.size()), &from);
        });
    }
    zep_test::LogCapture log_;
    lc::Recorder rec_;
    zep_link_cbs_t cbs_{};
    std::unique_ptr<lc::TestCore> tc_;
};

TEST_F(Ops, CreateStartsWithoutSecondChannelAndWithoutSid) {
    int user = 0;
    zep_link_t *l = zep_link_create(core(), &user);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->user, &user);
    EXPECT_EQ(l->chan_state, ZEP_CHAN_NONE);
    EXPECT_EQ(l->chan_conn, nullptr);
    EXPECT_FALSE(link_is_valid(core(), l)); // no sid yet
    uint8_t b[40];
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA, 1, b + 32, 8, 0), -1);
    EXPECT_EQ(zep_link_create(nullptr, &user), nullptr);
    EXPECT_EQ(zep_link_get_hdr_size(), 32);
    zep_link_close(&l);
}

TEST_F(Ops, ServerTextsAreReadAsHostColonPort) {
    struct {
        const char *text;
        int32_t rt;
        uint32_t ip;
        uint32_t port;
        const char *line;
    } table[] = {
        {"127.0.0.1:9000", 0, 0x7F000001u, 9000, nullptr},
        {"localhost:19999", 0, 0x7F000001u, 19999, nullptr}, // an IPv4 entry even when ::1 is listed too
        {"10.0.0.5:9000", 0, 0x0A000005u, 9000, nullptr},    // parsed only: nothing is sent to it
        {"10.0.0.5", -1, 0, 0, nullptr},
        {":9000", -1, 0, 0, "getaddrinfo:"},
        {":", -1, 0, 0, nullptr},
        {"0123456789012345678901234567890123456789:80", -1, 0, 0, "invalid svraddr, host longer than 31"},
    };
    for (auto &t : table) {
        log_.clear();
        zep_addr_t a{};
        EXPECT_EQ(zep_link_parse_svraddr(t.text, &a), t.rt) << t.text;
        if (t.rt == 0) {
            EXPECT_EQ(a.family, ZEP_AF_INET);
            EXPECT_EQ(ipv4_of(a), t.ip) << t.text;
            EXPECT_EQ(a.udp_port, t.port);
            EXPECT_EQ(a.tcp_port, t.port);
            EXPECT_EQ(a.ssl_port, 0u);
        }
        if (t.line) { EXPECT_TRUE(log_.has(t.line)) << t.text; }
    }
}

TEST_F(Ops, ConnectArgumentChecks) {
    zep_link_t *l = zep_link_create(core(), nullptr);
    EXPECT_EQ(zep_link_connect(nullptr, "1", "127.0.0.1:1", 1), -2);
    EXPECT_EQ(zep_link_connect(l, nullptr, nullptr, 1), -2);
    EXPECT_EQ(zep_link_connect(l, "", "10.0.0.5", 1), -1);
    EXPECT_TRUE(log_.has("invalid connect args: uid: svraddr:10.0.0.5"));
    EXPECT_EQ(zep_link_connect(l, nullptr, ":9000", 1), -1); // does not resolve: no direct address left
    EXPECT_TRUE(log_.has("invalid connect args: uid:(null) svraddr::9000"));
    // A device id alone takes the device-id road: not on the LAN, and no
    // gateway answers here.
    EXPECT_EQ(zep_link_connect(l, "12345", nullptr, 1), -310);
    EXPECT_STREQ(l->uid, "12345");
    EXPECT_TRUE(fake_arq::connects().empty());
    EXPECT_TRUE(rec_.of("connected").empty());
    zep_link_close(&l);
}

TEST_F(Ops, DirectConnectOpensTheLinkAndReportsIt) {
    answer_like_a_device();
    int user = 0;
    zep_link_t *l = zep_link_create(core(), &user);
    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9000", 5), 0);
    ASSERT_EQ(fake_arq::connects().size(), 1u);
    auto c = fake_arq::connects()[0];
    EXPECT_FALSE(c.v3); // automatic type: TCP only, the plain connect
    EXPECT_EQ(c.tcp_only, 1);
    EXPECT_EQ(c.key, l->sid);
    EXPECT_NE(l->sid, 0u);
    EXPECT_EQ(c.dst.tcp_port, 9000u);
    EXPECT_EQ(c.dst.udp_port, 9000u);
    EXPECT_EQ(l->type, 2u);
    EXPECT_EQ(link_client_steps_of(core()->client, l)->res_ip, 0);
    EXPECT_EQ(l->ecode, 0);
    EXPECT_TRUE(link_is_valid(core(), l));
    auto ev = rec_.of("connected");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].user, &user);
    EXPECT_EQ(ev[0].code, 101);
    EXPECT_EQ(ev[0].text, "IpTcp");
    EXPECT_EQ(ev[0].info.sid, l->sid);
    EXPECT_EQ(ev[0].info.peer.tcp_port, 9000u);

    zep_link_conninfo_t info{};
    EXPECT_EQ(zep_link_get_conninfo(l, &info), 0);
    EXPECT_EQ(info.sid, l->sid);
    EXPECT_EQ(info.type, 2u);
    EXPECT_EQ(ipv4_of(info.peer), 0x7F000001u);
    EXPECT_GE(info.t_total, info.t_open);
    EXPECT_EQ(info.t_reserved[0], 0u);
    EXPECT_EQ(zep_link_get_conninfo(l, nullptr), -1);
    EXPECT_EQ(zep_link_get_conninfo(nullptr, &info), -1);
    zep_link_close(&l);
}

TEST_F(Ops, EveryConnectAttemptIsReportedAsOneJsonLine) {
    answer_like_a_device();
    zep_client_info_t info{};
    snprintf(info.user_name, sizeof info.user_name, "ann");
    memset(info.network_provider, 'p', sizeof info.network_provider); // no terminator: 31 are read
    ASSERT_EQ(link_client_set_info(core()->client, &info), 0);
    EXPECT_TRUE(log_.has("       user_name:ann"));
    EXPECT_TRUE(log_.has("network_provider:" + std::string(31, 'p')));
    zep_link_t *l = zep_link_create(core(), nullptr);
    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9000", 5), 0);
    auto rep = rec_.of("report");
    ASSERT_EQ(rep.size(), 1u);
    char want[2048];
    snprintf(want, sizeof want,
             "{\"huxav\":\"1.6.4.0\",\"sid\":%u,\"cr\": \"IpTcp\",\"cer\": 0,\"cir\": 0,\"crr\": 0,\"chr\": 0,"
             "\"ctr\": 0,\"ct\": %d,\"ict\": 0,\"rct\": 0,\"hct\": 0,\"tct\": 0,\"id\": \"\",\"ha\": \"0.0.0.0\","
             "\"hp\": 0,\"ta\": \"0.0.0.0\",\"tp\": 0,\"pra\": \"0.0.0.0\",\"prp\": 0,\"rsp\": 0,\"esp\": 0,"
             "\"rsb\": 0,\"esb\": 0,\"rrp\": 0,\"erp\": 0,\"rrb\": 0,\"erb\": 0,\"ist\": 0,\"user\": \"ann\","
             "\"pmod\": \"\",\"sysn\": \"\",\"sysv\": \"\",\"appn\": \"\",\"appv\": \"\",\"nett\": \"\","
             "\"netp\": \"%s\"}",
             l->sid, static_cast<int32_t>(link_client_steps_of(core()->client, l)->times.t_total),
             std::string(31, 'p').c_str());
    EXPECT_EQ(rep[0].text, want);
    // A failed attempt is reported too; a refused forced type writes no result.
    link_client_set_linktype(core()->client, ZEP_LINK_TYPE_TURN_TCP);
    zep_link_t *m = zep_link_create(core(), nullptr);
    EXPECT_EQ(zep_link_connect(m, nullptr, "127.0.0.1:9000", 5), -1);
    ASSERT_EQ(rec_.of("report").size(), 2u);
    EXPECT_NE(rec_.of("report")[1].text.find("\"sid\":0,\"cr\": \"Failed\",\"cer\": 0,\"cir\": 0"), std::string::npos);
    EXPECT_EQ(link_client_conn_report(nullptr, m, want, sizeof want), -1);
    EXPECT_EQ(link_client_set_info(core()->client, nullptr), -1);
    zep_link_close(&l);
    zep_link_close(&m);
}

TEST_F(Ops, UdpTypeUsesTheVersionThreeConnectUdpFirst) {
    answer_like_a_device();
    link_client_set_linktype(core()->client, ZEP_LINK_TYPE_IP_UDP);
    zep_link_t *l = zep_link_create(core(), nullptr);
    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9001", 5), 0);
    auto c = fake_arq::connects().at(0);
    EXPECT_TRUE(c.v3);
    EXPECT_EQ(c.tcp_only, 0);
    EXPECT_EQ(rec_.of("connected").at(0).code, 100);
    zep_link_close(&l);
}

// A link asked for UDP first whose UDP attempt failed comes up over TCP: it
// says so, to the peer in OPEN_REQ, in on_connected and in the report.
TEST_F(Ops, UdpTypeCarriedByTcpSaysTcp) {
    answer_like_a_device();
    link_client_set_linktype(core()->client, ZEP_LINK_TYPE_IP_UDP);
    fake_arq::set_connect_hook([](zep_larq_conn_t *c) { c->tcp = 1; });
    zep_link_t *l = zep_link_create(core(), nullptr);
    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9001", 5), 0);
    fake_arq::set_connect_hook(nullptr);
    EXPECT_EQ(fake_arq::connects().at(0).tcp_only, 0);
    EXPECT_EQ(l->type, ZEP_LINK_TYPE_IP_TCP);
    auto sent = fake_arq::sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(lc::hdr_of(sent[0]).cmd, 20u);
    EXPECT_EQ(link_get_u32le(&sent[0].bytes[36]), ZEP_LINK_TYPE_IP_TCP);
    ASSERT_EQ(rec_.of("connected").size(), 1u);
    EXPECT_EQ(rec_.of("connected")[0].code, 101);
    EXPECT_EQ(rec_.of("connected")[0].text, "IpTcp");
    EXPECT_NE(rec_.of("report").at(0).text.find("\"cr\": \"IpTcp\""), std::string::npos);
    zep_link_close(&l);
}

TEST_F(Ops, DirectConnectFailuresAndRefusedTypes) {
    struct {
        uint32_t linktype;
        const char *uid;
        bool connect_ok;
        int32_t arq_err;
        int32_t rt;
        int32_t ecode; // what the attempt leaves in the link
        size_t attempts;
    } table[] = {
        {0, nullptr, false, -3, -334, -334, 2}, // the transport's "refused" on the last TCP attempt, and under a fresh
                                                // sid
        {0, nullptr, false, -4, -332, -332, 1},
        {1, nullptr, false, -5, -332, -332, 1},
        {2, "555", false, -4, -310, -310, 1}, // then the device-id road: no gateway answers here
        {8, "555", true, 0, -1, 0, 0},        // refused type: not even the device id is tried
        {4, nullptr, true, 0, -1, 0, 0},
        {77, "555", true, 0, -1, 0, 0},
    };
    for (auto &t : table) {
        fake_arq::reset();
        rec_.clear();
        log_.clear();
        link_client_set_linktype(core()->client, t.linktype);
        fake_arq::set_connect_result(t.connect_ok, t.arq_err);
        zep_link_t *l = zep_link_create(core(), nullptr);
        std::string what = std::to_string(t.linktype) + "/" + std::to_string(t.arq_err);
        EXPECT_EQ(zep_link_connect(l, t.uid, "127.0.0.1:9000", 5), t.rt) << what;
        EXPECT_EQ(fake_arq::connects().size(), t.attempts) << what;
        EXPECT_EQ(l->ecode, t.ecode) << what;
        if (t.attempts) {
            EXPECT_EQ(link_client_steps_of(core()->client, l)->res_ip, t.uid ? -320 : t.rt)
                << what;           // the LAN step's, when it ran
            EXPECT_NE(l->sid, 0u); // bound to its random key, and left in the table for the caller
            EXPECT_EQ(zep_map_get(core()->links, l->sid), l);
        } else {
            EXPECT_TRUE(log_.has("force linktype error,type:" + std::to_string(t.linktype))) << what;
            EXPECT_EQ(l->sid, 0u);
        }
        EXPECT_TRUE(rec_.of("connected").empty());
        zep_link_close(&l);
    }
}

TEST_F(Ops, CloseSendsCloseRequestClosesAndFreesInOrder) {
    answer_like_a_device();
    zep_link_t *l = zep_link_create(core(), nullptr);
    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9000", 5), 0);
    uint32_t sid = l->sid;
    zep_larq_conn_t *chan = fake_arq::add_conn(31000);
    zep_st(l->chan_conn, chan);
    log_.clear();
    rec_.clear();
    EXPECT_EQ(zep_link_close(&l), 0);
    EXPECT_EQ(l, nullptr);
    auto sent = fake_arq::sent();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(lc::hdr_of(sent.back()).cmd, 22u);
    EXPECT_EQ(sent.back().prior, 0u) << "queued behind the data sent before it";
    EXPECT_EQ(fake_arq::closed(), (std::vector<uint32_t>{sid, 31000}));
    EXPECT_EQ(zep_map_get(core()->links, sid), nullptr);
    EXPECT_TRUE(rec_.events().empty()); // the closing side gets no callback
    std::vector<int> steps;
    const std::string mark = "testinfo-------------------------";
    for (auto &line : log_.lines()) {
        size_t at = line.find(mark);
        if (at != std::string::npos) steps.push_back(std::stoi(line.substr(at + mark.size())));
    }
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10})) << "the ten steps, in order";
    EXPECT_EQ(zep_link_close(&l), -1);
    EXPECT_EQ(zep_link_close(nullptr), -1);
}

// Connecting a link that is still bound: its old connection gets CLOSE_REQ
// and is closed, and its keepalive and bandwidth entries go, before the new
// connect; nothing of the old one stays under the link.
TEST_F(Ops, ConnectingABoundLinkAgainLeavesItsOldConnectionFirst) {
    answer_like_a_device();
    core()->bwstat = link_bandwidth_stat_init(nullptr, nullptr);
    core()->pingpong = link_pingpong_init(core());
    ASSERT_NE(core()->bwstat, nullptr);
    ASSERT_NE(core()->pingpong, nullptr);
    zep_link_t *l = zep_link_create(core(), nullptr);
    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9000", 5), 0);
    uint32_t old = l->sid;
    ASSERT_NE(zep_map_get(core()->bwstat->map, old), nullptr);
    ASSERT_NE(zep_map_get(core()->pingpong->map, old), nullptr);
    size_t before = fake_arq::sent().size();

    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9000", 5), 0);
    EXPECT_EQ(fake_arq::closed(), std::vector<uint32_t>{old});
    auto sent = fake_arq::sent();
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(sent[before].key, old);
    EXPECT_EQ(lc::hdr_of(sent[before]).cmd, 22u);
    EXPECT_EQ(lc::hdr_of(sent[before + 1]).cmd, 20u); // then the new open
    if (l->sid != old) {                              // the random draw may repeat the old sid
        EXPECT_EQ(zep_map_get(core()->bwstat->map, old), nullptr);
        EXPECT_EQ(zep_map_get(core()->pingpong->map, old), nullptr);
    }
    EXPECT_NE(zep_map_get(core()->bwstat->map, l->sid), nullptr);
    EXPECT_NE(zep_map_get(core()->pingpong->map, l->sid), nullptr);
    EXPECT_EQ(l->key, l->sid);
    EXPECT_EQ(l->connected, 1);
    EXPECT_EQ(rec_.of("connected").size(), 2u);
    EXPECT_TRUE(rec_.of("closed").empty());
    zep_link_close(&l);
    link_pingpong_deinit(&core()->pingpong);
    link_bandwidth_stat_deinit(&core()->bwstat);
}

TEST_F(Ops, SendTakesTheMainConnectionOrThePriorityChannel) {
    zep_link_t *l = lc::bound_link(core(), 2024);
    uint8_t buf[32 + 16] = {0};
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA_PRIOR, 9, buf + 32, 16, 1), 16);
    EXPECT_EQ(fake_arq::sent().at(0).ptr, buf);
    zep_st(l->chan_conn, fake_arq::add_conn(2025));
    zep_st(l->chan_state, int32_t{ZEP_CHAN_UP});
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA_PRIOR, 9, buf + 32, 16, 1), 16);
    auto s = fake_arq::sent().at(1);
    EXPECT_EQ(s.key, 2025u);
    EXPECT_EQ(lc::hdr_of(s).cmd, 48u);
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA, 9, buf + 32, 16, 0), 16); // plain data stays on conn
    EXPECT_EQ(fake_arq::sent().at(2).key, 2024u);
    EXPECT_EQ(zep_link_send(nullptr, ZEP_LINK_CMD_DATA, 9, buf + 32, 16, 0), -1);
    EXPECT_EQ(zep_link_send_v2(l, "x", ZEP_LINK_CMD_DATA, 1, buf, 4), -1);
    link_destroy(&l);
}

TEST_F(Ops, SendCountsOnlyWhatTheTransportTook) {
    core()->bwstat = link_bandwidth_stat_init(nullptr, nullptr);
    ASSERT_NE(core()->bwstat, nullptr);
    zep_link_t *l = lc::bound_link(core(), 2030);
    ASSERT_EQ(link_bandwidth_stat_add(core()->bwstat, 2030), 0);
    uint8_t buf[32 + 100] = {0};
    fake_arq::set_send_result(-10); // a full queue: the caller will try again
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA, 1, buf + 32, 100, 0), -10);
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA, 1, buf + 32, 100, 0), -10);
    fake_arq::set_send_result(INT32_MIN);
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA, 1, buf + 32, 100, 0), 100);
    auto *item = static_cast<zep_bwstat_item_t *>(zep_map_get(core()->bwstat->map, 2030));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->report.tx_total, 100);
    // Lengths whose message length would not fit an i32 are refused before
    // anything is built or counted.
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA, 1, buf + 32, INT32_MAX, 0), -1);
    EXPECT_EQ(zep_link_send(l, ZEP_LINK_CMD_DATA, 1, buf + 32, -5, 0), -1);
    EXPECT_EQ(item->report.tx_total, 100);
    link_bandwidth_stat_deinit(&core()->bwstat);
    link_destroy(&l);
}

// Data the device sends right after its OPEN_RES, before the connect has
// returned, is counted.
TEST_F(Ops, DataRightAfterTheOpenIsCounted) {
    core()->bwstat = link_bandwidth_stat_init(nullptr, nullptr);
    ASSERT_NE(core()->bwstat, nullptr);
    fake_arq::set_send_hook([this](zep_larq_conn_t *c, const uint8_t *d, uint32_t n) {
        zep_link_hdr_t h;
        if (link_hdr_decode(d, static_cast<int32_t>(n), &h) != 0 || h.cmd != ZEP_LINK_CMD_OPEN_REQ) return;
        auto res = lc::msg(ZEP_LINK_CMD_OPEN_RES, h.sid, lc::u32s({h.sid, 0}));
        auto data = lc::msg(ZEP_LINK_CMD_DATA, h.sid, std::vector<uint8_t>(100, 7));
        link_on_recv(core(), c, res.data(), static_cast<int32_t>(res.size()), nullptr);
        link_on_recv(core(), c, data.data(), static_cast<int32_t>(data.size()), nullptr);
    });
    zep_link_t *l = zep_link_create(core(), nullptr);
    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9000", 5), 0);
    auto *item = static_cast<zep_bwstat_item_t *>(zep_map_get(core()->bwstat->map, l->sid));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->rx_sum, 100);
    zep_link_close(&l);
    link_bandwidth_stat_deinit(&core()->bwstat);
}

// The device's first PING may arrive while the connect report is being
// handed over: the link is known to the keepalive by then.
namespace {
zep_link_core_t *g_ping_core;
zep_larq_conn_t *g_ping_conn;
void ping_during_report(void *, zep_link_t *link, const char *) {
    auto ping = lc::msg(ZEP_LINK_CMD_PING, link->sid, {}, 41);
    link_on_recv(g_ping_core, g_ping_conn, ping.data(), static_cast<int32_t>(ping.size()), nullptr);
}
} // namespace

TEST_F(Ops, APingDuringTheReportFindsTheLinkInTheKeepalive) {
    core()->pingpong = link_pingpong_init(core());
    ASSERT_NE(core()->pingpong, nullptr);
    g_ping_core = core();
    core()->cbs.on_conn_report = ping_during_report;
    fake_arq::set_send_hook([this](zep_larq_conn_t *c, const uint8_t *d, uint32_t n) {
        zep_link_hdr_t h;
        if (link_hdr_decode(d, static_cast<int32_t>(n), &h) != 0 || h.cmd != ZEP_LINK_CMD_OPEN_REQ) return;
        g_ping_conn = c;
        auto res = lc::msg(ZEP_LINK_CMD_OPEN_RES, h.sid, lc::u32s({h.sid, 0}));
        link_on_recv(core(), c, res.data(), static_cast<int32_t>(res.size()), nullptr);
    });
    zep_link_t *l = zep_link_create(core(), nullptr);
    ASSERT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9000", 5), 0);
    EXPECT_FALSE(log_.has("no_exist_ping"));
    EXPECT_EQ(zep_ld(l->pp_key), 42u); // the PING was taken: its key + 1 answers
    zep_link_close(&l);
    link_pingpong_deinit(&core()->pingpong);
}

TEST_F(Ops, PeerToPeerConnectsReportEvenWhenTheGatewayFails) {
    zep_link_t *l = zep_link_create(core(), nullptr);
    EXPECT_EQ(zep_link_connect_p2p(nullptr, "1", 1), -2);
    EXPECT_EQ(zep_link_connect_p2p(l, nullptr, 1), -2);
    EXPECT_EQ(zep_link_connect_p2p(l, "", 1), -1);
    EXPECT_TRUE(log_.has("invalid connect args: uid:0x"));
    EXPECT_EQ(zep_link_connect_p2p(l, "7", 1), -310);
    uint32_t sid = 1, ip = 1, port = 1;
    EXPECT_EQ(zep_link_connect_p2p_get_turn_info(l, "7", 1, &sid, &ip, &port), -310);
    EXPECT_EQ(sid, 0u);
    EXPECT_EQ(ip, 0u);
    EXPECT_EQ(port, 0u);
    auto ev = rec_.of("connected");
    ASSERT_EQ(ev.size(), 2u); // whatever the result
    EXPECT_EQ(ev[0].code, -1);
    EXPECT_EQ(ev[0].text, "Failed");
    zep_link_close(&l);
}

TEST_F(Ops, CloseAllOnAClientClosesEverythingWithoutDormancy) {
    lc::bound_link(core(), 21);
    lc::bound_link(core(), 22);
    // A link never connected has no sid: the table's walk does not see it,
    // and it stays for the application to close.
    zep_link_t *bare = zep_link_create(core(), nullptr);
    EXPECT_EQ(zep_link_close_all(core()), 0);
    EXPECT_EQ(rec_.of("closed").size(), 2u);
    EXPECT_EQ(zep_map_count(core()->links), 1);
    zep_link_close(&bare);
    for (auto &s : fake_arq::sent()) EXPECT_NE(lc::hdr_of(s).cmd, 302u);
    EXPECT_FALSE(log_.has("dormancy"));
}

class DeviceOps : public Ops {
    uint32_t role() const override { return ZEP_ROLE_LAN_DEVICE; }
};

TEST_F(DeviceOps, ConnectWithoutAClientConnectorFails) {
    zep_link_t *l = zep_link_create(core(), nullptr);
    EXPECT_EQ(zep_link_connect(l, nullptr, "127.0.0.1:9000", 1), -1);
    EXPECT_TRUE(fake_arq::connects().empty());
    zep_link_close(&l);
}

TEST_F(DeviceOps, CloseAllEndsEveryLinkButTheKeptOneAndAsksItToSleep) {
    answer_like_a_device();
    zep_link_t *a = lc::bound_link(core(), 11);
    lc::bound_link(core(), 12);
    zep_link_t *server = lc::bound_link(core(), 13);
    link_set_uid(server, "13-device"); // begins with its connection key: kept
    server->pp_key = 99;
    zep_st(a->opened, uint8_t{1});
    EXPECT_EQ(zep_link_close_all(core()), 0);
    auto closed = rec_.of("closed");
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[0].code, -100);
    EXPECT_EQ(closed[0].text, "Close");
    EXPECT_EQ(zep_map_count(core()->links), 1);
    EXPECT_EQ(zep_map_get(core()->links, 13), server);
    EXPECT_EQ(fake_arq::closed(), (std::vector<uint32_t>{11, 12}));
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(lc::hdr_of(sent[0]).cmd, 22u);
    EXPECT_EQ(lc::hdr_of(sent[1]).cmd, 22u);
    EXPECT_EQ(lc::hdr_of(sent[2]).cmd, 302u);
    EXPECT_EQ(lc::hdr_of(sent[2]).key, 99u);
    EXPECT_EQ(sent[2].key, 13u);
    EXPECT_EQ(sent[2].prior, 1u);
    EXPECT_TRUE(log_.has("device dormancy success:32"));
    link_destroy(&server);
}

TEST_F(DeviceOps, CloseAllLogsTheDormancyFailureAfterItsWait) {
    answer_like_a_device(false);
    zep_link_t *server = lc::bound_link(core(), 14);
    link_set_uid(server, "14");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(zep_link_close_all(core()), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1490);
    EXPECT_LT(ms, 3000);
    EXPECT_TRUE(log_.has("device dormancy fail:32"));
    link_destroy(&server);
}

} // namespace
