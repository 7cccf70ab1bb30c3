// The device module over the in-memory transport: a scripted gateway on
// loopback answers the registration, and a send hook plays the
// peer-to-peer server, answering each request through the receive dispatch
// as the transport's receive thread would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_fixture.h"
#include "tests/support/core_fixture.h"
#include "zep/api/zep_link_api_ops.h"
#include "zep/connect/zep_link_dev.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_recv.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_jitter.h"
#include "zep/util/zep_map.h"
#include "tests/support/testkit.h"

using zep_test::HttpAction;
using zep_test::ScriptedHttpServer;

namespace {

using zep_test::wait_until;

constexpr uint32_t k_pconv = 555;
constexpr uint32_t k_session = 77;
constexpr uint32_t k_login_session = 78;

int64_t now_ms() { return zep_test::steady_ms(); }

std::string device_answer(const std::string &extra = "", uint32_t pconv = k_pconv, int ssl = 7002) {
    return "{\"ipv4\":\"127.0.0.9\",\"ipv6\":\"\",\"id\":\"DEV-42\",\"stun\":{\"ipv4\":\"127.0.0.1:9\",\"ipv6\":\"\","
           "\"port\":3478},\"udpport\":7001,\"sslport\":" +
           std::to_string(ssl) + ",\"tcpport\":7003,\"pconv\":" + std::to_string(pconv) + extra + "}";
}

// What the fake peer-to-peer server does with each request.
struct P2pScript {
    int32_t nonce_status = 0;
    bool nonce_empty = false;
    bool nonce_silent = false;
    int32_t session_status = 0;
    bool session_silent = false;
    int32_t login_status = 0;
    bool login_silent = false;
};

lc::Recorder *g_rec = nullptr;

void on_dev_login(void *, zep_link_t *link, const zep_addr_t *p2p, const char *id, uint32_t key, int32_t nat, int32_t,
                  int32_t code, const char *text) {
    lc::Event e;
    e.kind = "dev_login";
    e.link = link;
    e.code = code;
    e.text =
        std::string(id ? id : "") + "|" + (text ? text : "") + "|" + std::to_string(nat) + "|" + std::to_string(key);
    if (p2p) e.info.peer = *p2p;
    g_rec->push(e);
}

class Device : public ::testing::Test {
  protected:
    void SetUp() override {
        g_rec = &rec_;
        cbs_ = rec_.cbs();
        cbs_.on_dev_login = on_dev_login;
        tc_ = std::make_unique<lc::TestCore>(ZEP_ROLE_DEVICE, &cbs_);
        core()->pingpong = link_pingpong_init(core());
        memset(&info_, 0, sizeof info_);
        snprintf(info_.sn, sizeof info_.sn, "SN-DEV-1");
        info_.max_ch = 2;
        snprintf(info_.fwversion, sizeof info_.fwversion, "1.2");
        snprintf(info_.odm, sizeof info_.odm, "odm7");
        core()->peer_info = info_;
        reset_fake();
    }
    // A fresh stand-in transport with this fixture's server behind it.
    void reset_fake() {
        fake_arq::reset();
        fake_arq::set_send_hook(
            [this](zep_larq_conn_t *conn, const uint8_t *data, uint32_t len) { serve(conn, data, len); });
    }
    void TearDown() override {
        zep_jitter_pin(ZEP_JITTER_UNPINNED);
        link_dev_deinit(&core()->dev);
        link_pingpong_deinit(&core()->pingpong);
        fake_arq::set_send_hook(nullptr);
        tc_.reset();
        g_rec = nullptr;
    }

    zep_link_core_t *core() { return tc_->core; }

    void start_gateway(std::function<std::string(int)> body) {
        gw_ = std::make_unique<ScriptedHttpServer>([body](const std::string &, int i) {
            return HttpAction{true, false, ScriptedHttpServer::reply(200, body(i))};
        });
        ASSERT_TRUE(gw_->ok());
    }
    void start_device(uint8_t wakeup = 0, const char *wk_ip = nullptr, uint32_t wk_port = 0, uint32_t wk_pconv = 0,
                      const char *id = nullptr) {
        core()->dev =
            link_dev_init(core(), core()->pingpong, &core()->peer_info, wakeup, 0, wk_ip, wk_port, wk_pconv, id);
        ASSERT_NE(core()->dev, nullptr);
    }
    // Points the device at the scripted gateway, which also starts the road.
    void point_at_gateway() {
        zep_addr_t a{};
        a.family = ZEP_AF_INET;
        uint32_t v = 0x7f000001u;
        memcpy(a.addr, &v, 4);
        a.udp_port = a.tcp_port = gw_->port();
        ASSERT_EQ(link_dev_set_ngw(core()->dev, &a), 0);
    }

