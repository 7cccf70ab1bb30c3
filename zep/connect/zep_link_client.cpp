// The client connector: the module, its setters, the direct-address road
// and the device-id road (LAN search, gateway query, peer-to-peer server,
// hole step, second-channel check, relay), and the two connects that stop at
// the peer-to-peer server.
#include "zep/connect/zep_link_client.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "zep/connect/zep_link_turn.h"
#include "zep/connect/zep_ngw.h"
#include "zep/discovery/zep_link_search.h"
#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_timer.h"

namespace {

// Draws left for a direct connection whose random sid another link holds.
constexpr int k_sid_draws = 8;
// Sids tried in all for a direct connection that the device refuses.
constexpr int k_refused_redraws = 2;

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

// The TCP port a LAN answer carries when it answered the XML discover
// message rather than the JSON search.
constexpr uint16_t k_xml_answer_port = 64444;
constexpr uint64_t k_lan_wait_ms = 500;
constexpr int32_t k_ngw_channels = 4;
constexpr int32_t k_ngw_timeout_s = 10;
constexpr int32_t k_turn_request_s = 20;
constexpr int32_t k_turn_info_request_s = 2;
constexpr uint32_t k_relay_connect_s = 20;
constexpr uint32_t k_p2p_alive_s = 200;
constexpr uint32_t k_chan_req_len = 40;

// The P2P server connection is given up by the connector while the link may
// still be bound to it: the binding goes too, so the link never refers to a
// closed item.
void close_p2p_conn(zep_link_t *link, zep_larq_conn_t **conn) {
    if (!conn || !*conn) return;
    if (zep_ld(link->conn) == *conn) {
        zep_st(link->conn, static_cast<zep_larq_conn_t *>(nullptr));
        zep_st(link->connected, uint8_t{0});
    }
    if (zep_ld(link->chan_conn) == *conn) zep_st(link->chan_conn, static_cast<zep_larq_conn_t *>(nullptr));
    zep_st(link->p2p_key, 0u);
    link_close_conn(conn);
    *conn = nullptr;
}

// What a link reads as before any connect of its own.
const zep_link_client_steps_t k_no_steps{};

// The slot of link in the table of cc's context, or -1 for a record that is
// not one of its items.
int32_t slot_of(const zep_link_client_t *cc, const zep_link_t *link) {
    if (!cc->core) return -1;
    const zep_link_t *items = cc->core->link_items;
    if (link < items || link >= items + ZEP_LINK_MAX) return -1;
    return static_cast<int32_t>(link - items);
}

// The steps record that link's connect writes: its slot's, emptied first
// when an earlier record of the slot left it.
zep_link_client_steps_t &steps(zep_link_client_t *cc, const zep_link_t *link) {
    int32_t slot = slot_of(cc, link);
    if (slot < 0) return cc->spare;
    zep_link_client_steps_t &st = cc->steps[slot];
    uint32_t gen = zep_ld(cc->core->link_guards[slot].gen);
    if (st.gen != gen) {
        memset(&st, 0, sizeof st);
        st.gen = gen;
    }
    return st;
}

void reset_results(zep_link_client_t *cc, zep_link_t *link) {
    zep_st(link->ecode, int32_t{-1});
    zep_link_client_steps_t &st = steps(cc, link);
    st.res_ip = -1;
    st.res_hole = -1;
    st.res_relay = -1;
    zep_st(link->p2p_key, 0u); // set again once this attempt reaches the server
}

// Host-order value of a dotted IPv4 text, as the classic conversion reads it.
uint32_t ipv4_of(const char *text) { return ntohl(inet_addr(text)); }

// Gateway step and the addresses it yields (steps shared by the device-id
// connect and the two P2P connects). 0, -311 or -310 (also for an answer
// whose sid cannot be bound); *tcp_only set.
int32_t gateway_step(zep_link_client_t *cc, zep_link_t *link, const char *uid, zep_ngw_info_t *pinfo,
                     uint8_t *tcp_only) {
    memset(pinfo, 0, sizeof *pinfo);
    uint64_t step = zep_mtimer_now();
    int32_t q = link_ngw_client_query(&cc->ngw, uid, k_ngw_channels, k_ngw_timeout_s, pinfo);
    steps(cc, link).times.t_resolve = ms_since(step);
    if (q != 0 || pinfo->error != 0) {
        steps(cc, link).res_resolve = pinfo->error;
        return pinfo->error == 1008 ? ZEP_ERR_DEV_NOT_LOGIN_NGW : ZEP_ERR_CLIENT_RESOLVE;
    }
    zep_st(link->src_key, static_cast<uint32_t>(pinfo->pconv));
    zep_addr_t p2p = link->p2p_addr; // its third port is left as it was
    p2p.family = ZEP_AF_INET;
    uint32_t over = 0;
    memcpy(&over, cc->p2psvr.addr, sizeof over);
    uint32_t ip = over != 0 ? over : ipv4_of(pinfo->p2p_ipv4);
    memset(p2p.addr, 0, sizeof p2p.addr);
    memcpy(p2p.addr, &ip, sizeof ip);
    p2p.udp_port = cc->p2psvr.udp_port != 0 ? cc->p2psvr.udp_port : pinfo->p2p_udpport;
    p2p.tcp_port = cc->p2psvr.tcp_port != 0 ? cc->p2psvr.tcp_port : pinfo->p2p_tcpport;
    link->p2p_addr = p2p;
    *tcp_only = (cc->forcetcp != 0 || pinfo->forcetcp != 0) ? 1 : 0;
    // A sid the table refuses (0, or one another link holds) cannot carry
    // this link: the answers of every later step would go elsewhere, and
    // each step would only wait out its time-out. The answer is of no use.
    uint32_t sid = static_cast<uint32_t>(pinfo->sid);
    if (link_set_sid(link, sid) != 0) {
        ZLOG_ERROR("sid:%u of the gateway answer refused", sid);
        steps(cc, link).res_resolve = pinfo->error;
        return ZEP_ERR_CLIENT_RESOLVE;
    }
    return 0;
}

zep_larq_conn_t *connect_p2p(zep_link_client_t *cc, zep_link_t *link, const zep_ngw_info_t *pinfo, uint32_t timeout_s,
                             uint8_t tcp_only) {
    uint64_t step = zep_mtimer_now();
    zep_larq_conn_t *conn =
        link_connect_conn(link, static_cast<uint32_t>(pinfo->pconv), &link->p2p_addr, timeout_s, tcp_only, nullptr);
    if (!conn) {
        ZLOG_ERROR("sid:%d connect p2p failed:%d key:%u", pinfo->sid, ZEP_ERR_CLIENT_CONNECT_P2P, zep_ld(link->key));
        return nullptr;
    }
    steps(cc, link).times.t_p2p = ms_since(step);
    // Only this connection answers the channel check and the relay request.
    zep_st(link->p2p_key, link_arq_get_key(conn));
    return conn;
}

// The attempt's end: a successful step makes it a success.
int32_t finish(zep_link_client_t *cc, zep_link_t *link, int32_t result) {
    zep_st(link->ecode, result);
    const zep_link_client_steps_t &st = steps(cc, link);
    if (st.res_ip == 0 || st.res_hole == 0 || st.res_relay == 0) return 0;
    return result;
}

// The relay request, with the relay server given when its TCP port is set.
int32_t turn_request(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_addr_t *turnsvr,
                     int32_t wait_s, uint8_t tcp) {
    if (turnsvr && turnsvr->tcp_port != 0)
        link->relay_addr = *turnsvr;
    else
        memset(&link->relay_addr, 0, sizeof link->relay_addr);
    uint64_t step = zep_mtimer_now();
    uint32_t ttype = 0;
    int32_t r = link_turn_request(cc->turn, link, uid, &ttype, wait_s);
    steps(cc, link).times.t_relay_req = ms_since(step);
    if (r != 0) return r;
    zep_st(link->type, uint32_t{tcp ? ZEP_LINK_TYPE_TURN_TCP : ZEP_LINK_TYPE_TURN_UDP});
    return 0;
}

// The steps after the P2P server connection, shared by the device-id and the
// relay-info connects: the hole step, then (forced types 0, 8, 16) the
// second-channel check when no relay server is given and the relay step that
// `relay` runs with its transport (tcp). result: the attempt's result so far.
template <class RelayStep>
int32_t after_server(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_ngw_info_t *pinfo,
                     zep_larq_conn_t **conn, uint8_t tcp_only, uint32_t timeout_s, bool relay_given, int32_t result,
                     RelayStep relay) {
    uint32_t forced = cc->linktype;
    if ((tcp_only == 0 && forced == 0) || forced == ZEP_LINK_TYPE_HOLE) {
        uint64_t step = zep_mtimer_now();
        result = link_client_hole(cc, link, uid, pinfo);
        steps(cc, link).res_hole = result;
        steps(cc, link).times.t_hole = ms_since(step);
        if (result == 0) {
            close_p2p_conn(link, conn);
            return finish(cc, link, result);
        }
    }
    if (forced == 0 || forced == ZEP_LINK_TYPE_TURN_UDP || forced == ZEP_LINK_TYPE_TURN_TCP) {
        uint64_t step = zep_mtimer_now();
        if (!relay_given) {
            int32_t r = link_client_check_channel(cc, link, uid, timeout_s);
            if (r != 0) return finish(cc, link, r);
        }
        result = relay(static_cast<uint8_t>(forced != ZEP_LINK_TYPE_TURN_UDP));
        steps(cc, link).res_relay = result;
        steps(cc, link).times.t_relay = ms_since(step);
        if (result == 0) {
            link->via_relay = 1;
            // With the second channel up, the P2P server connection stays as
            // the link's second channel.
            if (zep_ld(link->chan_state) == ZEP_CHAN_TURN) close_p2p_conn(link, conn);
        }
    }
    return finish(cc, link, result);
}

} // namespace

