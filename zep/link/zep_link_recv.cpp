// Receive dispatch and the control handlers of the link core.
//
// Every message is decoded field by field and checked against the length
// that arrived before any handler runs: a message shorter than the header,
// or than the payload words its command's handler reads, is reported as
// -4 "InvalidData" and dropped.
#include "zep/link/zep_link_recv.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_status.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_timer.h"

namespace {

// Payload bytes that the relay module reads from a relay record (id text at
// 4, flag at 36, IPv4 at 40, port at 60..61).
constexpr int32_t k_relay_record_len = 62;
// Code that peer address updates also arrive with; it has no name.
constexpr uint32_t k_cmd_addr_update_201 = 201;

uint32_t from_ipv4(const zep_addr_t *from) {
    uint32_t v = 0;
    if (from) memcpy(&v, from->addr, sizeof v);
    return v;
}

// Commands with which a peer on any connection makes a link of its own;
// the rest come from the servers and start tasks of the device.
bool made_by_peer(uint32_t cmd) { return cmd == ZEP_LINK_CMD_OPEN_REQ || cmd == ZEP_LINK_CMD_HOLE_PUNCH; }

// A peer's link still waiting for its connection: what the share and the
// time limit of unopened links apply to.
// Walks on other threads read these fields: by_peer is set last and read
// first.
bool unbound_by_peer(const zep_link_t *l) { return zep_ld(l->by_peer) == 1 && !zep_ld(l->conn); }

bool creates_passive(uint32_t cmd) {
    switch (cmd) {
    case ZEP_LINK_CMD_OPEN_REQ:
    case ZEP_LINK_CMD_HOLE_PUNCH:
    case ZEP_LINK_CMD_HOLE_S2D:
    case ZEP_LINK_CMD_TURN_S2D:
    case ZEP_LINK_CMD_DATA_P2PCHANNEL_V2:
    case ZEP_LINK_CMD_P2PCHANNEL: return true;
    default: return false;
    }
}

// Exchanges a flag with 0 and tells whether it was set, so that two threads
// ending the same link report it once.
bool take_flag(uint8_t &flag) { return __atomic_exchange_n(&flag, uint8_t{0}, __ATOMIC_ACQ_REL) != 0; }

// The system's own banner on standard output when a second channel comes up.
void print_two_channel(const zep_link_t *link, const zep_larq_conn_t *conn) {
    char border[79];
    memset(border, '-', 78);
    border[78] = 0;
    printf("%s\n", border);
    printf("-%76s-\n", "");
    printf("-%29s%s%37s-\n", "", "twochannel", "");
    printf("-   srcKey:%.10d    dstKey:%.10u  p2pconn %p  link %p                                 -\n",
           static_cast<int32_t>(zep_ld(link->src_key)), zep_ld(link->dst_key), static_cast<const void *>(conn),
           static_cast<const void *>(link));
    printf("-%76s-\n", "");
    printf("%s\n", border);
    fflush(stdout);
}

// The peer id of a V2 notice as printable text (at most 32 bytes, no
// terminator required on the wire).
void v2_id_text(const zep_link_hdr_t *hdr, char out[ZEP_LINK_V2_ID_SIZE + 1]) {
    const uint8_t *id = link_msg_bytes(hdr, 40, ZEP_LINK_V2_ID_SIZE);
    size_t n = 0;
    for (; id && n < ZEP_LINK_V2_ID_SIZE && id[n]; ++n) out[n] = (id[n] >= 0x20 && id[n] < 0x7f) ? id[n] : '?';
    out[n] = 0;
}

void on_second_channel_up(zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *hdr) {
    uint32_t dst = 0;
    (void)link_msg_u32(hdr, 36, &dst); // length checked by the dispatch
    zep_st(link->dst_key, dst);
    zep_st(link->chan_conn, conn);
    link_arq_mark_used(conn);
    zep_st(link->two_channel, uint8_t{1});
    zep_st(link->chan_state, int32_t{ZEP_CHAN_UP});
    print_two_channel(link, conn);
}

void on_dormancy_res(zep_link_core_t *core, zep_link_t *link) {
    zep_st(link->dormancy_res, uint8_t{1});
    uint8_t smsg[20] = {0};
    link_put_u32le(smsg + 8, ZEP_LINK_CMD_DORMANCY_RES);
    link_deliver_data(core, link, smsg, sizeof smsg);
}

void on_v2(zep_link_core_t *core, zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *hdr) {
    zep_st(link->chan_conn, conn);
    zep_st(link->connected, uint8_t{1});
    char id[ZEP_LINK_V2_ID_SIZE + 1];
    // The system's own lines on standard output for the server's V2 codes.
    switch (hdr->ecode) {
    case -1000:
        printf("心跳\n");
        fflush(stdout);
        break;
    case -1002:
        v2_id_text(hdr, id);
        printf("无效的id %s\n", id);
        fflush(stdout);
        break;
    case -1003:
        v2_id_text(hdr, id);
        printf("id %s 设备离线\n", id);
        fflush(stdout);
        break;
    default: link_deliver_data(core, link, hdr->msg + ZEP_LINK_V2_HDR_SIZE, hdr->msg_len - ZEP_LINK_V2_HDR_SIZE); break;
    }
}

void on_relay_msg(zep_link_t *link, const zep_link_hdr_t *hdr) {
    zep_st(link->two_channel, uint8_t{0});
    if (hdr->cmd == ZEP_LINK_CMD_TURN_S2A && zep_ld(link->chan_state) == ZEP_CHAN_NONE) {
        if (hdr->ecode == -1003)
            zep_st(link->chan_state, int32_t{ZEP_CHAN_OFFLINE});
        else if (hdr->ecode == 0)
            zep_st(link->chan_state, int32_t{ZEP_CHAN_TURN});
    }
    // Relay records with status 0 go on to the relay module's task table
    // from the dispatch.
}

// Which connections may carry a command for a link that exists already.
enum class sender_rule {
    any,            // not a link core command that changes the link
    own,            // one of the link's own connections
    own_or_unbound, // also any connection while the link has no main connection (it binds one)
    own_or_server,  // also a device's connection to the peer-to-peer server, which
                    // forwards second channels and V2 messages
    p2p_server,     // the client's connection to the peer-to-peer server of this
                    // connect (the channel check and relay request are asked there),
                    // or a device's connection to that server
    p2p_only,       // the client's connection to the peer-to-peer server only
    main_conn,      // the link's main connection alone: the relay login goes out
                    // on it, so the relay's answer comes back on it
    device_server,  // a device's connection to the peer-to-peer server
};

// A sid alone (15 random bits for a direct link) must not let another
// connection inject data into a link, keep it alive, close it, or bind
// itself as its main or second connection.
sender_rule rule_of(uint32_t cmd) {
    switch (cmd) {
    case ZEP_LINK_CMD_DATA:
    case ZEP_LINK_CMD_DATA_PRIOR:
    case ZEP_LINK_CMD_P2PCHANNEL_DATA:
    case ZEP_LINK_CMD_PING:
    case ZEP_LINK_CMD_PONG:
    case ZEP_LINK_CMD_OPEN_RES:
    case ZEP_LINK_CMD_DORMANCY_RES:
    case ZEP_LINK_CMD_CLOSE_REQ:
    case ZEP_LINK_CMD_CLOSE_RES:
    case ZEP_LINK_CMD_CLOSE_P2PCHANNEL: return sender_rule::own;
    case ZEP_LINK_CMD_OPEN_REQ: return sender_rule::own_or_unbound;
    case ZEP_LINK_CMD_P2PCHANNEL:
    case ZEP_LINK_CMD_DATA_P2PCHANNEL_V2: return sender_rule::own_or_server;
    case ZEP_LINK_CMD_P2PCHANNEL_RES: return sender_rule::p2p_server;
    case ZEP_LINK_CMD_TURN_S2A: return sender_rule::p2p_only;
    case ZEP_LINK_CMD_DEVICE_LOGINTURN_RES:
    case ZEP_LINK_CMD_CLIENT_LOGINTURN_RES: return sender_rule::main_conn;
    case ZEP_LINK_CMD_TURN_S2D: return sender_rule::device_server;
    default: return sender_rule::any;
    }
}

// key is the device's connection to the peer-to-peer server, or the
// connection of some server link of the table.
bool is_server_conn(zep_link_core_t *core, uint32_t key) {
    if (key == 0) return false;
    if (key == zep_ld(core->server_key)) return true;
    int32_t cursor = 0;
    while (auto *l = static_cast<const zep_link_t *>(zep_map_next(core->links, &cursor)))
        if (zep_ld(l->conn) && zep_ld(l->key) == key && link_is_server_link(l)) return true;
    return false;
}

bool is_p2p_conn(const zep_link_t *link, uint32_t key) { return key != 0 && key == zep_ld(link->p2p_key); }

// Ends a peer's link that was never bound, unless that changed meanwhile.
void end_unbound(zep_link_core_t *core, uint32_t sid) {
    zep_link_t *link = link_pin(core, sid);
    zep_link_t *pinned = link;
    if (link && unbound_by_peer(link) && !zep_ld(link->opened) && link_retire(core, link) == 0) link_destroy(&link);
    link_unpin(core, pinned);
}

// Whether connection key may make one more link. Peers' links left unbound
// past their time go first, so a flood on a connection that stays holds
// its share only for that long.
bool room_for_peer_link(zep_link_core_t *core, uint32_t key) {
    constexpr size_t k_stale_max = 64;
    uint32_t stale[k_stale_max];
    size_t n_stale = 0;
    int32_t held = 0;
    uint32_t now = zep_timer_now();
    pthread_mutex_lock(&core->links_lock);
    int32_t cursor = 0;
    while (auto *l = static_cast<const zep_link_t *>(zep_map_next(core->links, &cursor))) {
        bool unbound = unbound_by_peer(l);
        if (unbound ? zep_ld(l->creator_key) == key : (zep_ld(l->conn) && zep_ld(l->key) == key)) ++held;
        if (unbound && !zep_ld(l->opened) && now - zep_ld(l->created_s) >= ZEP_LINK_UNOPENED_S && n_stale < k_stale_max)
            stale[n_stale++] = zep_ld(l->sid);
    }
    pthread_mutex_unlock(&core->links_lock);
    for (size_t i = 0; i < n_stale; ++i) end_unbound(core, stale[i]);
    return held < ZEP_LINK_PER_CONN_MAX;
}

} // namespace

