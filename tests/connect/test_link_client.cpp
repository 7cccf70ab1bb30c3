// The client connector's device-id road over the in-memory adapter, with the
// gateway query and the LAN search replaced by answers the test sets, and a
// scripted peer-to-peer server and relay answering from inside the sends.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/core_fixture.h"
#include "zep/link/zep_link_recv.h"
#include "zep/connect/zep_link_client.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_timer.h"
#include "zep/connect/zep_link_turn.h"
#include "zep/connect/zep_ngw.h"
#include "zep/discovery/zep_link_search.h"
#include "zep/api/zep_link_api_ops.h"
#include "zep/link/zep_link_ops.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_map.h"

namespace {

constexpr uint32_t k_sid = 6101, k_pconv = 7001, k_amconv = 7002;
constexpr uint32_t k_p2p_ip = 0x7F000005u, k_relay_ip = 0x7F000006u;
constexpr uint16_t k_p2p_port = 8800, k_relay_port = 19999;

// What the scripted gateway answers: a good answer from these fields, an
// error answer, or a close without a word. Read on the server's thread.
struct Gateway {
    std::atomic<int> calls{0};
    std::atomic<bool> reachable{true};
    std::atomic<int32_t> error{0};
    std::atomic<uint32_t> forcetcp{0};
    std::atomic<uint32_t> sid{k_sid};
    std::atomic<int> drip_ms{0}; // > 0: the answer goes out a byte at a time
    void reset() {
        calls = 0;
        reachable = true;
        error = 0;
        forcetcp = 0;
        sid = k_sid;
        drip_ms = 0;
    }
} g_ngw;

std::string gateway_body() {
    if (g_ngw.error != 0)
        return "{\"error\":" + std::to_string(g_ngw.error.load()) + ",\"message\":\"no\",\"detail\":\"test\"}";
    return "{\"ipv4\":\"127.0.0.5\",\"ipv6\":\"\",\"udpport\":" + std::to_string(k_p2p_port) +
           ",\"tcpport\":" + std::to_string(k_p2p_port) +
           ",\"echo\":{\"ipv4\":\"\",\"ipv6\":\"\",\"port\":0},\"stun\":{\"ipv4\":\"\",\"ipv6\":\"\",\"port\":0}"
           ",\"apconv\":" +
           std::to_string(k_pconv) + ",\"adconv\":1,\"amconv\":" + std::to_string(k_amconv) +
           ",\"extconv\":[0,0,0],\"sid\":" + std::to_string(g_ngw.sid.load()) +
           ",\"transferlog\":false,\"forcetcp\":" + std::to_string(g_ngw.forcetcp.load()) + "}";
}

struct Lan {
    int calls = 0;
    int32_t result = -1;
    zep_addr_t found{};
} g_lan;

// How the scripted peer-to-peer server answers P2PCHANNEL.
enum class Chan {
    Silent,
    Up,
    Relay,
    Offline,
    BadVersion
};

} // namespace

int32_t zep_link_search_uid(zep_link_core_t *, const char *, zep_addr_t *out, uint64_t) {
    ++g_lan.calls;
    if (g_lan.result == 0) *out = g_lan.found;
    return g_lan.result;
}

