#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <array>
#include <string>

#include "zep/util/zep_inet.h"
#include "zep_link.h"

namespace {

std::array<uint8_t, 16> v6(const char *text) {
    std::array<uint8_t, 16> b{};
    EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
    return b;
}

} // namespace

TEST(InetText, Ipv4DottedAndCut) {
    const uint8_t addr[4] = {0xC0, 0x00, 0x02, 0x0A};
    char buf[32];
    EXPECT_EQ(zep_inet_ntop(ZEP_AF_INET, addr, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "192.0.2.10");
    char small[8];
    memset(small, 'z', sizeof(small));
    EXPECT_EQ(zep_inet_ntop(ZEP_AF_INET, addr, small, sizeof(small)), small);
    EXPECT_STREQ(small, "192.0.2");
    const uint8_t max[4] = {255, 255, 255, 255};
    char exact[16];
    EXPECT_STREQ(zep_inet_ntop(ZEP_AF_INET, max, exact, sizeof(exact)), "255.255.255.255");
}

TEST(InetText, UnknownFamilyLeavesBufferAlone) {
    const uint8_t addr[16] = {1, 2, 3, 4};
    char buf[16] = "untouched";
    EXPECT_EQ(zep_inet_ntop(99, addr, buf, sizeof(buf)), buf);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(zep_inet_ntop(10, addr, buf, sizeof(buf)), buf); // the system's own AF_INET6 number
    EXPECT_STREQ(buf, "untouched");
}

TEST(InetText, Ipv6ShorteningTable) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"::", "::"},
        {"::1", "::1"},
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
        {"1:0:0:0:0:0:0:0", "1::"},
        {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},
        {"fe80:0:0:0:0:0:0:1", "fe80::1"},
        {"::ffff:192.0.2.10", "::ffff:192.0.2.10"},
        {"::192.0.2.10", "::192.0.2.10"},
        {"2001:DB8:AB:0:0:0:0:0", "2001:db8:ab::"},
        {"0:0:1:0:0:0:1:0", "0:0:1::1:0"},
        {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"0:0:0:0:0:fffe:102:304", "::fffe:102:304"},   // five zeros, group 5 not ffff: hex
        {"0:0:0:0:1:ffff:102:304", "::1:ffff:102:304"}, // four zeros: hex
        {"1::ffff:102:304", "1::ffff:102:304"},         // run not at the start: hex
        {"0:1:0:0:0:0:0:0", "0:1::"},
        {"::2", "::2"}, // seven zeros: hex, not a dotted tail
    };
    // Where the system writes a dotted tail that this text does not.
    const char *differs_from_system[] = {"::2"};
    for (const auto &c : cases) {
        auto b = v6(c.in);
        char buf[64];
        memset(buf, 'z', sizeof(buf));
        ASSERT_EQ(zep_inet_ntop(ZEP_AF_INET6, b.data(), buf, sizeof(buf)), buf) << c.in;
        EXPECT_STREQ(buf, c.out) << c.in;
        // Shortening must agree with the system's text for the plain cases.
        char sys[64];
        inet_ntop(AF_INET6, b.data(), sys, sizeof(sys));
        bool differs = false;
        for (const char *d : differs_from_system) differs = differs || strcmp(c.in, d) == 0;
        if (!differs) { EXPECT_STREQ(buf, sys) << c.in; }
    }
}

TEST(InetText, Ipv6TooSmallBufferGivesEnospc) {
    auto b = v6("2001:db8:1234:5678:9abc:def0:1:2"); // 31 characters
    char buf[64] = "keep";
    errno = 0;
    EXPECT_EQ(zep_inet_ntop(ZEP_AF_INET6, b.data(), buf, 16), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_STREQ(buf, "keep");
    auto mapped = v6("::ffff:192.0.2.10"); // 17 characters + terminator
    EXPECT_EQ(zep_inet_ntop6(mapped.data(), buf, 17), nullptr);
    EXPECT_EQ(zep_inet_ntop6(mapped.data(), buf, 18), buf);
    EXPECT_STREQ(buf, "::ffff:192.0.2.10");
    EXPECT_EQ(zep_inet_ntop(ZEP_AF_INET6, mapped.data(), buf, -5), nullptr);
}

TEST(InetText, Ipv4TailHelperChecksSize) {
    const uint8_t addr[4] = {10, 0, 0, 1}; // "10.0.0.1", 8 characters
    char buf[16];
    errno = 0;
    EXPECT_EQ(zep_inet_ntop4(addr, buf, 8), nullptr);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(zep_inet_ntop4(addr, buf, 9), buf);
    EXPECT_STREQ(buf, "10.0.0.1");
}

TEST(NetHooks, DoNothingAndSucceed) {
    EXPECT_EQ(zep_net_init(), 0);
    EXPECT_EQ(zep_net_deinit(), 0);
}
