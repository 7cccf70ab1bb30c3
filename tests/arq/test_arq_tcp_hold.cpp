// A busy TCP writer's small frames held back to leave in one write: when a
// writer counts as busy, that frames held and frames cut short by a full
// socket still arrive whole, in order, and with priority frames ahead of
// every ordinary frame not started, and that held frames leave on their
// own, before a close and before a release, while a request whose answer
// came is never held.
#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "arq/arq_tcp_impl.h"
#include "tests/arq/arq_test_util.h"

namespace {

using arq::TcpConn;
using arqtest::Node;

// A clock under which every frame comes 1 us after the one before: a
// writer as busy as it gets, however slowly the test runs.
uint64_t busy_clock() {
    static std::atomic<uint64_t> t{1'000'000'000};
    return t.fetch_add(1000) + 1000;
}

TEST(WriteRun, BusyAfterARunOfFramesCloseTogether) {
    constexpr uint64_t kGap = arq::kBusyGapNs;
    struct Step {
        const char *what;
        uint64_t dt;    // since the call before ended
        uint64_t write; // how long this call's write took; 0: none
        bool busy;
    };
    const Step steps[] = {
        {"a first frame", 1'000'000, 0, false},
        {"a second at once", 10, 0, false},
        {"a third", kGap - 1, 0, false},
        {"a fourth, written", 1000, 5 * kGap, false},
        {"the fifth, after that long write: busy", 1000, 0, true},
        {"and so on", 0, 0, true},
        {"a pause as long as the gap", kGap, 0, false},
        {"four more close together", 1, 0, false},
        {"", 1, 0, false},
        {"", 1, 0, false},
        {"", 1, 0, true},
    };
    arq::WriteRun run;
    uint64_t now = 5'000'000;
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        now += s.dt;
        EXPECT_EQ(run.offer(now), s.busy);
        if (s.write) run.wrote(now += s.write);
    }
}

// The far end of a socket pair, taking the stream apart into frames.
struct Peer {
    int fd;
    std::vector<uint8_t> buf;
    struct Frame {
        bool prio;
        uint32_t seq, len;
        bool intact;
    };
    std::vector<Frame> frames;