bool link_creator_allowed(zep_link_core_t *core, uint32_t cmd, uint32_t key) {
    if (!core) return false;
    // A relay announcement makes a link and a task that connects out: only
    // the peer-to-peer server may ask for one.
    if (cmd == ZEP_LINK_CMD_TURN_S2D) return is_server_conn(core, key);
    return true;
}

bool link_from_own_connection(const zep_link_t *link, uint32_t key) {
    if (!link || key == 0) return false;
    if (zep_ld(link->conn) && key == zep_ld(link->key)) return true;
    zep_larq_conn_t *chan = zep_ld(link->chan_conn);
    return chan && key == link_arq_get_key(chan);
}

bool link_is_server_link(const zep_link_t *link) {
    if (!link) return false;
    char keytext[20];
    snprintf(keytext, sizeof keytext, "%d", static_cast<int32_t>(zep_ld(link->key)));
    return strncmp(link->uid, keytext, strlen(keytext)) == 0;
}

bool link_sender_allowed(zep_link_core_t *core, const zep_link_t *link, uint32_t cmd, uint32_t key) {
    if (!core || !link) return false;
    switch (rule_of(cmd)) {
    case sender_rule::any: return true;
    case sender_rule::own: return link_from_own_connection(link, key);
    case sender_rule::own_or_unbound: return link_from_own_connection(link, key) || !zep_ld(link->conn);
    case sender_rule::own_or_server: return link_from_own_connection(link, key) || is_server_conn(core, key);
    case sender_rule::p2p_server: return is_p2p_conn(link, key) || is_server_conn(core, key);
    case sender_rule::p2p_only: return is_p2p_conn(link, key);
    case sender_rule::main_conn: return key != 0 && zep_ld(link->conn) && key == zep_ld(link->key);
    case sender_rule::device_server: return is_server_conn(core, key);
    }
    return false;
}

