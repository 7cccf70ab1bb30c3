// The transport adapter: the one place that talks to the ARQ library. It owns
// one ARQ instance, keeps an item per known connection (map "Arq", keyed by
// the connection key), opens outgoing connections (UDP first, then TCP),
// sends, closes, and turns the ARQ library's two callbacks into the link
// core's three. Everything above sees a connection only as a
// zep_larq_conn_t pointer and its key.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

struct arq_s;             // the ARQ library's instance (arq_t)
struct zep_arq_cb_info_t; // the ARQ library's callback information

#define ZEP_LARQ_CONN_MAX 1024
// A peer's connection that no link uses may wait this long (s); when the
// table is full, the one that waited longest makes way for a newcomer.
#define ZEP_LARQ_UNUSED_S 10u
#define ZEP_LARQ_CONNECTING 1
#define ZEP_LARQ_LOST_IN_CONNECT 2
#define ZEP_LARQ_ALIVE_DEFAULT 20u
// The connects' err when the peer answered and refused the key (the
// transport's own code, which nothing above the adapter includes).
#define ZEP_LARQ_ERR_REFUSED (-3)

// Upward callbacks; the first argument is the adapter's user value (the
// library context). They run on the ARQ library's threads, no lock held.
typedef void (*zep_larq_on_recv_fn)(zep_link_core_t *user, zep_larq_conn_t *conn, const void *data, int32_t len,
                                    const zep_addr_t *from);
typedef void (*zep_larq_on_accept_fn)(zep_link_core_t *user, zep_larq_conn_t *conn);
typedef void (*zep_larq_on_event_fn)(zep_link_core_t *user, zep_larq_conn_t *conn, int32_t type);

typedef struct zep_larq_cbs_s {
    zep_larq_on_recv_fn on_recv;     // conn NULL when no item has the sender's key
    zep_larq_on_accept_fn on_accept; // an incoming connection got an item
    zep_larq_on_event_fn on_event;   // a connection ended; conn may be NULL
} zep_larq_cbs_t;

// Who frees an item. An outgoing connect owns its item until it returns it:
// a loss reported before then is taken by the connect, which frees the item
// and fails, and is not passed up. Once returned, an item is freed by
// exactly one party: by link_arq_close when arq_del_conn answers 0 (no event
// follows), otherwise by the link core's loss handler through link_arq_drop,
// after it has cleared every link bound to the item under links_lock. The
// link core binds a returned item to a link under links_lock, and only while
// it still carries its key and is connected, so a loss that came in between
// leaves the link unbound and the connect failed.
struct zep_larq_conn_s {
    // Written by the event callback, read by senders on other threads:
    // access through zep_ld/zep_st.
    uint8_t connected;
    uint8_t in_use; // from the start of an outgoing connect until closed/dropped
    // ZEP_LARQ_CONNECTING while the outgoing connect owns the item,
    // ZEP_LARQ_LOST_IN_CONNECT once a loss came meanwhile; atomic.
    uint8_t pending;
    struct arq_s *arq;
    zep_larq_t *larq;
    uint32_t key; // never 0 in a live item
    zep_addr_t local;
    uint8_t tcp; // 1 when TCP carries the connection, 0 for UDP
    // A peer's connection (event 1), and whether a link has been bound to it
    // (atomic): one that carries none makes way for a newcomer when the
    // table is full, and ends once it has waited ZEP_LARQ_UNUSED_S.
    uint8_t accepted;
    uint8_t used;
    uint64_t accepted_ms;
};

struct zep_larq_s {
    uint8_t server; // 1 for the device roles (0 and 2)
    struct arq_s *arq;
    zep_addr_t local; // all zero; only link_arq_get_local_addr writes it
    zep_map_t *conns_map;
    zep_larq_conn_t conns[ZEP_LARQ_CONN_MAX];
    zep_larq_cbs_t cbs;
    void *user;
    uint32_t alive_interval;  // seconds
    uint64_t unused_check_ms; // next look for peers' connections that no link uses
    // Out of descriptors the transport turns TCP peers away; the shortage is
    // logged when it begins (at most once a minute), not for every peer.
    // Atomic: the transport's threads write them.
    uint8_t refusing;
    uint64_t refusing_logged_ms;
};

zep_larq_t *link_arq_create(uint32_t role, const zep_addr_t *local, const zep_larq_cbs_t *cbs, void *user,
                            int32_t alive_interval);
void link_arq_release(zep_larq_t **plarq);

// Both block for every attempt and pause; timeout_s is not used. err (may be
// NULL) receives the code of the last failed TCP attempt.
zep_larq_conn_t *link_arq_connect_v3(zep_larq_t *larq, uint32_t key, const zep_addr_t *dst, uint32_t timeout_s,
                                     uint8_t tcp_only, int32_t *err);
zep_larq_conn_t *link_arq_connect(zep_larq_t *larq, uint32_t key, const zep_addr_t *dst, uint32_t timeout_s,
                                  uint8_t tcp_only, int32_t *err);

// Deletes the transport connection and frees the item; when the connection
// is already lost (its loss event is on its way or running) the item is
// left for the loss handler's drop. Either way the caller's pointer is
// cleared.
int32_t link_arq_close(zep_larq_conn_t **pconn);
// For a connection whose loss the ARQ library reported: forgets the item
// without deleting the transport connection.
int32_t link_arq_drop(zep_larq_conn_t **pconn);

// prior 1: ahead of ordinary traffic. Result: bytes taken, or negative.
int32_t link_arq_send(zep_larq_conn_t *conn, const void *data, uint32_t len, uint32_t prior);

zep_larq_conn_t *link_arq_find(zep_larq_t *larq, uint32_t key);
uint32_t link_arq_get_key(const zep_larq_conn_t *conn);
// The key of an item that another thread may be freeing right now (the
// receive path, while the application closes the connection): read under the
// item table's lock; 0 once the item is free.
uint32_t link_arq_key_of(zep_larq_t *larq, const zep_larq_conn_t *conn);
// A link is bound to the connection: it is in use.
void link_arq_mark_used(zep_larq_conn_t *conn);
// 1 when the connection runs over TCP (its UDP attempt failed, or it was
// TCP only), 0 for UDP or NULL.
uint8_t link_arq_is_tcp(const zep_larq_conn_t *conn);
int32_t link_arq_get_sockfd(const zep_larq_conn_t *conn);
void link_arq_set_alive_interval(zep_larq_t *larq, uint32_t seconds);
// Gives the connection a dead-peer time-out of its own, drawn around the
// adapter's (three alive intervals; zep_jitter_ms), so that peers of one
// server that went silent at once do not all notice it in the same second.
// The time-out drawn in ms, or 0 (NULL or a connection already gone).
uint32_t link_arq_jitter_dead_peer(zep_larq_conn_t *conn);

int32_t link_arq_sendto(zep_larq_t *larq, const void *buf, uint32_t len, const zep_addr_t *dst);
int32_t link_arq_get_local_addr(zep_larq_t *larq, zep_addr_t *out);

// The callbacks given to arq_create.
int32_t link_arq_on_recv(const uint8_t *data, int32_t len, struct zep_arq_cb_info_t *info, void *user);
int32_t link_arq_on_event(uint16_t type, struct zep_arq_cb_info_t *info, void *user);