    // Reads up to max bytes (all there are when max is 0).
    void read_some(size_t max) {
        uint8_t tmp[4096];
        size_t got = 0;
        while (max == 0 || got < max) {
            size_t want = max ? std::min(sizeof tmp, max - got) : sizeof tmp;
            ssize_t r = recv(fd, tmp, want, MSG_DONTWAIT);
            if (r <= 0) break;
            buf.insert(buf.end(), tmp, tmp + r);
            got += (size_t)r;
        }
        size_t at = 0;
        while (buf.size() - at >= arq::wire::kHeaderLen) {
            uint32_t len = arq::wire::get_u32(buf.data() + at + 1);
            if (buf.size() - at - arq::wire::kHeaderLen < len) break;
            const uint8_t *p = buf.data() + at + arq::wire::kHeaderLen;
            frames.push_back(decode(buf[at], p, len));
            at += arq::wire::kHeaderLen + len;
        }
        buf.erase(buf.begin(), buf.begin() + (ptrdiff_t)at);
    }
    static Frame decode(uint8_t type, const uint8_t *p, uint32_t len) {
        Frame f{len >= 5 && p[0] == 1, 0, len, type == arq::wire::kData && len >= 5};
        if (!f.intact) return f;
        std::memcpy(&f.seq, p + 1, 4);
        f.intact = payload(f.prio, f.seq, len) == std::vector<uint8_t>(p, p + len);
        return f;
    }
    // Class byte, sequence, then bytes that tell both and the length.
    static std::vector<uint8_t> payload(bool prio, uint32_t seq, uint32_t len) {
        std::vector<uint8_t> m(len);
        for (uint32_t i = 0; i < len; ++i) m[i] = (uint8_t)(seq * 31 + i * 7 + len + prio);
        if (len >= 1) m[0] = prio;
        if (len >= 5) std::memcpy(m.data() + 1, &seq, 4);
        return m;
    }
};

// Frames held back and frames cut short by a small socket, priority among
// them, in streams the far end reads at different paces: every frame comes
// whole, each class in order, and the ordinary frames that arrive ahead of
// a priority frame are exactly those begun when it was sent.
TEST(TcpHold, HeldAndCutFramesKeepBoundariesOrderAndPriority) {
    constexpr uint32_t kHoldMax = arq::kDeferMax - arq::wire::kHeaderLen; // the largest payload held
    struct Case {
        const char *what;
        uint32_t n;
        std::vector<uint32_t> sizes; // cycled; every frame at least 5 bytes
        uint32_t prio_every;
        size_t read_after_each; // bytes the far end reads after each frame, on average; 0: none until the end
        int sndbuf;
        uint32_t due_every; // held frames are written as if due after every so many frames; 0: never
    };
    const Case cases[] = {
        {"1 KiB frames, the reader stalled", 300, {1000}, 10, 0, 16 * 1024, 0},
        {"tiny frames, more than one write's vector", 600, {5, 6, 9}, 7, 0, 16 * 1024, 0},
        {"mixed sizes, some never held, read a little at a time",
         400,
         {5, 100, 1000, 4000, kHoldMax, kHoldMax + 1, 30000},
         5,
         3000,
         16 * 1024,
         3},
        {"a socket with room for all", 400, {200, 1000, 3000}, 9, 1 << 20, 1 << 20, 0},
        {"priority frames too large to hold, into a socket nearly full",
         1000,
         {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 8000},
         10,
         1700,
         16 * 1024,
         0},
        {"held frames written when due, into a socket nearly full", 1000, {1000}, 13, 900, 16 * 1024, 2},
    };
    // Frames left by a full socket are written once it has room: only if the
    // thread was asked to watch for it.
    auto watched = [](TcpConn &c) {
        std::lock_guard<std::mutex> g(c.qmu);
        bool left = c.partial.obj || !c.q.empty();
        return c.held_since.load() != 0 || !left || c.want_out;
    };
    // What the thread does once the socket has room.
    auto room = [](TcpConn &c) {
        std::lock_guard<std::mutex> g(c.qmu);
        c.sock_full = false;
        return arq::tcp_flush_locked(&c);
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ASSERT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &k.sndbuf, sizeof k.sndbuf), 0);
        TcpConn c(1, 1);
        c.fd = sv[0];
        c.clock_ns = busy_clock;
        // Watched as the thread watches it, so that it can be asked for room.
        c.ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ASSERT_EQ(epoll_ctl(c.ep, EPOLL_CTL_ADD, c.fd, &ev), 0);
        c.registered = true;
        Peer peer{sv[1], {}, {}};
        std::vector<size_t> ord_before; // per priority frame: ordinary frames begun when it was sent
        uint32_t seq[2] = {0, 0};
        bool ever_held = false;
        for (uint32_t i = 0; i < k.n; ++i) {
            bool prio = i % k.prio_every == k.prio_every - 1;
            uint32_t len = k.sizes[i % k.sizes.size()];
            std::vector<uint8_t> m = Peer::payload(prio, seq[prio], len);
            if (prio) {
                std::lock_guard<std::mutex> g(c.qmu);
                ord_before.push_back(seq[0] - c.q.ord.size());
            }
            ASSERT_EQ(arq::tcp_send_frame(&c, arq::wire::kData, m.data(), len, prio), (int)len) << i;
            ++seq[prio];
            bool held = c.held_since.load() != 0;
            ever_held = ever_held || held;
            ASSERT_TRUE(watched(c)) << "after frame " << i;
            if (k.read_after_each) {
                peer.read_some(1 + (i * 7919) % (2 * k.read_after_each)); // the room it leaves varies
                // As the thread: once the socket has room, or now and then for
                // frames held long enough.
                if (c.want_out || (held && k.due_every && i % k.due_every == 0)) {
                    ASSERT_TRUE(room(c));
                    ASSERT_TRUE(watched(c)) << "after writing what was left at frame " << i;
                }
            }
        }
        EXPECT_TRUE(ever_held) << "no frame was ever held back";
        for (int round = 0; round < 10000 && (c.partial.obj || !c.q.empty()); ++round) {
            ASSERT_TRUE(room(c));
            ASSERT_TRUE(watched(c));
            peer.read_some(0);
        }
        peer.read_some(0);
        ASSERT_EQ(peer.buf.size(), 0u) << "a frame cut off";
        ASSERT_EQ(peer.frames.size(), k.n);
        uint32_t next[2] = {0, 0};
        size_t ords = 0;
        for (const Peer::Frame &f : peer.frames) {
            ASSERT_TRUE(f.intact) << (f.prio ? "priority " : "ordinary ") << f.seq;
            ASSERT_EQ(f.seq, next[f.prio]) << (f.prio ? "priority" : "ordinary");
            if (f.prio) { EXPECT_EQ(ords, ord_before[f.seq]) << "priority frame " << f.seq; }
            ords += !f.prio;
            ++next[f.prio];
        }
        close(sv[1]);
        close(c.ep);
    }
}

