// zep-peerd's codec against byte tables written out by hand from the link
// message layouts, and its switch parser.
#include "peerd/peerd_options.h"
#include "peerd/peerd_wire.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace peerd;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *s) {
    Bytes b;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (const char *p = s; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back(uint8_t(nib(p[0]) << 4 | nib(p[1])));
        p += 2;
    }
    return b;
}

void put(Bytes &b, size_t off, const char *text) { std::memcpy(&b[off], text, std::strlen(text)); }

} // namespace

TEST(PeerdWire, HeaderOf32BytesIsLittleEndianFieldByField) {
    auto m = encode(DEV_LOGIN_RES, 0x11223344, 0x0A0B0C0D, -2, "\x01\x02\x03\x04", 4);
    Bytes want =
        hex("ABBCCDDE 05000000 000000 01 44332211 0D0C0B0A 00000000 FEFFFFFF 04000000"
            " 01020304");
    EXPECT_EQ(m, want);

    // Header-only messages are exactly 32 bytes with len 0.
    auto d = encode(DORMANCY_RES, 7, 9, 0, nullptr, 0);
    EXPECT_EQ(d, hex("ABBCCDDE 2F010000 000000 01 07000000 09000000 00000000 00000000 00000000"));
}

TEST(PeerdWire, ChannelCommandsCarryTheFortyByteHeader) {
    Bytes payload(40, 0);
    put(payload, 0, "1234567890");
    payload[32] = 1;
    payload[36] = 1;
    auto m = encode(P2PCHANNEL_RES, 5, 0x100, 0, payload.data(), payload.size(), 0xAABBCCDD, 0x01020304);
    ASSERT_EQ(m.size(), 80u);
    Bytes head(m.begin(), m.begin() + 40);
    EXPECT_EQ(head, hex("ABBCCDDE 2E000000 000000 01 05000000 00010000 00000000 00000000 28000000"
                        " DDCCBBAA 04030201"));
    EXPECT_EQ(Bytes(m.begin() + 40, m.end()), payload);

    for (uint32_t c : {45u, 46u, 48u}) EXPECT_EQ(header_size(c), 40u) << c;
    EXPECT_EQ(header_size(500), 72u);
    for (uint32_t c : {0u, 16u, 43u, 47u, 303u}) EXPECT_EQ(header_size(c), 32u) << c;
}

TEST(PeerdWire, DecodeChecksMagicAndLengthBeforeAnythingIsRead) {
    const Bytes ping = hex("ABBCCDDE 11000000 000000 01 29000000 05000000 00000000 00000000 01000000 77");
    const Bytes hole = hex("FFFFFFFF 11000000 000000 01 29000000 05000000 00000000 00000000 01000000 77");
    const Bytes chan_short = hex("ABBCCDDE 2D000000 000000 01 00000000 05000000 00000000 00000000 00000000 0000");
    const Bytes close32 = hex("ABBCCDDE 2F000000 000000 01 00000000 05000000 00000000 00000000 00000000");
    struct Case {
        const char *name;
        Bytes bytes;
        Decode want;
    } cases[] = {
        {"ping", ping, Decode::ok},
        {"hole magic", hole, Decode::ok},
        {"31 bytes", Bytes(ping.begin(), ping.begin() + 31), Decode::short_header},
        {"bad magic", hex("ABBCCDDF 11000000 000000 01 29000000 05000000 00000000 00000000 00000000"),
         Decode::bad_magic},
        {"len one too many", Bytes(ping.begin(), ping.end() - 1), Decode::bad_length},
        {"bytes after payload",
         [&] {
             Bytes b = ping;
             b.push_back(0);
             return b;
         }(),
         Decode::bad_length},
        {"P2PCHANNEL under 40", chan_short, Decode::short_header},
        {"P2PCHANNEL_CLOSE reads 32", close32, Decode::ok},
        {"len near 4 GiB", hex("ABBCCDDE 13000000 000000 01 00000000 05000000 00000000 00000000 E0FFFFFF"),
         Decode::bad_length},
    };
    for (auto &c : cases) {
        Message m;
        EXPECT_EQ(decode(c.bytes.data(), c.bytes.size(), m), c.want) << c.name;
    }
    Message m;
    ASSERT_EQ(decode(ping.data(), ping.size(), m), Decode::ok);
    EXPECT_EQ(m.h.cmd, uint32_t(PING));
    EXPECT_EQ(m.h.key, 41u);
    EXPECT_EQ(m.h.sid, 5u);
    EXPECT_EQ(m.payload_len, 1u);
    EXPECT_EQ(m.payload[0], 0x77);
    ASSERT_EQ(decode(hole.data(), hole.size(), m), Decode::ok);
    EXPECT_TRUE(m.h.hole_magic);
}

