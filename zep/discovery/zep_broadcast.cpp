#include "zep/discovery/zep_broadcast.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include "zep/util/zep_log.h"
#include "zep/util/zep_thread.h"
#include "zep_build_config.h"

namespace {

constexpr int k_wait_ms = 100;

in_addr_t parse_or(const char *text, in_addr_t fallback) {
    in_addr a{};
    return text && inet_pton(AF_INET, text, &a) == 1 ? a.s_addr : fallback;
}

// Network byte order; read by every socket set-up and client send. A setting
// that is no IPv4 text falls back to the protocol's own address.
in_addr_t g_listen_addr = parse_or(ZEP_SEARCH_LISTEN_ADDR, htonl(INADDR_ANY));
in_addr_t g_dest_addr = parse_or(ZEP_SEARCH_DEST_ADDR, htonl(INADDR_BROADCAST));

zep_broadcast_t *object_of(zep_broadcast_handle_t h) {
    return reinterpret_cast<zep_broadcast_t *>(static_cast<char *>(h) - offsetof(zep_broadcast_t, send));
}

bool running(const zep_broadcast_t *b) { return __atomic_load_n(&b->running, __ATOMIC_ACQUIRE) != 0; }

void set_sock(zep_broadcast_t *b, int fd) {
    pthread_mutex_lock(&b->sock_lock);
    int old = b->sock;
    b->sock = fd;
    pthread_mutex_unlock(&b->sock_lock);
    if (old >= 0 && old != fd) close(old);
}

int set_one(int fd, int opt) {
    int one = 1;
    return setsockopt(fd, SOL_SOCKET, opt, &one, sizeof one);
}

// ERROR texts of the socket set-up steps; a NULL reuse text skips address
// reuse.
struct socket_texts {
    const char *create, *broadcast, *reuse, *bind;
};

// The object's socket with broadcasting allowed, bound to the listening
// address and port; false after the step's ERROR line.
bool open_socket(zep_broadcast_t *b, uint16_t port, const socket_texts &t) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        ZLOG_ERROR("%s", t.create);
        return false;
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = __atomic_load_n(&g_listen_addr, __ATOMIC_ACQUIRE);
    const char *err = nullptr;
    if (set_one(fd, SO_BROADCAST) != 0)
        err = t.broadcast;
    else if (t.reuse && set_one(fd, SO_REUSEADDR) != 0)
        err = t.reuse;
    else if (bind(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
        err = t.bind;
    if (err) {
        ZLOG_ERROR("%s", err);
        close(fd);
        return false;
    }
    set_sock(b, fd);
    __atomic_store_n(&b->ready, uint8_t{1}, __ATOMIC_RELEASE);
    return true;
}

// 1: a datagram waits; 0: nothing within the wait; -1: the wait failed.
int wait_readable(int fd) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{0, k_wait_ms * 1000};
    int r = select(fd + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0 && errno == EINTR) return 0;
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// One datagram to on_recv; false after a receive error. A datagram larger
// than the buffer arrives cut to its size, still followed by a zero byte.
bool receive_one(zep_broadcast_t *b, int fd) {
    char buf[ZEP_BROADCAST_RECV_MAX + 1];
    memset(buf, 0, sizeof buf);
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, ZEP_BROADCAST_RECV_MAX, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n < 0) return false;
    if (b->on_recv) b->on_recv(buf, n, &from, b->user);
    return true;
}

zep_broadcast_t *make(uint16_t port, zep_broadcast_recv_cb on_recv, void *user, void *send_fn, void *(*routine)(void *),
                      const char *create_fail) {
    auto *b = static_cast<zep_broadcast_t *>(calloc(1, sizeof(zep_broadcast_t)));
    if (!b) {
        ZLOG_ERROR("malloc");
        return nullptr;
    }
    b->sock = -1;
    b->running = 1;
    b->user = user;
    b->on_recv = on_recv;
    b->send = send_fn;
    b->port = port;
    pthread_mutex_init(&b->sock_lock, nullptr);
    if (zep_thread_start(&b->thread, routine, b, ZEP_THREAD_STACK_DEFAULT, create_fail, ZEP_LOG_ERROR) != 0) {
        pthread_mutex_destroy(&b->sock_lock);
        free(b);
        return nullptr;
    }
    return b;
}

int32_t destroy(zep_broadcast_handle_t *h, const char *invalid) {
    if (!h || !*h) {
        ZLOG_ERROR("%s", invalid);
        return -1;
    }
    zep_broadcast_t *b = object_of(*h);
    __atomic_store_n(&b->running, uint8_t{0}, __ATOMIC_RELEASE);
    pthread_join(b->thread, nullptr);
    set_sock(b, -1);
    pthread_mutex_destroy(&b->sock_lock);
    free(b);
    *h = nullptr;
    return 0;
}

ssize_t send_from(zep_broadcast_t *b, const void *buf, size_t len, const sockaddr_in *to) {
    pthread_mutex_lock(&b->sock_lock);
    ssize_t r = -1;
    if (b->sock >= 0)
        r = sendto(b->sock, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(to), sizeof *to);
    pthread_mutex_unlock(&b->sock_lock);
    return r < 0 ? -1 : r;
}

} // namespace

