// TCP transport thread: accepts peers, reads and splits frames, writes what
// callers queued, keeps connections alive and closes them.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "arq_tcp_impl.h"

namespace arq {
namespace {
constexpr size_t kScratch = 256 * 1024;
constexpr uint64_t kTickMs = 25;
constexpr int kReadsPerWakeup = 16;
// Peers that have not said hello yet hold a socket each and nothing else.
// Beyond these bounds (in all, and from one address) the oldest such peer
// makes room for a new one: turning the new one away would fail it for
// certain, while the oldest has had the longest chance to speak. A client
// says hello right after the handshake and sends its first message right
// after the welcome, so a flood must outrun it by a whole table to end it.
constexpr size_t kMaxUnkeyed = 64;
constexpr size_t kMaxUnkeyedFromOne = 16;
// With every slot taken, the oldest accepted connection that has not
// carried a single message is ended to make room.
constexpr size_t kMaxConns = 1024;
// A partial frame that has not grown for this long may be ended to let
// another connection's frame in when the receive budget is spent.
constexpr uint64_t kStalledFrameMs = 1000;
constexpr int kAcceptsPerWakeup = 64;
// A stream of small messages wakes this thread for every few of them, and
// each wake-up costs the sending side more than a small message does (an
// interrupt to an idle processor; on a virtual machine an exit to the
// host). After a wake-up that handed over this many, a short pause lets the
// next ones gather in the socket, so a busy stream wakes the thread at most
// once per pause. A lone message, or a request and its reply on a few
// connections, never brings this many at once and passes without one; nor
// does a wake-up that brought this many bytes, whose cost they already
// carry, and during a pause after it the socket would only fill.
constexpr size_t kGatherAfter = 4;
constexpr size_t kGatherBytesBelow = 256 * 1024;
constexpr long kGatherPauseNs = 30'000;
constexpr uint64_t kListenPauseMs = 100; // out of descriptors: try again after
} // namespace

void TcpTransport::Impl::wake() {
    uint64_t one = 1;
    ssize_t r = write(efd, &one, sizeof one);
    (void)r;
}

void TcpTransport::Impl::post(TcpCmd cmd) {
    bool was_empty;
    {
        std::lock_guard<std::mutex> g(cmd_mu);
        was_empty = cmds.empty();
        cmds.push_back(std::move(cmd));
    }
    if (was_empty) wake();
}

void TcpTransport::Impl::write_later(TcpConn *c) {
    bool arm;
    {
        std::lock_guard<std::mutex> g(defer_mu);
        deferred.push_back(c);
        arm = !defer_armed;
        defer_armed = true;
    }
    if (arm) {
        itimerspec t{};
        t.it_value.tv_nsec = kDeferNs;
        timerfd_settime(tfd, 0, &t, nullptr);
    }
}

// A busy writer usually fills a write itself long before its frames are due,
// and starts holding the next ones at once: those are left to it, and the
// timer set again for them, so that a steady stream is never written in
// pieces by this thread as well.
void TcpTransport::Impl::write_deferred() {
    uint64_t v;
    ssize_t r = read(tfd, &v, sizeof v);
    (void)r;
    std::vector<TcpConn *> due;
    {
        std::lock_guard<std::mutex> g(defer_mu);
        due.swap(deferred);
    }
    std::sort(due.begin(), due.end());
    due.erase(std::unique(due.begin(), due.end()), due.end());
    std::vector<TcpConn *> later;
    uint64_t now = now_ns(), first_due = 0;
    for (TcpConn *c : due) {
        if (!conns.count(c)) continue; // one not adopted yet is written once it is
        uint64_t since = c->held_since.load(std::memory_order_relaxed);
        if (!since) continue; // written meanwhile
        if (now - since >= (uint64_t)kDeferNs) {
            flush(c);
            continue;
        }
        later.push_back(c);
        if (!first_due || since + kDeferNs < first_due) first_due = since + kDeferNs;
    }
    std::lock_guard<std::mutex> g(defer_mu);
    // Senders that came meanwhile found the timer set and left it to this.
    deferred.insert(deferred.end(), later.begin(), later.end());
    defer_armed = !deferred.empty();
    if (!defer_armed) return;
    itimerspec t{};
    t.it_value.tv_nsec = first_due ? (long)std::max<uint64_t>(first_due - now, 1) : kDeferNs;
    timerfd_settime(tfd, 0, &t, nullptr);
}

void TcpTransport::Impl::adopt(const std::shared_ptr<TcpConn> &c) {
    if (conns.count(c.get())) return;
    std::lock_guard<std::mutex> g(c->qmu);
    if (c->fd < 0) return;
    conns[c.get()] = c;
    c->ep = ep;
    c->rx.set_budget(&rx_budget);
    epoll_event ev{};
    ev.events = (uint32_t)EPOLLIN | (c->partial.obj || !c->q.empty() ? (uint32_t)EPOLLOUT : 0u);
    ev.data.ptr = c.get();
    epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    c->registered = true;
    c->want_out = (ev.events & EPOLLOUT) != 0;
    c->last_rx = c->last_ping = now_ms();
}

void TcpTransport::Impl::hello_settled(TcpConn *c) {
    if (!c->awaiting_hello) return;
    c->awaiting_hello = false;
    c->rx.hello_only(false);
    --unkeyed;
    auto it = unkeyed_from.find(c->info.addr.address.ipv4);
    if (it != unkeyed_from.end() && --it->second == 0) unkeyed_from.erase(it);
}

// Frees a slot for a new peer from ipv4 by ending the connection that
// holds one longest without using it. False when none holds one unused.
bool TcpTransport::Impl::make_room(uint32_t ipv4) {
    auto from = unkeyed_from.find(ipv4);
    bool one_full = from != unkeyed_from.end() && from->second >= kMaxUnkeyedFromOne;
    bool need_unkeyed = one_full || unkeyed >= kMaxUnkeyed;
    bool need_slot = conns.size() >= kMaxConns;
    while (need_unkeyed || need_slot) {
        TcpConn *victim = nullptr;
        for (auto &kv : conns) {
            TcpConn *c = kv.first;
            if (!c->accepted || c->closing || c->got_data) continue;
            if (need_unkeyed && !c->awaiting_hello) continue;
            if (one_full && c->info.addr.address.ipv4 != ipv4) continue;
            if (!victim || c->accepted_at < victim->accepted_at) victim = c;
        }
        if (!victim) return false;
        if (victim->state.load() == kConnected)
            lose(victim, ARQ_EVT_LOCAL_FAILURE, kReasonAbort);
        else
            finalize(victim);
        from = unkeyed_from.find(ipv4);
        one_full = from != unkeyed_from.end() && from->second >= kMaxUnkeyedFromOne;
        need_unkeyed = one_full || unkeyed >= kMaxUnkeyed;
        need_slot = conns.size() >= kMaxConns;
    }
    return true;
}

void TcpTransport::Impl::watch_listener(bool on) {
    if (lfd < 0 || listen_paused == !on) return;
    if (on) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = &lfd;
        epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    } else {
        epoll_ctl(ep, EPOLL_CTL_DEL, lfd, nullptr);
        listen_resume_at = now_ms() + kListenPauseMs;
    }
    listen_paused = !on;
}