namespace {

std::vector<uint8_t> relay_record(uint32_t flag) {
    std::vector<uint8_t> r(ZEP_TURN_RECORD_SIZE, 0);
    link_put_u32le(&r[0], k_sid);
    memcpy(&r[4], "1234", 4);
    link_put_u32le(&r[36], flag);
    link_put_u32le(&r[40], k_relay_ip);
    r[60] = k_relay_port & 0xFF;
    r[61] = k_relay_port >> 8;
    return r;
}

std::vector<uint32_t> sent_cmds() {
    std::vector<uint32_t> out;
    for (auto &s : fake_arq::sent()) out.push_back(lc::hdr_of(s).cmd);
    return out;
}

bool was_sent(uint32_t cmd) {
    for (uint32_t c : sent_cmds())
        if (c == cmd) return true;
    return false;
}

class Connector : public ::testing::Test {
  protected:
    void SetUp() override {
        g_ngw.reset();
        if (!gateway_) {
            gateway_ = std::make_unique<zep_test::ScriptedHttpServer>([](const std::string &, int) {
                ++g_ngw.calls;
                zep_test::HttpAction a;
                a.answer = g_ngw.reachable;
                a.bytes = zep_test::ScriptedHttpServer::reply(200, gateway_body());
                a.drip_ms = g_ngw.drip_ms;
                return a;
            });
            ASSERT_TRUE(gateway_->ok());
        }
        g_lan = Lan{};
        chan_ = Chan::Relay;
        login_ = true;
        cbs_ = rec_.cbs();
        tc_ = std::make_unique<lc::TestCore>(ZEP_ROLE_CLIENT, &cbs_);
        core()->turn = link_turn_init(core());
        cc_ = link_client_init(core(), nullptr, core()->turn, reinterpret_cast<zep_pingpong_t *>(&pp_tag_));
        core()->client = cc_;
        zep_addr_t ngw{};
        ngw.family = ZEP_AF_INET;
        uint32_t lo = 0x7F000001u;
        memcpy(ngw.addr, &lo, 4);
        ngw.udp_port = ngw.tcp_port = gateway_->port();
        link_client_set_ngw(cc_, &ngw);
        link_ = zep_link_create(core(), nullptr);
        link_set_uid(link_, "1234");
        script();
    }
    void TearDown() override {
        fake_arq::set_send_hook(nullptr);
        link_client_deinit(&core()->client);
        link_turn_deinit(&core()->turn);
    }
    zep_link_core_t *core() { return tc_->core; }
    void answer(zep_larq_conn_t *conn, const std::vector<uint8_t> &m) {
        link_on_recv(core(), conn, m.data(), static_cast<int32_t>(m.size()), nullptr);
    }
    // The peer-to-peer server, the relay and the device, as seen from the
    // connections the client sends on.
    void script() {
        fake_arq::set_send_hook([this](zep_larq_conn_t *conn, const uint8_t *data, uint32_t len) {
            zep_link_hdr_t h{};
            if (link_hdr_decode(data, static_cast<int32_t>(len), &h) != 0) return;
            if (intruder_) intruder_(h, conn); // speaks first, with the sid it learned
            switch (h.cmd) {
            case ZEP_LINK_CMD_P2PCHANNEL:
                if (chan_ == Chan::Up) {
                    std::vector<uint8_t> m = lc::msg(ZEP_LINK_CMD_P2PCHANNEL_RES, h.sid, lc::u32s({55, 66}));
                    answer(conn, m);
                } else if (chan_ == Chan::Relay) {
                    answer(conn, lc::msg(ZEP_LINK_CMD_TURN_S2A, h.sid, relay_record(1)));
                } else if (chan_ == Chan::Offline) {
                    answer(conn, lc::msg(ZEP_LINK_CMD_TURN_S2A, h.sid, {}, 7, -1003));
                } else if (chan_ == Chan::BadVersion) {
                    zep_st(link_->chan_state, int32_t{ZEP_CHAN_BAD_VERSION});
                }
                break;
            case ZEP_LINK_CMD_TURN_REQ:
            case ZEP_LINK_CMD_TURN_REQ2: answer(conn, lc::msg(ZEP_LINK_CMD_TURN_S2A, h.sid, relay_record(1))); break;
            case ZEP_LINK_CMD_CLIENT_LOGINTURN_REQ:
                if (login_) answer(conn, lc::msg(ZEP_LINK_CMD_CLIENT_LOGINTURN_RES, h.sid));
                break;
            case ZEP_LINK_CMD_OPEN_REQ: answer(conn, lc::msg(ZEP_LINK_CMD_OPEN_RES, h.sid, lc::u32s({h.sid}))); break;
            default: break;
            }
        });
    }

