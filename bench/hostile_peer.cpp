// Attack and load tool for the figures script: one peer on 127.0.0.1,
// bounded in count and time. Prints one line of results and exits.
//
//   hostile_peer arq-server SECS            an arq server; prints "PORT p", lives SECS
//   hostile_peer udp-idle PORT N SECS       N idle UDP connections for SECS
//   hostile_peer never-hello PORT N SECS    N TCP connections that never say hello
//   hello-silent PORT N SECS                N that say hello, then nothing
//   declare PORT N SECS                     N that declare 16 MiB, send all but a byte
//   hole-flood PORT N SECS                  one TCP connection sends N HOLE_PUNCH messages
//                                           with new sids, holds it SECS, then leaves
//   short-data PORT N SECS                  one UDP connection sends N 1-byte messages
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "arq/arq.h"
#include "tests/support/hostile_attacks.h"

namespace {

constexpr size_t kMaxCount = 4096;
constexpr int kMaxSecs = 600;

int32_t on_recv(const uint8_t *, int32_t, zep_arq_cb_info_t *, void *) { return 0; }
int32_t on_event(uint16_t, zep_arq_cb_info_t *, void *) { return 0; }

void hold(int secs) { std::this_thread::sleep_for(std::chrono::seconds(secs)); }

int udp_idle(uint16_t port, size_t n, int secs) {
    arq_t *a = arq_create(ARQ_MODE_CLIENT, 0, on_recv, on_event, nullptr);
    if (!a) return 1;
    zep_arq_addr_t addr{};
    addr.version = ARQ_ADDR_IPV4;
    addr.address.ipv4 = hostile::kGoodSource;
    size_t ok = 0;
    for (size_t i = 0; i < n; ++i) ok += arq_add_conn(a, 7000 + (uint32_t)i, addr, port, ARQ_PROTO_UDP) == 0;
    std::printf("CONNECTED %zu\n", ok);
    std::fflush(stdout);
    hold(secs);
    arq_release(a);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODE ARGS (see the source)\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "arq-server") {
        int secs = std::min(std::atoi(argv[2]), kMaxSecs);
        arq_t *a = arq_create(ARQ_MODE_SERVER, 0, on_recv, on_event, nullptr);
        if (!a) return 1;
        std::printf("PORT %u\n", arq_local_port(a, ARQ_PROTO_UDP));
        std::fflush(stdout);
        hold(secs);
        arq_release(a);
        return 0;
    }
    if (argc < 5) return 2;
    uint16_t port = (uint16_t)std::atoi(argv[2]);
    size_t n = std::min<size_t>(std::strtoul(argv[3], nullptr, 10), kMaxCount);
    int secs = std::min(std::atoi(argv[4]), kMaxSecs);
    if (mode == "udp-idle") return udp_idle(port, n, secs);
    if (mode == "hole-flood") {
        hostile::OneConn c(port, ARQ_PROTO_TCP);
        std::printf("OPENED %zu\n", c.hole_punch_flood(n, 0x10000));
        std::fflush(stdout);
        hold(secs);
        return 0;
    }
    if (mode == "short-data") {
        hostile::OneConn c(port, ARQ_PROTO_UDP);
        const uint8_t one = 0x5a;
        size_t taken = 0;
        for (size_t i = 0; i < n && c.send(&one, 1); ++i) ++taken;
        std::printf("OPENED %zu\n", taken);
        std::fflush(stdout);
        hold(secs);
        return 0;
    }
    hostile::Held held;
    size_t got = 0;
    if (mode == "never-hello") {
        got = hostile::never_hello(held, hostile::kAttackSource, port, n);
    } else if (mode == "hello-silent") {
        got = hostile::hello_then_silent(held, hostile::kAttackSource, port, n, 90000);
    } else if (mode == "declare") {
        for (size_t i = 0; i < n; ++i) {
            int s = hostile::tcp_connect_from(hostile::kAttackSource, port);
            if (s < 0) continue;
            held.fds.push_back(s);
            if (hostile::tcp_hello(s, 80000 + (uint32_t)i) && hostile::tcp_declare_frame(s, ARQ_MAX_MESSAGE) > 0) ++got;
        }
    } else {
        return 2;
    }
    std::printf("OPENED %zu\n", got);
    std::fflush(stdout);
    hold(secs);
    return 0;
}
