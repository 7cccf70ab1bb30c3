#include "zep/connect/zep_http.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "zep/connect/zep_ngw.h"
#include "zep/util/zep_resolve.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_timer.h"
#include "zep_build_config.h"
#include "zep_link.h"

namespace {

constexpr int k_reqbuf_size = 512;
constexpr int k_region_addr_size = 48;
constexpr int k_region_res_size = 1024;
constexpr int k_region_contt_size = 256;
constexpr int k_further_attempts = 10;
constexpr uint16_t k_region_port = 80;
// Slice of every socket wait, so that a cancel is seen promptly.
constexpr int k_wait_slice_ms = 10;

bool cancelled(const zep_http_socks_t *socks) { return __atomic_load_n(&socks->cancel, __ATOMIC_ACQUIRE) != 0; }

void close_field(int32_t *field, const char *name) {
    if (*field > 0) {
        ZLOG_INFO("close %s %d", name, *field);
        close(*field);
    }
    *field = -1;
}

// The limits of one call: every wait for the peer lasts at most t seconds
// (0: no limit), and the whole call, resolution, attempts and region lookup
// included, ends at the millisecond deadline `end` (0: no end). A peer that
// sends one byte now and then resets no more than its wait: it cannot hold
// the call past the time-out its caller gave.
struct bound_t {
    int32_t t;
    uint64_t end;
};

bound_t bound_of(int32_t timeout) {
    bound_t b{timeout / 3, 0};
    if (b.t > 0) zep_mtimer(&b.end, static_cast<uint64_t>(timeout) * 1000u);
    return b;
}

bool expired(const bound_t &b) { return b.end != 0 && zep_mtimer_timeout(&b.end); }

// Waits until fd is ready for events, within the bound, in short slices
// that watch the pair's cancel flag. true when ready; else errno is EAGAIN
// (time-out) or ECANCELED.
bool wait_fd(const zep_http_socks_t *socks, int fd, short events, const bound_t &b) {
    uint64_t limit = 0;
    if (b.t > 0) zep_mtimer(&limit, static_cast<uint64_t>(b.t) * 1000u);
    if (b.end != 0 && (limit == 0 || b.end < limit)) limit = b.end;
    for (;;) {
        if (cancelled(socks)) {
            errno = ECANCELED;
            return false;
        }
        struct pollfd pfd = {fd, events, 0};
        int r = poll(&pfd, 1, k_wait_slice_ms);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
        if (limit != 0 && zep_mtimer_timeout(&limit)) {
            errno = EAGAIN;
            return false;
        }
    }
}

// A fresh IPv4 stream socket with send and receive time-outs t and address
// reuse, stored in *field. 0, or -1 (field -1 or the socket, as the caller
// closes it) after the log line of the failing step.
int32_t open_socket(int32_t *field, const char *name, int32_t t) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        ZLOG_ERROR("socket use sa_family:%s error:%s", "AF_INET", strerror(errno));
        *field = -1;
        return -1;
    }
    *field = fd;
    ZLOG_INFO("create %s %d", name, fd);
    struct timeval to = {t > 0 ? t : 0, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &to, sizeof to) != 0) {
        ZLOG_ERROR("set send timeout:%s", strerror(errno));
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &to, sizeof to) != 0) {
        ZLOG_ERROR("set recv timeout:%s", strerror(errno));
        return -1;
    }
    int enabled = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &enabled, sizeof enabled) != 0)
        ZLOG_ERROR("set SO_REUSEADDR:%s", strerror(errno));
    return 0;
}

// A connect bounded like the sends (the send time-out t, and the call's
// end) and ended by a cancel. 0, or -1 with errno set.
int32_t connect_fd(const zep_http_socks_t *socks, int fd, const struct sockaddr_in *sa, const bound_t &b) {
    int fl = fcntl(fd, F_GETFL, 0);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return -1;
    int r = connect(fd, reinterpret_cast<const struct sockaddr *>(sa), sizeof *sa);
    if (r != 0 && errno == EINPROGRESS) {
        if (!wait_fd(socks, fd, POLLOUT, b)) {
            if (errno == EAGAIN) errno = ETIMEDOUT;
            r = -1;
        } else {
            int err = 0;
            socklen_t el = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) err = errno;
            r = err == 0 ? 0 : -1;
            if (err != 0) errno = err;
        }
    }
    int saved = errno;
    fcntl(fd, F_SETFL, fl);
    errno = saved;
    return r;
}