int32_t link_recv_min_len(const zep_link_hdr_t *hdr, const zep_link_t *link, bool creating) {
    if (!hdr) return ZEP_LINK_HDR_SIZE;
    int32_t need = ZEP_LINK_HDR_SIZE;
    switch (hdr->cmd) {
    case ZEP_LINK_CMD_OPEN_REQ: need = ZEP_LINK_HDR_SIZE + 8; break; // {sid, type}
    case ZEP_LINK_CMD_PONG: need = ZEP_LINK_HDR_SIZE + 4; break;     // the peer's key
    case ZEP_LINK_CMD_P2PCHANNEL:
    case ZEP_LINK_CMD_P2PCHANNEL_RES: need = ZEP_LINK_CHAN_HDR_SIZE; break;
    case ZEP_LINK_CMD_P2PCHANNEL_DATA:
        if (link && zep_ld(link->chan_state) == ZEP_CHAN_UP) need = ZEP_LINK_CHAN_HDR_SIZE;
        break;
    case ZEP_LINK_CMD_DATA_P2PCHANNEL_V2: need = ZEP_LINK_V2_HDR_SIZE; break;
    case ZEP_LINK_CMD_DEV_NONCE_RES: need = ZEP_LINK_HDR_SIZE + 64; break;
    case ZEP_LINK_CMD_DEV_SESSION_RES: need = ZEP_LINK_HDR_SIZE + 8; break;
    case ZEP_LINK_CMD_DEV_LOGIN_RES:
    case ZEP_LINK_CMD_WAKEUP_LOGIN_RES: need = ZEP_LINK_HDR_SIZE + 4; break;
    case ZEP_LINK_CMD_TURN_S2D:
    case ZEP_LINK_CMD_TURN_S2A:
        if (hdr->ecode == 0) need = ZEP_LINK_HDR_SIZE + k_relay_record_len;
        break;
    default: break;
    }
    if (creating && need < ZEP_LINK_HDR_SIZE + 4) need = ZEP_LINK_HDR_SIZE + 4;
    return need;
}

