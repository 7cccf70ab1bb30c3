// The device side end to end against zep-peerd (gateway and peer-to-peer
// server) and coturn, each test in a network namespace of its own: the
// road online and back after the servers went away, the wake-up start and
// both resumes, every failure road with its code and back-off, answers from
// a connection other than the server link's, and close-all's dormancy
// request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/by_id/device_app.h"
#include "tests/support/nat_fixture.h"
#include "tests/support/peerd_launch.h"
#include "peerd/peerd_wire.h"
#include "zep_build_config.h"

using devtest::DeviceApp;
using devtest::now_ms;

namespace {

using zep_test::field;

int count_lines(peerd::PeerdProcess &p, const std::string &needle) {
    int n = 0;
    for (auto &l : p.lines()) n += l.find(needle) != std::string::npos;
    return n;
}

class DeviceE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!devtest::enter_netns()) GTEST_SKIP() << "needs root for a network namespace";
    }
    // coturn on the default STUN port, so the NAT class the device sends is
    // measured; false when coturn is not installed.
    bool start_coturn() {
        if (nattest::Coturn::binary().empty()) return false;
        std::string err;
        coturn_ = std::make_unique<nattest::Coturn>();
        return coturn_->start(&err, 3478);
    }
    bool start_peerd(std::vector<std::string> args = {}) {
        args.insert(args.end(), {"--stun", "127.0.0.1:3478"});
        return peerd_.start(args);
    }
    void point_and_update() {
        std::string ngw = "127.0.0.1:" + std::to_string(peerd_.http_port);
        ASSERT_EQ(ZEP_SetNgw(app_.h, ngw.c_str()), 0);
        ASSERT_EQ(ZEP_UpdatePeerInfo(app_.h, &app_.info), 0);
    }
    // Starts everything and waits for the first login.
    void online(std::vector<std::string> args = {}) {
        ASSERT_TRUE(start_peerd(args));
        ASSERT_TRUE(app_.start());
        point_and_update();
        ASSERT_TRUE(app_.wait("event", 200, 1, 20000));
        reg_ = peerd_.wait_line("device registered", 1000);
        ASSERT_FALSE(reg_.empty());
    }

    std::unique_ptr<nattest::Coturn> coturn_;
    peerd::PeerdProcess peerd_;
    DeviceApp app_;
    std::string reg_;
};

} // namespace

// Registration with the exact target and body, nonce, session and login with
// the NAT class measured against coturn, on_dev_login and "DevOnline"; the
// servers gone: "DevOffline"; the gateway refuses the next registration and
// the device waits its 30 s (drawn within a fifth either way); the servers
// back: online again on its own.
TEST_F(DeviceE2E, ComesOnlineGoesOfflineAndReturns) {
    bool nat = start_coturn();
    online();
    std::string post = peerd_.wait_line("http POST", 100);
    EXPECT_EQ(field(post, "target"), "/address/device?sn=SN-E2E-1&max_ch=2");
    std::string body = post.substr(post.find("body=") + 5);
    const std::string want =
        "sn=SN-E2E-1&module=M1&odm=odm1&hwcode=hw1&fwversion=01020300&version=01060400&area=a1"
        "&install_type=1&cloudrecord=0&stream_des={\"ch_count\":2,\"channels\":["
        "{\"ch_id\":0,\"stream\":[0,1]},{\"ch_id\":1,\"stream\":[0,1]}]}&r=";
    EXPECT_EQ(body.substr(0, want.size()), want);
    EXPECT_GT(body.size(), want.size()) << "the clock value follows";

    std::string id = field(reg_, "id");
    auto logins = app_.events("login", 200);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].text, id + "|DevOnline");
    EXPECT_EQ(app_.events("event", 200)[0].text, id);
    std::string line = peerd_.wait_line("device online", 1000);
    EXPECT_EQ(field(line, "via"), "login");
    EXPECT_EQ(field(line, "fw"), "1.2.3");
    EXPECT_EQ(field(line, "libver"), ZEP_VERSION);
    EXPECT_EQ(field(line, "max_ch"), "2");
    EXPECT_EQ(field(line, "nat"), std::to_string(logins[0].nat));
    if (nat)
        EXPECT_EQ(logins[0].nat, 0) << "coturn on loopback: no NAT (full cone class)";
    else
        EXPECT_EQ(logins[0].nat, -1);

    uint16_t http = peerd_.http_port, p2p = peerd_.p2p_port;
    EXPECT_EQ(peerd_.stop(), 0);
    ASSERT_TRUE(app_.wait("event", -200, 1, 10000));
    EXPECT_EQ(app_.events("event", -200)[0].text, id);
    // The registration that follows finds no gateway.
    ASSERT_TRUE(app_.wait("event", -232, 1, 10000));
    int64_t refused = app_.events("event", -232)[0].at;

    peerd::PeerdProcess again;
    ASSERT_TRUE(
        again.start({"--http", std::to_string(http), "--p2p", std::to_string(p2p), "--stun", "127.0.0.1:3478"}));
    ASSERT_TRUE(app_.wait("event", 200, 2, 45000));
    int64_t back = app_.events("event", 200)[1].at;
    EXPECT_GE(back - refused, 23900) << "the 30-s back-off of a failed registration, drawn within a fifth";
    EXPECT_LE(back - refused, 38000);
    EXPECT_EQ(app_.events("login", 200).size(), 2u);
    EXPECT_FALSE(again.wait_line("device online", 1000).empty());
}