// Sends all len bytes, each wait within the bound (a peer that reads
// nothing cannot hold the call either). Bytes sent, or -1 with errno set
// when nothing could be sent.
ssize_t send_all(const zep_http_socks_t *socks, int fd, const char *data, size_t len, const bound_t &b) {
    size_t off = 0;
    while (off < len) {
        if (!wait_fd(socks, fd, POLLOUT, b)) break;
        ssize_t r = send(fd, data + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) break;
        off += static_cast<size_t>(r);
    }
    if (off == 0 && len > 0) return -1;
    return static_cast<ssize_t>(off);
}

// Appends received bytes to buf until the peer closes, a receive fails (a
// wait past the bound included) or size - 1 bytes are stored; terminates
// the text. Bytes stored; *last is the last receive result.
int32_t recv_all(const zep_http_socks_t *socks, int fd, char *buf, int32_t size, const bound_t &b, ssize_t *last) {
    int32_t got = 0;
    *last = 0;
    while (got < size - 1) {
        if (!wait_fd(socks, fd, POLLIN, b)) {
            *last = -1;
            break;
        }
        ssize_t r = recv(fd, buf + got, static_cast<size_t>(size - 1 - got), MSG_DONTWAIT);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        *last = r;
        if (r <= 0) break;
        got += static_cast<int32_t>(r);
    }
    buf[got] = 0;
    return got;
}

// "HTTP/%f %d" over the reply text: the status code into *status when both
// convert; -1 (EOF of the scan) when the text ends before the version.
int32_t scan_status(const char *reply, int32_t *status) {
    static const char k_prefix[] = "HTTP/";
    size_t i = 0;
    for (; k_prefix[i]; ++i) {
        if (reply[i] == 0) return -1;
        if (reply[i] != k_prefix[i]) return 0;
    }
    const char *p = reply + i;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    if (*p == 0) return -1;
    char *end = nullptr;
    (void)strtof(p, &end);
    if (end == p) return 0;
    p = end;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    if (*p < '0' || *p > '9') return 1;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        if (v < 0x100000000LL) v = v * 10 + (*p - '0');
    if (neg) v = -v;
    *status = static_cast<int32_t>(static_cast<uint32_t>(v));
    return 2;
}

const char *find_bytes(const char *hay, int32_t n, const char *needle) {
    size_t k = strlen(needle);
    if (n <= 0 || static_cast<size_t>(n) < k) return nullptr;
    return static_cast<const char *>(memmem(hay, static_cast<size_t>(n), needle, k));
}

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// {"ip"<one or more non-quotes>"<address>" ... : the address, cut to
// out_size - 1; false (out untouched) when the text does not match.
bool scan_region_answer(const char *contt, char *out, int32_t out_size) {
    static const char k_head[] = "{\"ip\"";
    if (strncmp(contt, k_head, sizeof k_head - 1) != 0) return false;
    const char *p = contt + sizeof k_head - 1;
    const char *sep = p;
    while (*p && *p != '"') ++p;
    if (p == sep || *p != '"') return false;
    const char *addr = ++p;
    while (*p && *p != '"') ++p;
    size_t n = static_cast<size_t>(p - addr);
    if (n == 0 || out_size <= 0) return false;
    if (n > static_cast<size_t>(out_size - 1)) n = static_cast<size_t>(out_size - 1);
    memcpy(out, addr, n);
    out[n] = 0;
    return true;
}

} // namespace

zep_http_socks_t *zep_http_socks_new(void) {
    auto *s = static_cast<zep_http_socks_t *>(calloc(1, sizeof(zep_http_socks_t)));
    if (!s) return nullptr;
    s->sock_req = -1;
    s->sock_region = -1;
    return s;
}

