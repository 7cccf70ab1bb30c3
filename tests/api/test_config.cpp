// Configuration operations: the address reader with the default ports, the
// setters storing into the context and reaching the client connector, their
// log lines and results with and without the modules.
#include <gtest/gtest.h>
#include <string.h>

#include "tests/support/module_fakes.h"
#include "tests/support/hand_core.h"
#include "tests/support/loopback_lan.h"
#include "zep/connect/zep_link_client.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/api/zep_link_config.h"
#include "zep/discovery/zep_link_search.h"
#include "zep/link/zep_link_ops.h"

namespace {

constexpr uint32_t ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

uint32_t addr_u32(const zep_addr_t &a) {
    uint32_t v;
    memcpy(&v, a.addr, sizeof v);
    return v;
}

// ---- the address reader --------------------------------------------------

struct parse_case {
    const char *name;
    const char *text;
    uint32_t family, addr, udp, tcp; // expected; the record starts as below
};

// Start record: family 0, addr 0, udp 5, tcp 6, ssl 9, addr bytes 4..15 0xEE.
zep_addr_t start_record() {
    zep_addr_t a{};
    memset(a.addr + 4, 0xEE, 12);
    a.udp_port = 5;
    a.tcp_port = 6;
    a.ssl_port = 9;
    return a;
}

class ParseAddr : public ::testing::TestWithParam<parse_case> {};

TEST_P(ParseAddr, ReadsTheText) {
    const parse_case &c = GetParam();
    zep_addr_t a = start_record();
    EXPECT_EQ(link_parse_addr(c.text, &a), 0);
    EXPECT_EQ(a.family, c.family);
    EXPECT_EQ(addr_u32(a), c.addr);
    EXPECT_EQ(a.udp_port, c.udp);
    EXPECT_EQ(a.tcp_port, c.tcp);
    EXPECT_EQ(a.ssl_port, 9u) << "never written";
    for (int i = 4; i < 16; i++) ASSERT_EQ(a.addr[i], 0xEE) << "addr byte " << i << " is never written";
}

// 63 characters survive: "1.2.3.4:", 50 zeros and "12345" ("12345678" read
// whole would give 24910).
const std::string g_long = "1.2.3.4:" + std::string(50, '0') + "12345678";

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseAddr,
    ::testing::Values(parse_case{"NoPortKeepsPorts", "10.1.2.3", 2, ip(10, 1, 2, 3), 5, 6},
                      parse_case{"PortSetsBoth", "10.1.2.3:3478", 2, ip(10, 1, 2, 3), 3478, 3478},
                      parse_case{"PortKeepsLow16Bits", "10.1.2.3:70000", 2, ip(10, 1, 2, 3), 4464, 4464},
                      parse_case{"NoDigitAfterColon", "10.1.2.3:x1", 2, ip(10, 1, 2, 3), 0, 0},
                      parse_case{"DigitsThenText", "10.1.2.3:81abc", 2, ip(10, 1, 2, 3), 81, 81},
                      parse_case{"HostNameIsAllOnes", "gw.example.invalid:99", 2, 0xFFFFFFFFu, 99, 99},
                      parse_case{"NoDotChangesNothing", "localhost:99", 0, 0, 5, 6},
                      parse_case{"EmptyChangesNothing", "", 0, 0, 5, 6},
                      parse_case{"CutAt63Characters", g_long.c_str(), 2, ip(1, 2, 3, 4), 12345, 12345}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ParseAddrArgs, NullArguments) {
    zep_addr_t a{};
    EXPECT_EQ(link_parse_addr(nullptr, &a), -1);
    EXPECT_EQ(link_parse_addr("1.2.3.4", nullptr), -1);
}

// ---- the setters ---------------------------------------------------------

class Config : public ::testing::Test {
  protected:
    void SetUp() override {
        fake_client_calls().clear();
        g_fake_client_rt = 0;
    }
    void TearDown() override { free(client_); }
    void with_client() {
        client_ = static_cast<zep_link_client_t *>(calloc(1, sizeof(zep_link_client_t)));
        tc_.core->client = client_;
    }
    const fake_client_call *client_call(const std::string &what) {
        for (const auto &c : fake_client_calls())
            if (c.what == what) return &c;
        return nullptr;
    }