// Resume while running changes nothing; suspend drops the link without an
// event; a normal resume registers again; a wake-up resume logs in with
// WAKEUP_LOGIN and no registration; a wake-up start after a stop likewise.
TEST_F(DeviceE2E, SuspendResumesAndWakeupStart) {
    online();
    std::string id = field(reg_, "id");
    EXPECT_EQ(ZEP_Dev_Resume(app_.h, 1), 0);
    usleep(300 * 1000);
    EXPECT_EQ(count_lines(peerd_, "http POST"), 1) << "not suspended: nothing happens";

    size_t cur = 0;
    EXPECT_EQ(ZEP_Dev_Suspend(app_.h), 0);
    EXPECT_FALSE(peerd_.wait_line("p2p lost", 3000, &cur).empty());
    usleep(200 * 1000);
    EXPECT_TRUE(app_.events("event", -200).empty()) << "no event for a suspension";
    EXPECT_EQ(ZEP_Dev_Resume(app_.h, 1), 0);
    ASSERT_TRUE(app_.wait("event", 200, 2, 20000));
    EXPECT_EQ(count_lines(peerd_, "http POST"), 2);
    std::string reg2 = peerd_.wait_line("device registered", 1000, &cur);
    ASSERT_FALSE(reg2.empty());
    std::string pconv = field(reg2, "pconv");

    EXPECT_EQ(ZEP_Dev_Suspend(app_.h), 0);
    EXPECT_FALSE(peerd_.wait_line("p2p lost", 3000, &cur).empty());
    EXPECT_EQ(ZEP_Dev_Resume(app_.h, 0), 0);
    ASSERT_TRUE(app_.wait("event", 200, 3, 20000));
    std::string wk = peerd_.wait_line("device online", 1000, &cur);
    EXPECT_EQ(field(wk, "via"), "wakeup");
    EXPECT_EQ(count_lines(peerd_, "http POST"), 2) << "wake-up mode does not register";

    // A wake-up start: the known server, key and id, no gateway.
    app_.stop();
    ASSERT_TRUE(app_.start(1, "127.0.0.1", peerd_.p2p_port, static_cast<uint32_t>(std::stoul(pconv)), id.c_str()));
    ASSERT_EQ(ZEP_UpdatePeerInfo(app_.h, &app_.info), 0); // ends the first wait
    ASSERT_TRUE(app_.wait("event", 200, 4, 20000));
    wk = peerd_.wait_line("device online", 1000, &cur);
    EXPECT_EQ(field(wk, "via"), "wakeup");
    EXPECT_EQ(field(wk, "id"), id);
    EXPECT_EQ(count_lines(peerd_, "http POST"), 2);
    std::string wk_recv;
    for (auto &l : peerd_.lines())
        if (l.find("p2p recv") != std::string::npos && l.find("cmd=WAKEUP_LOGIN ") != std::string::npos) wk_recv = l;
    EXPECT_EQ(field(wk_recv, "proto"), "tcp") << "a wake-up start connects over TCP only";
}

// An update while online: the link is dropped without -200 and the device
// registers and logs in again.
TEST_F(DeviceE2E, UpdateWhileOnline) {
    online();
    app_.info.max_ch = 3;
    ASSERT_EQ(ZEP_UpdatePeerInfo(app_.h, &app_.info), 0);
    ASSERT_TRUE(app_.wait("event", 200, 2, 20000));
    EXPECT_TRUE(app_.events("event", -200).empty());
    size_t cur = 0;
    peerd_.wait_line("http POST", 100, &cur);
    EXPECT_EQ(field(peerd_.wait_line("http POST", 1000, &cur), "target"), "/address/device?sn=SN-E2E-1&max_ch=3");
}

