// UDP transport: one ENet host owned by one service thread. Other threads only
// queue work for it and wake it through an eventfd.
#pragma once

#include <algorithm>
#include <memory>

#include "arq_internal.h"

namespace arq {

// The ENet send window (bytes sent and not yet acknowledged), which ENet
// itself would keep at 64 KiB.
constexpr uint32_t kUdpWindow = 1024 * 1024;
// Bytes of one connection's ordinary messages that ENet may hold at once:
// one window, or 64 messages up to four windows. A message stays inside ENet
// until all its fragments are acknowledged, so on a lossy path large
// messages waiting for a retransmission would fill a gate of one window and
// stop the stream; small ones rarely wait, and for them a longer queue only
// costs: ENet walks all of it on every service while the window is full.
constexpr uint32_t kUdpGate = 4 * kUdpWindow;
inline size_t udp_gate(uint32_t len) {
    size_t l = len;
    return std::max(std::max<size_t>(kUdpWindow, std::min<size_t>(kUdpGate, 64 * l)), 2 * l);
}

// A side that takes a fast stream and sends little back pauses briefly
// before it serves ENet again, so that one service takes a batch of
// datagrams and ENet acknowledges them together (up to 32 in a datagram).
// Served as they come, the datagrams of a stream drew an acknowledgement
// datagram for every one or two, and the sender, which must read each of
// them, carried less. Only past kBulkBytes within kBulkWindowUs (160 MB/s),
// so that slower streams, requests and their answers never wait.
constexpr uint32_t kBulkBytes = 32 * 1024;
constexpr uint64_t kBulkWindowUs = 200;
constexpr uint64_t kBulkPauseUs = 50;
// The pause lets the socket fill; a small receive buffer is left alone.
constexpr uint32_t kBulkMinRcvBuf = 256 * 1024;

// ENet's byte counters (which wrap) and the time at the start of a window.
struct RateMark {
    uint32_t rx = 0, tx = 0;
    uint64_t at_us = 0;
};
// Called after each service with ENet's totals: true when the last
// kBulkBytes this side received came within kBulkWindowUs while it sent less
// than a quarter as much (its acknowledgements), and it should pause. The
// clock is read only once a window's bytes are in, then the next window
// starts; after a pause the caller starts one, so that the pause is not
// counted.
template <class Now> inline bool bulk_receiving(RateMark &m, uint32_t rx_total, uint32_t tx_total, Now now_us) {
    uint32_t rx = rx_total - m.rx, tx = tx_total - m.tx;
    if (rx < kBulkBytes) return false;
    uint64_t now = now_us();
    bool bulk = now - m.at_us <= kBulkWindowUs && tx < rx / 4;
    m = {rx_total, tx_total, now};
    return bulk;
}

class UdpTransport {
  public:
    // port 0: ephemeral. listen: accept peers' connections. nullptr on failure.
    static UdpTransport *create(arq_s *inst, uint16_t port, bool listen, uint32_t rcvbuf_kib);
    // Ends every connection still open, lets the closes already begun finish
    // (each within its linger, without callbacks) and joins the service thread.
    ~UdpTransport();
    // Tells the service thread to begin that at once, so that both transports
    // of an instance wind down together.
    void stop();

    std::shared_ptr<Conn> make_conn(uint32_t key, uint64_t gen);
    // Blocks until connected, refused, unreachable, cancelled or the deadline.
    int connect(const std::shared_ptr<Conn> &c, uint32_t ipv4, uint16_t port, uint64_t deadline_ms);
    int send(const std::shared_ptr<Conn> &c, const void *data, uint32_t len, bool priority);
    // Graceful close: what was taken is still delivered, then ENet disconnects.
    void close(const std::shared_ptr<Conn> &c);
    // Re-applies the instance time-out to every connection without its own.
    void timeouts_changed();
    int fd() const;
    uint16_t port() const;

    struct Impl;

  private:
    explicit UdpTransport(Impl *impl) : impl_(impl) {}
    Impl *impl_;
};

} // namespace arq
