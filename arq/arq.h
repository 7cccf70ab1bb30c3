/*
 * arq: reliable whole-message transport over UDP (on ENet) and TCP.
 *
 * One instance (arq_create) runs two library threads: one owns the UDP host,
 * one runs the TCP sockets. Callbacks run on those threads, never with a lock
 * of the library held. Every call may be made from any thread and from inside
 * a callback, except arq_add_conn, arq_add_conn_v3 and arq_release (they wait
 * for the library's threads and answer ARQ_ERR_IN_CALLBACK when called from a
 * callback of the same instance).
 *
 * All integers are in host byte order. See arq/README.md for the modes, the
 * event numbers, the failure codes and both wire formats.
 */
#ifndef ARQ_ARQ_H
#define ARQ_ARQ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Modes given to arq_create ---------------------------------------- */
#define ARQ_MODE_CLIENT 6 /* outgoing connections only; ephemeral UDP port */
#define ARQ_MODE_SERVER 7 /* also listens on the port for UDP and TCP peers */

/* ---- Protocols given to arq_add_conn / arq_add_conn_v3 ---------------- */
#define ARQ_PROTO_UDP 0
#define ARQ_PROTO_TCP 1

/* ---- Address versions (zep_arq_addr_t.version) ------------------------ */
#define ARQ_ADDR_IPV4 4
#define ARQ_ADDR_IPV6 6 /* carried in records, refused by arq_add_conn */

/* ---- Event numbers handed to the event callback ----------------------- */
#define ARQ_EVT_ACCEPTED 1       /* a peer's connection was accepted (server) */
#define ARQ_EVT_CLOSED 2         /* the peer closed the connection in order   */
#define ARQ_EVT_TIMEOUT 3        /* nothing heard from the peer in time-out   */
#define ARQ_EVT_RESET 9          /* transport broke without a close (RST/EOF) */
#define ARQ_EVT_PROTOCOL 11      /* the peer broke the wire protocol          */
#define ARQ_EVT_LOCAL_FAILURE 12 /* local resource failure ended it           */
#define ARQ_EVT_ABORTED 13       /* the peer ended it reporting a failure     */
#define ARQ_EVT_REFUSED 14       /* a TCP peer was turned away: no descriptor */

/* ---- Results (0 or a positive byte count is success) ------------------ */
#define ARQ_OK 0
#define ARQ_ERR_INVAL (-1)       /* bad argument or instance              */
#define ARQ_ERR_KEY_IN_USE (-2)  /* this instance already has that key    */
#define ARQ_ERR_REFUSED (-3)     /* the peer answered and refused         */
#define ARQ_ERR_TIMEOUT (-4)     /* no answer within the connect deadline */
#define ARQ_ERR_UNREACHABLE (-5) /* network refused: closed port, no route */
#define ARQ_ERR_NOMEM (-6)       /* local resources exhausted             */
#define ARQ_ERR_CANCELLED (-7)   /* arq_del_conn/arq_release during it    */
#define ARQ_ERR_IN_CALLBACK (-8) /* blocking call from one of our callbacks */
#define ARQ_ERR_NOCONN (-9)      /* no connected connection with that key */
#define ARQ_ERR_QUEUE_FULL (-10) /* the connection's send queue is full   */
#define ARQ_ERR_TOO_BIG (-11)    /* message above ARQ_MAX_MESSAGE         */

/* Largest message arq_send / arq_send_priority take and a peer may send. */
#define ARQ_MAX_MESSAGE (16u * 1024u * 1024u)
/* Bytes a connection may hold queued and not yet handed to the transport,
 * per queue (ordinary and priority each). A message larger than the limit
 * is taken only when its queue is empty. */
#define ARQ_SEND_QUEUE_LIMIT (8u * 1024u * 1024u)
#define ARQ_PRIO_QUEUE_LIMIT (1u * 1024u * 1024u)
/* A blocking connect gives up after this long at most (ms). */
#define ARQ_CONNECT_DEADLINE_MS 5000u
/* Connections a server instance holds at most, its own and its peers', UDP
 * and TCP together; a peer past them is refused. */
#define ARQ_MAX_CONNS 1024u
/* Dead-peer time-out of an instance until arq_set_conn_timeout (ms). */
#define ARQ_DEFAULT_CONN_TIMEOUT_MS 60000u

/* ---- Records ----------------------------------------------------------- */

/* Peer address, 84 bytes. */
typedef struct zep_arq_addr_t {
    uint8_t version;      /* 0: 4 for IPv4, 6 for IPv6 */
    uint8_t reserved[67]; /* 1: zero */
    union {               /* 68 */
        uint32_t ipv4;    /* IPv4 address as a host-order u32; 72..83 zero */
        uint8_t ipv6[16]; /* IPv6 address bytes */
    } address;
} zep_arq_addr_t;

/* Handed to both callbacks; valid only during the call. 96 bytes. */
typedef struct zep_arq_cb_info_t {
    uint32_t key;        /* 0: connection key */
    uint32_t proto;      /* 4: ARQ_PROTO_UDP or ARQ_PROTO_TCP */
    zep_arq_addr_t addr; /* 8: peer address (version at 8, address at 76) */
    uint16_t port;       /* 92: peer port */
    uint16_t reserved;   /* 94: zero; ARQ_EVT_REFUSED: the errno of the accept */
} zep_arq_cb_info_t;