TEST(PeerdWire, LoginRequestFieldsSitAtTheirOffsets) {
    Bytes b(156, 0);
    put(b, 32, "1000000042");
    put(b, 64, "10.2.3");
    put(b, 96, "1.6.4.0");
    put(b, 128, "ODM7");
    b[148] = 4;                               // channel count
    b[152] = b[153] = b[154] = b[155] = 0xFF; // NAT class -1
    LoginReq r;
    ASSERT_TRUE(parse_login_req(b.data(), b.size(), r));
    EXPECT_EQ(r.id, "1000000042");
    EXPECT_EQ(r.fw, "10.2.3");
    EXPECT_EQ(r.libver, "1.6.4.0");
    EXPECT_EQ(r.odm, "ODM7");
    EXPECT_EQ(r.max_ch, 4u);
    EXPECT_EQ(r.nat, -1);
    auto again = login_req(r);
    EXPECT_EQ(Bytes(again.begin(), again.end()), b);
    EXPECT_FALSE(parse_login_req(b.data(), 155, r));

    // A text that fills its field ends at the field: nothing beyond is read.
    Bytes full(156, 'x');
    ASSERT_TRUE(parse_login_req(full.data(), full.size(), r));
    EXPECT_EQ(r.id.size(), 32u);
    EXPECT_EQ(r.odm.size(), 16u);
}

TEST(PeerdWire, RelayRecordAndRequests) {
    // sid 0x1234, uid "1000000042", flag 1, 127.0.0.1, port 40000 (0x9C40)
    Bytes rec(64, 0);
    rec[0] = 0x34, rec[1] = 0x12;
    put(rec, 4, "1000000042");
    rec[36] = 1;
    rec[40] = 0x01, rec[43] = 0x7F;
    rec[60] = 0x40, rec[61] = 0x9C;
    RelayRecord r;
    ASSERT_TRUE(parse_relay_record(rec.data(), rec.size(), r));
    EXPECT_EQ(r.sid, 0x1234u);
    EXPECT_EQ(r.uid, "1000000042");
    EXPECT_EQ(r.flag, 1u);
    EXPECT_EQ(r.ipv4, 0x7F000001u);
    EXPECT_EQ(r.port, 40000);
    auto out = relay_record(r);
    EXPECT_EQ(Bytes(out.begin(), out.end()), rec);
    // Received records read the port as 16 bits whatever the upper bytes hold.
    rec[62] = 0x55;
    ASSERT_TRUE(parse_relay_record(rec.data(), rec.size(), r));
    EXPECT_EQ(r.port, 40000);
    EXPECT_FALSE(parse_relay_record(rec.data(), 63, r));

    // TURN_REQ2: uid, 1, 1, relay IPv4 at 40, relay port at 60.
    Bytes req2(64, 0);
    put(req2, 0, "77");
    req2[32] = 1, req2[36] = 1;
    req2[40] = 0x02, req2[43] = 0x7F;
    req2[60] = 0x10, req2[61] = 0x27;
    UidReq u;
    ASSERT_TRUE(parse_uid_req(req2.data(), req2.size(), u));
    EXPECT_EQ(u.uid, "77");
    EXPECT_EQ(u.w32, 1u);
    EXPECT_EQ(u.w36, 1u);
    EXPECT_EQ(u.relay_ipv4, 0x7F000002u);
    EXPECT_EQ(u.relay_port, 10000u);
    EXPECT_EQ(uid_req(u, true), req2);
    // TURN_REQ and P2PCHANNEL: 40 bytes, no relay.
    ASSERT_TRUE(parse_uid_req(req2.data(), 40, u));
    EXPECT_EQ(u.relay_port, 0u);
    EXPECT_FALSE(parse_uid_req(req2.data(), 39, u));

    std::string uid;
    Bytes login(40, 0);
    put(login, 0, "1000000042");
    ASSERT_TRUE(parse_dev_login_turn(login.data(), login.size(), uid));
    EXPECT_EQ(uid, "1000000042");
    EXPECT_FALSE(parse_dev_login_turn(login.data(), 39, uid));
}

