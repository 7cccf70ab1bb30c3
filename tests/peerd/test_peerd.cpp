// zep-peerd on loopback: a device registered by HTTP walks the handshake over
// arq, and the switches make each step misbehave.
#include "tests/peerd/peerd_test_util.h"
#include "tests/support/test_ports.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace peerd_test;
using peerd::PeerdProcess;

namespace {

bool half_empty(const Msg &m) { return m.payload.size() == 64 && m.payload[0] == 0; }

} // namespace

TEST(Peerd, DeviceRegistersAndWalksTheHandshakeOverUdpAndTcp) {
    for (uint32_t proto : {ARQ_PROTO_UDP, ARQ_PROTO_TCP}) {
        SCOPED_TRACE(proto == ARQ_PROTO_UDP ? "udp" : "tcp");
        PeerdProcess pd;
        ASSERT_TRUE(pd.start({"--stun", "127.0.0.1:3479"}));
        ASSERT_NE(pd.http_port, 0);
        ASSERT_NE(pd.p2p_port, 0);
        ASSERT_NE(pd.relay_port, 0);

        // The registration is logged exactly as it arrived.
        auto a = http_post(pd.http_port, reg_target("SN0001"), reg_body("SN0001"));
        ASSERT_EQ(a.status, 200);
        EXPECT_NE(pd.wait_line("http POST target=" + reg_target("SN0001") + " body=" + reg_body("SN0001"), 2000), "");
        Json j(a.body);
        ASSERT_TRUE(j.ok()) << a.body;
        EXPECT_FALSE(j.has("error"));
        EXPECT_EQ(j.str("ipv4"), "127.0.0.1");
        EXPECT_EQ(j.num("udpport"), pd.p2p_port);
        EXPECT_EQ(j.num("tcpport"), pd.p2p_port);
        EXPECT_EQ(j.num("sslport"), pd.p2p_port);
        EXPECT_EQ(j.str("stun", "ipv4"), "127.0.0.1");
        EXPECT_EQ(j.num("stun", "port"), 3479);
        EXPECT_EQ(j.num("forcetcp"), 0);
        std::string id = j.str("id");
        uint32_t pconv = uint32_t(j.num("pconv"));
        ASSERT_FALSE(id.empty());
        ASSERT_NE(pconv, 0u);
        // The same serial number keeps its id and gets a fresh key.
        Json again(http_post(pd.http_port, reg_target("SN0001"), reg_body("SN0001")).body);
        EXPECT_EQ(again.str("id"), id);
        EXPECT_NE(uint32_t(again.num("pconv")), pconv);

        ScriptedDevice dev(pd, "SN0001");
        ASSERT_TRUE(dev.reg());
        ASSERT_TRUE(dev.connect(proto));
        auto n = dev.nonce_step();
        ASSERT_TRUE(n);
        EXPECT_EQ(n->h.sid, dev.pconv);
        EXPECT_EQ(n->h.key, 100u);
        EXPECT_EQ(n->h.ecode, 0);
        ASSERT_EQ(n->payload.size(), 64u);
        EXPECT_NE(n->payload[0], 0);
        EXPECT_NE(n->payload[32], 0);
        auto s = dev.session_step();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->h.ecode, 0);
        EXPECT_NE(dev.session, 0u);
        auto l = dev.login_step();
        ASSERT_TRUE(l);
        EXPECT_EQ(l->h.ecode, 0);
        ASSERT_EQ(l->payload.size(), 4u);
        EXPECT_EQ(peerd::get_u32(l->payload.data()), dev.session);
        std::string online = pd.wait_line("device online id=" + dev.id, 2000);
        EXPECT_NE(online.find(" nat=3 "), std::string::npos) << online;
        EXPECT_NE(online.find(" fw=10.2.3 "), std::string::npos) << online;

        // Keepalive: the PONG carries the PING's key plus one, in its header
        // and its first payload word, and 64 zero bytes.
        auto ping = peerd::ping_payload(dev.id);
        auto pong = dev.ask(peerd::PING, peerd::PONG, 41, Bytes(ping.begin(), ping.end()));
        ASSERT_TRUE(pong);
        EXPECT_EQ(pong->h.key, 42u);
        Bytes want(68, 0);
        want[0] = 42;
        EXPECT_EQ(pong->payload, want);

        auto dorm = dev.ask(peerd::DORMANCY_REQ, peerd::DORMANCY_RES, 42);
        ASSERT_TRUE(dorm);
        EXPECT_EQ(dorm->h.ecode, 0);
        EXPECT_EQ(dorm->h.key, 42u);
        EXPECT_TRUE(dorm->payload.empty());

        // The client address query knows the online device, not others.
        auto c = http_get(pd.http_port, "/address/client?id=" + dev.id + "&ch_count=4&extconv=3&r=7");
        Json cj(c.body);
        ASSERT_TRUE(cj.ok()) << c.body;
        EXPECT_FALSE(cj.has("error"));
        for (const char *k : {"apconv", "adconv", "amconv", "sid", "udpport", "tcpport"}) EXPECT_GT(cj.num(k), 0) << k;
        EXPECT_TRUE(cj.has("echo"));
        EXPECT_TRUE(cj.has("stun"));
        EXPECT_EQ(cJSON_GetArraySize(cj.at("extconv")), 3);
        Json none(http_get(pd.http_port, "/address/client?id=99&ch_count=4&extconv=3&r=7").body);
        EXPECT_EQ(none.num("error"), 1008);
        EXPECT_FALSE(none.str("message").empty());

        // A device that goes away is offline for clients.
        dev.peer.close(dev.pconv);
        EXPECT_NE(pd.wait_line("device offline id=" + dev.id, 3000), "");
        Json gone(http_get(pd.http_port, "/address/client?id=" + dev.id + "&ch_count=4&extconv=3&r=8").body);
        EXPECT_EQ(gone.num("error"), 1008);

        EXPECT_EQ(pd.stop(), 0);
        EXPECT_TRUE(pd.has_line("zep-peerd stopped"));
    }
}

