// The keepalive: a table of registered links and one thread that answers the
// peers' PINGs with PONGs and sends a PING on every registered link every
// 10 s. A link that stays silent for 6 periods, or whose PING cannot go out,
// is marked lost (pingpong_losted) and leaves the table; nothing else is done
// for it here.
//
// Keys: pp_key is the key of every control message of a link. A received
// PING sets it to the PING's key plus 1 (so the answering PONG carries that
// value), a received PONG to the PONG's first payload word; each exchange
// moves the key on by one.
//
// Lock order: links_lock, the keepalive mutex, map mutex, log mutex. The
// keepalive mutex is held while PING and PONG are sent.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include "zep/link/zep_core.h"
#include "zep/link/zep_link_hdr.h"

#define ZEP_PINGPONG_MAX 1024
#define ZEP_PINGPONG_FIRST_S 1   // first PING after registration
#define ZEP_PINGPONG_PERIOD_S 10 // PING period
#define ZEP_PINGPONG_LOST_MAX 6  // silent periods that mark a link lost
#define ZEP_PING_PAYLOAD_SIZE 96
#define ZEP_PONG_PAYLOAD_SIZE 68

// One registered link. Every field is read and written under the keepalive
// mutex; a free item is all zero (link NULL).
typedef struct zep_pingpong_item_s {
    uint8_t pong_ok;      // a PONG arrived since the current period began
    uint8_t ping_pending; // a PING arrived and waits for its PONG
    uint32_t deadline;    // seconds clock: next PING due
    uint32_t lost;        // consecutive periods without a PONG
    uint32_t lost_max;    // periods that mark the link lost; 0: ZEP_PINGPONG_LOST_MAX
    zep_link_t *link;
} zep_pingpong_item_t;

struct zep_pingpong_s {
    uint8_t running; // cleared by deinit; accessed atomically
    pthread_t thread;
    zep_map_t *map; // "PingPong", key "taskid" (the link's sid), over items
    zep_pingpong_item_t items[ZEP_PINGPONG_MAX];
    pthread_mutex_t lock; // the keepalive mutex
};

zep_pingpong_t *link_pingpong_init(zep_link_core_t *core);
void link_pingpong_deinit(zep_pingpong_t **ppp);
// Registers the link (or re-arms its existing item, counters kept): pp_key
// becomes `key`, the first PING is due one second later. -1 for NULL
// arguments, sid 0 or a full table.
int32_t link_pingpong_add(zep_pingpong_t *pp, zep_link_t *link, uint32_t key);
// 0 also when the link had no item; -1 for NULL arguments.
int32_t link_pingpong_del(zep_pingpong_t *pp, zep_link_t *link);
// The silent periods after which the link's item marks it lost, raised to
// at least ZEP_PINGPONG_LOST_MAX; kept while the item stays. For a link whose
// transport gives up on a silent peer later than the keepalive would (see
// link_arq_jitter_dead_peer). -1 for NULL arguments or a link without an item.
int32_t link_pingpong_set_give_up(zep_pingpong_t *pp, zep_link_t *link, uint32_t periods);
// PING and PONG from the receive dispatch; hdr is the decoded header of the
// whole received message. -1 for NULL arguments or a link without an item.
int32_t link_pingpong_proc(zep_pingpong_t *pp, zep_link_t *link, const zep_link_hdr_t *hdr);
// Results of link_send; -1 for a NULL link.
int32_t link_pingpong_send_ping(zep_link_t *link);
int32_t link_pingpong_send_pong(zep_link_t *link);
// The keepalive thread's body; returns once running is cleared.
void link_pingpong_routine(zep_pingpong_t *pp);