zep_link_client_t *link_client_init(zep_link_core_t *core, void *reserved, zep_turn_t *turn, zep_pingpong_t *pingpong) {
    // Opened links join the keepalive and relays come from the relay module
    // (both reached through the context): no connector without them.
    if (!turn || !pingpong) return nullptr;
    auto *cc = static_cast<zep_link_client_t *>(calloc(1, sizeof(zep_link_client_t)));
    if (!cc) return nullptr;
    cc->core = core;
    cc->reserved = reserved;
    cc->turn = turn;
    cc->linktype = 0;
    cc->forcetcp = 0;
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

int32_t link_client_connect_ip(zep_link_client_t *cc, zep_link_t *link, const zep_addr_t *addr, uint32_t timeout_s,
                               uint8_t tcp) {
    uint64_t start = zep_mtimer_now();
    if (!cc || !addr || !link) return ZEP_ERR_ABSENT;
    // The sid is also the connection key. A draw that another link already
    // holds is refused by the table and drawn again, so that the two links
    // never share a key (nor a connection).
    // A device refuses a connection under a key it holds already, and other
    // clients draw from the same 15 bits: a refusal is tried again under a
    // fresh sid (a device that has no room refuses those as quickly).
    int32_t result = ZEP_ERR_CLIENT_CONNECT_DEV;
    for (int i = 0; i < k_refused_redraws && (i == 0 || result == ZEP_ERR_CLIENT_CONNECT_REFUSED); ++i) {
        uint32_t key = draw_sid(link);
        if (key == 0) break;
        link->type = tcp ? ZEP_LINK_TYPE_IP_TCP : ZEP_LINK_TYPE_IP_UDP;
        int32_t lecode = 0;
        zep_larq_conn_t *conn = link_connect_conn(link, key, addr, timeout_s, tcp, &lecode);
        result =
            conn ? 0 : (lecode == ZEP_LARQ_ERR_REFUSED ? ZEP_ERR_CLIENT_CONNECT_REFUSED : ZEP_ERR_CLIENT_CONNECT_DEV);
    }
    steps(cc, link).res_ip = result;
    steps(cc, link).times.t_direct = ms_since(start);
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
    zep_st(link->p2p_key, 0u);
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
        // Counted from before the open: the device may send as soon as it
        // has answered it, before this call returns.
        zep_bwstat_t *bw = cc->core ? cc->core->bwstat : nullptr;
        link_bandwidth_stat_add(bw, zep_ld(link->sid));
        result = link_open(link);
        if (result != 0) {
            zep_st(link->ecode, int32_t{ZEP_ERR_CLIENT_OPEN_LINK});
            link_bandwidth_stat_del(bw, zep_ld(link->sid));
        } else if (cc->core && zep_ld(cc->core->pingpong_on) && cc->core->pingpong) {
            // Known to the keepalive before the report and on_connected run:
            // the device's first PING may come while they do.
            link_pingpong_add(cc->core->pingpong, link, zep_ld(link->pp_key));
        }
    }
    steps(cc, link).times.t_open = ms_since(open_start);
    steps(cc, link).times.t_total = ms_since(start);
    return result;
}