// The first wait ends with the update call; a stop during it returns at once.
TEST_F(DeviceE2E, FirstWaitEndsWithTheUpdateAndStopsQuickly) {
    ASSERT_TRUE(start_peerd());
    ASSERT_TRUE(app_.start());
    usleep(1500 * 1000);
    EXPECT_EQ(count_lines(peerd_, "http POST"), 0);
    int64_t t0 = now_ms();
    point_and_update();
    EXPECT_FALSE(peerd_.wait_line("http POST", 3000).empty());
    EXPECT_LT(now_ms() - t0, 3000);
    ASSERT_TRUE(app_.wait("event", 200, 1, 20000));
    app_.stop(); // the log is complete once the library has stopped
    EXPECT_TRUE(app_.log_has("Wait ZEPDev Init!"));
    EXPECT_TRUE(app_.log_has("Device updated Device Info or Reset Server Info"));

    ASSERT_TRUE(app_.start());
    usleep(100 * 1000);
    t0 = now_ms();
    app_.stop();
    EXPECT_LT(now_ms() - t0, 200);
}

// The gateway's refusals and a short serial number: each code with no link,
// and a stop during the back-off that follows returns at once.
TEST_F(DeviceE2E, RegistrationFailures) {
    struct Case {
        std::vector<std::string> args;
        const char *sn;
        int32_t code;
        const char *text;
        int posts;
    } cases[] = {
        {{}, "SN", -211, "SN Not Exist", 0},
        {{"--gw-error", "1007"}, "SN-E2E-1", -211, "SN Not Exist", 1},
        {{"--gw-error", "1009"}, "SN-E2E-1", -212, "Invalid SN", 1},
        {{"--gw-error", "1008"}, "SN-E2E-1", -215, nullptr, 1},
        {{"--gw-error", "4321"}, "SN-E2E-1", -210, nullptr, 1},
        {{"--gw-zero-port", "sslport"}, "SN-E2E-1", -210, nullptr, 1},
        {{"--gw-omit", "stun"}, "SN-E2E-1", -1, nullptr, 1},
        {{"--gw-not-json"}, "SN-E2E-1", -214, nullptr, 1},
    };
    for (const auto &c : cases) {
        peerd::PeerdProcess p;
        ASSERT_TRUE(p.start(c.args));
        DeviceApp app;
        snprintf(app.info.sn, sizeof app.info.sn, "%s", c.sn);
        ASSERT_TRUE(app.start());
        std::string ngw = "127.0.0.1:" + std::to_string(p.http_port);
        ZEP_SetNgw(app.h, ngw.c_str());
        ZEP_UpdatePeerInfo(app.h, &app.info);
        ASSERT_TRUE(app.wait("event", c.code, 1, 10000)) << c.code;
        auto ev = app.events("event", c.code)[0];
        EXPECT_EQ(ev.link, nullptr);
        if (c.text) { EXPECT_EQ(ev.text, c.text); }
        usleep(200 * 1000);
        EXPECT_EQ(count_lines(p, "http POST"), c.posts) << c.code;
        EXPECT_EQ(count_lines(p, "p2p accept"), 0);
        int64_t t0 = now_ms();
        app.stop();
        EXPECT_LT(now_ms() - t0, 300) << "a stop ends the back-off";
        if (c.code == -212) { EXPECT_TRUE(app.log_has("emsg:")); }
    }
}

// A gateway name that does not resolve: -213, and the next attempt about 3 s
// later.
TEST_F(DeviceE2E, UnresolvableGatewayNameBacksOffThreeSeconds) {
    ZEP_SetNgw_domain("gw.zep.invalid", 80);
    ASSERT_TRUE(app_.start());
    ASSERT_EQ(ZEP_UpdatePeerInfo(app_.h, &app_.info), 0);
    ASSERT_TRUE(app_.wait("event", -213, 2, 10000));
    auto ev = app_.events("event", -213);
    EXPECT_EQ(ev[0].text, "Resolve DNS");
    EXPECT_GE(ev[1].at - ev[0].at, 2390) << "3 s, drawn within a fifth either way";
    EXPECT_LE(ev[1].at - ev[0].at, 4500);
    app_.stop();
    ZEP_SetNgw_domain(nullptr, 0);
}