TEST(PeerdWire, KeepaliveAndAnswerPayloads) {
    auto pong = pong_payload(42);
    Bytes want(68, 0);
    want[0] = 42;
    EXPECT_EQ(Bytes(pong.begin(), pong.end()), want);

    auto ping = ping_payload(std::string(40, 'u'));
    EXPECT_EQ(get_text(ping.data(), 32), std::string(31, 'u'));
    EXPECT_EQ(ping[31], 0);

    auto s = session_res(0x01020304);
    EXPECT_EQ(Bytes(s.begin(), s.end()), hex("00000000 04030201"));
    auto l = login_res(0x01020304);
    EXPECT_EQ(Bytes(l.begin(), l.end()), hex("04030201"));
}

TEST(PeerdWire, CommandNames) {
    struct {
        uint32_t code;
        const char *name;
    } cases[] = {
        {0, "DEV_NONCE_REQ"},         {5, "DEV_LOGIN_RES"},       {16, "TURN_S2A"},    {33, "TURN_CLIENT_DISCONN_RES"},
        {37, "CLIENT_LOGINTURN_RES"}, {40, "ECHO_RES"},           {41, "INVALIDCMD"},  {42, "TURN_REQ2"},
        {44, "INVALIDCMD"},           {47, "P2PCHANNEL_CLOSE"},   {201, "INVALIDCMD"}, {303, "DORMANCY_RES"},
        {401, "WAKEUP_LOGIN_RES"},    {500, "DATA_P2PCHANNEL_V2"}};
    for (auto &c : cases) EXPECT_STREQ(cmd_name(c.code), c.name) << c.code;
    for (uint32_t c : {19u, 43u, 48u}) EXPECT_TRUE(is_data(c)) << c;
    for (uint32_t c : {17u, 20u, 45u, 500u}) EXPECT_FALSE(is_data(c)) << c;
}

TEST(PeerdOptions, SwitchesParseAndBadOnesAreNamed) {
    Options o;
    EXPECT_EQ(parse_options(split_words("--http 8080 --p2p 0 --stun 127.0.0.1:3479 --gw-error 1009 "
                                        "--gw-omit stun.port --gw-zero-port sslport --refuse session "
                                        "--refuse login:-7 --silent dormancy --drop ping "
                                        "--p2pchannel s2a --turn-req refuse --s2d-flag 0 "
                                        "--relay-refuse client --delay nonce:250 --s2d-relay-port tarpit "
                                        "--s2d-repeat 3 --allow-relay 127.0.0.3:4321 "
                                        "--allow-relay 10.1.2.3:3478 --sessions-per-source 5000 "
                                        "--session-hold-ms 0"),
                            o),
              "");
    EXPECT_EQ(o.http_port, 8080);
    EXPECT_EQ(o.stun_port, 3479);
    EXPECT_EQ(o.gw_error.value_or(0), 1009);
    EXPECT_TRUE(o.gw_omit.count("stun.port"));
    EXPECT_TRUE(o.gw_zero_port.count("sslport"));
    EXPECT_EQ(o.refuse.at(Stage::session), -1);
    EXPECT_EQ(o.refuse.at(Stage::login), -7);
    EXPECT_TRUE(o.silent.count(Stage::dormancy));
    EXPECT_TRUE(o.drop.count(Stage::ping));
    EXPECT_EQ(o.p2pchannel, ChannelMode::s2a);
    EXPECT_EQ(o.turn_req, TurnReqMode::refuse);
    EXPECT_EQ(o.s2d_flag.value_or(9), 0u);
    EXPECT_TRUE(o.relay_refuse.count("client"));
    EXPECT_EQ(o.delay_ms.at(Stage::nonce), 250);
    EXPECT_EQ(o.s2d_relay_port.value_or(0), Options::kTarpitPort);
    EXPECT_EQ(o.s2d_repeat, 3);
    EXPECT_EQ(o.allowed_relays, (std::set<std::pair<uint32_t, uint16_t>>{{0x7F000003u, 4321}, {0x0A010203u, 3478}}));
    EXPECT_EQ(o.sessions_per_source, 5000);
    EXPECT_EQ(o.session_hold_ms, 0);

    for (const char *bad : {"--http 70000",          "--http",
                            "--refuse ping",         "--refuse login:x",
                            "--silent lunch",        "--gw-zero-port ipv4",
                            "--stun nohost",         "--relay-drop both",
                            "--p2pchannel maybe",    "--delay login",
                            "--delay login:-1",      "--s2d-repeat 0",
                            "--s2d-relay-port x",    "--allow-relay 127.0.0.3",
                            "--allow-relay host:80", "--allow-relay 127.0.0.3:0",
                            "--allow-relay",         "--sessions-per-source 0",
                            "--session-hold-ms -1",  "--frobnicate"}) {
        Options x;
        EXPECT_NE(parse_options(split_words(bad), x), "") << bad;
    }
}
