// A recording stand-in for the ARQ library: defines every arq_* call the
// adapter makes, records each call with its arguments and the time it was
// made, and answers with scripted results. Linked into the adapter's unit
// tests in place of the real library, so attempt counts and pauses can be
// checked without any network or real time-out.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "arq.h"

namespace arq_rec {

struct Call {
    std::string fn;       // "arq_add_conn_v3", "arq_send", ...
    arq_t *arq = nullptr; // instance argument (NULL for the instance-less calls)
    uint32_t key = 0;
    zep_arq_addr_t addr{}; // add_conn forms
    uint16_t port = 0;     // add_conn forms; arq_create's port
    uint32_t proto = 0;
    uint32_t timeout = 0; // arq_add_conn_v3's time-out
    const void *reserved = nullptr;
    bool has_reserved = false; // arq_add_conn_v3 only
    const void *data = nullptr;
    uint32_t len = 0;
    uint32_t flags = 0; // arq_send's last argument
    uint32_t value = 0; // arq_set_recvbuf_size size, arq_set_conn_timeout ms, arq_create mode
    uint64_t at_ms = 0; // zep_mtimer_now() when the call was made
};

// Decides the result of an add_conn call (both forms); default 0.
using AddConnScript = std::function<int32_t(const Call &)>;
// Decides the result of a send (both forms); default the length.
using SendScript = std::function<int32_t(const Call &)>;

void reset();              // forget calls, scripts and captured callbacks
std::vector<Call> calls(); // every call so far, in order
std::vector<Call> calls_of(const std::string &fn);
size_t count(const std::string &fn);

void script_add_conn(AddConnScript s);
void script_send(SendScript s);
void fail_create(bool fail); // arq_create returns NULL
void sockfd_result(int32_t fd);
void del_conn_result(int32_t r); // what arq_del_conn answers; default 0

// What the last arq_create was given.
arq_t *instance(); // the handle it returned
arq_recv_cb_t recv_cb();
arq_event_cb_t event_cb();
void *create_user();

} // namespace arq_rec