// The receive budget is spent: end the connections whose partial frames
// have stalled longest, largest first, until n bytes are free.
bool TcpTransport::Impl::reclaim_rx(size_t n) {
    uint64_t now = now_ms();
    size_t freed = 0;
    while (freed < n) {
        TcpConn *victim = nullptr;
        for (auto &kv : conns) {
            TcpConn *c = kv.first;
            if (c == reading || c->rx.held() <= wire::FrameReader::kUncharged) continue;
            if (c->last_rx + kStalledFrameMs > now) continue;
            if (!victim || c->rx.held() > victim->rx.held()) victim = c;
        }
        if (!victim) break;
        freed += victim->rx.held() - wire::FrameReader::kUncharged;
        if (victim->state.load() == kConnected)
            lose(victim, ARQ_EVT_LOCAL_FAILURE, kReasonAbort);
        else
            finalize(victim);
    }
    return freed > 0;
}

void TcpTransport::Impl::finalize(TcpConn *c) {
    hello_settled(c);
    c->rx.release();
    listen_resume_at = 0; // a descriptor is free again
    {
        std::lock_guard<std::mutex> g(c->qmu);
        if (c->fd >= 0) {
            if (c->registered) epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, nullptr);
            ::close(c->fd);
            c->fd = -1;
            c->registered = false;
        }
    }
    auto it = conns.find(c);
    if (it != conns.end()) {
        graveyard.push_back(std::move(it->second));
        conns.erase(it);
    }
}

