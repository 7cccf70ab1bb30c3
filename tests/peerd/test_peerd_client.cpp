// zep-peerd's client side on loopback: address query, second channel, relay
// announcement through the device, relay logins and forwarding, each with
// the switches that break them. Device and client are scripted here.
#include "tests/peerd/peerd_test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>

using namespace peerd_test;
using peerd::PeerdProcess;

namespace {

struct ScriptedClient {
    PeerdProcess &pd;
    Peer peer;
    uint32_t sid = 0, apconv = 0, adconv = 0, amconv = 0;
    std::string uid;
    long error = 0; // of the last query's answer

    ScriptedClient(PeerdProcess &p) : pd(p) {}

    // source: the loopback address the query comes from (127.0.0.1 if empty).
    bool query(const std::string &id, const std::string &source = "") {
        uid = id;
        Json j(http_get(pd.http_port, "/address/client?id=" + id + "&ch_count=4&extconv=3&r=1", source).body);
        error = j.has("error") ? j.num("error") : 0;
        if (!j.ok() || j.has("error")) return false;
        sid = uint32_t(j.num("sid"));
        apconv = uint32_t(j.num("apconv"));
        adconv = uint32_t(j.num("adconv"));
        amconv = uint32_t(j.num("amconv"));
        return sid && apconv && adconv && amconv;
    }
    bool connect(uint32_t proto = ARQ_PROTO_TCP) { return peer.connect(apconv, pd.p2p_port, proto) == 0; }
    Bytes p2pchannel_msg() const {
        peerd::UidReq r{uid, 1, 1, 0, 0};
        auto p = peerd::uid_req(r, false);
        return peerd::encode(peerd::P2PCHANNEL, 9, sid, -1, p.data(), p.size(), 0, apconv);
    }
    void p2pchannel() { peer.send(apconv, p2pchannel_msg()); }
    void turn_req(uint32_t relay_ipv4 = 0, uint32_t relay_port = 0) {
        peerd::UidReq r{uid, 1, 1, relay_ipv4, relay_port};
        bool two = relay_port != 0;
        auto p = peerd::uid_req(r, two);
        peer.send(apconv, two ? peerd::TURN_REQ2 : peerd::TURN_REQ, 10, sid, p.data(), p.size());
    }
    std::optional<Msg> wait(uint32_t cmd, int ms = 3000) {
        auto b = peer.wait(apconv, cmd, ms);
        if (!b) return std::nullopt;
        return msg(*b);
    }
};

// zep-peerd with a device online.
struct ServerAndDevice {
    PeerdProcess pd;
    ScriptedDevice dev{pd, ""};
    bool start(const std::vector<std::string> &args, const std::string &sn) {
        dev.sn = sn;
        return pd.start(args) && dev.online();
    }
};

// zep-peerd with a device online and a client connected for a new session.
struct DeviceAndClient {
    PeerdProcess pd;
    ScriptedDevice dev{pd, ""};
    ScriptedClient cl{pd};
    bool start(const std::vector<std::string> &args, const std::string &sn, uint32_t client_proto = ARQ_PROTO_TCP) {
        dev.sn = sn;
        return pd.start(args) && dev.online() && cl.query(dev.id) && cl.connect(client_proto);
    }
};

peerd::RelayRecord record(const Msg &m) {
    peerd::RelayRecord r;
    EXPECT_TRUE(peerd::parse_relay_record(m.payload.data(), m.payload.size(), r));
    return r;
}

std::optional<Msg> dev_wait(ScriptedDevice &d, uint32_t cmd, int ms = 3000) {
    auto b = d.peer.wait(d.pconv, cmd, ms);
    if (!b) return std::nullopt;
    return msg(*b);
}

// The device's half of a relay: connect under the sid, log in, answer D2S.
int32_t device_relay_login(ScriptedDevice &d, uint16_t relay_port, uint32_t sid, uint32_t key = 0) {
    if (d.peer.connect(key ? key : sid, relay_port, ARQ_PROTO_TCP) != 0) return -1000;
    Bytes login(40, 0);
    peerd::put_text(login.data(), 32, d.id);
    d.peer.send(key ? key : sid, peerd::DEVICE_LOGINTURN_REQ, 77, sid, login.data(), login.size());
    auto r = d.peer.wait(key ? key : sid, peerd::DEVICE_LOGINTURN_RES);
    return r ? msg(*r).h.ecode : -2000;
}

void send_d2s(ScriptedDevice &d, const peerd::RelayRecord &rec, int32_t result) {
    auto p = peerd::relay_record(rec);
    d.peer.send(d.pconv, peerd::TURN_D2S, 0, rec.sid, p.data(), p.size(), result);
}

int32_t client_relay_login(ScriptedClient &c, uint16_t relay_port, uint32_t proto = ARQ_PROTO_UDP, uint32_t key = 0) {
    uint32_t k = key ? key : c.amconv;
    if (c.peer.connect(k, relay_port, proto) != 0) return -1000;
    c.peer.send(k, peerd::CLIENT_LOGINTURN_REQ, 78, c.sid);
    auto r = c.peer.wait(k, peerd::CLIENT_LOGINTURN_RES);
    return r ? msg(*r).h.ecode : -2000;
}

// Both ends logged in at the relay for the session of cl.
bool meet(PeerdProcess &pd, ScriptedDevice &dev, ScriptedClient &cl, uint32_t client_proto) {
    cl.turn_req();
    auto s2d = dev_wait(dev, peerd::TURN_S2D);
    if (!s2d || device_relay_login(dev, pd.relay_port, cl.sid) != 0) return false;
    send_d2s(dev, record(*s2d), 0);
    return cl.wait(peerd::TURN_S2A) && client_relay_login(cl, pd.relay_port, client_proto) == 0;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7 + (i >> 9));
    return b;
}

} // namespace

