// Buffers the TCP transport keeps between frames: the send path's cache of
// written frames' blocks (what it hands back, what it keeps, that an idle
// connection gives its memory back) and the frame reader's kept buffer
// (frames of any size after any other, cut anywhere, still come out whole);
// and when the UDP transport takes a stream as fast enough to pause for a
// batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "arq/arq_tcp_impl.h"
#include "arq/arq_udp.h"

namespace {

using arq::BlockCache;
using arq::wire::FrameReader;

uint8_t byte_of(size_t frame, size_t i) { return (uint8_t)(frame * 131 + i * 7 + (i >> 9)); }

// A frame the socket took in part is queued as what is left of it: cut
// inside the header, at its end, inside the payload or one byte short (or
// not at all, when it took none).
TEST(FrameRest, WhatIsLeftOfAFrameCutAnywhere) {
    const uint32_t len = 1000;
    uint8_t hdr[arq::wire::kHeaderLen];
    arq::wire::put_header(hdr, arq::wire::kData, len);
    std::vector<uint8_t> payload(len), whole(hdr, hdr + sizeof hdr);
    for (uint32_t i = 0; i < len; ++i) payload[i] = byte_of(3, i);
    whole.insert(whole.end(), payload.begin(), payload.end());
    for (size_t done : {0u, 1u, 4u, 5u, 6u, 500u, 1004u}) {
        SCOPED_TRACE(done);
        std::vector<uint8_t> out(whole.size() + 16, 0xEE);
        size_t n = arq::copy_frame_rest(out.data(), hdr, payload.data(), len, done);
        ASSERT_EQ(n, whole.size() - done);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + (ptrdiff_t)n, whole.begin() + (ptrdiff_t)done));
        EXPECT_EQ(out[n], 0xEE) << "wrote past what was left";
    }
    // A frame without payload (PING, PONG) has no payload buffer to read.
    uint8_t ping[arq::wire::kHeaderLen], out[8] = {};
    arq::wire::put_header(ping, arq::wire::kPing, 0);
    EXPECT_EQ(arq::copy_frame_rest(out, ping, nullptr, 0, 0), arq::wire::kHeaderLen);
    EXPECT_EQ(std::memcmp(out, ping, sizeof ping), 0);
    EXPECT_EQ(arq::copy_frame_rest(out, ping, nullptr, 0, 2), arq::wire::kHeaderLen - 2);
    EXPECT_EQ(std::memcmp(out, ping + 2, arq::wire::kHeaderLen - 2), 0);
}

TEST(FrameReaderKeptBuffer, FramesOfMixedSizesCutAnywhereComeOutWhole) {
    // Small after large and large after small, around the kept buffer's size
    // and the direct-read threshold.
    const std::vector<uint32_t> sizes = {70000, 60000, 100, 16384, 65536, 5, 40000, 200000, 300, 65537, 1, 32768};
    std::vector<uint8_t> stream;
    for (size_t f = 0; f < sizes.size(); ++f) {
        uint8_t h[arq::wire::kHeaderLen];
        arq::wire::put_header(h, arq::wire::kData, sizes[f]);
        stream.insert(stream.end(), h, h + sizeof h);
        for (uint32_t i = 0; i < sizes[f]; ++i) stream.push_back(byte_of(f, i));
    }
    for (size_t chunk : {1u, 7u, 1000u, 16384u, 70001u, 300000u}) {
        SCOPED_TRACE(chunk);
        FrameReader rx;
        size_t got = 0;
        bool same = true;
        auto sink = [&](uint8_t type, const uint8_t *p, uint32_t len) {
            if (type != arq::wire::kData || got >= sizes.size() || len != sizes[got]) {
                same = false;
            } else {
                for (uint32_t i = 0; i < len && same; ++i) same = p[i] == byte_of(got, i);
            }
            ++got;
            return true;
        };
        size_t off = 0;
        std::vector<uint8_t> piece;
        for (int round = 0; off < stream.size(); ++round) {
            if (round % 5 == 4) rx.age(); // a tick may pass between any two reads
            size_t room = 0;
            FrameReader::Result err;
            size_t n = std::min(chunk, stream.size() - off);
            if (uint8_t *dst = rx.direct_target(&room, &err)) {
                n = std::min(n, room);
                std::memcpy(dst, stream.data() + off, n);
                off += n;
                ASSERT_EQ(rx.direct_done(n, sink), FrameReader::kOk);
                continue;
            }
            ASSERT_EQ(err, FrameReader::kOk);
            piece.assign(stream.begin() + (long)off, stream.begin() + (long)(off + n)); // exact size: overreads show
            off += n;
            ASSERT_EQ(rx.feed(piece.data(), piece.size(), sink), FrameReader::kOk);
        }
        EXPECT_EQ(got, sizes.size());
        EXPECT_TRUE(same);
    }
}

