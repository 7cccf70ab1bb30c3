// Relay module: one task per link being relayed, walked by the relay thread.
//
// On a device a TURN_S2D from the peer-to-peer server creates a task and the
// relay thread hands it to a detached task thread, which connects the link
// to the relay, logs in there and answers with TURN_D2S. On a client the
// connector asks for a relay (TURN_REQ/TURN_REQ2), waits for TURN_S2A and
// logs the link in on the relay.
//
// Every field of every task is read and written under the module's lock
// (below the map's own mutex in the lock order): the receive thread, the
// relay thread, the task threads and the connecting thread all touch one
// task, and a removed task's item is zeroed and may be handed to another
// link at once. Threads that wait on a task keep its sid, never its item.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_hdr.h"

#define ZEP_TURN_MAX 1024
// A device's relay work is bounded, whoever announces it: at most
// ZEP_TURN_TASKS_MAX tasks in hand (waiting for a thread or on one), of
// which ZEP_TURN_THREADS_MAX run at once, the newest first; an announcement
// beyond makes the oldest task that still waits for a thread make way, and
// one that waited 20 s (as long as its client waits) goes. At most
// ZEP_TURN_WAITING_MAX relayed links wait for their client's open, each
// holding its relay connection; one more ends the one that waited longest,
// and one that is not opened ZEP_TURN_OPEN_WAIT_S after its TURN_D2S ends.
// With both, relay links hold at most 128 of the link table's 1024 records,
// the share of one connection.
#define ZEP_TURN_TASKS_MAX 64
#define ZEP_TURN_THREADS_MAX 8
#define ZEP_TURN_WAITING_MAX 64
#define ZEP_TURN_OPEN_WAIT_S 20u
// Bytes of the relay record carried by TURN_S2D, TURN_S2A and TURN_D2S.
#define ZEP_TURN_RECORD_SIZE 64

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
    // Device tasks: the key of the connection the announcement came on
    // (conn_s2 may have been lost and its item reused by the time TURN_D2S
    // is sent), and the order of arrival.
    uint32_t key_s2;
    uint32_t seq;
    uint32_t since_s; // zep_timer_now at the announcement
} zep_turn_task_t;

// A relayed link that waits for its client's open, since `since_s`
// (zep_timer_now).
typedef struct zep_turn_waiting_s {
    uint32_t sid;
    zep_link_t *link;
    uint32_t since_s;
} zep_turn_waiting_t;

struct zep_turn_s {
    uint8_t running;
    pthread_t thread;
    zep_map_t *map;
    zep_turn_task_t tasks[ZEP_TURN_MAX];
    zep_link_core_t *core;
    pthread_mutex_t lock;
    // Task threads started and not yet ended; the stop waits for 0.
    uint32_t live_tasks;
    // Device tasks announced so far (the next task's seq).
    uint32_t seq;
    // Relayed links waiting for their open, oldest first, and how long one
    // may wait (ZEP_TURN_OPEN_WAIT_S).
    zep_turn_waiting_t waiting[ZEP_TURN_WAITING_MAX];
    uint32_t n_waiting;
    uint32_t open_wait_s;
};

zep_turn_t *link_turn_init(zep_link_core_t *core);
// Stops the relay thread and returns once every task thread has ended.
void link_turn_deinit(zep_turn_t **turn);

// Records a relay message (TURN_S2D, TURN_S2A, DEVICE_LOGINTURN_RES,
// CLIENT_LOGINTURN_RES with status 0) in its task; the receive thread calls
// it with the message's link and connection. A TURN_S2D for a task that a
// thread is serving already is dropped: two threads never serve one task;
// so is one for a link that no peer made (the server link). A TURN_S2D
// beyond the tasks in hand ends the oldest waiting task and its link.
// 0, or -1 (NULL argument, full table, no task, other command): a link made
// for a TURN_S2D that was not taken is the caller's to end.
int32_t link_turn_proc(zep_turn_t *turn, zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *msg);

// The task of link's sid, created when there is none (uid, link, sid, relay
// address, TURN_REQ2 or TURN_REQ as command); NULL when the table is full.
// The item is valid only until the task is removed.
zep_turn_task_t *link_turn_task_get(zep_turn_t *turn, zep_link_t *link, const char *uid);
void link_turn_task_del(zep_turn_t *turn, zep_link_t *link);

// Client: asks for a relay and waits up to timeout_s for TURN_S2A. 0 with
// *mode = 1 and the link's relay address filled; -1 (NULL argument, full
// table), -360 (no answer) or -381 (the device cannot be relayed).
int32_t link_turn_request(zep_turn_t *turn, zep_link_t *link, const char *uid, uint32_t *mode, int32_t timeout_s);
// Logs the link in on the relay as device (peertype 0) or client (1) and
// waits up to timeout_s for the answer: 0, -1 (NULL argument, no task) or
// -362 (no answer). A client's task ends with its login.
int32_t link_turn_login(zep_turn_t *turn, zep_link_t *link, uint32_t peertype, int32_t timeout_s);

// The relay record of a task as sent in TURN_D2S: sid, uid, flag, relay IPv4
// and relay UDP port at their offsets, the rest zero.
void link_turn_task_get_info(const zep_turn_task_t *task, uint8_t record[ZEP_TURN_RECORD_SIZE]);
// Reads a received relay record (bounds-checked) into the task.
void link_turn_task_set_info(zep_turn_task_t *task, const zep_link_hdr_t *msg);