TEST(PeerdClient, SecondChannelThenRelayCarryEveryMessageBothWays) {
    DeviceAndClient t;
    ASSERT_TRUE(t.start({}, "SN1000"));
    auto &[pd, dev, cl] = t;

    // P2PCHANNEL: the device hears of the channel, the client gets its answer
    // with the device-side key.
    cl.p2pchannel();
    auto res = cl.wait(peerd::P2PCHANNEL_RES);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->h.sid, cl.sid);
    EXPECT_EQ(res->h.ecode, 0);
    EXPECT_EQ(res->h.dst_key, cl.apconv);
    EXPECT_EQ(res->h.src_key, cl.adconv);
    auto fwd = dev_wait(dev, peerd::P2PCHANNEL);
    ASSERT_TRUE(fwd);
    EXPECT_EQ(fwd->h.sid, cl.sid);
    EXPECT_EQ(fwd->h.dst_key, cl.adconv); // becomes the device link's own key
    EXPECT_EQ(fwd->h.src_key, cl.apconv); // the client's, its peer key
    peerd::UidReq ur;
    ASSERT_TRUE(peerd::parse_uid_req(fwd->payload.data(), fwd->payload.size(), ur));
    EXPECT_EQ(ur.uid, dev.id);

    // The second channel carries the session's traffic unchanged both ways.
    Bytes up = pattern(3000, 1);
    auto up_msg = peerd::encode(peerd::P2PCHANNEL_DATA, 1, cl.sid, 0, up.data(), up.size(), cl.adconv, cl.apconv);
    cl.peer.send(cl.apconv, up_msg);
    auto got = dev.peer.wait(dev.pconv, peerd::P2PCHANNEL_DATA);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, up_msg);
    auto down_msg = peerd::encode(peerd::P2PCHANNEL_DATA, 2, cl.sid, 0, up.data(), 10, cl.apconv, cl.adconv);
    dev.peer.send(dev.pconv, down_msg);
    got = cl.peer.wait(cl.apconv, peerd::P2PCHANNEL_DATA);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, down_msg);

    // TURN_REQ becomes TURN_S2D on the device's server link.
    cl.turn_req();
    auto s2d = dev_wait(dev, peerd::TURN_S2D);
    ASSERT_TRUE(s2d);
    EXPECT_EQ(s2d->h.sid, cl.sid);
    EXPECT_EQ(s2d->h.ecode, 0);
    auto rec = record(*s2d);
    EXPECT_EQ(rec.sid, cl.sid);
    EXPECT_EQ(rec.uid, dev.id);
    EXPECT_EQ(rec.flag, 1u);
    EXPECT_EQ(rec.ipv4, 0x7F000001u);
    EXPECT_EQ(rec.port, pd.relay_port);
    // Nothing for the client until the device has answered.
    EXPECT_FALSE(cl.wait(peerd::TURN_S2A, 200));

    ASSERT_EQ(device_relay_login(dev, pd.relay_port, cl.sid), 0);
    send_d2s(dev, rec, 0);
    auto s2a = cl.wait(peerd::TURN_S2A);
    ASSERT_TRUE(s2a);
    EXPECT_EQ(s2a->h.sid, cl.sid);
    EXPECT_EQ(s2a->h.ecode, 0);
    auto arec = record(*s2a);
    EXPECT_EQ(arec.flag, 1u);
    EXPECT_EQ(arec.ipv4, 0x7F000001u);
    EXPECT_EQ(arec.port, pd.relay_port);
    EXPECT_EQ(arec.uid, dev.id);

    ASSERT_EQ(client_relay_login(cl, pd.relay_port, ARQ_PROTO_UDP), 0);
    EXPECT_NE(pd.wait_line("relay login client sid=" + std::to_string(cl.sid), 2000), "");

    // From here the relay passes every message unchanged, large ones too.
    Bytes open_req(8, 0);
    peerd::put_u32(&open_req[0], cl.sid);
    peerd::put_u32(&open_req[4], 16);
    auto open_msg = peerd::encode(peerd::OPEN_REQ, 5, cl.sid, 0, open_req.data(), open_req.size());
    cl.peer.send(cl.amconv, open_msg);
    got = dev.peer.wait(cl.sid, peerd::OPEN_REQ);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, open_msg);
    auto open_res = peerd::encode(peerd::OPEN_RES, 5, cl.sid, 0, open_req.data(), open_req.size());
    dev.peer.send(cl.sid, open_res);
    got = cl.peer.wait(cl.amconv, peerd::OPEN_RES);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, open_res);
    Bytes big = pattern(200000, 3);
    auto data_up = peerd::encode(peerd::DATA, 6, cl.sid, 0, big.data(), big.size());
    auto data_down = peerd::encode(peerd::DATA, 7, cl.sid, 0, big.data() + 1, big.size() - 1);
    for (int i = 0; i < 5; ++i) {
        cl.peer.send(cl.amconv, data_up);
        dev.peer.send(cl.sid, data_down);
    }
    for (int i = 0; i < 5; ++i) {
        got = dev.peer.wait(cl.sid, peerd::DATA, 5000);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, data_up);
        got = cl.peer.wait(cl.amconv, peerd::DATA, 5000);
        ASSERT_TRUE(got) << i;
        EXPECT_EQ(*got, data_down);
    }

    // The client gone from the relay: the device's relay connection ends;
    // gone from the peer-to-peer server: its second channel is closed.
    cl.peer.close(cl.amconv);
    EXPECT_TRUE(dev.peer.wait_lost(cl.sid, 3000));
    cl.peer.close(cl.apconv);
    auto close = dev_wait(dev, peerd::P2PCHANNEL_CLOSE);
    ASSERT_TRUE(close);
    EXPECT_EQ(close->h.sid, cl.sid);
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PeerdClient, P2pChannelAnsweredWithTurnS2aAfterTheDevice) {
    for (int32_t result : {0, -231}) {
        SCOPED_TRACE(result);
        DeviceAndClient t;
        ASSERT_TRUE(t.start({"--p2pchannel", "s2a"}, "SN1100", ARQ_PROTO_UDP));
        auto &[pd, dev, cl] = t;
        cl.p2pchannel();
        auto s2d = dev_wait(dev, peerd::TURN_S2D);
        ASSERT_TRUE(s2d);
        EXPECT_FALSE(dev_wait(dev, peerd::P2PCHANNEL, 100));
        EXPECT_FALSE(cl.wait(peerd::P2PCHANNEL_RES, 100));
        auto rec = record(*s2d);
        if (result == 0) { ASSERT_EQ(device_relay_login(dev, pd.relay_port, cl.sid), 0); }
        send_d2s(dev, rec, result);
        auto s2a = cl.wait(peerd::TURN_S2A);
        ASSERT_TRUE(s2a);
        EXPECT_EQ(s2a->h.ecode, 0);
        EXPECT_EQ(record(*s2a).flag, result == 0 ? 1u : 0u);
        // One answer per announcement: a repeated TURN_D2S is refused.
        send_d2s(dev, rec, 0);
        EXPECT_FALSE(cl.wait(peerd::TURN_S2A, 300));
        EXPECT_EQ(pd.stop(), 0);
    }
}