    std::vector<lc::Event> events(int32_t code) {
        std::vector<lc::Event> out;
        for (auto &e : rec_.of("event"))
            if (e.code == code) out.push_back(e);
        return out;
    }
    bool wait_event(int32_t code, size_t n, int ms) {
        return wait_until([&] { return events(code).size() >= n; }, ms);
    }
    std::vector<fake_arq::Sent> sent(uint32_t cmd) {
        std::vector<fake_arq::Sent> out;
        for (auto &s : fake_arq::sent())
            if (s.bytes.size() >= 32 && lc::hdr_of(s).cmd == cmd) out.push_back(s);
        return out;
    }
    // An answer as if it came on the connection with key.
    void answer(uint32_t key, uint32_t cmd, const std::vector<uint8_t> &payload, int32_t ecode,
                uint32_t sid = k_pconv) {
        zep_larq_conn_t *conn = link_arq_find(fake_arq::larq(), key);
        if (!conn) conn = fake_arq::add_conn(key);
        auto m = lc::msg(cmd, sid, payload, 1, ecode);
        link_on_recv(core(), conn, m.data(), static_cast<int32_t>(m.size()), nullptr);
    }

    void serve(zep_larq_conn_t *conn, const uint8_t *data, uint32_t len) {
        if (len < 32 || !serving_) return;
        zep_link_hdr_t h;
        link_hdr_decode(data, static_cast<int32_t>(len), &h);
        uint32_t key = link_arq_get_key(conn);
        std::vector<uint8_t> p;
        switch (h.cmd) {
        case ZEP_LINK_CMD_DEV_NONCE_REQ:
            if (p2p_.nonce_silent) return;
            p.assign(64, 0);
            if (!p2p_.nonce_empty)
                for (int i = 0; i < 64; ++i) p[i] = static_cast<uint8_t>(i < 32 ? 'a' + i % 26 : 'A' + i % 26);
            answer(key, ZEP_LINK_CMD_DEV_NONCE_RES, p, p2p_.nonce_status, h.sid);
            break;
        case ZEP_LINK_CMD_DEV_SESSION_REQ:
            if (p2p_.session_silent) return;
            answer(key, ZEP_LINK_CMD_DEV_SESSION_RES, lc::u32s({0, p2p_.session_status == 0 ? k_session : 0}),
                   p2p_.session_status, h.sid);
            break;
        case ZEP_LINK_CMD_DEV_LOGIN_REQ:
        case ZEP_LINK_CMD_WAKEUP_LOGIN:
            if (p2p_.login_silent) return;
            answer(key,
                   h.cmd == ZEP_LINK_CMD_DEV_LOGIN_REQ ? ZEP_LINK_CMD_DEV_LOGIN_RES : ZEP_LINK_CMD_WAKEUP_LOGIN_RES,
                   lc::u32s({p2p_.login_status == 0 ? k_login_session : 0}), p2p_.login_status, h.sid);
            break;
        default: break;
        }
    }

    zep_test::LogCapture log_;
    lc::Recorder rec_;
    zep_link_cbs_t cbs_{};
    std::unique_ptr<lc::TestCore> tc_;
    std::unique_ptr<ScriptedHttpServer> gw_;
    zep_peer_info_t info_{};
    P2pScript p2p_;
    std::atomic<bool> serving_{true};
};

std::string text_at(const std::vector<uint8_t> &m, size_t off, size_t width) {
    std::string s(reinterpret_cast<const char *>(&m[off]), width);
    return s.substr(0, s.find('\0'));
}

} // namespace

TEST(DeviceVersion, FirmwareNumber) {
    struct {
        const char *text;
        int32_t v;
    } cases[] = {{"1.6.4.0", 0x01060400},
                 {"10.2.3", 0x10020300},
                 {"1.2", 0x01020000},
                 {"", 0},
                 {"x", 0},
                 {"80.1.2.3", static_cast<int32_t>(0x80010203u)},
                 {"123.4", 0x12304000}};
    for (const auto &c : cases) EXPECT_EQ(link_dev_version_to_int(c.text), c.v) << c.text;
    EXPECT_EQ(link_dev_version_to_int(nullptr), 0);
}

