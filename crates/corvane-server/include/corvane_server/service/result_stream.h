// read_result: the producer stream that delivers a registered result, one
// batch per turn.
//
// A ResultStream holds no session and no reader: it names the session and
// the result by id, and every turn looks the session up again for that
// turn's caller, so the stream survives between HTTP requests as plain data
// (its ResultCursor, result_cursor.h). The retry rules of the sequence
// numbers are the session's: a reader result accepts the next sequence, the
// last delivered one (delivered again) or that of a stored read error
// (reported again); a producer result accepts the expected step or the one
// before it.
//
// Failures: the init's parameters are "ValueError", session and result
// failures "AdbcError", the principal's refusal its own error, a collector
// refusal the collector's error. on_cancel closes the result and never
// reports anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_server/service/frame.h"
#include "corvane_server/service/result_cursor.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/stream/state.h"

namespace corvane_server::service {

class ResultStream final : public tazu_rpc::stream::ProducerState {
 public:
  ResultStream(SessionManagerPtr manager, ResultCursor cursor)
      : manager_(std::move(manager)), cursor_(std::move(cursor)) {}

  // One turn: at most one batch, or the stream marked finished.
  tazu_rpc::Result<void> produce(tazu_rpc::stream::OutputCollector& out,
                                 const tazu_rpc::server::CallContext& context) override;
  void on_cancel(const tazu_rpc::server::CallContext& context) override;
  tazu_rpc::Result<std::vector<uint8_t>> encode_state() const override;

  const ResultCursor& cursor() const { return cursor_; }

 private:
  SessionManagerPtr manager_;
  ResultCursor cursor_;
};

// The init handler of read_result {session_id, result_id, sequence}.
tazu_rpc::server::StreamHandler read_result_handler(SessionManagerPtr manager);
// Rebuilds a ResultStream from its cursor ("ProtocolError" "decode result
// cursor: ..." when malformed); nothing else is checked until produce().
tazu_rpc::server::StateDecoder result_cursor_decoder(SessionManagerPtr manager);

}  // namespace corvane_server::service