void link_report_invalid_data(zep_link_core_t *core, zep_link_t *link, int32_t code) {
    if (!core) return;
    link_report_event(core, link, code, nullptr);
}

void link_log_recv(const zep_link_hdr_t *hdr, int32_t len, uint32_t key, const zep_addr_t *from) {
    if (!hdr) return;
    if (hdr->cmd == ZEP_LINK_CMD_PING || hdr->cmd == ZEP_LINK_CMD_PONG || hdr->cmd == ZEP_LINK_CMD_DATA) return;
    zep_log_t *log = zep_log_get();
    if (!log || log->level > ZEP_LOG_DEBUG) return;
    char addr[64] = {0};
    uint32_t port = 0;
    if (from) {
        if (from->family == ZEP_AF_INET) {
            uint32_t net = htonl(from_ipv4(from));
            zep_inet_ntop(2, &net, addr, sizeof addr);
        } else if (from->family == ZEP_AF_INET6) {
            zep_inet_ntop(23, from->addr, addr, sizeof addr);
        }
        port = from->tcp_port;
    }
    ZLOG_DEBUG("sid:%d cmd:%s key:%u len:%d addr[%s:%u]", static_cast<int32_t>(hdr->sid), link_cmd_name(hdr->cmd), key,
               len, addr, port);
}