void zep_http_socks_free(zep_http_socks_t *socks) {
    if (!socks) return;
    if (socks->sock_req > 0) close(socks->sock_req);
    if (socks->sock_region > 0) close(socks->sock_region);
    socks->sock_req = -1;
    socks->sock_region = -1;
    free(socks);
}

zep_http_socks_t *link_http_new(void) { return zep_http_socks_new(); }
void link_http_free(zep_http_socks_t *socks) { zep_http_socks_free(socks); }

void zep_http_socks_cancel(zep_http_socks_t *socks) {
    if (socks) __atomic_store_n(&socks->cancel, uint8_t{1}, __ATOMIC_RELEASE);
}

int32_t zep_http_parse_chunk(const char **cursor, int32_t *remain, char *dst, int32_t room) {
    if (!cursor || !*cursor || !remain) return -1;
    const char *p = *cursor;
    int32_t left = *remain;
    if (left <= 0) return 0;
    int32_t i = 0;
    while (i < left && is_blank(p[i])) ++i;
    int64_t size = 0;
    for (int d; i < left && (d = hex_digit(p[i])) >= 0; ++i) {
        size = size * 16 + d;
        if (size > INT32_MAX) return -1;
    }
    if (size == 0) return 0; // the last chunk (or no size at all)
    // The size line ends two bytes after the digits (no extensions); the
    // data and both line ends must lie inside what arrived.
    int64_t data_at = static_cast<int64_t>(i) + 2;
    if (data_at + size > left) return -1;
    if (dst && room > size) {
        memcpy(dst, p + data_at, static_cast<size_t>(size));
        dst[size] = 0;
    }
    int64_t adv = data_at + size;
    adv += (left - adv) < 2 ? (left - adv) : 2;
    *cursor = p + adv;
    *remain = left - static_cast<int32_t>(adv);
    return static_cast<int32_t>(size);
}

int32_t zep_http_parse_content(const char *reply, int32_t len, char *out, int32_t out_size) {
    if (!reply || len < 0) return -1;
    const char *end = find_bytes(reply, len, "\r\n\r\n");
    if (!end) return -1;
    int32_t head = static_cast<int32_t>(end - reply) + 4;
    // Only the head names the framing: a body that mentions a length or
    // "chunked" must not decide how it is read.
    const char *cl = find_bytes(reply, head, "Content-Length:");
    if (cl) {
        const char *p = cl + strlen("Content-Length:");
        while (p < reply + head && (*p == ' ' || *p == '\t')) ++p;
        int64_t n = 0;
        const char *digits = p;
        for (; p < reply + head && *p >= '0' && *p <= '9'; ++p) {
            n = n * 10 + (*p - '0');
            if (n > INT32_MAX) return -1;
        }
        if (p == digits) return -1;
        if (static_cast<int64_t>(head) + n != len) return -1;
        if (out && out_size > n) {
            memcpy(out, reply + head, static_cast<size_t>(n));
            out[n] = 0;
        }
        return static_cast<int32_t>(n);
    }
    if (!find_bytes(reply, head, "chunked")) return -1;
    const char *cur = reply + head;
    int32_t chunk_data_sz = len - head;
    int32_t contt_length = 0;
    for (;;) {
        char *dst = nullptr;
        int32_t room = 0;
        if (out && contt_length < out_size) {
            dst = out + contt_length;
            room = out_size - contt_length;
        }
        int32_t n = zep_http_parse_chunk(&cur, &chunk_data_sz, dst, room);
        if (n < 0) return -1; // a chunk that runs past what arrived
        if (n == 0) break;
        contt_length += n;
    }
    return contt_length;
}

