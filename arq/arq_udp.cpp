// UDP transport on ENet. The service thread is the only one that touches the
// ENet host; arq_send copies the message into an ENet packet on the caller's
// thread and queues it, so no caller ever waits on ENet or on a callback.
#include "arq_udp.h"

#include <arpa/inet.h>
#include <enet/enet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <cstring>
#include <thread>
#include <vector>

namespace arq {
namespace {

constexpr size_t kPeers = 1024;
// ENet walks its peer table on every service and flush. The table holds
// kPeers slots, but ENet is shown only the slots up to the highest one in
// use plus this many free ones, so that an instance with few connections
// walks few slots while new ones, ours or a peer's, always find room.
constexpr size_t kPeerSpare = 16;
constexpr int kEventsPerRound = 512;
constexpr int kDefaultSockBuf = 4 * 1024 * 1024;
// Housekeeping (lingers, dead peers, ENet's window) runs this often; with
// nothing in flight the loop sleeps up to kIdlePollMs, ENet's pings being
// due seconds apart.
constexpr uint64_t kTickMs = 100;
constexpr int kIdlePollMs = 50;
// Idle connections ping every T/4, but at least this often: each ping
// costs a wake-up on both sides, so many idle links must not ping fast.
constexpr uint32_t kMaxPingIntervalMs = 2000;
// ENet ignores a connect when every peer slot is taken. Every slot may carry
// a connection, but once all are taken, the tick ends up to this many of the
// oldest accepted connections that have carried no message and have waited
// kUnusedGraceMs, so that a newcomer finds a slot again.
constexpr size_t kSpareSlots = 16;
constexpr uint64_t kUnusedGraceMs = 2000;
// Slots past the kPeers, shown to ENet only while no peer can be taken
// (every slot carries a connection, or the instance holds all it may): a
// peer lands on one and is told at once that there is no room, instead of
// hearing nothing until its connect deadline. They never carry a
// connection, so they need no rest.
constexpr size_t kRefusalSlots = 16;
// A peer slot whose connection ended rests this long before ENet may give it
// to another: ENet takes the lowest free slot for an incoming connect, and
// its session number of two bits does not keep a late packet of the old
// connection (a repeated close or message, late under load) from being taken
// as the new one's.
constexpr uint64_t kSlotRestMs = 1000;
// First message from a server on every accepted connection.
constexpr uint8_t kWelcome[8] = {'A', 'R', 'Q', 'U', kWireVersion, 0, 0, 0};

struct UdpConn : Conn {
    UdpConn(uint32_t k, uint64_t g) : Conn(k, ARQ_PROTO_UDP, g) {}
    ~UdpConn() override {
        for (auto *q : {&q.prio, &q.ord})
            for (QItem &it : *q) enet_packet_destroy(static_cast<ENetPacket *>(it.obj));
    }

    std::mutex qmu;
    SendQueue q;                         // guarded by qmu
    std::atomic<bool> in_pending{false}; // listed for the service thread
    // q's byte counts as of the last change, readable without qmu: a send
    // that finds its queue full refuses at once, with no lock and no copy.
    std::atomic<size_t> seen_bytes[2] = {0, 0}; // [priority]
    void publish_bytes() {
        seen_bytes[1].store(q.prio_bytes, std::memory_order_relaxed);
        seen_bytes[0].store(q.ord_bytes, std::memory_order_relaxed);
    }

