// A library context built by hand (no transport, no modules) with a link
// table, and a capturing process log.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "zep/link/zep_core.h"
#include "zep/util/zep_log.h"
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

// Installs itself as the process log for its lifetime and keeps every line.
class log_capture {
  public:
    log_capture() {
        log_ = {};
        log_.level = ZEP_LOG_ALL;
        log_.debug = &log_capture::on_debug;
        log_.info = &log_capture::on_info;
        log_.warn = &log_capture::on_warn;
        log_.error = &log_capture::on_error;
        log_.fatal = &log_capture::on_fatal;
        self() = this;
        __atomic_store_n(&g_zep_log, &log_, __ATOMIC_RELEASE);
    }
    ~log_capture() {
        __atomic_store_n(&g_zep_log, static_cast<zep_log_t *>(nullptr), __ATOMIC_RELEASE);
        self() = nullptr;
    }
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

    // "LEVEL message" lines.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(mu_);
        return lines_;
    }
    bool has(const std::string &level, const std::string &msg) {
        for (const auto &l : lines())
            if (l == level + " " + msg) return true;
        return false;
    }
    size_t count_prefix(const std::string &prefix) {
        size_t n = 0;
        for (const auto &l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0) n++;
        return n;
    }

  private:
    static log_capture *&self() {
        static log_capture *p = nullptr;
        return p;
    }
    static void add(const char *level, const char *fmt, va_list ap) {
        char buf[1024];
        vsnprintf(buf, sizeof buf, fmt, ap);
        log_capture *c = self();
        if (!c) return;
        std::lock_guard<std::mutex> g(c->mu_);
        c->lines_.push_back(std::string(level) + " " + buf);
    }
#define LINKMODS_LOG_FN(name, level)                      \
    static void name(zep_log_t *, const char *fmt, ...) { \
        va_list ap;                                       \
        va_start(ap, fmt);                                \
        add(level, fmt, ap);                              \
        va_end(ap);                                       \
    }
    LINKMODS_LOG_FN(on_debug, "DEBUG")
    LINKMODS_LOG_FN(on_info, "INFO")
    LINKMODS_LOG_FN(on_warn, "WARN")
    LINKMODS_LOG_FN(on_error, "ERROR")
    LINKMODS_LOG_FN(on_fatal, "FATAL")
#undef LINKMODS_LOG_FN

    zep_log_t log_;
    std::mutex mu_;
    std::vector<std::string> lines_;
};