void link_deliver_data(zep_link_core_t *core, zep_link_t *link, const void *data, int32_t len) {
    if (!core || !link || !data) return;
    if (!zep_ld(link->connected)) {
        ZLOG_ERROR("dirty data len:%d", len);
        return;
    }
    zep_link_data_hook_t hook = zep_ld(core->shell_hook);
    if (hook) {
        hook(link->user, link, data, len, 0);
        return;
    }
    if (!core->cbs.on_data) return;
    link_bandwidth_stat_count(core->bwstat, zep_ld(link->sid), len, 0);
    core->cbs.on_data(link->user, link, data, len);
}

void link_on_open(zep_link_core_t *core, zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *hdr,
                  const zep_addr_t *from) {
    if (!link || !hdr) return;
    if (from) link->peer_addr = *from;
    zep_st(link->opened, uint8_t{1}); // after peer_addr: the opener reads it once it sees the flag
    if (hdr->cmd != ZEP_LINK_CMD_OPEN_REQ) return;

    // A connection the adapter has no item for (it had no room) cannot
    // carry the link: the peer hears no answer and the application nothing.
    if (link_set_conn(link, conn) != 0) {
        zep_st(link->opened, uint8_t{0});
        return;
    }
    uint32_t type = 0;
    (void)link_msg_u32(hdr, ZEP_LINK_HDR_SIZE + 4, &type); // length checked by the dispatch
    zep_st(link->type, type);
    zep_st(link->ecode, int32_t{0});
    uint8_t res[8] = {0};
    link_put_u32le(res, zep_ld(link->sid));
    if (link_send(link, ZEP_LINK_CMD_OPEN_RES, zep_ld(link->pp_key), res, sizeof res, 1) < 0) {
        zep_st(link->opened, uint8_t{0});
        return;
    }
    link->core = core;
    if (core && core->pingpong) link_pingpong_add(core->pingpong, link, zep_timer_now());
    if (core) link_bandwidth_stat_add(core->bwstat, zep_ld(link->sid));
    link_report_connected(core, link);
}

void zep_link_close_proc(zep_link_core_t *core, zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *hdr) {
    (void)conn;
    if (!link || !hdr) return;
    switch (hdr->cmd) {
    case ZEP_LINK_CMD_CLOSE_P2PCHANNEL: {
        if (!link_lock_if_valid(core, link)) return;
        uint32_t sid = zep_ld(link->sid);
        bool two = zep_ld(link->two_channel) == 1;
        // An application's link is the application's to close: the peer's
        // notice ends only its second channel, never the record the
        // application still holds.
        bool destroy = two && link->passive == 1;
        if (destroy)
            ZLOG_INFO("zep_link_close_proc will link_destroy sid %u  ZEP_LINK_CMD_CLOSE_P2PCHANNEL", sid);
        else
            ZLOG_INFO("zep_link_close_proc not need destroy sid %u  ZEP_LINK_CMD_CLOSE_P2PCHANNEL", sid);
        link_unlock_table(core);
        if (two && !destroy) {
            zep_st(link->two_channel, uint8_t{0});
            zep_st(link->chan_state, int32_t{ZEP_CHAN_NONE});
            zep_st(link->chan_conn, static_cast<zep_larq_conn_t *>(nullptr));
        }
        if (destroy) {
            if (core) {
                link_bandwidth_stat_del(core->bwstat, sid);
                link_pingpong_del(core->pingpong, link);
            }
            if (link_retire(core, link) == 0) link_destroy(&link);
        }
        break;
    }
    case ZEP_LINK_CMD_CLOSE_REQ:
        if (!core) return;
        if (core->dev) {
            link_bandwidth_stat_del(core->bwstat, zep_ld(link->sid));
            link_pingpong_del(core->pingpong, link);
            link_report_closed(core, link, -101);
            // The application may have closed the link inside on_closed.
            if (link_pin_alive(core, link) && link_retire(core, link) == 0) link_destroy(&link);
        } else {
            link_bandwidth_stat_del(core->bwstat, zep_ld(link->sid));
            link_pingpong_del(core->pingpong, link);
            // Clearing `opened` here keeps the loss of the connection that
            // follows a peer's close from reporting the same link again.
            if (take_flag(link->opened) && !zep_ld(link->closing)) link_report_ended(core, link, -101);
        }
        break;
    case ZEP_LINK_CMD_CLOSE_RES:
        if (core && !core->dev) zep_st(link->opened, uint8_t{0});
        break;
    default: break;
    }
}

