// Internals shared by the TCP transport's thread and its send/connect paths.
#pragma once

#include <sys/epoll.h>

#include <thread>
#include <vector>

#include "arq_tcp.h"
#include "arq_tcp_wire.h"

namespace arq {

// Blocks of frames that went out, kept for the frames that follow. A sender
// that keeps a socket full queues a copy of nearly every frame; without this
// the allocator maps most blocks in afresh and faults them page by page,
// then hands the pages back to the kernel each time the queue drains (a
// quarter of the sending thread's time at 16 KiB). Bounded by the send
// queues' own bounds, so a connection never holds more than its queues
// could; emptied once a housekeeping tick passes with nothing taken.
class BlockCache {
  public:
    static constexpr size_t kMaxBytes = ARQ_SEND_QUEUE_LIMIT + ARQ_PRIO_QUEUE_LIMIT;
    BlockCache() = default;
    BlockCache(const BlockCache &) = delete;
    BlockCache &operator=(const BlockCache &) = delete;
    ~BlockCache() { clear(); }

    // A block for n bytes (n > 0), or nullptr; *cap gets its size.
    uint8_t *take(size_t n, uint32_t *cap);
    // Takes back a block from take (p may be nullptr).
    void give(void *p, uint32_t cap);
    // Once a tick: frees everything when nothing was taken since the last one.
    void age();
    void clear();
    bool empty() const { return blocks_.empty(); }
    size_t bytes() const { return bytes_; }

  private:
    struct Block {
        uint8_t *p;
        uint32_t cap;
    };
    std::vector<Block> blocks_;
    size_t bytes_ = 0;
    bool taken_ = false;
};

inline uint64_t now_ns() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A writer is busy once it has offered kBusyAfter frames in a row, each
// within kBusyGapNs of the end of the call that offered the one before (a
// write of what was held may take longer): a stream, not a request or a
// reply with a few messages, nor mostly requests and answers in turn (on
// loopback 40 us or more apart unless both ends share a CPU; those that
// come faster are told apart by what the peer acknowledged). Only then are
// small frames held back to leave together (see tcp_send_frame_locked).
constexpr uint32_t kBusyAfter = 4;
constexpr uint64_t kBusyGapNs = 20'000;

// Frames of up to 16 KiB of payload (and a caller's header of up to 64
// bytes, such as a link's, in front of it) are held back, until what is
// held reaches kDeferBytes (or nearly fills one gathered write), and for at
// most kDeferNs. Copying a frame costs less than a write of its own up to
// about there (32 KiB frames held two to a write moved a quarter less than
// written one by one); larger ones go out from the caller's buffer.
constexpr size_t kDeferMax = wire::kHeaderLen + 16 * 1024 + 64;
constexpr size_t kDeferBytes = 64 * 1024;
constexpr long kDeferNs = 100'000;

struct WriteRun {
    uint64_t last_ns = 0;
    uint32_t count = 0;
    // A frame offered at now_ns; true when the writer is busy.
    bool offer(uint64_t now_ns) {
        count = now_ns - last_ns < kBusyGapNs ? count + 1 : 0;
        last_ns = now_ns;
        return count >= kBusyAfter;
    }
    // The call that offered it wrote to the socket, ending at now_ns.
    void wrote(uint64_t now_ns) { last_ns = now_ns; }
};

struct TcpConn : Conn {
    TcpConn(uint32_t k, uint64_t g, TcpTransport::Impl *o = nullptr) : Conn(k, ARQ_PROTO_TCP, g), owner(o) {}
    ~TcpConn() override;

    // Guarded by qmu: the socket is written and closed only under it.
    std::mutex qmu;
    int fd = -1;
    SendQueue q;     // items: malloc'd blocks holding whole frames
    QItem partial{}; // frame under way; always finished before any other
    size_t partial_off = 0;
    int ep = -1;             // the epoll set, once registered
    bool registered = false; // known to epoll
    bool want_out = false;   // EPOLLOUT armed
    bool write_failed = false;
    bool sock_full = false; // the last write was cut short; EPOLLOUT clears it
    bool bye_queued = false;
    BlockCache spare; // blocks of frames already written
    WriteRun run;     // how fast frames are offered
    // When the first of the frames now held back for a busy writer was; 0:
    // none are (what is queued, if anything, waits for room in the socket).
    // Written under qmu, read by the thread without it.
    std::atomic<uint64_t> held_since{0};
    uint64_t (*clock_ns)() = now_ns; // read for each frame offered and after each write
    // Reads of this socket by the thread, and how many there had been at our
    // last write: whether the peer said anything since.
    std::atomic<uint32_t> reads{0};
    uint32_t reads_at_write = 0;
    // Writes what was held back once its time is up; nullptr: nothing does
    // (then only the next write, a close or the socket's room takes it).
    TcpTransport::Impl *owner;

