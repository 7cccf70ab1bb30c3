// TCP wire format: every frame is a 5-byte header (type u8, payload length
// u32 big-endian) and its payload. Encoding and decoding go field by field.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arq.h"

namespace arq {
namespace wire {

enum FrameType : uint8_t {
    kHello = 1,   // client -> server: magic "ARQT", version, 3 zero bytes, key u32
    kWelcome = 2, // server -> client: magic "ARQT", version, 3 zero bytes
    kRefuse = 3,  // server -> client: reason u32, then the server closes
    kData = 4,    // one whole message, 1 to ARQ_MAX_MESSAGE bytes
    kPing = 5,    // empty; answered with kPong
    kPong = 6,    // empty
    kBye = 7,     // reason u32; the sender sends nothing more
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
size_t build_reason(uint8_t *out, uint8_t type, uint32_t reason); // kRefuse, kBye

// Payload checks; false for anything malformed.
bool parse_hello(const uint8_t *p, uint32_t len, uint32_t *key, uint8_t *version);
bool parse_welcome(const uint8_t *p, uint32_t len, uint8_t *version);
bool parse_reason(const uint8_t *p, uint32_t len, uint32_t *reason);
// Whether a header's length fits its type; unknown types never fit.
bool header_ok(uint8_t type, uint32_t len);

// Bytes that partial frames hold across the connections of one transport.
// A peer declares a frame's length long before it has sent it; what is held
// is charged as it arrives, and a connection whose frame would take the
// total over the limit is ended instead.
struct RxBudget {
    explicit RxBudget(size_t lim) : limit(lim) {}
    const size_t limit;
    std::atomic<size_t> used{0};
    // Asked, when the budget is short, to free at least n bytes held by
    // others; true when it freed something.
    bool (*reclaim)(void *ctx, size_t n) = nullptr;
    void *ctx = nullptr;
    bool take(size_t n) {
        for (;;) {
            size_t u = used.load(std::memory_order_relaxed);
            if (n <= limit - u) {
                if (used.compare_exchange_weak(u, u + n, std::memory_order_relaxed)) return true;
                continue;
            }
            if (!reclaim || !reclaim(ctx, n - (limit - u))) return false;
        }
    }
    void give(size_t n) { used.fetch_sub(n, std::memory_order_relaxed); }
};

// Splits a byte stream into frames. A frame that lies wholly inside one fed
// chunk is handed over in place; a split one is gathered into a single
// buffer that grows with the bytes received (up to the frame's length), and
// large payloads are read into it directly.
class FrameReader {
  public:
    enum Result {
        kOk,
        kStopped,
        kBad,
        kNoMem
    };
    static constexpr uint32_t kDirectMin = 32 * 1024;
    // A gathering buffer starts this large and doubles as bytes come in.
    static constexpr size_t kFirstChunk = 64 * 1024;
    // So much of each connection's buffer is not charged to the budget: a
    // peer sending ordinary messages never waits on others' large ones.
    static constexpr size_t kUncharged = 64 * 1024;
    static_assert(kFirstChunk <= kUncharged, "a kept buffer is never charged");

    FrameReader() = default;
    FrameReader(const FrameReader &) = delete;
    FrameReader &operator=(const FrameReader &) = delete;
    ~FrameReader() { release(); }

    // While set, any frame but HELLO is refused as soon as its header is in,
    // before anything is allocated for it: a peer not yet known gets no room.
    void hello_only(bool on) { hello_only_ = on; }
    // Charges gathering buffers to b (none: no bound but the frame length).
    void set_budget(RxBudget *b) { budget_ = b; }
    // Frees the buffer of a frame under way and returns its charge.
    void release() {
        std::free(body_);
        body_ = nullptr;
        set_cap(0);
        budget_ = nullptr;
        std::free(spare_);
        spare_ = nullptr;
    }
    // Once a tick: lets the kept buffer go when no frame needed it since.
    void age() {
        if (!spare_used_) {
            std::free(spare_);
            spare_ = nullptr;
        }
        spare_used_ = false;
    }
    size_t held() const { return cap_; }

    // sink(type, payload, len) -> bool; false stops (the rest is not parsed).
    template <class Sink> Result feed(const uint8_t *buf, size_t n, Sink &&sink) {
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
            if (!body_ && n - i >= need_) {
                const uint8_t *p = buf + i;
                i += need_;
                in_body_ = false;
                if (!sink(type_, p, need_)) return kStopped;
                continue;
            }
            if (have_ == cap_ && !grow()) return kNoMem;
            size_t take = cap_ - have_ < n - i ? cap_ - have_ : n - i;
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
        if (have_ == cap_ && !grow()) {
            *err = kNoMem;
            return nullptr;
        }
        *room = cap_ - have_;
        return body_ + have_;
    }
    // n bytes were received at direct_target.
    template <class Sink> Result direct_done(size_t n, Sink &&sink) {
        have_ += (uint32_t)n;
        return have_ == need_ ? finish(sink) : kOk;
    }

  private:
    static size_t charged(size_t cap) { return cap > kUncharged ? cap - kUncharged : 0; }
    // Records a new capacity and settles the budget for it.
    bool set_cap(size_t cap) {
        size_t was = charged(cap_), now = charged(cap);
        if (budget_ && now > was && !budget_->take(now - was)) return false;
        if (budget_ && now < was) budget_->give(was - now);
        cap_ = cap;
        return true;
    }
    // Doubles the buffer (first kFirstChunk), never beyond the frame.
    bool grow() {
        size_t cap = cap_ ? 2 * cap_ : kFirstChunk;
        if (cap > need_) cap = need_;
        size_t old = cap_;
        if (!set_cap(cap)) return false;
        if (!body_ && spare_ && spare_alloc_ >= cap) {
            body_ = spare_;
            body_alloc_ = spare_alloc_;
            spare_ = nullptr;
            spare_used_ = true;
            return true;
        }
        auto *p = static_cast<uint8_t *>(std::realloc(body_, cap));
        if (!p) {
            set_cap(old);
            return false;
        }
        body_ = p;
        body_alloc_ = cap;
        return true;
    }
    template <class Sink> Result finish(Sink &sink) {
        in_body_ = false;
        uint8_t *p = body_;
        body_ = nullptr;
        bool go = sink(type_, (const uint8_t *)p, need_);
        // A buffer of a first step's size is kept for the next split frame:
        // the frames of a steady stream are split at nearly every read, and an
        // allocation per frame has the allocator hand pages back to the kernel
        // and fault them in again. It is never more than kUncharged.
        if (body_alloc_ <= kFirstChunk && (!spare_ || spare_alloc_ < body_alloc_)) {
            std::free(spare_);
            spare_ = p;
            spare_alloc_ = body_alloc_;
        } else {
            std::free(p);
        }
        set_cap(0);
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
    size_t cap_ = 0;        // bytes of body_ this frame may fill
    size_t body_alloc_ = 0; // bytes allocated at body_ (a kept buffer may hold more)
    RxBudget *budget_ = nullptr;
    uint8_t *spare_ = nullptr; // kept from a finished frame, at most kFirstChunk
    size_t spare_alloc_ = 0;
    bool spare_used_ = false;
};

} // namespace wire
} // namespace arq
