// UDP broadcast server and client: the two datagram carriers of the LAN
// search. Each object runs one receive thread that makes and owns the socket;
// every datagram that arrives goes to the object's receive callback on that
// thread.
//
// The handle that creation returns is the address of the object's `send`
// member; callers keep nothing else and send through the function stored
// there (or the matching send function below, which is the same thing).
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// Receive callback: buffer, length, sender, user. The buffer holds the
// datagram followed by at least one zero byte; its result is not used.
typedef ssize_t (*zep_broadcast_recv_cb)(char *buf, ssize_t len, const struct sockaddr_in *from, void *user);

typedef void *zep_broadcast_handle_t;

typedef ssize_t (*zep_broadcast_server_send_fn)(zep_broadcast_handle_t h, const void *buf, size_t len,
                                                const struct sockaddr_in *to);
typedef ssize_t (*zep_broadcast_client_send_fn)(zep_broadcast_handle_t h, uint16_t port, const void *buf, size_t len);

// Datagrams are read into a buffer of this size plus one terminating byte.
#define ZEP_BROADCAST_RECV_MAX 2048

typedef struct zep_broadcast_s {
    pthread_t thread;
    uint8_t running;
    uint8_t ready;
    int32_t sock;
    uint16_t port;
    zep_broadcast_recv_cb on_recv;
    void *user;
    void *send;
    // Sends run on other threads while the receive thread may replace the
    // socket; the lock keeps a send from reaching a closed (or reused)
    // descriptor.
    pthread_mutex_t sock_lock;
} zep_broadcast_t;

// Where the server listens and the client's datagrams go (NULL keeps a
// value). The build settings default to the protocol's any-address and
// limited broadcast address; a program that must keep its datagrams on
// loopback (a test on a machine with a real network) selects 127.0.0.1 for
// both before it starts the library.
void zep_broadcast_set_addrs(const char *listen_ipv4, const char *dest_ipv4);

zep_broadcast_handle_t zep_broadcast_server_init(uint16_t port, zep_broadcast_recv_cb on_recv, void *user);
zep_broadcast_handle_t zep_broadcast_client_init(zep_broadcast_recv_cb on_recv, void *user);
ssize_t zep_broadcast_server_send(zep_broadcast_handle_t h, const void *buf, size_t len, const struct sockaddr_in *to);
ssize_t zep_broadcast_client_send(zep_broadcast_handle_t h, uint16_t port, const void *buf, size_t len);
int32_t zep_broadcast_server_destroy(zep_broadcast_handle_t *h);
int32_t zep_broadcast_client_destroy(zep_broadcast_handle_t *h);
void *zep_broadcast_server_routine(void *obj);
void *zep_broadcast_client_routine(void *obj);
// 1 once the object's thread has bound a socket (set again at every rebind).
uint8_t zep_broadcast_ready(zep_broadcast_handle_t h);
