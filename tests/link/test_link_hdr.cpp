// The link header codec, the command names and the send path.
#include <cstring>

#include "tests/support/core_fixture.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/link/zep_link_table.h"

namespace {

TEST(LinkHdrCodec, EncodesEveryFieldLittleEndianAtItsOffset) {
    zep_link_hdr_t h;
    link_hdr_init(&h, ZEP_LINK_CMD_OPEN_REQ, 0x11223344u, 0x55667788u, -370, 8);
    uint8_t out[ZEP_LINK_HDR_SIZE];
    memset(out, 0xEE, sizeof out);
    link_hdr_encode(&h, out);
    const uint8_t want[ZEP_LINK_HDR_SIZE] = {0xAB, 0xBC, 0xCD, 0xDE, 20,   0,    0,    0,    0,    0, 0,
                                             1,    0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 0, 0,
                                             0,    0,    0x8E, 0xFE, 0xFF, 0xFF, 8,    0,    0,    0};
    EXPECT_EQ(0, memcmp(out, want, sizeof want));

    zep_link_hdr_t d{};
    ASSERT_EQ(link_hdr_decode(out, sizeof out, &d), 0);
    EXPECT_TRUE(link_hdr_magic_ok(&d));
    EXPECT_EQ(d.cmd, 20u);
    EXPECT_EQ(d.key, 0x11223344u);
    EXPECT_EQ(d.sid, 0x55667788u);
    EXPECT_EQ(d.ecode, -370);
    EXPECT_EQ(d.len, 8u);
    EXPECT_EQ(d.one, 1);
    EXPECT_EQ(d.msg, out);
    EXPECT_EQ(d.msg_len, 32);
}

TEST(LinkHdrCodec, ChannelVariantsAppendTheirKeysAndId) {
    zep_link_v2_hdr_t v;
    link_hdr_init(&v.hdr, ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 1, 2, 0, 0);
    v.dst_key = 0xA1A2A3A4u;
    v.src_key = 0xB1B2B3B4u;
    memset(v.id, 'x', sizeof v.id); // a full 32-byte id needs no terminator
    uint8_t out[ZEP_LINK_V2_HDR_SIZE];
    link_v2_hdr_encode(&v, out);
    EXPECT_EQ(link_get_u32le(out + 32), 0xA1A2A3A4u);
    EXPECT_EQ(link_get_u32le(out + 36), 0xB1B2B3B4u);
    EXPECT_EQ(0, memcmp(out + 40, std::string(32, 'x').data(), 32));
}

TEST(LinkHdrCodec, ReadersNeverLookPastTheMessage) {
    uint8_t buf[36] = {0};
    zep_link_hdr_t h{};
    EXPECT_EQ(link_hdr_decode(buf, 31, &h), -1);
    EXPECT_EQ(link_hdr_decode(nullptr, 32, &h), -1);
    ASSERT_EQ(link_hdr_decode(buf, 36, &h), 0);
    EXPECT_FALSE(link_hdr_magic_ok(&h));
    uint32_t v = 0;
    EXPECT_TRUE(link_msg_u32(&h, 32, &v));
    EXPECT_FALSE(link_msg_u32(&h, 33, &v));
    EXPECT_FALSE(link_msg_u32(&h, 0xFFFFFFFEu, &v)); // no wrap-around of offset + 4
    EXPECT_EQ(link_msg_bytes(&h, 0, 36), buf);
    EXPECT_EQ(link_msg_bytes(&h, 1, 36), nullptr);
}

TEST(LinkCmdName, NamesEveryDefinedCodeAndFlagsTheRest) {
    zep_test::LogCapture log;
    struct {
        uint32_t code;
        const char *name;
    } table[] = {{0, "DEV_NONCE_REQ"},
                 {5, "DEV_LOGIN_RES"},
                 {11, "HOLE_PUNCH"},
                 {17, "PING"},
                 {19, "DATA"},
                 {22, "CLOSE_REQ"},
                 {24, "TURNTOPROXY_REG"},
                 {33, "TURN_CLIENT_DISCONN_RES"},
                 {37, "CLIENT_LOGINTURN_RES"},
                 {40, "ECHO_RES"},
                 {42, "TURN_REQ2"},
                 {43, "DATA_PRIOR"},
                 {47, "P2PCHANNEL_CLOSE"},
                 {48, "P2PCHANNEL_DATA"},
                 {302, "DORMANCY_REQ"},
                 {303, "DORMANCY_RES"},
                 {400, "WAKEUP_LOGIN"},
                 {401, "WAKEUP_LOGIN_RES"},
                 {500, "DATA_P2PCHANNEL_V2"}};
    for (auto &t : table) EXPECT_STREQ(link_cmd_name(t.code), t.name) << t.code;
    EXPECT_EQ(log.count("invalid_cmd"), 0u);
    for (uint32_t bad : {41u, 44u, 49u, 201u, 301u, 304u, 501u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(link_cmd_name(bad), "INVALIDCMD");
        EXPECT_TRUE(log.has("invalid_cmd&cmd=" + std::to_string(static_cast<int32_t>(bad))));
        EXPECT_FALSE(link_cmd_defined(bad));
    }
    EXPECT_EQ(static_cast<uint32_t>(ZEP_LINK_CMD_CLOSE_P2PCHANNEL), 47u);
}

class SendPath : public ::testing::Test {
  protected:
    zep_test::LogCapture log_;
    lc::TestCore tc_{ZEP_ROLE_CLIENT};
    zep_larq_conn_t *conn_ = nullptr;
    zep_link_t *link_ = lc::bound_link(tc_.core, 4242, &conn_);
};

TEST_F(SendPath, DataGoesOutInPlaceWithTheHeaderInFrontOfThePayload) {
    uint8_t buf[ZEP_LINK_HDR_SIZE + 1000];
    memset(buf, 0x5A, sizeof buf);
    uint8_t *payload = buf + ZEP_LINK_HDR_SIZE;
    zep_st(link_->ecode, int32_t{-5});
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_DATA, 99, payload, 1000, 0), 1000);
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].ptr, buf); // no copy: the transport got the caller's buffer
    EXPECT_EQ(sent[0].bytes.size(), 1032u);
    auto h = lc::hdr_of(sent[0]);
    EXPECT_EQ(h.cmd, 19u);
    EXPECT_EQ(h.key, 99u);
    EXPECT_EQ(h.sid, 4242u);
    EXPECT_EQ(h.ecode, -5);
    EXPECT_EQ(h.len, 1000u);
    EXPECT_EQ(link_get_u32le(buf), ZEP_LINK_MAGIC); // the caller's free bytes now hold the header
    EXPECT_FALSE(log_.has("cmd:DATA"));             // DATA writes no DEBUG line
}