int32_t link_client_hole(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_ngw_info_t *answer) {
    (void)answer;
    if (!cc || !link || !uid) return ZEP_ERR_ABSENT;
    return -1; // no punching: the attempt goes on with the relay step
}

int32_t link_client_check_channel(zep_link_client_t *cc, zep_link_t *link, const char *uid, uint32_t timeout_s) {
    if (!cc || !link || !uid) return -1;
    uint64_t start = zep_mtimer_now();
    (void)link_turn_task_get(cc->turn, link, uid); // a TURN_S2A answer fills it
    uint8_t req[64] = {0};
    memcpy(req, uid, strnlen(uid, 31));
    link_put_u32le(req + 32, 1);
    link_put_u32le(req + 36, 1);
    (void)link_send_prior(link, ZEP_LINK_CMD_P2PCHANNEL, zep_timer_now(), req, k_chan_req_len, 1);
    uint64_t justnow = 0;
    zep_mtimer(&justnow, static_cast<uint64_t>(timeout_s) * 1000u);
    while (zep_ld(link->chan_state) == ZEP_CHAN_NONE && !zep_mtimer_timeout(&justnow)) zep_msleep(5);
    switch (zep_ld(link->chan_state)) {
    case ZEP_CHAN_NONE:
        ZLOG_ERROR("timeout:%d time:%llu", static_cast<int32_t>(timeout_s),
                   static_cast<unsigned long long>(zep_mtimer_now() - start));
        link_turn_task_del(cc->turn, link);
        return ZEP_ERR_CHANNEL_NO_ANSWER;
    case ZEP_CHAN_BAD_VERSION:
        ZLOG_ERROR("check device version fail!");
        link_turn_task_del(cc->turn, link);
        return ZEP_ERR_CHANNEL_BAD_VERSION;
    case ZEP_CHAN_OFFLINE:
        ZLOG_ERROR("device offline!");
        link_turn_task_del(cc->turn, link);
        return ZEP_ERR_DEV_OFFLINE;
    default: return 0;
    }
}

