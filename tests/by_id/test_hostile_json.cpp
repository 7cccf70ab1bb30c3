// Outside JSON nested past what a module thread's stack holds, through the
// whole library: LAN search datagrams to a device of role 0 and of role 2
// and to a client, and gateway answers to a registering device. Each end
// reads them as text that is not JSON and goes on working. Each test runs in
// a network namespace of its own, where the LAN search's own port is free.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>

#include "tests/support/http_fixture.h"
#include "tests/by_id/device_app.h"
#include "tests/discovery/discovery_support.h"
#include "zep_link.h"

namespace {

using devtest::DeviceApp;
using disc::Udp;
using zep_test::HttpAction;
using zep_test::ScriptedHttpServer;
using zep_test::wait_until;

constexpr uint16_t k_search_port = 9015;

class DeepJsonDevice : public ::testing::TestWithParam<uint32_t> {};

// Deep datagrams to the search port, then a search that is answered; a
// registering device (role 0) first gets gateway answers nested past the
// stack: one that fits whole in what it reads (so it reaches the parse) and
// one 100 000 deep, and each time makes its next registration.
TEST_P(DeepJsonDevice, StaysUpAndAnswersTheNextSearch) {
    if (!devtest::enter_netns()) GTEST_SKIP() << "needs root for a network namespace";
    const uint32_t role = GetParam();
    // The device reads at most 1023 bytes of a reply: a body of 950 fits
    // whole beside the head.
    const std::string fits = ScriptedHttpServer::reply(200, std::string(950, '['));
    const std::string huge = ScriptedHttpServer::reply(200, std::string(100000, '['));
    ScriptedHttpServer gateway([&](const std::string &, int index) {
        HttpAction a;
        a.bytes = index == 0 ? fits : index == 1 ? huge : ScriptedHttpServer::reply(200, "not json");
        return a;
    });
    ASSERT_TRUE(gateway.ok());
    DeviceApp app;
    app.info.role = static_cast<uint8_t>(role);
    ASSERT_TRUE(app.start());

    if (role == ZEP_ROLE_DEVICE) {
        std::string ngw = "127.0.0.1:" + std::to_string(gateway.port());
        ASSERT_EQ(ZEP_SetNgw(app.h, ngw.c_str()), 0);
        ASSERT_EQ(ZEP_UpdatePeerInfo(app.h, &app.info), 0);
        // Each failed registration backs off; a suspend and a resume make
        // the next one at once.
        ASSERT_TRUE(app.wait("event", -214, 1, 10000)) << "the answer that reaches the parse is no JSON";
        ASSERT_EQ(ZEP_Dev_Suspend(app.h), 0);
        ASSERT_EQ(ZEP_Dev_Resume(app.h, 1), 0);
        ASSERT_TRUE(app.wait("event", -210, 1, 10000)) << "a body longer than the reply read is refused";
        ASSERT_EQ(ZEP_Dev_Suspend(app.h), 0);
        ASSERT_EQ(ZEP_Dev_Resume(app.h, 1), 0);
        ASSERT_TRUE(app.wait("event", -214, 2, 10000));
        EXPECT_EQ(gateway.connections(), 3);
    }

    Udp stranger, asker;
    for (const auto &d : disc::deep_datagrams()) stranger.send_to(k_search_port, d);
    // The server binds on its own thread: ask until it answers.
    std::string got;
    sockaddr_in from{};
    for (int attempt = 0; attempt < 20 && got.empty(); attempt++) {
        asker.send_to(k_search_port, "{\"version\": \"1.0\",\"method\": \"search\",\"uid\": \"\",\"ticket\": 77}");
        asker.recv(&got, &from, 250);
    }
    EXPECT_NE(got.find("\"sn\": \"SN-E2E-1\""), std::string::npos) << got;
    EXPECT_NE(got.find("\"ticket\": 77}"), std::string::npos) << got;
    app.stop();
    EXPECT_FALSE(app.log_has("invalid_req")) << "deep datagrams are dropped as text that is not JSON";
}

INSTANTIATE_TEST_SUITE_P(Roles, DeepJsonDevice, ::testing::Values(ZEP_ROLE_DEVICE, ZEP_ROLE_LAN_DEVICE),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return i.param == ZEP_ROLE_DEVICE ? std::string("Device") : std::string("LanDevice");
                         });

std::atomic<int> g_found{0};
std::atomic<uint16_t> g_found_port{0};

void on_found(const zep_search_item_t *item, void *) {
    if (strcmp(item->name, "4242") == 0) {
        g_found_port = static_cast<uint16_t>(item->addr.tcp_port);
        g_found++;
    }
}

// A client's search port gets deep datagrams from "a device", then the
// device's real answer, which the client reports.
TEST(DeepJsonClient, StaysUpAndReportsTheNextAnswer) {
    if (!devtest::enter_netns()) GTEST_SKIP() << "needs root for a network namespace";
    Udp lan(k_search_port);
    ASSERT_EQ(lan.port(), k_search_port);
    zep_peer_info_t info{};
    info.role = ZEP_ROLE_CLIENT;
    zep_link_cbs_t cbs{};
    ZEP_SetLog(6, nullptr);
    zep_link_core_t *h = ZEP_Init(nullptr, 0, &info, &cbs);
    ASSERT_NE(h, nullptr);
    std::string request;
    sockaddr_in client{};
    ASSERT_TRUE(lan.recv(&request, &client, 3000)) << "the client's first search request";
    EXPECT_NE(request.find("\"method\": \"search\""), std::string::npos) << request;
    for (const auto &d : disc::deep_datagrams()) lan.send_to(client, d);
    ASSERT_EQ(ZEP_SearchDeviceStart(h, on_found, nullptr), 0);
    lan.send_to(client, disc::json_answer("SNABCD4242", "127.0.0.1", "7000", "7001"));
    EXPECT_TRUE(wait_until([] { return g_found > 0; }, 3000)) << "the answer after the deep datagrams is reported";
    EXPECT_EQ(g_found_port.load(), 7001);
    EXPECT_EQ(ZEP_SearchDeviceStop(h), 0);
    ZEP_Deinit(&h);
}

} // namespace
