// Relay tasks: the device's relay connect and login on a thread per task,
// and the client's relay request and login on the connecting thread.
#include "zep/connect/zep_link_turn.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_cmds.h"
#include "zep/link/zep_link_table.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"
#include "zep/util/zep_thread.h"
#include "zep/util/zep_timer.h"

namespace {

constexpr int32_t k_connect_timeout_s = 20;
constexpr int32_t k_login_timeout_s = 20;
constexpr uint32_t k_req_len = 40;
constexpr uint32_t k_req2_len = 64;
constexpr uint32_t k_login_req_len = 40;
// Walks of the relay thread (10 ms each) between two looks at the links
// that wait for their open.
constexpr uint32_t k_waiting_walks = 100;
// How long a client waits for its relay answer (its connector's TURN_S2A
// wait): a device task that has not started by then serves no one.
constexpr uint32_t k_request_wait_s = 20;

class TurnLock {
  public:
    explicit TurnLock(zep_turn_t *turn) : turn_(turn) { pthread_mutex_lock(&turn_->lock); }
    ~TurnLock() { pthread_mutex_unlock(&turn_->lock); }
    TurnLock(const TurnLock &) = delete;
    TurnLock &operator=(const TurnLock &) = delete;

  private:
    zep_turn_t *turn_;
};

zep_turn_task_t *task_of(zep_turn_t *turn, uint32_t sid) {
    return sid ? static_cast<zep_turn_task_t *>(zep_map_get(turn->map, sid)) : nullptr;
}

void copy_uid(char dst[32], const char *src) {
    memset(dst, 0, 32);
    if (src) memcpy(dst, src, strnlen(src, 31));
}

// What a thread needs of its task once it lets go of the lock.
struct TaskView {
    uint32_t sid = 0;
    zep_link_t *link = nullptr;
    zep_larq_conn_t *conn_s2 = nullptr;
    uint32_t key_s2 = 0;
    uint32_t flag = 0;
    zep_addr_t relay{};
    char uid[32] = {0};
};

// Under the lock.
zep_turn_task_t *task_get_locked(zep_turn_t *turn, zep_link_t *link, const char *uid) {
    uint32_t sid = zep_ld(link->sid);
    if (zep_turn_task_t *task = task_of(turn, sid)) return task;
    auto *task = static_cast<zep_turn_task_t *>(zep_map_put(turn->map, sid, nullptr));
    if (!task) return nullptr;
    copy_uid(task->uid, uid);
    task->link = link;
    task->sid = sid;
    task->relay = link->relay_addr;
    task->cmd = link->relay_addr.tcp_port != 0 ? ZEP_LINK_CMD_TURN_REQ2 : ZEP_LINK_CMD_TURN_REQ;
    task->sent = 0;
    task->s2a = 0;
    return task;
}

bool link_still(zep_turn_t *turn, zep_link_t *link, uint32_t sid);

// Waits, polling every 5 ms, until the task's flag (read under the lock) is
// set, the task is gone, the module stops or timeout_s runs out; with a
// link, also once that link is gone (the loss of its relay connection ends
// a device's relay link): no answer can come for it then.
bool wait_task_flag(zep_turn_t *turn, uint32_t sid, uint8_t zep_turn_task_t::*flag, int32_t timeout_s,
                    zep_link_t *link = nullptr) {
    uint64_t deadline = 0;
    zep_mtimer(&deadline, static_cast<uint64_t>(timeout_s > 0 ? timeout_s : 0) * 1000u);
    for (;;) {
        {
            TurnLock lock(turn);
            zep_turn_task_t *task = task_of(turn, sid);
            if (!task) return false;
            if (task->*flag) return true;
        }
        // A stopping library ends the wait rather than holding the stop for
        // the rest of it.
        if (zep_mtimer_timeout(&deadline) || !zep_ld(turn->running)) return false;
        if (link && !link_still(turn, link, sid)) return false;
        zep_msleep(5);
    }
}

void task_del_sid(zep_turn_t *turn, uint32_t sid) {
    TurnLock lock(turn);
    if (task_of(turn, sid)) zep_map_remove(turn->map, sid);
}

// The link is still the record that the task was made for. Asked of the
// table alone: a record freed meanwhile is being zeroed under the map's
// mutex, and its fields are not to be read.
bool link_still(zep_turn_t *turn, zep_link_t *link, uint32_t sid) {
    return link && sid != 0 && zep_map_get_key(turn->core->links, link) == sid;
}

// TURN_D2S goes back on the connection the announcement came on, and only
// while that is still the peer-to-peer server's: the task may have waited
// 20 s, and the item may since have been lost and taken by another
// connection. Tested as the dispatch tests a TURN_S2D's sender, and under
// links_lock, as a new connection is bound: the loss handler frees a lost
// item only under it.
void send_d2s(zep_turn_t *turn, zep_link_t *link, const TaskView &t, uint8_t record[ZEP_TURN_RECORD_SIZE]) {
    zep_link_core_t *core = turn->core;
    pthread_mutex_lock(&core->links_lock);
    bool server = link_sender_allowed(core, link, ZEP_LINK_CMD_TURN_S2D, t.key_s2) &&
                  link_arq_key_of(core->larq, t.conn_s2) == t.key_s2;
    if (server) (void)link_send_conn(link, t.conn_s2, ZEP_LINK_CMD_TURN_D2S, 0, record, ZEP_TURN_RECORD_SIZE, 1);
    pthread_mutex_unlock(&core->links_lock);
    if (!server)
        ZLOG_ERROR("sid:%d key:%u no longer the server's connection, TURN_D2S not sent", static_cast<int32_t>(t.sid),
                   t.key_s2);
}

// Ends the relay link of sid unless a client opened it meanwhile or it is
// no longer that record: pinned by its sid, a record that another end freed
// and a new link took is left alone.
void end_unopened(zep_turn_t *turn, uint32_t sid, zep_link_t *link) {
    zep_link_core_t *core = turn->core;
    zep_link_t *pinned = link_pin(core, sid);
    if (pinned == link && !zep_ld(link->opened)) (void)link_end(core, link, sid, &k_link_end_dropped);
    link_unpin(core, pinned);
}

// Under the lock: waiting entry i leaves the list, the others keep their
// order.
void drop_waiting_locked(zep_turn_t *turn, uint32_t i) {
    memmove(&turn->waiting[i], &turn->waiting[i + 1], (turn->n_waiting - i - 1) * sizeof turn->waiting[0]);
    --turn->n_waiting;
}

// A relayed link waits for its client's open; the one that waited longest
// makes way when too many wait.
void wait_for_open(zep_turn_t *turn, uint32_t sid, zep_link_t *link) {
    zep_turn_waiting_t out{};
    {
        TurnLock lock(turn);
        for (uint32_t i = 0; i < turn->n_waiting; ++i)
            if (turn->waiting[i].sid == sid) { // relayed again: waits afresh
                drop_waiting_locked(turn, i);
                break;
            }
        if (turn->n_waiting == ZEP_TURN_WAITING_MAX) {
            out = turn->waiting[0];
            drop_waiting_locked(turn, 0);
        }
        turn->waiting[turn->n_waiting++] = zep_turn_waiting_t{sid, link, zep_timer_now()};
    }
    if (out.link) end_unopened(turn, out.sid, out.link);
}

// Once a second: links that opened, or went, wait no longer; those past
// their time end.
void sweep_waiting(zep_turn_t *turn) {
    zep_turn_waiting_t seen[ZEP_TURN_WAITING_MAX];
    uint32_t n = 0;
    {
        TurnLock lock(turn);
        n = turn->n_waiting;
        memcpy(seen, turn->waiting, n * sizeof seen[0]);
    }
    uint32_t now = zep_timer_now();
    for (uint32_t i = 0; i < n; ++i) {
        zep_link_t *l = link_pin(turn->core, seen[i].sid);
        bool done = l != seen[i].link || zep_ld(l->opened);
        link_unpin(turn->core, l);
        if (!done && now - seen[i].since_s < zep_ld(turn->open_wait_s)) continue;
        if (!done) end_unopened(turn, seen[i].sid, seen[i].link);
        TurnLock lock(turn);
        for (uint32_t j = 0; j < turn->n_waiting; ++j) {
            const zep_turn_waiting_t &w = turn->waiting[j];
            if (w.sid != seen[i].sid || w.since_s != seen[i].since_s) continue;
            drop_waiting_locked(turn, j);
            break;
        }
    }
}

int32_t link_turn_device_connect(zep_turn_t *turn, const TaskView &t) {
    int32_t rt = 0;
    zep_link_t *link = t.link;
    if (t.flag != 1) {
        ZLOG_ERROR("sid:%d not support p2p(turn) ways", static_cast<int32_t>(t.sid));
        rt = ZEP_ERR_DEV_TURN_UNSUPPORTED;
    } else if (!link_still(turn, link, t.sid)) {
        ZLOG_ERROR("sid:%d device connect turn failed", static_cast<int32_t>(t.sid));
        rt = ZEP_ERR_DEV_CONNECT_TURNSVR;
    } else {
        zep_addr_t addr;
        memset(&addr, 0, sizeof addr);
        addr.family = ZEP_AF_INET;
        memcpy(addr.addr, t.relay.addr, 4);
        addr.udp_port = t.relay.udp_port;
        addr.tcp_port = t.relay.tcp_port;
        if (!link_connect_conn(link, t.sid, &addr, k_connect_timeout_s, 1, nullptr)) {
            ZLOG_ERROR("sid:%d device connect turn failed", static_cast<int32_t>(t.sid));
            rt = ZEP_ERR_DEV_CONNECT_TURNSVR;
        } else if (link_turn_login(turn, link, 0, k_login_timeout_s) != 0) {
            ZLOG_ERROR("sid:%d dev login turn timeout", static_cast<int32_t>(t.sid));
            rt = ZEP_ERR_DEV_LOGIN_TURNSVR;
        }
    }
    uint8_t record[ZEP_TURN_RECORD_SIZE];
    {
        TurnLock lock(turn);
        zep_turn_task_t *task = task_of(turn, t.sid);
        if (task) {
            link_turn_task_get_info(task, record);
        } else {
            zep_turn_task_t copy;
            memset(&copy, 0, sizeof copy);
            copy.sid = t.sid;
            memcpy(copy.uid, t.uid, sizeof copy.uid);
            copy.flag = t.flag;
            copy.relay = t.relay;
            link_turn_task_get_info(&copy, record);
        }
    }
    // Pinned while the answer is made: no close frees the record meanwhile.
    zep_link_t *pinned = link_pin(turn->core, t.sid);
    bool ours = pinned && pinned == link;
    // A link that went meanwhile (with the loss of its relay connection) is
    // answered for all the same, so that its client hears of it now, from
    // a stand-in record with the task's sid.
    zep_link_t gone{};
    if (!ours && rt == 0) rt = ZEP_ERR_DEV_CONNECT_TURNSVR;
    gone.sid = t.sid;
    zep_link_t *answer = ours ? link : &gone;
    zep_st(answer->ecode, rt);
    send_d2s(turn, answer, t, record);
    // A failed task lets go of its relay connection with the link, so that
    // the sid can be relayed again.
    if (ours && rt != 0) end_unopened(turn, t.sid, link);
    link_unpin(turn->core, pinned);
    task_del_sid(turn, t.sid);
    if (ours && rt == 0) wait_for_open(turn, t.sid, link);
    return rt;
}

struct TaskStart {
    zep_turn_t *turn;
    uint32_t sid;
};

void *dotask_routine(void *arg) {
    pthread_detach(pthread_self());
    TaskStart start = *static_cast<TaskStart *>(arg);
    free(arg);
    TaskView view;
    bool found = false;
    {
        TurnLock lock(start.turn);
        if (zep_turn_task_t *task = task_of(start.turn, start.sid)) {
            view.sid = task->sid;
            view.link = task->link;
            view.conn_s2 = task->conn_s2;
            view.key_s2 = task->key_s2;
            view.flag = task->flag;
            view.relay = task->relay;
            memcpy(view.uid, task->uid, sizeof view.uid);
            found = true;
        }
    }
    if (found) (void)link_turn_device_connect(start.turn, view);
    __atomic_sub_fetch(&start.turn->live_tasks, 1u, __ATOMIC_SEQ_CST);
    return nullptr;
}

// Arrival order of two device tasks (seq wraps).
bool arrived_before(const zep_turn_task_t *a, const zep_turn_task_t *b) {
    return static_cast<int32_t>(a->seq - b->seq) < 0;
}

// Under the lock: of the tasks that wait for a thread, the one that came
// first (newest false) or last.
zep_turn_task_t *waiting_task(zep_turn_t *turn, bool newest) {
    zep_turn_task_t *pick = nullptr;
    int32_t cursor = 0;
    while (auto *task = static_cast<zep_turn_task_t *>(zep_map_next(turn->map, &cursor)))
        if (task->cmd == ZEP_LINK_CMD_TURN_S2D && (!pick || arrived_before(task, pick) != newest)) pick = task;
    return pick;
}

// Under the lock. Takes a device task that waits for a thread (one of
// waiting_task's): marking it taken keeps it from a second thread.
// False when no thread could be had: the task is gone, and its link
// (*dropped) is the caller's to end.
bool dotask(zep_turn_t *turn, zep_turn_task_t *task, zep_turn_waiting_t *dropped) {
    task->cmd = ZEP_LINK_CMD_TURN_D2S;
    auto *start = static_cast<TaskStart *>(malloc(sizeof(TaskStart)));
    if (!start) {
        ZLOG_ERROR("malloc");
        *dropped = zep_turn_waiting_t{task->sid, task->link, 0};
        zep_map_remove(turn->map, task->sid);
        return false;
    }
    start->turn = turn;
    start->sid = task->sid;
    __atomic_add_fetch(&turn->live_tasks, 1u, __ATOMIC_SEQ_CST);
    pthread_t tid;
    if (zep_thread_start(&tid, dotask_routine, start, ZEP_THREAD_STACK_DEFAULT, "dotask pthread_create:%d(%s)",
                         ZEP_LOG_ERROR) != 0) {
        __atomic_sub_fetch(&turn->live_tasks, 1u, __ATOMIC_SEQ_CST);
        free(start);
        *dropped = zep_turn_waiting_t{task->sid, task->link, 0};
        zep_map_remove(turn->map, task->sid);
        return false;
    }
    return true;
}

// On at most ZEP_TURN_THREADS_MAX threads at once, the newest task first:
// its client is the one still waiting. One that waited for a thread as
// long as a client waits for its relay is dropped with its link.
void *link_turn_routine(void *arg) {
    auto *turn = static_cast<zep_turn_t *>(arg);
    for (uint32_t walk = 1; zep_ld(turn->running); ++walk) {
        zep_turn_waiting_t dropped[ZEP_TURN_TASKS_MAX + 1];
        uint32_t n_dropped = 0, now = zep_timer_now();
        {
            TurnLock lock(turn);
            int32_t cursor = 0;
            while (auto *task = static_cast<zep_turn_task_t *>(zep_map_next(turn->map, &cursor))) {
                task->turn = turn;
                if (task->cmd != ZEP_LINK_CMD_TURN_S2D || now - task->since_s < k_request_wait_s ||
                    n_dropped == ZEP_TURN_TASKS_MAX)
                    continue;
                ZLOG_ERROR("sid:%d relay task waited %us for a thread, dropped", static_cast<int32_t>(task->sid),
                           now - task->since_s);
                dropped[n_dropped++] = zep_turn_waiting_t{task->sid, task->link, 0};
                zep_map_remove(turn->map, task->sid);
            }
            while (__atomic_load_n(&turn->live_tasks, __ATOMIC_SEQ_CST) < ZEP_TURN_THREADS_MAX) {
                zep_turn_task_t *task = waiting_task(turn, true);
                if (!task) break;
                // No thread to be had: that task's link goes, the next walk
                // tries the others.
                if (!dotask(turn, task, &dropped[n_dropped])) {
                    ++n_dropped;
                    break;
                }
            }
        }
        for (uint32_t i = 0; i < n_dropped; ++i) end_unopened(turn, dropped[i].sid, dropped[i].link);
        if (walk % k_waiting_walks == 0) sweep_waiting(turn);
        zep_msleep(10);
    }
    return nullptr;
}

// The relay's part of the receive path (the rows that name the relay as
// their owner): relay records with status 0 go to the task table.
int32_t turn_on_msg(void *ctx, const zep_link_rmsg_t *m, zep_larq_conn_t *conn) {
    // A refused relay step goes no further than the channel state.
    if (m->hdr.ecode != 0) return -1;
    return link_turn_proc(static_cast<zep_turn_t *>(ctx), m->link, conn, &m->hdr);
}

void send_login(zep_turn_t *turn, zep_link_t *link, const char uid[32], uint32_t peertype) {
    (void)turn;
    if (peertype == 0) {
        uint8_t req[k_login_req_len] = {0};
        memcpy(req, uid, 31);
        (void)link_send(link, ZEP_LINK_CMD_DEVICE_LOGINTURN_REQ, zep_timer_now(), req, sizeof req, 1);
    } else if (peertype == 1) {
        (void)link_send(link, ZEP_LINK_CMD_CLIENT_LOGINTURN_REQ, zep_timer_now(), nullptr, 0, 1);
    }
}

} // namespace