    // Epoll thread only.
    wire::FrameReader rx;
    uint64_t last_rx = 0;
    uint64_t last_ping = 0;
    // Last time a write of a backed-up socket got bytes out: the peer's kernel
    // acknowledged some and its reader is alive, though our PING may sit
    // behind those frames. A stopped peer's window stays shut. Written under
    // qmu by the thread or a sender, read by the thread.
    std::atomic<uint64_t> last_progress{0};
    uint64_t deadline = 0;       // hello (accepted, unkeyed) or linger (closing)
    bool keyed = false;          // accepted side: hello seen and key claimed
    bool awaiting_hello = false; // accepted, counted in Impl::unkeyed
    bool accepted = false;       // came in through the listener
    bool got_data = false;       // a message has arrived: the peer is using it
    uint64_t accepted_at = 0;
    bool closing = false;
    bool shut_wr = false;
};

enum class TcpCmdKind {
    Adopt,
    Close
};
struct TcpCmd {
    TcpCmdKind kind;
    std::shared_ptr<TcpConn> c;
};

// Partial frames of all connections together hold at most this much.
constexpr size_t kRxBudget = 64u * 1024 * 1024;

struct TcpTransport::Impl {
    arq_s *inst = nullptr;
    int ep = -1;
    int efd = -1;
    int lfd = -1;
    uint16_t port = 0;
    std::thread thr;
    std::atomic<bool> running{true};

    std::mutex cmd_mu;
    std::vector<TcpCmd> cmds;

    // Epoll thread only.
    std::unordered_map<TcpConn *, std::shared_ptr<TcpConn>> conns;
    std::vector<std::shared_ptr<TcpConn>> graveyard; // freed after the event batch
    std::vector<uint8_t> scratch;
    uint64_t next_tick = 0;
    size_t unkeyed = 0;                                // accepted connections still owing their hello
    std::unordered_map<uint32_t, size_t> unkeyed_from; // the same, by peer address
    wire::RxBudget rx_budget{kRxBudget};
    TcpConn *reading = nullptr;    // whose bytes on_readable is taking in
    size_t delivered = 0;          // messages handed over since the last wait
    size_t delivered_bytes = 0;    // and their bytes
    bool listen_paused = false;    // out of descriptors: the listener is not watched
    uint64_t listen_resume_at = 0; // watch it again then, or once a socket closes
    int spare_fd = -1;             // held in reserve to turn peers away with (listener only)

    // Connections holding frames back for a busy writer, written when the
    // timer runs out. Senders add (under their connection's qmu, then
    // defer_mu), the thread takes; an entry is only a hint, checked against
    // conns before use, and may come more than once.
    int tfd = -1;
    std::mutex defer_mu;
    std::vector<TcpConn *> deferred;
    bool defer_armed = false;
    void write_later(TcpConn *c);
    void write_deferred();

    void wake();
    void post(TcpCmd cmd);
    void run();
    void drain();
    void accept_all();
    bool refuse_pending(int err);
    void watch_listener(bool on);
    void hello_settled(TcpConn *c);
    bool make_room(uint32_t ipv4);
    bool reclaim_rx(size_t n);
    void adopt(const std::shared_ptr<TcpConn> &c);
    void on_readable(TcpConn *c);
    bool on_frame(TcpConn *c, uint8_t type, const uint8_t *p, uint32_t len, int *verdict);
    void on_hello(TcpConn *c, const uint8_t *p, uint32_t len);
    void flush(TcpConn *c);
    void finalize(TcpConn *c);
    void lose(TcpConn *c, uint16_t evt, uint32_t bye_reason);
    void housekeeping();
    void shutdown_all();
};

// Send path, any thread. Writes straight to the socket when nothing is queued,
// else queues; control frames go ahead as priority. A busy writer's small
// frames are queued until they make a large write, or for at most
// kDeferNs.
int tcp_send_frame(TcpConn *c, uint8_t type, const uint8_t *payload, uint32_t len, bool priority);
// The same, called under c->qmu.
int tcp_send_frame_locked(TcpConn *c, uint8_t type, const uint8_t *payload, uint32_t len, bool priority);
// Copies what is left of a frame (header hdr, payload) once `done` of its
// bytes went out; returns the bytes copied.
size_t copy_frame_rest(uint8_t *dst, const uint8_t *hdr, const uint8_t *payload, uint32_t len, size_t done);
// Writes what is queued, priority first, and watches for room while
// anything is left; called under c->qmu. Returns false on a socket error
// (write_failed is set). *wrote (if given) gets the bytes the socket took.
bool tcp_flush_locked(TcpConn *c, size_t *wrote = nullptr);
void tcp_arm_out_locked(TcpConn *c, bool on);

} // namespace arq
