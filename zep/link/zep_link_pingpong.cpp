#include "zep/link/zep_link_pingpong.h"

#include <stdlib.h>
#include <string.h>

#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_thread.h"
#include "zep/util/zep_timer.h"

namespace {

// Pause after every item and after every walk, so one walk over n links
// takes about (n + 1) * 10 ms.
constexpr uint32_t k_step_ms = 10;

bool is_running(const zep_pingpong_t *pp) { return zep_ld(pp->running) != 0; }

void *routine_entry(void *arg) {
    link_pingpong_routine(static_cast<zep_pingpong_t *>(arg));
    return nullptr;
}

// One item's turn, under the keepalive mutex: the pending PONG first, then
// the PING when its deadline has come, and the loss decision.
void serve_item(zep_pingpong_t *pp, zep_pingpong_item_t *item) {
    zep_link_t *link = item->link;
    if (!link) return; // removed since the walk handed it out
    if (item->ping_pending) {
        item->ping_pending = 0;
        link_pingpong_send_pong(link); // a lost PONG only costs the peer one period
    }
    if (!zep_timer_timeout(&item->deadline)) return;

    zep_timer_reset(&item->deadline, ZEP_PINGPONG_PERIOD_S);
    // The first period always counts as silent: no PING was out before it.
    item->lost = item->pong_ok ? 0 : item->lost + 1;
    item->pong_ok = 0;
    int32_t rt = link_pingpong_send_ping(link);
    uint32_t lost_max = item->lost_max != 0 ? item->lost_max : ZEP_PINGPONG_LOST_MAX;
    if (item->lost >= lost_max || rt < 0) {
        uint32_t sid = zep_ld(link->sid);
        ZLOG_ERROR("sid:%d pingpong lost cnt:%d send rt:%d key:%u", sid, item->lost, rt, zep_ld(link->key));
        zep_st(link->pingpong_losted, uint8_t{1});
        zep_map_remove(pp->map, sid);
    }
}

} // namespace

zep_pingpong_t *link_pingpong_init(zep_link_core_t *core) {
    (void)core;
    auto *pp = static_cast<zep_pingpong_t *>(calloc(1, sizeof(zep_pingpong_t)));
    if (!pp) return nullptr;
    pthread_mutex_init(&pp->lock, nullptr);
    pp->map = zep_map_create("PingPong", "taskid", pp->items, ZEP_PINGPONG_MAX, sizeof(zep_pingpong_item_t));
    if (!pp->map) {
        pthread_mutex_destroy(&pp->lock);
        free(pp);
        return nullptr;
    }
    zep_st(pp->running, uint8_t{1});
    if (zep_thread_start(&pp->thread, routine_entry, pp, ZEP_THREAD_STACK_DEFAULT,
                         "link_pingpong_init pthread_create:%d(%s)", ZEP_LOG_INFO) != 0) {
        zep_map_destroy(&pp->map);
        pthread_mutex_destroy(&pp->lock);
        free(pp);
        return nullptr;
    }
    return pp;
}

void link_pingpong_deinit(zep_pingpong_t **ppp) {
    if (!ppp || !*ppp) return;
    zep_pingpong_t *pp = *ppp;
    zep_st(pp->running, uint8_t{0});
    pthread_join(pp->thread, nullptr);
    zep_map_destroy(&pp->map);
    pthread_mutex_destroy(&pp->lock);
    free(pp);
    *ppp = nullptr;
    ZLOG_INFO("link_pingpong_deinit");
}

int32_t link_pingpong_add(zep_pingpong_t *pp, zep_link_t *link, uint32_t key) {
    if (!pp || !link) return -1;
    pthread_mutex_lock(&pp->lock);
    auto *item = static_cast<zep_pingpong_item_t *>(zep_map_put(pp->map, zep_ld(link->sid), nullptr));
    if (!item) {
        pthread_mutex_unlock(&pp->lock);
        return -1;
    }
    zep_st(link->pp_key, key);
    item->link = link;
    zep_timer(&item->deadline, ZEP_PINGPONG_FIRST_S);
    pthread_mutex_unlock(&pp->lock);
    return 0;
}

int32_t link_pingpong_del(zep_pingpong_t *pp, zep_link_t *link) {
    if (!pp || !link) return -1;
    pthread_mutex_lock(&pp->lock);
    zep_map_remove(pp->map, zep_ld(link->sid));
    pthread_mutex_unlock(&pp->lock);
    return 0;
}

int32_t link_pingpong_set_give_up(zep_pingpong_t *pp, zep_link_t *link, uint32_t periods) {
    if (!pp || !link) return -1;
    pthread_mutex_lock(&pp->lock);
    auto *item = static_cast<zep_pingpong_item_t *>(zep_map_get(pp->map, zep_ld(link->sid)));
    if (item) item->lost_max = periods > ZEP_PINGPONG_LOST_MAX ? periods : ZEP_PINGPONG_LOST_MAX;
    pthread_mutex_unlock(&pp->lock);
    return item ? 0 : -1;
}

int32_t link_pingpong_proc(zep_pingpong_t *pp, zep_link_t *link, const zep_link_hdr_t *hdr) {
    if (!pp || !link || !hdr) return -1;
    if (hdr->cmd != ZEP_LINK_CMD_PING && hdr->cmd != ZEP_LINK_CMD_PONG) return 0;
    uint32_t sid = zep_ld(link->sid);
    int32_t rc = 0;
    pthread_mutex_lock(&pp->lock);
    auto *item = static_cast<zep_pingpong_item_t *>(zep_map_get(pp->map, sid));
    if (hdr->cmd == ZEP_LINK_CMD_PING) {
        if (!item) {
            ZLOG_ERROR("sid:%d no_exist_ping", sid);
            rc = -1;
        } else {
            // Answered by the keepalive thread, not on the transport's thread.
            item->ping_pending = 1;
            zep_st(link->pp_key, hdr->key + 1);
        }
    } else {
        if (!item) {
            ZLOG_ERROR("sid:%d no_exist_pong", sid);
            rc = -1;
        } else {
            item->pong_ok = 1;
            uint32_t next_key = 0;
            if (link_msg_u32(hdr, ZEP_LINK_HDR_SIZE, &next_key)) zep_st(link->pp_key, next_key);
        }
    }
    pthread_mutex_unlock(&pp->lock);
    return rc;
}

int32_t link_pingpong_send_ping(zep_link_t *link) {
    if (!link) return -1;
    uint8_t ping[ZEP_PING_PAYLOAD_SIZE] = {0};
    memcpy(ping, link->uid, strnlen(link->uid, 31));
    return link_send(link, ZEP_LINK_CMD_PING, zep_ld(link->pp_key), ping, sizeof ping, 1);
}

int32_t link_pingpong_send_pong(zep_link_t *link) {
    if (!link) return -1;
    uint8_t pong[ZEP_PONG_PAYLOAD_SIZE] = {0};
    uint32_t key = zep_ld(link->pp_key);
    link_put_u32le(pong, key);
    return link_send(link, ZEP_LINK_CMD_PONG, key, pong, sizeof pong, 1);
}

void link_pingpong_routine(zep_pingpong_t *pp) {
    while (is_running(pp)) {
        int32_t cursor = 0;
        while (is_running(pp)) {
            auto *item = static_cast<zep_pingpong_item_t *>(zep_map_next(pp->map, &cursor));
            if (!item) break;
            pthread_mutex_lock(&pp->lock);
            serve_item(pp, item);
            pthread_mutex_unlock(&pp->lock);
            zep_msleep(k_step_ms);
        }
        zep_msleep(k_step_ms);
    }
}
