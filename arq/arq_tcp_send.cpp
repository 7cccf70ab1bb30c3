// TCP send path and the client side of the handshake. Both run on callers'
// threads; the socket is only ever written under the connection's qmu, with
// non-blocking calls, so no caller waits on a peer or on a callback.
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "arq_tcp_impl.h"

namespace arq {

uint8_t *BlockCache::take(size_t n, uint32_t *cap) {
    taken_ = true;
    // Same-sized frames come back in the order they went: the newest few
    // blocks are the ones still in the processor's cache. A block much larger
    // than the frame is left for a frame of its own size.
    size_t look = std::min<size_t>(blocks_.size(), 4);
    for (size_t i = 0; i < look; ++i) {
        Block &b = blocks_[blocks_.size() - 1 - i];
        if (b.cap >= n && b.cap - n <= n / 4 + 64) {
            uint8_t *p = b.p;
            *cap = b.cap;
            bytes_ -= b.cap;
            b = blocks_.back();
            blocks_.pop_back();
            return p;
        }
    }
    size_t want = (n + 63) & ~(size_t)63; // slightly different lengths share blocks
    auto *p = static_cast<uint8_t *>(std::malloc(want));
    *cap = (uint32_t)want;
    return p;
}

void BlockCache::give(void *p, uint32_t cap) {
    if (!p) return;
    if (cap == 0 || bytes_ + cap > kMaxBytes) {
        std::free(p);
        return;
    }
    blocks_.push_back({static_cast<uint8_t *>(p), cap});
    bytes_ += cap;
}

void BlockCache::age() {
    if (!taken_) clear();
    taken_ = false;
}

void BlockCache::clear() {
    for (Block &b : blocks_) std::free(b.p);
    blocks_.clear();
    blocks_.shrink_to_fit();
    bytes_ = 0;
}

TcpConn::~TcpConn() {
    std::free(partial.obj);
    for (auto *dq : {&q.prio, &q.ord})
        for (QItem &it : *dq) std::free(it.obj);
    if (fd >= 0) ::close(fd);
}

void tcp_arm_out_locked(TcpConn *c, bool on) {
    if (!c->registered || c->want_out == on) return;
    epoll_event ev{};
    ev.events = (uint32_t)EPOLLIN | (on ? (uint32_t)EPOLLOUT : 0u);
    ev.data.ptr = c;
    epoll_ctl(c->ep, EPOLL_CTL_MOD, c->fd, &ev);
    c->want_out = on;
}

// Frames up to this size, with nothing queued before them, are copied
// into one buffer on the caller's stack (small: the library's own threads
// have small stacks) and sent plainly.
constexpr size_t kPlainSendMax = 2048;

static bool soft_error(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

constexpr size_t kMaxIov = 64;

// One gathered write of the frame under way, the priority queue, the
// ordinary queue and the frame `extra` (not queued) in its class's place:
// a priority frame right after the priority queue, an ordinary one last,
// and only when everything queued ahead of it fits in the write. *extra_done
// gets how much of it left, or stays -1 when it was not in the write.
// Returns the bytes written, or -1 on a socket error.
static ssize_t write_gathered(TcpConn *c, const iovec *extra, size_t n_extra, bool extra_prio, ssize_t *extra_done) {
    iovec iov[kMaxIov];
    size_t cnt = 0, np = 0, no = 0, ahead = 0, extra_len = 0;
    bool with_extra = false;
    auto add_extra = [&] {
        with_extra = extra && np == c->q.prio.size() && cnt + n_extra <= kMaxIov;
        if (!with_extra) return;
        for (size_t i = 0; i < cnt; ++i) ahead += iov[i].iov_len;
        for (size_t i = 0; i < n_extra; ++i) {
            iov[cnt++] = extra[i];
            extra_len += extra[i].iov_len;
        }
    };
    if (c->partial.obj) {
        iov[cnt++] = {static_cast<uint8_t *>(c->partial.obj) + c->partial_off, c->partial.len - c->partial_off};
    }
    for (QItem &it : c->q.prio) {
        if (cnt == kMaxIov) break;
        iov[cnt++] = {it.obj, it.len};
        ++np;
    }
    if (extra_prio) add_extra();
    for (QItem &it : c->q.ord) {
        if (cnt == kMaxIov) break;
        iov[cnt++] = {it.obj, it.len};
        ++no;
    }
    if (!extra_prio && no == c->q.ord.size()) add_extra();
    size_t total = 0;
    for (size_t i = 0; i < cnt; ++i) total += iov[i].iov_len;
    if (cnt == 0) return 0;
    // What is left after this write waits for room in the socket.
    bool were_held = c->held_since.load(std::memory_order_relaxed) != 0;
    c->held_since.store(0, std::memory_order_relaxed);
    c->reads_at_write = c->reads.load(std::memory_order_relaxed);
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = cnt;
    ssize_t w;
    do { w = sendmsg(c->fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT); } while (w < 0 && errno == EINTR);
    if (w < 0) {
        if (!soft_error(errno)) {
            c->write_failed = true;
            return -1;
        }
        c->sock_full = true;
        return 0;
    }
    if ((size_t)w < total) c->sock_full = true;
    size_t queued = total - extra_len;
    // Room for frames that waited for it tells that the peer takes them;
    // frames only held back tell nothing.
    if (w > 0 && queued > 0 && !were_held) c->last_progress.store(now_ms(), std::memory_order_relaxed);
    // The queued bytes the socket took: those ahead of the frame, and for a
    // priority frame the ordinary ones it took after it.
    size_t left = (size_t)w, after = 0;
    if (with_extra) {
        size_t got = left > ahead ? std::min(left - ahead, extra_len) : 0;
        *extra_done = (ssize_t)got;
        after = left > ahead + extra_len ? left - ahead - extra_len : 0;
        left = std::min(left, ahead);
    }
    if (c->partial.obj) {
        size_t rem = c->partial.len - c->partial_off;
        if (left < rem) {
            c->partial_off += left;
            return w;
        }
        left -= rem;
        c->spare.give(c->partial.obj, c->partial.cap);
        c->partial = {};
        c->partial_off = 0;
    }
    // Whole items leave their queue; one begun becomes the partial frame.
    for (int pass = 0; pass < 2; ++pass) {
        bool prio = pass == 0;
        if (!prio && with_extra && extra_prio) left = after;
        std::deque<QItem> &dq = prio ? c->q.prio : c->q.ord;
        for (size_t n = prio ? np : no; n > 0 && left > 0; --n) {
            QItem it = dq.front();
            c->q.pop(prio);
            if (left >= it.len) {
                left -= it.len;
                c->spare.give(it.obj, it.cap);
            } else {
                c->partial = it;
                c->partial_off = left;
                left = 0;
            }
        }
    }
    return w;
}

bool tcp_flush_locked(TcpConn *c, size_t *wrote) {
    if (wrote) *wrote = 0;
    while (!c->sock_full && (c->partial.obj || !c->q.empty())) {
        ssize_t w = write_gathered(c, nullptr, 0, false, nullptr);
        if (w < 0) return false;
        if (wrote) *wrote += (size_t)w;
    }
    // What the socket did not take, held frames among it, waits for its room.
    tcp_arm_out_locked(c, c->partial.obj || !c->q.empty());
    return true;
}

size_t copy_frame_rest(uint8_t *dst, const uint8_t *hdr, const uint8_t *payload, uint32_t len, size_t done) {
    size_t total = wire::kHeaderLen + len, at = 0;
    if (done >= total) return 0;
    if (done < wire::kHeaderLen) {
        at = wire::kHeaderLen - done;
        std::memcpy(dst, hdr + done, at);
        done = wire::kHeaderLen;
    }
    if (total > done) std::memcpy(dst + at, payload + (done - wire::kHeaderLen), total - done);
    return at + (total - done);
}

int tcp_send_frame(TcpConn *c, uint8_t type, const uint8_t *payload, uint32_t len, bool priority) {
    std::lock_guard<std::mutex> g(c->qmu);
    return tcp_send_frame_locked(c, type, payload, len, priority);
}

// Whether a busy writer's next frame may wait for more: when the peer said
// nothing since our last write (a stream one way), or has yet to
// acknowledge bytes we wrote, as the kernel's own coalescing asks before it
// holds a small segment back. A request whose answer came, acknowledging
// it, is never held.
static bool may_hold(const TcpConn *c) {
    if (c->reads.load(std::memory_order_relaxed) == c->reads_at_write) return true;
    int n = 0;
    return ioctl(c->fd, SIOCOUTQ, &n) == 0 && n > 0;
}

// Room to hold one more frame back: what is held stays one gathered write.
static bool defer_room(const TcpConn *c, size_t total) {
    return c->q.prio_bytes + c->q.ord_bytes + queue_cost((uint32_t)total) < kDeferBytes &&
           c->q.prio.size() + c->q.ord.size() + 3 < kMaxIov;
}

int tcp_send_frame_locked(TcpConn *c, uint8_t type, const uint8_t *payload, uint32_t len, bool priority) {
    uint8_t hdr[wire::kHeaderLen];
    wire::put_header(hdr, type, len);
    size_t total = wire::kHeaderLen + len;
    if (c->fd < 0 || c->write_failed || c->bye_queued) return ARQ_ERR_NOCONN;
    // A busy writer's small frames wait in the queue for the frame that fills
    // a large write, which takes them all in one system call, as a kernel
    // socket without TCP_NODELAY joins a busy writer's sends into full
    // segments. Every write of ours costs the whole path through both ends'
    // stacks (on loopback in the very call) and a wake-up of the reader, so a
    // stream of 1 KiB frames written one by one moves several times less than
    // the same stream written in 64 KiB pieces. Held frames count against
    // the queue's bound like any others; priority frames still go ahead of
    // ordinary ones; the thread writes what is held at most kDeferNs later.
    uint64_t now = c->clock_ns();
    bool busy = c->run.offer(now);
    // Frames queued but not held wait for room in the socket: this one then
    // takes the write below, which tries them all again.
    bool queued = c->partial.obj || !c->q.empty();
    uint64_t since = c->held_since.load(std::memory_order_relaxed);
    if (busy && total <= kDeferMax && defer_room(c, total) &&
        (queued ? since && now - since < kDeferNs : may_hold(c))) {
        uint32_t cap = 0;
        uint8_t *blk = c->spare.take(total, &cap);
        if (!blk) return ARQ_ERR_NOMEM;
        std::memcpy(blk, hdr, wire::kHeaderLen);
        if (len) std::memcpy(blk + wire::kHeaderLen, payload, len);
        if (!c->q.push({blk, (uint32_t)total, cap}, priority)) {
            c->spare.give(blk, cap);
            return ARQ_ERR_QUEUE_FULL;
        }
        if (!queued) {
            c->held_since.store(now ? now : 1, std::memory_order_relaxed);
            if (c->owner) c->owner->write_later(c);
        }
        return (int32_t)len;
    }
    // Whatever is queued may have room by now, even after a write that was
    // cut short: the kernel frees room as the peer acknowledges, and on a long
    // path a socket refilled only at the thread's EPOLLOUT runs dry meanwhile.
    // It goes out from here in the same system call as this frame, so that a
    // steady sender rarely needs the thread or a copy. Priority frames may
    // overtake, ordinary ones must wait their turn.
    ssize_t done = -1; // bytes of this frame written; -1 while it was in no write
    iovec frame[2] = {{hdr, wire::kHeaderLen}, {const_cast<uint8_t *>(payload), len}};
    c->sock_full = false; // this write tells again
    if (total <= kPlainSendMax && !queued) {
        // A small frame alone goes as one plain buffer: the gathered write's
        // longer path through the kernel (the vector read in, per call) costs
        // a fifth of a 1 KiB message's time, more than copying it here.
        uint8_t one[kPlainSendMax];
        std::memcpy(one, hdr, wire::kHeaderLen);
        if (len) std::memcpy(one + wire::kHeaderLen, payload, len);
        c->reads_at_write = c->reads.load(std::memory_order_relaxed);
        ssize_t w;
        do { w = ::send(c->fd, one, total, MSG_NOSIGNAL | MSG_DONTWAIT); } while (w < 0 && errno == EINTR);
        if (w < 0 && !soft_error(errno)) {
            c->write_failed = true; // the thread sees it and reports the loss
            return ARQ_ERR_NOCONN;
        }
        if (w < (ssize_t)total) c->sock_full = true;
        if (w > 0) done = w;
    }
    while (done < 0 && !c->sock_full) {
        // On a socket error the thread sees it and reports the loss.
        if (write_gathered(c, frame, len ? 2 : 1, priority, &done) < 0) return ARQ_ERR_NOCONN;
    }
    c->run.wrote(c->clock_ns());
    if (done == (ssize_t)total) {
        // A priority frame goes ahead of ordinary ones, which may not all have fit.
        if (c->partial.obj || !c->q.empty()) tcp_arm_out_locked(c, true);
        return (int32_t)len;
    }
    uint32_t cap = 0;
    uint8_t *blk = c->spare.take(total, &cap);
    if (!blk) {
        if (done > 0) c->write_failed = true; // half a frame is out: the stream is lost
        return ARQ_ERR_NOMEM;
    }
    // Only what the socket did not take is copied; of a large frame it took most.
    size_t rest = copy_frame_rest(blk, hdr, payload, len, done > 0 ? (size_t)done : 0);
    if (done > 0) {
        // Everything queued ahead of it went before it: the rest of it is next.
        c->partial = {blk, (uint32_t)rest, cap};
        c->partial_off = 0;
    } else if (!c->q.push({blk, (uint32_t)rest, cap}, priority)) {
        c->spare.give(blk, cap);
        return ARQ_ERR_QUEUE_FULL;
    }
    tcp_arm_out_locked(c, true);
    return (int32_t)len;
}

// ---- client handshake --------------------------------------------------------

namespace {

int wait_io(int fd, short events, uint64_t deadline, Conn *c, const std::atomic<bool> *stop) {
    for (;;) {
        if (c->state.load() != kConnecting || stop->load()) return ARQ_ERR_CANCELLED;
        uint64_t now = now_ms();
        if (now >= deadline) return ARQ_ERR_TIMEOUT;
        pollfd p{fd, events, 0};
        int n = poll(&p, 1, (int)std::min<uint64_t>(deadline - now, 20));
        if (n > 0) return 0;
        if (n < 0 && errno != EINTR) return ARQ_ERR_UNREACHABLE;
    }
}

int write_all(int fd, const uint8_t *p, size_t n, uint64_t deadline, Conn *c, const std::atomic<bool> *stop) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= (size_t)w;
        } else if (w < 0 && soft_error(errno)) {
            if (int r = wait_io(fd, POLLOUT, deadline, c, stop)) return r;
        } else {
            return ARQ_ERR_UNREACHABLE;
        }
    }
    return 0;
}

