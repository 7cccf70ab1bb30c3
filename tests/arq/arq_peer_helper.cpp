// Reference peer for the loss tests: connects to 127.0.0.1:PORT with KEY over
// udp or tcp, prints "connected" and echoes every message until it is killed
// (or LIFE seconds, default 60, have passed).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/arq/arq_test_util.h"

static arq_t *g_arq;

static int32_t echo(const uint8_t *d, int32_t len, zep_arq_cb_info_t *info, void *) {
    arq_send(g_arq, info->key, d, (uint32_t)len, 1);
    return 0;
}
// Its own view of a loss goes to stderr, beside the test's.
static int32_t event(uint16_t type, zep_arq_cb_info_t *info, void *) {
    std::fprintf(stderr, "peer %u: event %u\n", (unsigned)info->key, (unsigned)type);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s udp|tcp PORT KEY [LIFE]\n", argv[0]);
        return 2;
    }
    uint32_t proto = std::strcmp(argv[1], "udp") == 0 ? ARQ_PROTO_UDP : ARQ_PROTO_TCP;
    uint16_t port = (uint16_t)std::atoi(argv[2]);
    uint32_t key = (uint32_t)std::strtoul(argv[3], nullptr, 10);
    g_arq = arq_create(ARQ_MODE_CLIENT, 0, echo, event, nullptr);
    if (!g_arq) return 3;
    int32_t r = arq_add_conn(g_arq, key, arqtest::loopback(), port, proto);
    if (r != 0) {
        std::printf("failed %d\n", r);
        return 4;
    }
    std::printf("connected\n");
    std::fflush(stdout);
    int life = argc == 5 ? std::atoi(argv[4]) : 60;
    std::this_thread::sleep_for(std::chrono::seconds(life > 0 && life <= 300 ? life : 60));
    arq_release(g_arq);
    return 0;
}
