// The device's entry to the NAT-type test: picks the STUN host, parses and
// resolves it, runs the test and turns its result into the NAT class.
// Its lines on standard output are the system's own, kept to the letter
// (spelling included): tools and people read them.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zep/util/zep_nat_test.h"
#include "zep_build_config.h"

static_assert(sizeof(ZEP_STUN_HOST) <= 32, "ZEP_STUN_HOST must fit 31 characters");
const char g_zep_stun_default_host[32] = ZEP_STUN_HOST;

namespace {

bool fileExists(const char *path) { return path != nullptr && ::access(path, F_OK) == 0; }

} // namespace

const char *link_nat_test_host(const char *stun_host, const char *tmpMarker, const char *cwdMarker) {
    if (stun_host == nullptr) return nullptr;
    if (fileExists(tmpMarker) || fileExists(cwdMarker) || stun_host[0] == '\0') return g_zep_stun_default_host;
    return stun_host;
}

zep_nat_class_t link_nat_test(const char *stun_host, uint32_t unused) {
    const char *host = link_nat_test_host(stun_host, ZEP_NAT_MARKER_TMP, ZEP_NAT_MARKER_CWD);
    if (host == nullptr) return ZEP_NAT_BLOCKED_OR_NOSERVER;
    return stunGetNatType(host);
}

zep_nat_class_t stunNatClass(StunNatResult result) {
    switch (result) {
    case STUN_NAT_OPEN:
    case STUN_NAT_FULL_CONE: return ZEP_NAT_FC;
    case STUN_NAT_RESTRICTED: return ZEP_NAT_IR;
    case STUN_NAT_PORT_RESTRICTED: return ZEP_NAT_PR;
    case STUN_NAT_SYMMETRIC: return ZEP_NAT_SYM;
    default: return ZEP_NAT_BLOCKED_OR_NOSERVER;
    }
}

const char *stunNatTypeName(zep_nat_class_t nat) {
    switch (nat) {
    case ZEP_NAT_FC: return "FC";
    case ZEP_NAT_IR: return "IR";
    case ZEP_NAT_PR: return "PR";
    case ZEP_NAT_SYM: return "SYM";
    default: return "BLOCKED_OR_NOSERVER";
    }
}

zep_nat_class_t stunGetNatType(const char *host) {
    if (host == nullptr) return ZEP_NAT_BLOCKED_OR_NOSERVER;
    if (!udpInitNetwork()) return ZEP_NAT_BLOCKED_OR_NOSERVER;

    StunAddr stunServerAddr = {0, 0};
    if (!stunParseServerAddr(host, &stunServerAddr)) {
        std::printf("%s is not a valid host_ name\n", host);
        return ZEP_NAT_BLOCKED_OR_NOSERVER;
    }

    bool bPreservePort = false;
    bool bHairpin = false;
    StunAddr sAddr = {0, 0};
    const StunNatResult r = stunDetectNatType(&stunServerAddr, false, &bPreservePort, &bHairpin, 0, &sAddr);
    return stunNatClass(r);
}

bool stunParseServerAddr(const char *name, StunAddr *addr) {
    assert(name != nullptr);
    if (name == nullptr || addr == nullptr) return false;
    uint32_t a = 0;
    uint16_t p = 0;
    if (!stunResolveHostPort(name, &a, &p, STUN_DEFAULT_PORT)) {
        addr->port = 0xFFFF;
        return false;
    }
    addr->addr = a;
    addr->port = p;
    return true;
}

bool stunResolveHostPort(const char *text, uint32_t *addr, uint16_t *port, uint16_t defaultPort) {
    if (text == nullptr || addr == nullptr || port == nullptr) return false;

    char host[512];
    std::snprintf(host, sizeof host, "%s", text);

    long portNum = defaultPort;
    if (char *colon = std::strchr(host, ':')) {
        *colon = '\0';
        const char *portText = colon + 1;
        char *endPtr = nullptr;
        portNum = std::strtol(portText, &endPtr, 10);
        // Trailing text, or text that is no number, falls back to the default;
        // an empty port text reads as 0 and fails the range check below.
        if (*endPtr != '\0') portNum = defaultPort;
    }
    if (portNum < 1024 || portNum > 65534) return false;
    if (host[0] == '\0') return false;

    uint32_t ip;
    if (std::isdigit(static_cast<unsigned char>(host[0]))) {
        // inet_aton reads the same dotted forms as inet_addr but says when
        // the text is none, instead of yielding 255.255.255.255.
        in_addr in;
        if (::inet_aton(host, &in) == 0) return false;
        ip = ntohl(in.s_addr);
    } else {
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *res = nullptr;
        const int rc = ::getaddrinfo(host, nullptr, &hints, &res);
        if (rc != 0 || res == nullptr) {
            std::printf("error was :%u\n", static_cast<unsigned>(rc < 0 ? -rc : rc));
            if (res != nullptr) ::freeaddrinfo(res);
            return false;
        }
        ip = ntohl(reinterpret_cast<const sockaddr_in *>(res->ai_addr)->sin_addr.s_addr);
        ::freeaddrinfo(res);
    }

    *addr = ip;
    *port = static_cast<uint16_t>(portNum);
    return true;
}