bool link_recv_admit(zep_link_core_t *core, zep_larq_conn_t *conn, const void *data, int32_t len,
                     const zep_addr_t *from, zep_link_rmsg_t *m) {
    if (!core || !data || !m) return false;
    zep_link_hdr_t &hdr = m->hdr;
    if (link_hdr_decode(data, len, &hdr) != 0) {
        ZLOG_ERROR("short data len:%d need:%d", len, ZEP_LINK_HDR_SIZE);
        link_report_invalid_data(core, nullptr, -4);
        return false;
    }
    if (!link_hdr_magic_ok(&hdr)) {
        ZLOG_ERROR("sid:%d invalid_data len:%d cal_len:%u", static_cast<int32_t>(hdr.sid), len,
                   hdr.len + ZEP_LINK_HDR_SIZE);
        zep_link_t *named = link_pin(core, hdr.sid);
        link_report_invalid_data(core, named, -4);
        link_unpin(core, named);
        return false;
    }
    uint64_t plen = hdr.len, got = static_cast<uint64_t>(len);
    if (got != plen + ZEP_LINK_HDR_SIZE && got != plen + ZEP_LINK_CHAN_HDR_SIZE && got != plen + ZEP_LINK_V2_HDR_SIZE)
        ZLOG_INFO("Slice....... datalen:%d payload_len:%d", len, static_cast<int32_t>(hdr.len));
    // The application may be closing this connection on its thread: its
    // item is read under the adapter's lock.
    uint32_t key = link_arq_key_of(core->larq, conn);
    link_log_recv(&hdr, len, key, from);
    if (hdr.sid == 0) return false;

    // Pinned from here until link_recv_done: a close on another thread waits
    // for this message's handler and callbacks to end.
    zep_link_t *link = link_pin(core, hdr.sid);
    bool creating = !link && creates_passive(hdr.cmd);
    if (creating && !link_creator_allowed(core, hdr.cmd, key)) {
        ZLOG_ERROR("sid:%d cmd:%s from key:%u, not the peer-to-peer server's connection: dropped",
                   static_cast<int32_t>(hdr.sid), link_cmd_name(hdr.cmd), key);
        return false;
    }
    // Before the length check: a stranger's message, short or not, causes
    // nothing for the link it names, not even an InvalidData report.
    if (link && !link_sender_allowed(core, link, hdr.cmd, key)) {
        ZLOG_ERROR("sid:%d cmd:%s from key:%u, not a connection of the link (key:%u): dropped",
                   static_cast<int32_t>(hdr.sid), link_cmd_name(hdr.cmd), key, zep_ld(link->key));
        link_unpin(core, link);
        return false;
    }
    // Read once: the length check and the delivery offset must agree even
    // when another thread brings the second channel up in between.
    bool chan_up = link && zep_ld(link->chan_state) == ZEP_CHAN_UP;
    int32_t need = link_recv_min_len(&hdr, link, creating);
    if (hdr.cmd == ZEP_LINK_CMD_P2PCHANNEL_DATA) need = chan_up ? ZEP_LINK_CHAN_HDR_SIZE : ZEP_LINK_HDR_SIZE;
    if (len < need) {
        ZLOG_ERROR("sid:%d short data len:%d need:%d cmd:%s", static_cast<int32_t>(hdr.sid), len, need,
                   link_cmd_name(hdr.cmd));
        link_report_invalid_data(core, link, -4);
        link_unpin(core, link);
        return false;
    }
    bool created = false;
    if (creating && made_by_peer(hdr.cmd) && !room_for_peer_link(core, key)) {
        ZLOG_ERROR("sid:%d link create failed key:%u", static_cast<int32_t>(hdr.sid), key);
        return false;
    }
    if (creating) {
        link = link_create(core);
        if (!link) {
            ZLOG_ERROR("sid:%d link create failed key:%u", static_cast<int32_t>(hdr.sid), key);
            return false;
        }
        if (link_set_sid(link, hdr.sid) != 0) {
            // Another thread bound the sid first: use its link.
            link_destroy(&link);
            link = link_pin(core, hdr.sid);
            if (!link) return false;
        } else if (!link_pin_record(core, link)) {
            return false; // closed by another thread as soon as it was bound
        } else {
            // The dispatch above gives it the device's own id as uid.
            link->passive = 1;
            created = true;
            if (made_by_peer(hdr.cmd)) {
                zep_st(link->creator_key, key);
                zep_st(link->created_s, zep_timer_now());
                zep_st(link->by_peer, uint8_t{1});
            }
            uint32_t src = 0;
            (void)link_msg_u32(&hdr, ZEP_LINK_HDR_SIZE, &src);
            zep_st(link->src_key, src);
        }
    }
    if (!link) {
        ZLOG_ERROR("obsoleted data len:%d cmd:%s from[%08x:%u/%u]", len, link_cmd_name(hdr.cmd), from_ipv4(from),
                   from ? from->udp_port : 0u, from ? from->tcp_port : 0u);
        return false;
    }

    m->link = link;
    m->len = len;
    m->key = key;
    m->chan_up = chan_up;
    m->created = created;
    return true;
}