// A peer-to-peer server that cannot be reached: -230 after the connect's
// 10-s back-off, then a new registration at once.
TEST_F(DeviceE2E, FailedConnectBacksOffTenSeconds) {
    uint16_t closed = devtest::free_port();
    std::string answer =
        "{\"ipv4\":\"127.0.0.1\",\"ipv6\":\"\",\"id\":\"77\",\"stun\":{\"ipv4\":\"127.0.0.1\",\"port\":3478},"
        "\"udpport\":" +
        std::to_string(closed) + ",\"sslport\":" + std::to_string(closed) + ",\"tcpport\":" + std::to_string(closed) +
        ",\"pconv\":12345,\"forcetcp\":1}";
    zep_test::ScriptedHttpServer gw([answer](const std::string &, int) {
        return zep_test::HttpAction{true, false, zep_test::ScriptedHttpServer::reply(200, answer)};
    });
    ASSERT_TRUE(gw.ok());
    ASSERT_TRUE(app_.start());
    std::string ngw = "127.0.0.1:" + std::to_string(gw.port());
    ZEP_SetNgw(app_.h, ngw.c_str());
    ZEP_UpdatePeerInfo(app_.h, &app_.info);
    ASSERT_TRUE(app_.wait("event", -230, 1, 15000));
    auto at = gw.accept_times();
    ASSERT_GE(at.size(), 1u);
    int64_t after = app_.events("event", -230)[0].at - at[0];
    EXPECT_GE(after, 7900) << "10 s, drawn within a fifth either way";
    EXPECT_LE(after, 12500);
    EXPECT_TRUE(zep_test::steady_ms() > 0);
    ASSERT_TRUE(zep_test::wait_until([&] { return gw.connections() >= 2; }, 2000)) << "registers again at once";
}

// Refused or silent handshake steps: each its code on the server link after
// its wait, then the link dropped after the 10-s back-off.
struct StepCase {
    const char *name;
    std::vector<std::string> args;
    int32_t code;
    int min_ms, max_ms; // from the connection to the event
};

void PrintTo(const StepCase &c, std::ostream *os) { *os << c.name; }

class DeviceStep : public DeviceE2E, public ::testing::WithParamInterface<StepCase> {};

TEST_P(DeviceStep, ReportsItsCodeThenDropsTheLink) {
    const StepCase &c = GetParam();
    ASSERT_TRUE(start_peerd(c.args));
    ASSERT_TRUE(app_.start());
    point_and_update();
    size_t cur = 0;
    ASSERT_FALSE(peerd_.wait_line("p2p accept", 10000, &cur).empty());
    int64_t t0 = now_ms();
    ASSERT_TRUE(app_.wait("event", c.code, 1, 25000));
    auto ev = app_.events("event", c.code)[0];
    EXPECT_NE(ev.link, nullptr) << "reported on the server link";
    EXPECT_GE(ev.at - t0, c.min_ms);
    EXPECT_LE(ev.at - t0, c.max_ms);
    EXPECT_TRUE(app_.events("login", 200).empty());
    std::string lost = peerd_.wait_line("p2p lost", 14500, &cur);
    ASSERT_FALSE(lost.empty());
    int64_t dropped = now_ms() - ev.at;
    EXPECT_GE(dropped, 7900) << "the 10-s back-off, drawn within a fifth either way";
    EXPECT_LE(dropped, 13000);
    EXPECT_FALSE(peerd_.wait_line("http POST", 3000, &cur).empty()) << "then the road again";
}

INSTANTIATE_TEST_SUITE_P(Steps, DeviceStep,
                         ::testing::Values(StepCase{"refused_nonce", {"--refuse", "nonce"}, -242, 8500, 11500},
                                           StepCase{"silent_nonce", {"--silent", "nonce"}, -242, 8500, 11500},
                                           StepCase{"refused_session", {"--refuse", "session"}, -244, 8500, 11500},
                                           StepCase{"silent_session", {"--silent", "session"}, -244, 8500, 11500},
                                           StepCase{"refused_login", {"--refuse", "login"}, -245, 0, 2500},
                                           StepCase{"silent_login", {"--silent", "login"}, -245, 8500, 11500}),
                         [](const ::testing::TestParamInfo<StepCase> &i) { return std::string(i.param.name); });

