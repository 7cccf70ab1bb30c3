// Bandwidth statistics: per registered link, the payload bytes the
// application sends and receives, turned once per interval (1 s unless the
// application sets another) into rates with a ten-interval history, the
// highest and lowest rate, averages since registration and totals. The
// module's thread hands every computed report to the report callback
// (link_on_bandwidth in the library) with no lock held.
//
// Links are registered when they open (a successful ZEP_LINK_Connect and a
// peer's OPEN_REQ) and removed wherever a link is closed or loses its
// connection, before the link record is destroyed.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zep/link/zep_core.h"

#define ZEP_BWSTAT_MAX 1024
#define ZEP_BWSTAT_HISTORY 10

typedef void (*zep_bwstat_report_fn)(void *user, uint32_t sid, const zep_bwstat_report_t *report);

// One measured link. Counters and figures change only under the map's mutex,
// so that no byte counted while a computation runs is lost.
typedef struct zep_bwstat_item_s {
    uint32_t sid;
    uint64_t start;    // milliseconds clock: registration
    uint64_t last;     // milliseconds clock: last computation
    uint64_t deadline; // milliseconds clock: next computation; 0 = not armed
    int64_t rx_bytes;  // since the last computation
    int64_t tx_bytes;
    zep_bwstat_report_t report;
    // Totals in 64 bits; the report's 32-bit totals stop at INT32_MAX.
    int64_t rx_sum;
    int64_t tx_sum;
    int32_t intervals; // computations since registration (history depth)
} zep_bwstat_item_t;

struct zep_bwstat_s {
    uint8_t running; // accessed atomically
    pthread_t thread;
    int32_t interval; // seconds, >= 1; accessed atomically
    zep_bwstat_report_fn report_cb;
    void *user;
    zep_map_t *map; // "BandwidthStat", key "sid", over items
    zep_bwstat_item_t items[ZEP_BWSTAT_MAX];
    // The sid whose report is being handed out right now (0: none), so that
    // a removal can wait until the callback no longer uses the link.
    pthread_mutex_t cb_lock;
    pthread_cond_t cb_done;
    uint32_t cb_sid;
    // The routine's nap, under cb_lock: a stop ends it at once.
    pthread_cond_t wake;
};

zep_bwstat_t *link_bandwidth_stat_init(zep_bwstat_report_fn report_cb, void *user);
void link_bandwidth_stat_deinit(zep_bwstat_t **ctx);
// sec < 1 is ignored (0); -1 for a NULL context. Applies from each item's
// next re-arming.
int32_t link_bandwidth_stat_set_interval(zep_bwstat_t *ctx, int32_t sec);
// Registers sid (again: timing restarts, counters and history are kept).
// -1 for a NULL context, sid 0 or a full table.
int32_t link_bandwidth_stat_add(zep_bwstat_t *ctx, uint32_t sid);
// Removes sid (0 also when it was not registered; -1 for a NULL context or
// sid 0). When a report of that sid is being handed out on the module's
// thread, waits (up to a second) until its callback has returned, so the
// caller may destroy the link right afterwards. Called from the report
// callback itself it does not wait.
int32_t link_bandwidth_stat_del(zep_bwstat_t *ctx, uint32_t sid);
// Adds payload bytes received (rx) and sent (tx). -1 for a NULL context,
// a negative count or a sid that is not registered.
int32_t link_bandwidth_stat_count(zep_bwstat_t *ctx, uint32_t sid, int32_t rx, int32_t tx);
// Computes one item's figures at the milliseconds clock's current value.
void link_bandwidth_stat_compute(zep_bwstat_item_t *item);
// The same at a given clock value `now` (milliseconds clock).
void link_bandwidth_stat_compute_at(zep_bwstat_item_t *item, uint64_t now);
// The module's thread body; returns once running is cleared.
void link_bandwidth_stat_routine(zep_bwstat_t *ctx);

// The library's report callback: `user` is the library context; reports the
// figures of the link with that sid to the application's on_bandwidth.
void link_on_bandwidth(void *user, uint32_t sid, const zep_bwstat_report_t *report);
