/*
 * Streams of checksummed frames over a link (see zep_frames.h): the sender
 * writes each frame behind the link header's free bytes and sends it in
 * place; the receiver rebuilds every frame it expects and compares it whole.
 * C99, public header only.
 */
#ifndef ZEP_EXAMPLES_STREAM_H
#define ZEP_EXAMPLES_STREAM_H

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zep_frames.h"
#include "zep_link.h"

/* The receiving side of one stream. Not thread-safe: callers serialize. */
typedef struct zep_stream_rx {
    uint32_t seed, expected, got, bad, crc;
    int32_t first_bad; /* index of the first bad frame, -1 while none */
    uint8_t *scratch;
} zep_stream_rx_t;

static inline int zep_stream_rx_init(zep_stream_rx_t *rx, uint32_t seed, uint32_t expected) {
    uint8_t *keep = rx->scratch;
    memset(rx, 0, sizeof *rx);
    rx->seed = seed;
    rx->expected = expected;
    rx->first_bad = -1;
    rx->scratch = keep ? keep : (uint8_t *)malloc(ZEP_FRAME_MAX);
    return rx->scratch ? 0 : -1;
}

static inline void zep_stream_rx_free(zep_stream_rx_t *rx) {
    free(rx->scratch);
    rx->scratch = NULL;
}

/* Takes one received frame: 1 when it is the next expected frame, intact. */
static inline int zep_stream_rx_take(zep_stream_rx_t *rx, const void *data, int32_t len) {
    int ok = 0;
    if (rx->got < rx->expected && rx->scratch) {
        uint32_t want = zep_frame_size(rx->seed, rx->got);
        zep_frame_fill(rx->seed, rx->got, rx->scratch, want);
        ok = (uint32_t)len == want && memcmp(data, rx->scratch, want) == 0;
        rx->crc = zep_crc32(rx->crc, (const uint8_t *)data, (size_t)len);
    }
    if (!ok) {
        if (rx->first_bad < 0) rx->first_bad = (int32_t)rx->got;
        ++rx->bad;
    }
    ++rx->got;
    return ok;
}

static inline int zep_stream_rx_complete(const zep_stream_rx_t *rx) { return rx->got == rx->expected && rx->bad == 0; }

/* One send that waits out a full send queue: ZEP_LINK_Send gives -10 and
 * takes nothing while the link's queue is full, so back off (1 ms, doubling
 * up to 64 ms) and try again, for at most a minute. The library logs every
 * refused send as an error: a sender that paces itself (zep_window_t below)
 * never gets here. The result is ZEP_LINK_Send's. */
static inline int32_t zep_stream_send_one(zep_link_t *link, uint8_t *payload, int32_t len, int32_t prio) {
    long pause_ns = 1000000L, waited_ns = 0;
    int32_t rt;
    while ((rt = ZEP_LINK_Send(link, payload, len, prio)) == -10 && waited_ns < 60000000000L) {
        struct timespec pause = {0, pause_ns};
        nanosleep(&pause, NULL);
        waited_ns += pause_ns;
        if (pause_ns < 64000000L) pause_ns *= 2;
    }
    return rt;
}

/* Pacing for two programs that stream at each other over one link. The
 * sender keeps at most ZEP_WINDOW_BYTES of messages that the peer has not
 * confirmed, less than the link's send queue holds, so a send never meets a
 * full queue. The receiver confirms what it has taken with acknowledgements:
 * messages of ZEP_ACK_LEN bytes ("ZACK" and the running count, little
 * endian), a length no frame has, sent ahead of the data (priority 1) every
 * ZEP_ACK_EVERY bytes and after the last frame. Counts include the link
 * header and what the send queue charges per message. */
#define ZEP_WINDOW_BYTES (4u << 20)
#define ZEP_ACK_EVERY (256u << 10)
#define ZEP_ACK_LEN 12
#define ZEP_MSG_COST(len) ((uint64_t)(len) + 96u)

typedef struct zep_window {
    int32_t hdr; /* ZEP_GetLinkHdrSize(), asked once before the library starts */
    pthread_mutex_t mu;
    pthread_cond_t cv;
    uint64_t sent, acked;      /* our stream: cost sent, cost the peer confirmed (under mu) */
    uint64_t taken, confirmed; /* the peer's stream: cost taken, cost we confirmed (receive thread) */
    uint32_t acks;             /* acknowledgements sent (receive thread) */
    int closed;                /* the link is gone: stop waiting (under mu) */
} zep_window_t;

/* hdr: ZEP_GetLinkHdrSize(). Ask for it once, before ZEP_Init: the call
 * sets a flag that every send reads, so it is best not called again while
 * other threads send. */
static inline void zep_window_init(zep_window_t *w, int32_t hdr) {
    memset(w, 0, sizeof *w);
    w->hdr = hdr;
    pthread_mutex_init(&w->mu, NULL);
    pthread_cond_init(&w->cv, NULL);
}

static inline void zep_window_free(zep_window_t *w) {
    pthread_cond_destroy(&w->cv);
    pthread_mutex_destroy(&w->mu);
}

/* From on_closed: wakes a sender that waits for confirmations. */
static inline void zep_window_close(zep_window_t *w) {
    pthread_mutex_lock(&w->mu);
    w->closed = 1;
    pthread_cond_broadcast(&w->cv);
    pthread_mutex_unlock(&w->mu);
}