TEST_F(SendPath, ControlMessagesAreCopiedAndLeaveTheCallersBytesAlone) {
    uint8_t buf[ZEP_LINK_HDR_SIZE + 8];
    memset(buf, 0x5A, sizeof buf);
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_OPEN_REQ, 1, buf + ZEP_LINK_HDR_SIZE, 8, 1), 8);
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].ptr, buf);
    EXPECT_EQ(sent[0].prior, 1u);
    for (int i = 0; i < ZEP_LINK_HDR_SIZE; ++i) ASSERT_EQ(buf[i], 0x5A);
    EXPECT_TRUE(log_.has("sid:4242 cmd:OPEN_REQ key:4242 len:40"));
}

TEST_F(SendPath, HeaderOnlyAndEmptyPayloadsSendThirtyTwoBytes) {
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_CLOSE_REQ, 3, nullptr, 0, 1), 32);
    uint8_t guard[ZEP_LINK_HDR_SIZE + 1];
    memset(guard, 0x77, sizeof guard);
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_DATA, 3, guard + ZEP_LINK_HDR_SIZE, 0, 0), 32);
    for (int i = 0; i < ZEP_LINK_HDR_SIZE; ++i) ASSERT_EQ(guard[i], 0x77) << "DATA of 0 bytes wrote in front";
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 32u);
    EXPECT_EQ(lc::hdr_of(sent[0]).len, 0u);
    EXPECT_EQ(sent[1].bytes.size(), 32u);
}

TEST_F(SendPath, RefusedArgumentsSendNothing) {
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_OPEN_REQ, 3, nullptr, 8, 1), -1);
    EXPECT_TRUE(log_.has("sid:4242 cmd:OPEN_REQ key:4242 len:40")); // still logged
    uint8_t b[40];
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_OPEN_REQ, 3, b + 32, -1, 1), -1);
    EXPECT_EQ(link_send(nullptr, ZEP_LINK_CMD_DATA, 3, b + 32, 8, 1), -1);
    EXPECT_EQ(link_send_conn(link_, nullptr, ZEP_LINK_CMD_CLOSE_REQ, 3, nullptr, 0, 1), -1);
    EXPECT_TRUE(log_.has("invalid args, nil link/conn cmd:CLOSE_REQ"));
    EXPECT_TRUE(fake_arq::sent().empty());
}