// The whole road: registration, connect, nonce, session, login, online;
// then the server link dies and the device registers and logs in again on
// its own.
TEST_F(Device, ComesOnlineAndRecoversFromALostServerLink) {
    start_gateway([](int) { return device_answer(); });
    start_device();
    point_at_gateway();
    ASSERT_TRUE(wait_event(200, 1, 15000));
    ASSERT_EQ(rec_.of("dev_login").size(), 1u);
    auto login = rec_.of("dev_login")[0];
    EXPECT_EQ(login.code, 200);
    EXPECT_EQ(login.text, "DEV-42|DevOnline|-1|" + std::to_string(k_pconv));
    EXPECT_EQ(events(200)[0].text, "DEV-42");
    EXPECT_TRUE(log_.has("Device updated Device Info or Reset Server Info"));

    // Registration on the wire.
    auto reqs = gw_->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].rfind("POST /address/device?sn=SN-DEV-1&max_ch=2 HTTP/1.1\r\n", 0), 0u) << reqs[0];
    EXPECT_NE(reqs[0].find("\r\n\r\nsn=SN-DEV-1&module=&odm=odm7&hwcode=&fwversion=01020000&version=01060400&area="
                           "&install_type=0&cloudrecord=0&stream_des={\"ch_count\":2,\"channels\":"),
              std::string::npos)
        << reqs[0];

    // The connect: to the answer's server, keyed by pconv, UDP first.
    auto con = fake_arq::connects();
    ASSERT_EQ(con.size(), 1u);
    EXPECT_EQ(con[0].key, k_pconv);
    EXPECT_EQ(con[0].dst.udp_port, 7001u);
    EXPECT_EQ(con[0].dst.tcp_port, 7003u);
    EXPECT_EQ(con[0].dst.ssl_port, 7002u);
    uint32_t ip = 0;
    memcpy(&ip, con[0].dst.addr, 4);
    EXPECT_EQ(ip, 0x7f000009u);
    EXPECT_EQ(con[0].tcp_only, 0);

    // The handshake messages.
    auto sess = sent(ZEP_LINK_CMD_DEV_SESSION_REQ);
    ASSERT_EQ(sess.size(), 1u);
    ASSERT_EQ(sess[0].bytes.size(), 32u + 64u);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(sess[0].bytes[32 + i], static_cast<uint8_t>(i < 32 ? 'a' + i % 26 : 'A' + i % 26)) << i;
    auto lg = sent(ZEP_LINK_CMD_DEV_LOGIN_REQ);
    ASSERT_EQ(lg.size(), 1u);
    const auto &m = lg[0].bytes;
    ASSERT_EQ(m.size(), 32u + 156u);
    zep_link_hdr_t h = lc::hdr_of(lg[0]);
    EXPECT_EQ(h.key, k_session) << "the login carries the session as key";
    EXPECT_EQ(h.sid, k_pconv);
    EXPECT_EQ(text_at(m, 32, 32), "");
    EXPECT_EQ(text_at(m, 32 + 32, 32), "DEV-42");
    EXPECT_EQ(text_at(m, 32 + 64, 32), "1.2");
    EXPECT_EQ(text_at(m, 32 + 96, 32), "1.6.4.0");
    EXPECT_EQ(text_at(m, 32 + 128, 16), "odm7");
    EXPECT_EQ(link_get_u32le(&m[32 + 144]), 0u);
    EXPECT_EQ(link_get_u32le(&m[32 + 148]), 2u);
    EXPECT_EQ(static_cast<int32_t>(link_get_u32le(&m[32 + 152])), -1) << "no STUN server answers";

    // Online: the server link carries the device id and is under the keepalive.
    zep_link_t *server = link_dev_server_link(core()->dev);
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(server->uid, "DEV-42");
    EXPECT_EQ(zep_ld(server->pp_key), k_login_session);
    EXPECT_NE(zep_map_get(core()->pingpong->map, k_pconv), nullptr);

    // The connection is lost: -200 with the id, then a new registration and
    // login with no call of the application.
    link_conn_lost(core(), nullptr, k_pconv);
    ASSERT_TRUE(wait_event(-200, 1, 2000));
    EXPECT_EQ(events(-200)[0].text, "DEV-42");
    ASSERT_TRUE(wait_event(200, 2, 15000));
    EXPECT_EQ(gw_->requests().size(), 2u);
    EXPECT_EQ(rec_.of("dev_login").size(), 2u);
}