  public:
    int32_t connect(uint32_t timeout_s = 1, const zep_addr_t *direct = nullptr, const zep_addr_t *turnsvr = nullptr) {
        return link_client_connect(cc_, link_, "1234", direct, turnsvr, timeout_s);
    }
    // What the connects of link_ found, as the connect report reads it.
    const zep_link_client_steps_t &steps() const { return *link_client_steps_of(cc_, link_); }
    zep_test::LogCapture log_;
    lc::Recorder rec_;
    zep_link_cbs_t cbs_{};
    std::unique_ptr<lc::TestCore> tc_;
    zep_link_client_t *cc_ = nullptr;
    zep_link_t *link_ = nullptr;
    std::unique_ptr<zep_test::ScriptedHttpServer> gateway_;
    Chan chan_ = Chan::Relay;
    bool login_ = true;
    std::function<void(const zep_link_hdr_t &, zep_larq_conn_t *)> intruder_;
    static inline int pp_tag_ = 0;
};

uint32_t ipv4(const zep_addr_t &a) {
    uint32_t v = 0;
    memcpy(&v, a.addr, 4);
    return v;
}

// What a connect found belongs to its link: once the link is closed its
// slot reads as empty, and so does the next link, as a new record did.
TEST_F(Connector, StepsGoWithTheirLink) {
    ASSERT_EQ(connect(), 0);
    ASSERT_EQ(steps().res_ip, -320);
    ASSERT_EQ(steps().res_hole, -1);
    zep_link_t *closed = link_;
    ASSERT_EQ(zep_link_close(&link_), 0);
    EXPECT_EQ(link_client_steps_of(cc_, closed)->res_ip, 0);
    EXPECT_EQ(link_client_steps_of(cc_, closed)->res_hole, 0);
    link_ = zep_link_create(core(), nullptr);
    ASSERT_NE(link_, nullptr);
    EXPECT_EQ(steps().res_ip, 0);
    EXPECT_EQ(steps().res_hole, 0);
    zep_link_conninfo_t info;
    memset(&info, 0xff, sizeof info);
    ASSERT_EQ(zep_link_get_conninfo(link_, &info), 0);
    EXPECT_EQ(info.t_total, 0u);
    EXPECT_EQ(info.t_resolve, 0u);
    EXPECT_EQ(info.t_relay_login, 0u);
}

// Through the gateway, the peer-to-peer server and a relay named in the
// server's TURN_S2A, then opened over the relay.
TEST_F(Connector, AutomaticTypeConnectsThroughTheRelay) {
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(g_lan.calls, 1);
    EXPECT_EQ(g_ngw.calls, 1);
    EXPECT_EQ(steps().res_ip, -320);
    EXPECT_EQ(steps().res_hole, -1);
    EXPECT_EQ(steps().res_relay, 0);
    EXPECT_EQ(zep_ld(link_->ecode), 0);
    EXPECT_EQ(zep_ld(link_->sid), k_sid);
    EXPECT_EQ(zep_ld(link_->type), uint32_t{ZEP_LINK_TYPE_TURN_TCP});
    EXPECT_EQ(link_->via_relay, 1);
    EXPECT_EQ(zep_ld(link_->src_key), k_pconv);
    EXPECT_EQ(ipv4(link_->p2p_addr), k_p2p_ip);
    EXPECT_EQ(ipv4(link_->relay_addr), k_relay_ip);
    EXPECT_EQ(link_->relay_addr.ssl_port, k_relay_port);
    // P2P server under pconv, relay under amconv, TCP only; the server's
    // connection is closed once the relay carries the link.
    auto c = fake_arq::connects();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].key, k_pconv);
    EXPECT_EQ(c[1].key, k_amconv);
    EXPECT_EQ(c[1].tcp_only, 1);
    EXPECT_EQ(fake_arq::closed(), std::vector<uint32_t>{k_pconv});
    EXPECT_EQ(link_arq_get_key(link_->conn), k_amconv);
    EXPECT_TRUE(was_sent(ZEP_LINK_CMD_P2PCHANNEL));
    EXPECT_FALSE(was_sent(ZEP_LINK_CMD_TURN_REQ)); // the TURN_S2A came with the check
    EXPECT_EQ(zep_map_count(core()->turn->map), 0);
}