int32_t link_client_connect_turn(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_ngw_info_t *pinfo,
                                 const zep_addr_t *turnsvr, uint32_t timeout_s, uint8_t tcp) {
    if (!cc || !link || !uid || !pinfo) return ZEP_ERR_ABSENT;
    int32_t r = turn_request(cc, link, uid, turnsvr, k_turn_request_s, tcp);
    if (r != 0) return r;
    uint64_t step = zep_mtimer_now();
    link->relay_addr.ssl_port = link->relay_addr.tcp_port; // read by the adapter's retry rule
    zep_larq_conn_t *relay_conn = link_connect_conn(link, static_cast<uint32_t>(pinfo->amconv), &link->relay_addr,
                                                    k_relay_connect_s, tcp, nullptr);
    steps(cc, link).times.t_relay_conn = ms_since(step);
    if (!relay_conn) {
        link_turn_task_del(cc->turn, link);
        return ZEP_ERR_CLIENT_CONNECT_TURNSVR;
    }
    step = zep_mtimer_now();
    r = link_turn_login(cc->turn, link, 1, static_cast<int32_t>(timeout_s));
    steps(cc, link).times.t_relay_login = ms_since(step);
    if (r == -1) return ZEP_ERR_CLIENT_LOGIN_TURNSVR;
    return r;
}

int32_t link_client_turn_info(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_ngw_info_t *pinfo,
                              zep_addr_t *relay_out, uint32_t timeout_s, uint8_t tcp) {
    (void)timeout_s;
    if (!cc || !link || !uid || !pinfo || !relay_out) return ZEP_ERR_ABSENT;
    int32_t r = turn_request(cc, link, uid, relay_out, k_turn_info_request_s, tcp);
    if (r != 0) return r;
    *relay_out = link->relay_addr;
    return 0;
}

int32_t link_client_connect_uid(zep_link_client_t *cc, zep_link_t *link, const char *uid, const zep_addr_t *turnsvr,
                                uint32_t timeout_s) {
    uint32_t forced = cc->linktype;
    reset_results(cc, link);
    int32_t result = -1;
    zep_larq_conn_t *conn = nullptr;
    uint64_t start = zep_mtimer_now();
    zep_ngw_info_t pinfo;
    uint8_t tcp_only = 0;

    if (forced == 0 || forced == ZEP_LINK_TYPE_IP_UDP || forced == ZEP_LINK_TYPE_IP_TCP) {
        zep_addr_t devaddr;
        memset(&devaddr, 0, sizeof devaddr);
        int32_t r = zep_link_search_uid(cc->core, uid, &devaddr, k_lan_wait_ms);
        steps(cc, link).times.t_lan = ms_since(start);
        if (r != 0)
            result = ZEP_ERR_CLIENT_SEARCH_TIMEOUT;
        else if (devaddr.tcp_port == k_xml_answer_port)
            result = ZEP_ERR_CLIENT_SEARCHED_XML_DEVICE;
        else
            result = link_client_connect_ip(cc, link, &devaddr, timeout_s, forced != ZEP_LINK_TYPE_IP_UDP);
        steps(cc, link).res_ip = result;
    }
    steps(cc, link).times.t_ip = ms_since(start);
    // A device that answered only the XML discover message is reached by no
    // other way.
    if (result == 0 || result == ZEP_ERR_CLIENT_SEARCHED_XML_DEVICE) return finish(cc, link, result);

    int32_t g = gateway_step(cc, link, uid, &pinfo, &tcp_only);
    if (g != 0) return finish(cc, link, g);
    conn = connect_p2p(cc, link, &pinfo, timeout_s, tcp_only);
    if (!conn) return finish(cc, link, ZEP_ERR_CLIENT_CONNECT_P2P);

    bool relay_given = turnsvr && turnsvr->tcp_port != 0;
    // With the second channel up and no relay server, data could go over the
    // channel itself; nothing is done with it here.
    return after_server(cc, link, uid, &pinfo, &conn, tcp_only, timeout_s, relay_given, result, [&](uint8_t tcp) {
        return link_client_connect_turn(cc, link, uid, &pinfo, turnsvr, timeout_s, tcp);
    });
}

