/*
 * Checks two ways of filling an IPv4 socket address from a host and a port number. zep_getaddrinfo
 * asks the resolver, passes over IPv6 entries with a warning and fails when no IPv4 entry is
 * found. zep_getaddrinfo_4ipv4 converts dotted text without a lookup and still returns 0 for text
 * it cannot convert. Both store the numeric port in network order and return -1 for a null host or
 * output. Most tests also capture the log, which shows the path a call took.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string.h>

#include <string>

#include "tests/support/log_capture.h"
#include "zep/util/zep_resolve.h"
#include "zep_build_config.h"

using zep_test::level_of;
using zep_test::LogCapture;
using zep_test::message_of;

namespace {

std::string text_of(const struct sockaddr_in &sin) {
    // INET_ADDRSTRLEN has room for the longest dotted text, 15 characters, and its terminator.
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf));
    return buf;
}

} // namespace

TEST(Resolve, LoopbackNamesGiveIpv4WithPortInNetworkOrder) {
    LogCapture cap(LogCapture::through_file);
    struct Case {
        const char *host;
        const char *service;
        uint16_t port;
    } cases[] = {{"127.0.0.1", nullptr, 8000},
                 {"localhost", nullptr, 443},
                 {"127.0.0.1", "80", 9015},
                 {"127.1.2.3", nullptr, 1}};
    for (const auto &c : cases) {
        struct sockaddr_storage out;
        memset(&out, 0xEE, sizeof(out));
        ASSERT_EQ(zep_getaddrinfo(c.host, c.service, c.port, (struct sockaddr *)&out), 0) << c.host;
        const struct sockaddr_in *sin = (const struct sockaddr_in *)&out;
        EXPECT_EQ(sin->sin_family, AF_INET);
        // The row with service "80" and port 9015 expects 9015, so the number wins over the
        // service text.
        EXPECT_EQ(ntohs(sin->sin_port), c.port) << c.host;
        std::string addr = text_of(*sin);
        EXPECT_EQ(addr.rfind("127.", 0), 0u) << c.host << " -> " << addr;
        // Only the 16 bytes of an IPv4 socket address are written.
        EXPECT_EQ(((unsigned char *)&out)[sizeof(struct sockaddr_in)], 0xEE);
    }
    EXPECT_TRUE(cap.has_message("zep_getaddrinfo: AF_INET"));
}

TEST(Resolve, FailuresAndMissingArguments) {
    LogCapture cap(LogCapture::through_file);
    struct sockaddr_in out;
    EXPECT_EQ(zep_getaddrinfo(nullptr, nullptr, 80, (struct sockaddr *)&out), -1);
    EXPECT_EQ(zep_getaddrinfo("127.0.0.1", nullptr, 80, nullptr), -1);
    EXPECT_TRUE(cap.file_lines().empty()) << "no resolver call, no log line";

    // The .invalid top-level domain is reserved and never registered, so this lookup is meant to
    // fail on any network.
    EXPECT_EQ(zep_getaddrinfo("no-such-host.zep.invalid", nullptr, 80, (struct sockaddr *)&out), -1);
    auto msgs = cap.messages();
    ASSERT_EQ(msgs.size(), 1u);
    // The error text after this prefix depends on the platform's resolver, so it is not compared.
    EXPECT_EQ(msgs[0].rfind("getaddrinfo:host:no-such-host.zep.invalid, error:", 0), 0u) << msgs[0];
    EXPECT_EQ(level_of(cap.file_lines()[0]), "ERROR");
}

TEST(Resolve, Ipv6OnlyHostWarnsPerEntryAndFails) {
    LogCapture cap(LogCapture::through_file);
    struct sockaddr_in out;
    memset(&out, 0, sizeof(out));
    EXPECT_EQ(zep_getaddrinfo("::1", nullptr, 80, (struct sockaddr *)&out), -1);
    auto lines = cap.file_lines();
    // One entry per socket type, each warned about; the line keeps the
    // newline its format carries, so an empty line follows each.
    int warns = 0;
    for (const auto &l : lines) {
        if (l.empty()) continue;
        EXPECT_EQ(level_of(l), "WARN");
        EXPECT_EQ(message_of(l), "ignore ipv6 address --> ::1");
        warns++;
    }
    // How many entries the resolver returns can vary by system, so one warning is enough.
    EXPECT_GE(warns, 1);
    // The family is still the 0 set before the call, so an ignored IPv6 entry leaves it untouched.
    EXPECT_EQ(out.sin_family, 0);
}

TEST(ResolveIpv4, DottedTextWithoutLookup) {
    LogCapture cap(LogCapture::through_file);
    struct Case {
        const char *host;
        const char *expected;
    } cases[] = {{"127.0.0.1", "127.0.0.1"},
                 {"192.0.2.10", "192.0.2.10"},
                 {"localhost", "255.255.255.255"},
                 {"not an address", "255.255.255.255"},
                 {"", "255.255.255.255"}};
    for (const auto &c : cases) {
        struct sockaddr_in out;
        memset(&out, 0x5A, sizeof(out));
        ASSERT_EQ(zep_getaddrinfo_4ipv4(c.host, "ignored", 6000, &out), 0) << c.host;
        EXPECT_EQ(out.sin_family, AF_INET);
        EXPECT_EQ(ntohs(out.sin_port), 6000);
        EXPECT_EQ(text_of(out), c.expected) << c.host;
        for (size_t i = 0; i < sizeof(out.sin_zero); i++)
            EXPECT_EQ((unsigned char)out.sin_zero[i], 0x5A) << "other bytes are left alone";
    }
    struct sockaddr_in out;
    EXPECT_EQ(zep_getaddrinfo_4ipv4(nullptr, nullptr, 1, &out), -1);
    EXPECT_EQ(zep_getaddrinfo_4ipv4("127.0.0.1", nullptr, 1, nullptr), -1);
}

TEST(ResolveIpv4, BuiltInAddressesAreNamedInAWarning) {
    LogCapture cap(LogCapture::through_file);
    struct sockaddr_in out;
    ASSERT_EQ(zep_getaddrinfo_4ipv4(ZEP_GAI_WARN_ADDR1, nullptr, 1, &out), 0);
    ASSERT_EQ(zep_getaddrinfo_4ipv4(ZEP_GAI_WARN_ADDR2, nullptr, 2, &out), 0);
    EXPECT_EQ(ntohs(out.sin_port), 2);
    // The warning does not change the result: the address and port are filled in as for other
    // dotted text.
    EXPECT_EQ(text_of(out), ZEP_GAI_WARN_ADDR2);
    // An address that is not built in must add no line, which is why exactly two messages are
    // expected.
    ASSERT_EQ(zep_getaddrinfo_4ipv4("127.9.9.9", nullptr, 3, &out), 0);
    std::vector<std::string> expected = {
        std::string("zep_getaddrinfo_4ipv4:host:") + ZEP_GAI_WARN_ADDR1 + ", force return",
        std::string("zep_getaddrinfo_4ipv4:host:") + ZEP_GAI_WARN_ADDR2 + ", force return",
    };
    EXPECT_EQ(cap.messages(), expected);
}
