/*
 * One end of a benchmark run, as its own process. Built twice: over a link
 * of the library (public header and shared library only) and, with
 * BENCH_RAW_ARQ, over the bare transport, so that both are measured the
 * same way between two processes.
 *
 * Usage: link_bench_peer serve|run tcp|udp PORT SIZE COUNT tput|rtt
 *   serve: listen on 127.0.0.1:PORT; in tput mode count COUNT messages of
 *          SIZE bytes and answer with one 4-byte message; in rtt mode echo
 *          every message. Prints READY, runs until killed.
 *   run:   connect, then tput: send COUNT messages of SIZE bytes and wait for
 *          the answer; rtt: COUNT round trips of SIZE bytes. Prints
 *          "RESULT <MiB/s>" or "RESULT <microseconds per round trip>".
 */
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "bench_time.h"

#ifdef BENCH_RAW_ARQ
#include "arq/arq.h"
#else
#include "zep_link.h"
#endif

#define HDR_ROOM 64 /* room in front of every payload (the link header is 32) */

static pthread_mutex_t g_mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cv = PTHREAD_COND_INITIALIZER;
static int g_rtt;               /* mode */
static uint32_t g_size, g_count;
static uint64_t g_received;     /* messages taken by the serving side */
static int g_answered;          /* the running side got its answer / echo */
static uint8_t *g_echo;         /* HDR_ROOM + size: the serving side's reply buffer */

static void wake(void) {
    pthread_mutex_lock(&g_mu);
    g_answered = 1;
    pthread_cond_broadcast(&g_cv);
    pthread_mutex_unlock(&g_mu);
}

/* ---- The two transports ------------------------------------------------- */

#ifdef BENCH_RAW_ARQ

static arq_t *g_arq;
static uint32_t g_key = 1;

/* -10: the send queue is full. */
static int32_t t_send(uint32_t key, uint8_t *payload, uint32_t len) {
    return arq_send(g_arq, key, payload, len, 1);
}

static void on_message(uint32_t key, int32_t len);

static int32_t arq_recv(const uint8_t *data, int32_t len, zep_arq_cb_info_t *info, void *user) {
    (void)data, (void)user;
    on_message(info->key, len);
    return 0;
}
static int32_t arq_event(uint16_t type, zep_arq_cb_info_t *info, void *user) {
    (void)type, (void)info, (void)user;
    return 0;
}

static int t_serve(int tcp, uint16_t port) {
    (void)tcp;
    g_arq = arq_create(ARQ_MODE_SERVER, port, arq_recv, arq_event, NULL);
    return g_arq ? 0 : -1;
}

static int t_connect(int tcp, uint16_t port) {
    zep_arq_addr_t a;
    g_arq = arq_create(ARQ_MODE_CLIENT, 0, arq_recv, arq_event, NULL);
    if (!g_arq) return -1;
    memset(&a, 0, sizeof a);
    a.version = ARQ_ADDR_IPV4;
    a.address.ipv4 = 0x7F000001u;
    return arq_add_conn_v3(g_arq, g_key, a, port, tcp ? ARQ_PROTO_TCP : ARQ_PROTO_UDP, 60, NULL);
}

static void t_stop(void) { arq_release(g_arq); }

#else

static zep_link_core_t *g_h;
static zep_link_t *g_link;
static uint32_t g_key; /* unused: a link answers on itself */

static int32_t t_send_link(zep_link_t *link, uint8_t *payload, uint32_t len) {
    return ZEP_LINK_Send(link, payload, (int32_t)len, 0);
}

static void on_message_link(zep_link_t *link, int32_t len);

static void on_data(void *user, zep_link_t *link, const void *data, int32_t len) {
    (void)user, (void)data;
    on_message_link(link, len);
}

static int start(uint32_t role, uint16_t port) {
    zep_peer_info_t info;
    zep_link_cbs_t cbs;
    memset(&info, 0, sizeof info);
    info.role = role;
    memset(&cbs, 0, sizeof cbs);
    cbs.on_data = on_data;
    ZEP_SetLog(4, NULL);
    ZEP_GetLinkHdrSize();
    g_h = ZEP_Init("127.0.0.1", port, &info, &cbs);
    return g_h ? 0 : -1;
}

static int t_serve(int tcp, uint16_t port) {
    (void)tcp;
    return start(ZEP_ROLE_LAN_DEVICE, port);
}

