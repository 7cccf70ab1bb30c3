#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "zep_link.h"
#include "zep/link/zep_link_status.h"

namespace {

// Every row of the status table, through the export, and codes outside it.
TEST(Status, TextsOfTheTable) {
    struct row {
        int32_t code;
        const char *text;
    };
    const row rows[] = {
        {0, "Ok"},
        {-1, "Failed"},
        {-4, "InvalidData"},
        {-5, "not_implementted"},
        {-100, "Close"},
        {-101, "CloseByPeer"},
        {-102, "BadNetwork"},
        {100, "IpUdp"},
        {101, "IpTcp"},
        {102, "Hole"},
        {103, "TurnUdp"},
        {104, "TurnTcp"},
        {105, "P2PTurnUdp"},
        {106, "P2PTurnUdp"},
        {200, "DevOnline"},
        {-200, "DevOffline"},
        {-210, "Dev Resolve"},
        {-211, "SN Not Exist"},
        {-212, "Invalid SN"},
        {-213, "Resolve DNS"},
        {-214, "Resolve a invalid JSON"},
        {-215, "Resolve 500"},
        {-230, "Device Connect P2P"},
        {-231, "Device Conect TurnSvr"},
        {-232, "Device Conect NGW"},
        {-241, "Dev Req Nonce"},
        {-242, "Dev Req Nonce"},
        {-243, "Dev Req Session"},
        {-244, "Dev Req Session"},
        {-245, "Dev Login P2P"},
        {-260, "not_implementted"},
        {-261, "not_implementted"},
        {-270, "Device open link Failed"},
        {-310, "Client Resolve"},
        {-311, "Device Did Not Login NGW"},
        {-312, "Client Resolve DNS"},
        {-320, "Client Search Device Timeout"},
        {-321, "Client Searched A Kelvo Device"},
        {-330, "Client Connect P2P"},
        {-331, "Client Connect TurnSvr"},
        {-332, "Client Connect Dev"},
        {-333, "Client Connect NGW"},
        {-334, "not_implementted"},
        {-350, "Client Hole Request Timeout"},
        {-351, "Client Hole Punching"},
        {-360, "Turn Request Timeout"},
        {-361, "Client Login TurnSvr"},
        {-362, "not_implementted"},
        {-370, "Client Open Link"},
        {-380, "Invalid uid"},
        {-381, "Dev Offline"},
        {-390, "not_implementted"},
        {-391, "not_implementted"},
        // Outside the table.
        {7, "not_implementted"},
        {-2, "not_implementted"},
        {1, "not_implementted"},
        {201, "not_implementted"},
        {-371, "not_implementted"},
        {INT32_MIN, "not_implementted"},
        {INT32_MAX, "not_implementted"},
    };
    for (const auto &r : rows) {
        EXPECT_STREQ(ZEP_Strerror(r.code), r.text) << r.code;
        EXPECT_STREQ(link_strerror(r.code, nullptr), r.text) << r.code;
    }
}

// The public names of the status codes: each keeps its value and has the
// text ZEP_Strerror gives for it, no two share a value, and every code with
// a text of its own has a name.
TEST(Status, EveryCodeHasANameAndEveryNameItsText) {
    const char *k_no_text = "not_implementted";
    struct named {
        int32_t name;
        int32_t value;
        const char *text;
    };
    const named rows[] = {
        {ZEP_OK, 0, "Ok"},
        {ZEP_ERR_FAILED, -1, "Failed"},
        {ZEP_ERR_ABSENT, -2, k_no_text},
        {ZEP_ERR_INVALID_DATA, -4, "InvalidData"},
        {ZEP_ERR_HTTP_SEND, -5, k_no_text},
        {ZEP_ERR_CLOSE, -100, "Close"},
        {ZEP_ERR_CLOSE_BY_PEER, -101, "CloseByPeer"},
        {ZEP_ERR_BAD_NETWORK, -102, "BadNetwork"},
        {ZEP_ST_IP_UDP, 100, "IpUdp"},
        {ZEP_ST_IP_TCP, 101, "IpTcp"},
        {ZEP_ST_HOLE, 102, "Hole"},
        {ZEP_ST_TURN_UDP, 103, "TurnUdp"},
        {ZEP_ST_TURN_TCP, 104, "TurnTcp"},
        {ZEP_ST_P2P_TURN_UDP, 105, "P2PTurnUdp"},
        {ZEP_ST_P2P_TURN_UDP2, 106, "P2PTurnUdp"},
        {ZEP_ST_DEV_ONLINE, 200, "DevOnline"},
        {ZEP_ST_DEV_OFFLINE, -200, "DevOffline"},
        {ZEP_ERR_DEV_RESOLVE, -210, "Dev Resolve"},
        {ZEP_ERR_SN_NOT_EXIST, -211, "SN Not Exist"},
        {ZEP_ERR_INVALID_SN, -212, "Invalid SN"},
        {ZEP_ERR_RESOLVE_DNS, -213, "Resolve DNS"},
        {ZEP_ERR_RESOLVE_INVALID_JSON, -214, "Resolve a invalid JSON"},
        {ZEP_ERR_RESOLVE_500, -215, "Resolve 500"},
        {ZEP_ERR_DEV_CONNECT_P2P, -230, "Device Connect P2P"},
        {ZEP_ERR_DEV_CONNECT_TURNSVR, -231, "Device Conect TurnSvr"},
        {ZEP_ERR_DEV_CONNECT_NGW, -232, "Device Conect NGW"},
        {ZEP_ERR_DEV_REQ_NONCE_RESERVED, -241, "Dev Req Nonce"},
        {ZEP_ERR_DEV_REQ_NONCE, -242, "Dev Req Nonce"},
        {ZEP_ERR_DEV_REQ_SESSION_RESERVED, -243, "Dev Req Session"},
        {ZEP_ERR_DEV_REQ_SESSION, -244, "Dev Req Session"},
        {ZEP_ERR_DEV_LOGIN_P2P, -245, "Dev Login P2P"},
        {ZEP_ERR_DEV_LOGIN_TURNSVR, -260, k_no_text},
        {ZEP_ERR_DEV_TURN_UNSUPPORTED, -261, k_no_text},
        {ZEP_ERR_DEV_OPEN_LINK, -270, "Device open link Failed"},
        {ZEP_ERR_CLIENT_RESOLVE, -310, "Client Resolve"},
        {ZEP_ERR_DEV_NOT_LOGIN_NGW, -311, "Device Did Not Login NGW"},
        {ZEP_ERR_CLIENT_RESOLVE_DNS, -312, "Client Resolve DNS"},
        {ZEP_ERR_CLIENT_SEARCH_TIMEOUT, -320, "Client Search Device Timeout"},
        {ZEP_ERR_CLIENT_SEARCHED_XML_DEVICE, -321, "Client Searched A Kelvo Device"},
        {ZEP_ERR_CLIENT_CONNECT_P2P, -330, "Client Connect P2P"},
        {ZEP_ERR_CLIENT_CONNECT_TURNSVR, -331, "Client Connect TurnSvr"},
        {ZEP_ERR_CLIENT_CONNECT_DEV, -332, "Client Connect Dev"},
        {ZEP_ERR_CLIENT_CONNECT_NGW, -333, "Client Connect NGW"},
        {ZEP_ERR_CLIENT_CONNECT_REFUSED, -334, k_no_text},
        {ZEP_ERR_CLIENT_HOLE_REQ_TIMEOUT, -350, "Client Hole Request Timeout"},
        {ZEP_ERR_CLIENT_HOLE_PUNCHING, -351, "Client Hole Punching"},
        {ZEP_ERR_TURN_REQ_TIMEOUT, -360, "Turn Request Timeout"},
        {ZEP_ERR_CLIENT_LOGIN_TURNSVR, -361, "Client Login TurnSvr"},
        {ZEP_ERR_CLIENT_LOGIN_TURN_TIMEOUT, -362, k_no_text},
        {ZEP_ERR_CLIENT_OPEN_LINK, -370, "Client Open Link"},
        {ZEP_ERR_INVALID_UID, -380, "Invalid uid"},
        {ZEP_ERR_DEV_OFFLINE, -381, "Dev Offline"},
        {ZEP_ERR_CHANNEL_BAD_VERSION, -390, k_no_text},
        {ZEP_ERR_CHANNEL_NO_ANSWER, -391, k_no_text},
    };
    std::set<int32_t> values;
    for (const auto &r : rows) {
        EXPECT_EQ(r.name, r.value);
        EXPECT_STREQ(ZEP_Strerror(r.name), r.text) << r.value;
        EXPECT_TRUE(values.insert(r.name).second) << r.value << " has two names";
    }
    for (int32_t code = -1000; code <= 1000; ++code) {
        if (strcmp(ZEP_Strerror(code), k_no_text) != 0) { EXPECT_EQ(values.count(code), 1u) << code << " has no name"; }
    }
}

TEST(Status, MessageWinsOverCode) {
    const char *msg = "device-42";
    EXPECT_EQ(link_strerror(200, msg), msg);
    EXPECT_EQ(link_strerror(12345, msg), msg);
}

TEST(Status, LinkTypeCodes) {
    const std::vector<std::pair<uint32_t, int32_t>> rows = {
        {0, -1},  {1, 100},  {2, 101},  {3, 102},  {4, 102},  {5, 104},          {6, -1},
        {8, 103}, {16, 104}, {32, 105}, {64, 106}, {128, -1}, {0xFFFFFFFFu, -1},
    };
    for (auto [type, code] : rows) EXPECT_EQ(link_type_to_code(type), code) << type;
}

// Senders with only on_data set must not call anything else, and an event
// without a link reaches on_event with NULL user and link.
struct seen {
    int events = 0;
    void *user = reinterpret_cast<void *>(1);
    zep_link_t *link = reinterpret_cast<zep_link_t *>(1);
    int32_t code = 0;
    std::string text;
    int connected = 0;
    zep_link_conninfo_t info{};
};
seen g_seen;

TEST(Status, SendersSkipEmptySlots) {
    zep_link_core_t *core = static_cast<zep_link_core_t *>(calloc(1, sizeof(zep_link_core_t)));
    zep_link_t link{};
    link.user = &g_seen;
    link.sid = 77;
    link.type = 0;
    // No callbacks at all: nothing happens, nothing crashes.
    link_report_event(core, &link, 200, nullptr);
    link_report_connected(core, &link);
    link_report_closed(core, &link, -101);
    link_report_conn_json(core, &link, "{}");
    link_report_bandwidth(core, &link, nullptr, 0);

    core->cbs.on_event = [](void *user, zep_link_t *l, int32_t code, const char *text) {
        g_seen.events++;
        g_seen.user = user;
        g_seen.link = l;
        g_seen.code = code;
        g_seen.text = text;
    };
    link_report_event(core, nullptr, -200, "dev-1");
    EXPECT_EQ(g_seen.events, 1);
    EXPECT_EQ(g_seen.user, nullptr);
    EXPECT_EQ(g_seen.link, nullptr);
    EXPECT_EQ(g_seen.text, "dev-1");
    link_report_event(core, &link, 200, nullptr);
    EXPECT_EQ(g_seen.user, &g_seen);
    EXPECT_EQ(g_seen.text, "DevOnline");

    core->cbs.on_connected = [](void *, zep_link_t *, const zep_link_conninfo_t *info, int32_t code, const char *text) {
        g_seen.connected++;
        g_seen.info = *info;
        g_seen.code = code;
        g_seen.text = text;
    };
    link.peer_addr.tcp_port = 9000;
    link_report_connected(core, &link);
    EXPECT_EQ(g_seen.connected, 1);
    EXPECT_EQ(g_seen.code, -1);
    EXPECT_EQ(g_seen.text, "Failed");
    EXPECT_EQ(g_seen.info.sid, 77u);
    EXPECT_EQ(g_seen.info.peer.tcp_port, 9000u);
    EXPECT_EQ(g_seen.info.t_total, 0u);
    link.type = 2;
    link_report_connected(core, &link);
    EXPECT_EQ(g_seen.code, 101);
    EXPECT_EQ(g_seen.text, "IpTcp");
    free(core);
}

// The senders with their callbacks set: each argument in its place, the
// link's user pointer first, and nothing for the arguments a sender needs.
struct call {
    std::string slot;
    void *user = nullptr;
    zep_link_t *link = nullptr;
    int32_t code = 0;
    std::string text, json, device_id;
    const zep_bwstat_report_t *report = nullptr;
    const zep_addr_t *server = nullptr;
    uint32_t key = 0;
    int32_t nat = 0, sock = 0;
};
std::vector<call> g_calls;

TEST(Status, SendersHandEveryArgumentInItsPlace) {
    g_calls.clear();
    auto *core = static_cast<zep_link_core_t *>(calloc(1, sizeof(zep_link_core_t)));
    int user = 0;
    zep_link_t link{};
    link.user = &user;
    link.sid = 88;
    link.key = 4242;
    core->cbs.on_closed = [](void *u, zep_link_t *l, int32_t code, const char *text) {
        call c;
        c.slot = "closed", c.user = u, c.link = l, c.code = code, c.text = text;
        g_calls.push_back(c);
    };
    core->cbs.on_conn_report = [](void *u, zep_link_t *l, const char *json) {
        call c;
        c.slot = "report", c.user = u, c.link = l, c.json = json;
        g_calls.push_back(c);
    };
    core->cbs.on_bandwidth = [](void *u, zep_link_t *l, const zep_bwstat_report_t *r, int32_t code, const char *text) {
        call c;
        c.slot = "bandwidth", c.user = u, c.link = l, c.report = r, c.code = code, c.text = text;
        g_calls.push_back(c);
    };
    core->cbs.on_dev_login = [](void *u, zep_link_t *l, const zep_addr_t *server, const char *id, uint32_t key,
                                int32_t nat, int32_t sock, int32_t code, const char *text) {
        call c;
        c.slot = "login", c.user = u, c.link = l, c.server = server, c.device_id = id, c.key = key, c.nat = nat;
        c.sock = sock, c.code = code, c.text = text;
        g_calls.push_back(c);
    };
    zep_bwstat_report_t report{};
    zep_addr_t server{};
    server.tcp_port = 19000;

    link_report_closed(core, &link, -100);
    link_report_closed(core, &link, -101);
    link_report_conn_json(core, &link, "{\"sid\": 88}");
    link_report_bandwidth(core, &link, &report, 0);
    link_report_dev_login(core, &link, &server, "dev-7", 3);
    // What a sender needs and does not get: nothing is called.
    link_report_closed(core, nullptr, -100);
    link_report_conn_json(core, &link, nullptr);
    link_report_conn_json(core, nullptr, "{}");
    link_report_dev_login(core, nullptr, &server, "dev-7", 3);
    link_report_closed(nullptr, &link, -100);

    ASSERT_EQ(g_calls.size(), 5u);
    for (const call &c : g_calls) {
        EXPECT_EQ(c.user, &user) << c.slot;
        EXPECT_EQ(c.link, &link) << c.slot;
    }
    EXPECT_EQ(g_calls[0].slot, "closed");
    EXPECT_EQ(g_calls[0].code, -100);
    EXPECT_EQ(g_calls[0].text, "Close");
    EXPECT_EQ(g_calls[1].code, -101);
    EXPECT_EQ(g_calls[1].text, "CloseByPeer");
    EXPECT_EQ(g_calls[2].slot, "report");
    EXPECT_EQ(g_calls[2].json, "{\"sid\": 88}");
    EXPECT_EQ(g_calls[3].slot, "bandwidth");
    EXPECT_EQ(g_calls[3].report, &report);
    EXPECT_EQ(g_calls[3].code, 0);
    EXPECT_EQ(g_calls[3].text, "Ok");
    EXPECT_EQ(g_calls[4].slot, "login");
    EXPECT_EQ(g_calls[4].server, &server);
    EXPECT_EQ(g_calls[4].device_id, "dev-7");
    EXPECT_EQ(g_calls[4].key, 4242u);
    EXPECT_EQ(g_calls[4].nat, 3);
    EXPECT_EQ(g_calls[4].sock, -1); // no connection bound: the adapter has no socket
    EXPECT_EQ(g_calls[4].code, 200);
    EXPECT_EQ(g_calls[4].text, "DevOnline");
    free(core);
}

} // namespace