// Reads exactly n bytes: nothing of what follows the server's answer.
int read_exact(int fd, uint8_t *p, size_t n, uint64_t deadline, Conn *c, const std::atomic<bool> *stop) {
    while (n > 0) {
        ssize_t r = recv(fd, p, n, MSG_DONTWAIT);
        if (r > 0) {
            p += r;
            n -= (size_t)r;
        } else if (r == 0) {
            return ARQ_ERR_REFUSED; // the peer took the connection and closed it
        } else if (soft_error(errno)) {
            if (int e = wait_io(fd, POLLIN, deadline, c, stop)) return e;
        } else {
            return errno == ECONNRESET ? ARQ_ERR_REFUSED : ARQ_ERR_UNREACHABLE;
        }
    }
    return 0;
}

int handshake(int fd, TcpConn *c, uint32_t ipv4, uint16_t port, uint64_t deadline, const std::atomic<bool> *stop) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ipv4);
    if (::connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
        if (errno != EINPROGRESS) return ARQ_ERR_UNREACHABLE;
        if (int r = wait_io(fd, POLLOUT, deadline, c, stop)) return r;
        int err = 0;
        socklen_t el = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err != 0) return ARQ_ERR_UNREACHABLE;
    }
    uint8_t hello[wire::kHeaderLen + wire::kHelloLen];
    size_t hl = wire::build_hello(hello, c->key, kWireVersion);
    if (int r = write_all(fd, hello, hl, deadline, c, stop)) return r;
    uint8_t hdr[wire::kHeaderLen];
    if (int r = read_exact(fd, hdr, sizeof hdr, deadline, c, stop)) return r;
    uint32_t len = wire::get_u32(hdr + 1);
    if (!wire::header_ok(hdr[0], len) || (hdr[0] != wire::kWelcome && hdr[0] != wire::kRefuse))
        return ARQ_ERR_REFUSED; // not an answer of ours
    uint8_t body[wire::kWelcomeLen];
    if (int r = read_exact(fd, body, len, deadline, c, stop)) return r;
    uint8_t version = 0;
    if (hdr[0] != wire::kWelcome || !wire::parse_welcome(body, len, &version) || version != kWireVersion)
        return ARQ_ERR_REFUSED;
    return 0;
}

} // namespace

