// The link message format: a 32-byte header (with 40- and 72-byte variants
// for the second channel) in front of every payload, the command codes and
// their names, and the send functions that put header and payload on a
// transport connection as one message.
//
// On the wire every multi-byte field is little-endian. The header is encoded
// and decoded field by field; the structs below are the decoded form and are
// never laid over a buffer. A decoded received header also remembers the
// whole message (msg, msg_len) so that handlers can read their payload words
// through the bounds-checked readers at the end of this file.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zep/link/zep_core.h"

#define ZEP_LINK_HDR_SIZE 32
#define ZEP_LINK_CHAN_HDR_SIZE 40
#define ZEP_LINK_V2_HDR_SIZE 72
#define ZEP_LINK_V2_ID_SIZE 32

// First four bytes of every header, as the u32 read little-endian from them.
#define ZEP_LINK_MAGIC 0xDECDBCABu      // AB BC CD DE
#define ZEP_LINK_MAGIC_HOLE 0xFFFFFFFFu // FF FF FF FF, accepted on receipt

enum zep_link_cmd_e : uint32_t {
    ZEP_LINK_CMD_DEV_NONCE_REQ = 0,
    ZEP_LINK_CMD_DEV_NONCE_RES = 1,
    ZEP_LINK_CMD_DEV_SESSION_REQ = 2,
    ZEP_LINK_CMD_DEV_SESSION_RES = 3,
    ZEP_LINK_CMD_DEV_LOGIN_REQ = 4,
    ZEP_LINK_CMD_DEV_LOGIN_RES = 5,
    ZEP_LINK_CMD_HOLE_REQ = 6,
    ZEP_LINK_CMD_HOLE_S2D = 7,
    ZEP_LINK_CMD_HOLE_D2S = 8,
    ZEP_LINK_CMD_HOLE_S2D2 = 9,
    ZEP_LINK_CMD_HOLE_S2A = 10,
    ZEP_LINK_CMD_HOLE_PUNCH = 11,
    ZEP_LINK_CMD_TURN_REQ = 12,
    ZEP_LINK_CMD_TURN_M2S = 13,
    ZEP_LINK_CMD_TURN_S2D = 14,
    ZEP_LINK_CMD_TURN_D2S = 15,
    ZEP_LINK_CMD_TURN_S2A = 16,
    ZEP_LINK_CMD_PING = 17,
    ZEP_LINK_CMD_PONG = 18,
    ZEP_LINK_CMD_DATA = 19,
    ZEP_LINK_CMD_OPEN_REQ = 20,
    ZEP_LINK_CMD_OPEN_RES = 21,
    ZEP_LINK_CMD_CLOSE_REQ = 22,
    ZEP_LINK_CMD_CLOSE_RES = 23,
    ZEP_LINK_CMD_TURNTOPROXY_REG = 24,
    ZEP_LINK_CMD_TURNTOPROXY_RES = 25,
    ZEP_LINK_CMD_TURN_DEVICE_CONN_REG = 26,
    ZEP_LINK_CMD_TURN_DEVICE_CONN_RES = 27,
    ZEP_LINK_CMD_TURN_DEVICE_DISCONN_REG = 28,
    ZEP_LINK_CMD_TURN_DEVICE_DISCONN_RES = 29,
    ZEP_LINK_CMD_TURN_CLIENT_CONN_REG = 30,
    ZEP_LINK_CMD_TURN_CLIENT_CONN_RES = 31,
    ZEP_LINK_CMD_TURN_CLIENT_DISCONN_REG = 32,
    ZEP_LINK_CMD_TURN_CLIENT_DISCONN_RES = 33,
    ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ = 34,
    ZEP_LINK_CMD_DEVICE_LOGINTURN_RES = 35,
    ZEP_LINK_CMD_CLIENT_LOGINTURN_REQ = 36,
    ZEP_LINK_CMD_CLIENT_LOGINTURN_RES = 37,
    ZEP_LINK_CMD_TURN_CLOSE = 38,
    ZEP_LINK_CMD_ECHO_REQ = 39,
    ZEP_LINK_CMD_ECHO_RES = 40,
    ZEP_LINK_CMD_TURN_REQ2 = 42,
    ZEP_LINK_CMD_DATA_PRIOR = 43,
    ZEP_LINK_CMD_P2PCHANNEL = 45,
    ZEP_LINK_CMD_P2PCHANNEL_RES = 46,
    ZEP_LINK_CMD_CLOSE_P2PCHANNEL = 47, // named "P2PCHANNEL_CLOSE"
    ZEP_LINK_CMD_P2PCHANNEL_DATA = 48,
    ZEP_LINK_CMD_DORMANCY_REQ = 302,
    ZEP_LINK_CMD_DORMANCY_RES = 303,
    ZEP_LINK_CMD_WAKEUP_LOGIN = 400,
    ZEP_LINK_CMD_WAKEUP_LOGIN_RES = 401,
    ZEP_LINK_CMD_DATA_P2PCHANNEL_V2 = 500,
};

