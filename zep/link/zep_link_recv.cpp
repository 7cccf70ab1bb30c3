// The receive path: the transport adapter's three upward callbacks. Every
// message is decoded field by field and checked against its command's row
// (zep_link_cmds.cpp) before any handler runs: a message shorter than the
// header, or than the payload words its command's handlers read, is
// reported as -4 "InvalidData" and dropped; one from a connection that may
// not speak for its link is dropped unseen. Then the row's handler and its
// owner's take it. Every lost connection ends the links bound to it.
#include "zep/link/zep_link_recv.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_cmds.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_status.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_inet.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_timer.h"

namespace {

uint32_t from_ipv4(const zep_addr_t *from) {
    uint32_t v = 0;
    if (from) memcpy(&v, from->addr, sizeof v);
    return v;
}

// The context is being built while started is 0.
constexpr uint8_t k_started = 1, k_stopped = 2;

// Counts a callback in for as long as it uses the context; open() is false
// once the context is being torn down. A callback that comes while the start
// is still building the context (a peer that connected as soon as the
// transport listened) waits for the start to end instead of losing what it
// brings; the start takes no lock that a callback holds.
class CallbackGate {
  public:
    explicit CallbackGate(zep_link_core_t *core) : core_(core) {
        __atomic_add_fetch(&core_->cb_active, 1u, __ATOMIC_SEQ_CST);
        uint8_t s;
        while ((s = __atomic_load_n(&core_->started, __ATOMIC_SEQ_CST)) == 0) zep_msleep(1);
        open_ = s == k_started;
    }
    ~CallbackGate() { __atomic_sub_fetch(&core_->cb_active, 1u, __ATOMIC_SEQ_CST); }
    CallbackGate(const CallbackGate &) = delete;
    CallbackGate &operator=(const CallbackGate &) = delete;
    bool open() const { return open_; }

  private:
    zep_link_core_t *core_;
    bool open_ = false;
};

// Releases an admitted message's link when its handling ends.
class AdmittedMessage {
  public:
    AdmittedMessage(zep_link_core_t *core, zep_link_rmsg_t *m) : core_(core), m_(m) {}
    ~AdmittedMessage() { link_recv_done(core_, m_); }
    AdmittedMessage(const AdmittedMessage &) = delete;
    AdmittedMessage &operator=(const AdmittedMessage &) = delete;

