#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zep/link/zep_link_status.h"

namespace {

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
        {105, "P2PTurnUdp"},
        {106, "P2PTurnUdp"},
        {200, "DevOnline"},
        {-200, "DevOffline"},
        {-231, "Device Conect TurnSvr"},
        {-241, "Dev Req Nonce"},
        {-242, "Dev Req Nonce"},
        {-321, "Client Searched A Kelvo Device"},
        {-334, "not_implementted"},
        {-370, "Client Open Link"},
        {-381, "Dev Offline"},
        {-391, "not_implementted"},
        {7, "not_implementted"},
    };
    for (const auto &r : rows) EXPECT_STREQ(link_strerror(r.code, nullptr), r.text) << r.code;
}

TEST(Status, MessageWinsOverCode) {
    const char *msg = "device-42";
    EXPECT_EQ(link_strerror(200, msg), msg);
    EXPECT_EQ(link_strerror(12345, msg), msg);
}

TEST(Status, LinkTypeCodes) {
    const std::vector<std::pair<uint32_t, int32_t>> rows = {
        {0, -1}, {1, 100}, {2, 101}, {3, 102}, {4, 102}, {5, 104}, {6, -1}, {8, 103},
        {16, 104}, {32, 105}, {64, 106}, {128, -1}, {0xFFFFFFFFu, -1},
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

    core->cbs.on_connected = [](void *, zep_link_t *, const zep_link_conninfo_t *info, int32_t code,
                                const char *text) {
        g_seen.connected++;
        g_seen.info = *info;
        g_seen.code = code;
        g_seen.text = text;
    };
    link.t_total = 1234; // timings never reach on_connected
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

} // namespace