int TcpTransport::connect(const std::shared_ptr<Conn> &base, uint32_t ipv4, uint16_t port, uint64_t deadline_ms) {
    auto c = std::static_pointer_cast<TcpConn>(base);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return ARQ_ERR_NOMEM;
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const std::atomic<bool> *stop = &impl_->inst->stopping;
    int r = handshake(fd, c.get(), ipv4, port, deadline_ms, stop);
    if (r != 0) {
        ::close(fd);
        c->cancel_connect(r);
        return r;
    }
    fill_info(&c->info, c->key, ARQ_PROTO_TCP, ipv4, port);
    {
        std::lock_guard<std::mutex> g(c->qmu);
        c->fd = fd;
    }
    if (!c->finish_connect(0)) { // cancelled at the last moment
        std::lock_guard<std::mutex> g(c->qmu);
        ::close(c->fd);
        c->fd = -1;
        return ARQ_ERR_CANCELLED;
    }
    impl_->post({TcpCmdKind::Adopt, c});
    return 0;
}

int TcpTransport::send(const std::shared_ptr<Conn> &c, const void *data, uint32_t len, bool priority) {
    return tcp_send_frame(static_cast<TcpConn *>(c.get()), wire::kData, static_cast<const uint8_t *>(data), len,
                          priority);
}

int TcpTransport::fd(const std::shared_ptr<Conn> &base) const {
    auto *c = static_cast<TcpConn *>(base.get());
    std::lock_guard<std::mutex> g(c->qmu);
    return c->fd;
}

} // namespace arq