TEST(PeerdClient, DeviceNotOnlineAndChannelSwitches) {
    // A device that is not (or no longer) online.
    {
        PeerdProcess pd;
        ASSERT_TRUE(pd.start({}));
        ScriptedDevice dev(pd, "SN1200");
        ASSERT_TRUE(dev.reg());
        ScriptedClient cl(pd);
        EXPECT_FALSE(cl.query(dev.id));
        EXPECT_EQ(Json(http_get(pd.http_port, "/address/client?id=" + dev.id + "&ch_count=4&extconv=3&r=1").body)
                      .num("error"),
                  1008);
        ASSERT_TRUE(dev.online());
        ASSERT_TRUE(cl.query(dev.id) && cl.connect());
        dev.peer.close(dev.pconv);
        ASSERT_NE(pd.wait_line("device offline id=" + dev.id, 3000), "");
        cl.p2pchannel();
        auto s2a = cl.wait(peerd::TURN_S2A);
        ASSERT_TRUE(s2a);
        EXPECT_EQ(s2a->h.ecode, -1003);
        cl.turn_req();
        s2a = cl.wait(peerd::TURN_S2A);
        ASSERT_TRUE(s2a);
        EXPECT_EQ(s2a->h.ecode, 0);
        EXPECT_EQ(record(*s2a).flag, 0u);
        EXPECT_EQ(pd.stop(), 0);
    }
    struct Case {
        std::vector<std::string> args;
        bool turn_req; // else P2PCHANNEL
        // what the client gets: nothing, or TURN_S2A with status and flag
        bool answered;
        int32_t status;
        uint32_t flag;
        bool device_told; // TURN_S2D reaches the device
    } cases[] = {
        {{"--p2pchannel", "offline"}, false, true, -1003, 0, false},
        {{"--p2pchannel", "silent"}, false, false, 0, 0, false},
        {{"--turn-req", "silent"}, true, false, 0, 0, false},
        {{"--turn-req", "refuse"}, true, true, 0, 0, false},
        {{"--s2a-flag", "2"}, true, true, 0, 2, true},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        DeviceAndClient t;
        ASSERT_TRUE(t.start(c.args, "SN1300"));
        auto &[pd, dev, cl] = t;
        if (c.turn_req) {
            cl.turn_req();
        } else {
            cl.p2pchannel();
        }
        auto s2d = dev_wait(dev, peerd::TURN_S2D, c.device_told ? 3000 : 200);
        EXPECT_EQ(bool(s2d), c.device_told);
        if (s2d) send_d2s(dev, record(*s2d), 0);
        auto s2a = cl.wait(peerd::TURN_S2A, c.answered ? 3000 : 300);
        ASSERT_EQ(bool(s2a), c.answered);
        if (s2a) {
            EXPECT_EQ(s2a->h.ecode, c.status);
            EXPECT_EQ(record(*s2a).flag, c.flag);
        }
        EXPECT_EQ(pd.stop(), 0);
    }
}