    // Service thread only, but for closing: the service thread writes it under
    // qmu, where a send reads it, so that nothing is taken after the last pump.
    ENetPeer *peer = nullptr;
    size_t inflight = 0; // queue_cost of the messages ENet holds for this connection
    bool closing = false;
    bool backlog = false;
    bool watched = false;  // listed in Impl::watch
    bool accepted = false; // came in as a server's connection
    bool got_data = false; // a message has arrived from the peer
    bool broke = false;    // sent a command ENet refuses (see carries_refused)
    uint64_t accepted_at = 0;
    uint64_t linger_until = 0;
    uint32_t heard = 0;    // ENet time the peer was last heard from, once connected
    uint32_t dst_ipv4 = 0; // set before the connect is posted
    uint16_t dst_port = 0;
};

enum class CmdKind {
    Connect,
    Abort,
    Close,
    Timeouts
};
struct Cmd {
    CmdKind kind;
    std::shared_ptr<UdpConn> c;
};

// ENet lowers a peer's send window to 64 KiB on its own schedule (each time
// the peer's host recalculates its bandwidth limits, as peers come and go):
// ours is restored every tick, also while a close sends what was queued, or
// a busy peer's close would crawl past its linger.
void keep_window(ENetPeer *p) {
    if (p->state == ENET_PEER_STATE_CONNECTED || p->state == ENET_PEER_STATE_DISCONNECT_LATER)
        p->windowSize = kUdpWindow;
}

void on_packet_free(ENetPacket *p) {
    if (auto *c = static_cast<UdpConn *>(p->userData)) c->inflight -= queue_cost((uint32_t)p->dataLength);
}

int enet_ready() {
    static std::once_flag once;
    static int ok = -1;
    std::call_once(once, [] { ok = enet_initialize(); });
    return ok;
}

uint64_t now_us() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void set_buf(int fd, int opt_force, int opt, int bytes) {
    if (setsockopt(fd, SOL_SOCKET, opt_force, &bytes, sizeof bytes) != 0)
        setsockopt(fd, SOL_SOCKET, opt, &bytes, sizeof bytes);
}

// ENet refuses, without a word, a reliable command that overruns its
// datagram or names a channel we do not have, and a fragment that cannot be
// part of a message of ours: one longer than ARQ_MAX_MESSAGE (ENet's limit
// is set to that), or with fields that do not fit together. Such a command
// is never acknowledged: its sender repeats it until it gives up, and every
// later message of the connection waits behind it, so that the peer would be
// noticed only at its dead-peer time-out. Reads the commands of a datagram
// (from `at`, past its header) field by field, the way ENet reads them:
// true when one of them is such a command.
bool carries_refused(const uint8_t *d, size_t n, size_t at, size_t channels) {
    auto u16 = [d](size_t o) { return (uint32_t)d[o] << 8 | d[o + 1]; };
    auto u32 = [d](size_t o) {
        return (uint32_t)d[o] << 24 | (uint32_t)d[o + 1] << 16 | (uint32_t)d[o + 2] << 8 | d[o + 3];
    };
    while (at + sizeof(ENetProtocolCommandHeader) <= n) {
        const uint8_t cmd = d[at] & ENET_PROTOCOL_COMMAND_MASK;
        if (cmd >= ENET_PROTOCOL_COMMAND_COUNT) return false; // ENet reads no further either
        const size_t size = enet_protocol_command_size(cmd);
        if (size == 0 || at + size > n) return false;
        const size_t c = at;
        at += size;
        const bool bad_channel = d[c + offsetof(ENetProtocolCommandHeader, channelID)] >= channels;
        size_t len = 0;
        switch (cmd) {
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
            len = u16(c + offsetof(ENetProtocolSendReliable, dataLength));
            if (bad_channel || len > n - at) return true;
            break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT: {
            len = u16(c + offsetof(ENetProtocolSendFragment, dataLength));
            const uint32_t count = u32(c + offsetof(ENetProtocolSendFragment, fragmentCount));
            const uint32_t number = u32(c + offsetof(ENetProtocolSendFragment, fragmentNumber));
            const uint32_t total = u32(c + offsetof(ENetProtocolSendFragment, totalLength));
            const uint32_t offset = u32(c + offsetof(ENetProtocolSendFragment, fragmentOffset));
            if (bad_channel || len > n - at || total > ARQ_MAX_MESSAGE ||
                count > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT || number >= count || offset >= total ||
                len > total - offset)
                return true;
            break;
        }
        // Not ours to send; nothing waits behind them. Only skipped.
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
            len = u16(c + offsetof(ENetProtocolSendUnreliable, dataLength));
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
            len = u16(c + offsetof(ENetProtocolSendUnsequenced, dataLength));
            break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            len = u16(c + offsetof(ENetProtocolSendFragment, dataLength));
            break;
        default: break;
        }
        if (len > n - at) return false;
        at += len;
    }
    return false;
}

} // namespace

struct UdpTransport::Impl {
    arq_s *inst = nullptr;
    ENetHost *host = nullptr;
    bool listen = false;
    int efd = -1;
    uint16_t port = 0;
    std::thread thr;
    std::atomic<bool> running{true};

    // The Impl whose service thread this is, for ENet's intercept callback.
    static thread_local Impl *serving;
    // Connections that sent a command ENet refuses, ended once the events
    // taken before it are delivered.
    std::vector<std::shared_ptr<UdpConn>> refused;

    bool may_pause = false; // the receive buffer is large enough (kBulkMinRcvBuf)
    RateMark rate;

    std::mutex cmd_mu; // guards cmds and pending
    std::vector<Cmd> cmds;
    std::vector<std::shared_ptr<UdpConn>> pending;

    // Service thread only.
    std::unordered_map<uint64_t, std::shared_ptr<UdpConn>> live; // own an ENet peer
    // When each ENet peer slot last began an outgoing connect (a count).
    std::vector<uint64_t> slot_used;
    uint64_t slot_clock = 0;
    std::vector<std::shared_ptr<UdpConn>> backlog;
    std::vector<QItem> out;
    uint64_t next_tick = 0;
    // Slots resting (marked ZOMBIE, which ENet neither accepts into nor
    // delivers to), in the order they began to rest, with when they end.
    std::deque<std::pair<size_t, uint64_t>> resting;
    void rest_slot(ENetPeer *p) {
        if (p->state != ENET_PEER_STATE_DISCONNECTED) return; // ENet is not done with it yet
        if ((size_t)(p - host->peers) >= kPeers) return;
        p->state = ENET_PEER_STATE_ZOMBIE;
        resting.emplace_back((size_t)(p - host->peers), now_ms() + kSlotRestMs);
    }
    void wake_rested() {
        if (resting.empty()) return;
        uint64_t now = now_ms();
        while (!resting.empty() && resting.front().second <= now) {
            ENetPeer *p = &host->peers[resting.front().first];
            if (p->state == ENET_PEER_STATE_ZOMBIE) p->state = ENET_PEER_STATE_DISCONNECTED;
            resting.pop_front();
        }
    }
    // Connections that may have something in flight, backed up, closing or
    // connecting: while one does, the loop polls every ms. Listed by whatever
    // starts such work, dropped once it is over, so that an idle loop never
    // walks every connection.
    std::vector<std::shared_ptr<UdpConn>> watch;
    void set_busy(UdpConn *c) {
        if (c->watched) return;
        c->watched = true;
        watch.push_back(live[c->gen]);
    }
    static bool active(const UdpConn *c) {
        return c->peer && (c->inflight > 0 || c->backlog || c->closing || c->state.load() == kConnecting);
    }
    // ICMP errors tell a connect to a closed port at once. With IP_RECVERR a
    // socket takes every such error as its pending error too, and the next
    // send, whatever its destination, fails with it: a peer that died made
    // ENet's next datagram to a live one vanish (on loopback that is the very
    // next datagram, as the error arrives inside the send), again at each
    // retransmission. So the socket takes them only while a connect is in
    // progress, when such a loss can still happen but ends with the connect.
    bool icmp_on = false;
    void take_icmp(bool on) {
        if (on == icmp_on) return;
        int v = on ? 1 : 0;
        setsockopt(host->socket, SOL_IP, IP_RECVERR, &v, sizeof v);
        if (!on) {
            // Turning it off drops the queued errors; a pending one would still
            // fail the next send.
            int err = 0;
            socklen_t l = sizeof err;
            getsockopt(host->socket, SOL_SOCKET, SO_ERROR, &err, &l);
        }
        icmp_on = on;
    }
    bool connecting() const {
        for (const auto &c : watch)
            if (c->peer && c->state.load() == kConnecting) return true;
        return false;
    }

