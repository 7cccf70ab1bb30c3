// lan_device against a viewer played over the transport, which sends its
// frames, takes the device's, and closes at a moment the test chooses
// relative to its acknowledgement: the device's verdict follows what it
// sent and the viewer confirmed before the close, not the order in which
// its threads happen to see the two.
#include "tests/peerd/peerd_test_util.h"
#include "tests/support/test_ports.h"
#include "zep_frames.h"
#include "zep_stream.h"

#include <gtest/gtest.h>

using namespace peerd_test;
using peerd::PeerdProcess;

namespace {

constexpr uint32_t kFrames = 3;
// The two streams' seeds, as the example devices number them (zep_serve.h).
constexpr uint32_t kFromViewer = 1, kToViewer = 2;
constexpr uint32_t kKey = 0x77e1, kSid = 0x5a17;

Bytes frame(uint32_t seed, uint32_t i) {
    Bytes b(zep_frame_size(seed, i));
    zep_frame_fill(seed, i, b.data(), uint32_t(b.size()));
    return b;
}

// An acknowledgement of the pacing: "ZACK" and the cost taken, little endian.
Bytes ack(uint64_t cost) {
    Bytes b{'Z', 'A', 'C', 'K'};
    for (int k = 0; k < 8; ++k) b.push_back(uint8_t(cost >> (8 * k)));
    return b;
}

bool is_ack(const Msg &m) {
    return m.payload.size() == ZEP_ACK_LEN && std::equal(m.payload.begin(), m.payload.begin() + 4, "ZACK");
}

// lan_device on a free port, for kFrames frames each way.
bool start_lan_device(PeerdProcess &dev, uint16_t &port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = zep_test::port_outside_ephemeral_range();
        if (port != 0 && dev.start_program(ZEP_LAN_DEVICE, {std::to_string(port), std::to_string(kFrames), "30"},
                                           "listening on", 10000))
            return true;
    }
    return false;
}

} // namespace

TEST(LanDevice, VerdictCountsWhatTheViewerConfirmedBeforeItsClose) {
    enum class Confirmed {
        all,
        all_but_last,
        none
    };
    struct Case {
        const char *what;
        Confirmed confirmed;
        int rounds; // the close right behind the acknowledgement, tried a few times
        const char *sent_line;
        int status;
    } cases[] = {
        {"all confirmed, then the close at once", Confirmed::all, 4, "sent 3 frames", 0},
        {"the last frame not confirmed", Confirmed::all_but_last, 1, "send of frame 3 failed: -1", 1},
        {"nothing confirmed", Confirmed::none, 1, "send of frame 3 failed: -1", 1},
    };
    for (auto &c : cases)
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
            PeerdProcess dev;
            uint16_t port = 0;
            ASSERT_TRUE(start_lan_device(dev, port));
            Peer viewer;
            ASSERT_EQ(viewer.connect(kKey, port, ARQ_PROTO_TCP), 0);
            Bytes open(8, 0);
            peerd::put_u32(&open[0], kSid);
            peerd::put_u32(&open[4], 2); // IpTcp
            viewer.send(kKey, peerd::OPEN_REQ, 1, kSid, open.data(), open.size());
            ASSERT_TRUE(viewer.wait(kKey, peerd::OPEN_RES));
            for (uint32_t i = 0; i < kFrames; ++i) {
                Bytes f = frame(kFromViewer, i);
                ASSERT_GT(viewer.send(kKey, peerd::DATA, 2, kSid, f.data(), f.size()), 0) << i;
            }
            // The device's frames, each checked; its own acknowledgements
            // of ours come in between.
            uint64_t cost = 0, last_cost = 0;
            for (uint32_t i = 0; i < kFrames;) {
                auto b = viewer.wait(kKey, peerd::DATA, 10000);
                ASSERT_TRUE(b) << i;
                Msg m = msg(*b);
                if (is_ack(m)) continue;
                ASSERT_EQ(m.payload, frame(kToViewer, i)) << i;
                last_cost = cost;
                cost += ZEP_MSG_COST(m.payload.size());
                ++i;
            }
            Bytes a = ack(c.confirmed == Confirmed::all ? cost : last_cost);
            if (c.confirmed != Confirmed::none) viewer.send(kKey, peerd::DATA, 3, kSid, a.data(), a.size());
            viewer.send(kKey, peerd::CLOSE_REQ, 4, kSid);

            EXPECT_EQ(dev.wait_exit(60000), c.status);
            EXPECT_TRUE(dev.has_line(c.sent_line));
            EXPECT_TRUE(dev.has_line("received 3/3 frames, 0 bad"));
            EXPECT_TRUE(dev.has_line(c.status == 0 ? "verdict OK" : "verdict FAILED"));
            if (HasFailure()) {
                for (auto &l : dev.lines()) ADD_FAILURE() << "lan_device: " << l;
                return;
            }
        }
}