TcpConn *tcp_conn(Node &n, uint32_t key) {
    std::lock_guard<std::mutex> g(n.a->map_mu);
    auto it = n.a->conns.find(key);
    return it == n.a->conns.end() ? nullptr : static_cast<TcpConn *>(it->second.get());
}

// Under the busy clock; without the timer, held frames wait for the next
// write or a close.
void make_busy(TcpConn *c, bool timer = true) {
    std::lock_guard<std::mutex> g(c->qmu);
    c->clock_ns = busy_clock;
    if (!timer) c->owner = nullptr;
}

bool holds_frames(TcpConn *c) {
    std::lock_guard<std::mutex> g(c->qmu);
    return c->held_since.load() != 0 && !c->q.empty();
}

// A burst with nothing after it: what is held at its end goes out on its
// own, ahead of a close's BYE, and ahead of a release's, which then still
// says the close was orderly.
TEST(TcpHold, HeldFramesLeaveOnTheirOwnAndBeforeACloseOrARelease) {
    enum End {
        kNothing,
        kDelConn,
        kRelease
    };
    const struct {
        const char *what;
        End end;
    } cases[] = {{"nothing more", kNothing}, {"arq_del_conn", kDelConn}, {"arq_release", kRelease}};
    // Before a close the timer is stopped from writing them, or it might
    // have done so first.
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
        ASSERT_EQ(client.connect(server, 21, ARQ_PROTO_TCP), 0);
        TcpConn *c = tcp_conn(client, 21);
        ASSERT_NE(c, nullptr);
        make_busy(c, k.end == kNothing);
        // A burst until its end is held: how many frames a write takes along
        // before the holding starts again depends on the clock's readings by
        // both threads, so no fixed count is sure to end on held ones.
        uint32_t n = 0;
        bool held = false; // seen once: the timer may write them just after
        while (n < 200 && !held) {
            ASSERT_EQ(client.send(21, arqtest::make_msg(1, n++, 100)), 100);
            held = n >= 8 && holds_frames(c);
        }
        ASSERT_TRUE(held) << "no burst's end was held in " << n << " frames";
        bool backed_up;
        {
            std::lock_guard<std::mutex> g(c->qmu);
            backed_up = c->sock_full; // a socket the peer has not emptied
        }
        if (k.end == kDelConn) { EXPECT_EQ(arq_del_conn(client.a, 21), 0); }
        if (k.end == kRelease) client.release();
        if (k.end == kRelease && backed_up) {
            // A release drops what an open connection could not write yet,
            // held frames as any other, and the peer hears no orderly close.
            ASSERT_TRUE(server.rec.wait_event(ARQ_EVT_ABORTED, 21, 5000) ||
                        server.rec.wait_event(ARQ_EVT_RESET, 21, 0));
        } else {
            ASSERT_TRUE(server.rec.wait_msgs(n, 5000)) << server.rec.msg_count() << " of " << n;
        }
        auto got = server.rec.msgs();
        for (uint32_t i = 0; i < got.size(); ++i) {
            uint32_t stream = 0, seq = 0;
            ASSERT_TRUE(arqtest::check_msg(got[i].data, &stream, &seq));
            EXPECT_EQ(seq, i);
        }
        if (k.end != kNothing && !backed_up) { EXPECT_TRUE(server.rec.wait_event(ARQ_EVT_CLOSED, 21, 5000)); }
    }
}

// Requests answered one by one from a writer as busy as can be: the answer
// acknowledged each request, so the next one leaves at once.
TEST(TcpHold, ARequestWhoseAnswerCameIsNeverHeld) {
    Node server(ARQ_MODE_SERVER), client(ARQ_MODE_CLIENT);
    server.rec.on_msg = [&](const uint8_t *d, int32_t len, zep_arq_cb_info_t *info) {
        arq_send(server.a, info->key, d, (uint32_t)len, 1);
    };
    ASSERT_EQ(client.connect(server, 22, ARQ_PROTO_TCP), 0);
    TcpConn *c = tcp_conn(client, 22);
    ASSERT_NE(c, nullptr);
    make_busy(c);
    for (uint32_t i = 0; i < 40; ++i) {
        ASSERT_EQ(client.send(22, arqtest::make_msg(2, i, 64)), 64);
        EXPECT_FALSE(holds_frames(c)) << "request " << i << " was held";
        ASSERT_TRUE(client.rec.wait_msgs(i + 1, 5000)) << "no answer to request " << i;
    }
}

} // namespace
