// Link header codec, command names and the send path.
#include "zep/link/zep_link_hdr.h"

#include <stdlib.h>
#include <stdint.h>
#include <string.h>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"

// ---- Field codec -------------------------------------------------------

uint32_t link_get_u32le(const void *p) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

void link_put_u32le(void *p, uint32_t v) {
    uint8_t *b = static_cast<uint8_t *>(p);
    b[0] = static_cast<uint8_t>(v);
    b[1] = static_cast<uint8_t>(v >> 8);
    b[2] = static_cast<uint8_t>(v >> 16);
    b[3] = static_cast<uint8_t>(v >> 24);
}

void link_hdr_init(zep_link_hdr_t *h, uint32_t cmd, uint32_t key, uint32_t sid, int32_t ecode, uint32_t len) {
    memset(h, 0, sizeof *h);
    h->magic = ZEP_LINK_MAGIC;
    h->cmd = cmd;
    h->one = 1;
    h->key = key;
    h->sid = sid;
    h->ecode = ecode;
    h->len = len;
}

void link_hdr_encode(const zep_link_hdr_t *h, uint8_t out[ZEP_LINK_HDR_SIZE]) {
    link_put_u32le(out + 0, h->magic);
    link_put_u32le(out + 4, h->cmd);
    out[8] = h->zero[0];
    out[9] = h->zero[1];
    out[10] = h->zero[2];
    out[11] = h->one;
    link_put_u32le(out + 12, h->key);
    link_put_u32le(out + 16, h->sid);
    link_put_u32le(out + 20, h->reserved);
    link_put_u32le(out + 24, static_cast<uint32_t>(h->ecode));
    link_put_u32le(out + 28, h->len);
}

void link_chan_hdr_encode(const zep_link_chan_hdr_t *h, uint8_t out[ZEP_LINK_CHAN_HDR_SIZE]) {
    link_hdr_encode(&h->hdr, out);
    link_put_u32le(out + 32, h->dst_key);
    link_put_u32le(out + 36, h->src_key);
}

void link_v2_hdr_encode(const zep_link_v2_hdr_t *h, uint8_t out[ZEP_LINK_V2_HDR_SIZE]) {
    link_hdr_encode(&h->hdr, out);
    link_put_u32le(out + 32, h->dst_key);
    link_put_u32le(out + 36, h->src_key);
    memcpy(out + 40, h->id, ZEP_LINK_V2_ID_SIZE);
}

int32_t link_hdr_decode(const void *data, int32_t len, zep_link_hdr_t *out) {
    if (!data || !out || len < ZEP_LINK_HDR_SIZE) return -1;
    const uint8_t *b = static_cast<const uint8_t *>(data);
    out->magic = link_get_u32le(b + 0);
    out->cmd = link_get_u32le(b + 4);
    out->zero[0] = b[8];
    out->zero[1] = b[9];
    out->zero[2] = b[10];
    out->one = b[11];
    out->key = link_get_u32le(b + 12);
    out->sid = link_get_u32le(b + 16);
    out->reserved = link_get_u32le(b + 20);
    out->ecode = static_cast<int32_t>(link_get_u32le(b + 24));
    out->len = link_get_u32le(b + 28);
    out->msg = b;
    out->msg_len = len;
    return 0;
}

bool link_hdr_magic_ok(const zep_link_hdr_t *h) {
    return h && (h->magic == ZEP_LINK_MAGIC || h->magic == ZEP_LINK_MAGIC_HOLE);
}

const uint8_t *link_msg_bytes(const zep_link_hdr_t *h, uint32_t offset, uint32_t n) {
    if (!h || !h->msg || h->msg_len < 0) return nullptr;
    uint64_t end = static_cast<uint64_t>(offset) + n;
    if (end > static_cast<uint64_t>(h->msg_len)) return nullptr;
    return h->msg + offset;
}

bool link_msg_u32(const zep_link_hdr_t *h, uint32_t offset, uint32_t *out) {
    const uint8_t *p = link_msg_bytes(h, offset, 4);
    if (!p || !out) return false;
    *out = link_get_u32le(p);
    return true;
}

