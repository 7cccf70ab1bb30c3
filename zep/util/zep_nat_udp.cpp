// UDP helpers of the NAT-type test over POSIX sockets.
// Its lines on standard output are the system's own, kept to the letter
// (spelling included): tools and people read them.
#include "zep/util/zep_nat_udp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

StunSocket udpOpenPort(uint16_t port, uint32_t interfaceIp, uint8_t verbose) {
    const StunSocket fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        std::perror("Could not create a UDP socket");
        return STUN_INVALID_SOCKET;
    }

    sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    // The loopback value is compared as given, before any byte-order change:
    // callers that pass it in network order mean "any interface".
    if (interfaceIp != 0 && interfaceIp != 0x0100007F) {
        addr.sin_addr.s_addr = htonl(interfaceIp);
        if (verbose) std::printf("Binding to interface 0x%08x\n", static_cast<unsigned>(htonl(interfaceIp)));
    }

    if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) {
        if (verbose) std::printf("Opened %u with fd %u\n", static_cast<unsigned>(port), static_cast<unsigned>(fd));
        return fd;
    }

    const int e = errno;
    ::close(fd);
    errno = e; // perror reports the bind's error, not the close's
    switch (e) {
    case 0: std::perror("Could not bind socket"); break;
    case EADDRINUSE: std::perror("Port receiving UDP is in use"); break;
    case EADDRNOTAVAIL:
        if (verbose) std::perror("Cannot assign requested address");
        break;
    default:
        std::printf("Could not bind UDP receive port Error=%u ,%s\n", static_cast<unsigned>(e), std::strerror(e));
        break;
    }
    return STUN_INVALID_SOCKET;
}

bool udpGetMessage(StunSocket fd, char *buf, int32_t *len, uint32_t *srcIp, uint16_t *srcPort, uint8_t verbose) {
    if (fd < 0 || buf == nullptr || len == nullptr || *len <= 0 || srcIp == nullptr || srcPort == nullptr) return false;

    const int32_t originalSize = *len;
    sockaddr_in from;
    socklen_t fromLen = sizeof from;
    std::memset(&from, 0, sizeof from);
    const ssize_t n =
        ::recvfrom(fd, buf, static_cast<size_t>(originalSize), 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
    *len = static_cast<int32_t>(n);

    if (n < 0) {
        const int e = errno;
        if (e == ECONNRESET)
            std::perror("Error connection reset - host_ not reachable");
        else if (e == ENOTSOCK)
            std::perror("Error fd not a socket");
        else
            std::printf("Socket Error= %u\n", static_cast<unsigned>(e));
        return false;
    }
    if (n == 0) {
        std::printf("socket closed? zero len\n");
        return false;
    }

    *srcPort = ntohs(from.sin_port);
    *srcIp = ntohl(from.sin_addr.s_addr);
    return true;
}

bool udpSendMessage(StunSocket fd, const char *buf, int32_t l, uint32_t dstIp, uint16_t dstPort, uint8_t verbose) {
    if (fd < 0 || buf == nullptr || l < 0) return false;
    if ((dstPort == 0) != (dstIp == 0)) return false;

    ssize_t s;
    if (dstPort == 0) {
        s = ::send(fd, buf, static_cast<size_t>(l), 0);
    } else {
        sockaddr_in to;
        std::memset(&to, 0, sizeof to);
        to.sin_family = AF_INET;
        to.sin_port = htons(dstPort);
        to.sin_addr.s_addr = htonl(dstIp);
        s = ::sendto(fd, buf, static_cast<size_t>(l), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
    }

    if (s < 0) {
        const int e = errno;
        switch (e) {
        case EAFNOSUPPORT: std::perror("err EAFNOSUPPORT in send"); break;
        case ECONNREFUSED:
        case EHOSTUNREACH:
        case EHOSTDOWN: break; // an unreachable server only shapes the test's result
        default: std::printf("err %u, %s in send\n", static_cast<unsigned>(e), std::strerror(e)); break;
        }
        return false;
    }
    if (s == 0) {
        std::perror("no data sent in send");
        return false;
    }
    if (s != l) {
        if (verbose) std::printf("only %u out of %u bytes sent\n", static_cast<unsigned>(s), static_cast<unsigned>(l));
        return false;
    }
    return true;
}

bool udpInitNetwork(void) {
    // POSIX sockets need no start.
    return true;
}
