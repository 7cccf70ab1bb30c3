#include "peerd/peerd_wire.h"

#include <algorithm>
#include <cstring>

namespace peerd {

namespace {

constexpr uint8_t kMagic[4] = {0xAB, 0xBC, 0xCD, 0xDE};
constexpr uint8_t kHoleMagic[4] = {0xFF, 0xFF, 0xFF, 0xFF};

const char *const kNames0to40[] = {
    "DEV_NONCE_REQ",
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
};

} // namespace

size_t header_size(uint32_t cmd) {
    switch (cmd) {
    case P2PCHANNEL:
    case P2PCHANNEL_RES:
    case P2PCHANNEL_DATA: return kChanHdr;
    case DATA_P2PCHANNEL_V2: return kV2Hdr;
    default: return kHdr;
    }
}

const char *cmd_name(uint32_t cmd) {
    if (cmd <= 40) return kNames0to40[cmd];
    switch (cmd) {
    case 42: return "TURN_REQ2";
    case 43: return "DATA_PRIOR";
    case 45: return "P2PCHANNEL";
    case 46: return "P2PCHANNEL_RES";
    case 47: return "P2PCHANNEL_CLOSE";
    case 48: return "P2PCHANNEL_DATA";
    case 302: return "DORMANCY_REQ";
    case 303: return "DORMANCY_RES";
    case 400: return "WAKEUP_LOGIN";
    case 401: return "WAKEUP_LOGIN_RES";
    case 500: return "DATA_P2PCHANNEL_V2";
    default: return "INVALIDCMD";
    }
}

bool is_data(uint32_t cmd) { return cmd == DATA || cmd == DATA_PRIOR || cmd == P2PCHANNEL_DATA; }

uint32_t get_u32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put_u32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

std::string get_text(const uint8_t *p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return std::string(reinterpret_cast<const char *>(p), n);
}

void put_text(uint8_t *p, size_t width, const std::string &s) {
    std::memset(p, 0, width);
    if (width == 0) return;
    std::memcpy(p, s.data(), std::min(s.size(), width - 1));
}

std::vector<uint8_t> encode(uint32_t cmd, uint32_t key, uint32_t sid, int32_t ecode, const void *payload, size_t n,
                            uint32_t dst_key, uint32_t src_key) {
    size_t hs = header_size(cmd);
    // Nothing of the 72-byte form is sent by the servers; it goes out as the
    // 40-byte form with a zero id.
    std::vector<uint8_t> m(hs + n, 0);
    std::memcpy(m.data(), kMagic, 4);
    put_u32(&m[4], cmd);
    m[8] = m[9] = m[10] = 0;
    m[11] = 1;
    put_u32(&m[12], key);
    put_u32(&m[16], sid);
    put_u32(&m[20], 0);
    put_u32(&m[24], uint32_t(ecode));
    put_u32(&m[28], uint32_t(n));
    if (hs >= kChanHdr) {
        put_u32(&m[32], dst_key);
        put_u32(&m[36], src_key);
    }
    if (n) std::memcpy(&m[hs], payload, n);
    return m;
}

const char *decode_text(Decode d) {
    switch (d) {
    case Decode::ok: return "ok";
    case Decode::short_header: return "short header";
    case Decode::bad_magic: return "bad magic";
    case Decode::bad_length: return "length mismatch";
    }
    return "?";
}

Decode decode(const uint8_t *data, size_t len, Message &out) {
    out = Message{};
    if (data == nullptr || len < kHdr) return Decode::short_header;
    bool hole = std::memcmp(data, kHoleMagic, 4) == 0;
    if (!hole && std::memcmp(data, kMagic, 4) != 0) return Decode::bad_magic;
    Header &h = out.h;
    h.hole_magic = hole;
    h.cmd = get_u32(data + 4);
    h.key = get_u32(data + 12);
    h.sid = get_u32(data + 16);
    h.ecode = int32_t(get_u32(data + 24));
    h.len = get_u32(data + 28);
    size_t hs = header_size(h.cmd);
    if (h.cmd == P2PCHANNEL_CLOSE) hs = kHdr;
    if (len < hs) return Decode::short_header;
    if (hs >= kChanHdr) {
        h.dst_key = get_u32(data + 32);
        h.src_key = get_u32(data + 36);
    }
    if (uint64_t(h.len) != uint64_t(len - hs)) return Decode::bad_length;
    out.payload = data + hs;
    out.payload_len = len - hs;
    return Decode::ok;
}

std::array<uint8_t, 8> session_res(uint32_t session) {
    std::array<uint8_t, 8> p{};
    put_u32(&p[4], session);
    return p;
}

std::array<uint8_t, 4> login_res(uint32_t session) {
    std::array<uint8_t, 4> p{};
    put_u32(&p[0], session);
    return p;
}

bool parse_login_req(const uint8_t *p, size_t n, LoginReq &out) {
    out = LoginReq{};
    if (p == nullptr || n < kLoginReq) return false;
    out.id = get_text(p + 32, 32);
    out.fw = get_text(p + 64, 32);
    out.libver = get_text(p + 96, 32);
    out.odm = get_text(p + 128, 16);
    out.max_ch = get_u32(p + 148);
    out.nat = int32_t(get_u32(p + 152));
    return true;
}

std::array<uint8_t, kLoginReq> login_req(const LoginReq &r) {
    std::array<uint8_t, kLoginReq> p{};
    put_text(&p[32], 32, r.id);
    put_text(&p[64], 32, r.fw);
    put_text(&p[96], 32, r.libver);
    put_text(&p[128], 16, r.odm);
    put_u32(&p[148], r.max_ch);
    put_u32(&p[152], uint32_t(r.nat));
    return p;
}

std::array<uint8_t, kPing> ping_payload(const std::string &uid) {
    std::array<uint8_t, kPing> p{};
    put_text(&p[0], 32, uid);
    return p;
}

std::array<uint8_t, kPong> pong_payload(uint32_t key) {
    std::array<uint8_t, kPong> p{};
    put_u32(&p[0], key);
    return p;
}

bool parse_uid_req(const uint8_t *p, size_t n, UidReq &out) {
    out = UidReq{};
    if (p == nullptr || n < 40) return false;
    out.uid = get_text(p, 32);
    out.w32 = get_u32(p + 32);
    out.w36 = get_u32(p + 36);
    if (n >= 64) {
        out.relay_ipv4 = get_u32(p + 40);
        out.relay_port = get_u32(p + 60);
    }
    return true;
}

std::vector<uint8_t> uid_req(const UidReq &r, bool with_relay) {
    std::vector<uint8_t> p(with_relay ? 64 : 40, 0);
    put_text(&p[0], 32, r.uid);
    put_u32(&p[32], r.w32);
    put_u32(&p[36], r.w36);
    if (with_relay) {
        put_u32(&p[40], r.relay_ipv4);
        put_u32(&p[60], r.relay_port);
    }
    return p;
}

bool parse_relay_record(const uint8_t *p, size_t n, RelayRecord &out) {
    out = RelayRecord{};
    if (p == nullptr || n < kRelayRecord) return false;
    out.sid = get_u32(p);
    out.uid = get_text(p + 4, 32);
    out.flag = get_u32(p + 36);
    out.ipv4 = get_u32(p + 40);
    out.port = uint16_t(p[60] | p[61] << 8);
    return true;
}

std::array<uint8_t, kRelayRecord> relay_record(const RelayRecord &r) {
    std::array<uint8_t, kRelayRecord> p{};
    put_u32(&p[0], r.sid);
    put_text(&p[4], 32, r.uid);
    put_u32(&p[36], r.flag);
    put_u32(&p[40], r.ipv4);
    put_u32(&p[60], r.port);
    return p;
}

bool parse_dev_login_turn(const uint8_t *p, size_t n, std::string &uid) {
    uid.clear();
    if (p == nullptr || n < kDevLoginTurn) return false;
    uid = get_text(p, 32);
    return true;
}

} // namespace peerd
