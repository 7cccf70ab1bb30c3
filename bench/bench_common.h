// What every benchmark run shares: message contents the receiver can check,
// the sender and receiver logic of a throughput or round-trip run over any
// transport, and the statistics printed per row.
//
// A throughput run sends stamped messages of one size for a fixed time and
// keeps at most a window of bytes not yet acknowledged by the receiver; the
// receiver checks every byte of every message against the message its
// sequence number stands for and acknowledges every sixteenth of the
// window. When the sender's time is up it sends END with its count; the receiver answers with a REPORT of
// what it counted and how many messages were bad. The run fails unless
// every message came whole and in order.
//
// A round-trip run sends one stamped message, the receiver echoes it from
// its receive callback, and the sender's receive callback checks the echo
// and sends the next one, so that a row and its baseline make the same
// thread hops: none beyond the transports' own.
#pragma once

#include <dirent.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// This process's threads, by kernel id, in ascending order.
inline std::vector<long> thread_ids() {
    std::vector<long> tids;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') tids.push_back(std::atol(e->d_name));
        closedir(d);
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

// Those of b not in a (both ascending).
inline std::vector<long> threads_added(const std::vector<long> &a, const std::vector<long> &b) {
    std::vector<long> out;
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(out));
    return out;
}

// Pins a run's threads by what they do, alike for a row and its baseline:
// the thread that writes the data to the socket on one CPU, the receiving
// side's threads on a second, every other thread of the process (a caller
// that only hands its messages over, a reader of acknowledgements) on a
// third. The kernel otherwise places a run's sender and receiver on one core
// in some repetitions and apart in others, which moves loopback figures by a
// third; and a cache line passed between two of this machine's CPUs costs up
// to eight times more for some pairs than for others, so pinning by the order
// the threads were made put a row's sender and its baseline's on different
// pairs and compared the pairs. The CPUs are those the process was given,
// taken at the first call (threads made later inherit the caller's single
// CPU). False when a thread did not get its CPU or fewer than three exist.
inline bool pin_roles(const std::vector<long> &sender, const std::vector<long> &receiver) {
    static const std::vector<int> cpus = [] {
        std::vector<int> v;
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int i = 0; i < CPU_SETSIZE; ++i)
                if (CPU_ISSET(i, &allowed)) v.push_back(i);
        return v;
    }();
    if (cpus.size() < 3) return false;
    auto has = [](const std::vector<long> &v, long t) { return std::find(v.begin(), v.end(), t) != v.end(); };
    bool ok = true;
    for (long t : thread_ids()) {
        int cpu = has(sender, t) ? cpus[1] : has(receiver, t) ? cpus[2] : cpus[0];
        cpu_set_t one, got;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity((pid_t)t, sizeof one, &one) != 0 || sched_getaffinity((pid_t)t, sizeof got, &got) != 0 ||
            CPU_COUNT(&got) != 1 || !CPU_ISSET(cpu, &got))
            ok = false;
    }
    return ok;
}