TEST(Peerd, HandshakeCountsOnlyForTheRegisteredKeyIdAndNonce) {
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({}));

    // A connection under a key that no registration gave: no nonce.
    {
        ScriptedDevice stranger(pd, "SN0009");
        stranger.pconv = 4242;
        ASSERT_TRUE(stranger.connect());
        auto n = stranger.nonce_step();
        ASSERT_TRUE(n);
        EXPECT_NE(n->h.ecode, 0);
        EXPECT_TRUE(half_empty(*n));
    }
    // A wrong answer to the nonce gets no session.
    {
        ScriptedDevice dev(pd, "SN0002");
        ASSERT_TRUE(dev.reg() && dev.connect() && dev.nonce_step());
        dev.nonce[5] ^= 1;
        auto s = dev.session_step();
        ASSERT_TRUE(s);
        EXPECT_NE(s->h.ecode, 0);
        EXPECT_EQ(dev.session, 0u);
    }
    // A login under another device's id, or without the session key, fails.
    {
        ScriptedDevice other(pd, "SN0003");
        ASSERT_TRUE(other.reg());
        ScriptedDevice dev(pd, "SN0004");
        ASSERT_TRUE(dev.reg() && dev.connect() && dev.nonce_step() && dev.session_step());
        auto l = dev.login_step(other.id);
        ASSERT_TRUE(l);
        EXPECT_NE(l->h.ecode, 0);
        uint32_t s = dev.session;
        dev.session = s + 1;
        l = dev.login_step();
        ASSERT_TRUE(l);
        EXPECT_NE(l->h.ecode, 0);
        dev.session = s;
        l = dev.login_step();
        ASSERT_TRUE(l);
        EXPECT_EQ(l->h.ecode, 0);
    }
    // Wake-up login: the id and the key of its last registration, no nonce.
    {
        ScriptedDevice dev(pd, "SN0005");
        ASSERT_TRUE(dev.reg() && dev.connect());
        peerd::LoginReq r;
        r.id = dev.id;
        r.libver = "1.6.4.0";
        auto p = peerd::login_req(r);
        auto w = dev.ask(peerd::WAKEUP_LOGIN, peerd::WAKEUP_LOGIN_RES, 0, Bytes(p.begin(), p.end()));
        ASSERT_TRUE(w);
        EXPECT_EQ(w->h.ecode, 0);
        ASSERT_EQ(w->payload.size(), 4u);
        EXPECT_NE(peerd::get_u32(w->payload.data()), 0u);
        EXPECT_NE(pd.wait_line("device online id=" + dev.id + " ", 2000).find("via=wakeup"), std::string::npos);

        ScriptedDevice stale(pd, "SN0006");
        ASSERT_TRUE(stale.reg());
        uint32_t old_key = stale.pconv;
        ASSERT_TRUE(stale.reg()); // a newer registration replaces the key
        stale.pconv = old_key;
        ASSERT_TRUE(stale.connect());
        r.id = stale.id;
        p = peerd::login_req(r);
        w = stale.ask(peerd::WAKEUP_LOGIN, peerd::WAKEUP_LOGIN_RES, 0, Bytes(p.begin(), p.end()));
        ASSERT_TRUE(w);
        EXPECT_NE(w->h.ecode, 0);
    }
}