void link_recv_done(zep_link_core_t *core, zep_link_rmsg_t *m) {
    if (!core || !m || !m->link) return;
    link_unpin(core, m->link);
    m->link = nullptr;
}

bool link_recv_handle(zep_link_core_t *core, zep_larq_conn_t *conn, const zep_link_rmsg_t *m, const zep_addr_t *from) {
    const zep_link_hdr_t &hdr = m->hdr;
    zep_link_t *link = m->link;
    int32_t len = m->len;
    bool chan_up = m->chan_up;
    const uint8_t *msg = hdr.msg;
    switch (hdr.cmd) {
    case ZEP_LINK_CMD_HOLE_S2D:
    case ZEP_LINK_CMD_HOLE_S2D2:
    case ZEP_LINK_CMD_HOLE_S2A:
    case ZEP_LINK_CMD_HOLE_PUNCH:
    case ZEP_LINK_CMD_ECHO_RES:
    case k_cmd_addr_update_201:
        if (from) link->peer_addr = *from;
        break;
    case ZEP_LINK_CMD_TURN_S2D:
    case ZEP_LINK_CMD_TURN_S2A:
    case ZEP_LINK_CMD_DEVICE_LOGINTURN_RES:
    case ZEP_LINK_CMD_CLIENT_LOGINTURN_RES: on_relay_msg(link, &hdr); break;
    case ZEP_LINK_CMD_PING:
    case ZEP_LINK_CMD_PONG: link_pingpong_proc(core->pingpong, link, &hdr); break;
    case ZEP_LINK_CMD_DATA:
    case ZEP_LINK_CMD_DATA_PRIOR:
    case ZEP_LINK_CMD_P2PCHANNEL_DATA:
        if (hdr.cmd == ZEP_LINK_CMD_P2PCHANNEL_DATA && chan_up)
            link_deliver_data(core, link, msg + ZEP_LINK_CHAN_HDR_SIZE, len - ZEP_LINK_CHAN_HDR_SIZE);
        else
            link_deliver_data(core, link, msg + ZEP_LINK_HDR_SIZE, len - ZEP_LINK_HDR_SIZE);
        break;
    case ZEP_LINK_CMD_OPEN_REQ:
    case ZEP_LINK_CMD_OPEN_RES: link_on_open(core, link, conn, &hdr, from); break;
    case ZEP_LINK_CMD_CLOSE_REQ:
    case ZEP_LINK_CMD_CLOSE_RES:
    case ZEP_LINK_CMD_CLOSE_P2PCHANNEL: zep_link_close_proc(core, link, conn, &hdr); break;
    case ZEP_LINK_CMD_TURN_CLOSE: break;
    case ZEP_LINK_CMD_P2PCHANNEL:
    case ZEP_LINK_CMD_P2PCHANNEL_RES: on_second_channel_up(link, conn, &hdr); break;
    case ZEP_LINK_CMD_DORMANCY_RES: on_dormancy_res(core, link); break;
    case ZEP_LINK_CMD_DATA_P2PCHANNEL_V2: on_v2(core, link, conn, &hdr); break;
    default: return false;
    }
    return true;
}