void zep_broadcast_set_addrs(const char *listen_ipv4, const char *dest_ipv4) {
    __atomic_store_n(&g_listen_addr, parse_or(listen_ipv4, __atomic_load_n(&g_listen_addr, __ATOMIC_ACQUIRE)),
                     __ATOMIC_RELEASE);
    __atomic_store_n(&g_dest_addr, parse_or(dest_ipv4, __atomic_load_n(&g_dest_addr, __ATOMIC_ACQUIRE)),
                     __ATOMIC_RELEASE);
}

zep_broadcast_handle_t zep_broadcast_server_init(uint16_t port, zep_broadcast_recv_cb on_recv, void *user) {
    zep_broadcast_t *b = make(port, on_recv, user, reinterpret_cast<void *>(&zep_broadcast_server_send),
                              zep_broadcast_server_routine, "zep_broadcast_server_init pthread_create:%d(%s)");
    return b ? &b->send : nullptr;
}

zep_broadcast_handle_t zep_broadcast_client_init(zep_broadcast_recv_cb on_recv, void *user) {
    zep_broadcast_t *b = make(0, on_recv, user, reinterpret_cast<void *>(&zep_broadcast_client_send),
                              zep_broadcast_client_routine, "zep_broadcast_client_init pthread_create:%d(%s)");
    return b ? &b->send : nullptr;
}

void *zep_broadcast_server_routine(void *obj) {
    auto *b = static_cast<zep_broadcast_t *>(obj);
    static const socket_texts texts = {"broadcast server create socket  failed!",
                                       "broadcast server  set socket broadcast err!",
                                       "broadcast server  reuseaddr err!", "broadcast server bind failed!"};
    if (!open_socket(b, b->port, texts)) return nullptr;
    ZLOG_INFO("broadcast server Listen @ %hu", b->port);
    while (running(b)) {
        int w = wait_readable(b->sock);
        if (w < 0) {
            ZLOG_ERROR("broadcast server select error!");
            break;
        }
        if (w > 0) receive_one(b, b->sock);
    }
    set_sock(b, -1);
    return nullptr;
}

void *zep_broadcast_client_routine(void *obj) {
    auto *b = static_cast<zep_broadcast_t *>(obj);
    static const socket_texts texts = {"create socket  failed!", "set socket broadcast err!", nullptr, "bind failed!"};
    while (running(b)) {
        if (!open_socket(b, 0, texts)) return nullptr;
        while (running(b)) {
            int w = wait_readable(b->sock);
            if (w < 0) {
                ZLOG_ERROR("select error!");
                break;
            }
            if (w > 0 && !receive_one(b, b->sock)) break;
        }
        set_sock(b, -1);
        // A socket that fails at once would otherwise be re-made in a tight
        // loop; the next one is made at the next wait period at the latest.
        if (running(b)) usleep(k_wait_ms * 1000 / 10);
    }
    return nullptr;
}

ssize_t zep_broadcast_server_send(zep_broadcast_handle_t h, const void *buf, size_t len, const sockaddr_in *to) {
    if (!h || !buf || !to || len == 0) return -1;
    return send_from(object_of(h), buf, len, to);
}

ssize_t zep_broadcast_client_send(zep_broadcast_handle_t h, uint16_t port, const void *buf, size_t len) {
    if (!h || !buf || len == 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = __atomic_load_n(&g_dest_addr, __ATOMIC_ACQUIRE);
    return send_from(object_of(h), buf, len, &to);
}

int32_t zep_broadcast_server_destroy(zep_broadcast_handle_t *h) { return destroy(h, "invalid server!"); }

int32_t zep_broadcast_client_destroy(zep_broadcast_handle_t *h) {
    return destroy(h, "broadcast server destroy invalid client");
}

uint8_t zep_broadcast_ready(zep_broadcast_handle_t h) {
    return h ? __atomic_load_n(&object_of(h)->ready, __ATOMIC_ACQUIRE) : 0;
}