TEST(PeerdClient, AnnouncementSwitches) {
    DeviceAndClient t;
    ASSERT_TRUE(t.start({}, "SN1400"));
    auto &[pd, dev, cl] = t;
    pd.send_line("--s2d-flag 0 --s2d-relay-port 1");
    ASSERT_NE(pd.wait_line("control ok", 2000), "");
    cl.turn_req();
    auto s2d = dev_wait(dev, peerd::TURN_S2D);
    ASSERT_TRUE(s2d);
    auto rec = record(*s2d);
    EXPECT_EQ(rec.flag, 0u);
    EXPECT_EQ(rec.port, 1);
    send_d2s(dev, rec, -261);
    auto s2a = cl.wait(peerd::TURN_S2A);
    ASSERT_TRUE(s2a);
    EXPECT_EQ(record(*s2a).flag, 0u);
    EXPECT_EQ(record(*s2a).port, 1); // the client is told the relay the device was told

    // The two relay ports that fail on purpose, announced twice per request.
    pd.send_line("--s2d-relay-port closed --s2d-repeat 2");
    ASSERT_NE(pd.wait_line("control ok --s2d-relay-port closed", 2000), "");
    ScriptedClient c1(pd);
    ASSERT_TRUE(c1.query(dev.id) && c1.connect());
    c1.turn_req();
    for (int i = 0; i < 2; ++i) {
        s2d = dev_wait(dev, peerd::TURN_S2D);
        ASSERT_TRUE(s2d) << i;
        EXPECT_EQ(record(*s2d).port, pd.closed_port);
    }
    ASSERT_NE(pd.closed_port, 0);
    EXPECT_EQ(dev.peer.connect(c1.sid, pd.closed_port, ARQ_PROTO_TCP), ARQ_ERR_UNREACHABLE);
    ASSERT_NE(pd.tarpit_port, 0);
    {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(pd.tarpit_port);
        ASSERT_EQ(::connect(fd, (sockaddr *)&sa, sizeof sa), 0); // it listens
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 200), 0); // and says nothing
        ::close(fd);
    }
    EXPECT_EQ(pd.stop(), 0);
}