// Registration failures: each code is reported without a link, and the
// retry waits for its back-off (here cut short by the stop).
TEST_F(Device, RegistrationFailureCodes) {
    struct Case {
        std::string sn;
        std::string body;
        int32_t code;
        int requests;
    } cases[] = {
        {"SN", device_answer(), -211, 0},
        {"SN-1", "{\"error\":1007,\"message\":\"m7\",\"detail\":\"d\"}", -211, 1},
        {"SN-1", "{\"error\":1009,\"message\":\"m9\",\"detail\":\"d\"}", -212, 1},
        {"SN-1", "{\"error\":1008,\"message\":\"m8\",\"detail\":\"d\"}", -215, 1},
        {"SN-1", "{\"error\":4242,\"message\":\"mx\",\"detail\":\"d\"}", -210, 1},
        {"SN-1", device_answer("", k_pconv, 0), -210, 1},
        {"SN-1", "not json", -214, 1},
    };
    for (const auto &c : cases) {
        rec_.clear();
        start_gateway([&](int) { return c.body; });
        snprintf(core()->peer_info.sn, sizeof core()->peer_info.sn, "%s", c.sn.c_str());
        start_device();
        point_at_gateway();
        EXPECT_TRUE(wait_event(c.code, 1, 5000)) << c.body;
        auto ev = events(c.code);
        if (!ev.empty()) { EXPECT_EQ(ev[0].link, nullptr); }
        usleep(50 * 1000);
        EXPECT_EQ(static_cast<int>(gw_->requests().size()), c.requests) << c.body << ": one try, then the back-off";
        EXPECT_TRUE(fake_arq::connects().empty());
        int64_t t0 = now_ms();
        link_dev_deinit(&core()->dev);
        EXPECT_LT(now_ms() - t0, 200) << "the stop cuts the back-off short";
    }
    EXPECT_TRUE(log_.has("emsg:m9 sn:SN-1"));
}

// A handshake step that the server refuses: the step's code on the server
// link, the link dropped after the 10-s back-off, and the road again.
TEST_F(Device, RefusedHandshakeStepsReportTheirCodes) {
    struct Case {
        P2pScript script;
        int32_t code;
    } cases[] = {{{0, false, false, -1, false, 0, false}, -244}, {{0, false, false, 0, false, -1, false}, -245}};
    for (const auto &c : cases) {
        rec_.clear();
        reset_fake();
        p2p_ = c.script;
        start_gateway([](int) { return device_answer(); });
        start_device();
        point_at_gateway();
        // A refused session carries session 0, so its wait runs to the
        // deadline; a refused login answer ends its wait at once.
        int64_t t0 = now_ms();
        ASSERT_TRUE(wait_event(c.code, 1, 12000)) << c.code;
        if (c.code == -245) { EXPECT_LT(now_ms() - t0, 3000); }
        EXPECT_EQ(events(c.code)[0].link, link_dev_server_link(core()->dev));
        EXPECT_TRUE(rec_.of("dev_login").empty());
        EXPECT_TRUE(fake_arq::closed().empty()) << "the link stays through the back-off";
        link_dev_deinit(&core()->dev);
    }
}

// A nonce whose status is not 0 still counts when its first half is a text.
TEST_F(Device, NonceStatusIsNotJudged) {
    p2p_.nonce_status = -7;
    start_gateway([](int) { return device_answer(); });
    start_device();
    point_at_gateway();
    ASSERT_TRUE(wait_event(200, 1, 15000));
}

// A silent nonce step fails after 10 s with -242; the server link is dropped
// about 10 s later and the device registers again.
TEST_F(Device, SilentNonceFailsAfterTenSecondsAndBacksOffTen) {
    p2p_.nonce_empty = true; // an answer whose first half is empty counts as none
    start_gateway([](int) { return device_answer(); });
    start_device();
    point_at_gateway();
    ASSERT_TRUE(wait_until([&] { return !sent(ZEP_LINK_CMD_DEV_NONCE_REQ).empty(); }, 5000));
    int64_t t0 = now_ms();
    ASSERT_TRUE(wait_event(-242, 1, 12000));
    int64_t t1 = now_ms();
    EXPECT_GE(t1 - t0, 8900) << "a deadline on the seconds clock";
    EXPECT_LE(t1 - t0, 11500);
    EXPECT_TRUE(sent(ZEP_LINK_CMD_DEV_SESSION_REQ).empty());
    ASSERT_TRUE(wait_until([&] { return !fake_arq::closed().empty(); }, 13500));
    int64_t t2 = now_ms();
    EXPECT_GE(t2 - t1, 7900) << "10 s, drawn within a fifth either way";
    EXPECT_LE(t2 - t1, 12500);
    EXPECT_EQ(fake_arq::closed()[0], k_pconv);
    ASSERT_TRUE(wait_until([&] { return gw_->requests().size() >= 2; }, 2000)) << "registers again at once";
}

