// The client connector: the module, its setters and the direct-address road.
#include "zep/connect/zep_link_client.h"

#include <stdlib.h>
#include <string.h>

#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_timer.h"

namespace {

// Draws left for a direct connection whose random sid another link holds.
constexpr int k_sid_draws = 8;

uint32_t ms_since(uint64_t start) { return static_cast<uint32_t>(zep_mtimer_now() - start); }

// A non-zero random key that no other link holds yet, bound to the link as
// its sid; 0 when every draw was taken.
uint32_t draw_sid(zep_link_t *link) {
    for (int i = 0; i < k_sid_draws; ++i) {
        uint32_t key = 0;
        while (key == 0) key = static_cast<uint32_t>(zep_rand());
        if (link_set_sid(link, key) == 0) return key;
    }
    return 0;
}

} // namespace

zep_link_client_t *link_client_init(zep_link_core_t *core, void *reserved, zep_turn_t *turn, zep_pingpong_t *pingpong) {
    if (!turn || !pingpong) return nullptr;
    auto *cc = static_cast<zep_link_client_t *>(calloc(1, sizeof(zep_link_client_t)));
    if (!cc) return nullptr;
    cc->core = core;
    cc->reserved = reserved;
    cc->turn = turn;
    cc->pingpong = pingpong;
    cc->linktype = 0;
    cc->forcetcp = 0;
    cc->hole = 1;
    return cc;
}

void link_client_deinit(zep_link_client_t **cc) {
    if (!cc || !*cc) return;
    free(*cc);
    *cc = nullptr;
}

void link_client_set_linktype(zep_link_client_t *cc, uint32_t type) {
    if (cc) cc->linktype = type;
}

int32_t link_client_set_p2psvr(zep_link_client_t *cc, const zep_addr_t *addr) {
    if (!cc || !addr) return -1;
    cc->p2psvr = *addr;
    return 0;
}

int32_t link_client_set_turnsvr(zep_link_client_t *cc, const zep_addr_t *addr) {
    if (!cc || !addr) return -1;
    cc->turnsvr = *addr;
    return 0;
}

int32_t link_client_set_ngw(zep_link_client_t *cc, const zep_addr_t *addr) {
    if (!cc || !addr) return -1;
    cc->ngw = *addr;
    return 0;
}

int32_t link_client_set_forcetcp(zep_link_client_t *cc, uint8_t on) {
    if (!cc) return -1;
    cc->forcetcp = on;
    return 0;
}

int32_t link_client_set_hole(zep_link_client_t *cc, uint8_t on) {
    if (!cc) return -1;
    cc->hole = on;
    return 0;
}

int32_t link_client_connect_ip(zep_link_client_t *cc, zep_link_t *link, const zep_addr_t *addr, uint32_t timeout_s,
                               uint8_t tcp) {
    uint64_t start = zep_mtimer_now();
    if (!cc || !addr || !link) return -2;
    // The sid is also the connection key. A draw that another link already
    // holds is refused by the table and drawn again, so that the two links
    // never share a key (nor a connection).
    uint32_t key = draw_sid(link);
    int32_t result = -332;
    if (key != 0) {
        link->type = tcp ? ZEP_LINK_TYPE_IP_TCP : ZEP_LINK_TYPE_IP_UDP;
        int32_t lecode = 0;
        zep_larq_conn_t *conn = link_connect_conn(link, key, addr, timeout_s, tcp, &lecode);
        result = conn ? 0 : (lecode == -3 ? -334 : -332);
    }
    link->res_ip = result;
    link->t_direct = ms_since(start);
    if (result != 0) zep_st(link->ecode, result);
    return result;
}

int32_t link_client_connect(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_addr_t *direct,
                            const zep_addr_t *turnsvr, uint32_t timeout_s) {
    if (!cc || !link) return -1;
    if (!uid && !direct) return -1;
    uint64_t start = zep_mtimer_now();
    // A link connected again leaves its old connection first: nothing of it
    // may stay bound, measured or kept alive under the new sid.
    link_unbind_conn(link);
    int32_t result = -1;
    bool try_uid = true;
    if (direct && direct->tcp_port != 0) {
        uint32_t lt = cc->linktype;
        if (lt != 0 && lt != ZEP_LINK_TYPE_IP_UDP && lt != ZEP_LINK_TYPE_IP_TCP) {
            ZLOG_ERROR("force linktype error,type:%d", static_cast<int32_t>(lt));
            try_uid = false; // the device id is not tried either
        } else {
            result = link_client_connect_ip(cc, link, direct, timeout_s, lt != ZEP_LINK_TYPE_IP_UDP);
            if (result == 0) try_uid = false;
        }
    }
    if (try_uid && uid && uid[0]) result = link_client_connect_uid(cc, link, uid, turnsvr, timeout_s);

    uint64_t open_start = zep_mtimer_now();
    if (result == 0) {
        result = link_open(link);
        if (result != 0) zep_st(link->ecode, int32_t{-370});
    }
    link->t_open = ms_since(open_start);
    link->t_total = ms_since(start);
    return result;
}

// The roads through the rendezvous gateway and the peer-to-peer server are
// not part of this build: a connect by device id fails with -1.
int32_t link_client_connect_uid(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_addr_t *turnsvr,
                                uint32_t timeout_s) {
    (void)cc, (void)uid, (void)turnsvr, (void)timeout_s;
    if (link) zep_st(link->ecode, int32_t{-1});
    return -1;
}

int32_t link_client_connect_p2p(zep_link_client_t *cc, zep_link_t *link, const char *uid, uint32_t timeout_s) {
    (void)timeout_s;
    if (!cc || !link || !uid || !uid[0]) return -1;
    return -1;
}

int32_t link_client_connect_get_turn_info(zep_link_client_t *cc, zep_link_t *link, const char *uid,
                                          zep_addr_t *relay_out, uint32_t timeout_s) {
    (void)relay_out, (void)timeout_s;
    if (!cc || !link || !uid || !uid[0]) return -1;
    return -1;
}
