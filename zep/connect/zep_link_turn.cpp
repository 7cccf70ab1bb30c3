// The relay module's life cycle: its task table and the relay thread that
// walks it. Tasks reach the table through the relay messages of the receive
// dispatch.
#include "zep/connect/zep_link_turn.h"

#include <stdlib.h>

#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_thread.h"
#include "zep/util/zep_timer.h"

namespace {

void *link_turn_routine(void *arg) {
    auto *turn = static_cast<zep_turn_t *>(arg);
    while (zep_ld(turn->running)) {
        int32_t cursor = 0;
        while (auto *task = static_cast<zep_turn_task_t *>(zep_map_next(turn->map, &cursor)))
            task->turn = turn;
        zep_msleep(10);
    }
    return nullptr;
}

} // namespace

zep_turn_t *link_turn_init(zep_link_core_t *core) {
    (void)core;
    auto *turn = static_cast<zep_turn_t *>(calloc(1, sizeof(zep_turn_t)));
    if (!turn) {
        ZLOG_ERROR("malloc");
        return nullptr;
    }
    turn->map = zep_map_create("Turn", "taskid", turn->tasks, ZEP_TURN_MAX, sizeof(zep_turn_task_t));
    if (!turn->map) {
        free(turn);
        return nullptr;
    }
    zep_st(turn->running, uint8_t{1});
    if (zep_thread_start(&turn->thread, link_turn_routine, turn, ZEP_THREAD_STACK_DEFAULT,
                         "link_turn_init pthread_create:%d(%s)", ZEP_LOG_ERROR) != 0) {
        zep_map_destroy(&turn->map);
        free(turn);
        return nullptr;
    }
    return turn;
}

void link_turn_deinit(zep_turn_t **pturn) {
    if (!pturn || !*pturn) return;
    zep_turn_t *turn = *pturn;
    zep_st(turn->running, uint8_t{0});
    pthread_join(turn->thread, nullptr);
    zep_map_destroy(&turn->map);
    free(turn);
    *pturn = nullptr;
    ZLOG_INFO("link_turn_deinit");
}
