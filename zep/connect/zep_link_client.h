// The client connector (client role only): puts a transport connection under
// a link that the application created and opens it. A direct address is
// tried first, then the device-id road: LAN search, gateway query,
// peer-to-peer server, hole step, second-channel check and relay. Every
// step writes its result and duration into the link for the connect report.
// The connects run on the caller's thread and block until they end.
#pragma once

#include <stdint.h>

#include "zep/link/zep_core.h"

typedef struct zep_ngw_info_s zep_ngw_info_t;

// What the connects of one link found and how long their steps took (ms),
// for the connect report and the connection information. One per slot of the link table, owned by the
// record that holds the slot (its guard's generation `gen`): it reads as
// zero for a new record, as the record itself did, and persists over the
// connects of one link.
typedef struct zep_link_client_steps_s {
    uint32_t gen;
    int32_t res_resolve;
    int32_t res_ip;
    int32_t res_hole;
    int32_t res_relay;
    // Only the times (t_*): the peer, sid and type are the link's.
    zep_link_conninfo_t times;
} zep_link_client_steps_t;

struct zep_link_client_s {
    zep_link_core_t *core;
    void *reserved;
    zep_turn_t *turn;
    zep_addr_t p2psvr;
    zep_addr_t ngw;
    uint32_t linktype;
    uint8_t forcetcp;
    zep_client_info_t info;
    zep_link_client_steps_t steps[ZEP_LINK_MAX];
    // Written for a link that is no record of the table; never read.
    zep_link_client_steps_t spare;
};

zep_link_client_t *link_client_init(zep_link_core_t *core, void *reserved, zep_turn_t *turn, zep_pingpong_t *pingpong);
void link_client_deinit(zep_link_client_t **cc);
void link_client_set_linktype(zep_link_client_t *cc, uint32_t type);
int32_t link_client_set_p2psvr(zep_link_client_t *cc, const zep_addr_t *addr);
int32_t link_client_set_ngw(zep_link_client_t *cc, const zep_addr_t *addr);
int32_t link_client_set_forcetcp(zep_link_client_t *cc, uint8_t on);

// The client description (logged and copied whole) and the connect report:
// one JSON line formatted from what the last connect wrote into the link,
// at most size - 1 characters, always terminated. 0, or -1 for NULL arguments.
int32_t link_client_set_info(zep_link_client_t *cc, const zep_client_info_t *info);
int32_t link_client_conn_report(zep_link_client_t *cc, const zep_link_t *link, char *buf, int32_t size);

// The steps of link's connects: all zero until one ran, and without a
// connector.
const zep_link_client_steps_t *link_client_steps_of(zep_link_client_t *cc, const zep_link_t *link);
// The step times of link's connects into out's t_ fields (zero without a
// connector); its peer, sid and type stay.
void link_client_conn_times(zep_link_client_t *cc, const zep_link_t *link, zep_link_conninfo_t *out);

int32_t link_client_connect(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_addr_t *direct,
                            const zep_addr_t *turnsvr, uint32_t timeout_s);
int32_t link_client_connect_ip(zep_link_client_t *cc, zep_link_t *link, const zep_addr_t *addr, uint32_t timeout_s,
                               uint8_t tcp);
int32_t link_client_connect_uid(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_addr_t *turnsvr,
                                uint32_t timeout_s);
// The two connects that stop at the peer-to-peer server.
int32_t link_client_connect_p2p(zep_link_client_t *cc, zep_link_t *link, const char *uid, uint32_t timeout_s);
int32_t link_client_connect_get_turn_info(zep_link_client_t *cc, zep_link_t *link, const char *uid,
                                          zep_addr_t *relay_out, uint32_t timeout_s);

// Steps of the device-id road and of the two P2P connects.
int32_t link_client_hole(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_ngw_info_t *answer);
// Asks the P2P server for a second channel to the device: 0 when the channel
// is up or a relay is offered, -391 without answer, -390 bad version, -381
// device offline (the relay task is then removed).
int32_t link_client_check_channel(zep_link_client_t *cc, zep_link_t *link, const char *uid, uint32_t timeout_s);
int32_t link_client_connect_turn(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_ngw_info_t *pinfo,
                                 const zep_addr_t *turnsvr, uint32_t timeout_s, uint8_t tcp);
int32_t link_client_turn_info(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_ngw_info_t *pinfo,
                              zep_addr_t *relay_out, uint32_t timeout_s, uint8_t tcp);
int32_t link_client_connect_p2p_only(zep_link_client_t *cc, zep_link_t *link, const char *uid, uint32_t timeout_s);
int32_t link_client_connect_p2p_turn_info(zep_link_client_t *cc, zep_link_t *link, const char *uid,
                                          zep_addr_t *relay_out, uint32_t timeout_s);