void link_turn_task_get_info(const zep_turn_task_t *task, uint8_t record[ZEP_TURN_RECORD_SIZE]) {
    memset(record, 0, ZEP_TURN_RECORD_SIZE);
    if (!task) return;
    link_put_u32le(record, task->sid);
    memcpy(record + 4, task->uid, 31);
    link_put_u32le(record + 36, task->flag);
    uint32_t ip = 0;
    memcpy(&ip, task->relay.addr, sizeof ip);
    link_put_u32le(record + 40, ip);
    link_put_u32le(record + 60, task->relay.udp_port);
}

void link_turn_task_set_info(zep_turn_task_t *task, const zep_link_hdr_t *msg) {
    if (!task || !msg) return;
    const uint8_t *rec = link_msg_bytes(msg, ZEP_LINK_HDR_SIZE, ZEP_TURN_RECORD_SIZE - 2);
    if (!rec) return; // the dispatch admits only whole records
    char uid[32];
    memcpy(uid, rec + 4, 31);
    uid[31] = 0;
    copy_uid(task->uid, uid);
    task->flag = link_get_u32le(rec + 36);
    task->relay.family = ZEP_AF_INET;
    uint32_t ip = link_get_u32le(rec + 40);
    memcpy(task->relay.addr, &ip, sizeof ip);
    uint32_t port = static_cast<uint32_t>(rec[60]) | (static_cast<uint32_t>(rec[61]) << 8);
    task->relay.udp_port = port;
    task->relay.tcp_port = port;
    task->sid = msg->sid;
}