// The 32-byte header, decoded. Byte offsets on the wire: magic 0, cmd 4,
// zero 8..10, one 11, key 12, sid 16, reserved 20, ecode 24, len 28.
typedef struct zep_link_hdr_s {
    uint32_t magic;
    uint32_t cmd;
    uint8_t zero[3];
    uint8_t one;
    uint32_t key;
    uint32_t sid;
    uint32_t reserved;
    int32_t ecode;
    uint32_t len; // payload length as the sender wrote it
    // Received messages only: the whole message as the transport delivered
    // it (header included) and its length. NULL/0 on a header being sent.
    const uint8_t *msg;
    int32_t msg_len;
} zep_link_hdr_t;

// The 40-byte variant: offsets 32 dst_key, 36 src_key.
typedef struct zep_link_chan_hdr_s {
    zep_link_hdr_t hdr;
    uint32_t dst_key;
    uint32_t src_key;
} zep_link_chan_hdr_t;

// The 72-byte variant: offsets 32 dst_key (0), 36 src_key, 40 id (32 bytes).
typedef struct zep_link_v2_hdr_s {
    zep_link_hdr_t hdr;
    uint32_t dst_key;
    uint32_t src_key;
    char id[ZEP_LINK_V2_ID_SIZE];
} zep_link_v2_hdr_t;

// ---- Field codec -------------------------------------------------------
uint32_t link_get_u32le(const void *p);
void link_put_u32le(void *p, uint32_t v);

// Fills the sender's header: magic, cmd, zero bytes, one, key, sid, 0, ecode, len.
void link_hdr_init(zep_link_hdr_t *h, uint32_t cmd, uint32_t key, uint32_t sid, int32_t ecode, uint32_t len);
void link_hdr_encode(const zep_link_hdr_t *h, uint8_t out[ZEP_LINK_HDR_SIZE]);
void link_chan_hdr_encode(const zep_link_chan_hdr_t *h, uint8_t out[ZEP_LINK_CHAN_HDR_SIZE]);
void link_v2_hdr_encode(const zep_link_v2_hdr_t *h, uint8_t out[ZEP_LINK_V2_HDR_SIZE]);
// Decodes the first 32 bytes of a received message and remembers the
// message in msg/msg_len. -1 (out untouched) when data or out is NULL or
// len is below 32; else 0. The magic is not judged here.
int32_t link_hdr_decode(const void *data, int32_t len, zep_link_hdr_t *out);
bool link_hdr_magic_ok(const zep_link_hdr_t *h);

// Bounds-checked readers of a received message (offsets from its first byte).
// false / NULL when the message does not hold the bytes asked for.
bool link_msg_u32(const zep_link_hdr_t *h, uint32_t offset, uint32_t *out);
const uint8_t *link_msg_bytes(const zep_link_hdr_t *h, uint32_t offset, uint32_t n);

// ---- Names -------------------------------------------------------------
// The command's name; undefined codes log ERROR "invalid_cmd&cmd=%d" and
// give "INVALIDCMD".
const char *link_cmd_name(uint32_t cmd);
// The same without the log line, for callers that only test a code.
bool link_cmd_defined(uint32_t cmd);

// ---- Send path ---------------------------------------------------------
// DATA and DATA_PRIOR with a payload are sent in place: the header goes into
// the 32 bytes in front of payload, which the caller keeps writable. Every
// other command is copied with its header into one heap buffer.
// Results: payload bytes sent when the transport took more than the header,
// else the transport's result (32 for a header-only message); -1 when
// nothing could be sent.
int32_t link_send_conn(zep_link_t *link, zep_larq_conn_t *conn, uint32_t cmd, uint32_t key, void *payload, int32_t len,
                       uint32_t prior);
int32_t link_send(zep_link_t *link, uint32_t cmd, uint32_t key, void *payload, int32_t len, uint32_t prior);
int32_t link_send_conn_ext(zep_link_t *link, zep_larq_conn_t *conn, uint32_t cmd, uint32_t key, void *payload,
                           int32_t len, uint32_t prior);
int32_t link_send_prior(zep_link_t *link, uint32_t cmd, uint32_t key, void *payload, int32_t len, uint32_t prior);
int32_t link_send_v2(zep_link_t *link, const char *id, uint32_t cmd, uint32_t key, void *payload, int32_t len);
int32_t link_send_conn_v2(zep_link_t *link, zep_larq_conn_t *conn, const char *id, uint32_t cmd, uint32_t key,
                          void *payload, int32_t len, uint32_t prior);
void link_log_send(zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *hdr, int32_t total_len);
