#include "zep/link/zep_link_bwstat.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zep/link/zep_link_status.h"
#include "zep/link/zep_link_guard.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_thread.h"
#include "zep/util/zep_timer.h"

namespace {

// The routine sleeps until the next report is due, but never longer than
// this, so that it notices a stop (and new items, due an interval later),
// and never shorter than k_min_sleep_ms: links' deadlines spread over the
// interval, and a walk per deadline would cost what a walk per poll did.
constexpr uint64_t k_max_sleep_ms = 100;
constexpr uint64_t k_min_sleep_ms = 50;
constexpr time_t k_report_wait_s = 1;

// The module whose thread runs on this thread, so that a removal called from
// inside a report callback does not wait for itself.
thread_local const zep_bwstat_t *t_reporting_module = nullptr;

int32_t clamp_i32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// bytes per second over `ms` milliseconds; the added millisecond keeps the
// divisor above 0.
int32_t rate_of(int64_t bytes, uint64_t ms) { return clamp_i32(bytes * 1000 / static_cast<int64_t>(ms + 1)); }

void push_rate(int32_t (&rates)[ZEP_BWSTAT_HISTORY], int32_t newest) {
    memmove(&rates[1], &rates[0], sizeof(rates[0]) * (ZEP_BWSTAT_HISTORY - 1));
    rates[0] = newest;
}

// Highest since registration (never lowered); lowest of the intervals of the
// window measured so far, so that history slots not yet reached do not pull
// the minimum down to 0.
void update_extremes(const int32_t (&rates)[ZEP_BWSTAT_HISTORY], int32_t depth, int32_t *max, int32_t *min) {
    for (int32_t r : rates)
        if (r > *max) *max = r;
    int32_t lo = rates[0];
    for (int32_t i = 1; i < depth; i++)
        if (rates[i] < lo) lo = rates[i];
    *min = lo;
}

void *routine_entry(void *arg) {
    link_bandwidth_stat_routine(static_cast<zep_bwstat_t *>(arg));
    return nullptr;
}

int32_t interval_ms(const zep_bwstat_t *ctx) { return __atomic_load_n(&ctx->interval, __ATOMIC_RELAXED) * 1000; }

void set_reporting(zep_bwstat_t *ctx, uint32_t sid) {
    pthread_mutex_lock(&ctx->cb_lock);
    ctx->cb_sid = sid;
    if (sid == 0) pthread_cond_broadcast(&ctx->cb_done);
    pthread_mutex_unlock(&ctx->cb_lock);
}

// Waits until no report of sid is being handed out. Bounded: a callback that
// itself waits for a lock the remover holds (links_lock, when on_bandwidth
// closes links while a close-all or a connection loss removes this one) must
// not stop both threads for good.
void wait_report_done(zep_bwstat_t *ctx, uint32_t sid) {
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += k_report_wait_s;
    pthread_mutex_lock(&ctx->cb_lock);
    while (ctx->cb_sid == sid)
        if (pthread_cond_timedwait(&ctx->cb_done, &ctx->cb_lock, &until) == ETIMEDOUT) break;
    pthread_mutex_unlock(&ctx->cb_lock);
}

// Under the map's mutex: computes the item when it is still registered and
// due, re-arms it and copies its report out. True when a report is to go out.
// *next becomes the item's next deadline when that is sooner.
bool take_due_report(zep_bwstat_t *ctx, zep_bwstat_item_t *item, uint32_t *sid, zep_bwstat_report_t *out,
                     uint64_t *next) {
    zep_map_lock(ctx->map);
    zep_map_entry_t *e = zep_map_find_by_data(ctx->map, item);
    bool due = e && e->key != 0 && item->deadline != 0 && zep_mtimer_timeout(&item->deadline);
    if (due) {
        link_bandwidth_stat_compute(item);
        *out = item->report;
        *sid = item->sid;
        zep_mtimer_reset(&item->deadline, static_cast<uint64_t>(interval_ms(ctx)));
        // Marked before the map's mutex is let go: a removal of this sid
        // that follows will wait for the callback.
        if (ctx->report_cb) set_reporting(ctx, *sid);
    }
    if (e && e->key != 0 && item->deadline != 0 && item->deadline < *next) *next = item->deadline;
    zep_map_unlock(ctx->map);
    return due;
}

} // namespace