// Answers count only on the server link's own connection: another
// connection that names the server link's sid changes nothing.
TEST_F(Device, AnswersFromAnotherConnectionChangeNothing) {
    p2p_.nonce_silent = true;
    p2p_.login_silent = true;
    start_gateway([](int) { return device_answer(); });
    start_device();
    point_at_gateway();
    ASSERT_TRUE(wait_until([&] { return !sent(ZEP_LINK_CMD_DEV_NONCE_REQ).empty(); }, 5000));
    std::vector<uint8_t> nonce(64, 'n');
    answer(999, ZEP_LINK_CMD_DEV_NONCE_RES, nonce, 0);
    answer(999, ZEP_LINK_CMD_DEV_LOGIN_RES, lc::u32s({5}), 0);
    usleep(100 * 1000);
    EXPECT_TRUE(sent(ZEP_LINK_CMD_DEV_SESSION_REQ).empty()) << "a nonce from another connection";
    EXPECT_TRUE(log_.has("not the server link's connection: dropped"));
    answer(k_pconv, ZEP_LINK_CMD_DEV_NONCE_RES, nonce, 0);
    ASSERT_TRUE(wait_until([&] { return !sent(ZEP_LINK_CMD_DEV_LOGIN_REQ).empty(); }, 5000));
    answer(999, ZEP_LINK_CMD_DEV_LOGIN_RES, lc::u32s({5}), 0);
    answer(999, ZEP_LINK_CMD_WAKEUP_LOGIN_RES, lc::u32s({5}), 0);
    usleep(100 * 1000);
    EXPECT_TRUE(rec_.of("dev_login").empty()) << "a login answer from another connection";
    answer(k_pconv, ZEP_LINK_CMD_DEV_LOGIN_RES, lc::u32s({5}), 0);
    ASSERT_TRUE(wait_event(200, 1, 3000));
}

// Suspend while online drops the link and the HTTP handle without an event;
// a resume while not suspended changes nothing; a normal resume registers
// again; a wake-up resume reconnects over TCP to the last server and logs in
// with WAKEUP_LOGIN keyed by the last session.
TEST_F(Device, SuspendAndBothResumes) {
    start_gateway([](int) { return device_answer(); });
    start_device();
    point_at_gateway();
    ASSERT_TRUE(wait_event(200, 1, 15000));
    zep_http_socks_t *socks = core()->dev->ngw_socks;
    EXPECT_EQ(link_dev_resume(core()->dev, 1), 0);
    EXPECT_EQ(core()->dev->ngw_socks, socks) << "no second handle while running";
    EXPECT_EQ(core()->dev->gate, static_cast<uint32_t>(ZEP_DEV_GATE_RUNNING));

    EXPECT_EQ(link_dev_suspend(core()->dev), 0);
    int64_t t0 = now_ms();
    ASSERT_TRUE(wait_until([&] { return !fake_arq::closed().empty(); }, 1000));
    EXPECT_LT(now_ms() - t0, 200);
    EXPECT_EQ(link_dev_server_link(core()->dev), nullptr);
    pthread_mutex_lock(&core()->dev->lock);
    EXPECT_EQ(core()->dev->ngw_socks, nullptr);
    pthread_mutex_unlock(&core()->dev->lock);
    usleep(100 * 1000);
    EXPECT_TRUE(events(-200).empty()) << "no event for a suspension";

    EXPECT_EQ(link_dev_resume(core()->dev, 1), 0);
    ASSERT_TRUE(wait_event(200, 2, 15000));
    EXPECT_EQ(gw_->requests().size(), 2u);

    size_t connects = fake_arq::connects().size();
    EXPECT_EQ(link_dev_suspend(core()->dev), 0);
    ASSERT_TRUE(wait_until([&] { return link_dev_server_link(core()->dev) == nullptr; }, 1000));
    EXPECT_EQ(link_dev_resume(core()->dev, 0), 0);
    ASSERT_TRUE(wait_event(200, 3, 15000));
    EXPECT_EQ(gw_->requests().size(), 2u) << "wake-up mode never registers";
    auto con = fake_arq::connects();
    ASSERT_EQ(con.size(), connects + 1);
    EXPECT_EQ(con.back().key, k_pconv);
    EXPECT_EQ(con.back().dst.tcp_port, 7003u);
    auto wk = sent(ZEP_LINK_CMD_WAKEUP_LOGIN);
    ASSERT_EQ(wk.size(), 1u);
    EXPECT_EQ(lc::hdr_of(wk[0]).key, k_login_session) << "the session of the last login answer";
    EXPECT_EQ(text_at(wk[0].bytes, 32 + 32, 32), "DEV-42");
    EXPECT_EQ(text_at(wk[0].bytes, 32 + 96, 32), "1.6.4.0");
}

