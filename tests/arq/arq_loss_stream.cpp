// Runs inside a network namespace whose loopback drops some UDP datagrams:
// two checksummed streams, one each way over one UDP connection, must arrive
// intact, in order and exactly once. Exit 0 on success.
#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/arq/arq_test_util.h"

using namespace arqtest;

namespace {

uint64_t now_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Checker {
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> bad{0};
    uint32_t stream = 0;
};

Checker g_at_server, g_at_client;

size_t size_of(uint32_t seq) { return 8 + (seq * 7919u) % 40000u; }

int32_t on_recv(const uint8_t *d, int32_t len, zep_arq_cb_info_t *, void *u) {
    auto *c = static_cast<Checker *>(u);
    uint32_t stream = 0, seq = 0;
    std::vector<uint8_t> m(d, d + len);
    if (!check_msg(m, &stream, &seq) || stream != c->stream || seq != c->next.load() || m.size() != size_of(seq))
        c->bad.fetch_add(1);
    c->next.fetch_add(1);
    return 0;
}
int32_t on_event(uint16_t type, zep_arq_cb_info_t *info, void *) {
    if (type != ARQ_EVT_ACCEPTED) std::fprintf(stderr, "event %u on key %u\n", type, info->key);
    return 0;
}

bool send_stream(arq_t *a, uint32_t stream, uint32_t n, uint64_t deadline) {
    for (uint32_t seq = 0; seq < n; ++seq) {
        std::vector<uint8_t> m = make_msg(stream, seq, size_of(seq));
        int32_t r;
        while ((r = arq_send(a, 1, m.data(), (uint32_t)m.size(), 1)) == ARQ_ERR_QUEUE_FULL) {
            if (now_ms() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (r != (int32_t)m.size()) {
            std::fprintf(stderr, "send %u failed: %d\n", seq, r);
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    uint32_t n = argc > 1 ? (uint32_t)std::atoi(argv[1]) : 1500;
    g_at_server.stream = 1;
    g_at_client.stream = 2;
    arq_t *server = arq_create(ARQ_MODE_SERVER, 0, on_recv, on_event, &g_at_server);
    arq_t *client = arq_create(ARQ_MODE_CLIENT, 0, on_recv, on_event, &g_at_client);
    if (!server || !client) return 3;
    int32_t r =
        arq_add_conn_v3(client, 1, loopback(), arq_local_port(server, ARQ_PROTO_UDP), ARQ_PROTO_UDP, 20, nullptr);
    if (r != 0) {
        std::fprintf(stderr, "connect: %d\n", r);
        return 4;
    }
    uint64_t t0 = now_ms(), deadline = t0 + 90000;
    // The server learns of the connection from its accept event; wait for it.
    while (arq_get_sockfd(server, 1) < 0 && now_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool ok_up = true, ok_down = true;
    std::thread down([&] { ok_down = send_stream(server, 2, n / 2, deadline); });
    ok_up = send_stream(client, 1, n, deadline);
    down.join();
    while ((g_at_server.next.load() < n || g_at_client.next.load() < n / 2) && now_ms() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    uint64_t took = now_ms() - t0;
    std::printf("up %u/%u bad %u, down %u/%u bad %u, %llu ms\n", g_at_server.next.load(), n, g_at_server.bad.load(),
                g_at_client.next.load(), n / 2, g_at_client.bad.load(), (unsigned long long)took);
    arq_release(client);
    arq_release(server);
    bool ok = ok_up && ok_down && g_at_server.next.load() == n && g_at_client.next.load() == n / 2 &&
              g_at_server.bad.load() == 0 && g_at_client.bad.load() == 0;
    return ok ? 0 : 1;
}
