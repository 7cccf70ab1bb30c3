// The benchmarks' receiver check: it must pass a clean stream and catch
// every kind of damage a transport could do to one.
#include <gtest/gtest.h>

#include "bench/bench_common.h"

namespace {

using bench::Checker;
using bench::Pattern;

std::vector<uint8_t> message(Pattern &p, uint64_t seq) {
    const uint8_t *m = p.message(seq);
    return {m, m + p.size()};
}

TEST(BenchCheck, CleanStreamPassesForEverySize) {
    for (uint32_t size : {32u, 64u, 1000u, 1024u, 4097u, 65536u}) {
        Pattern p(size);
        Checker c(size);
        for (uint64_t s = 0; s < 50; ++s) {
            // As a transport would: the payload straight from the sender's
            // buffer, the room in front written over.
            uint8_t *m = p.message(s);
            std::memset(m - bench::kRoom, 0xa5, bench::kRoom);
            ASSERT_TRUE(c.check(m, size)) << size << " " << c.first_error();
        }
        EXPECT_EQ(c.bad(), 0u);
        EXPECT_EQ(c.good(), 50u);
    }
}

TEST(BenchCheck, DamageIsCaught) {
    constexpr uint32_t kSize = 8 * 1024;
    Pattern p(kSize);
    using Stream = std::vector<std::vector<uint8_t>>;
    auto shorter = [&] {
        auto m = message(p, 1);
        m.pop_back();
        return m;
    };
    auto last_byte = [&] {
        auto m = message(p, 1);
        m.back() ^= 1;
        return m;
    };
    auto spliced = [&](size_t at, size_t n) {
        auto m = message(p, 1), o = message(p, 7);
        std::copy(o.begin() + at, o.begin() + at + n, m.begin() + at);
        return m;
    };
    auto middle_byte = [&] {
        auto m = message(p, 1);
        m[kSize / 2 + 13] ^= 0x40;
        return m;
    };
    const struct {
        const char *what;
        Stream stream;
    } cases[] = {
        {"lost message", {message(p, 0), message(p, 2)}},
        {"repeated message", {message(p, 0), message(p, 0)}},
        {"short message", {message(p, 0), shorter()}},
        {"last byte changed", {message(p, 0), last_byte()}},
        {"last block from another message", {message(p, 0), spliced(kSize - 1024, 1024)}},
        // A fragment's worth, past every block's stamp.
        {"middle from another message", {message(p, 0), spliced(3 * 1024 + 8, 1000)}},
        {"one byte in the middle changed", {message(p, 0), middle_byte()}},
    };
    for (const auto &k : cases) {
        Checker c(kSize);
        for (const auto &m : k.stream) c.check(m.data(), (uint32_t)m.size());
        EXPECT_EQ(c.bad(), 1u) << k.what;
        EXPECT_FALSE(c.first_error().empty()) << k.what;
    }
}

} // namespace