void link_conn_lost(zep_link_core_t *core, const zep_larq_conn_t *lost, uint32_t key) {
    if (!core || key == 0) return;
    pthread_mutex_lock(&core->links_lock);
    int32_t cursor = 0;
    while (auto *link = static_cast<zep_link_t *>(zep_map_next(core->links, &cursor))) {
        // The item is freed after this walk and may then carry the next
        // connection: a second channel on the lost one must not keep it.
        if (lost && zep_ld(link->chan_conn) == lost) {
            zep_st(link->chan_conn, static_cast<zep_larq_conn_t *>(nullptr));
            zep_st(link->chan_state, int32_t{ZEP_CHAN_NONE});
            link_conn_quiesce(link);
        }
        // A peer's link that never got a connection of its own goes with
        // the one it came on.
        bool made_here = unbound_by_peer(link) && zep_ld(link->creator_key) == key;
        if (zep_ld(link->key) != key && !made_here) continue;
        uint32_t sid = zep_ld(link->sid);
        bool passive = link->passive == 1;
        zep_st(link->connected, uint8_t{0});
        zep_st(link->conn, static_cast<zep_larq_conn_t *>(nullptr));
        link_conn_quiesce(link); // no send or close still holds the item
        link_bandwidth_stat_del(core->bwstat, sid);
        link_pingpong_del(core->pingpong, link);
        // Pinned, a close that begins on another thread waits for on_closed
        // to return; a close that began already leaves the link unreported.
        if (take_flag(link->opened) && !zep_ld(link->closing) && link_pin_record(core, link)) {
            pthread_mutex_unlock(&core->links_lock);
            link_report_ended(core, link, -100);
            link_unpin(core, link);
            pthread_mutex_lock(&core->links_lock);
        }
        // The application may have closed the link inside on_closed. The
        // wait for other threads' work on it runs without the table lock;
        // pinned by its sid first, a record that another end frees in the
        // meantime and a new link takes is not ended in its place.
        zep_link_t *pinned = passive ? link_pin(core, sid) : nullptr;
        if (pinned && pinned == link) {
            pthread_mutex_unlock(&core->links_lock);
            bool mine = link_retire(core, link) == 0;
            pthread_mutex_lock(&core->links_lock);
            if (mine) link_destroy(&link);
        }
        link_unpin(core, pinned);
    }
    pthread_mutex_unlock(&core->links_lock);
}

void link_conn_forget(zep_link_core_t *core, const zep_larq_conn_t *lost, uint32_t key) {
    if (!core || key == 0) return;
    pthread_mutex_lock(&core->links_lock);
    int32_t cursor = 0;
    while (auto *link = static_cast<zep_link_t *>(zep_map_next(core->links, &cursor))) {
        bool chan = lost && zep_ld(link->chan_conn) == lost;
        bool main = zep_ld(link->conn) && zep_ld(link->key) == key;
        if (chan) zep_st(link->chan_conn, static_cast<zep_larq_conn_t *>(nullptr));
        if (main) {
            zep_st(link->connected, uint8_t{0});
            zep_st(link->conn, static_cast<zep_larq_conn_t *>(nullptr));
        }
        if (chan || main) link_conn_quiesce(link);
    }
    pthread_mutex_unlock(&core->links_lock);
}

void link_conn_release(zep_link_core_t *core, zep_larq_conn_t *lost) {
    if (!core || !lost) return;
    // Under links_lock: a connect that binds its new item takes the same
    // lock and tests the item first, so it sees either a live item or none.
    pthread_mutex_lock(&core->links_lock);
    link_arq_drop(&lost);
    pthread_mutex_unlock(&core->links_lock);
}
