// For a test program built on the library's modules rather than on the
// shared library: its LAN search stays on loopback wherever it runs
// (127.0.0.1 as the listening address, the request destination and the
// probe's target), set before its tests start. Including this header is
// enough.
#pragma once

#include <gtest/gtest.h>

#include "zep/discovery/zep_search.h"

namespace zep_test {

class LoopbackLan : public ::testing::Environment {
  public:
    void SetUp() override { link_search_set_net("127.0.0.1", "127.0.0.1", "127.0.0.1"); }
};

inline ::testing::Environment *const g_loopback_lan = ::testing::AddGlobalTestEnvironment(new LoopbackLan);

} // namespace zep_test