    zep_test::LogCapture log_;
    test_core tc_;
    zep_link_client_t *client_ = nullptr;
};

TEST_F(Config, TurnServerGetsPort19999WhenNoneIsGiven) {
    with_client();
    zep_link_core_t *core = tc_.core;
    EXPECT_EQ(zep_set_turnsvr(core, "10.1.2.3"), 0);
    EXPECT_EQ(core->turnsvr.family, 2u);
    EXPECT_EQ(addr_u32(core->turnsvr), ip(10, 1, 2, 3));
    EXPECT_EQ(core->turnsvr.udp_port, 19999u);
    EXPECT_EQ(core->turnsvr.tcp_port, 19999u);
    EXPECT_EQ(client_call("turnsvr"), nullptr) << "the connects read it from the context";

    EXPECT_EQ(zep_set_turnsvr(core, "10.1.2.3:3478"), 0);
    EXPECT_EQ(core->turnsvr.udp_port, 3478u);
    EXPECT_EQ(core->turnsvr.tcp_port, 3478u);

    memset(&core->turnsvr, 0, sizeof core->turnsvr);
    EXPECT_EQ(zep_set_turnsvr(core, "nodot"), 0);
    EXPECT_EQ(core->turnsvr.family, 0u) << "a text without a dot changes nothing";
    EXPECT_EQ(core->turnsvr.udp_port, 19999u) << "but a zero port still gets the default";
}

TEST_F(Config, GatewayGetsPort80AndP2PServerKeepsItsPorts) {
    with_client();
    zep_link_core_t *core = tc_.core;
    EXPECT_EQ(zep_set_ngw(core, "192.168.1.9"), 0);
    EXPECT_EQ(core->ngw.udp_port, 80u);
    EXPECT_EQ(core->ngw.tcp_port, 80u);
    ASSERT_NE(client_call("ngw"), nullptr);
    EXPECT_EQ(client_call("ngw")->addr.tcp_port, 80u);

    EXPECT_EQ(zep_set_p2psvr(core, "10.0.0.7"), 0);
    EXPECT_EQ(addr_u32(core->p2psvr), ip(10, 0, 0, 7));
    EXPECT_EQ(core->p2psvr.udp_port, 0u);
    EXPECT_EQ(core->p2psvr.tcp_port, 0u);
    EXPECT_EQ(zep_set_p2psvr(core, "10.0.0.7:8000"), 0);
    EXPECT_EQ(zep_set_p2psvr(core, "10.0.0.8"), 0);
    EXPECT_EQ(core->p2psvr.udp_port, 8000u) << "a text without a port keeps the ports";
    ASSERT_NE(client_call("p2psvr"), nullptr);
    EXPECT_EQ(client_call("p2psvr")->addr.family, 2u);
}

TEST_F(Config, AddressSettersPassTheConnectorsResultOrFailWithoutIt) {
    zep_link_core_t *core = tc_.core;
    // Without a connector the addresses are stored and the result is -1.
    EXPECT_EQ(zep_set_p2psvr(core, "1.1.1.1:1"), -1);
    EXPECT_EQ(zep_set_turnsvr(core, "2.2.2.2"), -1);
    EXPECT_EQ(zep_set_ngw(core, "3.3.3.3"), -1);
    EXPECT_EQ(addr_u32(core->p2psvr), ip(1, 1, 1, 1));
    EXPECT_EQ(core->turnsvr.udp_port, 19999u);
    EXPECT_EQ(core->ngw.tcp_port, 80u);

    with_client();
    g_fake_client_rt = 7;
    EXPECT_EQ(zep_set_p2psvr(core, "1.1.1.1"), 7);
    EXPECT_EQ(zep_set_turnsvr(core, "1.1.1.1"), 0) << "stored in the context, not in the connector";
    EXPECT_EQ(zep_set_ngw(core, "1.1.1.1"), 7);
    for (const char *bad : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(zep_set_p2psvr(core, bad), -1);
        EXPECT_EQ(zep_set_turnsvr(core, bad), -1);
        EXPECT_EQ(zep_set_ngw(core, bad), -1);
    }
    EXPECT_EQ(zep_set_p2psvr(nullptr, "1.1.1.1"), -1);
    EXPECT_EQ(zep_set_turnsvr(nullptr, "1.1.1.1"), -1);
    EXPECT_EQ(zep_set_ngw(nullptr, "1.1.1.1"), -1);
}

TEST_F(Config, LinkTypeIsLoggedByItsTextStoredAndHandedOn) {
    zep_link_core_t *core = tc_.core;
    EXPECT_EQ(zep_set_linktype(core, 0), 0);
    EXPECT_TRUE(log_.has("INFO", "Failed"));
    with_client();
    EXPECT_EQ(zep_set_linktype(core, 1), 0);
    EXPECT_TRUE(log_.has("INFO", "IpUdp"));
    ASSERT_NE(client_call("linktype"), nullptr);
    EXPECT_EQ(client_call("linktype")->value, 1u);
    EXPECT_EQ(zep_set_linktype(core, 77), 0);
    EXPECT_EQ(log_.count_prefix("INFO Failed"), 2u) << "a value without a code";
    EXPECT_EQ(zep_set_linktype(nullptr, 1), -1);
}

TEST_F(Config, SwitchesReachTheConnectorWithTheirLogLines) {
    zep_link_core_t *core = tc_.core;
    EXPECT_EQ(zep_set_forcetcp(core, 1), 0) << "no module: no effect";
    EXPECT_EQ(zep_set_hole(core, 1), 0);
    zep_client_info_t info{};
    info.user_name[0] = 'u';
    EXPECT_EQ(zep_set_client_info(core, &info), 0);
    EXPECT_TRUE(fake_client_calls().empty());

    with_client();
    g_fake_client_rt = 3;
    EXPECT_EQ(zep_set_forcetcp(core, 1), 3);
    EXPECT_TRUE(log_.has("INFO", "zep_set_forcetcp:1"));
    EXPECT_EQ(zep_set_hole(core, 0), 0) << "the hole step has nothing to switch";
    EXPECT_TRUE(log_.has("INFO", "0"));
    EXPECT_EQ(zep_set_client_info(core, &info), 3);
    ASSERT_NE(client_call("forcetcp"), nullptr);
    EXPECT_EQ(client_call("forcetcp")->value, 1u);
    EXPECT_EQ(client_call("hole"), nullptr);
    ASSERT_NE(client_call("info"), nullptr);
    EXPECT_EQ(client_call("info")->value, static_cast<uint32_t>('u'));

    EXPECT_EQ(zep_set_forcetcp(nullptr, 1), -1);
    EXPECT_EQ(zep_set_hole(nullptr, 1), -1);
    EXPECT_EQ(zep_set_client_info(nullptr, &info), -1);
}

TEST_F(Config, BandwidthIntervalReachesTheStatistics) {
    zep_link_core_t *core = tc_.core;
    EXPECT_EQ(zep_set_bandwidth_stat_interval(core, 5), 0) << "no module: no effect";
    core->bwstat = link_bandwidth_stat_init(nullptr, nullptr);
    ASSERT_NE(core->bwstat, nullptr);
    auto interval = [&] { return __atomic_load_n(&core->bwstat->interval, __ATOMIC_RELAXED); };
    EXPECT_EQ(zep_set_bandwidth_stat_interval(core, 5), 0);
    EXPECT_EQ(interval(), 5);
    EXPECT_EQ(zep_set_bandwidth_stat_interval(core, 0), 0);
    EXPECT_EQ(interval(), 5) << "below 1 is ignored";
    EXPECT_EQ(zep_set_bandwidth_stat_interval(core, 0x80000000u), 0);
    EXPECT_EQ(interval(), 5) << "negative as a signed count";
    link_bandwidth_stat_deinit(&core->bwstat);
    EXPECT_EQ(zep_set_bandwidth_stat_interval(nullptr, 5), -1);
}

TEST_F(Config, ContextValuesPeerInfoHooksAndKeepaliveSwitch) {
    zep_link_core_t *core = tc_.core;
    zep_peer_info_t info{};
    info.role = 2;
    snprintf(info.sn, sizeof info.sn, "SN-1");
    info.max_ch = 4;
    EXPECT_EQ(zep_update_peer_info(core, &info), 0);
    EXPECT_EQ(memcmp(&core->peer_info, &info, sizeof info), 0);
    EXPECT_EQ(zep_update_peer_info(core, nullptr), -1);
    EXPECT_EQ(zep_update_peer_info(nullptr, &info), -1);

    zep_link_shell_hooks_t hooks{};
    hooks.data_hook = [](void *, zep_link_t *, const void *, int32_t, int32_t) {};
    EXPECT_EQ(zep_link_set_shell_hooks(core, &hooks), 0);
    EXPECT_EQ(core->shell_hook, hooks.data_hook);
    EXPECT_EQ(zep_link_set_shell_hooks(core, nullptr), -1);
    EXPECT_EQ(zep_link_set_shell_hooks(nullptr, &hooks), -1);

    EXPECT_EQ(zep_set_pingpong(core, 0), 0);
    EXPECT_EQ(core->pingpong_on, 0);
    EXPECT_EQ(zep_set_pingpong(core, 1), 0);
    EXPECT_EQ(core->pingpong_on, 1);
    EXPECT_EQ(zep_set_pingpong(nullptr, 1), -1);

    core->local_addr.tcp_port = 5555;
    EXPECT_EQ(zep_link_get_local_port(core), 5555u);
    EXPECT_EQ(zep_link_get_local_port(nullptr), 0u);
}

TEST_F(Config, OperationsOfAbsentModules) {
    zep_link_core_t *core = tc_.core;
    zep_addr_t out{};
    struct {
        const char *what;
        int32_t got, want;
    } rows[] = {
        {"search start",
         zep_search_device_start(
             core, [](const zep_search_item_t *, void *) {}, nullptr),
         -2},
        {"search start, no core", zep_search_device_start(nullptr, nullptr, nullptr), -2},
        {"search stop", zep_search_device_stop(core), -2},
        {"reset", zep_reset(core), 0},
        {"reset, no core", zep_reset(nullptr), -1},
        {"broadcast start, no core", zep_device_broadcast_start(nullptr), -1},
        {"broadcast stop", zep_device_broadcast_stop(core), -1},
        {"suspend", zep_link_dev_suspend(core), -2},
        {"suspend, no core", zep_link_dev_suspend(nullptr), -1},
        {"resume", zep_link_dev_resume(core, 1), -2},
        {"resume, no core", zep_link_dev_resume(nullptr, 1), -1},
        {"search uid", zep_link_search_uid(core, "123", &out, 500), -2},
        {"search uid, no core", zep_link_search_uid(nullptr, "123", &out, 500), -2},
    };
    for (const auto &r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    EXPECT_EQ(core->search, nullptr);
    EXPECT_EQ(core->dev, nullptr);
}

// The module's sockets are tried in network namespaces; here a role that
// gets a module without sockets shows the glue.
TEST_F(Config, BroadcastStartMakesTheSearchModuleOnceAndStopEndsIt) {
    zep_link_core_t *core = tc_.core;
    core->peer_info.role = 9;
    ASSERT_EQ(zep_device_broadcast_start(core), 0);
    zep_search_t *made = core->search;
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(zep_device_broadcast_start(core), 0);
    EXPECT_EQ(core->search, made) << "a second start makes no second module";
    EXPECT_EQ(zep_search_device_stop(core), 0);
    EXPECT_EQ(zep_reset(core), 0);
    EXPECT_EQ(zep_device_broadcast_stop(core), 0);
    EXPECT_EQ(core->search, nullptr);
    EXPECT_EQ(zep_device_broadcast_stop(core), -1);
    zep_addr_t out{};
    EXPECT_EQ(zep_link_search_uid(core, "1", &out, 10), -2);
}

} // namespace

// On a device the setters, the update and suspend/resume reach the device
// module (stand-ins record the calls); the suspend's keepalive removal is
// logged when refused, and the suspend still runs.
TEST_F(Config, DeviceModuleGlue) {
    zep_link_core_t *core = tc_.core;
    core->dev = reinterpret_cast<zep_link_dev_t *>(&tc_); // never dereferenced by the stand-ins
    g_fake_dev_rt = 5;
    g_fake_dev_earse = 1;
    with_client(); // a device setter comes first where both exist
    EXPECT_EQ(zep_set_forcetcp(core, 1), 5);
    EXPECT_EQ(client_call("forcetcp"), nullptr);
    ASSERT_NE(client_call("dev forcetcp"), nullptr);
    EXPECT_EQ(zep_set_p2psvr(core, "127.0.0.9:7000"), 0) << "the client's result comes last";
    ASSERT_NE(client_call("dev p2psvr"), nullptr);
    EXPECT_EQ(client_call("dev p2psvr")->addr.tcp_port, 7000u);
    EXPECT_EQ(zep_set_ngw(core, "127.0.0.8"), 5) << "the device's result comes last";
    ASSERT_NE(client_call("dev ngw"), nullptr);
    EXPECT_EQ(client_call("dev ngw")->addr.tcp_port, 80u);

    zep_peer_info_t info{};
    info.max_ch = 6;
    EXPECT_EQ(zep_update_peer_info(core, &info), 5);
    EXPECT_EQ(core->peer_info.max_ch, 6);
    ASSERT_NE(client_call("dev peer_info"), nullptr);
    EXPECT_EQ(zep_set_pingpong(core, 0), 0) << "the device's result is not used";
    ASSERT_NE(client_call("dev pingpong"), nullptr);

    EXPECT_EQ(zep_link_dev_suspend(core), 5);
    EXPECT_FALSE(log_.has("ERROR", "zep_link_dev_suspend link_dev_earse_pingpong error."));
    g_fake_dev_earse = 0;
    EXPECT_EQ(zep_link_dev_suspend(core), 5);
    EXPECT_TRUE(log_.has("ERROR", "zep_link_dev_suspend link_dev_earse_pingpong error."));
    EXPECT_EQ(zep_link_dev_resume(core, 0), 5);
    ASSERT_NE(client_call("dev resume"), nullptr);
    EXPECT_EQ(client_call("dev resume")->value, 0u);
    core->dev = nullptr;
    tc_.core->client = nullptr;
}