// The connection broke: tell the peer when there is something to tell, close,
// and report the loss (only a connection the application knows of).
void TcpTransport::Impl::lose(TcpConn *c, uint16_t evt, uint32_t bye_reason) {
    if (bye_reason) {
        uint8_t b[wire::kHeaderLen + wire::kReasonLen];
        wire::build_reason(b, wire::kBye, bye_reason);
        std::lock_guard<std::mutex> g(c->qmu);
        if (c->fd >= 0 && !c->partial.obj) (void)!::send(c->fd, b, sizeof b, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    finalize(c);
    inst->report_loss(c, evt);
}

void TcpTransport::Impl::on_hello(TcpConn *c, const uint8_t *p, uint32_t len) {
    hello_settled(c);
    uint32_t key = 0;
    uint8_t version = 0;
    uint32_t reason = 0;
    if (!wire::parse_hello(p, len, &key, &version) || version != kWireVersion || key == 0) {
        reason = kReasonBadHello;
    } else if (inst->stopping.load()) {
        reason = kReasonNoRoom;
    } else {
        c->key = key;
        c->info.key = key;
        c->timeout_ms = inst->conn_timeout_ms.load();
        reason = inst->claim_peer_key(conns[c]); // a holder of the key stays as it is
    }
    if (reason) {
        uint8_t b[wire::kHeaderLen + wire::kReasonLen];
        wire::build_reason(b, wire::kRefuse, reason);
        tcp_send_frame(c, wire::kRefuse, b + wire::kHeaderLen, wire::kReasonLen, true);
        finalize(c);
        return;
    }
    c->keyed = true;
    uint8_t w[wire::kHeaderLen + wire::kWelcomeLen];
    wire::build_welcome(w, kWireVersion);
    // Connected before the welcome leaves, under the lock every send takes:
    // once the peer has its welcome, a send from this side finds the
    // connection, and no frame of such a send can go out ahead of the welcome.
    bool accepted;
    int sent;
    {
        std::lock_guard<std::mutex> g(c->qmu);
        accepted = c->finish_connect(0);
        sent = tcp_send_frame_locked(c, wire::kWelcome, w + wire::kHeaderLen, wire::kWelcomeLen, true);
    }
    if (sent < 0) {
        inst->release_key(c);
        finalize(c);
        return;
    }
    if (!accepted) {
        // arq_del_conn took the key while we accepted. Nobody waits for this
        // connection and the peer has its welcome: tell it we gave up.
        uint8_t b[wire::kHeaderLen + wire::kReasonLen];
        wire::build_reason(b, wire::kBye, kReasonAbort);
        tcp_send_frame(c, wire::kBye, b + wire::kHeaderLen, wire::kReasonLen, true);
        inst->release_key(c);
        finalize(c);
        return;
    }
    inst->report_accept(c);
}

bool TcpTransport::Impl::on_frame(TcpConn *c, uint8_t type, const uint8_t *p, uint32_t len, int *verdict) {
    int st = c->state.load();
    if (st == kConnecting) { // accepted, the hello is due
        if (type != wire::kHello) {
            finalize(c);
            return false;
        }
        on_hello(c, p, len);
        return c->fd >= 0;
    }
    if (st != kConnected || c->closing) return false;
    switch (type) {
    case wire::kData:
        c->got_data = true;
        ++delivered;
        delivered_bytes += len;
        inst->deliver(c, p, len);
        // The callback may have closed it; the rest of the batch then goes.
        return c->fd >= 0 && !c->closing && c->state.load() == kConnected;
    case wire::kPing: tcp_send_frame(c, wire::kPong, nullptr, 0, true); return true;
    case wire::kPong: return true;
    case wire::kBye: {
        uint32_t reason = 0;
        wire::parse_reason(p, len, &reason);
        finalize(c);
        inst->report_loss(c, event_for_reason(reason));
        return false;
    }
    default:
        *verdict = 1; // a handshake frame inside the stream
        return false;
    }
}

void TcpTransport::Impl::on_readable(TcpConn *c) {
    reading = c;
    struct Done {
        TcpConn *&r;
        ~Done() { r = nullptr; }
    } done{reading};
    for (int round = 0; round < kReadsPerWakeup && c->fd >= 0; ++round) {
        // Once the application has closed the connection its stream is only
        // read and dropped, also before this thread has taken the close: a frame
        // refused then cut the read short, and parsing on from there would take
        // the middle of a frame for a header and end the stream at once, unread
        // bytes and all, which the kernel answers with a reset that loses what
        // was still on its way to the peer (the last messages and the BYE).
        const bool drop = c->closing || c->state.load() == kClosed;
        wire::FrameReader::Result r = wire::FrameReader::kOk;
        size_t room = 0;
        uint8_t *dst = drop ? nullptr : c->rx.direct_target(&room, &r);
        if (r == wire::FrameReader::kNoMem) {
            lose(c, ARQ_EVT_LOCAL_FAILURE, kReasonAbort);
            return;
        }
        uint8_t *buf = dst ? dst : scratch.data();
        size_t cap = dst ? room : scratch.size();
        ssize_t n = recv(c->fd, buf, cap, MSG_DONTWAIT);
        if (n == 0) { // the peer's end of stream
            if (c->closing || c->state.load() != kConnected)
                finalize(c);
            else
                lose(c, ARQ_EVT_RESET, 0); // no BYE came first
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            if (c->closing || c->state.load() != kConnected)
                finalize(c);
            else
                lose(c, errno == ETIMEDOUT ? ARQ_EVT_TIMEOUT : ARQ_EVT_RESET, 0);
            return;
        }
        c->last_rx = now_ms();
        c->reads.fetch_add(1, std::memory_order_relaxed);
        if (drop) continue; // draining towards the peer's end of stream
        int verdict = 0;
        auto sink = [&](uint8_t t, const uint8_t *p, uint32_t l) { return on_frame(c, t, p, l, &verdict); };
        r = dst ? c->rx.direct_done((size_t)n, sink) : c->rx.feed(buf, (size_t)n, sink);
        if (r == wire::FrameReader::kBad || verdict) {
            if (c->state.load() == kConnected)
                lose(c, ARQ_EVT_PROTOCOL, kReasonAbort);
            else
                finalize(c);
            return;
        }
        if (r == wire::FrameReader::kNoMem) {
            lose(c, ARQ_EVT_LOCAL_FAILURE, kReasonAbort);
            return;
        }
        if (r == wire::FrameReader::kStopped || (size_t)n < cap) return;
    }
}

void TcpTransport::Impl::flush(TcpConn *c) {
    bool ok;
    {
        std::lock_guard<std::mutex> g(c->qmu);
        if (c->fd < 0) return;
        c->sock_full = false;
        size_t wrote = 0;
        bool were_held = c->held_since.load(std::memory_order_relaxed) != 0; // not waiting for room
        ok = tcp_flush_locked(c, &wrote);
        if (wrote && !were_held) c->last_progress = now_ms();
        if (ok && !c->partial.obj && c->q.empty()) {
            if (c->bye_queued && !c->shut_wr) {
                shutdown(c->fd, SHUT_WR);
                c->shut_wr = true;
            }
            tcp_arm_out_locked(c, false);
        }
    }
    if (!ok) {
        if (c->closing)
            finalize(c);
        else
            lose(c, ARQ_EVT_RESET, 0);
    }
}

// Out of descriptors, a peer would wait in the listen queue until its
// connect deadline. The descriptor held in reserve takes it instead, tells it
// there is no room and is taken back; the application hears of each such
// peer. False when no reserve could be had.
bool TcpTransport::Impl::refuse_pending(int err) {
    if (spare_fd < 0) spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (spare_fd < 0) return false;
    ::close(spare_fd);
    sockaddr_in sa{};
    socklen_t sl = sizeof sa;
    int fd = accept4(lfd, (sockaddr *)&sa, &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
        // What the peer sent already is read first, so that the close does not
        // turn into a reset that could overtake the refusal.
        uint8_t sink[512];
        while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {}
        uint8_t b[wire::kHeaderLen + wire::kReasonLen];
        size_t n = wire::build_reason(b, wire::kRefuse, kReasonNoRoom);
        ssize_t w = ::send(fd, b, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)w;
        ::close(fd);
        zep_arq_cb_info_t info;
        fill_info(&info, 0, ARQ_PROTO_TCP, ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port));
        info.reserved = (uint16_t)err;
        inst->report_refused(&info);
    }
    spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd >= 0 && spare_fd >= 0;
}

void TcpTransport::Impl::accept_all() {
    for (int i = 0; i < kAcceptsPerWakeup; ++i) {
        sockaddr_in sa{};
        socklen_t sl = sizeof sa;
        int fd = accept4(lfd, (sockaddr *)&sa, &sl, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            int err = errno;
            if ((err == EMFILE || err == ENFILE) && refuse_pending(err)) continue;
            // The pending connection stays queued and the listener readable: stop
            // watching it for a while instead of spinning on it.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                watch_listener(false);
                return;
            }
            continue; // that peer's own failure (aborted, network error): the next one
        }
        // A reserve that could not be taken back is taken once descriptors come free.
        if (spare_fd < 0) spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        uint32_t ipv4 = ntohl(sa.sin_addr.s_addr);
        if (inst->stopping.load() || !make_room(ipv4)) {
            ::close(fd);
            continue;
        }
        int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_shared<TcpConn>(0, inst->next_gen.fetch_add(1), this);
        c->fd = fd;
        fill_info(&c->info, 0, ARQ_PROTO_TCP, ipv4, ntohs(sa.sin_port));
        c->accepted = true;
        c->accepted_at = now_ms();
        c->deadline = c->accepted_at + ARQ_CONNECT_DEADLINE_MS;
        c->awaiting_hello = true;
        c->rx.hello_only(true);
        ++unkeyed;
        ++unkeyed_from[ipv4];
        adopt(c);
        if (!conns.count(c.get())) hello_settled(c.get()); // not taken into epoll
        // The hello often came with the handshake: take it now, before more
        // newcomers may count this one among the oldest.
        else
            on_readable(c.get());
    }
}