#if defined(__cplusplus)
#define ARQ_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define ARQ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
ARQ_STATIC_ASSERT(sizeof(zep_arq_addr_t) == 84, "zep_arq_addr_t is 84 bytes");
ARQ_STATIC_ASSERT(offsetof(zep_arq_addr_t, version) == 0, "version at 0");
ARQ_STATIC_ASSERT(offsetof(zep_arq_addr_t, address) == 68, "address at 68");
ARQ_STATIC_ASSERT(sizeof(zep_arq_cb_info_t) == 96, "zep_arq_cb_info_t is 96 bytes");
ARQ_STATIC_ASSERT(offsetof(zep_arq_cb_info_t, key) == 0, "key at 0");
ARQ_STATIC_ASSERT(offsetof(zep_arq_cb_info_t, proto) == 4, "proto at 4");
ARQ_STATIC_ASSERT(offsetof(zep_arq_cb_info_t, addr) == 8, "addr at 8");
ARQ_STATIC_ASSERT(offsetof(zep_arq_cb_info_t, port) == 92, "port at 92");
#undef ARQ_STATIC_ASSERT

/* ---- Callbacks ---------------------------------------------------------- */

/* One whole message. data is valid only during the call. Result ignored. */
typedef int32_t (*arq_recv_cb_t)(const uint8_t *data, int32_t len, zep_arq_cb_info_t *info, void *user);
/* type is an ARQ_EVT_ number. Result ignored. */
typedef int32_t (*arq_event_cb_t)(uint16_t type, zep_arq_cb_info_t *info, void *user);

/* Opaque instance. */
typedef struct arq_s arq_t;

/* ---- Calls -------------------------------------------------------------- */

/* NUL-terminated version text; static storage. */
const char *arq_version(void);

/* Receive buffer of the UDP socket, in KiB, for instances created after the
 * call (0: the system default). TCP keeps the kernel's autotuning. 0 or -1. */
int32_t arq_set_recvbuf_size(uint32_t size_kib);

/* mode ARQ_MODE_CLIENT (port ignored) or ARQ_MODE_SERVER (listens on port for
 * UDP and TCP; port 0 picks one free for both, see arq_local_port). Both
 * callbacks are required. NULL on failure. */
arq_t *arq_create(uint8_t mode, uint16_t port, arq_recv_cb_t on_recv, arq_event_cb_t on_event, void *user);

/* Closes every connection (peers see ARQ_EVT_CLOSED), stops the threads and
 * frees the instance. No callback runs once it has returned. 0, or
 * ARQ_ERR_IN_CALLBACK (nothing done) when called from one of its callbacks. */
int32_t arq_release(arq_t *arq);

/* Blocking connect under a non-zero key. 0: connected, messages may be sent at
 * once. timeout_s: dead-peer time-out of this connection in seconds (0: the
 * instance's). reserved: must be NULL. Failure: a negative ARQ_ERR_ code. */
int32_t arq_add_conn_v3(arq_t *arq, uint32_t key, zep_arq_addr_t addr, uint16_t port, uint32_t proto,
                        uint32_t timeout_s, void *reserved);
/* As arq_add_conn_v3 with the instance's dead-peer time-out. */
int32_t arq_add_conn(arq_t *arq, uint32_t key, zep_arq_addr_t addr, uint16_t port, uint32_t proto);

/* Closes the connection of key (messages already taken are still delivered,
 * then the peer sees ARQ_EVT_CLOSED); the key is free at once. Cancels a
 * connect in progress. Never waits for a callback. 0 or ARQ_ERR_NOCONN. */
int32_t arq_del_conn(arq_t *arq, uint32_t key);

/* Queues one whole message (copied). flags: reserved, pass 1 (every message
 * is reliable). Result len, or a negative ARQ_ERR_ code. */
int32_t arq_send(arq_t *arq, uint32_t key, const void *data, uint32_t len, uint32_t flags);
/* As arq_send, sent ahead of every ordinary message not yet started. */
int32_t arq_send_priority(arq_t *arq, uint32_t key, const void *data, uint32_t len);

/* The socket of the connection: for UDP the instance's UDP socket, for TCP the
 * connection's own. ARQ_ERR_NOCONN for an unknown key. */
int32_t arq_get_sockfd(arq_t *arq, uint32_t key);

/* Instance-wide dead-peer time-out in ms (minimum 200), applied to existing
 * connections and to those made later without their own. 0 or -1. */
int32_t arq_set_conn_timeout(arq_t *arq, uint32_t ms);
/* Dead-peer time-out of one connection in ms (minimum 200), kept over later
 * arq_set_conn_timeout calls. 0, ARQ_ERR_NOCONN or ARQ_ERR_INVAL. */
int32_t arq_set_conn_timeout_of(arq_t *arq, uint32_t key, uint32_t ms);

/* Local port of the instance for proto (ARQ_PROTO_UDP/TCP); 0 if none. */
uint16_t arq_local_port(arq_t *arq, uint32_t proto);

#ifdef __cplusplus
}
#endif

#endif /* ARQ_ARQ_H */