zep_turn_t *link_turn_init(zep_link_core_t *core) {
    auto *turn = static_cast<zep_turn_t *>(calloc(1, sizeof(zep_turn_t)));
    if (!turn) {
        ZLOG_ERROR("malloc");
        return nullptr;
    }
    turn->core = core;
    turn->open_wait_s = ZEP_TURN_OPEN_WAIT_S;
    pthread_mutex_init(&turn->lock, nullptr);
    turn->map = zep_map_create("Turn", "taskid", turn->tasks, ZEP_TURN_MAX, sizeof(zep_turn_task_t));
    if (!turn->map) {
        pthread_mutex_destroy(&turn->lock);
        free(turn);
        return nullptr;
    }
    zep_st(turn->running, uint8_t{1});
    if (zep_thread_start(&turn->thread, link_turn_routine, turn, ZEP_THREAD_STACK_DEFAULT,
                         "link_turn_init pthread_create:%d(%s)", ZEP_LOG_ERROR) != 0) {
        zep_map_destroy(&turn->map);
        pthread_mutex_destroy(&turn->lock);
        free(turn);
        return nullptr;
    }
    const zep_link_module_t mod = {turn_on_msg, nullptr, turn};
    link_cmds_register(core, ZEP_LINK_OWNER_RELAY, &mod);
    return turn;
}