// With the second channel up the relay is asked for outright and the P2P
// server connection stays as the link's second channel.
TEST_F(Connector, SecondChannelUpKeepsTheServerConnection) {
    chan_ = Chan::Up;
    ASSERT_EQ(connect(), 0);
    EXPECT_TRUE(was_sent(ZEP_LINK_CMD_TURN_REQ));
    EXPECT_EQ(zep_ld(link_->chan_state), ZEP_CHAN_UP);
    EXPECT_EQ(link_arq_get_key(zep_ld(link_->chan_conn)), k_pconv);
    EXPECT_TRUE(fake_arq::closed().empty());
}

// A configured relay server: no P2PCHANNEL, TURN_REQ2 at once.
TEST_F(Connector, ConfiguredRelayServerSkipsTheCheck) {
    zep_addr_t relay{};
    relay.family = ZEP_AF_INET;
    uint32_t ip = k_relay_ip;
    memcpy(relay.addr, &ip, 4);
    relay.udp_port = relay.tcp_port = k_relay_port;
    ASSERT_EQ(connect(1, nullptr, &relay), 0);
    EXPECT_FALSE(was_sent(ZEP_LINK_CMD_P2PCHANNEL));
    EXPECT_TRUE(was_sent(ZEP_LINK_CMD_TURN_REQ2));
}

// Every failure code of the road, with the link left in the table.
TEST_F(Connector, FailureCodes) {
    struct Case {
        const char *what;
        std::function<void(Connector &)> setup;
        int32_t result;
        const char *line; // "" for none
    };
    std::vector<Case> cases = {
        {"gateway error 1008", [](Connector &) { g_ngw.error = 1008; }, -311, ""},
        {"gateway error 1007", [](Connector &) { g_ngw.error = 1007; }, -310, ""},
        {"gateway closes without answer", [](Connector &) { g_ngw.reachable = false; }, -310, ""},
        {"P2P server refuses", [](Connector &) { fake_arq::refuse_key(k_pconv); }, -330, "connect p2p failed:-330"},
        {"no channel answer", [](Connector &c) { c.chan_ = Chan::Silent; }, -391, "timeout:1 time:"},
        {"device offline", [](Connector &c) { c.chan_ = Chan::Offline; }, -381, "device offline!"},
        {"bad version", [](Connector &c) { c.chan_ = Chan::BadVersion; }, -390, "check device version fail!"},
        {"relay refuses", [](Connector &) { fake_arq::refuse_key(k_amconv); }, -331, ""},
        {"relay login silent", [](Connector &c) { c.login_ = false; }, -362, "timeout:1"},
        {"LAN answer to the XML discover",
         [](Connector &) {
             g_lan.result = 0;
             g_lan.found.tcp_port = 64444;
         },
         -321, ""},
        {"hole step forced", [](Connector &c) { link_client_set_linktype(c.cc_, ZEP_LINK_TYPE_HOLE); }, -1, ""},
        {"unknown forced type", [](Connector &c) { link_client_set_linktype(c.cc_, 3); }, -1, ""},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        c.setup(*this);
        EXPECT_EQ(connect(), c.result);
        EXPECT_EQ(zep_ld(link_->ecode), c.result);
        if (c.line[0]) { EXPECT_TRUE(log_.has(c.line)) << c.line; }
        EXPECT_EQ(zep_map_count(core()->links), 1); // the link stays for the report and the close
        if (c.result == -311 || c.result == -310) { EXPECT_EQ(steps().res_resolve, g_ngw.error.load()); }
        if (c.result == -321) { EXPECT_EQ(g_ngw.calls, 0); }
        EXPECT_EQ(zep_map_count(core()->turn->map), 0); // no relay task left behind
    }
}

