// Shared pieces of the link-core unit tests: a library context built by hand
// over the in-memory adapter, a recorder of the application callbacks, and a
// builder of wire messages. (The log: tests/support/log_capture.h.)
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/fake_arq.h"
#include "tests/support/log_capture.h"
#include "zep/link/zep_core.h"
#include "zep/link/zep_link_hdr.h"

namespace lc {

struct Event {
    std::string kind; // "connected", "closed", "event", "data", "report"
    void *user = nullptr;
    zep_link_t *link = nullptr;
    int32_t code = 0; // the length for "data"
    std::string text;
    zep_link_conninfo_t info{};
    const void *data = nullptr;
    std::vector<uint8_t> bytes;
};

// The application's callbacks, recording every call. One at a time.
class Recorder {
  public:
    Recorder();
    ~Recorder();
    zep_link_cbs_t cbs() const;
    std::vector<Event> events() const;
    std::vector<Event> of(const std::string &kind) const;
    void clear();
    // Waits up to ms for n events of kind.
    bool wait_for(const std::string &kind, size_t n, int ms) const;
    void push(Event e);

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<Event> ev_;
};

// A library context over the in-memory adapter, with the link table made
// as the start makes it. Modules are absent unless a test adds them.
struct TestCore {
    explicit TestCore(uint32_t role, const zep_link_cbs_t *cbs = nullptr);
    ~TestCore();
    zep_link_core_t *core = nullptr;
};

// A wire message: a 32-byte header (field by field) and then the payload.
std::vector<uint8_t> msg(uint32_t cmd, uint32_t sid, const std::vector<uint8_t> &payload = {}, uint32_t key = 7,
                         int32_t ecode = 0, int64_t len_field = -1 /* -1: payload size */);
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> words);

// Decodes a recorded message's header.
zep_link_hdr_t hdr_of(const fake_arq::Sent &s);

// A link bound to a live in-memory connection whose key is the sid.
zep_link_t *bound_link(zep_link_core_t *core, uint32_t sid, zep_larq_conn_t **conn_out = nullptr);

} // namespace lc