/* From on_data: 1 when the message was an acknowledgement (and is used up). */
static inline int zep_window_take_ack(zep_window_t *w, const void *data, int32_t len) {
    const uint8_t *b = (const uint8_t *)data;
    uint64_t v = 0;
    int k;
    if (len != ZEP_ACK_LEN || memcmp(b, "ZACK", 4) != 0) return 0;
    for (k = 7; k >= 0; --k) v = v << 8 | b[4 + k];
    pthread_mutex_lock(&w->mu);
    if (v > w->acked) w->acked = v;
    pthread_cond_broadcast(&w->cv);
    pthread_mutex_unlock(&w->mu);
    return 1;
}

/* From on_data, after a frame was taken: confirms it when enough has come
 * since the last confirmation or when `last` says it was the final frame.
 * The confirmation goes out from the receive thread, which may send. */
static inline void zep_window_took(zep_window_t *w, zep_link_t *link, int32_t len, int last) {
    uint8_t buf[64 + ZEP_ACK_LEN];
    uint8_t *msg;
    int k;
    w->taken += ZEP_MSG_COST(len);
    if (!last && w->taken - w->confirmed < ZEP_ACK_EVERY) return;
    if (w->hdr < 0 || w->hdr > 64) return;
    msg = buf + w->hdr;
    memcpy(msg, "ZACK", 4);
    for (k = 0; k < 8; ++k) msg[4 + k] = (uint8_t)(w->taken >> (8 * k));
    if (zep_stream_send_one(link, msg, ZEP_ACK_LEN, 1) == ZEP_ACK_LEN) {
        w->confirmed = w->taken;
        ++w->acks;
    }
}

/* Whether a send of `cost` must wait; with cost 0, whether something sent
 * is still unconfirmed. Under mu. */
static inline int zep_window_blocked(const zep_window_t *w, uint64_t cost) {
    if (cost == 0) return w->acked < w->sent;
    return w->sent != w->acked && w->sent - w->acked + cost > ZEP_WINDOW_BYTES;
}

/* Waits until `cost` more fits the window (or, with cost 0, until the peer
 * confirmed everything), at most a minute. 0, or -1 when the link went or
 * the time ran out. A peer may close right after its last confirmation,
 * and both may be in by the time the waiter wakes: what it confirmed counts,
 * so only room for more is refused once the link has gone. */
static inline int32_t zep_window_wait(zep_window_t *w, uint64_t cost) {
    struct timespec deadline;
    int32_t rt;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 60;
    pthread_mutex_lock(&w->mu);
    while (!w->closed && zep_window_blocked(w, cost))
        if (pthread_cond_timedwait(&w->cv, &w->mu, &deadline) != 0) break;
    rt = (cost != 0 && w->closed) || zep_window_blocked(w, cost) ? -1 : 0;
    pthread_mutex_unlock(&w->mu);
    return rt;
}

/* Sends frames 0..n-1 of stream `seed`. With a window (w not NULL) each
 * frame waits for room in it and the call returns once the peer confirmed
 * every frame; without one a full send queue is waited out. 0, or the
 * failed send's result (-1 for a window that never opened) with the frame's
 * index in *failed. *crc accumulates the bytes sent. */
static inline int32_t zep_stream_send_paced(zep_link_t *link, uint32_t seed, uint32_t n, int32_t prio, zep_window_t *w,
                                            uint32_t *crc, uint32_t *failed) {
    int32_t hdr = w ? w->hdr : ZEP_GetLinkHdrSize();
    uint8_t *buf = (uint8_t *)malloc((size_t)hdr + ZEP_FRAME_MAX);
    uint32_t i;
    int32_t rt = 0;
    if (!buf) return -1;
    for (i = 0; i < n; ++i) {
        uint32_t len = zep_frame_size(seed, i);
        uint8_t *payload = buf + hdr; /* the header is written in front, in place */
        zep_frame_fill(seed, i, payload, len);
        if (w && zep_window_wait(w, ZEP_MSG_COST(len)) != 0) {
            rt = -1;
            break;
        }
        rt = zep_stream_send_one(link, payload, (int32_t)len, prio);
        if (rt != (int32_t)len) break;
        rt = 0;
        if (w) {
            pthread_mutex_lock(&w->mu);
            w->sent += ZEP_MSG_COST(len);
            pthread_mutex_unlock(&w->mu);
        }
        if (crc) *crc = zep_crc32(*crc, payload, len);
    }
    free(buf);
    if (i < n) {
        if (failed) *failed = i;
        return rt < 0 ? rt : -1;
    }
    if (w && zep_window_wait(w, 0) != 0) {
        if (failed) *failed = n;
        return -1;
    }
    return 0;
}

/* Sends frames 0..n-1 of stream `seed` without a window. */
static inline int32_t zep_stream_send(zep_link_t *link, uint32_t seed, uint32_t n, int32_t prio, uint32_t *crc,
                                      uint32_t *failed) {
    return zep_stream_send_paced(link, seed, n, prio, NULL, crc, failed);
}

#endif /* ZEP_EXAMPLES_STREAM_H */
