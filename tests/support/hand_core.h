// A library context built by hand (no transport, no modules) with a link
// table. (The log: tests/support/log_capture.h.)
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include "tests/support/log_capture.h"
#include "zep/link/zep_core.h"
#include "zep/util/zep_map.h"

struct test_core {
    zep_link_core_t *core;
    test_core() {
        core = static_cast<zep_link_core_t *>(calloc(1, sizeof(zep_link_core_t)));
        core->links = zep_map_create("Link", "sid", core->link_items, ZEP_LINK_MAX, sizeof(zep_link_t));
        pthread_mutex_init(&core->links_lock, nullptr);
        core->pingpong_on = 1;
    }
    ~test_core() {
        zep_map_destroy(&core->links);
        pthread_mutex_destroy(&core->links_lock);
        free(core);
    }
    test_core(const test_core &) = delete;
    test_core &operator=(const test_core &) = delete;
    // A link record in the table under sid, as an opened link looks.
    zep_link_t *link(uint32_t sid, const char *uid = "") {
        auto *l = static_cast<zep_link_t *>(zep_map_put(core->links, sid, nullptr));
        if (!l) return nullptr;
        l->sid = sid;
        l->core = core;
        snprintf(l->uid, sizeof l->uid, "%s", uid);
        l->connected = 1;
        return l;
    }
};