    void wake() {
        uint64_t one = 1;
        ssize_t r = write(efd, &one, sizeof one);
        (void)r;
    }
    void post(Cmd cmd) {
        bool was_empty;
        {
            std::lock_guard<std::mutex> g(cmd_mu);
            was_empty = cmds.empty() && pending.empty();
            cmds.push_back(std::move(cmd));
        }
        if (was_empty) wake();
    }
    void mark_pending(const std::shared_ptr<UdpConn> &c) {
        if (c->in_pending.exchange(true)) return;
        bool was_empty;
        {
            std::lock_guard<std::mutex> g(cmd_mu);
            was_empty = cmds.empty() && pending.empty();
            pending.push_back(c);
        }
        // The service thread drains again after its callbacks return.
        if (was_empty && tls_udp_owner != inst) wake();
    }

    void run();
    ENetPeer *connect_peer(const ENetAddress &a, uint32_t key);
    void drain();
    void service_round();
    void handle_connect(ENetEvent &ev);
    void handle_receive(ENetEvent &ev);
    void handle_disconnect(ENetEvent &ev);
    void incoming(ENetPeer *peer, uint32_t key);
    void make_room();
    void configure(UdpConn *c);
    void pump(UdpConn *c, bool force);
    void pump_backlog();
    void begin_close(UdpConn *c);
    void forget(UdpConn *c);
    bool all_delivered(UdpConn *c);
    void fail_connect(UdpConn *c, int res);
    void drop_after_failure(UdpConn *c, uint16_t evt, uint32_t reason);
    void drain_errqueue();
    static int ENET_CALLBACK inspect(ENetHost *h, ENetEvent *ev);
    void end_refused();
    void fit_peer_window();
    void housekeeping();
    int poll_timeout();
    void shutdown_all();
};

// ---- service thread ------------------------------------------------------

void UdpTransport::Impl::configure(UdpConn *c) {
    ENetPeer *p = c->peer;
    uint32_t t = std::max(c->timeout_ms.load(), kMinTimeoutMs);
    uint32_t ping = std::clamp<uint32_t>(t / 4, 20, kMaxPingIntervalMs);
    enet_peer_ping_interval(p, ping);
    // ENet counts from the oldest unanswered send; with a ping at least every
    // `ping` ms a dead peer is noticed within t.
    enet_peer_timeout(p, ENET_PEER_TIMEOUT_LIMIT, t - ping, t - ping);
    if (p->state == ENET_PEER_STATE_CONNECTED) {
        // Only once connected: configuring the throttle earlier stops the connect.
        enet_peer_throttle_configure(p, ENET_PEER_PACKET_THROTTLE_INTERVAL, ENET_PEER_PACKET_THROTTLE_ACCELERATION, 0);
        p->windowSize = kUdpWindow;
    }
}

// The peer may hear an orderly close only when nothing it was sent is lost:
// a close that drops queued or unacknowledged messages is a failure.
bool UdpTransport::Impl::all_delivered(UdpConn *c) {
    std::lock_guard<std::mutex> g(c->qmu);
    return c->inflight == 0 && c->q.empty();
}

void UdpTransport::Impl::forget(UdpConn *c) {
    if (c->peer) {
        c->peer->data = nullptr;
        rest_slot(c->peer);
    }
    c->peer = nullptr;
    live.erase(c->gen); // may free c
}

void UdpTransport::Impl::fail_connect(UdpConn *c, int res) {
    c->finish_connect(res);
    if (c->peer) enet_peer_reset(c->peer);
    forget(c);
}

// Ends a connection that broke on this side and tells the application.
void UdpTransport::Impl::drop_after_failure(UdpConn *c, uint16_t evt, uint32_t reason) {
    std::shared_ptr<UdpConn> keep = live[c->gen];
    if (c->peer) enet_peer_disconnect_now(c->peer, reason);
    forget(c);
    inst->report_loss(c, evt);
}

void UdpTransport::Impl::pump(UdpConn *c, bool force) {
    out.clear();
    {
        std::lock_guard<std::mutex> g(c->qmu);
        size_t infl = c->inflight;
        bool prio;
        while (QItem *it = c->q.front(&prio)) {
            // Ordinary bytes inside ENet are gated so that priority messages find
            // a bounded amount ahead of them.
            size_t gate = udp_gate(it->len);
            if (!prio && !force && infl > 0 && infl + queue_cost(it->len) > gate) break;
            infl += queue_cost(it->len);
            out.push_back(*it);
            c->q.pop(prio);
        }
        c->publish_bytes();
        c->backlog = !c->q.ord.empty();
    }
    if (c->backlog) backlog.push_back(live[c->gen]);
    if (!out.empty() || c->backlog) set_busy(c);
    // ENet may have lowered the window since the last tick.
    if (!out.empty()) keep_window(c->peer);
    bool failed = false;
    for (QItem &it : out) {
        auto *p = static_cast<ENetPacket *>(it.obj);
        if (failed) {
            enet_packet_destroy(p);
            continue;
        }
        p->freeCallback = on_packet_free;
        p->userData = c;
        c->inflight += queue_cost(it.len);
        if (enet_peer_send(c->peer, 0, p) < 0) {
            enet_packet_destroy(p);
            failed = true;
        }
    }
    out.clear();
    // The peer's close is in (ENet answers it, then reports it): nothing more
    // can go, and the close, not this send, is what ends the connection.
    bool peer_closed =
        c->peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT || c->peer->state == ENET_PEER_STATE_ZOMBIE;
    if (failed && !peer_closed) drop_after_failure(c, ARQ_EVT_LOCAL_FAILURE, kReasonAbort);
}

// Graceful close: what was taken goes into ENet, which disconnects once the
// peer has acknowledged all of it.
void UdpTransport::Impl::begin_close(UdpConn *c) {
    if (!c->peer || c->closing) return;
    {
        std::lock_guard<std::mutex> g(c->qmu);
        c->closing = true;
    }
    c->linger_until = now_ms() + kLingerMs;
    set_busy(c);
    pump(c, true);
    if (c->peer) enet_peer_disconnect_later(c->peer, kReasonClose);
}

void UdpTransport::Impl::pump_backlog() {
    std::vector<std::shared_ptr<UdpConn>> todo;
    todo.swap(backlog);
    for (auto &c : todo)
        if (c->peer && c->backlog && c->state.load() == kConnected) pump(c.get(), c->closing);
}

// ENet would start every connect on its lowest free peer slot. The peer of
// the connection that slot carried before may still be repeating its close
// (until its own time-out), and a session number of two bits does not keep
// that late close from reaching a quick successor on the same slot. So each
// connect takes the free slot that has gone longest without one: a slot then
// comes back only after every other free slot has been used.
ENetPeer *UdpTransport::Impl::connect_peer(const ENetAddress &a, uint32_t key) {
    // Every slot is a candidate, not only those ENet is shown; the window is
    // fitted around the chosen one afterwards.
    host->peerCount = kPeers;
    const size_t n = kPeers;
    if (slot_used.size() != n) slot_used.assign(n, 0);
    size_t pick = n;
    for (size_t i = 0; i < n; ++i)
        if (host->peers[i].state == ENET_PEER_STATE_DISCONNECTED && (pick == n || slot_used[i] < slot_used[pick]))
            pick = i;
    if (pick == n) {
        fit_peer_window();
        return nullptr;
    }
    // Hide the free slots below the chosen one for the duration of the call;
    // nothing else runs on this thread meanwhile.
    std::vector<size_t> hidden;
    for (size_t i = 0; i < pick; ++i)
        if (host->peers[i].state == ENET_PEER_STATE_DISCONNECTED) {
            host->peers[i].state = ENET_PEER_STATE_ZOMBIE;
            hidden.push_back(i);
        }
    ENetPeer *p = enet_host_connect(host, &a, 1, key);
    for (size_t i : hidden) host->peers[i].state = ENET_PEER_STATE_DISCONNECTED;
    if (p) slot_used[(size_t)(p - host->peers)] = ++slot_clock;
    fit_peer_window();
    return p;
}

void UdpTransport::Impl::drain() {
    std::vector<Cmd> cs;
    std::vector<std::shared_ptr<UdpConn>> ps;
    {
        std::lock_guard<std::mutex> g(cmd_mu);
        cs.swap(cmds);
        ps.swap(pending);
    }
    for (Cmd &cmd : cs) {
        UdpConn *c = cmd.c.get();
        switch (cmd.kind) {
        case CmdKind::Connect: {
            if (c->state.load() != kConnecting) break;
            take_icmp(true);
            ENetAddress a{};
            a.host = htonl(c->dst_ipv4);
            a.port = c->dst_port;
            ENetPeer *p = connect_peer(a, c->key);
            if (!p) {
                c->finish_connect(ARQ_ERR_NOMEM);
                break;
            }
            p->data = c;
            c->peer = p;
            live[c->gen] = cmd.c;
            set_busy(c);
            // The caller keeps its own deadline; ENet's must not come first.
            enet_peer_timeout(p, ENET_PEER_TIMEOUT_LIMIT, 2 * ARQ_CONNECT_DEADLINE_MS, 2 * ARQ_CONNECT_DEADLINE_MS);
            break;
        }
        case CmdKind::Abort:
            if (c->peer) {
                enet_peer_disconnect_now(c->peer, kReasonClose);
                forget(c);
            }
            break;
        case CmdKind::Close: begin_close(c); break;
        case CmdKind::Timeouts:
            for (auto &kv : live)
                if (kv.second->peer && !kv.second->closing) configure(kv.second.get());
            break;
        }
    }
    for (auto &c : ps) {
        c->in_pending.store(false);
        if (c->peer && !c->closing && c->state.load() == kConnected) pump(c.get(), false);
    }
}

void UdpTransport::Impl::incoming(ENetPeer *peer, uint32_t key) {
    bool no_room = !listen || inst->stopping.load() || (size_t)(peer - host->peers) >= kPeers;
    uint32_t reason = no_room ? (uint32_t)kReasonNoRoom : key == 0 ? (uint32_t)kReasonBadHello : 0u;
    if (reason) {
        enet_peer_disconnect(peer, reason);
        return;
    }
    auto c = std::make_shared<UdpConn>(key, inst->next_gen.fetch_add(1));
    c->accepted = true;
    c->accepted_at = now_ms();
    fill_info(&c->info, key, ARQ_PROTO_UDP, ntohl(peer->address.host), peer->address.port);
    c->timeout_ms = inst->conn_timeout_ms.load();
    // A connection that holds the key stays as it is.
    if (uint32_t refused = inst->claim_peer_key(c)) {
        enet_peer_disconnect(peer, refused);
        return;
    }
    peer->data = c.get();
    c->peer = peer;
    c->heard = enet_time_get();
    live[c->gen] = c;
    configure(c.get());
    ENetPacket *w = enet_packet_create(kWelcome, sizeof kWelcome, ENET_PACKET_FLAG_RELIABLE);
    if (!w || enet_peer_send(peer, 0, w) < 0) {
        if (w) enet_packet_destroy(w);
        inst->release_key(c.get());
        enet_peer_disconnect(peer, kReasonNoRoom);
        forget(c.get());
        return;
    }
    if (!c->finish_connect(0)) {
        // arq_del_conn took the key while we accepted. Nobody waits for this
        // connection, so end it: the peer must not keep one we ignore.
        enet_peer_disconnect_now(peer, kReasonAbort);
        forget(c.get());
        return;
    }
    inst->report_accept(c.get());
}

// Peers that hold a slot and never use it must not keep others out.
void UdpTransport::Impl::make_room() {
    // Slots past ENet's window are all free (see fit_peer_window): the table
    // is kPeers slots whatever the window shows.
    size_t in_use = 0;
    for (ENetPeer *p = host->peers; p < host->peers + std::min(kPeers, host->peerCount); ++p)
        in_use += p->state != ENET_PEER_STATE_DISCONNECTED;
    if (in_use < kPeers) return;
    uint64_t now = now_ms();
    std::vector<UdpConn *> idle;
    for (auto &kv : live) {
        UdpConn *c = kv.second.get();
        if (c->accepted && !c->got_data && !c->closing && c->peer && c->accepted_at + kUnusedGraceMs <= now)
            idle.push_back(c);
    }
    size_t n = std::min(idle.size(), kSpareSlots);
    std::partial_sort(idle.begin(), idle.begin() + (ptrdiff_t)n, idle.end(),
                      [](const UdpConn *a, const UdpConn *b) { return a->accepted_at < b->accepted_at; });
    for (size_t i = 0; i < n; ++i) drop_after_failure(idle[i], ARQ_EVT_LOCAL_FAILURE, kReasonAbort);
}

void UdpTransport::Impl::handle_connect(ENetEvent &ev) {
    auto *c = static_cast<UdpConn *>(ev.peer->data);
    if (!c) {
        incoming(ev.peer, ev.data);
        return;
    }
    configure(c); // outgoing: now wait for the server's welcome
}

void UdpTransport::Impl::handle_receive(ENetEvent &ev) {
    ENetPacket *pk = ev.packet;
    auto *c = static_cast<UdpConn *>(ev.peer->data);
    int st = c ? c->state.load() : kClosed;
    if (!c || c->closing || st == kClosed) {
        enet_packet_destroy(pk);
        return;
    }
    if (st == kConnecting) {
        bool ok =
            pk->dataLength == sizeof kWelcome && memcmp(pk->data, kWelcome, 4) == 0 && pk->data[4] == kWireVersion;
        enet_packet_destroy(pk);
        if (!ok) {
            enet_peer_disconnect_now(c->peer, kReasonBadHello);
            fail_connect(c, ARQ_ERR_REFUSED);
        } else if (!c->finish_connect(0)) {
            enet_peer_disconnect_now(c->peer, kReasonClose); // the caller gave up already
            forget(c);
        } else {
            c->heard = enet_time_get();
            configure(c);
        }
        return;
    }
    if (pk->dataLength == 0) {
        enet_packet_destroy(pk);
        drop_after_failure(c, ARQ_EVT_PROTOCOL, kReasonAbort);
        return;
    }
    std::shared_ptr<UdpConn> keep = live[c->gen];
    c->heard = enet_time_get();
    c->got_data = true;
    inst->deliver(c, pk->data, (uint32_t)pk->dataLength);
    enet_packet_destroy(pk);
}

void UdpTransport::Impl::handle_disconnect(ENetEvent &ev) {
    auto *c = static_cast<UdpConn *>(ev.peer->data);
    ev.peer->data = nullptr;
    rest_slot(ev.peer); // ENet has reset it
    if (!c) return;
    std::shared_ptr<UdpConn> keep = live[c->gen];
    c->peer = nullptr;
    live.erase(c->gen);
    uint32_t reason = ev.data;
    if (c->state.load() == kConnecting) {
        c->finish_connect(reason == 0 ? ARQ_ERR_TIMEOUT : ARQ_ERR_REFUSED);
    } else if (!c->closing) {
        inst->report_loss(c, reason == 0 ? ARQ_EVT_TIMEOUT : event_for_reason(reason));
    }
}

void UdpTransport::Impl::service_round() {
    int errors = 0;
    bool serviced = false;
    for (int i = 0; i < kEventsPerRound; ++i) {
        ENetEvent ev;
        // One service call reads what the socket holds and walks every peer;
        // the events it queued are then taken without walking them again.
        int r = serviced ? enet_host_check_events(host, &ev) : enet_host_service(host, &ev, 0);
        serviced = true;
        if (r < 0) {
            serviced = false;
            // An oversized or broken datagram: ENet skips it; keep serving.
            if (++errors > 8) break;
            continue;
        }
        if (r == 0) {
            // Every message that came before a refused command is delivered.
            end_refused();
            break;
        }
        switch (ev.type) {
        case ENET_EVENT_TYPE_CONNECT: handle_connect(ev); break;
        case ENET_EVENT_TYPE_RECEIVE: handle_receive(ev); break;
        case ENET_EVENT_TYPE_DISCONNECT: handle_disconnect(ev); break;
        default: break;
        }
        // What the callback sent goes into ENet now, for the next service call
        // to send, not after a whole round of events.
        drain();
    }
}

thread_local UdpTransport::Impl *UdpTransport::Impl::serving = nullptr;

// Every datagram, before ENet reads it: one from a connected peer of ours
// that carries a command ENet refuses marks its connection. ENet's own
// checks of the sender come first, so that nobody else's datagram can.
int ENET_CALLBACK UdpTransport::Impl::inspect(ENetHost *h, ENetEvent *) {
    Impl *im = serving;
    const uint8_t *d = h->receivedData;
    const size_t n = h->receivedDataLength;
    if (!im || n < offsetof(ENetProtocolHeader, sentTime)) return 0;
    const uint32_t word = (uint32_t)d[0] << 8 | d[1];
    const uint32_t flags = word & ENET_PROTOCOL_HEADER_FLAG_MASK;
    const uint32_t session = (word & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
    const uint32_t id = word & ~(uint32_t)(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
    // Compressed datagrams ENet drops itself: we set no compressor.
    if (id >= h->peerCount || (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED)) return 0;
    ENetPeer *p = &h->peers[id];
    auto *c = static_cast<UdpConn *>(p->data);
    if (!c || c->broke || c->closing || c->state.load() != kConnected ||
        (p->state != ENET_PEER_STATE_CONNECTED && p->state != ENET_PEER_STATE_DISCONNECT_LATER) ||
        p->address.host != h->receivedAddress.host || p->address.port != h->receivedAddress.port ||
        (p->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && session != p->incomingSessionID))
        return 0;
    size_t at = flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME ? sizeof(ENetProtocolHeader)
                                                            : offsetof(ENetProtocolHeader, sentTime);
    if (!carries_refused(d, n, at, p->channelCount)) return 0;
    auto it = im->live.find(c->gen);
    if (it == im->live.end()) return 0;
    c->broke = true;
    im->refused.push_back(it->second);
    return 0; // ENet reads it as ever, taking what came before the command
}

void UdpTransport::Impl::end_refused() {
    if (refused.empty()) return;
    std::vector<std::shared_ptr<UdpConn>> todo;
    todo.swap(refused);
    for (auto &c : todo)
        if (c->peer && !c->closing && c->state.load() == kConnected)
            drop_after_failure(c.get(), ARQ_EVT_PROTOCOL, kReasonAbort);
}

// ICMP errors for datagrams we sent: a connect to a closed port or an
// unreachable host ends at once instead of at its deadline.
void UdpTransport::Impl::drain_errqueue() {
    for (int i = 0; i < 64; ++i) {
        uint8_t data[64];
        char ctl[512];
        sockaddr_in dst{};
        iovec iov{data, sizeof data};
        msghdr m{};
        m.msg_name = &dst;
        m.msg_namelen = sizeof dst;
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = ctl;
        m.msg_controllen = sizeof ctl;
        if (recvmsg(host->socket, &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) return;
        for (cmsghdr *cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
            if (cm->cmsg_level != SOL_IP || cm->cmsg_type != IP_RECVERR) continue;
            sock_extended_err ee;
            memcpy(&ee, CMSG_DATA(cm), sizeof ee);
            if (ee.ee_origin != SO_EE_ORIGIN_ICMP || ee.ee_type != 3) continue; // unreachable
            uint32_t ip = ntohl(dst.sin_addr.s_addr);
            uint16_t port = ntohs(dst.sin_port);
            std::vector<UdpConn *> hit;
            for (auto &kv : live)
                if (kv.second->state.load() == kConnecting && kv.second->dst_ipv4 == ip && kv.second->dst_port == port)
                    hit.push_back(kv.second.get());
            for (UdpConn *c : hit) fail_connect(c, ARQ_ERR_UNREACHABLE);
        }
    }
}

// Slots past the window are all disconnected, so ENet (which walks and
// accepts only inside the window) never misses a peer of ours.
void UdpTransport::Impl::fit_peer_window() {
    size_t used = 0;
    for (size_t i = host->peerCount; i > 0; --i)
        if (host->peers[i - 1].state != ENET_PEER_STATE_DISCONNECTED) {
            used = i;
            break;
        }
    // The refusal slots can matter only near the top of the table; only then
    // is the instance asked, under the lock every send takes as well.
    bool refusals = used + kPeerSpare > kPeers && (live.size() >= kPeers || (listen && inst->peers_full()));
    host->peerCount = std::max(used, std::min(refusals ? kPeers + kRefusalSlots : kPeers, used + kPeerSpare));
}

void UdpTransport::Impl::housekeeping() {
    uint64_t now = now_ms();
    if (now < next_tick) return;
    // Here, not at an accept: a full table gets no further connect from ENet.
    if (listen) make_room();
    uint32_t enow = enet_time_get();
    std::vector<UdpConn *> expired, dead;
    for (auto &kv : live) {
        UdpConn *c = kv.second.get();
        if (!c->peer) continue;
        if (c->closing && now >= c->linger_until) expired.push_back(c);
        if (c->closing) keep_window(c->peer); // a close still sends what was queued
        if (c->closing || c->peer->state != ENET_PEER_STATE_CONNECTED || c->state.load() != kConnected) continue;
        keep_window(c->peer);
        // ENet's own verdict waits for a retransmission whose interval doubles
        // each time, so it comes up to about twice the time-out late. Its
        // acknowledgements (of our data or pings) and the peer's messages
        // tell when it was last heard; past the time-out it is dead.
        // ENet's clock is a wrapping u32 of ms.
        uint32_t last = c->peer->lastReceiveTime;
        if ((int32_t)(last - c->heard) > 0 && (int32_t)(enow - last) >= 0) c->heard = last;
        int32_t quiet = (int32_t)(enow - c->heard);
        if (quiet > 0 && (uint32_t)quiet >= std::max(c->timeout_ms.load(), kMinTimeoutMs)) dead.push_back(c);
    }
    next_tick = now + kTickMs;
    if (icmp_on && !connecting()) take_icmp(false);
    for (UdpConn *c : expired) {
        enet_peer_disconnect_now(c->peer, all_delivered(c) ? kReasonClose : kReasonAbort);
        forget(c);
    }
    for (UdpConn *c : dead) {
        std::shared_ptr<UdpConn> keep = live[c->gen];
        // Should it wake up, it hears that we gave up on it.
        enet_peer_disconnect_now(c->peer, kReasonAbort);
        forget(c);
        inst->report_loss(c, ARQ_EVT_TIMEOUT);
    }
}

int UdpTransport::Impl::poll_timeout() {
    {
        std::lock_guard<std::mutex> g(cmd_mu);
        if (!cmds.empty() || !pending.empty()) return 0;
    }
    size_t kept = 0;
    for (auto &c : watch) {
        if (active(c.get()))
            watch[kept++] = std::move(c);
        else
            c->watched = false;
    }
    watch.resize(kept);
    if (!watch.empty()) return 1;
    return live.empty() ? 200 : kIdlePollMs;
}

// The instance ends. Connections still open end at once, with what they
// still held dropped (their peers hear a failure then). Closes already begun
// run on as they would have, each within its own linger, so that a program
// that closes and then stops at once still delivers what it sent; ENet is
// served meanwhile, with no callback any more.
void UdpTransport::Impl::shutdown_all() {
    serving = nullptr; // nothing is reported any more
    refused.clear();
    std::vector<Cmd> cs;
    {
        std::lock_guard<std::mutex> g(cmd_mu);
        cs.swap(cmds);
        pending.clear();
    }
    for (Cmd &cmd : cs)
        if (cmd.kind == CmdKind::Close) begin_close(cmd.c.get());
    for (auto &kv : live) {
        UdpConn *c = kv.second.get();
        c->cancel_connect(ARQ_ERR_CANCELLED);
        if (c->peer && !c->closing) enet_peer_disconnect(c->peer, all_delivered(c) ? kReasonClose : kReasonAbort);
    }
    enet_host_flush(host);
    auto closing = [this] {
        for (auto &kv : live)
            if (kv.second->peer && kv.second->closing) return true;
        return false;
    };
    // Each close ends by its linger at the latest.
    while (closing()) {
        ENetEvent ev;
        int r = enet_host_service(host, &ev, 5);
        if (r > 0 && ev.type == ENET_EVENT_TYPE_RECEIVE) enet_packet_destroy(ev.packet);
        if (r > 0 && ev.type == ENET_EVENT_TYPE_CONNECT) enet_peer_reset(ev.peer);
        if (r > 0 && ev.type == ENET_EVENT_TYPE_DISCONNECT) {
            // ENet has reset the peer: this close is through.
            if (auto *c = static_cast<UdpConn *>(ev.peer->data)) c->peer = nullptr;
            ev.peer->data = nullptr;
        }
        uint64_t now = now_ms();
        for (auto &kv : live) {
            UdpConn *c = kv.second.get();
            if (!c->peer || !c->closing) continue;
            if (now < c->linger_until) {
                keep_window(c->peer);
                continue;
            }
            enet_peer_disconnect_now(c->peer, all_delivered(c) ? kReasonClose : kReasonAbort);
            c->peer->data = nullptr;
            c->peer = nullptr;
        }
    }
    for (auto &kv : live)
        if (kv.second->peer) kv.second->peer->data = nullptr;
    host->peerCount = kPeers + kRefusalSlots;
    enet_host_destroy(host); // frees every packet ENet held: before the conns go
    host = nullptr;
    live.clear();
    backlog.clear();
    watch.clear();
}

void UdpTransport::Impl::run() {
    tls_udp_owner = inst;
    serving = this;
    pollfd fds[2];
    fds[0] = {host->socket, POLLIN, 0};
    fds[1] = {efd, POLLIN, 0};
    while (running.load()) {
        drain();
        service_round();
        drain(); // what the callbacks queued
        pump_backlog();
        wake_rested();
        fit_peer_window();
        housekeeping();
        enet_host_flush(host);
        if (may_pause && bulk_receiving(rate, host->totalReceivedData, host->totalSentData, now_us)) {
            // A command or a send of ours ends the pause at once.
            timespec pause{0, (long)kBulkPauseUs * 1000};
            pollfd e{efd, POLLIN, 0};
            ppoll(&e, 1, &pause, nullptr);
            rate = {host->totalReceivedData, host->totalSentData, now_us()};
        }
        int n = poll(fds, 2, poll_timeout());
        if (n > 0 && (fds[1].revents & POLLIN)) {
            uint64_t v;
            ssize_t r = read(efd, &v, sizeof v);
            (void)r;
        }
        if (n > 0 && (fds[0].revents & POLLERR)) drain_errqueue();
    }
    shutdown_all();
}

// ---- callers' threads ------------------------------------------------------

UdpTransport *UdpTransport::create(arq_s *inst, uint16_t port, bool listen, uint32_t rcvbuf_kib) {
    if (enet_ready() != 0) return nullptr;
    auto *im = new Impl;
    im->inst = inst;
    im->listen = listen;
    ENetAddress a{};
    a.host = ENET_HOST_ANY;
    a.port = port;
    // Bound at once even for a client, so that its port is known from the start.
    im->host = enet_host_create(&a, kPeers + kRefusalSlots, 1, 0, 0);
    im->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (!im->host || im->efd < 0) {
        if (im->host) enet_host_destroy(im->host);
        if (im->efd >= 0) ::close(im->efd);
        delete im;
        return nullptr;
    }
    im->host->maximumPacketSize = ARQ_MAX_MESSAGE;
    im->host->intercept = &Impl::inspect;
    im->host->peerCount = kPeerSpare;
    int fd = im->host->socket;
    int rcv = rcvbuf_kib ? (int)std::min<uint32_t>(rcvbuf_kib, 1u << 20) * 1024 : kDefaultSockBuf;
    set_buf(fd, SO_RCVBUFFORCE, SO_RCVBUF, rcv);
    im->may_pause = rcv >= (int)kBulkMinRcvBuf;
    set_buf(fd, SO_SNDBUFFORCE, SO_SNDBUF, kDefaultSockBuf);
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    if (getsockname(fd, (sockaddr *)&sa, &sl) == 0) im->port = ntohs(sa.sin_port);
    im->thr = std::thread([im] { im->run(); });
    return new UdpTransport(im);
}

void UdpTransport::stop() {
    impl_->running.store(false);
    impl_->wake();
}

UdpTransport::~UdpTransport() {
    stop();
    impl_->thr.join();
    ::close(impl_->efd);
    delete impl_;
}

std::shared_ptr<Conn> UdpTransport::make_conn(uint32_t key, uint64_t gen) {
    return std::make_shared<UdpConn>(key, gen);
}

int UdpTransport::connect(const std::shared_ptr<Conn> &base, uint32_t ipv4, uint16_t port, uint64_t deadline_ms) {
    auto c = std::static_pointer_cast<UdpConn>(base);
    c->dst_ipv4 = ipv4;
    c->dst_port = port;
    fill_info(&c->info, c->key, ARQ_PROTO_UDP, ipv4, port);
    impl_->post({CmdKind::Connect, c});
    int r = c->wait_connect(deadline_ms, &impl_->inst->stopping);
    if (r != 0) impl_->post({CmdKind::Abort, c});
    return r;
}

int UdpTransport::send(const std::shared_ptr<Conn> &base, const void *data, uint32_t len, bool priority) {
    auto *c = static_cast<UdpConn *>(base.get());
    // A full queue costs no packet and no copy; the bound is checked again
    // when the packet goes in.
    size_t seen = c->seen_bytes[priority].load(std::memory_order_relaxed);
    if (seen != 0 && seen + queue_cost(len) > (priority ? ARQ_PRIO_QUEUE_LIMIT : ARQ_SEND_QUEUE_LIMIT))
        return ARQ_ERR_QUEUE_FULL;
    ENetPacket *p = enet_packet_create(data, len, ENET_PACKET_FLAG_RELIABLE);
    if (!p) return ARQ_ERR_NOMEM;
    int32_t r = (int32_t)len;
    {
        std::lock_guard<std::mutex> g(c->qmu);
        // Closed meanwhile: its last pump is over, so this one would never leave.
        if (c->closing)
            r = ARQ_ERR_NOCONN;
        else if (!c->q.push({p, len}, priority))
            r = ARQ_ERR_QUEUE_FULL;
        else
            c->publish_bytes();
    }
    if (r < 0) {
        enet_packet_destroy(p);
        return r;
    }
    impl_->mark_pending(std::static_pointer_cast<UdpConn>(base));
    return r;
}

void UdpTransport::close(const std::shared_ptr<Conn> &base) {
    impl_->post({CmdKind::Close, std::static_pointer_cast<UdpConn>(base)});
}

void UdpTransport::timeouts_changed() { impl_->post({CmdKind::Timeouts, nullptr}); }

int UdpTransport::fd() const { return impl_->host ? impl_->host->socket : -1; }

uint16_t UdpTransport::port() const { return impl_->port; }

} // namespace arq