namespace {

// The region lookup within the bound of the call it serves.
int32_t region_lookup(zep_http_socks_t *socks, char *out, int32_t out_size, int32_t timeout, const bound_t &b) {
    char res[k_region_res_size];
    char contt[k_region_contt_size];
    memset(res, 0, sizeof res);
    memset(contt, 0, sizeof contt);
    ZLOG_INFO("%s timeout %d", "zep_http_get_ngw_addr", timeout);
    int32_t rt = 0;
    for (int attempt = 0;; ++attempt) {
        rt = 0;
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        zep_getaddrinfo_4ipv4(ZEP_REGION_LOOKUP_ADDR, nullptr, k_region_port, &sa);
        if (open_socket(&socks->sock_region, "sock2", b.t) != 0) {
            rt = -1;
            break;
        }
        ZLOG_INFO("%s connect %llu", "zep_http_get_ngw_addr", static_cast<unsigned long long>(time(nullptr)));
        int32_t c = connect_fd(socks, socks->sock_region, &sa, b);
        ZLOG_INFO("%s connect %llu", "zep_http_get_ngw_addr", static_cast<unsigned long long>(time(nullptr)));
        if (c != 0) {
            ZLOG_ERROR("%s connect:%s", "zep_http_get_ngw_addr", strerror(errno));
            rt = ZEP_ERR_DEV_CONNECT_NGW;
            break;
        }
        char reqbuf[k_reqbuf_size];
        int n = snprintf(reqbuf, sizeof reqbuf,
                         "GET /%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nUser-Agent: HUXA\r\nAccept: */*\r\n\r\n",
                         "returnRegion.php", ZEP_REGION_LOOKUP_ADDR);
        size_t hl = n < 0 ? 0 : (n >= k_reqbuf_size ? k_reqbuf_size - 1 : static_cast<size_t>(n));
        if (send_all(socks, socks->sock_region, reqbuf, hl, b) < 0) {
            ZLOG_ERROR("send:%s", strerror(errno));
            rt = ZEP_ERR_HTTP_SEND;
        }
        ssize_t last = 0;
        int32_t got = recv_all(socks, socks->sock_region, res, sizeof res, b, &last);
        if (got == 0) {
            ZLOG_ERROR("recv %zd: %d:%s", last, errno, strerror(errno));
            if (attempt < k_further_attempts && !cancelled(socks) && !expired(b)) {
                close_field(&socks->sock_region, "sock2");
                continue;
            }
            if (rt == 0) rt = -1;
            break;
        }
        if (zep_http_parse_content(res, got, contt, sizeof contt) < 0) {
            ZLOG_ERROR("parse error:%s", res);
            rt = -1;
            break;
        }
        rt = 0;
        break;
    }
    close_field(&socks->sock_region, "sock2");
    if (rt != 0) return rt;
    scan_region_answer(contt, out, out_size);
    ZLOG_INFO("contt:%s, addr:%s", contt, out);
    return 0;
}

} // namespace

int32_t zep_http_get_ngw_addr(zep_http_socks_t *socks, char *out, int32_t out_size, int32_t timeout) {
    if (!socks || !out || out_size <= 0) return -1;
    return region_lookup(socks, out, out_size, timeout, bound_of(timeout));
}