// The wake-up start skips the gateway: a TCP-only connection to the given
// server with the given key, WAKEUP_LOGIN with key 0, and online. Without a
// key it registers as usual.
TEST_F(Device, WakeupStart) {
    start_gateway([](int) { return device_answer(); });
    start_device(1, "127.0.0.11", 7100, 5, "DEV-W");
    link_dev_set_peer_info(core()->dev, &core()->peer_info); // ends the first wait
    ASSERT_TRUE(wait_event(200, 1, 15000));
    EXPECT_TRUE(gw_->requests().empty());
    auto con = fake_arq::connects();
    ASSERT_EQ(con.size(), 1u);
    EXPECT_EQ(con[0].key, 5u);
    EXPECT_EQ(con[0].tcp_only, 1);
    EXPECT_EQ(con[0].dst.tcp_port, 7100u);
    EXPECT_EQ(con[0].dst.udp_port, 7100u);
    uint32_t ip = 0;
    memcpy(&ip, con[0].dst.addr, 4);
    EXPECT_EQ(ip, 0x7f00000bu);
    auto wk = sent(ZEP_LINK_CMD_WAKEUP_LOGIN);
    ASSERT_EQ(wk.size(), 1u);
    EXPECT_EQ(lc::hdr_of(wk[0]).key, 0u);
    EXPECT_EQ(lc::hdr_of(wk[0]).sid, 5u);
    EXPECT_EQ(events(200)[0].text, "DEV-W");
    link_dev_deinit(&core()->dev);

    rec_.clear();
    reset_fake();
    start_device(1, "127.0.0.11", 7100, 0, "DEV-W");
    link_dev_set_peer_info(core()->dev, &core()->peer_info);
    point_at_gateway();
    ASSERT_TRUE(wait_event(200, 1, 15000));
    EXPECT_EQ(gw_->requests().size(), 1u);
    EXPECT_EQ(gw_->requests()[0].rfind("POST /address/deviceV2?", 0), 0u) << "still in wake-up mode";
}

// A server link lost within 3 s of its login, or of its connect while the
// handshake runs, is followed by the 3-s back-off (drawn around 3 s; pinned
// here) before the next registration: a server that drops every login sees
// one registration every 3 s, not several a second. A loss after a longer
// online period registers again at once.
TEST_F(Device, QuickLossBacksOffBeforeRegisteringAgain) {
    struct Case {
        const char *what;
        int32_t pin;        // the draw, in thousandths of the length
        bool handshake;     // lost while the nonce request waits
        int online_ms;      // online this long before the loss
        int min_ms, max_ms; // from the loss to the next registration
    } cases[] = {
        {"lost at the login, short draw", -200, false, 0, 2390, 2700},
        {"lost at the login, long draw", 200, false, 0, 3590, 3900},
        {"lost during the handshake", 0, true, 0, 2990, 3300},
        {"lost after 3.2 s online", 0, false, 3200, 0, 300},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        rec_.clear();
        SetUp();
        zep_jitter_pin(c.pin);
        p2p_.nonce_silent = c.handshake;
        start_gateway([](int) { return device_answer(); });
        start_device();
        point_at_gateway();
        if (c.handshake) {
            ASSERT_TRUE(wait_until([&] { return !sent(ZEP_LINK_CMD_DEV_NONCE_REQ).empty(); }, 5000));
        } else {
            ASSERT_TRUE(wait_event(200, 1, 15000));
        }
        int64_t up = now_ms();
        ASSERT_TRUE(wait_until([&] { return now_ms() - up >= c.online_ms; }, c.online_ms + 1000));
        int64_t lost = now_ms();
        link_conn_lost(core(), nullptr, k_pconv);
        if (c.handshake) {
            // The nonce comes after all: the device goes on to the session
            // step and finds its server link dead.
            std::vector<uint8_t> nonce(64, 'n');
            answer(k_pconv, ZEP_LINK_CMD_DEV_NONCE_RES, nonce, 0);
        }
        ASSERT_TRUE(wait_until([&] { return gw_->accept_times().size() >= 2; }, 5000));
        int64_t gap = gw_->accept_times()[1] - lost;
        EXPECT_GE(gap, c.min_ms);
        EXPECT_LE(gap, c.max_ms);
        EXPECT_EQ(events(-200).size(), c.handshake ? 0u : 1u) << "a handshake loss reports nothing";
        if (c.handshake) {
            EXPECT_TRUE(sent(ZEP_LINK_CMD_DEV_SESSION_REQ).empty()) << "found dead before the session step";
        }
    }
}