TEST(Peerd, HandshakeSwitches) {
    enum Walk {
        to_nonce,
        to_session,
        to_login,
        to_dormancy,
        to_ping
    };
    struct Case {
        std::vector<std::string> args;
        Walk step;
        // expected: answer with this status, no answer, or the connection dropped
        enum {
            answer,
            silence,
            dropped
        } what;
        int32_t status;
        bool empty_nonce;
    } cases[] = {
        {{"--refuse", "nonce"}, to_nonce, Case::answer, -1, true},
        {{"--nonce-status", "5"}, to_nonce, Case::answer, 5, false},
        {{"--silent", "nonce"}, to_nonce, Case::silence, 0, false},
        {{"--drop", "nonce"}, to_nonce, Case::dropped, 0, false},
        {{"--refuse", "session:-9"}, to_session, Case::answer, -9, false},
        {{"--silent", "session"}, to_session, Case::silence, 0, false},
        {{"--drop", "session"}, to_session, Case::dropped, 0, false},
        {{"--refuse", "login"}, to_login, Case::answer, -1, false},
        {{"--silent", "login"}, to_login, Case::silence, 0, false},
        {{"--drop", "login"}, to_login, Case::dropped, 0, false},
        {{"--refuse", "dormancy"}, to_dormancy, Case::answer, -1, false},
        {{"--silent", "dormancy"}, to_dormancy, Case::silence, 0, false},
        {{"--silent", "ping"}, to_ping, Case::silence, 0, false},
        {{"--drop", "ping"}, to_ping, Case::dropped, 0, false},
    };
    for (auto &c : cases) {
        std::string name;
        for (auto &a : c.args) name += a + " ";
        SCOPED_TRACE(name);
        PeerdProcess pd;
        ASSERT_TRUE(pd.start(c.args));
        ScriptedDevice dev(pd, "SN0100");
        ASSERT_TRUE(dev.reg() && dev.connect());
        const int wait_ms = c.what == Case::answer ? 3000 : 400;
        std::optional<Msg> m;
        if (c.step == to_nonce) {
            m = dev.ask(peerd::DEV_NONCE_REQ, peerd::DEV_NONCE_RES, 1, {}, wait_ms);
        } else {
            ASSERT_TRUE(dev.nonce_step());
            if (c.step == to_session) {
                m = dev.ask(peerd::DEV_SESSION_REQ, peerd::DEV_SESSION_RES, 1, dev.nonce, wait_ms);
            } else {
                ASSERT_TRUE(dev.session_step());
                if (c.step == to_login) {
                    peerd::LoginReq r;
                    r.id = dev.id;
                    auto p = peerd::login_req(r);
                    m = dev.ask(peerd::DEV_LOGIN_REQ, peerd::DEV_LOGIN_RES, dev.session, Bytes(p.begin(), p.end()),
                                wait_ms);
                } else {
                    ASSERT_TRUE(dev.login_step());
                    if (c.step == to_dormancy) {
                        m = dev.ask(peerd::DORMANCY_REQ, peerd::DORMANCY_RES, 1, {}, wait_ms);
                    } else {
                        auto p = peerd::ping_payload(dev.id);
                        m = dev.ask(peerd::PING, peerd::PONG, 1, Bytes(p.begin(), p.end()), wait_ms);
                    }
                }
            }
        }
        switch (c.what) {
        case Case::answer:
            ASSERT_TRUE(m);
            EXPECT_EQ(m->h.ecode, c.status);
            if (c.step == to_nonce) {
                EXPECT_EQ(half_empty(*m), c.empty_nonce);
            } else if (c.step == to_session) {
                EXPECT_EQ(peerd::get_u32(&m->payload[4]), 0u);
            } else if (c.step == to_login) {
                EXPECT_EQ(peerd::get_u32(&m->payload[0]), 0u);
            }
            break;
        case Case::silence:
            EXPECT_FALSE(m);
            EXPECT_FALSE(dev.peer.wait_lost(dev.pconv, 0));
            break;
        case Case::dropped:
            EXPECT_FALSE(m);
            EXPECT_TRUE(dev.peer.wait_lost(dev.pconv, 3000));
            break;
        }
        EXPECT_EQ(pd.stop(), 0);
    }
}