TEST_F(SendPath, TransportResultsPassThrough) {
    fake_arq::set_send_result(-10);
    uint8_t b[ZEP_LINK_HDR_SIZE + 100];
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_DATA, 1, b + ZEP_LINK_HDR_SIZE, 100, 0), -10);
    fake_arq::set_send_result(50); // a partial acceptance
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_DATA, 1, b + ZEP_LINK_HDR_SIZE, 100, 2), 18);
    EXPECT_TRUE(log_.has("prior:2 len:100 sent:50"));
    fake_arq::set_send_result(20);
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_CLOSE_REQ, 1, nullptr, 0, 1), 20);
}

TEST_F(SendPath, PingGoesOverBothChannelsWhenTheSecondIsUp) {
    zep_larq_conn_t *chan = fake_arq::add_conn(777);
    zep_st(link_->chan_conn, chan);
    zep_st(link_->chan_state, int32_t{ZEP_CHAN_UP});
    uint8_t ping[ZEP_LINK_HDR_SIZE + 96] = {0};
    EXPECT_EQ(link_send(link_, ZEP_LINK_CMD_PING, 5, ping + ZEP_LINK_HDR_SIZE, 96, 1), 96);
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].key, 777u);
    EXPECT_EQ(sent[1].key, 4242u);
    EXPECT_TRUE(log_.has("[RTTHREAD] link_send["));
    EXPECT_TRUE(log_.has("cmd[17] len[96]"));
}

TEST_F(SendPath, PriorityDataTakesTheSecondChannelWithTheLongHeader) {
    zep_larq_conn_t *chan = fake_arq::add_conn(777);
    zep_st(link_->chan_conn, chan);
    zep_st(link_->chan_state, int32_t{ZEP_CHAN_UP});
    link_->dst_key = 0x0D0D0D0Du;
    link_->src_key = 0x05050505u;
    uint8_t buf[ZEP_LINK_HDR_SIZE + 10];
    memset(buf, 0x33, sizeof buf);
    EXPECT_EQ(link_send_prior(link_, ZEP_LINK_CMD_DATA_PRIOR, 8, buf + ZEP_LINK_HDR_SIZE, 10, 1), 10);
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].key, 777u);
    ASSERT_EQ(sent[0].bytes.size(), 50u);
    EXPECT_EQ(lc::hdr_of(sent[0]).cmd, 48u);
    EXPECT_EQ(link_get_u32le(&sent[0].bytes[32]), 0x0D0D0D0Du);
    EXPECT_EQ(link_get_u32le(&sent[0].bytes[36]), 0x05050505u);
    for (int i = 0; i < ZEP_LINK_HDR_SIZE; ++i) ASSERT_EQ(buf[i], 0x33); // copied, not in place

    // Down again: the same call goes out on the main connection, still a copy.
    zep_st(link_->chan_state, int32_t{ZEP_CHAN_TURN});
    EXPECT_EQ(link_send_prior(link_, ZEP_LINK_CMD_DATA_PRIOR, 8, buf + ZEP_LINK_HDR_SIZE, 10, 1), 10);
    sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].key, 4242u);
    EXPECT_EQ(lc::hdr_of(sent[1]).cmd, 43u);
    EXPECT_EQ(sent[1].bytes.size(), 50u);
}

TEST_F(SendPath, V2PathOnlyCarriesItsOwnCommandOverTheSecondChannel) {
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(link_send_v2(link_, "dev", ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 1, b, 8), -1); // no chan_conn
    zep_st(link_->chan_conn, fake_arq::add_conn(778));
    EXPECT_EQ(link_send_v2(link_, "dev", ZEP_LINK_CMD_DATA, 1, b, 8), -1);
    EXPECT_EQ(link_send_v2(link_, "dev-id", ZEP_LINK_CMD_DATA_P2PCHANNEL_V2, 1, b, 8), 8);
    EXPECT_EQ(link_send_conn_v2(link_, zep_ld(link_->conn), "x", ZEP_LINK_CMD_DATA, 1, b, 8, 1), -1);
    EXPECT_EQ(link_send_conn_v2(link_, zep_ld(link_->conn), "x", ZEP_LINK_CMD_DATA, 1, nullptr, 0, 1), 72);
    auto sent = fake_arq::sent();
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].bytes.size(), 80u);
    EXPECT_EQ(link_get_u32le(&sent[0].bytes[32]), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&sent[0].bytes[40])), "dev-id");
    EXPECT_EQ(sent[0].bytes[79], 8);
}

} // namespace