// ---- Names -------------------------------------------------------------

namespace {

// clang-format off: one table, as the numbering runs
const char *const k_names_0_48[] = {"DEV_NONCE_REQ",
                                    "DEV_NONCE_RES",
                                    "DEV_SESSION_REQ",
                                    "DEV_SESSION_RES",
                                    "DEV_LOGIN_REQ",
                                    "DEV_LOGIN_RES",
                                    "HOLE_REQ",
                                    "HOLE_S2D",
                                    "HOLE_D2S",
                                    "HOLE_S2D2",
                                    "HOLE_S2A",
                                    "HOLE_PUNCH",
                                    "TURN_REQ",
                                    "TURN_M2S",
                                    "TURN_S2D",
                                    "TURN_D2S",
                                    "TURN_S2A",
                                    "PING",
                                    "PONG",
                                    "DATA",
                                    "OPEN_REQ",
                                    "OPEN_RES",
                                    "CLOSE_REQ",
                                    "CLOSE_RES",
                                    "TURNTOPROXY_REG",
                                    "TURNTOPROXY_RES",
                                    "TURN_DEVICE_CONN_REG",
                                    "TURN_DEVICE_CONN_RES",
                                    "TURN_DEVICE_DISCONN_REG",
                                    "TURN_DEVICE_DISCONN_RES",
                                    "TURN_CLIENT_CONN_REG",
                                    "TURN_CLIENT_CONN_RES",
                                    "TURN_CLIENT_DISCONN_REG",
                                    "TURN_CLIENT_DISCONN_RES",
                                    "DEVICE_LOGINTURN_REQ",
                                    "DEVICE_LOGINTURN_RES",
                                    "CLIENT_LOGINTURN_REQ",
                                    "CLIENT_LOGINTURN_RES",
                                    "TURN_CLOSE",
                                    "ECHO_REQ",
                                    "ECHO_RES",
                                    nullptr /* 41 */,
                                    "TURN_REQ2",
                                    "DATA_PRIOR",
                                    nullptr /* 44 */,
                                    "P2PCHANNEL",
                                    "P2PCHANNEL_RES",
                                    "P2PCHANNEL_CLOSE",
                                    "P2PCHANNEL_DATA"};
// clang-format on

const char *name_of(uint32_t cmd) {
    if (cmd < sizeof k_names_0_48 / sizeof k_names_0_48[0]) return k_names_0_48[cmd];
    switch (cmd) {
    case ZEP_LINK_CMD_DORMANCY_REQ: return "DORMANCY_REQ";
    case ZEP_LINK_CMD_DORMANCY_RES: return "DORMANCY_RES";
    case ZEP_LINK_CMD_WAKEUP_LOGIN: return "WAKEUP_LOGIN";
    case ZEP_LINK_CMD_WAKEUP_LOGIN_RES: return "WAKEUP_LOGIN_RES";
    case ZEP_LINK_CMD_DATA_P2PCHANNEL_V2: return "DATA_P2PCHANNEL_V2";
    default: return nullptr;
    }
}

} // namespace

const char *link_cmd_name(uint32_t cmd) {
    const char *n = name_of(cmd);
    if (n) return n;
    ZLOG_ERROR("invalid_cmd&cmd=%d", static_cast<int32_t>(cmd));
    return "INVALIDCMD";
}

bool link_cmd_defined(uint32_t cmd) { return name_of(cmd) != nullptr; }

// ---- Send path ---------------------------------------------------------

void link_log_send(zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *hdr, int32_t total_len) {
    (void)link;
    if (!hdr) return;
    if (hdr->cmd == ZEP_LINK_CMD_PING || hdr->cmd == ZEP_LINK_CMD_PONG || hdr->cmd == ZEP_LINK_CMD_DATA) return;
    ZLOG_DEBUG("sid:%d cmd:%s key:%u len:%d", static_cast<int32_t>(hdr->sid), link_cmd_name(hdr->cmd),
               link_arq_get_key(conn), total_len);
}

