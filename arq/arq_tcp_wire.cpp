// TCP frame builders and payload checks.
#include "arq_tcp_wire.h"

namespace arq {
namespace wire {

size_t build_hello(uint8_t *out, uint32_t key, uint8_t version) {
    put_header(out, kHello, kHelloLen);
    std::memcpy(out + kHeaderLen, kMagic, 4);
    out[kHeaderLen + 4] = version;
    // The caller's buffer may be uninitialised, as in handshake, so these bytes are cleared
    // explicitly or stack contents would go out on the wire.
    out[kHeaderLen + 5] = out[kHeaderLen + 6] = out[kHeaderLen + 7] = 0;
    put_u32(out + kHeaderLen + 8, key);
    return kHeaderLen + kHelloLen;
}

size_t build_welcome(uint8_t *out, uint8_t version) {
    put_header(out, kWelcome, kWelcomeLen);
    std::memcpy(out + kHeaderLen, kMagic, 4);
    out[kHeaderLen + 4] = version;
    out[kHeaderLen + 5] = out[kHeaderLen + 6] = out[kHeaderLen + 7] = 0;
    return kHeaderLen + kWelcomeLen;
}

size_t build_reason(uint8_t *out, uint8_t type, uint32_t reason) {
    put_header(out, type, kReasonLen);
    put_u32(out + kHeaderLen, reason);
    return kHeaderLen + kReasonLen;
}

bool parse_hello(const uint8_t *p, uint32_t len, uint32_t *key, uint8_t *version) {
    // The length test comes first, so the magic compare and the key read, which ends at byte 11,
    // stay inside the 12-byte payload. On failure neither output is written.
    if (len != kHelloLen || std::memcmp(p, kMagic, 4) != 0) return false;
    *version = p[4];
    *key = get_u32(p + 8);
    return true;
}

bool parse_welcome(const uint8_t *p, uint32_t len, uint8_t *version) {
    // The version is only extracted; handshake compares it with kWireVersion.
    if (len != kWelcomeLen || std::memcmp(p, kMagic, 4) != 0) return false;
    *version = p[4];
    return true;
}

bool parse_reason(const uint8_t *p, uint32_t len, uint32_t *reason) {
    if (len != kReasonLen) return false;
    *reason = get_u32(p);
    return true;
}

// FrameReader::feed asks this before it buffers a payload, which bounds how far grow can go.
// handshake also relies on it: an accepted kWelcome (8) or kRefuse (4) fits its 8-byte body array.
bool header_ok(uint8_t type, uint32_t len) {
    switch (type) {
    case kHello: return len == kHelloLen;
    case kWelcome: return len == kWelcomeLen;
    case kRefuse:
    case kBye: return len == kReasonLen;
    case kData: return len >= 1 && len <= ARQ_MAX_MESSAGE;
    case kPing:
    case kPong: return len == 0;
    default: return false;
    }
}

} // namespace wire
} // namespace arq