void TcpTransport::Impl::drain() {
    std::vector<TcpCmd> cs;
    {
        std::lock_guard<std::mutex> g(cmd_mu);
        cs.swap(cmds);
    }
    for (TcpCmd &cmd : cs) {
        TcpConn *c = cmd.c.get();
        adopt(cmd.c);
        if (cmd.kind != TcpCmdKind::Close || c->fd < 0 || c->closing) continue;
        // Graceful close: what was taken goes out, then BYE, then our end of
        // stream; the socket closes at the peer's end of stream or the linger.
        c->closing = true;
        c->deadline = now_ms() + kLingerMs;
        bool ok;
        {
            std::lock_guard<std::mutex> g(c->qmu);
            uint32_t cap = 0;
            uint8_t *b = c->spare.take(wire::kHeaderLen + wire::kReasonLen, &cap);
            if (b) {
                wire::build_reason(b, wire::kBye, kReasonClose);
                c->q.ord.push_back({b, (uint32_t)(wire::kHeaderLen + wire::kReasonLen), cap});
                c->q.ord_bytes += queue_cost(wire::kHeaderLen + wire::kReasonLen);
            }
            c->bye_queued = true;
            ok = tcp_flush_locked(c);
            if (ok && !c->partial.obj && c->q.empty()) {
                shutdown(c->fd, SHUT_WR);
                c->shut_wr = true;
            } else if (ok) {
                tcp_arm_out_locked(c, true);
            }
        }
        if (!ok) finalize(c);
    }
}

