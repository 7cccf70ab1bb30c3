// Relay module: one task per link being relayed, walked by the relay thread.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zep/link/zep_core.h"

#define ZEP_TURN_MAX 1024

typedef struct zep_turn_task_s {
    zep_turn_t *turn;
    uint8_t sent;
    uint8_t s2a;
    uint8_t login;
    uint32_t cmd;
    uint32_t sid;
    int32_t ecode;
    char uid[32];
    zep_link_t *link;
    zep_larq_conn_t *conn_s2;
    zep_larq_conn_t *conn_login;
    uint32_t flag;
    zep_addr_t relay;
} zep_turn_task_t;

struct zep_turn_s {
    uint8_t running;
    pthread_t thread;
    zep_map_t *map;
    zep_turn_task_t tasks[ZEP_TURN_MAX];
};

zep_turn_t *link_turn_init(zep_link_core_t *core);
void link_turn_deinit(zep_turn_t **turn);