int32_t link_client_connect_p2p_only(zep_link_client_t *cc, zep_link_t *link, const char *uid, uint32_t timeout_s) {
    reset_results(cc, link);
    zep_ngw_info_t pinfo;
    uint8_t tcp_only = 0;
    int32_t result = gateway_step(cc, link, uid, &pinfo, &tcp_only);
    if (result == 0) {
        zep_st(link->type, uint32_t{ZEP_LINK_TYPE_NONE});
        link_arq_set_alive_interval(cc->core ? cc->core->larq : nullptr, k_p2p_alive_s);
        zep_larq_conn_t *conn = connect_p2p(cc, link, &pinfo, timeout_s, tcp_only);
        if (conn) {
            zep_st(link->chan_conn, conn);
            zep_st(link->chan_state, int32_t{ZEP_CHAN_UP});
            result = 0;
        } else {
            result = ZEP_ERR_CLIENT_CONNECT_P2P;
        }
    }
    zep_st(link->ecode, result);
    return result;
}

int32_t link_client_connect_p2p_turn_info(zep_link_client_t *cc, zep_link_t *link, const char *uid,
                                          zep_addr_t *relay_out, uint32_t timeout_s) {
    reset_results(cc, link);
    zep_ngw_info_t pinfo;
    uint8_t tcp_only = 0;
    int32_t result = gateway_step(cc, link, uid, &pinfo, &tcp_only);
    if (result != 0) return finish(cc, link, result);
    zep_larq_conn_t *conn = connect_p2p(cc, link, &pinfo, timeout_s, tcp_only);
    if (!conn) return finish(cc, link, ZEP_ERR_CLIENT_CONNECT_P2P);
    return after_server(
        cc, link, uid, &pinfo, &conn, tcp_only, timeout_s, relay_out->tcp_port != 0, -1,
        [&](uint8_t tcp) { return link_client_turn_info(cc, link, uid, &pinfo, relay_out, timeout_s, tcp); });
}

int32_t link_client_connect_p2p(zep_link_client_t *cc, zep_link_t *link, const char *uid, uint32_t timeout_s) {
    if (!cc || !link || !uid || !uid[0]) return -1;
    return link_client_connect_p2p_only(cc, link, uid, timeout_s);
}

int32_t link_client_connect_get_turn_info(zep_link_client_t *cc, zep_link_t *link, const char *uid,
                                          zep_addr_t *relay_out, uint32_t timeout_s) {
    if (!cc || !link || !uid || !uid[0] || !relay_out) return -1;
    return link_client_connect_p2p_turn_info(cc, link, uid, relay_out, timeout_s);
}

const zep_link_client_steps_t *link_client_steps_of(zep_link_client_t *cc, const zep_link_t *link) {
    int32_t slot = cc && link ? slot_of(cc, link) : -1;
    if (slot < 0) return &k_no_steps;
    const zep_link_client_steps_t &st = cc->steps[slot];
    return st.gen == zep_ld(cc->core->link_guards[slot].gen) ? &st : &k_no_steps;
}

void link_client_conn_times(zep_link_client_t *cc, const zep_link_t *link, zep_link_conninfo_t *out) {
    if (!out) return;
    zep_link_conninfo_t link_own = *out;
    *out = link_client_steps_of(cc, link)->times;
    out->peer = link_own.peer;
    out->sid = link_own.sid;
    out->type = link_own.type;
}
