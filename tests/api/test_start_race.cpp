// A peer that connects the moment a device's transport starts listening,
// while ZEP_Init is still building the context: its open request is held
// until the start has finished and then answered, never dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "arq.h"
#include "tests/support/peer_process.h"
#include "zep_link.h"
#include "zep/link/zep_link_hdr.h"

namespace {

constexpr int k_rounds = 60;

// The peer's side: an ARQ client instance that waits for OPEN_RES.
struct Peer {
    std::mutex mu;
    std::condition_variable cv;
    uint32_t answered_sid = 0;

    static int32_t on_recv(const uint8_t *data, int32_t len, zep_arq_cb_info_t *, void *user) {
        auto *p = static_cast<Peer *>(user);
        zep_link_hdr_t h;
        if (link_hdr_decode(data, len, &h) != 0 || h.cmd != ZEP_LINK_CMD_OPEN_RES) return 0;
        std::lock_guard<std::mutex> g(p->mu);
        p->answered_sid = h.sid;
        p->cv.notify_all();
        return 0;
    }
    static int32_t on_event(uint16_t, zep_arq_cb_info_t *, void *) { return 0; }
};

std::vector<uint8_t> open_req(uint32_t sid) {
    std::vector<uint8_t> m(ZEP_LINK_HDR_SIZE + 8);
    zep_link_hdr_t h;
    link_hdr_init(&h, ZEP_LINK_CMD_OPEN_REQ, 1, sid, 0, 8);
    link_hdr_encode(&h, m.data());
    link_put_u32le(&m[ZEP_LINK_HDR_SIZE], sid);
    link_put_u32le(&m[ZEP_LINK_HDR_SIZE + 4], ZEP_LINK_TYPE_IP_TCP);
    return m;
}

TEST(StartRace, AnOpenThatReachesADeviceInsideItsStartIsAnswered) {
    ZEP_SetLog(6, "");
    Peer peer;
    arq_t *cli = arq_create(ARQ_MODE_CLIENT, 0, &Peer::on_recv, &Peer::on_event, &peer);
    ASSERT_NE(cli, nullptr);
    zep_peer_info_t info{};
    info.role = ZEP_ROLE_LAN_DEVICE;
    zep_link_cbs_t cbs{};
    int answered = 0, rounds = 0;
    for (int attempt = 0; rounds < k_rounds && attempt < 2 * k_rounds; ++attempt) {
        uint16_t port = static_cast<uint16_t>(lp::free_port());
        ASSERT_NE(port, 0);
        const uint32_t key = 7000u + static_cast<uint32_t>(attempt), sid = key;
        {
            std::lock_guard<std::mutex> g(peer.mu);
            peer.answered_sid = 0;
        }
        std::atomic<bool> give_up{false};
        std::atomic<int> connected{0};
        // Knocks until the device's transport listens, then opens at once.
        std::thread knock([&] {
            zep_arq_addr_t addr{};
            addr.version = ARQ_ADDR_IPV4;
            addr.address.ipv4 = 0x7F000001u;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!give_up && std::chrono::steady_clock::now() < until) {
                if (arq_add_conn(cli, key, addr, port, ARQ_PROTO_TCP) == 0) {
                    std::vector<uint8_t> m = open_req(sid);
                    connected = arq_send_priority(cli, key, m.data(), static_cast<uint32_t>(m.size())) > 0 ? 1 : -1;
                    return;
                }
            }
        });
        zep_link_core_t *h = ZEP_Init("127.0.0.1", port, &info, &cbs);
        if (!h) { // the port was taken in between: another round
            give_up = true;
            knock.join();
            arq_del_conn(cli, key);
            continue;
        }
        knock.join();
        ++rounds;
        if (connected == 1) {
            std::unique_lock<std::mutex> g(peer.mu);
            answered += peer.cv.wait_for(g, std::chrono::seconds(3), [&] { return peer.answered_sid == sid; });
        }
        ZEP_Deinit(&h); // first: the device's stop ends the connection
        arq_del_conn(cli, key);
    }
    arq_release(cli);
    ZEP_SetLog(0, "");
    EXPECT_EQ(rounds, k_rounds);
    EXPECT_EQ(answered, rounds) << "open requests lost while the device was starting";
}

} // namespace
