// The start, the stop and every export's own checks, through the exported
// functions themselves.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <arpa/inet.h>
#include <unistd.h>

#include "zep_link.h"
#include "zep/connect/zep_ngw.h"
#include "zep/api/zep_init.h"
#include "zep/api/zep_link_config.h"
#include "zep/util/zep_resolve.h"
#include "zep_build_config.h"
#include "zep/util/zep_log.h"
#include "tests/support/loopback_lan.h"

namespace {

std::string make_temp_dir() {
    char tmpl[] = "/tmp/zep_api_XXXXXX";
    const char *d = mkdtemp(tmpl);
    return d ? d : "";
}

std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

zep_peer_info_t peer(uint32_t role) {
    zep_peer_info_t p;
    memset(&p, 0, sizeof p);
    p.role = role;
    return p;
}

class Api : public ::testing::Test {
  protected:
    void TearDown() override {
        if (h_) ZEP_Deinit(&h_);
        if (!dir_.empty()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            (void)system(cmd.c_str());
        }
        ZEP_SetLog(0, "");
    }
    zep_link_core_t *h_ = nullptr;
    std::string dir_;
    zep_link_cbs_t cbs_{};
};

TEST_F(Api, InitWithoutCallbacksMakesNoLog) {
    dir_ = make_temp_dir();
    ASSERT_EQ(ZEP_SetLog(2, dir_.c_str()), 0);
    auto info = peer(ZEP_ROLE_CLIENT);
    EXPECT_EQ(ZEP_Init("127.0.0.1", 0, &info, nullptr), nullptr);
    EXPECT_EQ(ZEP_Init("127.0.0.1", 0, nullptr, &cbs_), nullptr);
    EXPECT_EQ(access((dir_ + "/VIDIR.log.txt").c_str(), F_OK), -1);
    EXPECT_EQ(g_zep_log, nullptr);
}

TEST_F(Api, SetLogValidatesLevelAndKeepsDirectory) {
    ASSERT_EQ(ZEP_SetLog(3, "/tmp/zep-a"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZEP_SetLog(7, "/tmp/zep-b"), -1);
    EXPECT_EQ(ZEP_SetLog(-1, "/tmp/zep-b"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "invalid level :7\ninvalid level :-1\n");
    EXPECT_EQ(g_zep_log_level, 3);
    EXPECT_STREQ(g_zep_log_dir, "/tmp/zep-a");
    EXPECT_EQ(ZEP_SetLog(5, nullptr), 0);
    EXPECT_EQ(g_zep_log_level, 5);
    EXPECT_STREQ(g_zep_log_dir, "/tmp/zep-a");
    std::string longdir(200, 'x');
    EXPECT_EQ(ZEP_SetLog(1, longdir.c_str()), 0);
    EXPECT_EQ(strlen(g_zep_log_dir), 127u);
}

TEST_F(Api, StartWritesVersionLinesAndLimitsTmpLog) {
    dir_ = make_temp_dir();
    ASSERT_EQ(ZEP_SetLog(0, dir_.c_str()), 0);
    auto info = peer(ZEP_ROLE_CLIENT);
    testing::internal::CaptureStdout();
    h_ = ZEP_Init(nullptr, 4321, &info, &cbs_);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(h_, nullptr);
    EXPECT_EQ(g_zep_handle, h_);
    EXPECT_NE(out.find("zep_link version : " ZEP_VERSION "\n"), std::string::npos);
    ASSERT_NE(g_zep_log, nullptr);
    EXPECT_EQ(g_zep_log->max_size, 500u);
    // No IPv4 text: 0.0.0.0 with the port on both transports.
    EXPECT_EQ(h_->local_addr.family, 2u);
    uint32_t a;
    memcpy(&a, h_->local_addr.addr, 4);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(h_->local_addr.udp_port, 4321u);
    EXPECT_EQ(h_->local_addr.tcp_port, 4321u);
    EXPECT_EQ(h_->local_addr.ssl_port, 0u);
    EXPECT_EQ(h_->pingpong_on, 1);
    EXPECT_NE(h_->client, nullptr);
    EXPECT_EQ(h_->dev, nullptr);
    ASSERT_EQ(ZEP_Deinit(&h_), 0);
    EXPECT_EQ(h_, nullptr);
    EXPECT_EQ(g_zep_log, nullptr);
    std::string log = slurp(dir_ + "/VIDIR.log.txt");
    EXPECT_NE(log.find("| VIDIR |  zep_link   version : " ZEP_VERSION "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("zep_link buildtime : "), std::string::npos);
    EXPECT_NE(log.find("zep_link   buildid : "), std::string::npos);
    EXPECT_NE(log.find("not support udx"), std::string::npos);
}

// One address text names one address wherever it is given: the start
// address of ZEP_Init, the server texts of the setters (link_parse_addr) and
// the adapter's conversion for its connects (zep_getaddrinfo_4ipv4) all read
// it as the platform's inet_addr does.
TEST_F(Api, AddressTextReadsTheSameEverywhere) {
    struct {
        const char *text;
        uint32_t value; // host order
    } rows[] = {
        {"1.2.3.4", 0x01020304u},
        {"127.1", 0x7F000001u},
        {"10.1", 0x0A000001u},
        {"10.1.2", 0x0A010002u},
        {"1.2.3.4 ", 0x01020304u},
        {"1.2.3.4\t", 0x01020304u},
        {"0x7f.1", 0x7F000001u},
        {"010.0.0.1", 0x08000001u},
        {"255.255.255.255", 0xFFFFFFFFu},
        {"1.2.3.4x", 0xFFFFFFFFu},
        {" 1.2.3.4", 0xFFFFFFFFu},
        {"1.2.3.4.5", 0xFFFFFFFFu},
        {"256.1.2.3", 0xFFFFFFFFu},
        {"gw.example.invalid", 0xFFFFFFFFu},
    };
    auto info = peer(ZEP_ROLE_CLIENT);
    ASSERT_EQ(ZEP_SetLog(6, ""), 0);
    for (auto &r : rows) {
        h_ = ZEP_Init(r.text, 0, &info, &cbs_);
        ASSERT_NE(h_, nullptr) << r.text;
        uint32_t a;
        memcpy(&a, h_->local_addr.addr, 4);
        EXPECT_EQ(a, r.value) << "ZEP_Init \"" << r.text << "\"";
        ASSERT_EQ(ZEP_Deinit(&h_), 0);

        zep_addr_t p{};
        ASSERT_EQ(link_parse_addr(r.text, &p), 0);
        memcpy(&a, p.addr, 4);
        EXPECT_EQ(a, r.value) << "link_parse_addr \"" << r.text << "\"";

        sockaddr_in sin{};
        ASSERT_EQ(zep_getaddrinfo_4ipv4(r.text, nullptr, 9000, &sin), 0);
        EXPECT_EQ(ntohl(sin.sin_addr.s_addr), r.value) << "zep_getaddrinfo_4ipv4 \"" << r.text << "\"";
    }
}

TEST_F(Api, RolesChooseModules) {
    ASSERT_EQ(ZEP_SetLog(6, ""), 0);
    struct row {
        uint32_t role;
        bool client;
    } rows[] = {{ZEP_ROLE_LAN_DEVICE, false}, {3, false}, {ZEP_ROLE_CLIENT, true}};
    for (auto r : rows) {
        auto info = peer(r.role);
        h_ = ZEP_Init("127.0.0.1", 0, &info, &cbs_);
        ASSERT_NE(h_, nullptr) << r.role;
        EXPECT_EQ(h_->client != nullptr, r.client) << r.role;
        EXPECT_EQ(h_->dev, nullptr);
        EXPECT_NE(h_->pingpong, nullptr);
        EXPECT_NE(h_->bwstat, nullptr);
        EXPECT_NE(h_->turn, nullptr);
        EXPECT_NE(h_->links, nullptr);
        if (r.role == 3) {
            // Without a client connector a connect cannot be made.
            zep_link_t *l = ZEP_LINK_Create(h_, nullptr);
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(ZEP_LINK_Connect(l, "dev", nullptr, 1000), -1);
            EXPECT_EQ(ZEP_LINK_Close(&l), 0);
            EXPECT_EQ(l, nullptr);
            EXPECT_EQ(ZEP_Dev_Suspend(h_), -2);
        }
        ASSERT_EQ(ZEP_Deinit(&h_), 0);
    }
}

TEST_F(Api, HandleChecksBeforeStartAndAfterStop) {
    ASSERT_EQ(ZEP_SetLog(6, ""), 0);
    // A handle value that was never returned by a start: the library has no
    // instance, so the checks fail without touching it.
    auto *fake = reinterpret_cast<zep_link_core_t *>(0x1000);
    zep_link_core_t *keep = fake;
    EXPECT_EQ(ZEP_Deinit(&keep), 0);
    EXPECT_EQ(keep, fake);
    EXPECT_EQ(ZEP_Deinit(nullptr), -1);
    EXPECT_EQ(ZEP_SetLinkType(fake, 1), -1);
    EXPECT_EQ(ZEP_SetForceTcp(fake, 1), -1);
    EXPECT_EQ(ZEP_SetHole(fake, 1), -1);
    EXPECT_EQ(ZEP_SetP2PSvr(fake, "1.2.3.4"), -1);
    EXPECT_EQ(ZEP_SetTurnSvr(fake, "1.2.3.4"), -1);
    EXPECT_EQ(ZEP_SetNgw(fake, "1.2.3.4"), -1);
    EXPECT_EQ(ZEP_SetClientInfo(fake, nullptr), -1);
    EXPECT_EQ(ZEP_SetBandwithStatInterval(fake, 1), -1);
    EXPECT_EQ(ZEP_CloseAll(fake), -1);
    EXPECT_EQ(ZEP_SearchDeviceStart(fake, nullptr, nullptr), -2);
    EXPECT_EQ(ZEP_SearchDeviceStop(fake), -2);
    EXPECT_EQ(ZEP_Dev_Suspend(fake), -1);
    EXPECT_EQ(ZEP_Dev_Resume(fake, 1), -1);
    EXPECT_EQ(ZEP_LINK_SetShellHooks(fake, nullptr), -1);
    EXPECT_EQ(ZEP_UpdatePeerInfo(nullptr, nullptr), -1);
    EXPECT_EQ(ZEP_SetPingPong(nullptr, 1), -1);
    EXPECT_EQ(ZEP_Reset(nullptr), -1);
    EXPECT_EQ(ZEP_DeviceBroadcastStart(nullptr), -2);
    EXPECT_EQ(ZEP_DeviceBroadcastStop(nullptr), -2);
    zep_link_t *none = nullptr;
    EXPECT_EQ(ZEP_LINK_Close(&none), -1);
    char buf[64] = {0};
    EXPECT_EQ(ZEP_LINK_Send(reinterpret_cast<zep_link_t *>(0x1000), buf + 32, 1, 0), -1);
    EXPECT_EQ(ZEP_LINK_GetConnInfo(nullptr, nullptr), -1);
    EXPECT_EQ(ZEP_GetLastError(), 0);

    auto info = peer(ZEP_ROLE_CLIENT);
    h_ = ZEP_Init("127.0.0.1", 0, &info, &cbs_);
    ASSERT_NE(h_, nullptr);
    zep_link_core_t *old = h_;
    EXPECT_EQ(ZEP_SetLinkType(h_, 1), 0);
    EXPECT_EQ(ZEP_SetP2PSvr(h_, ""), -1);
    EXPECT_EQ(ZEP_SetP2PSvr(h_, nullptr), -1);
    EXPECT_EQ(ZEP_LINK_SetShellHooks(h_, nullptr), -1);
    ASSERT_EQ(ZEP_Deinit(&h_), 0);
    EXPECT_EQ(h_, nullptr);
    EXPECT_EQ(ZEP_SetLinkType(old, 1), -1);
}

TEST_F(Api, SendNeedsTheHeaderSizeQueriedOnce) {
    dir_ = make_temp_dir();
    ASSERT_EQ(ZEP_SetLog(0, dir_.c_str()), 0);
    auto info = peer(ZEP_ROLE_CLIENT);
    h_ = ZEP_Init("127.0.0.1", 0, &info, &cbs_);
    ASSERT_NE(h_, nullptr);
    zep_link_t *l = ZEP_LINK_Create(h_, nullptr);
    ASSERT_NE(l, nullptr);
    char buf[64] = {0};
    g_zep_hdr_size_queried = 0;
    EXPECT_EQ(ZEP_LINK_Send(l, buf + 32, 4, 0), -1);
    EXPECT_EQ(ZEP_LINK_Send_with_uid(l, "x", buf + 32, 4), -1);
    EXPECT_EQ(ZEP_GetLinkHdrSize(), 32);
    EXPECT_EQ(g_zep_hdr_size_queried, 1);
    // Queried now: the link itself is refused (it has no sid), not the call.
    EXPECT_EQ(ZEP_LINK_Send(l, buf + 32, 4, 0), -1);
    EXPECT_EQ(ZEP_LINK_Send_with_uid(l, "x", buf + 32, 4), -1);
    ASSERT_EQ(ZEP_LINK_Close(&l), 0);
    ASSERT_EQ(ZEP_Deinit(&h_), 0);
    // The flag outlives the stop.
    EXPECT_EQ(g_zep_hdr_size_queried, 1);
    std::string log = slurp(dir_ + "/VIDIR.log.txt");
    size_t first = log.find("ZEP_LINK_GetHdrSize_should_called_first");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("ZEP_LINK_GetHdrSize_should_called_first", first + 1), std::string::npos);
    EXPECT_NE(log.find("\n\n--------------NO WITH_DATA_P2PCHANNEL_V2  "), std::string::npos);
}

TEST_F(Api, StartAndStopRepeat) {
    ASSERT_EQ(ZEP_SetLog(6, ""), 0);
    for (int i = 0; i < 3; ++i) {
        auto info = peer(i % 2 ? ZEP_ROLE_CLIENT : ZEP_ROLE_LAN_DEVICE);
        h_ = ZEP_Init("127.0.0.1", 0, &info, &cbs_);
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(ZEP_Deinit(&h_), 0);
        EXPECT_EQ(g_zep_handle, nullptr);
    }
}

} // namespace

namespace {

TEST(NgwDomain, SetBeforeStartAndKeptAcrossStops) {
    EXPECT_EQ(ZEP_SetNgw_domain("gw.zep.invalid", 8080), 0);
    EXPECT_STREQ(g_zep_ngw_domain, "gw.zep.invalid");
    EXPECT_EQ(g_zep_ngw_port, 8080);
    EXPECT_EQ(ZEP_SetNgw_domain("", 70000), 0);
    EXPECT_STREQ(g_zep_ngw_domain, ZEP_DEFAULT_NGW_HOST);
    EXPECT_EQ(g_zep_ngw_port & 0xFFFF, 4464);
    EXPECT_EQ(ZEP_SetNgw_domain(nullptr, 0), 0);
    EXPECT_STREQ(g_zep_ngw_domain, ZEP_DEFAULT_NGW_HOST);
    EXPECT_EQ(g_zep_ngw_port, 80);
    std::string longhost(300, 'h');
    ZEP_SetNgw_domain(longhost.c_str(), 1);
    EXPECT_EQ(strlen(g_zep_ngw_domain), 127u);
    ZEP_SetNgw_domain(nullptr, 0);
}

} // namespace
