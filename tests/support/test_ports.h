// Ports for a process that a test starts later and that binds them itself.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

namespace zep_test {

// 0 when a socket of that type could bind port on every address now (TCP
// with SO_REUSEADDR when reuse_addr, as a listener binds it), else errno.
inline int bind_error(int type, uint16_t port, bool reuse_addr = false) {
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int on = 1;
    if (reuse_addr) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    int err = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 ? 0 : errno;
    close(fd);
    return err;
}

// A port below the range the kernel picks ports from, free now for TCP and
// UDP on every address and not among taken; 0 when none is found (the caller
// then lets the kernel choose). A port the kernel chose goes back to that
// range as soon as its probe or holder ends, and on a busy machine another
// process's connect or bind gets it before the process it was meant for.
// Ports from 16384 up are left to the NAT-type test's random pairs.
inline uint16_t port_outside_ephemeral_range(const std::vector<uint16_t> &taken = {}) {
    constexpr unsigned kFirst = 10000, kNatRandomFirst = 16384;
    unsigned lo = 32768;
    if (FILE *f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u", &lo) != 1) lo = 32768;
        std::fclose(f);
    }
    const unsigned end = std::min(lo, kNatRandomFirst);
    if (end <= kFirst) return 0;
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t port = uint16_t(kFirst + rng() % (end - kFirst));
        if (std::find(taken.begin(), taken.end(), port) == taken.end() && bind_error(SOCK_STREAM, port) == 0 &&
            bind_error(SOCK_DGRAM, port) == 0)
            return port;
    }
    return 0;
}

} // namespace zep_test
