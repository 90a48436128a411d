// A refused stream as an independent QUIC stack sees it.
#include <gtest/gtest.h>

#include "child_process.h"
#include "iroh_test_support.h"
#include "tazu_rpc_iroh/server.h"

namespace tazu_rpc_iroh {
namespace {

using namespace testing;

// The value comes from a macro, and the test below runs it as the program for its child process.
const std::string kPeer = QUIC_GO_PEER;

TEST(GoPeer, RefusedStreamIsResetAndStoppedWithCodeZeroAndTheConnectionLives) {
  auto endpoint = BindLoopback();
  quic::testing::ChildProcess go({kPeer, "dial", "-addr",
                                  endpoint->addr().direct_addresses.at(0).ToString(), "-id",
                                  endpoint->id().ToHex(), "-script", "codes"});
  ASSERT_TRUE(go.started()) << kPeer;
  auto connection = AcceptOne(*endpoint);
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  EXPECT_EQ(go.ReadUntil("connected"), "connected " + endpoint->id().ToHex());

  IrohServerOptions options;
  // One place, which the test takes itself before accepting the peer's stream, so admit_stream has
  // none left and returns no value.
  options.max_streams_per_connection = 1;
  IrohServer server = IrohServer::with_options(nullptr, options);
  auto connection_streams = server.admission().ConnectionStreams();
  // Another stream of the connection holds its place, in a call.
  auto spent = connection_streams->TryJoin(tazu_rpc::admission::Phase::kInCall, {});
  ASSERT_TRUE(spent.has_value());

  auto stream = Accept(*connection);
  ASSERT_TRUE(stream.has_value());
  tazu_rpc::runtime::CancellationToken connection_token;
  EXPECT_FALSE(server
                   .admit_stream(std::move(stream->send), std::move(stream->recv), *connection_streams,
                                 ConnectionIdentity{}, connection_token, connection_token.child())
                   .has_value());
  // Both halves must report the refusal: the peer's read ends in a reset and its write in a stop,
  // each with code 0.
  EXPECT_EQ(go.ReadUntil("read"), "read reset code=0");
  EXPECT_EQ(go.ReadUntil("write"), "write stopped code=0");
  EXPECT_FALSE(connection->close_reason().has_value());
  // The place in `spent` is still held here, so this count leaves out places joined straight from
  // ConnectionStreams, and the refused stream left nothing behind.
  EXPECT_EQ(server.admission().active_streams(), 0u);
  // Closing only now lets the check above show that the refusal itself did not end the connection.
  connection->close(0, "");
  EXPECT_EQ(go.ReadUntil("closed"), "closed app code=0 reason=");
}

}  // namespace
}  // namespace tazu_rpc_iroh