using Clock = std::chrono::steady_clock;
inline double secs_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bytes every send buffer keeps writable in front of the payload (the link
// writes its header there).
constexpr uint32_t kRoom = 64;
// Transport result for a full send queue.
constexpr int32_t kQueueFull = -10;

inline void put64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint64_t get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= (uint64_t)p[i] << (8 * i);
    return v;
}
inline uint64_t mix64(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

// ---- Message contents ------------------------------------------------------

// A data message of n >= kMinData bytes differs with its sequence number
// throughout: n bytes of a fixed pseudo-random run of 2n, from an offset
// drawn from the sequence, with the sequence (mixed with the block offset)
// over the first 8 bytes of every 1 KiB block. The receiver compares every
// byte, so a lost, repeated, reordered, cut or damaged message, or a
// fragment of another one, shows. The sender's messages are views into one
// buffer: nothing is copied per message but the stamps and the room in
// front, which are put back before the next.
constexpr size_t kBlock = 1024;
constexpr uint32_t kMinData = 32;

class Pattern {
  public:
    explicit Pattern(size_t n) : n_(n), src_(kRoom + 2 * n) {
        uint64_t s = 0x9e3779b97f4a7c15ULL;
        for (size_t i = 0; i < src_.size(); ++i) src_[i] = (uint8_t)(mix64(s + i) >> 24);
        work_ = src_;
    }
    static uint64_t block_stamp(uint64_t seq, size_t off) { return seq ^ ((uint64_t)off << 40); }
    // Message seq with kRoom writable bytes in front, valid until the next call.
    uint8_t *message(uint64_t seq) {
        uint8_t *m = work_.data() + kRoom + last_;
        std::memcpy(m - kRoom, src_.data() + last_, kRoom); // what a transport wrote in front
        for (size_t off = 0; off + 8 <= n_; off += kBlock) std::memcpy(m + off, src_.data() + kRoom + last_ + off, 8);
        last_ = offset(seq);
        m = work_.data() + kRoom + last_;
        for (size_t off = 0; off + 8 <= n_; off += kBlock) put64(m + off, block_stamp(seq, off));
        return m;
    }
    // Whether p (n bytes) is message seq, every byte of it.
    bool matches(const uint8_t *p, uint64_t seq) const {
        const uint8_t *want = src_.data() + kRoom + offset(seq);
        for (size_t off = 0; off < n_; off += kBlock) {
            size_t body = off, end = std::min(n_, off + kBlock);
            if (off + 8 <= n_) {
                if (get64(p + off) != block_stamp(seq, off)) return false;
                body += 8;
            }
            if (std::memcmp(p + body, want + body, end - body) != 0) return false;
        }
        return true;
    }
    size_t size() const { return n_; }

  private:
    size_t offset(uint64_t seq) const { return (size_t)(mix64(seq + 0x51ed) % n_); }
    size_t n_;
    std::vector<uint8_t> src_, work_;
    size_t last_ = 0;
};

// Checks data messages as they arrive, every byte; the first fault is kept
// as text.
class Checker {
  public:
    explicit Checker(uint32_t size) : pat_(size) {}
    bool check(const uint8_t *p, uint32_t n) {
        if (n != pat_.size()) return fail("length %u, expected %zu", n, pat_.size());
        uint64_t seq = get64(p);
        if (seq != next_)
            return fail("sequence %llu, expected %llu", (unsigned long long)seq, (unsigned long long)next_);
        if (!pat_.matches(p, seq)) return fail("content of message %llu", (unsigned long long)seq);
        ++next_;
        return true;
    }
    uint64_t good() const { return next_; }
    uint64_t bad() const { return bad_; }
    const std::string &first_error() const { return err_; }

  private:
    template <class... A> bool fail(const char *fmt, A... a) {
        if (bad_++ == 0) {
            char t[160];
            std::snprintf(t, sizeof t, fmt, a...);
            err_ = t;
        }
        ++next_; // the next one is judged on its own
        return false;
    }
    Pattern pat_;
    uint64_t next_ = 0, bad_ = 0;
    std::string err_;
};

// Control messages are exactly kCtlLen bytes, which no data message is.
constexpr uint32_t kCtlLen = 24;
enum CtlKind : uint32_t {
    kAck = 1,
    kEnd = 2,
    kReport = 3
};
constexpr uint32_t kCtlMagic = 0x4c544342; // "BCTL"

struct Ctl {
    uint32_t kind = 0;
    uint64_t a = 0, b = 0;
};
inline void ctl_encode(uint8_t *p, const Ctl &c) {
    put64(p, kCtlMagic | (uint64_t)c.kind << 32);
    put64(p + 8, c.a);
    put64(p + 16, c.b);
}
inline bool ctl_decode(const uint8_t *p, uint32_t n, Ctl *c) {
    if (n != kCtlLen) return false;
    uint64_t h = get64(p);
    if ((uint32_t)h != kCtlMagic) return false;
    c->kind = (uint32_t)(h >> 32);
    c->a = get64(p + 8);
    c->b = get64(p + 16);
    return true;
}

// ---- Transports as the runs see them ----------------------------------------

// The sending side. send() takes a payload with kRoom writable bytes in front
// and gives its length, kQueueFull, or another negative failure. The
// transport hands what arrives to deliver(), on whatever thread it delivers
// on. wait() lets the main thread rest (or, for a transport the main thread
// drives, run it) for up to ms.
class Client {
  public:
    using Handler = std::function<void(const uint8_t *, uint32_t)>;
    virtual ~Client() = default;
    virtual int32_t send(uint8_t *p, uint32_t n) = 0;
    // A run's handler lives as long as the run; a late message after it
    // finds none.
    void set_handler(Handler h) {
        std::lock_guard<std::mutex> g(hmu_);
        handler_ = std::move(h);
    }
    void deliver(const uint8_t *p, uint32_t n) {
        std::lock_guard<std::mutex> g(hmu_);
        if (handler_) handler_(p, n);
    }
    virtual void wait(int ms) {
        std::unique_lock<std::mutex> g(mu_);
        cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return woken_; });
        woken_ = false;
    }
    void notify() {
        std::lock_guard<std::mutex> g(mu_);
        woken_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex hmu_;
    Handler handler_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
};