// Answers of the channel check, the relay request and the relay login that
// come on a connection other than the one they were asked on change nothing,
// even with the right sid; the real answer still carries the connect.
TEST_F(Connector, AnswersFromOtherConnectionsChangeNothing) {
    struct Case {
        const char *what;
        Chan chan;
        bool login;
        uint32_t when; // the request the intruder answers
        uint32_t cmd;  // what it sends
        int32_t ecode;
        bool from_p2p; // the P2P server's connection itself (else a second connection)
        int32_t result;
    } cases[] = {
        {"device offline from a second connection", Chan::Relay, true, ZEP_LINK_CMD_P2PCHANNEL, ZEP_LINK_CMD_TURN_S2A,
         -1003, false, 0},
        {"refused relay from a second connection", Chan::Up, true, ZEP_LINK_CMD_TURN_REQ, ZEP_LINK_CMD_TURN_S2A, 0,
         false, 0},
        {"second channel up from a second connection", Chan::Relay, true, ZEP_LINK_CMD_P2PCHANNEL,
         ZEP_LINK_CMD_P2PCHANNEL_RES, 0, false, 0},
        {"login answer from a second connection, relay silent", Chan::Relay, false, ZEP_LINK_CMD_CLIENT_LOGINTURN_REQ,
         ZEP_LINK_CMD_CLIENT_LOGINTURN_RES, 0, false, -362},
        {"login answer from a second connection, relay answers", Chan::Relay, true, ZEP_LINK_CMD_CLIENT_LOGINTURN_REQ,
         ZEP_LINK_CMD_CLIENT_LOGINTURN_RES, 0, false, 0},
        {"login answer from the P2P server's connection", Chan::Up, false, ZEP_LINK_CMD_CLIENT_LOGINTURN_REQ,
         ZEP_LINK_CMD_CLIENT_LOGINTURN_RES, 0, true, -362},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        chan_ = c.chan;
        login_ = c.login;
        // Another peer's link on its own live connection.
        zep_larq_conn_t *other = nullptr;
        zep_link_t *peer = lc::bound_link(core(), 8001, &other);
        int heard = 0;
        intruder_ = [&](const zep_link_hdr_t &h, zep_larq_conn_t *) {
            if (h.cmd != c.when) return;
            ++heard;
            std::vector<uint8_t> payload;
            if (c.cmd == ZEP_LINK_CMD_TURN_S2A) payload = relay_record(c.ecode == 0 ? 2 : 1);
            if (c.cmd == ZEP_LINK_CMD_P2PCHANNEL_RES) payload = lc::u32s({1, 99});
            zep_larq_conn_t *via = c.from_p2p ? zep_ld(link_->chan_conn) : other;
            answer(via, lc::msg(c.cmd, h.sid, payload, 7, c.ecode));
        };
        testing::internal::CaptureStdout(); // the banner of an up second channel
        EXPECT_EQ(connect(), c.result);
        (void)testing::internal::GetCapturedStdout();
        intruder_ = nullptr;
        EXPECT_EQ(heard, 1);
        EXPECT_TRUE(log_.has("from key:")) << "dropped with its line";
        EXPECT_NE(zep_ld(link_->chan_conn), other);
        EXPECT_NE(zep_ld(link_->dst_key), 99u);
        if (c.result == 0) {
            EXPECT_EQ(steps().res_relay, 0);
            EXPECT_EQ(ipv4(link_->relay_addr), k_relay_ip);
            EXPECT_EQ(link_arq_get_key(link_->conn), k_amconv);
            EXPECT_EQ(zep_ld(link_->chan_state), c.chan == Chan::Up ? ZEP_CHAN_UP : ZEP_CHAN_TURN);
        }
        EXPECT_EQ(zep_map_count(core()->turn->map), 0);
        link_destroy(&peer);
    }
}