zep_bwstat_t *link_bandwidth_stat_init(zep_bwstat_report_fn report_cb, void *user) {
    auto *ctx = static_cast<zep_bwstat_t *>(calloc(1, sizeof(zep_bwstat_t)));
    if (!ctx) return nullptr;
    ctx->report_cb = report_cb;
    ctx->user = user;
    ctx->interval = 1;
    pthread_mutex_init(&ctx->cb_lock, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&ctx->cb_done, &ca);
    pthread_cond_init(&ctx->wake, &ca);
    pthread_condattr_destroy(&ca);
    ctx->map = zep_map_create("BandwidthStat", "sid", ctx->items, ZEP_BWSTAT_MAX, sizeof(zep_bwstat_item_t));
    zep_st(ctx->running, uint8_t{1});
    // This thread keeps the system's default stack.
    if (!ctx->map || zep_thread_start(&ctx->thread, routine_entry, ctx, 0,
                                      "link_bandwidth_stat_init pthread_create:%d(%s)", ZEP_LOG_ERROR) != 0) {
        zep_map_destroy(&ctx->map);
        pthread_cond_destroy(&ctx->cb_done);
        pthread_cond_destroy(&ctx->wake);
        pthread_mutex_destroy(&ctx->cb_lock);
        free(ctx);
        return nullptr;
    }
    return ctx;
}

void link_bandwidth_stat_deinit(zep_bwstat_t **pctx) {
    if (!pctx || !*pctx) return;
    zep_bwstat_t *ctx = *pctx;
    pthread_mutex_lock(&ctx->cb_lock);
    zep_st(ctx->running, uint8_t{0});
    pthread_cond_signal(&ctx->wake);
    pthread_mutex_unlock(&ctx->cb_lock);
    pthread_join(ctx->thread, nullptr);
    zep_map_destroy(&ctx->map);
    pthread_cond_destroy(&ctx->cb_done);
    pthread_cond_destroy(&ctx->wake);
    pthread_mutex_destroy(&ctx->cb_lock);
    free(ctx);
    *pctx = nullptr;
}

int32_t link_bandwidth_stat_set_interval(zep_bwstat_t *ctx, int32_t sec) {
    if (!ctx) return -1;
    // Capped so that the deadline arithmetic in milliseconds stays in range.
    if (sec >= 1) __atomic_store_n(&ctx->interval, sec > INT32_MAX / 1000 ? INT32_MAX / 1000 : sec, __ATOMIC_RELAXED);
    return 0;
}

int32_t link_bandwidth_stat_add(zep_bwstat_t *ctx, uint32_t sid) {
    if (!ctx || sid == 0) return -1;
    auto *item = static_cast<zep_bwstat_item_t *>(zep_map_put(ctx->map, sid, nullptr));
    if (!item) return -1; // the map has written its own line
    int32_t rc = -1;
    zep_map_lock(ctx->map);
    zep_map_entry_t *e = zep_map_find_by_data(ctx->map, item);
    if (e && e->key == sid) { // not removed again in between
        item->sid = sid;
        item->start = zep_mtimer_now();
        item->last = item->start;
        item->deadline = item->start + static_cast<uint64_t>(interval_ms(ctx));
        rc = 0;
    }
    zep_map_unlock(ctx->map);
    return rc;
}

int32_t link_bandwidth_stat_del(zep_bwstat_t *ctx, uint32_t sid) {
    if (!ctx || sid == 0) return -1;
    zep_map_remove(ctx->map, sid);
    if (t_reporting_module != ctx) wait_report_done(ctx, sid);
    return 0;
}