// A client may name a relay, but the device is sent only to one this server
// offers, and once per session until it has answered.
TEST(PeerdClient, TurnReq2SendsTheDeviceOnlyToARelayThisServerOffers) {
    ServerAndDevice t;
    ASSERT_TRUE(t.start({"--allow-relay", "127.0.0.3:4321"}, "SN1450"));
    auto &[pd, dev] = t;
    struct Case {
        const char *what;
        uint32_t ipv4, port;
        bool offered;
    } cases[] = {
        {"a relay of the client's choosing", 0x7F000002u, 4321, false},
        {"the allowed relay", 0x7F000003u, 4321, true},
        {"the allowed address, another port", 0x7F000003u, 4322, false},
        {"this server's relay", 0x7F000001u, pd.relay_port, true},
        {"this server's address, another port", 0x7F000001u, pd.p2p_port, false},
        {"a port that wraps to this server's relay", 0x7F000001u, pd.relay_port + 0x10000u, false},
    };
    std::deque<ScriptedClient> cls;
    std::vector<std::pair<uint32_t, const Case *>> told; // sids the device must hear of, in order
    size_t cur = pd.line_count();
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedClient &cl = cls.emplace_back(pd);
        ASSERT_TRUE(cl.query(dev.id) && cl.connect());
        // Asked five times, as a client that wants five device connects.
        for (int i = 0; i < 5; ++i) cl.turn_req(c.ipv4, c.port);
        for (int i = 0; i < (c.offered ? 4 : 5); ++i)
            ASSERT_NE(
                pd.wait_line(c.offered ? "reason=relay already announced" : "reason=relay not offered", 3000, &cur), "")
                << i;
        if (c.offered) {
            told.emplace_back(cl.sid, &c);
            continue;
        }
        for (int i = 0; i < 5; ++i) {
            auto s2a = cl.wait(peerd::TURN_S2A);
            ASSERT_TRUE(s2a) << i;
            EXPECT_EQ(s2a->h.ecode, 0);
            EXPECT_EQ(record(*s2a).flag, 0u);
        }
        EXPECT_EQ(device_relay_login(dev, pd.relay_port, cl.sid), -1); // no meeting either
        dev.peer.close(cl.sid);
    }
    // What the device was sent, in order, up to one last plain request: an
    // announcement for a refused request would come before that one's.
    ScriptedClient &last = cls.emplace_back(pd);
    ASSERT_TRUE(last.query(dev.id) && last.connect());
    last.turn_req();
    Case plain{"plain", 0x7F000001u, pd.relay_port, true};
    told.emplace_back(last.sid, &plain);
    for (auto &[sid, c] : told) {
        SCOPED_TRACE(c->what);
        auto s2d = dev_wait(dev, peerd::TURN_S2D);
        ASSERT_TRUE(s2d);
        EXPECT_EQ(s2d->h.sid, sid);
        EXPECT_EQ(record(*s2d).ipv4, c->ipv4);
        EXPECT_EQ(record(*s2d).port, c->port);
    }
    EXPECT_FALSE(dev_wait(dev, peerd::TURN_S2D, 0));
    EXPECT_EQ(pd.stop(), 0);
}

// Keys tell nothing of another session's: guessed from a client's own, as
// the next or earlier values of a counter, they are refused at the relay
// (client end and device end) and at the peer-to-peer server (a device's
// registration), and the session guessed at still gets its link.
TEST(PeerdClient, NoClientWorksOutAnotherSessionsKeysFromItsOwn) {
    DeviceAndClient t; // cl is the one that guesses
    ASSERT_TRUE(t.start({}, "SN1550"));
    auto &[pd, dev, cl] = t;
    ScriptedDevice own(pd, "SN1551"), next(pd, "SN1552"); // the guesser's, and one after it
    ASSERT_TRUE(own.reg() && next.reg());
    ScriptedClient victim(pd);
    ASSERT_TRUE(victim.query(dev.id) && victim.connect());
    victim.turn_req();
    auto s2d = dev_wait(dev, peerd::TURN_S2D);
    ASSERT_TRUE(s2d);
    ASSERT_EQ(s2d->h.sid, victim.sid);

    ScriptedClient guess(pd);
    ScriptedDevice impostor(pd, "");
    impostor.id = dev.id;
    for (int d = -6; d <= 6; ++d) {
        if (d == 0) continue;
        SCOPED_TRACE(d);
        guess.sid = cl.sid + uint32_t(d);
        EXPECT_EQ(client_relay_login(guess, pd.relay_port, ARQ_PROTO_TCP, cl.amconv + uint32_t(d)), -1);
        guess.peer.close(cl.amconv + uint32_t(d));
        EXPECT_EQ(device_relay_login(impostor, pd.relay_port, cl.sid + uint32_t(d)), -1);
        impostor.peer.close(cl.sid + uint32_t(d));
        impostor.pconv = own.pconv + uint32_t(d);
        if (impostor.connect(ARQ_PROTO_TCP)) { // (the transport refuses a key in use)
            auto nonce = impostor.nonce_step();
            ASSERT_TRUE(nonce);
            EXPECT_EQ(nonce->h.ecode, -1);
            impostor.peer.close(impostor.pconv);
        }
    }
    // Another session's sid is not enough either.
    guess.sid = victim.sid;
    EXPECT_EQ(client_relay_login(guess, pd.relay_port, ARQ_PROTO_TCP, cl.amconv), -1);
    EXPECT_FALSE(pd.has_line("relay login client sid=" + std::to_string(victim.sid)));

    ASSERT_EQ(device_relay_login(dev, pd.relay_port, victim.sid), 0);
    send_d2s(dev, record(*s2d), 0);
    ASSERT_TRUE(victim.wait(peerd::TURN_S2A));
    ASSERT_EQ(client_relay_login(victim, pd.relay_port, ARQ_PROTO_TCP), 0);
    Bytes open_req(8, 0);
    peerd::put_u32(&open_req[0], victim.sid);
    peerd::put_u32(&open_req[4], 16);
    auto open_msg = peerd::encode(peerd::OPEN_REQ, 5, victim.sid, 0, open_req.data(), open_req.size());
    victim.peer.send(victim.amconv, open_msg);
    auto got = dev.peer.wait(victim.sid, peerd::OPEN_REQ);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, open_msg);
    EXPECT_EQ(pd.stop(), 0);
}

