// Link records and the link table.
#include "zep/link/zep_link_table.h"

#include <sched.h>
#include <stdio.h>
#include <string.h>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_guard.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_status.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_timer.h"

zep_link_t *link_create(zep_link_core_t *core) {
    if (!core) return nullptr;
    auto *link = static_cast<zep_link_t *>(zep_map_alloc(core->links));
    if (!link) {
        ZLOG_ERROR("map alloc");
        return nullptr;
    }
    // The map hands out zeroed records; only the back pointer is new. No
    // one can pin the record before its sid is bound.
    link_guard_reset(core, link);
    link->core = core;
    link->type = 0;
    zep_st(link->connected, uint8_t{0});
    link->passive = 0;
    zep_st(link->closing, uint8_t{0});
    ZLOG_INFO("link_create: %d/%d", zep_map_count(core->links), zep_map_capacity(core->links));
    return link;
}

int32_t link_destroy(zep_link_t **plink) {
    if (!plink || !*plink) return -1;
    zep_link_t *link = *plink;
    zep_link_core_t *core = link->core;
    if (core) {
        // Whoever still holds a pin on the record (the closing thread
        // itself) learns that it is gone.
        link_guard_free(core, link);
        ZLOG_INFO("link_destroy: %d/%d", zep_map_count(core->links), zep_map_capacity(core->links));
    } else {
        ZLOG_ERROR("nil zep");
    }
    *plink = nullptr;
    return 0;
}

int32_t link_set_sid(zep_link_t *link, uint32_t sid) {
    if (!link || sid == 0 || !link->core) return -1;
    // put returns the record that already holds sid, if any, without
    // touching this record's slot; anything but this record is a refusal.
    void *holder = zep_map_put(link->core->links, sid, link);
    if (holder != link) {
        if (holder)
            ZLOG_ERROR("sid:%u already held by link[%p], refused for link[%p]", sid, holder, static_cast<void *>(link));
        return -1;
    }
    zep_st(link->sid, sid);
    return 0;
}

void link_set_uid(zep_link_t *link, const char *uid) {
    if (!link || !uid) return;
    snprintf(link->uid, sizeof link->uid, "%s", uid);
}

int32_t link_set_conn(zep_link_t *link, zep_larq_conn_t *conn) {
    if (!link || !conn) return -1;
    uint32_t key = link_arq_get_key(conn);
    if (key == 0) {
        ZLOG_ERROR("sid:%d can't find conn:%p", static_cast<int32_t>(zep_ld(link->sid)), static_cast<void *>(conn));
        return -1;
    }
    zep_st(link->key, key);
    zep_st(link->conn, conn);
    link_arq_mark_used(conn);
    zep_st(link->connected, uint8_t{1});
    zep_st(link->pingpong_losted, uint8_t{0});
    return 0;
}

namespace {

// Binds a connection that a connect just returned. The loss handler frees a
// lost item only under links_lock, after the event callback cleared its
// `connected`, and walks the links under that lock too: tested here under
// the same lock, the item is either still live and the walk will find the
// link, or lost and the link stays unbound.
int32_t bind_new_conn(zep_link_t *link, zep_larq_conn_t *conn, uint32_t key) {
    zep_link_core_t *core = link->core;
    pthread_mutex_lock(&core->links_lock);
    bool live = link_arq_get_key(conn) == key && zep_ld(conn->connected) == 1;
    int32_t rc = live ? link_set_conn(link, conn) : -1;
    // A link asked for UDP first says what carries it when TCP took over,
    // in its OPEN_REQ and in every report.
    if (rc == 0 && link_arq_is_tcp(conn)) {
        if (link->type == ZEP_LINK_TYPE_IP_UDP) zep_st(link->type, uint32_t{ZEP_LINK_TYPE_IP_TCP});
        if (link->type == ZEP_LINK_TYPE_TURN_UDP) zep_st(link->type, uint32_t{ZEP_LINK_TYPE_TURN_TCP});
    }
    pthread_mutex_unlock(&core->links_lock);
    if (!live) ZLOG_ERROR("sid:%d key:%u lost before it was bound", static_cast<int32_t>(zep_ld(link->sid)), key);
    return rc;
}

} // namespace