void link_turn_deinit(zep_turn_t **pturn) {
    if (!pturn || !*pturn) return;
    zep_turn_t *turn = *pturn;
    const zep_link_module_t none = {nullptr, nullptr, nullptr};
    link_cmds_register(turn->core, ZEP_LINK_OWNER_RELAY, &none);
    zep_st(turn->running, uint8_t{0});
    pthread_join(turn->thread, nullptr);
    // Task threads keep bounded waits, which the cleared flag shortens.
    while (__atomic_load_n(&turn->live_tasks, __ATOMIC_SEQ_CST) != 0) zep_msleep(1);
    zep_map_destroy(&turn->map);
    pthread_mutex_destroy(&turn->lock);
    free(turn);
    *pturn = nullptr;
    ZLOG_INFO("link_turn_deinit");
}

namespace {

// Under the lock. A new device task beyond the tasks in hand: the oldest
// one that waits for a thread gives way (into *out, its link to be ended),
// so that the latest announcement, which a client is waiting for now, is
// served. Whoever floods the device holds no more than the share.
bool make_room_locked(zep_turn_t *turn, uint32_t sid, zep_turn_waiting_t *out) {
    if (task_of(turn, sid) || zep_map_count(turn->map) < ZEP_TURN_TASKS_MAX) return true;
    zep_turn_task_t *oldest = waiting_task(turn, false);
    if (!oldest) return false;
    ZLOG_ERROR("sid:%d relay task dropped for sid:%d, tasks:%d", static_cast<int32_t>(oldest->sid),
               static_cast<int32_t>(sid), zep_map_count(turn->map));
    *out = zep_turn_waiting_t{oldest->sid, oldest->link, 0};
    zep_map_remove(turn->map, oldest->sid);
    return true;
}

int32_t proc_locked(zep_turn_t *turn, zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *msg,
                    zep_turn_waiting_t *out) {
    int32_t sid = static_cast<int32_t>(msg->sid);
    if (msg->cmd == ZEP_LINK_CMD_TURN_S2D && (!link || link->passive != 1)) {
        // The server link, or an application's: not a relay's to take over.
        ZLOG_ERROR("sid:%d not a peer's link, cmd:%s dropped", sid, link_cmd_name(msg->cmd));
        return -1;
    }
    if (msg->cmd == ZEP_LINK_CMD_TURN_S2D &&
        (!make_room_locked(turn, msg->sid, out) || !zep_map_put(turn->map, msg->sid, nullptr))) {
        ZLOG_ERROR("sid:%d insert task failed, task:%u cmd:%s", sid, msg->sid, link_cmd_name(msg->cmd));
        return -1;
    }
    zep_turn_task_t *task = task_of(turn, msg->sid);
    if (!task) {
        ZLOG_ERROR("sid:%d can't find task cmd:%s", sid, link_cmd_name(msg->cmd));
        return -1;
    }
    switch (msg->cmd) {
    case ZEP_LINK_CMD_TURN_S2D:
        if (task->cmd == ZEP_LINK_CMD_TURN_D2S) {
            ZLOG_ERROR("sid:%d task in progress, cmd:%s dropped", sid, link_cmd_name(msg->cmd));
            return -1;
        }
        link_turn_task_set_info(task, msg);
        task->conn_s2 = conn;
        task->key_s2 = link_arq_key_of(turn->core->larq, conn);
        if (task->cmd != ZEP_LINK_CMD_TURN_S2D) { // a repeat keeps its place
            task->seq = turn->seq++;
            task->since_s = zep_timer_now();
        }
        break;
    case ZEP_LINK_CMD_TURN_S2A:
        link_turn_task_set_info(task, msg);
        task->s2a = 1;
        task->conn_s2 = conn;
        break;
    case ZEP_LINK_CMD_DEVICE_LOGINTURN_RES:
    case ZEP_LINK_CMD_CLIENT_LOGINTURN_RES:
        task->login = 1;
        task->conn_login = conn;
        break;
    default: return -1;
    }
    task->link = link;
    task->sid = msg->sid;
    task->cmd = msg->cmd;
    task->ecode = msg->ecode;
    return 0;
}

} // namespace