// One address holds a bounded share of the sessions while another still
// gets in; at the bound a session old enough gives its place to a new one,
// and a link the relay carries for it outlives it.
TEST(PeerdClient, SessionsPerSourceAreBoundedAndAnotherSourceStillGetsIn) {
    ServerAndDevice t;
    ASSERT_TRUE(t.start({"--sessions-per-source", "3"}, "SN1950"));
    auto &[pd, dev] = t;
    std::deque<ScriptedClient> mine;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(mine.emplace_back(pd).query(dev.id)) << i;
    size_t cur = pd.line_count();
    ScriptedClient extra(pd);
    EXPECT_FALSE(extra.query(dev.id));
    EXPECT_EQ(extra.error, 1010);
    EXPECT_NE(pd.wait_line("client refuse uid=" + dev.id + " from=127.0.0.1 sessions=3 ", 2000, &cur), "");
    ScriptedClient other(pd);
    ASSERT_TRUE(other.query(dev.id, "127.0.0.2"));
    EXPECT_NE(pd.wait_line("sid=" + std::to_string(other.sid) + " ", 2000, &cur).find(" from=127.0.0.2"),
              std::string::npos);

    // The first session's link goes through the relay; then, its hold over,
    // a new query of its address takes its place.
    ScriptedClient &first = mine[0];
    ASSERT_TRUE(first.connect() && meet(pd, dev, first, ARQ_PROTO_TCP));
    pd.send_line("--session-hold-ms 0");
    ASSERT_NE(pd.wait_line("control ok --session-hold-ms 0", 2000), "");
    ASSERT_TRUE(extra.query(dev.id));
    first.p2pchannel();
    EXPECT_NE(pd.wait_line("sid=" + std::to_string(first.sid) + " reason=no session with this sid", 2000, &cur), "");
    ASSERT_TRUE(mine[1].connect());
    mine[1].p2pchannel();
    EXPECT_TRUE(mine[1].wait(peerd::P2PCHANNEL_RES));

    Bytes body = pattern(5000, 9);
    auto up = peerd::encode(peerd::DATA, 1, first.sid, 0, body.data(), body.size());
    first.peer.send(first.amconv, up);
    auto got = dev.peer.wait(first.sid, peerd::DATA);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, up);
    dev.peer.send(first.sid, up);
    got = first.peer.wait(first.amconv, peerd::DATA);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, up);
    // Once the relay lets go of both ends, the meeting is gone with them.
    first.peer.close(first.amconv);
    ASSERT_TRUE(dev.peer.wait_lost(first.sid));
    EXPECT_EQ(device_relay_login(dev, pd.relay_port, first.sid), -1);
    EXPECT_NE(pd.wait_line("sid=" + std::to_string(first.sid) + " reason=no relay announced", 2000, &cur), "");
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PeerdClient, RequestsCountOnlyFromTheSessionsOwnConnectionAndDevice) {
    DeviceAndClient t;
    ASSERT_TRUE(t.start({}, "SN1500"));
    auto &[pd, dev, cl] = t;

    // A connection under another key that names the session's sid.
    ScriptedClient other(pd);
    ASSERT_TRUE(other.query(dev.id) && other.connect());
    size_t cur = pd.line_count();
    other.peer.send(other.apconv, cl.p2pchannel_msg());
    EXPECT_NE(pd.wait_line("reason=connection key is not the session's", 2000, &cur), "");
    EXPECT_FALSE(other.wait(peerd::P2PCHANNEL_RES, 200));
    EXPECT_FALSE(dev_wait(dev, peerd::P2PCHANNEL, 0));
    // The right uid is part of the check too.
    cl.uid = "1";
    cl.turn_req();
    EXPECT_NE(pd.wait_line("reason=uid is not the session's", 2000, &cur), "");
    cl.uid = dev.id;

    cl.turn_req();
    auto s2d = dev_wait(dev, peerd::TURN_S2D);
    ASSERT_TRUE(s2d);
    auto rec = record(*s2d);
    // TURN_D2S from anyone but the device that was told changes nothing.
    auto p = peerd::relay_record(rec);
    other.peer.send(other.apconv, peerd::TURN_D2S, 0, cl.sid, p.data(), p.size(), 0);
    EXPECT_NE(pd.wait_line("reason=not the device that was told", 2000, &cur), "");
    EXPECT_FALSE(cl.wait(peerd::TURN_S2A, 200));
    send_d2s(dev, rec, 0);
    EXPECT_TRUE(cl.wait(peerd::TURN_S2A));

    // Relay logins: the announced sid, the device id and each end's key.
    EXPECT_EQ(client_relay_login(other, pd.relay_port, ARQ_PROTO_TCP, other.amconv), -1); // not announced
    ScriptedDevice intruder(pd, "SN1501");
    ASSERT_TRUE(intruder.reg());
    intruder.id = "999";
    EXPECT_EQ(device_relay_login(intruder, pd.relay_port, cl.sid), -1); // wrong uid
    intruder.peer.close(cl.sid);
    ASSERT_NE(pd.wait_line("relay lost key=" + std::to_string(cl.sid), 3000, &cur), "");
    EXPECT_EQ(device_relay_login(dev, pd.relay_port, cl.sid, cl.sid + 100000), -1); // wrong key
    Peer lone;
    ASSERT_EQ(lone.connect(cl.amconv + 100000, pd.relay_port, ARQ_PROTO_TCP), 0);
    lone.send(cl.amconv + 100000, peerd::CLIENT_LOGINTURN_REQ, 1, cl.sid);
    auto r = lone.wait(cl.amconv + 100000, peerd::CLIENT_LOGINTURN_RES);
    ASSERT_TRUE(r);
    EXPECT_EQ(msg(*r).h.ecode, -1); // wrong key
    // Nothing is carried for an end that has not logged in.
    lone.send(cl.amconv + 100000, peerd::DATA, 1, cl.sid, "x", 1);
    EXPECT_NE(pd.wait_line("reason=not logged in", 2000, &cur), "");

    ASSERT_EQ(device_relay_login(dev, pd.relay_port, cl.sid), 0);
    ASSERT_EQ(client_relay_login(cl, pd.relay_port, ARQ_PROTO_TCP), 0);
    EXPECT_EQ(pd.stop(), 0);
}