TEST(BlockCache, AFrameOfTheSameSizeGetsTheBlockBackAndABiggerOneAFreshOne) {
    BlockCache bc;
    uint32_t cap = 0;
    uint8_t *a = bc.take(16389, &cap);
    ASSERT_NE(a, nullptr);
    ASSERT_GE(cap, 16389u);
    std::memset(a, 0xab, cap); // the whole capacity is usable
    bc.give(a, cap);
    uint32_t cap2 = 0;
    EXPECT_EQ(bc.take(16389, &cap2), a);
    EXPECT_EQ(cap2, cap);
    bc.give(a, cap2);
    // Too small for a larger frame, and far too large for a tiny one.
    uint32_t cb = 0, cc = 0;
    uint8_t *b = bc.take(65541, &cb);
    uint8_t *c = bc.take(9, &cc);
    EXPECT_NE(b, a);
    EXPECT_NE(c, a);
    EXPECT_GE(cb, 65541u);
    EXPECT_GE(cc, 9u);
    bc.give(b, cb);
    bc.give(c, cc);
    EXPECT_FALSE(bc.empty());
}

TEST(BlockCache, KeepsNoMoreThanTheQueuesCouldHoldAndEmptiesWhenIdle) {
    BlockCache bc;
    const size_t n = 1u << 20;
    std::vector<std::pair<uint8_t *, uint32_t>> held;
    for (size_t i = 0; i < BlockCache::kMaxBytes / n + 4; ++i) {
        uint32_t cap = 0;
        uint8_t *p = bc.take(n, &cap);
        ASSERT_NE(p, nullptr);
        held.push_back({p, cap});
    }
    for (auto &h : held) bc.give(h.first, h.second); // the excess is freed (ASan sees leaks)
    EXPECT_LE(bc.bytes(), BlockCache::kMaxBytes);
    EXPECT_GT(bc.bytes(), BlockCache::kMaxBytes - 2 * n);
    // In use during a tick: kept. A tick with nothing taken: all freed.
    uint32_t cap = 0;
    uint8_t *p = bc.take(n, &cap);
    bc.give(p, cap);
    bc.age();
    EXPECT_FALSE(bc.empty());
    bc.age();
    EXPECT_TRUE(bc.empty());
}

// One receiving side's windows in a row: each step adds to ENet's totals
// (which wrap) and says whether it pauses. The clock is read only when a
// window's bytes are in.
TEST(UdpBulkPause, FastStreamsPauseSlowOnesAndSendersDoNot) {
    constexpr uint32_t kB = arq::kBulkBytes;
    struct Step {
        const char *what;
        uint32_t rx, tx; // added to the totals
        uint64_t dt_us;  // time since the last step
        bool pause, reads_clock;
    };
    const Step steps[] = {
        {"half a window", kB / 2, 0, 10, false, false},
        {"the rest, fast", kB / 2, 64, 100, true, true},
        {"a window, too slow", kB, 0, arq::kBulkWindowUs + 1, false, true},
        {"a window just in time", kB, 0, arq::kBulkWindowUs, true, true},
        {"sending a quarter as much: a sender", 4 * kB, kB, 10, false, true},
        {"sending just under a quarter", 4 * kB, kB - 1, 10, true, true},
        {"one byte short, however long", kB - 1, 0, 100000, false, false},
        {"that last byte, but the window is old", 1, 0, 10, false, true},
        {"across the wrap", kB, 0, 10, true, true},
    };
    // The last step takes rx across the wrap; tx wraps in the fifth.
    uint32_t rx = 0u - (12 * kB + kB / 2), tx = 0u - 256;
    uint64_t now = 1000;
    arq::RateMark m{rx, tx, now};
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        rx += s.rx, tx += s.tx, now += s.dt_us;
        int reads = 0;
        bool pause = arq::bulk_receiving(m, rx, tx, [&] { return ++reads, now; });
        EXPECT_EQ(pause, s.pause);
        EXPECT_EQ(reads > 0, s.reads_clock);
    }
}

} // namespace