// The server link's connection gets a dead-peer time-out of its own, drawn
// around 60 s, and its keepalive gives up no earlier than that, so that the
// draw alone decides when a silent server is noticed.
TEST_F(Device, ServerLinkDeadPeerTimeOutIsDrawn) {
    struct Case {
        int32_t pin;
        uint32_t ms, periods;
    } cases[] = {
        {-200, 48000, ZEP_PINGPONG_LOST_MAX}, {0, 60000, ZEP_PINGPONG_LOST_MAX}, {100, 66000, 7}, {200, 72000, 8}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        TearDown();
        rec_.clear();
        SetUp();
        zep_jitter_pin(c.pin);
        start_gateway([](int) { return device_answer(); });
        start_device();
        point_at_gateway();
        ASSERT_TRUE(wait_event(200, 1, 15000));
        auto drawn = fake_arq::dead_peer();
        ASSERT_EQ(drawn.size(), 1u);
        EXPECT_EQ(drawn[0].first, k_pconv);
        EXPECT_EQ(drawn[0].second, c.ms);
        pthread_mutex_lock(&core()->pingpong->lock);
        auto *item = static_cast<zep_pingpong_item_t *>(zep_map_get(core()->pingpong->map, k_pconv));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->lost_max, c.periods);
        pthread_mutex_unlock(&core()->pingpong->lock);
    }
}

// An update while online drops the link without -200 and logs in again.
TEST_F(Device, UpdateWhileOnlineLogsInAgain) {
    start_gateway([](int) { return device_answer(); });
    start_device();
    point_at_gateway();
    ASSERT_TRUE(wait_event(200, 1, 15000));
    zep_peer_info_t changed = core()->peer_info;
    changed.max_ch = 4;
    EXPECT_EQ(link_dev_update_peer_info(core()->dev, &core()->peer_info, &changed), 0);
    ASSERT_TRUE(wait_event(200, 2, 15000));
    EXPECT_TRUE(events(-200).empty());
    ASSERT_EQ(gw_->requests().size(), 2u);
    EXPECT_EQ(gw_->requests()[1].rfind("POST /address/device?sn=SN-DEV-1&max_ch=4 ", 0), 0u);
}

TEST_F(Device, StopDuringTheFirstWaitAndWhileSuspended) {
    start_device();
    usleep(50 * 1000);
    int64_t t0 = now_ms();
    link_dev_deinit(&core()->dev);
    EXPECT_LT(now_ms() - t0, 100);
    EXPECT_EQ(core()->dev, nullptr);

    start_device();
    link_dev_suspend(core()->dev);
    link_dev_set_peer_info(core()->dev, &core()->peer_info);
    usleep(100 * 1000);
    t0 = now_ms();
    link_dev_deinit(&core()->dev);
    EXPECT_LT(now_ms() - t0, 600);
    link_dev_deinit(nullptr);
}

// A stop while the gateway keeps the registration waiting ends the exchange
// instead of waiting out its attempts.
TEST_F(Device, StopDuringASilentRegistration) {
    gw_ = std::make_unique<ScriptedHttpServer>([](const std::string &, int) { return HttpAction{true, true, ""}; });
    ASSERT_TRUE(gw_->ok());
    start_device();
    point_at_gateway();
    ASSERT_TRUE(wait_until([&] { return gw_->connections() >= 1; }, 5000));
    int64_t t0 = now_ms();
    link_dev_deinit(&core()->dev);
    EXPECT_LT(now_ms() - t0, 300);
    EXPECT_TRUE(rec_.events().empty()) << "the ended exchange is not reported as a failure";
}