TEST(PeerdClient, RelayLoginSwitches) {
    struct Case {
        const char *sw, *role;
        // the login of role: answered with -1, not answered, or dropped
        enum {
            refused,
            silent,
            dropped
        } what;
    } cases[] = {
        {"--relay-refuse", "device", Case::refused}, {"--relay-refuse", "client", Case::refused},
        {"--relay-silent", "device", Case::silent},  {"--relay-silent", "client", Case::silent},
        {"--relay-drop", "device", Case::dropped},   {"--relay-drop", "client", Case::dropped},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.sw) + " " + c.role);
        DeviceAndClient t;
        ASSERT_TRUE(t.start({c.sw, c.role}, "SN1600"));
        auto &[pd, dev, cl] = t;
        cl.turn_req();
        auto s2d = dev_wait(dev, peerd::TURN_S2D);
        ASSERT_TRUE(s2d);
        bool device = std::string(c.role) == "device";
        uint32_t key = device ? cl.sid : cl.amconv;
        Peer &peer = device ? dev.peer : cl.peer;
        if (!device) { ASSERT_EQ(device_relay_login(dev, pd.relay_port, cl.sid), 0); }
        ASSERT_EQ(peer.connect(key, pd.relay_port, ARQ_PROTO_TCP), 0);
        Bytes login(40, 0);
        peerd::put_text(login.data(), 32, dev.id);
        if (device)
            peer.send(key, peerd::DEVICE_LOGINTURN_REQ, 1, cl.sid, login.data(), login.size());
        else
            peer.send(key, peerd::CLIENT_LOGINTURN_REQ, 1, cl.sid);
        auto r = peer.wait(key, device ? peerd::DEVICE_LOGINTURN_RES : peerd::CLIENT_LOGINTURN_RES,
                           c.what == Case::refused ? 3000 : 300);
        switch (c.what) {
        case Case::refused:
            ASSERT_TRUE(r);
            EXPECT_EQ(msg(*r).h.ecode, -1);
            break;
        case Case::silent:
            EXPECT_FALSE(r);
            EXPECT_FALSE(peer.wait_lost(key, 0));
            break;
        case Case::dropped:
            EXPECT_FALSE(r);
            EXPECT_TRUE(peer.wait_lost(key, 3000));
            break;
        }
        EXPECT_EQ(pd.stop(), 0);
    }
}