zep_larq_conn_t *link_connect_conn(zep_link_t *link, uint32_t key, const zep_addr_t *addr, uint32_t timeout_s,
                                   uint8_t tcp_only, int32_t *err) {
    if (!link || !addr) return nullptr;
    uint64_t t0 = zep_mtimer_now();
    zep_larq_t *larq = link->core ? link->core->larq : nullptr;
    zep_larq_conn_t *conn = link_arq_find(larq, key);
    if (conn) {
        // The link's own connection comes back as it is; one that the key
        // names for someone else (an accepted peer, a connection being lost)
        // is not this link's to use.
        if (conn == zep_ld(link->conn)) return conn;
        ZLOG_ERROR("sid:%d key:%u belongs to another connection", static_cast<int32_t>(zep_ld(link->sid)), key);
        return nullptr;
    }
    if (link->type == ZEP_LINK_TYPE_IP_TCP)
        conn = link_arq_connect(larq, key, addr, timeout_s, tcp_only, err);
    else
        conn = link_arq_connect_v3(larq, key, addr, timeout_s, tcp_only, err);
    if (conn && bind_new_conn(link, conn, key) != 0) conn = nullptr; // the loss handler frees it
    ZLOG_DEBUG("sid:%d res:%d key:%u time:%llu", static_cast<int32_t>(zep_ld(link->sid)), conn ? 0 : -1, key,
               static_cast<unsigned long long>(zep_mtimer_now() - t0));
    return conn;
}

int32_t link_close_conn(zep_larq_conn_t **pconn) {
    if (!pconn || !*pconn) return -1;
    return link_arq_close(pconn);
}

int32_t link_open(zep_link_t *link) {
    if (!link) return -1;
    uint8_t req[8];
    link_put_u32le(req + 0, zep_ld(link->sid));
    link_put_u32le(req + 4, link->type);
    zep_st(link->opened, uint8_t{0});
    zep_st(link->ecode, int32_t{0});
    zep_st(link->reports, uint8_t{0}); // a new open: nothing reported for it yet
    (void)link_send(link, ZEP_LINK_CMD_OPEN_REQ, zep_ld(link->pp_key), req, sizeof req, 1);
    uint64_t deadline = 0;
    zep_mtimer(&deadline, ZEP_LINK_OPEN_WAIT_MS);
    // A connection lost meanwhile brings no answer: stop waiting for one.
    while (!zep_ld(link->opened) && zep_ld(link->connected) && !zep_mtimer_timeout(&deadline)) zep_msleep(5);
    return zep_ld(link->opened) ? 0 : ZEP_ERR_CLIENT_OPEN_LINK;
}

void link_conn_use(zep_link_t *link) {
    // A read-modify-write on both sides: either link_conn_quiesce's comes
    // first in the counter's order, and this use then sees the pointers
    // cleared, or this one does, and the quiesce waits for it.
    if (link) __atomic_add_fetch(&link->conn_users, 1u, __ATOMIC_SEQ_CST);
}

void link_conn_unuse(zep_link_t *link) {
    if (link) __atomic_sub_fetch(&link->conn_users, 1u, __ATOMIC_SEQ_CST);
}

void link_conn_quiesce(zep_link_t *link) {
    if (!link) return;
    uint32_t users = __atomic_fetch_add(&link->conn_users, 0u, __ATOMIC_SEQ_CST);
    // A use holds no lock and never waits for this thread: it ends soon.
    while (users != 0) {
        sched_yield();
        users = __atomic_load_n(&link->conn_users, __ATOMIC_SEQ_CST);
    }
}

namespace {

// The system's own INFO lines of ZEP_LINK_Close, one after each step.
#define ZEP_TESTINFO "testinfo-------------------------%d"

void step(const zep_link_end_t *how, int n) {
    if (how->log_steps) ZLOG_INFO(ZEP_TESTINFO, n);
}

// Under links_lock, where the loss handler frees a lost item only after
// clearing the links that hold it: the link lets go of its main connection
// (and, with_chan, its second channel), and they are closed once no send of
// another thread that read them is left. The second channel may be the main
// connection itself (a link that stops at the peer-to-peer server).
void close_conns_locked(zep_link_t *link, bool with_chan) {
    zep_larq_conn_t *conn = zep_ld(link->conn);
    zep_larq_conn_t *chan = with_chan ? zep_ld(link->chan_conn) : nullptr;
    zep_st(link->conn, static_cast<zep_larq_conn_t *>(nullptr));
    zep_st(link->connected, uint8_t{0});
    if (with_chan) zep_st(link->chan_conn, static_cast<zep_larq_conn_t *>(nullptr));
    link_conn_quiesce(link);
    if (conn) link_close_conn(&conn);
    if (chan && chan != conn) link_close_conn(&chan);
}

} // namespace

void link_unbind_conn(zep_link_t *link) {
    if (!link || !link->core) return;
    zep_link_core_t *core = link->core;
    // All under links_lock: what is still bound here is not freed while it
    // is used.
    pthread_mutex_lock(&core->links_lock);
    if (zep_ld(link->conn)) {
        link_bandwidth_stat_del(core->bwstat, zep_ld(link->sid));
        link_pingpong_del(core->pingpong, link);
        link_close_req(link);
        zep_st(link->opened, uint8_t{0});
        close_conns_locked(link, true);
    }
    pthread_mutex_unlock(&core->links_lock);
}

