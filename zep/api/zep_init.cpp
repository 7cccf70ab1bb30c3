// Building and tearing down the library context. Only the context itself and
// the transport adapter are required; every other module that fails to start
// is simply absent and its users test the pointer.
#include "zep/api/zep_init.h"

#include <stdlib.h>
#include <string.h>

#include "zep/connect/zep_link_client.h"
#include "zep/connect/zep_link_dev.h"
#include "zep/connect/zep_link_turn.h"
#include "zep/discovery/zep_search.h"
#include "zep/link/zep_link_arq.h"
#include "zep/link/zep_link_bwstat.h"
#include "zep/link/zep_link_pingpong.h"
#include "zep/link/zep_link_recv.h"
#include "zep/util/zep_log.h"
#include "zep/util/zep_map.h"

zep_link_core_t *g_zep_handle = nullptr;
int32_t g_zep_log_level = 0;
char g_zep_log_dir[128] = {0};
uint8_t g_zep_hdr_size_queried = 0;

zep_link_core_t *zep_init(const zep_addr_t *local, const zep_peer_info_t *info, const zep_link_cbs_t *cbs,
                          uint8_t wakeup, uint32_t alive, const char *wk_ip, uint32_t wk_port, uint32_t wk_pconv,
                          const char *dev_id) {
    auto *core = static_cast<zep_link_core_t *>(calloc(1, sizeof(zep_link_core_t)));
    if (!core) return nullptr;
    pthread_mutex_init(&core->peer_info_lock, nullptr); // the broadcast thread takes it from its start

    zep_larq_cbs_t up = {link_on_recv, link_on_accept, link_on_conn_event};
    core->larq = link_arq_create(info->role, local, &up, core, static_cast<int32_t>(alive));
    if (!core->larq) {
        pthread_mutex_destroy(&core->peer_info_lock);
        free(core);
        return nullptr;
    }
    core->local_addr = *local;
    core->role = info->role;
    core->peer_info = *info;
    core->cbs = *cbs;

    core->pingpong = link_pingpong_init(core);
    ZLOG_INFO("[--without-udx] 此版本不支持UDX, not support udx");
    core->turn = link_turn_init(core);
    core->bwstat = link_bandwidth_stat_init(link_on_bandwidth, core);
    memset(&core->turnsvr, 0, sizeof core->turnsvr);

    if (info->role == ZEP_ROLE_DEVICE)
        core->dev =
            link_dev_init(core, core->pingpong, &core->peer_info, wakeup, alive, wk_ip, wk_port, wk_pconv, dev_id);
    else if (info->role == ZEP_ROLE_CLIENT)
        core->client = link_client_init(core, nullptr, core->turn, core->pingpong);
    core->search = link_search_init(core, &core->peer_info);

    core->links = zep_map_create("Link", "sid", core->link_items, ZEP_LINK_MAX, sizeof(zep_link_t));
    pthread_mutex_init(&core->links_lock, nullptr);
    core->pingpong_on = 1;
    // The transport calls back from its own threads as soon as the adapter
    // exists; its deliveries reach the link core only from here on.
    link_recv_start(core);
    return core;
}

void zep_deinit(zep_link_core_t **handle) {
    if (!handle || !*handle) return;
    zep_link_core_t *core = *handle;
    // No delivery may reach a module while it is being destroyed: close the
    // gate and wait for the callbacks still running.
    link_recv_stop(core);
    link_bandwidth_stat_deinit(&core->bwstat);
    link_search_deinit(&core->search);
    link_dev_deinit(&core->dev);
    link_client_deinit(&core->client);
    link_turn_deinit(&core->turn);
    link_pingpong_deinit(&core->pingpong);
    link_arq_release(&core->larq);
    zep_map_destroy(&core->links);
    pthread_mutex_destroy(&core->links_lock);
    pthread_mutex_destroy(&core->peer_info_lock);
    free(core);
    *handle = nullptr;
}
