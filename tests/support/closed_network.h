// For a test program whose tests would reach past loopback, looking up
// names under .invalid through the machine's resolver or sending the
// library's LAN datagrams: on a machine with a way out, it enters a closed
// network of its own (test_net.h) before its tests start; where none can be
// made it skips them all ("skipped: ..." and exit status 77, which the suite
// counts as a skip). Including this header is enough.
#pragma once

#include <errno.h>

#include <gtest/gtest.h>

#include "tests/support/test_net.h"

namespace zep_test {

class ClosedNetwork : public ::testing::Environment {
  public:
    void SetUp() override { keep_lan_on_machine_or_skip(program_invocation_short_name); }
};

inline ::testing::Environment *const g_closed_network = ::testing::AddGlobalTestEnvironment(new ClosedNetwork);

} // namespace zep_test