namespace {

// Result of a send as the callers see it: payload bytes when the transport
// took more than the header, else the transport's own result.
int32_t payload_result(int32_t sent, int32_t hdr_size) { return sent > hdr_size ? sent - hdr_size : sent; }

// One message with a header of hdr_size bytes (already encoded in `hdr`) and
// an optional payload; in_place writes the header in front of the payload.
int32_t send_message(zep_larq_conn_t *conn, const uint8_t *hdr, int32_t hdr_size, void *payload, int32_t len,
                     uint32_t prior, bool in_place) {
    if (payload && len >= 1) {
        if (in_place) {
            uint8_t *front = static_cast<uint8_t *>(payload) - hdr_size;
            memcpy(front, hdr, static_cast<size_t>(hdr_size));
            uint32_t total = static_cast<uint32_t>(len) + static_cast<uint32_t>(hdr_size);
            int32_t sent = link_arq_send(conn, front, total, prior);
            if (sent >= 0 && static_cast<uint32_t>(sent) < total)
                ZLOG_DEBUG("prior:%d len:%d sent:%zu", static_cast<int32_t>(prior), len, static_cast<size_t>(sent));
            return sent;
        }
        size_t total = static_cast<size_t>(len) + static_cast<size_t>(hdr_size);
        uint8_t *buf = static_cast<uint8_t *>(malloc(total));
        if (!buf) return -1;
        memcpy(buf, hdr, static_cast<size_t>(hdr_size));
        memcpy(buf + hdr_size, payload, static_cast<size_t>(len));
        int32_t sent = link_arq_send(conn, buf, static_cast<uint32_t>(total), prior);
        free(buf);
        return sent;
    }
    if (len == 0) return link_arq_send(conn, hdr, static_cast<uint32_t>(hdr_size), prior);
    return -1; // NULL payload with a length, or a negative length
}

// A payload length that leaves room for the longest header in an i32
// message length; anything else is refused before a header is made.
bool len_ok(int32_t len) { return len >= 0 && len <= INT32_MAX - ZEP_LINK_V2_HDR_SIZE; }

void fill_hdr(zep_link_hdr_t *h, zep_link_t *link, uint32_t cmd, uint32_t key, int32_t len) {
    link_hdr_init(h, cmd, key, zep_ld(link->sid), zep_ld(link->ecode), static_cast<uint32_t>(len));
}

} // namespace

int32_t link_send_conn(zep_link_t *link, zep_larq_conn_t *conn, uint32_t cmd, uint32_t key, void *payload, int32_t len,
                       uint32_t prior) {
    if (!link || !conn) {
        ZLOG_ERROR("invalid args, nil link/conn cmd:%s", link_cmd_name(cmd));
        return -1;
    }
    if (!len_ok(len)) return -1;
    zep_link_hdr_t h;
    fill_hdr(&h, link, cmd, key, len);
    uint8_t wire[ZEP_LINK_HDR_SIZE];
    link_hdr_encode(&h, wire);
    bool in_place = cmd == ZEP_LINK_CMD_DATA || cmd == ZEP_LINK_CMD_DATA_PRIOR;
    int32_t sent = send_message(conn, wire, ZEP_LINK_HDR_SIZE, payload, len, prior, in_place);
    link_log_send(link, conn, &h, len + ZEP_LINK_HDR_SIZE);
    return payload_result(sent, ZEP_LINK_HDR_SIZE);
}

int32_t link_send(zep_link_t *link, uint32_t cmd, uint32_t key, void *payload, int32_t len, uint32_t prior) {
    if (!link) return -1;
    LinkConnUse use(link);
    if (cmd == ZEP_LINK_CMD_PING) {
        zep_larq_conn_t *chan = zep_ld(link->chan_conn);
        if (chan && zep_ld(link->chan_state) == ZEP_CHAN_UP) {
            ZLOG_INFO("[RTTHREAD] %s[%d] link[%p] cmd[%d] len[%d]", "link_send", __LINE__, static_cast<void *>(link),
                      static_cast<int32_t>(cmd), len);
            (void)link_send_conn(link, chan, cmd, key, payload, len, prior);
        }
    }
    return link_send_conn(link, zep_ld(link->conn), cmd, key, payload, len, prior);
}