int32_t zep_http_request(zep_http_socks_t *socks, const char *method, const char *host, uint16_t port, const char *path,
                         const char *query, char *buf, int32_t size, int32_t timeout, zep_ngw_info_t *info,
                         int32_t *status) {
    if (!socks || !method || !host || !path || !query || !buf || size <= 0 || !info) return -1;
    bool post = strcmp(method, "POST") == 0;
    if (!post && strcmp(method, "GET") != 0) {
        ZLOG_ERROR("not support method: %s", method);
        return -1;
    }
    ZLOG_INFO("%s host %s port %d timeout %d", "zep_http_request", host, port, timeout);
    const bound_t b = bound_of(timeout);
    char ngw_region_addr[k_region_addr_size];
    memset(ngw_region_addr, 0, sizeof ngw_region_addr);
    buf[0] = 0;

    // The head is fixed for the whole call; one that does not fit would go
    // out cut, without its closing blank line, and the body would be read
    // as part of the head.
    char reqbuf[k_reqbuf_size];
    int hn = post ? snprintf(reqbuf, sizeof reqbuf,
                             "POST %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nUser-Agent: HUXA\r\n"
                             "Content-Length: %zu\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Accept: */*\r\n\r\n",
                             path, host, strlen(query))
                  : snprintf(reqbuf, sizeof reqbuf,
                             "GET %s?%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nUser-Agent: HUXA\r\n"
                             "Accept: */*\r\n\r\n",
                             path, query, host);
    if (hn < 0 || hn >= k_reqbuf_size) {
        ZLOG_ERROR("request head too long:%d", hn);
        return -1;
    }

    int32_t rt = 0;
    for (int attempt = 0;; ++attempt) {
        rt = 0;
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        if (zep_getaddrinfo(host, nullptr, port, reinterpret_cast<struct sockaddr *>(&sa)) != 0) {
            if (strcmp(host, ZEP_DEFAULT_NGW_HOST) != 0) {
                ZLOG_INFO("%s strcmp(host,NGW_DEFAULT_DOMAIN)!=0", "zep_http_request");
                rt = ZEP_ERR_RESOLVE_DNS;
                break;
            }
            if (region_lookup(socks, ngw_region_addr, sizeof ngw_region_addr, timeout, b) != 0) {
                rt = ZEP_ERR_RESOLVE_DNS;
                break;
            }
            memset(&sa, 0, sizeof sa);
            zep_getaddrinfo_4ipv4(ngw_region_addr, nullptr, k_region_port, &sa);
        }
        zep_inet_ntop(ZEP_AF_INET, &sa.sin_addr, info->ngw_ipv4, sizeof info->ngw_ipv4);
        info->ngw_port = port;

        if (open_socket(&socks->sock_req, "sock1", b.t) != 0) {
            rt = -1;
            break;
        }
        if (connect_fd(socks, socks->sock_req, &sa, b) != 0) {
            ZLOG_ERROR("%s connect:%s", "zep_http_request", strerror(errno));
            rt = ZEP_ERR_DEV_CONNECT_NGW;
            break;
        }
        // No SIGPIPE from a peer that has already closed: the failure is
        // logged and the reply still read.
        if (send_all(socks, socks->sock_req, reqbuf, static_cast<size_t>(hn), b) < 0) {
            ZLOG_ERROR("send:%s", strerror(errno));
            rt = ZEP_ERR_HTTP_SEND;
        }
        if (post && send_all(socks, socks->sock_req, query, strlen(query), b) < 0)
            ZLOG_ERROR("send query:%s", strerror(errno));

        ssize_t last = 0;
        int32_t got = recv_all(socks, socks->sock_req, buf, size, b, &last);
        if (got == 0) {
            ZLOG_ERROR("recv %zd: %d:%s", last, errno, strerror(errno));
            if (attempt < k_further_attempts && !cancelled(socks) && !expired(b)) {
                close_field(&socks->sock_req, "sock1");
                continue;
            }
            break;
        }
        if (zep_http_parse_content(buf, got, nullptr, 0) >= 0)
            rt = got;
        else
            ZLOG_ERROR("parse error:%s", buf);
        break;
    }
    close_field(&socks->sock_req, "sock1");
    if (rt > 0 && status) {
        if (scan_status(buf, status) < 0) ZLOG_ERROR("parse http status code");
    }
    return rt;
}

int32_t zep_http_get(zep_http_socks_t *socks, const char *host, uint16_t port, const char *path, const char *query,
                     char *buf, uint32_t size, int32_t timeout, zep_ngw_info_t *info, int32_t *status) {
    if (!host || !path || !query || !buf) return -1;
    int32_t rt = zep_http_request(socks, "GET", host, port, path, query, buf,
                                  size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size), timeout, info, status);
    if (rt == ZEP_ERR_DEV_CONNECT_NGW) return ZEP_ERR_CLIENT_CONNECT_NGW;
    if (rt == ZEP_ERR_RESOLVE_DNS) return ZEP_ERR_CLIENT_RESOLVE_DNS;
    return rt;
}

int32_t zep_http_post(zep_http_socks_t *socks, const char *host, uint16_t port, const char *path, const char *body,
                      char *buf, uint32_t size, int32_t timeout, zep_ngw_info_t *info, int32_t *status) {
    if (!host || !path || !body || !buf) return -1;
    return zep_http_request(socks, "POST", host, port, path, body, buf,
                            size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size), timeout, info, status);
}
