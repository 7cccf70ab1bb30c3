/*
 * Streams of checksummed frames over a link (see zep_frames.h): the sender
 * writes each frame behind the link header's free bytes and sends it in
 * place; the receiver rebuilds every frame it expects and compares it whole.
 * C99, public header only.
 */
#ifndef ZEP_EXAMPLES_STREAM_H
#define ZEP_EXAMPLES_STREAM_H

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

static inline int zep_stream_rx_complete(const zep_stream_rx_t *rx) {
    return rx->got == rx->expected && rx->bad == 0;
}

/* Sends frames 0..n-1 of stream `seed`, waiting out a full send queue (-10)
 * for up to a minute per frame. 0, or the failed send's result with the
 * frame's index in *failed. *crc accumulates the bytes sent. */
static inline int32_t zep_stream_send(zep_link_t *link, uint32_t seed, uint32_t n, int32_t prio, uint32_t *crc,
                                      uint32_t *failed) {
    int32_t hdr = ZEP_GetLinkHdrSize();
    uint8_t *buf = (uint8_t *)malloc((size_t)hdr + ZEP_FRAME_MAX);
    uint32_t i;
    if (!buf) return -1;
    for (i = 0; i < n; ++i) {
        uint32_t len = zep_frame_size(seed, i);
        uint8_t *payload = buf + hdr; /* the header is written in front, in place */
        struct timespec pause = {0, 1000000L};
        int32_t rt;
        int waited = 0;
        zep_frame_fill(seed, i, payload, len);
        while ((rt = ZEP_LINK_Send(link, payload, (int32_t)len, prio)) == -10 && waited++ < 60000)
            nanosleep(&pause, NULL);
        if (rt != (int32_t)len) {
            if (failed) *failed = i;
            free(buf);
            return rt < 0 ? rt : -1;
        }
        if (crc) *crc = zep_crc32(*crc, payload, len);
    }
    free(buf);
    return 0;
}

#endif /* ZEP_EXAMPLES_STREAM_H */