TEST(Peerd, DelayedAnswerComesLateAndKeepsItsStatus) {
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({"--delay", "login:400", "--refuse", "login"}));
    ScriptedDevice dev(pd, "SN0150");
    ASSERT_TRUE(dev.reg() && dev.connect() && dev.nonce_step() && dev.session_step());
    auto t0 = std::chrono::steady_clock::now();
    auto l = dev.login_step();
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(l);
    EXPECT_EQ(l->h.ecode, -1);
    EXPECT_GE(took, std::chrono::milliseconds(400));
    // Other steps are not held back.
    t0 = std::chrono::steady_clock::now();
    auto ping = peerd::ping_payload(dev.id);
    ASSERT_TRUE(dev.ask(peerd::PING, peerd::PONG, 1, Bytes(ping.begin(), ping.end())));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));
    EXPECT_EQ(pd.stop(), 0);
}

TEST(Peerd, ADeviceThatFallsSilentGoesOfflineAfterTheDeadPeerTimeOut) {
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({"--dead-peer-ms", "1000"}));
    ScriptedDevice dev(pd, "SN0160");
    ASSERT_TRUE(dev.online());
    // The device's transport thread stops at the next message it gets, so
    // nothing more is heard from it.
    dev.peer.hold(true);
    auto ping = peerd::ping_payload(dev.id);
    dev.peer.send(dev.pconv, peerd::PING, 1, dev.pconv, ping.data(), ping.size());
    EXPECT_NE(pd.wait_line("device offline id=" + dev.id, 6000), "");
    EXPECT_EQ(
        Json(http_get(pd.http_port, "/address/client?id=" + dev.id + "&ch_count=4&extconv=3&r=1").body).num("error"),
        1008);
    dev.peer.hold(false);
    EXPECT_EQ(pd.stop(), 0);
}

TEST(Peerd, GatewaySwitches) {
    struct Case {
        std::vector<std::string> args;
        int status;
        // checks on the registration answer
        std::function<void(const Json &)> check;
    } cases[] = {
        {{"--gw-error", "1009"},
         200,
         [](const Json &j) {
             EXPECT_EQ(j.num("error"), 1009);
             EXPECT_FALSE(j.str("message").empty());
             EXPECT_FALSE(j.has("stun"));
         }},
        {{"--gw-error", "4711"}, 200, [](const Json &j) { EXPECT_EQ(j.num("error"), 4711); }},
        {{"--gw-omit", "stun"},
         200,
         [](const Json &j) {
             EXPECT_FALSE(j.has("stun"));
             EXPECT_TRUE(j.has("id"));
         }},
        {{"--gw-omit", "stun.port", "--gw-omit", "udpport"},
         200,
         [](const Json &j) {
             EXPECT_TRUE(j.has("stun", "ipv4"));
             EXPECT_FALSE(j.has("stun", "port"));
             EXPECT_FALSE(j.has("udpport"));
             EXPECT_TRUE(j.has("tcpport"));
         }},
        {{"--gw-zero-port", "sslport"},
         200,
         [](const Json &j) {
             EXPECT_EQ(j.num("sslport"), 0);
             EXPECT_GT(j.num("udpport"), 0);
             EXPECT_GT(j.num("tcpport"), 0);
         }},
        {{"--gw-forcetcp"}, 200, [](const Json &j) { EXPECT_EQ(j.num("forcetcp"), 1); }},
        {{"--gw-http-status", "500"}, 500, [](const Json &j) { EXPECT_TRUE(j.has("pconv")); }},
        {{"--gw-not-json", "--gw-http-status", "404"}, 404, [](const Json &j) { EXPECT_FALSE(j.ok()); }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        PeerdProcess pd;
        ASSERT_TRUE(pd.start(c.args));
        auto a = http_post(pd.http_port, reg_target("SN0200"), reg_body("SN0200"));
        EXPECT_EQ(a.status, c.status);
        Json j(a.body);
        c.check(j);
        EXPECT_EQ(pd.stop(), 0);
    }

    // Registrations that name no usable serial number, and client errors.
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({"--gw-client-error", "1007"}));
    EXPECT_EQ(Json(http_post(pd.http_port, reg_target("S1"), reg_body("S1")).body).num("error"), 1007);
    EXPECT_EQ(Json(http_post(pd.http_port, reg_target("SN0300"), reg_body("SN0301")).body).num("error"), 1009);
    EXPECT_EQ(Json(http_get(pd.http_port, "/address/client?id=1&ch_count=4&extconv=3&r=1").body).num("error"), 1007);
    EXPECT_EQ(http_get(pd.http_port, "/nothing/here").status, 404);
}