void link_report_end_once(zep_link_core_t *core, zep_link_t *link, int32_t code) {
    if (!core || !link) return;
    if (__atomic_exchange_n(&link->opened, uint8_t{0}, __ATOMIC_ACQ_REL) && !zep_ld(link->closing))
        link_report_ended(core, link, code);
}

// clang-format off
// {code, report, close_req, conns, local, log_steps, stats}
const zep_link_end_t k_link_end_close        {ZEP_OK,                ZEP_LINK_END_SILENT,  1, ZEP_LINK_END_ALL,        1, 1, 1};
const zep_link_end_t k_link_end_close_all    {ZEP_ERR_CLOSE,         ZEP_LINK_END_ALWAYS,  1, ZEP_LINK_END_MAIN,       1, 0, 1};
const zep_link_end_t k_link_end_by_peer      {ZEP_ERR_CLOSE_BY_PEER, ZEP_LINK_END_ALWAYS,  0, ZEP_LINK_END_KEEP_CONNS, 0, 0, 1};
const zep_link_end_t k_link_end_channel      {ZEP_OK,                ZEP_LINK_END_SILENT,  0, ZEP_LINK_END_KEEP_CONNS, 0, 0, 1};
const zep_link_end_t k_link_end_dropped      {ZEP_ERR_CLOSE,         ZEP_LINK_END_IF_OPEN, 0, ZEP_LINK_END_MAIN,       0, 0, 1};
const zep_link_end_t k_link_end_server_stop  {ZEP_OK,                ZEP_LINK_END_SILENT,  1, ZEP_LINK_END_KEEP_CONNS, 0, 0, 0};
const zep_link_end_t k_link_end_server       {ZEP_OK,                ZEP_LINK_END_SILENT,  0, ZEP_LINK_END_MAIN,       0, 0, 0};
// clang-format on

bool link_end(zep_link_core_t *core, zep_link_t *link, uint32_t sid, const zep_link_end_t *how) {
    if (!core || !link || !how) return false;
    // From here no callback for the link starts and none runs on another
    // thread; an end that another thread claimed first has finished.
    if (link_retire(core, link, sid) != 0) return false;
    // Pinned across the end, so that a close from inside its on_closed
    // finds the end begun and returns at once.
    zep_link_t *pinned = link_pin_retired(core, link) ? link : nullptr;
    if (how->local) zep_st(link->closing, uint8_t{1});
    step(how, 1);
    if (how->stats) link_bandwidth_stat_del(core->bwstat, zep_ld(link->sid));
    step(how, 2);
    link_pingpong_del(core->pingpong, link);
    step(how, 3);
    if (how->close_req) link_close_req(link);
    step(how, 4);
    if (how->conns != ZEP_LINK_END_KEEP_CONNS) {
        bool with_chan = how->conns == ZEP_LINK_END_ALL && core->role == ZEP_ROLE_CLIENT;
        pthread_mutex_lock(&core->links_lock);
        close_conns_locked(link, with_chan);
        pthread_mutex_unlock(&core->links_lock);
        step(how, 5);
        if (with_chan) {
            step(how, 6);
            step(how, 7);
        }
    }
    if (how->report == ZEP_LINK_END_ALWAYS) link_report_closed(core, link, how->code);
    if (how->report == ZEP_LINK_END_IF_OPEN) link_report_end_once(core, link, how->code);
    pthread_mutex_lock(&core->links_lock);
    step(how, 8);
    link_destroy(&link);
    step(how, 9);
    pthread_mutex_unlock(&core->links_lock);
    step(how, 10);
    link_unpin(core, pinned);
    return true;
}

int32_t link_close_req(zep_link_t *link) {
    if (!link) return -1;
    // Not on the priority path, unlike the other control messages: the close
    // must not overtake the data sent before it, or the peer ends the link
    // before its last frames arrive.
    if (zep_ld(link->conn)) (void)link_send(link, ZEP_LINK_CMD_CLOSE_REQ, zep_ld(link->pp_key), nullptr, 0, 0);
    return 0;
}

bool link_is_alive(const zep_link_t *link) {
    if (!link) return false;
    uint8_t connected = zep_ld(link->connected);
    uint8_t lost = zep_ld(link->pingpong_losted);
    if (connected == 1 && lost == 0) return true;
    ZLOG_ERROR("sid:%d connected:%d pingpong_losted:%d", static_cast<int32_t>(zep_ld(link->sid)), connected, lost);
    return false;
}

int32_t link_lock_if_valid(zep_link_core_t *core, zep_link_t *link) {
    if (!core || !link || !core->links) return 0;
    zep_map_lock(core->links);
    if (zep_map_find_by_data(core->links, link)) return 1;
    zep_map_unlock(core->links);
    return 0;
}

void link_unlock_table(zep_link_core_t *core) {
    if (!core) return;
    zep_map_unlock(core->links);
}