// The receiving side's logic; the transport calls on_msg on its receive
// thread with a reply function for the same connection.
using Reply = std::function<int32_t(uint8_t *p, uint32_t n)>;

// Sends a reply, waiting (bounded) while the queue is full.
inline int32_t send_waiting(const Reply &send, uint8_t *p, uint32_t n) {
    int32_t r = kQueueFull;
    for (int i = 0; i < 20000 && (r = send(p, n)) == kQueueFull; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    return r;
}

class Server {
  public:
    Server(uint32_t size, bool rtt, uint64_t ack_every)
        : size_(size),
          rtt_(rtt),
          ack_every_(ack_every ? ack_every : 1),
          chk_(size),
          buf_(kRoom + std::max(size, kCtlLen)) {}

    void on_msg(const uint8_t *p, uint32_t n, const Reply &reply) {
        Ctl c;
        if (ctl_decode(p, n, &c)) {
            if (c.kind == kEnd) {
                Ctl r{kReport, chk_.good() + chk_.bad(), chk_.bad() + (c.a != chk_.good() + chk_.bad())};
                if (!chk_.first_error().empty())
                    std::fprintf(stderr, "receiver: %llu bad messages, first: %s\n", (unsigned long long)chk_.bad(),
                                 chk_.first_error().c_str());
                ctl_encode(buf_.data() + kRoom, r);
                send_waiting(reply, buf_.data() + kRoom, kCtlLen);
            }
            return;
        }
        chk_.check(p, n);
        if (rtt_) {
            std::memcpy(buf_.data() + kRoom, p, n);
            send_waiting(reply, buf_.data() + kRoom, n);
            return;
        }
        uint64_t got = chk_.good() + chk_.bad();
        if (got % ack_every_ == 0) {
            ctl_encode(buf_.data() + kRoom, Ctl{kAck, got, 0});
            send_waiting(reply, buf_.data() + kRoom, kCtlLen);
        }
    }
    uint64_t bad() const { return chk_.bad(); }

  private:
    uint32_t size_;
    bool rtt_;
    uint64_t ack_every_;
    Checker chk_;
    std::vector<uint8_t> buf_;
};

inline uint64_t window_msgs(uint32_t size, uint64_t window_bytes) { return std::max<uint64_t>(2, window_bytes / size); }
inline uint64_t ack_every(uint32_t size, uint64_t window_bytes) {
    return std::max<uint64_t>(1, window_msgs(size, window_bytes) / 16);
}

struct Result {
    bool ok = false;
    double value = 0; // MiB/s, or microseconds per round trip
    uint64_t count = 0;
    uint64_t full = 0; // sends that found the queue full
    std::string err;
};

// Longest wait for any single step (room, the report, an echo).
constexpr double kStepLimit = 30;

inline Result run_tput(Client &c, uint32_t size, double secs, uint64_t window_bytes) {
    Result res;
    std::atomic<uint64_t> acked{0};
    std::atomic<bool> reported{false};
    Ctl report;
    c.set_handler([&](const uint8_t *p, uint32_t n) {
        Ctl k;
        if (!ctl_decode(p, n, &k)) return;
        if (k.kind == kAck) acked.store(std::max(acked.load(), k.a));
        if (k.kind == kReport && !reported.load()) {
            report = k;
            reported.store(true);
        }
        c.notify();
    });
    struct Unset {
        Client &c;
        ~Unset() { c.set_handler(nullptr); }
    } unset{c};
    Pattern pat(size);
    uint64_t win = window_msgs(size, window_bytes);
    auto t0 = Clock::now();
    auto waited = [&](Clock::time_point since) { return secs_since(since) > kStepLimit; };
    uint64_t seq = 0;
    while (secs_since(t0) < secs) {
        auto w0 = Clock::now();
        while (seq - acked.load() >= win) {
            if (waited(w0)) return res.err = "no acknowledgement", res;
            c.wait(1);
        }
        int32_t r = c.send(pat.message(seq), size);
        if (r == kQueueFull) {
            ++res.full; // room comes with the receiver's next acknowledgement
            c.wait(1);
            if (waited(w0)) return res.err = "queue stayed full", res;
            continue;
        }
        if (r < 0) return res.err = "send failed: " + std::to_string(r), res;
        ++seq;
    }
    std::vector<uint8_t> end(kRoom + kCtlLen);
    ctl_encode(end.data() + kRoom, Ctl{kEnd, seq, 0});
    auto w0 = Clock::now();
    int32_t r;
    while ((r = c.send(end.data() + kRoom, kCtlLen)) == kQueueFull && !waited(w0)) c.wait(1);
    if (r < 0) return res.err = "end not sent: " + std::to_string(r), res;
    while (!reported.load()) {
        if (waited(w0)) return res.err = "no report", res;
        c.wait(5);
    }
    double t = secs_since(t0);
    res.count = seq;
    if (report.a != seq || report.b != 0) {
        char e[128];
        std::snprintf(e, sizeof e, "receiver counted %llu of %llu, %llu bad", (unsigned long long)report.a,
                      (unsigned long long)seq, (unsigned long long)report.b);
        return res.err = e, res;
    }
    res.ok = true;
    res.value = (double)seq * size / t / (1024.0 * 1024.0);
    return res;
}

inline Result run_rtt(Client &c, uint32_t size, double secs) {
    Result res;
    Pattern pat(size);
    Checker chk(size);
    std::atomic<bool> done{false};
    std::atomic<int32_t> send_err{0};
    uint64_t seq = 0;
    Clock::time_point t0, t1;
    c.set_handler([&](const uint8_t *p, uint32_t n) {
        if (done.load()) return;
        chk.check(p, n);
        if (secs_since(t0) >= secs || chk.bad()) {
            t1 = Clock::now();
            done.store(true);
            c.notify();
            return;
        }
        int32_t r = c.send(pat.message(++seq), size);
        if (r < 0) {
            send_err.store(r);
            done.store(true);
            c.notify();
        }
    });
    struct Unset {
        Client &c;
        ~Unset() { c.set_handler(nullptr); }
    } unset{c};
    t0 = Clock::now();
    int32_t r = c.send(pat.message(0), size);
    if (r < 0) return res.err = "send failed: " + std::to_string(r), res;
    while (!done.load()) {
        if (secs_since(t0) > secs + kStepLimit) return res.err = "echo missing", res;
        c.wait(5);
    }
    if (chk.bad()) return res.err = "bad echo: " + chk.first_error(), res;
    if (send_err.load()) return res.err = "send failed: " + std::to_string(send_err.load()), res;
    res.ok = true;
    res.count = chk.good();
    res.value = std::chrono::duration<double, std::micro>(t1 - t0).count() / (double)chk.good();
    return res;
}

// ---- Statistics ----------------------------------------------------------------

struct Series {
    std::vector<double> v;
    void add(double x) { v.push_back(x); }
    double median() const {
        if (v.empty()) return 0;
        std::vector<double> s = v;
        std::sort(s.begin(), s.end());
        size_t n = s.size();
        return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double lo() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double hi() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// A row's value over the best of its n baselines in the same repetition:
// the highest throughput, or the shortest round trip.
inline double ratio_to_best(double v, const double *base, int n, bool lower_is_better) {
    double best = base[0];
    for (int i = 1; i < n; ++i) best = lower_is_better ? std::min(best, base[i]) : std::max(best, base[i]);
    return best > 0 ? v / best : 0;
}

// "median [min-max]" with a precision that fits the magnitude.
inline std::string spread(const Series &s) {
    char t[96];
    double m = s.median();
    const char *f = m >= 100 ? "%.0f [%.0f-%.0f]" : m >= 10 ? "%.1f [%.1f-%.1f]" : "%.2f [%.2f-%.2f]";
    std::snprintf(t, sizeof t, f, m, s.lo(), s.hi());
    return t;
}

} // namespace bench