TEST(Peerd, ControlLinesChangeSwitchesWhileItRuns) {
    PeerdProcess pd;
    ASSERT_TRUE(pd.start({}));
    size_t cur = 0;
    pd.send_line("--refuse session --gw-forcetcp");
    ASSERT_NE(pd.wait_line("control ok", 2000, &cur), "");
    EXPECT_EQ(Json(http_post(pd.http_port, reg_target("SN0400"), reg_body("SN0400")).body).num("forcetcp"), 1);
    {
        ScriptedDevice dev(pd, "SN0400");
        ASSERT_TRUE(dev.reg() && dev.connect() && dev.nonce_step());
        auto s = dev.session_step();
        ASSERT_TRUE(s);
        EXPECT_EQ(s->h.ecode, -1);
    }
    pd.send_line("--refuse lunch");
    EXPECT_NE(pd.wait_line("control error", 2000, &cur), "");
    pd.send_line("reset");
    ASSERT_NE(pd.wait_line("control reset", 2000, &cur), "");
    ScriptedDevice dev(pd, "SN0400");
    ASSERT_TRUE(dev.online());
    // An online device's connection dropped on request.
    pd.send_line("drop-device " + dev.id);
    EXPECT_TRUE(dev.peer.wait_lost(dev.pconv, 3000));
    EXPECT_NE(pd.wait_line("device offline id=" + dev.id, 2000), "");
    pd.send_line("quit");
    EXPECT_NE(pd.wait_line("zep-peerd stopped", 3000), "");
}

TEST(Peerd, AGivenPortIsWaitedForUntilItsHolderHasGone) {
    PeerdProcess first;
    std::vector<std::string> given;
    std::vector<uint16_t> taken;
    for (const char *opt : {"--http", "--p2p", "--relay"})
        if (uint16_t port = zep_test::port_outside_ephemeral_range(taken)) {
            taken.push_back(port);
            given.insert(given.end(), {opt, std::to_string(port)});
        }
    ASSERT_TRUE(first.start(given));
    std::string id = Json(http_post(first.http_port, reg_target("SN0500"), reg_body("SN0500")).body).str("id");
    ASSERT_FALSE(id.empty());
    std::string http = std::to_string(first.http_port), p2p = std::to_string(first.p2p_port),
                relay = std::to_string(first.relay_port);
    // Started while the first still holds the ports, the second waits for
    // them and takes them once the first has ended.
    PeerdProcess second;
    bool ok = false;
    std::thread starter([&] {
        ok = second.start({"--http", http, "--p2p", p2p, "--relay", relay, "--bind-wait-ms", "8000"});
    });
    EXPECT_NE(second.wait_line("zep-peerd waiting for", 5000), "");
    EXPECT_EQ(first.stop(), 0);
    starter.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::to_string(second.http_port), http);
    EXPECT_EQ(std::to_string(second.p2p_port), p2p);
    EXPECT_EQ(std::to_string(second.relay_port), relay);
    // Registered again at the restarted server, the serial number keeps its id.
    EXPECT_EQ(Json(http_post(second.http_port, reg_target("SN0500"), reg_body("SN0500")).body).str("id"), id);
    EXPECT_EQ(second.stop(), 0);

    PeerdProcess busy;
    ASSERT_TRUE(busy.start({}));
    PeerdProcess refused;
    EXPECT_FALSE(refused.start({"--http", std::to_string(busy.http_port), "--bind-wait-ms", "200"}));
}