TEST_F(Connector, ForcedRelayTypeRefusesADirectAddress) {
    link_client_set_linktype(cc_, ZEP_LINK_TYPE_TURN_UDP);
    zep_addr_t direct{};
    direct.family = ZEP_AF_INET;
    direct.tcp_port = direct.udp_port = 9000;
    EXPECT_EQ(connect(1, &direct), -1);
    EXPECT_TRUE(log_.has("force linktype error,type:8"));
    EXPECT_EQ(g_lan.calls, 0);
    EXPECT_EQ(g_ngw.calls, 0);
    EXPECT_EQ(zep_ld(link_->ecode), 0); // nothing written on a new link
}

// UDP forced and the device not on the LAN: no hole and no relay step; the
// P2P server connection stays bound after the failure.
TEST_F(Connector, ForcedUdpStopsAtTheServer) {
    link_client_set_linktype(cc_, ZEP_LINK_TYPE_IP_UDP);
    EXPECT_EQ(connect(), -320);
    EXPECT_FALSE(was_sent(ZEP_LINK_CMD_P2PCHANNEL));
    EXPECT_EQ(link_arq_get_key(link_->conn), k_pconv);
    EXPECT_EQ(steps().res_hole, -1);
    EXPECT_EQ(steps().res_relay, -1);
}

TEST_F(Connector, LanAnswerIsConnectedDirectly) {
    g_lan.result = 0;
    g_lan.found.family = ZEP_AF_INET;
    g_lan.found.tcp_port = g_lan.found.udp_port = 9100;
    ASSERT_EQ(connect(), 0);
    EXPECT_EQ(g_ngw.calls, 0);
    EXPECT_EQ(steps().res_ip, 0);
    EXPECT_EQ(zep_ld(link_->type), uint32_t{ZEP_LINK_TYPE_IP_TCP});
}

// Clients draw direct sids from 15 bits on their own, and a device refuses a
// connection under a key it holds: a refused connect is tried once more
// under a fresh sid; other failures are not.
TEST_F(Connector, ARefusedDirectConnectTriesAFreshSidOnce) {
    zep_addr_t direct{};
    direct.family = ZEP_AF_INET;
    direct.tcp_port = direct.udp_port = 9000;
    g_zep_rand_seed = 1000;
    uint32_t taken = 0;
    while (taken == 0) taken = static_cast<uint32_t>(zep_rand());
    g_zep_rand_seed = 1000;
    fake_arq::refuse_key(taken);
    fake_arq::set_connect_result(true, -3);
    ASSERT_EQ(link_client_connect_ip(cc_, link_, &direct, 1, 1), 0);
    auto tried = fake_arq::connects();
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_EQ(tried[0].key, taken);
    EXPECT_NE(tried[1].key, taken);
    EXPECT_EQ(zep_ld(link_->sid), tried[1].key);
    EXPECT_EQ(zep_map_get(core()->links, taken), nullptr) << "the refused sid is let go";

    struct {
        int32_t err, result;
        size_t attempts;
    } cases[] = {{-3, -334, 2}, {-4, -332, 1}};
    for (const auto &c : cases) {
        fake_arq::set_connect_result(false, c.err);
        size_t before = fake_arq::connects().size();
        EXPECT_EQ(link_client_connect_ip(cc_, link_, &direct, 1, 1), c.result) << c.err;
        EXPECT_EQ(fake_arq::connects().size() - before, c.attempts) << c.err;
    }
}

TEST_F(Connector, P2pOnlyConnectStopsAtTheServer) {
    ASSERT_EQ(link_client_connect_p2p(cc_, link_, "1234", 1), 0);
    EXPECT_EQ(zep_ld(link_->type), uint32_t{ZEP_LINK_TYPE_NONE});
    EXPECT_EQ(zep_ld(link_->chan_state), ZEP_CHAN_UP);
    EXPECT_EQ(link_arq_get_key(zep_ld(link_->chan_conn)), k_pconv);
    EXPECT_EQ(fake_arq::alive_interval(), 200u);
    EXPECT_FALSE(was_sent(ZEP_LINK_CMD_OPEN_REQ));
    EXPECT_EQ(link_client_connect_p2p(cc_, link_, "", 1), -1);
}