// Close-all on a device: every other link is closed with -100, the server
// link stays, leaves the keepalive and carries DORMANCY_REQ; the outcome
// line follows the answer or 1500 ms without one.
TEST_F(Device, CloseAllSendsTheDormancyRequestOnTheServerLink) {
    start_gateway([](int) { return device_answer(); });
    start_device();
    point_at_gateway();
    ASSERT_TRUE(wait_event(200, 1, 15000));
    zep_link_t *server = link_dev_server_link(core()->dev);
    zep_link_t *other = lc::bound_link(core(), 901);
    ASSERT_NE(other, nullptr);
    zep_st(other->opened, uint8_t{1});

    // Answered: DORMANCY_RES on the server link.
    fake_arq::set_send_hook([this](zep_larq_conn_t *conn, const uint8_t *data, uint32_t len) {
        zep_link_hdr_t h;
        if (link_hdr_decode(data, static_cast<int32_t>(len), &h) == 0 && h.cmd == ZEP_LINK_CMD_DORMANCY_REQ)
            answer(link_arq_get_key(conn), ZEP_LINK_CMD_DORMANCY_RES, {}, 0);
    });
    EXPECT_EQ(zep_link_close_all(core()), 0);
    auto closed = rec_.of("closed");
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].code, -100);
    EXPECT_EQ(zep_map_get(core()->links, 901), nullptr);
    EXPECT_EQ(zep_map_get(core()->links, k_pconv), server);
    EXPECT_EQ(zep_map_get(core()->pingpong->map, k_pconv), nullptr) << "out of the keepalive";
    auto dorm = sent(ZEP_LINK_CMD_DORMANCY_REQ);
    ASSERT_EQ(dorm.size(), 1u);
    EXPECT_EQ(dorm[0].key, k_pconv);
    EXPECT_TRUE(log_.has("device dormancy success:32"));

    // Unanswered: the failure line after 1500 ms.
    fake_arq::set_send_hook(nullptr);
    int64_t t0 = now_ms();
    EXPECT_EQ(zep_link_close_all(core()), 0);
    int64_t took = now_ms() - t0;
    EXPECT_GE(took, 1450);
    EXPECT_LT(took, 2500);
    EXPECT_TRUE(log_.has("device dormancy fail:32"));
    EXPECT_FALSE(log_.has("link_dev_earse_pingpong error.")) << "the server link is alive";
}

// A suspend or resume that came between a failure's report and the start of
// its back-off (the application may answer the report at once) ends the
// back-off as one during it does: the device must not wait it out.
TEST(DeviceBackoff, ASuspendOrResumeJustBeforeItEndsIt) {
    zep_link_dev_t dev{};
    pthread_mutex_init(&dev.lock, nullptr);
    dev.running = 1;
    for (uint32_t gate : {ZEP_DEV_GATE_RESUME, ZEP_DEV_GATE_SUSPENDED}) {
        dev.gate = gate;
        uint64_t t0 = zep_mtimer_now();
        link_dev_backoff(&dev, 30);
        EXPECT_LT(zep_mtimer_now() - t0, 100u) << gate;
    }
    dev.gate = ZEP_DEV_GATE_RUNNING;
    zep_jitter_pin(0); // the draw exactly at the mean
    uint64_t t0 = zep_mtimer_now();
    link_dev_backoff(&dev, 1);
    EXPECT_GE(zep_mtimer_now() - t0, 1000u) << "with nothing asked, the whole back-off";
    zep_jitter_pin(ZEP_JITTER_UNPINNED);
    pthread_mutex_destroy(&dev.lock);
}

TEST(DeviceHandler, AnswersAndOtherCommands) {
    zep_test::LogCapture log;
    zep_link_dev_t dev{};
    pthread_mutex_init(&dev.lock, nullptr);
    auto handle = [&](uint32_t cmd, const std::vector<uint8_t> &payload, int32_t ecode) {
        auto m = lc::msg(cmd, 3, payload, 1, ecode);
        zep_link_hdr_t h;
        link_hdr_decode(m.data(), static_cast<int32_t>(m.size()), &h);
        return link_dev_on_server_res(&dev, &h);
    };
    EXPECT_EQ(handle(ZEP_LINK_CMD_DEV_SESSION_RES, lc::u32s({9, 44}), 0), 0);
    EXPECT_EQ(dev.session, 44u);
    EXPECT_EQ(handle(ZEP_LINK_CMD_DEV_LOGIN_RES, lc::u32s({45}), -1), 0);
    EXPECT_EQ(dev.session, 45u);
    EXPECT_EQ(dev.login_ok, 1);
    EXPECT_EQ(dev.ecode, -1);
    EXPECT_EQ(handle(ZEP_LINK_CMD_PING, {}, 12), 0);
    EXPECT_EQ(dev.ecode, 12) << "the status of any answer handed over";
    EXPECT_TRUE(log.has("sid:3 not support cmd:PING"));
    // Too short for the fields read: only the status is taken.
    EXPECT_EQ(handle(ZEP_LINK_CMD_DEV_NONCE_RES, std::vector<uint8_t>(10, 'x'), 0), 0);
    EXPECT_EQ(dev.nonce_a[0], 0);
    EXPECT_EQ(handle(ZEP_LINK_CMD_DEV_SESSION_RES, lc::u32s({1}), 0), 0);
    EXPECT_EQ(dev.session, 45u);
    EXPECT_EQ(link_dev_on_server_res(nullptr, nullptr), -1);
    pthread_mutex_destroy(&dev.lock);
}