static int t_connect(int tcp, uint16_t port) {
    char addr[32];
    if (start(ZEP_ROLE_CLIENT, 0) != 0) return -1;
    if (!tcp) ZEP_SetLinkType(g_h, 1);
    snprintf(addr, sizeof addr, "127.0.0.1:%u", port);
    g_link = ZEP_LINK_Create(g_h, NULL);
    return ZEP_LINK_Connect(g_link, NULL, addr, 5000);
}

static int32_t t_send(uint32_t key, uint8_t *payload, uint32_t len) {
    (void)key;
    return t_send_link(g_link, payload, len);
}

static void t_stop(void) {
    if (g_link) ZEP_LINK_Close(&g_link);
    ZEP_Deinit(&g_h);
}

#endif

/* ---- Both sides --------------------------------------------------------- */

/* The serving side's answer; from inside the receive callback. */
static void reply(void *to, uint32_t len) {
    int32_t rt;
    int tries = 0;
#ifdef BENCH_RAW_ARQ
    while ((rt = t_send((uint32_t)(uintptr_t)to, g_echo + HDR_ROOM, len)) == -10 && tries++ < 100000) pause_us(10);
#else
    while ((rt = t_send_link((zep_link_t *)to, g_echo + HDR_ROOM, len)) == -10 && tries++ < 100000) pause_us(10);
#endif
    (void)rt;
}

static void taken(void *from, int32_t len) {
    if (g_echo) { /* serving */
        if (g_rtt) {
            reply(from, (uint32_t)len);
        } else if (++g_received == g_count) {
            reply(from, 4);
        }
        return;
    }
    wake(); /* running: the answer or an echo */
}

#ifdef BENCH_RAW_ARQ
static void on_message(uint32_t key, int32_t len) { taken((void *)(uintptr_t)key, len); }
#else
static void on_message_link(zep_link_t *link, int32_t len) { taken(link, len); }
#endif

static int wait_answer(double limit_s) {
    struct timespec dl;
    int ok;
    clock_gettime(CLOCK_REALTIME, &dl);
    dl.tv_sec += (time_t)limit_s;
    pthread_mutex_lock(&g_mu);
    while (!g_answered && pthread_cond_timedwait(&g_cv, &g_mu, &dl) == 0) {
    }
    ok = g_answered;
    g_answered = 0;
    pthread_mutex_unlock(&g_mu);
    return ok;
}

static int32_t send_one(uint8_t *payload, uint32_t len) {
    int32_t rt;
    while ((rt = t_send(g_key, payload, len)) == -10) pause_us(20);
    return rt;
}

int main(int argc, char **argv) {
    int serve, tcp;
    uint16_t port;
    if (argc < 7) {
        fprintf(stderr, "usage: %s serve|run tcp|udp PORT SIZE COUNT tput|rtt\n", argv[0]);
        return 2;
    }
    serve = strcmp(argv[1], "serve") == 0;
    tcp = strcmp(argv[2], "tcp") == 0;
    port = (uint16_t)atoi(argv[3]);
    g_size = (uint32_t)strtoul(argv[4], NULL, 10);
    g_count = (uint32_t)strtoul(argv[5], NULL, 10);
    g_rtt = strcmp(argv[6], "rtt") == 0;

    if (serve) {
        g_echo = (uint8_t *)calloc(1, HDR_ROOM + g_size + 4);
        if (!g_echo || t_serve(tcp, port) != 0) {
            printf("FAIL serve\n");
            return 3;
        }
        printf("READY\n");
        fflush(stdout);
        for (;;) pause_us(100000); /* until the driver ends it */
    } else {
        uint8_t *buf = (uint8_t *)calloc(1, HDR_ROOM + g_size);
        uint32_t i;
        double t0, t1;
        int rt = buf ? t_connect(tcp, port) : -1;
        if (rt != 0) {
            printf("FAIL connect %d\n", rt);
            return 1;
        }
        memset(buf + HDR_ROOM, 0x5A, g_size);
        t0 = now_s();
        for (i = 0; i < g_count; ++i) {
            if (send_one(buf + HDR_ROOM, g_size) < 0) {
                printf("FAIL send %u\n", i);
                return 1;
            }
            if (g_rtt && !wait_answer(10)) {
                printf("FAIL echo %u\n", i);
                return 1;
            }
        }
        if (!g_rtt && !wait_answer(120)) {
            printf("FAIL answer\n");
            return 1;
        }
        t1 = now_s();
        if (g_rtt)
            printf("RESULT %.2f\n", (t1 - t0) * 1e6 / g_count);
        else
            printf("RESULT %.2f\n", (double)g_size * g_count / (1024.0 * 1024.0) / (t1 - t0));
        fflush(stdout);
        t_stop();
        free(buf);
    }
    return 0;
}