  private:
    zep_link_core_t *core_;
    zep_link_rmsg_t *m_;
};

// A peer's link still waiting for its connection: what the share and the
// time limit of unopened links apply to.
// Walks on other threads read these fields: by_peer is set last and read
// first.
bool unbound_by_peer(const zep_link_t *l) { return zep_ld(l->by_peer) == 1 && !zep_ld(l->conn); }

// Ends a peer's link that was never bound, unless that changed meanwhile.
void end_unbound(zep_link_core_t *core, uint32_t sid) {
    zep_link_t *link = link_pin(core, sid);
    if (link && unbound_by_peer(link) && !zep_ld(link->opened)) (void)link_end(core, link, sid, &k_link_end_dropped);
    link_unpin(core, link);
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

bool link_recv_admit(zep_link_core_t *core, zep_larq_conn_t *conn, const void *data, int32_t len,
                     const zep_addr_t *from, zep_link_rmsg_t *m) {
    if (!core || !data || !m) return false;
    zep_link_hdr_t &hdr = m->hdr;
    if (link_hdr_decode(data, len, &hdr) != 0) {
        ZLOG_ERROR("short data len:%d need:%d", len, ZEP_LINK_HDR_SIZE);
        link_report_invalid_data(core, nullptr, ZEP_ERR_INVALID_DATA);
        return false;
    }
    if (!link_hdr_magic_ok(&hdr)) {
        ZLOG_ERROR("sid:%d invalid_data len:%d cal_len:%u", static_cast<int32_t>(hdr.sid), len,
                   hdr.len + ZEP_LINK_HDR_SIZE);
        zep_link_t *named = link_pin(core, hdr.sid);
        link_report_invalid_data(core, named, ZEP_ERR_INVALID_DATA);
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
    const zep_link_cmd_t *row = link_cmd_row(hdr.cmd);
    bool creating = !link && row && row->creates != zep_creates::no;
    bool by_peer = row && row->creates == zep_creates::peer;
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
    int32_t need = link_recv_min_len(&hdr, chan_up, creating);
    if (len < need) {
        ZLOG_ERROR("sid:%d short data len:%d need:%d cmd:%s", static_cast<int32_t>(hdr.sid), len, need,
                   link_cmd_name(hdr.cmd));
        link_report_invalid_data(core, link, ZEP_ERR_INVALID_DATA);
        link_unpin(core, link);
        return false;
    }
    bool created = false;
    if (creating && by_peer && !room_for_peer_link(core, key)) {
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
            // The dispatch names it (a device gives it its own id as uid).
            link->passive = 1;
            created = true;
            if (by_peer) {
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

    m->row = row;
    m->link = link;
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

void link_recv_start(zep_link_core_t *core) {
    if (core) __atomic_store_n(&core->started, k_started, __ATOMIC_SEQ_CST);
}

void link_recv_stop(zep_link_core_t *core) {
    if (!core) return;
    __atomic_store_n(&core->started, k_stopped, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&core->cb_active, __ATOMIC_SEQ_CST) != 0) zep_msleep(1);
}

void link_on_accept(zep_link_core_t *core, zep_larq_conn_t *conn) { (void)core, (void)conn; }

void link_on_recv(zep_link_core_t *core, zep_larq_conn_t *conn, const void *data, int32_t len, const zep_addr_t *from) {
    if (!core || !data) return;
    CallbackGate gate(core);
    if (!gate.open()) return; // the context is being built or torn down
    zep_link_rmsg_t m;
    if (!link_recv_admit(core, conn, data, len, from, &m)) return;
    AdmittedMessage done(core, &m);
    if (m.created) link_cmds_name_created(core, m.link);
    if (!m.row) {
        ZLOG_ERROR("not support cmd:%s", link_cmd_name(m.hdr.cmd));
        return;
    }
    if (m.row->handler) m.row->handler(core, &m, conn, from);
    if (m.row->owner == ZEP_LINK_OWNER_NONE) return;
    // A link that the message made and no module took leaves nothing behind.
    if (link_cmds_to_owner(core, m.row->owner, &m, conn) != 0 && m.created)
        (void)link_end(core, m.link, m.hdr.sid, &k_link_end_dropped);
}

void link_on_conn_event(zep_link_core_t *core, zep_larq_conn_t *dirty_conn, int32_t type) {
    (void)type; // every event that reaches here is the loss of the connection
    if (!core) return;
    uint32_t key = link_arq_get_key(dirty_conn);
    CallbackGate gate(core);
    // Being torn down, nothing is reported, but the keepalive and the
    // modules' stops still send on the links: they let go of the item too.
    if (!gate.open()) {
        if (key != 0) link_conn_forget(core, dirty_conn, key);
        link_conn_release(core, dirty_conn);
        return;
    }
    // The links let go of the item before it is freed.
    if (key != 0) link_conn_lost(core, dirty_conn, key);
    link_conn_release(core, dirty_conn);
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
        // Without the table lock, which an end takes itself and a callback
        // may wait for. Found again by its sid: a record that another end
        // frees in the meantime and a new link takes is not touched; a close
        // that began already leaves the link unreported.
        pthread_mutex_unlock(&core->links_lock);
        if (passive) {
            (void)link_end(core, link, sid, &k_link_end_dropped);
        } else if (zep_link_t *pinned = link_pin(core, sid)) {
            if (pinned == link) link_report_end_once(core, link, ZEP_ERR_CLOSE);
            link_unpin(core, pinned);
        }
        pthread_mutex_lock(&core->links_lock);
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