int32_t link_send_conn_ext(zep_link_t *link, zep_larq_conn_t *conn, uint32_t cmd, uint32_t key, void *payload,
                           int32_t len, uint32_t prior) {
    if (!link || !conn) {
        ZLOG_ERROR("invalid args, nil link/conn cmd:%s", link_cmd_name(cmd));
        return -1;
    }
    if (!len_ok(len)) return -1;
    zep_link_chan_hdr_t h;
    fill_hdr(&h.hdr, link, cmd, key, len);
    h.dst_key = zep_ld(link->dst_key);
    h.src_key = zep_ld(link->src_key);
    uint8_t wire[ZEP_LINK_CHAN_HDR_SIZE];
    link_chan_hdr_encode(&h, wire);
    // Always a copy: the caller reserved 32 bytes, not 40.
    int32_t sent = send_message(conn, wire, ZEP_LINK_CHAN_HDR_SIZE, payload, len, prior, false);
    link_log_send(link, conn, &h.hdr, len + ZEP_LINK_CHAN_HDR_SIZE);
    return payload_result(sent, ZEP_LINK_CHAN_HDR_SIZE);
}

int32_t link_send_prior(zep_link_t *link, uint32_t cmd, uint32_t key, void *payload, int32_t len, uint32_t prior) {
    if (!link) return -1;
    LinkConnUse use(link);
    zep_larq_conn_t *chan = zep_ld(link->chan_conn);
    if (cmd == ZEP_LINK_CMD_DATA_PRIOR && chan && zep_ld(link->chan_state) == ZEP_CHAN_UP)
        return link_send_conn_ext(link, chan, ZEP_LINK_CMD_P2PCHANNEL_DATA, key, payload, len, prior);
    return link_send_conn_ext(link, zep_ld(link->conn), cmd, key, payload, len, prior);
}

int32_t link_send_conn_v2(zep_link_t *link, zep_larq_conn_t *conn, const char *id, uint32_t cmd, uint32_t key,
                          void *payload, int32_t len, uint32_t prior) {
    if (!link || !conn) {
        ZLOG_ERROR("invalid args, nil link/conn cmd:%s", link_cmd_name(cmd));
        return -1;
    }
    if (!len_ok(len)) return -1;
    if (len != 0 && cmd != ZEP_LINK_CMD_DATA_P2PCHANNEL_V2) return -1;
    zep_link_v2_hdr_t h;
    fill_hdr(&h.hdr, link, cmd, key, len);
    h.dst_key = 0;
    h.src_key = zep_ld(link->src_key);
    memset(h.id, 0, sizeof h.id);
    if (id) memcpy(h.id, id, strnlen(id, sizeof h.id)); // at most 32 bytes, no terminator needed
    uint8_t wire[ZEP_LINK_V2_HDR_SIZE];
    link_v2_hdr_encode(&h, wire);
    int32_t sent = send_message(conn, wire, ZEP_LINK_V2_HDR_SIZE, payload, len, prior, false);
    link_log_send(link, conn, &h.hdr, len + ZEP_LINK_V2_HDR_SIZE);
    return payload_result(sent, ZEP_LINK_V2_HDR_SIZE);
}

int32_t link_send_v2(zep_link_t *link, const char *id, uint32_t cmd, uint32_t key, void *payload, int32_t len) {
    if (!link || cmd != ZEP_LINK_CMD_DATA_P2PCHANNEL_V2) return -1;
    LinkConnUse use(link);
    zep_larq_conn_t *chan = zep_ld(link->chan_conn);
    if (!chan) return -1;
    return link_send_conn_v2(link, chan, id, cmd, key, payload, len, 1);
}