int32_t link_bandwidth_stat_count(zep_bwstat_t *ctx, uint32_t sid, int32_t rx, int32_t tx) {
    if (!ctx || rx < 0 || tx < 0 || sid == 0) return -1;
    int32_t rc = -1;
    zep_map_lock(ctx->map);
    zep_map_entry_t *e = zep_map_find_by_key(ctx->map, sid);
    if (e) {
        auto *item = static_cast<zep_bwstat_item_t *>(e->data);
        item->rx_bytes += rx;
        item->tx_bytes += tx;
        item->rx_sum += rx;
        item->tx_sum += tx;
        item->report.rx_total = clamp_i32(item->rx_sum);
        item->report.tx_total = clamp_i32(item->tx_sum);
        rc = 0;
    }
    zep_map_unlock(ctx->map);
    return rc;
}

void link_bandwidth_stat_compute(zep_bwstat_item_t *item) {
    if (item) link_bandwidth_stat_compute_at(item, zep_mtimer_now());
}

void link_bandwidth_stat_compute_at(zep_bwstat_item_t *item, uint64_t now) {
    if (!item) return;
    uint64_t elapsed = now > item->last ? now - item->last : 0;
    uint64_t lifetime = now > item->start ? now - item->start : 0;
    zep_bwstat_report_t &r = item->report;

    push_rate(r.rx_rate, rate_of(item->rx_bytes, elapsed));
    push_rate(r.tx_rate, rate_of(item->tx_bytes, elapsed));
    item->rx_bytes = 0;
    item->tx_bytes = 0;
    if (item->intervals < ZEP_BWSTAT_HISTORY) item->intervals++;

    update_extremes(r.rx_rate, item->intervals, &r.rx_max, &r.rx_min);
    update_extremes(r.tx_rate, item->intervals, &r.tx_max, &r.tx_min);
    r.rx_avg = rate_of(item->rx_sum, lifetime);
    r.tx_avg = rate_of(item->tx_sum, lifetime);
    item->last = now;
}

void link_bandwidth_stat_routine(zep_bwstat_t *ctx) {
    t_reporting_module = ctx;
    while (zep_ld(ctx->running)) {
        int32_t cursor = 0;
        // Walking every link each few ms costs a busy device more than its
        // reports; sleep until the earliest one is due instead.
        uint64_t next = zep_mtimer_now() + k_max_sleep_ms;
        while (zep_ld(ctx->running)) {
            auto *item = static_cast<zep_bwstat_item_t *>(zep_map_next(ctx->map, &cursor));
            if (!item) break;
            uint32_t sid = 0;
            zep_bwstat_report_t report;
            if (!take_due_report(ctx, item, &sid, &report, &next) || !ctx->report_cb) continue;
            ctx->report_cb(ctx->user, sid, &report);
            set_reporting(ctx, 0);
        }
        uint64_t now = zep_mtimer_now();
        uint64_t nap = next > now ? next - now : 0;
        if (nap < k_min_sleep_ms) nap = k_min_sleep_ms;
        struct timespec until;
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_sec += static_cast<time_t>(nap / 1000);
        until.tv_nsec += static_cast<long>((nap % 1000) * 1000000);
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        pthread_mutex_lock(&ctx->cb_lock);
        if (zep_ld(ctx->running)) pthread_cond_timedwait(&ctx->wake, &ctx->cb_lock, &until);
        pthread_mutex_unlock(&ctx->cb_lock);
    }
    t_reporting_module = nullptr;
}

void link_on_bandwidth(void *user, uint32_t sid, const zep_bwstat_report_t *report) {
    if (!user || !report) return;
    auto *core = static_cast<zep_link_core_t *>(user);
    zep_link_t *link = link_pin(core, sid);
    if (link) link_report_bandwidth(core, link, report, 0);
    link_unpin(core, link);
}
