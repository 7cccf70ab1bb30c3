// The receive dispatch: the transport adapter's three upward callbacks. Each
// message is admitted by the link core and then handed to the module that
// owns its command; each lost connection goes to every module that keeps
// connections.
#include "zep/api/zep_dispatch.h"

#include "zep/connect/zep_link_dev.h"
#include "zep/connect/zep_link_turn.h"
#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_hdr.h"
#include "zep/link/zep_link_recv.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_timer.h"

namespace {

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

} // namespace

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
    if (m.created && core->dev) {
        // Links that peers open on a device carry the device's id.
        char id[sizeof core->dev->id];
        link_dev_copy_id(core->dev, id, sizeof id);
        link_set_uid(m.link, id);
    }
    switch (m.hdr.cmd) {
    case ZEP_LINK_CMD_DEV_NONCE_RES:
    case ZEP_LINK_CMD_DEV_SESSION_RES:
    case ZEP_LINK_CMD_DEV_LOGIN_RES:
    case ZEP_LINK_CMD_WAKEUP_LOGIN_RES:
        // Answers of the device handshake count only on the server link and
        // from its own connection: another peer that learns the server
        // link's sid must not log the device in or feed it a nonce.
        if (!core->dev) break;
        if (!link_dev_is_server_conn(core->dev, m.link, m.key)) {
            ZLOG_ERROR("sid:%d cmd:%s from key:%u, not the server link's connection: dropped",
                       static_cast<int32_t>(m.hdr.sid), link_cmd_name(m.hdr.cmd), m.key);
            break;
        }
        (void)link_dev_on_server_res(core->dev, &m.hdr);
        break;
    case ZEP_LINK_CMD_TURN_S2D:
    case ZEP_LINK_CMD_TURN_S2A:
    case ZEP_LINK_CMD_DEVICE_LOGINTURN_RES:
    case ZEP_LINK_CMD_CLIENT_LOGINTURN_RES:
        (void)link_recv_handle(core, conn, &m, from); // the link's channel state
        // A refused relay step goes no further than the channel state.
        if (m.hdr.ecode == 0 && core->turn && link_turn_proc(core->turn, m.link, conn, &m.hdr) == 0) break;
        // An announcement that no task took leaves no link behind.
        if (m.created && m.hdr.cmd == ZEP_LINK_CMD_TURN_S2D) (void)link_end(core, m.link, -100);
        break;
    default:
        if (!link_recv_handle(core, conn, &m, from)) ZLOG_ERROR("not support cmd:%s", link_cmd_name(m.hdr.cmd));
        break;
    }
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
