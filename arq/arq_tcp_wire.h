// TCP wire format: every frame is a 5-byte header (type u8, payload length
// u32 big-endian) and its payload. Encoding and decoding go field by field.
#ifndef ARQ_ARQ_TCP_WIRE_H
#define ARQ_ARQ_TCP_WIRE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arq.h"

namespace arq {
namespace wire {

enum FrameType : uint8_t {
  kHello = 1,    // client -> server: magic "ARQT", version, 3 zero bytes, key u32
  kWelcome = 2,  // server -> client: magic "ARQT", version, 3 zero bytes
  kRefuse = 3,   // server -> client: reason u32, then the server closes
  kData = 4,     // one whole message, 1 to ARQ_MAX_MESSAGE bytes
  kPing = 5,     // empty; answered with kPong
  kPong = 6,     // empty
  kBye = 7,      // reason u32; the sender sends nothing more
};

constexpr size_t kHeaderLen = 5;
constexpr uint32_t kHelloLen = 12;
constexpr uint32_t kWelcomeLen = 8;
constexpr uint32_t kReasonLen = 4;
constexpr uint8_t kMagic[4] = {'A', 'R', 'Q', 'T'};

inline void put_u32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24);
  p[1] = (uint8_t)(v >> 16);
  p[2] = (uint8_t)(v >> 8);
  p[3] = (uint8_t)v;
}
inline uint32_t get_u32(const uint8_t *p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
inline void put_header(uint8_t *p, uint8_t type, uint32_t len) {
  p[0] = type;
  put_u32(p + 1, len);
}

// Whole frames into out (room for kHeaderLen + payload); result its length.
size_t build_hello(uint8_t *out, uint32_t key, uint8_t version);
size_t build_welcome(uint8_t *out, uint8_t version);
size_t build_reason(uint8_t *out, uint8_t type, uint32_t reason);  // kRefuse, kBye

// Payload checks; false for anything malformed.
bool parse_hello(const uint8_t *p, uint32_t len, uint32_t *key, uint8_t *version);
bool parse_welcome(const uint8_t *p, uint32_t len, uint8_t *version);
bool parse_reason(const uint8_t *p, uint32_t len, uint32_t *reason);
// Whether a header's length fits its type; unknown types never fit.
bool header_ok(uint8_t type, uint32_t len);

// Splits a byte stream into frames. A frame that lies wholly inside one fed
// chunk is handed over in place; a split one is gathered into a single
// buffer of its full length, which large payloads are read into directly.
class FrameReader {
 public:
  enum Result { kOk, kStopped, kBad, kNoMem };
  static constexpr uint32_t kDirectMin = 32 * 1024;

  FrameReader() = default;
  FrameReader(const FrameReader &) = delete;
  FrameReader &operator=(const FrameReader &) = delete;
  ~FrameReader() { std::free(body_); }

  // While set, any frame but HELLO is refused as soon as its header is in,
  // before anything is allocated for it: a peer not yet known gets no room.
  void hello_only(bool on) { hello_only_ = on; }

  // sink(type, payload, len) -> bool; false stops (the rest is not parsed).
  template <class Sink>
  Result feed(const uint8_t *buf, size_t n, Sink &&sink) {
    size_t i = 0;
    while (i < n) {
      if (!in_body_) {
        size_t take = kHeaderLen - hdr_have_ < n - i ? kHeaderLen - hdr_have_ : n - i;
        std::memcpy(hdr_ + hdr_have_, buf + i, take);
        hdr_have_ += (uint32_t)take;
        i += take;
        if (hdr_have_ < kHeaderLen) break;
        hdr_have_ = 0;
        type_ = hdr_[0];
        need_ = get_u32(hdr_ + 1);
        if (!header_ok(type_, need_) || (hello_only_ && type_ != kHello)) return kBad;
        in_body_ = true;
        have_ = 0;
        if (need_ == 0) {
          in_body_ = false;
          if (!sink(type_, hdr_, 0u)) return kStopped;
          continue;
        }
      }
      if (!body_) {
        if (n - i >= need_) {
          const uint8_t *p = buf + i;
          i += need_;
          in_body_ = false;
          if (!sink(type_, p, need_)) return kStopped;
          continue;
        }
        if (!(body_ = static_cast<uint8_t *>(std::malloc(need_)))) return kNoMem;
      }
      size_t take = need_ - have_ < n - i ? need_ - have_ : n - i;
      std::memcpy(body_ + have_, buf + i, take);
      have_ += (uint32_t)take;
      i += take;
      if (have_ == need_) {
        Result r = finish(sink);
        if (r != kOk) return r;
      }
    }
    return kOk;
  }

  // Where the rest of a large payload may be received directly; nullptr when
  // the next bytes should go through feed.
  uint8_t *direct_target(size_t *room, Result *err) {
    *err = kOk;
    if (!in_body_ || need_ - have_ < kDirectMin) return nullptr;
    if (!body_ && !(body_ = static_cast<uint8_t *>(std::malloc(need_)))) {
      *err = kNoMem;
      return nullptr;
    }
    *room = need_ - have_;
    return body_ + have_;
  }
  // n bytes were received at direct_target.
  template <class Sink>
  Result direct_done(size_t n, Sink &&sink) {
    have_ += (uint32_t)n;
    return have_ == need_ ? finish(sink) : kOk;
  }

 private:
  template <class Sink>
  Result finish(Sink &sink) {
    in_body_ = false;
    uint8_t *p = body_;
    body_ = nullptr;
    bool go = sink(type_, (const uint8_t *)p, need_);
    std::free(p);
    return go ? kOk : kStopped;
  }

  bool hello_only_ = false;
  uint8_t hdr_[kHeaderLen] = {};
  uint32_t hdr_have_ = 0;
  bool in_body_ = false;
  uint8_t type_ = 0;
  uint32_t need_ = 0;
  uint8_t *body_ = nullptr;
  uint32_t have_ = 0;
};

}  // namespace wire
}  // namespace arq

#endif  // ARQ_ARQ_TCP_WIRE_H