// The device stops reading while the client sends far more than the
// transport's queues hold; the relay must neither stall nor drop. The client
// closes either once the device has everything or while the relay still
// holds most of it: then all of it, and only then the close, reaches the
// device.
TEST(PeerdClient, RelayKeepsEveryMessageInOrderWhileOneEndStopsReading) {
    for (uint32_t proto : {ARQ_PROTO_TCP, ARQ_PROTO_UDP})
        for (bool close_first : {false, true}) {
            SCOPED_TRACE(std::string(proto == ARQ_PROTO_TCP ? "client on tcp" : "client on udp") +
                         (close_first ? ", closing first" : ""));
            DeviceAndClient t;
            ASSERT_TRUE(t.start({}, "SN1700"));
            auto &[pd, dev, cl] = t;
            ASSERT_TRUE(meet(pd, dev, cl, proto));

            constexpr int kCount = 48;
            constexpr size_t kSize = 512 * 1024;
            dev.peer.hold(true);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int i = 0; i < kCount; ++i) {
                Bytes body = pattern(kSize, uint8_t(i));
                peerd::put_u32(body.data(), uint32_t(i));
                auto m = peerd::encode(peerd::DATA, uint32_t(i), cl.sid, 0, body.data(), body.size());
                int rt;
                while ((rt = cl.peer.send(cl.amconv, m)) == ARQ_ERR_QUEUE_FULL &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ASSERT_EQ(rt, int(m.size())) << i;
            }
            EXPECT_NE(pd.wait_line("relay backlog key=" + std::to_string(cl.sid), 30000), "");
            const std::string lost_line = "relay lost key=" + std::to_string(cl.amconv) + " ";
            if (close_first) {
                cl.peer.close(cl.amconv);
                ASSERT_NE(pd.wait_line(lost_line, 10000), "");
            }
            dev.peer.hold(false);
            for (int i = 0; i < kCount; ++i) {
                auto got = dev.peer.wait(cl.sid, peerd::DATA, 30000);
                ASSERT_TRUE(got) << i;
                Msg m = msg(*got);
                ASSERT_EQ(m.payload.size(), kSize) << i;
                ASSERT_EQ(peerd::get_u32(m.payload.data()), uint32_t(i));
                Bytes body = pattern(kSize, uint8_t(i));
                peerd::put_u32(body.data(), uint32_t(i));
                ASSERT_EQ(m.payload, body) << i;
            }
            if (close_first) { EXPECT_TRUE(dev.peer.wait_lost(cl.sid, 10000)) << "the relay kept the device's end"; }
            EXPECT_FALSE(pd.has_line("failed"));
            EXPECT_FALSE(pd.has_line("dropped"));
            // Data is counted, not logged one message at a time.
            EXPECT_FALSE(pd.has_line("cmd=DATA "));
            if (!close_first) cl.peer.close(cl.amconv);
            std::string lost = pd.wait_line(lost_line, 3000);
            EXPECT_NE(lost.find(" data=48 "), std::string::npos) << lost;
            EXPECT_EQ(pd.stop(), 0);
        }
}

TEST(PeerdClient, MalformedAndShortMessagesAreRefusedAndNothingElseChanges) {
    DeviceAndClient t;
    ASSERT_TRUE(t.start({}, "SN1800"));
    auto &[pd, dev, cl] = t;
    std::mt19937 rng(12345);
    // Every command the servers know, with every payload length up to what
    // it reads and a little beyond, from the device, the client and an end
    // logged in at the relay; and bytes that are no link message at all.
    const uint32_t cmds[] = {0, 2, 4, 12, 15, 17, 22, 34, 36, 42, 45, 46, 48, 302, 400, 500, 41, 9999};
    ASSERT_EQ(device_relay_login(dev, pd.relay_port, cl.sid), -1); // not announced yet: refused
    dev.peer.close(cl.sid);
    for (uint32_t cmd : cmds)
        for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(8), size_t(39), size_t(40), size_t(63), size_t(64),
                         size_t(155), size_t(157)}) {
            Bytes p(n);
            for (auto &b : p) b = uint8_t(rng());
            auto m = peerd::encode(cmd, rng(), rng() % 2 ? cl.sid : dev.pconv, 0, p.data(), p.size());
            dev.peer.send(dev.pconv, m);
            cl.peer.send(cl.apconv, m);
            Bytes junk(1 + rng() % 80);
            for (auto &b : junk) b = uint8_t(rng());
            cl.peer.send(cl.apconv, junk);
            if (junk.size() >= 32) { // a header whose length runs past the message
                auto cut = m;
                peerd::put_u32(&cut[28], uint32_t(n + 1 + rng() % 1000));
                dev.peer.send(dev.pconv, cut);
            }
        }
    // The servers still do their work for these very peers.
    // (The garbage held PINGs too: their PONGs come first.)
    auto ping = peerd::ping_payload(dev.id);
    dev.peer.send(dev.pconv, peerd::PING, 5, dev.pconv, ping.data(), ping.size());
    bool answered = false;
    while (!answered) {
        auto pong = dev_wait(dev, peerd::PONG, 5000);
        ASSERT_TRUE(pong);
        answered = pong->h.key == 6u;
    }
    ScriptedClient c2(pd);
    ASSERT_TRUE(c2.query(dev.id) && c2.connect());
    ASSERT_TRUE(meet(pd, dev, c2, ARQ_PROTO_TCP));
    EXPECT_TRUE(pd.has_line("p2p bad key="));
    EXPECT_TRUE(pd.has_line("reason=short payload"));
    EXPECT_EQ(pd.stop(), 0); // a sanitizer finding would end it otherwise
}