int32_t link_turn_proc(zep_turn_t *turn, zep_link_t *link, zep_larq_conn_t *conn, const zep_link_hdr_t *msg) {
    if (!turn || !msg) return -1;
    ZLOG_INFO("link_turn_proc, cmd:%d(%s)", static_cast<int32_t>(msg->cmd), link_cmd_name(msg->cmd));
    zep_turn_waiting_t out{};
    int32_t rt;
    {
        TurnLock lock(turn);
        rt = proc_locked(turn, link, conn, msg, &out);
    }
    // Outside the lock: an end waits for other threads' work on the link.
    if (out.link) end_unopened(turn, out.sid, out.link);
    return rt;
}

zep_turn_task_t *link_turn_task_get(zep_turn_t *turn, zep_link_t *link, const char *uid) {
    if (!turn || !link) return nullptr;
    TurnLock lock(turn);
    return task_get_locked(turn, link, uid);
}

void link_turn_task_del(zep_turn_t *turn, zep_link_t *link) {
    if (!turn || !link) return;
    task_del_sid(turn, zep_ld(link->sid));
}

int32_t link_turn_request(zep_turn_t *turn, zep_link_t *link, const char *uid, uint32_t *mode, int32_t timeout_s) {
    if (!turn || !link || !uid) return -1;
    uint64_t t0 = zep_mtimer_now();
    uint32_t sid = zep_ld(link->sid);
    uint8_t req[k_req2_len] = {0};
    uint32_t cmd = 0, len = 0;
    {
        TurnLock lock(turn);
        zep_turn_task_t *task = task_get_locked(turn, link, uid);
        if (!task) return -1;
        bool ask = zep_ld(link->chan_state) == ZEP_CHAN_UP || link->relay_addr.tcp_port != 0;
        if (ask && !task->sent) {
            memcpy(req, task->uid, 31);
            link_put_u32le(req + 32, 1);
            link_put_u32le(req + 36, 1);
            if (task->relay.udp_port != 0) {
                uint32_t ip = 0;
                memcpy(&ip, task->relay.addr, sizeof ip);
                link_put_u32le(req + 40, ip);
                link_put_u32le(req + 60, task->relay.udp_port);
                cmd = ZEP_LINK_CMD_TURN_REQ2;
                len = k_req2_len;
            } else {
                cmd = ZEP_LINK_CMD_TURN_REQ;
                len = k_req_len;
            }
            task->sent = 1; // whatever the send gives: a request goes once
        }
    }
    if (cmd) (void)link_send(link, cmd, zep_timer_now(), req, static_cast<int32_t>(len), 1);

    if (!wait_task_flag(turn, sid, &zep_turn_task_t::s2a, timeout_s)) {
        ZLOG_ERROR("timeout:%d time:%llu", timeout_s, static_cast<unsigned long long>(zep_mtimer_now() - t0));
        task_del_sid(turn, sid);
        return ZEP_ERR_TURN_REQ_TIMEOUT;
    }
    uint32_t flag = 0;
    zep_addr_t relay{};
    {
        TurnLock lock(turn);
        zep_turn_task_t *task = task_of(turn, sid);
        if (task) {
            flag = task->flag;
            relay = task->relay;
        }
    }
    if (flag == 1) {
        if (mode) *mode = 1;
        link->relay_addr = relay;
        return 0;
    }
    task_del_sid(turn, sid);
    return ZEP_ERR_DEV_OFFLINE;
}

int32_t link_turn_login(zep_turn_t *turn, zep_link_t *link, uint32_t peertype, int32_t timeout_s) {
    if (!turn || !link) return -1;
    uint32_t sid = zep_ld(link->sid);
    char uid[32];
    {
        TurnLock lock(turn);
        zep_turn_task_t *task = task_of(turn, sid);
        if (!task) {
            ZLOG_ERROR("sid:%d no task peertype:%u", static_cast<int32_t>(sid), peertype);
            return -1;
        }
        task->login = 0;
        memcpy(uid, task->uid, sizeof uid);
    }
    send_login(turn, link, uid, peertype);
    int32_t rt = 0;
    if (!wait_task_flag(turn, sid, &zep_turn_task_t::login, timeout_s, peertype == 0 ? link : nullptr)) {
        ZLOG_ERROR("sid:%d timeout:%d", static_cast<int32_t>(sid), timeout_s);
        rt = ZEP_ERR_CLIENT_LOGIN_TURN_TIMEOUT;
    }
    if (peertype == 1) task_del_sid(turn, sid);
    return rt;
}