// Answers count only from the server link's own connection: another
// connection to the device that names the server link's sid with a nonce or
// a login answer changes nothing.
TEST_F(DeviceE2E, AnswersFromAnotherConnectionChangeNothing) {
    ASSERT_TRUE(start_peerd());
    size_t cur = 0;
    peerd_.send_line("--silent nonce");
    ASSERT_FALSE(peerd_.wait_line("control ok", 3000, &cur).empty());
    ASSERT_TRUE(app_.start());
    point_and_update();
    std::string reg = peerd_.wait_line("device registered", 10000, &cur);
    ASSERT_FALSE(reg.empty());
    uint32_t sid = static_cast<uint32_t>(std::stoul(field(reg, "pconv")));
    ASSERT_FALSE(peerd_.wait_line("cmd=DEV_NONCE_REQ", 10000, &cur).empty());

    devtest::Peer intruder;
    ASSERT_TRUE(intruder.connect(app_.port, 0x5a5a5a));
    std::vector<uint8_t> nonce(64, 'n');
    ASSERT_GT(intruder.send(peerd::encode(1 /* DEV_NONCE_RES */, 1, sid, 0, nonce.data(), nonce.size())), 0);
    uint8_t session[4] = {9, 0, 0, 0};
    ASSERT_GT(intruder.send(peerd::encode(5 /* DEV_LOGIN_RES */, 1, sid, 0, session, sizeof session)), 0);
    ASSERT_TRUE(app_.wait("event", -242, 1, 15000));
    EXPECT_EQ(count_lines(peerd_, "cmd=DEV_SESSION_REQ"), 0) << "the intruder's nonce did not count";
    EXPECT_TRUE(app_.events("login", 200).empty());

    // At the login step too.
    peerd_.send_line("reset");
    peerd_.send_line("--silent login");
    ASSERT_FALSE(peerd_.wait_line("cmd=DEV_LOGIN_REQ", 30000, &cur).empty());
    ASSERT_GT(intruder.send(peerd::encode(5, 1, sid, 0, session, sizeof session)), 0);
    uint8_t wk[4] = {9, 0, 0, 0};
    ASSERT_GT(intruder.send(peerd::encode(401 /* WAKEUP_LOGIN_RES */, 1, sid, 0, wk, sizeof wk)), 0);
    ASSERT_TRUE(app_.wait("event", -245, 1, 15000));
    EXPECT_TRUE(app_.events("login", 200).empty()) << "the intruder's login answer did not count";
    app_.stop();
    EXPECT_TRUE(app_.log_has("not the server link's connection: dropped"));
}

// Close-all on a device: the other links closed with -100, the server link
// kept and given DORMANCY_REQ; the success line after the answer, the
// failure line after 1500 ms without one.
TEST_F(DeviceE2E, CloseAllSendsDormancyOnTheServerLink) {
    online();
    devtest::Peer client;
    ASSERT_TRUE(client.connect(app_.port, 4242));
    uint8_t open[8] = {0x21, 0x43, 0, 0, 2, 0, 0, 0}; // sid 0x4321, type 2
    ASSERT_GT(client.send(peerd::encode(20 /* OPEN_REQ */, 1, 0x4321, 0, open, sizeof open)), 0);
    auto connected = [&] {
        for (auto &e : app_.all())
            if (e.kind == "connected") return true;
        return false;
    };
    ASSERT_TRUE(zep_test::wait_until(connected, 5000)) << "the client's link opened";

    size_t cur = 0;
    EXPECT_EQ(ZEP_CloseAll(app_.h), 0);
    auto closed = app_.events("closed", -100);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_FALSE(peerd_.wait_line("cmd=DORMANCY_REQ", 3000, &cur).empty());
    EXPECT_TRUE(app_.events("event", -200).empty()) << "the server link stays";

    peerd_.send_line("--silent dormancy");
    usleep(200 * 1000);
    int64_t t0 = now_ms();
    EXPECT_EQ(ZEP_CloseAll(app_.h), 0);
    int64_t took = now_ms() - t0;
    EXPECT_GE(took, 1450);
    EXPECT_LT(took, 2500);
    app_.stop();
    std::string log = app_.log_text();
    size_t ok = log.find("device dormancy success:"), fail = log.find("device dormancy fail:");
    EXPECT_NE(ok, std::string::npos);
    EXPECT_NE(fail, std::string::npos);
    EXPECT_LT(ok, fail);
}