void TcpTransport::Impl::housekeeping() {
    uint64_t now = now_ms();
    std::vector<TcpConn *> all;
    all.reserve(conns.size());
    for (auto &kv : conns) all.push_back(kv.first);
    for (TcpConn *c : all) {
        {
            std::lock_guard<std::mutex> g(c->qmu);
            if (c->q.empty() && !c->partial.obj) c->spare.age();
        }
        c->rx.age();
        int st = c->state.load();
        if (c->closing || st == kConnecting) {
            if (now >= c->deadline) finalize(c);
            continue;
        }
        if (st != kConnected) continue; // closed by the application, its close is queued
        uint64_t t = std::max(c->timeout_ms.load(), kMinTimeoutMs);
        uint64_t heard = std::max(c->last_rx, c->last_progress.load());
        uint64_t idle = now > heard ? now - heard : 0;
        if (idle >= t) {
            lose(c, ARQ_EVT_TIMEOUT, 0);
        } else if (idle >= t / 4 && now - c->last_ping >= t / 4) {
            tcp_send_frame(c, wire::kPing, nullptr, 0, true);
            c->last_ping = now;
        }
    }
}

// The instance ends. Connections still open end at once: what they still
// held is dropped, so their peers hear an orderly close only when nothing
// was. Closes already begun run on as they would have, each within its
// linger, so that a program that closes and then stops at once still
// delivers what it sent; their sockets are served meanwhile, with no
// callback any more.
void TcpTransport::Impl::shutdown_all() {
    drain(); // closes posted before the stop begin now
    if (lfd >= 0 && !listen_paused) epoll_ctl(ep, EPOLL_CTL_DEL, lfd, nullptr);
    uint8_t b[wire::kHeaderLen + wire::kReasonLen];
    std::vector<TcpConn *> open;
    for (auto &kv : conns)
        if (!kv.first->closing) open.push_back(kv.first);
    for (TcpConn *c : open) {
        {
            std::lock_guard<std::mutex> g(c->qmu);
            // Frames held back for a busy writer go as far as the socket takes
            // them (it stops at a full one); only what it cannot take is dropped.
            if (c->fd >= 0) tcp_flush_locked(c);
            // Queued frames are dropped here: then the peer must not hear an
            // orderly close. Mid-frame nothing more can be said.
            wire::build_reason(b, wire::kBye, c->q.empty() ? kReasonClose : kReasonAbort);
            if (c->fd >= 0 && c->state.load() == kConnected && !c->bye_queued && !c->partial.obj)
                (void)!::send(c->fd, b, sizeof b, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        finalize(c);
    }
    // Each close ends by its linger at the latest (housekeeping).
    epoll_event evs[64];
    while (!conns.empty()) {
        int n = epoll_wait(ep, evs, 64, (int)kTickMs);
        for (int i = 0; i < n; ++i) {
            void *tag = evs[i].data.ptr;
            if (tag == &efd) {
                uint64_t v;
                ssize_t r = read(efd, &v, sizeof v); // the stop's wake-up
                (void)r;
                continue;
            }
            if (tag == &tfd) { // frames a closing connection still holds back
                write_deferred();
                continue;
            }
            auto *c = static_cast<TcpConn *>(tag);
            if (c->fd >= 0 && (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_readable(c);
            if (c->fd >= 0 && (evs[i].events & EPOLLOUT)) flush(c);
        }
        housekeeping();
        graveyard.clear();
    }
    graveyard.clear();
    std::lock_guard<std::mutex> g(cmd_mu);
    cmds.clear();
}

void TcpTransport::Impl::run() {
    tls_tcp_owner = inst;
    epoll_event evs[128];
    while (running.load()) {
        if (delivered >= kGatherAfter && delivered_bytes < kGatherBytesBelow) {
            // Only the sockets wait: a command (a close, a new connection, the
            // transport's end) or frames held back for too long end the pause.
            pollfd wait_for[2] = {{efd, POLLIN, 0}, {tfd, POLLIN, 0}};
            timespec pause{0, kGatherPauseNs};
            ppoll(wait_for, 2, &pause, nullptr);
        }
        delivered = 0;
        delivered_bytes = 0;
        int n = epoll_wait(ep, evs, 128, conns.empty() && !listen_paused ? 500 : (int)kTickMs);
        for (int i = 0; i < n; ++i) {
            void *tag = evs[i].data.ptr;
            if (tag == &efd) {
                uint64_t v;
                ssize_t r = read(efd, &v, sizeof v);
                (void)r;
                drain();
            } else if (tag == &lfd) {
                accept_all();
            } else if (tag == &tfd) {
                write_deferred();
            } else {
                auto *c = static_cast<TcpConn *>(tag); // alive: closed ones wait in graveyard
                uint32_t e = evs[i].events;
                if (c->fd >= 0 && (e & (EPOLLIN | EPOLLHUP | EPOLLERR))) on_readable(c);
                if (c->fd >= 0 && (e & EPOLLOUT)) flush(c);
            }
        }
        drain();
        uint64_t now = now_ms();
        if (listen_paused && now >= listen_resume_at) watch_listener(true);
        if (now >= next_tick) {
            housekeeping();
            next_tick = now + kTickMs;
        }
        graveyard.clear();
    }
    shutdown_all();
}

TcpTransport *TcpTransport::create(arq_s *inst, uint16_t port, bool listen) {
    auto *im = new Impl;
    im->inst = inst;
    im->scratch.resize(kScratch);
    im->rx_budget.ctx = im;
    im->rx_budget.reclaim = [](void *ctx, size_t n) { return static_cast<Impl *>(ctx)->reclaim_rx(n); };
    im->ep = epoll_create1(EPOLL_CLOEXEC);
    im->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    im->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    bool ok = im->ep >= 0 && im->efd >= 0 && im->tfd >= 0;
    for (int *fd : {&im->efd, &im->tfd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = fd;
        ok = ok && epoll_ctl(im->ep, EPOLL_CTL_ADD, *fd, &ev) == 0;
    }
    if (ok && listen) {
        im->lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int on = 1;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t sl = sizeof sa;
        ok = im->lfd >= 0 && setsockopt(im->lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
             bind(im->lfd, (sockaddr *)&sa, sizeof sa) == 0 && ::listen(im->lfd, 256) == 0 &&
             getsockname(im->lfd, (sockaddr *)&sa, &sl) == 0;
        if (ok) {
            im->port = ntohs(sa.sin_port);
            im->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = &im->lfd;
            ok = epoll_ctl(im->ep, EPOLL_CTL_ADD, im->lfd, &ev) == 0;
        }
    }
    if (!ok) {
        for (int fd : {im->ep, im->efd, im->tfd, im->lfd, im->spare_fd})
            if (fd >= 0) ::close(fd);
        delete im;
        return nullptr;
    }
    im->thr = std::thread([im] { im->run(); });
    return new TcpTransport(im);
}

void TcpTransport::stop() {
    impl_->running.store(false);
    impl_->wake();
}

TcpTransport::~TcpTransport() {
    stop();
    impl_->thr.join();
    for (int fd : {impl_->ep, impl_->efd, impl_->tfd, impl_->lfd, impl_->spare_fd})
        if (fd >= 0) ::close(fd);
    delete impl_;
}

std::shared_ptr<Conn> TcpTransport::make_conn(uint32_t key, uint64_t gen) {
    return std::make_shared<TcpConn>(key, gen, impl_);
}

void TcpTransport::close(const std::shared_ptr<Conn> &c) {
    impl_->post({TcpCmdKind::Close, std::static_pointer_cast<TcpConn>(c)});
}

uint16_t TcpTransport::port() const { return impl_->port; }

} // namespace arq