TEST_F(Connector, TurnInfoConnectLearnsTheRelayAddress) {
    zep_addr_t relay{};
    ASSERT_EQ(link_client_connect_get_turn_info(cc_, link_, "1234", &relay, 1), 0);
    EXPECT_EQ(ipv4(relay), k_relay_ip);
    EXPECT_EQ(relay.tcp_port, k_relay_port);
    EXPECT_EQ(link_->via_relay, 1);
    EXPECT_EQ(fake_arq::connects().size(), 1u); // no relay connection
    EXPECT_FALSE(was_sent(ZEP_LINK_CMD_OPEN_REQ));
    EXPECT_EQ(zep_ld(link_->conn), nullptr); // the relay's TURN_S2A closed the server connection
}

// A gateway answer whose sid the link table refuses (another link holds
// it, or it is 0) ends the connect at once with -310, by device id, P2P only
// and for the relay information alike: no P2P server connection, no step
// waited out, the link's own sid kept, and the report says -310.
TEST_F(Connector, RefusedSidOfTheAnswerEndsTheConnectAtOnce) {
    struct Case {
        const char *what;
        uint32_t sid;
        std::function<int32_t(Connector &)> connect;
    };
    auto by_id = [](Connector &c) { return c.connect(5); };
    auto p2p_only = [](Connector &c) { return link_client_connect_p2p(c.cc_, c.link_, "1234", 5); };
    auto turn_info = [](Connector &c) {
        zep_addr_t relay{};
        return link_client_connect_get_turn_info(c.cc_, c.link_, "1234", &relay, 5);
    };
    std::vector<Case> cases = {
        {"held, by id", k_sid, by_id}, {"held, P2P only", k_sid, p2p_only}, {"held, relay info", k_sid, turn_info},
        {"zero, by id", 0, by_id},     {"zero, P2P only", 0, p2p_only},     {"zero, relay info", 0, turn_info},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        g_ngw.sid = c.sid;
        zep_link_t *holder = nullptr;
        if (c.sid != 0) {
            holder = zep_link_create(core(), nullptr);
            ASSERT_EQ(link_set_sid(holder, c.sid), 0);
        }
        ASSERT_EQ(link_set_sid(link_, 4321), 0);
        int64_t t0 = zep_test::steady_ms();
        EXPECT_EQ(c.connect(*this), -310);
        EXPECT_LT(zep_test::steady_ms() - t0, 2000) << "no step waited out";
        EXPECT_EQ(g_ngw.calls, 1);
        EXPECT_EQ(zep_ld(link_->ecode), -310);
        EXPECT_EQ(steps().res_resolve, 0) << "the gateway itself reported no error";
        EXPECT_EQ(zep_ld(link_->sid), 4321u);
        EXPECT_TRUE(fake_arq::connects().empty());
        EXPECT_TRUE(log_.has("of the gateway answer refused"));
        char report[2048];
        ASSERT_EQ(link_client_conn_report(cc_, link_, report, sizeof report), 0);
        EXPECT_NE(std::string(report).find("\"cer\": -310,"), std::string::npos) << report;
        if (holder) { EXPECT_EQ(zep_map_get(core()->links, c.sid), holder) << "the holder keeps its sid"; }
        EXPECT_EQ(zep_map_count(core()->turn->map), 0);
    }
}

// A gateway that drips its answer a byte a second holds a connect for the
// query's own 10 s, not for as long as it goes on dripping.
TEST_F(Connector, DrippingGatewayHoldsTheConnectOnlyForTheQueryTimeOut) {
    g_ngw.drip_ms = 1000;
    int64_t t0 = zep_test::steady_ms();
    EXPECT_EQ(connect(5), -310);
    int64_t took = zep_test::steady_ms() - t0;
    EXPECT_GE(took, 9900);
    EXPECT_LE(took, 11500);
    EXPECT_GE(steps().times.t_resolve, 9900u);
    EXPECT_LE(steps().times.t_resolve, 11000u);
    EXPECT_TRUE(fake_arq::connects().empty());
}

} // namespace
