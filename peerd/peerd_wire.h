// Link messages as zep-peerd reads and writes them: the header in its 32-
// and 40-byte forms and the payloads of the device handshake, keepalive,
// second-channel and relay messages. Written field by field, little-endian,
// and kept apart from the library's own codec so that a fault in one is not
// mirrored in the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace peerd {

enum Cmd : uint32_t {
    DEV_NONCE_REQ = 0,
    DEV_NONCE_RES = 1,
    DEV_SESSION_REQ = 2,
    DEV_SESSION_RES = 3,
    DEV_LOGIN_REQ = 4,
    DEV_LOGIN_RES = 5,
    TURN_REQ = 12,
    TURN_S2D = 14,
    TURN_D2S = 15,
    TURN_S2A = 16,
    PING = 17,
    PONG = 18,
    DATA = 19,
    OPEN_REQ = 20,
    OPEN_RES = 21,
    CLOSE_REQ = 22,
    CLOSE_RES = 23,
    DEVICE_LOGINTURN_REQ = 34,
    DEVICE_LOGINTURN_RES = 35,
    CLIENT_LOGINTURN_REQ = 36,
    CLIENT_LOGINTURN_RES = 37,
    TURN_CLOSE = 38,
    TURN_REQ2 = 42,
    DATA_PRIOR = 43,
    P2PCHANNEL = 45,
    P2PCHANNEL_RES = 46,
    P2PCHANNEL_CLOSE = 47,
    P2PCHANNEL_DATA = 48,
    DORMANCY_REQ = 302,
    DORMANCY_RES = 303,
    WAKEUP_LOGIN = 400,
    WAKEUP_LOGIN_RES = 401,
    DATA_P2PCHANNEL_V2 = 500,
};

constexpr size_t kHdr = 32;
constexpr size_t kChanHdr = 40;
constexpr size_t kV2Hdr = 72;

// Header size that a command travels with.
size_t header_size(uint32_t cmd);
// The command's name as the link protocol spells it; "INVALIDCMD" otherwise.
const char *cmd_name(uint32_t cmd);
// Application data (DATA, DATA_PRIOR, P2PCHANNEL_DATA): counted, not logged
// one by one.
bool is_data(uint32_t cmd);

struct Header {
    uint32_t cmd = 0;
    uint32_t key = 0;
    uint32_t sid = 0;
    int32_t ecode = 0;
    uint32_t len = 0;     // payload length, header excluded
    uint32_t dst_key = 0; // 40-byte form only
    uint32_t src_key = 0; // 40-byte form only
    bool hole_magic = false;
};

// One whole message: the header (its size chosen by cmd) and the payload.
std::vector<uint8_t> encode(uint32_t cmd, uint32_t key, uint32_t sid, int32_t ecode, const void *payload, size_t n,
                            uint32_t dst_key = 0, uint32_t src_key = 0);

enum class Decode {
    ok,
    short_header,
    bad_magic,
    bad_length
};
const char *decode_text(Decode d);

// Reads the header of a received message. The payload is what follows the
// header of the command's size; its length must be what the header says.
struct Message {
    Header h;
    const uint8_t *payload = nullptr;
    size_t payload_len = 0;
};
Decode decode(const uint8_t *data, size_t len, Message &out);

// ---- little-endian fields -------------------------------------------------
uint32_t get_u32(const uint8_t *p);
void put_u32(uint8_t *p, uint32_t v);
// A text of at most width bytes, ending at the first NUL inside them.
std::string get_text(const uint8_t *p, size_t width);
// Writes at most width - 1 bytes of s and zero-fills the rest of the field.
void put_text(uint8_t *p, size_t width, const std::string &s);

// ---- payloads ---------------------------------------------------------------
// DEV_NONCE_RES and DEV_SESSION_REQ: two 32-byte halves.
constexpr size_t kNonce = 64;
// DEV_SESSION_RES: u32 0, u32 session.
std::array<uint8_t, 8> session_res(uint32_t session);
// DEV_LOGIN_RES and WAKEUP_LOGIN_RES: u32 session.
std::array<uint8_t, 4> login_res(uint32_t session);

constexpr size_t kLoginReq = 156;
struct LoginReq {
    std::string id;      // 32 at 32
    std::string fw;      // 32 at 64
    std::string libver;  // 32 at 96
    std::string odm;     // 16 at 128
    uint32_t max_ch = 0; // at 148
    int32_t nat = 0;     // at 152
};
// DEV_LOGIN_REQ and WAKEUP_LOGIN (the latter leaves fw, odm, max_ch, nat zero).
bool parse_login_req(const uint8_t *p, size_t n, LoginReq &out);
std::array<uint8_t, kLoginReq> login_req(const LoginReq &r);

// PING: uid text [32], 64 zero bytes. PONG: u32 key, 64 zero bytes.
constexpr size_t kPing = 96;
constexpr size_t kPong = 68;
std::array<uint8_t, kPing> ping_payload(const std::string &uid);
std::array<uint8_t, kPong> pong_payload(uint32_t key);

// TURN_REQ (40 bytes), TURN_REQ2 (64 bytes), P2PCHANNEL (40 bytes): uid text
// [32], u32 at 32, u32 at 36; TURN_REQ2 adds the relay IPv4 (u32 at 40) and
// port (u32 at 60).
struct UidReq {
    std::string uid;
    uint32_t w32 = 0;
    uint32_t w36 = 0;
    uint32_t relay_ipv4 = 0;
    uint32_t relay_port = 0;
};
bool parse_uid_req(const uint8_t *p, size_t n, UidReq &out); // at least 40 bytes
std::vector<uint8_t> uid_req(const UidReq &r, bool with_relay);

// TURN_S2D, TURN_S2A, TURN_D2S: the 64-byte relay record.
constexpr size_t kRelayRecord = 64;
struct RelayRecord {
    uint32_t sid = 0;
    std::string uid;
    uint32_t flag = 0;
    uint32_t ipv4 = 0; // host-order value
    uint16_t port = 0;
};
bool parse_relay_record(const uint8_t *p, size_t n, RelayRecord &out);
std::array<uint8_t, kRelayRecord> relay_record(const RelayRecord &r);

// DEVICE_LOGINTURN_REQ: uid text [32], 8 zero bytes.
constexpr size_t kDevLoginTurn = 40;
bool parse_dev_login_turn(const uint8_t *p, size_t n, std::string &uid);

} // namespace peerd
