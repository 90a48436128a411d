// The sharing out of the descriptor limit between the listeners and the
// sessions, on the numbers the transports take at 256, 1,024 and 4,096
// descriptors and at the extremes.
#include <gtest/gtest.h>

#include <cstdint>

#include "corvane_server/hosting/descriptor_budget.h"

namespace corvane_server::hosting {
namespace {

// Runs a table of descriptor demands through share_descriptors and compares each resulting budget
// with figures worked out by hand. The expected numbers follow one chain: the limit less the
// reserve and the transports gives the session descriptors, those give the session count, and the
// count gives the unidentified share and the two per-caller quotas. After the exact comparisons,
// the same loop checks relations that must hold between the fields whatever the row, so a new row
// is tested against the rules as well as its own figures.
TEST(DescriptorBudget, SessionsGetWhatTheTransportsLeaveAndUnidentifiedCallersAShareOfIt) {
  struct Case {
    const char* name;
    // Rows name only the fields they care about; the rest keep the struct's defaults, so changing
    // a default there can shift the figures expected here. Designated initializers must also
    // follow the declaration order of the fields.
    DescriptorDemand demand;
    SessionBudget expected;
  };
  // With HTTP alone the sum is short: 1024 - 32 - 512 = 480 descriptors, which at three a session
  // make 160 sessions.
  const Case cases[] = {
      // 256 - 32 reserved - 128 HTTP - 8 refusals - 16 x 3 TCP - 16 drains
      // - 4 waiting for their address's share - 8 QUIC = 12 descriptors.
      {"256, every transport",
       {.descriptor_limit = 256,
        .http_connections = 128,
        .http_refusals = 8,
        .tcp_connections = 16,
        .tcp_descriptors_per_connection = 3,
        .tcp_drains = 16,
        .tcp_address_line = 4,
        .peer_to_peer = true,
        .max_sessions = 1024,
        .max_sessions_per_principal = 32},
       {.session_descriptors = 12,
        .max_sessions = 4,
        .max_sessions_per_principal = 1,
        .max_unidentified_sessions = 2,
        .max_sessions_per_unidentified_caller = 1}},
      {"256, HTTP and QUIC",
       {.descriptor_limit = 256,
        .http_connections = 128,
        .peer_to_peer = true,
        .max_sessions = 1024,
        .max_sessions_per_principal = 32},
       {.session_descriptors = 88,
        .max_sessions = 29,
        .max_sessions_per_principal = 7,
        .max_unidentified_sessions = 14,
        .max_sessions_per_unidentified_caller = 3}},
      {"1024, HTTP alone",
       {.descriptor_limit = 1024, .http_connections = 512, .max_sessions = 1024, .max_sessions_per_principal = 32},
       {.session_descriptors = 480,
        .max_sessions = 160,
        .max_sessions_per_principal = 32,
        .max_unidentified_sessions = 80,
        .max_sessions_per_unidentified_caller = 20}},
      {"4096, HTTP alone: below the default quota",
       {.descriptor_limit = 4096, .http_connections = 2048, .max_sessions = 1024, .max_sessions_per_principal = 32},
       {.session_descriptors = 2016,
        .max_sessions = 672,
        .max_sessions_per_principal = 32,
        .max_unidentified_sessions = 336,
        .max_sessions_per_unidentified_caller = 32}},
      {"room to spare: the configured quotas stand",
       {.descriptor_limit = 1 << 20,
        .http_connections = 4096,
        .tcp_connections = 1024,
        .tcp_descriptors_per_connection = 3,
        .peer_to_peer = true,
        .max_sessions = 100,
        .max_sessions_per_principal = 10},
       {.session_descriptors = (1 << 20) - 32 - 4096 - 3072 - 8,
        .max_sessions = 100,
        .max_sessions_per_principal = 10,
        .max_unidentified_sessions = 50,
        .max_sessions_per_unidentified_caller = 10}},
      {"a quota already within the room stands",
       {.descriptor_limit = 256,
        .http_connections = 128,
        .peer_to_peer = true,
        .max_sessions = 1024,
        .max_sessions_per_principal = 4},
       {.session_descriptors = 88,
        .max_sessions = 29,
        .max_sessions_per_principal = 4,
        .max_unidentified_sessions = 14,
        .max_sessions_per_unidentified_caller = 3}},
      {"no identity configured: every caller is unidentified",
       {.descriptor_limit = 1024,
        .http_connections = 512,
        .max_sessions = 1024,
        .max_sessions_per_principal = 32,
        .identities_configured = false},
       {.session_descriptors = 480,
        .max_sessions = 160,
        .max_sessions_per_principal = 32,
        .max_unidentified_sessions = 160,
        .max_sessions_per_unidentified_caller = 32}},
      {"transports take everything: one session still",
       {.descriptor_limit = 64,
        .http_connections = 32,
        .tcp_connections = 8,
        .tcp_descriptors_per_connection = 3,
        .max_sessions = 1024,
        .max_sessions_per_principal = 32},
       {.session_descriptors = 0,
        .max_sessions = 1,
        .max_sessions_per_principal = 1,
        .max_unidentified_sessions = 1,
        .max_sessions_per_unidentified_caller = 1}},
      {"bounds past any sum saturate",
       {.descriptor_limit = UINT64_MAX,
        .http_connections = UINT64_MAX,
        .tcp_connections = UINT64_MAX,
        .tcp_descriptors_per_connection = 3,
        .max_sessions = 1024,
        .max_sessions_per_principal = 32},
       {.session_descriptors = 0,
        .max_sessions = 1,
        .max_sessions_per_principal = 1,
        .max_unidentified_sessions = 1,
        .max_sessions_per_unidentified_caller = 1}},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below. The checks are EXPECTs, so one bad row does not hide the
    // rows after it.
    SCOPED_TRACE(c.name);
    const SessionBudget budget = share_descriptors(c.demand);
    // Demand above the limit must give zero, not a wrapped unsigned difference: at 64 the claims
    // are 32 + 32 + 8 x 3 = 88.
    EXPECT_EQ(budget.session_descriptors, c.expected.session_descriptors);
    // Division rounds down, so 88 descriptors give 29 sessions and one is left over; zero
    // descriptors still give one session.
    EXPECT_EQ(budget.max_sessions, c.expected.max_sessions);
    // Expected as half of what the unidentified share leaves, unless the configured quota is
    // lower: 29 - 14 = 15 gives 7, while a configured 4 stands.
    EXPECT_EQ(budget.max_sessions_per_principal, c.expected.max_sessions_per_principal);
    // Half the sessions, rounded down but at least one; all 160 when no identity is configured.
    EXPECT_EQ(budget.max_unidentified_sessions, c.expected.max_unidentified_sessions);
    // A quarter of the unidentified share, at least one and at most the configured quota: 14 gives
    // 3, 2 gives 1, and 336 would give 84 but stops at 32.
    EXPECT_EQ(budget.max_sessions_per_unidentified_caller, c.expected.max_sessions_per_unidentified_caller);
    // Whatever the numbers: the sessions fit their share (or are the one
    // session a serving process keeps), and configured principals keep room.
    EXPECT_TRUE(budget.max_sessions * kDescriptorsPerSession <= budget.session_descriptors ||
                budget.max_sessions == 1);
    // Spare descriptors never raise a quota: the roomiest row could hold over 300,000 sessions and
    // still expects 100.
    EXPECT_LE(budget.max_sessions, c.demand.max_sessions);
    if (c.demand.identities_configured && budget.max_sessions > 1) {
      // A lone session is exempt because both figures are then 1.
      EXPECT_LT(budget.max_unidentified_sessions, budget.max_sessions);
    }
    // A lowered quota leaves no principal able to take all that the
    // unidentified callers' share leaves to the configured ones.
    if (c.demand.identities_configured && budget.max_sessions < c.demand.max_sessions &&
        budget.max_sessions > 2) {
      // With 29 sessions this is 7 < 29 - 14. Two sessions are exempt: one is the unidentified
      // share, one remains, and a quota of at least 1 cannot be below it.
      EXPECT_LT(budget.max_sessions_per_principal, budget.max_sessions - budget.max_unidentified_sessions);
    }
  }
}

}  // namespace
}  // namespace corvane_server::hosting
