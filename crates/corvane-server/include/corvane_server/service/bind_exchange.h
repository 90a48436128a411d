// bind and bind_stream: the exchange streams that upload a statement's
// parameters turn by turn.
//
// Each data turn {batch_ipc, finish false} carries one batch, handed to the
// session's bind upload (spooled by its own worker); the finish turn
// {"", finish true} binds what was uploaded: exactly one batch for `bind`,
// the stream of all batches for `bind_stream`. Every turn answers {ok: true}.
//
// Like a result stream, a BindExchange names its session and upload by id
// and looks the session up for every turn's caller; between HTTP requests it
// travels as its BindCursor (bind_cursor.h). A turn never decodes more than
// min(max_bytes, kMaxTypedIpcBytes) of payload, whatever the cursor says.
//
// A turn that cannot be decoded, or whose push fails, cancels the upload
// before it answers the error; a failed finish has already removed it.
// on_cancel discards the upload and never reports anything.
//
// The connection transports keep the exchange in memory and release it
// without on_cancel when the client ends its input early. An exchange that
// is released before its finish turn and was never serialised (so no token
// can resume it) cancels its upload then, so that its spooler thread and
// staged file do not wait for the session to close.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "corvane_server/service/bind_cursor.h"
#include "corvane_server/service/frame.h"
#include "tazu_rpc/server/method_info.h"
#include "tazu_rpc/stream/state.h"

namespace corvane_server::service {

class BindExchange final : public tazu_rpc::stream::ExchangeState {
 public:
  BindExchange(SessionManagerPtr manager, BindCursor cursor, std::weak_ptr<session::Session> session = {})
      : manager_(std::move(manager)), cursor_(std::move(cursor)), session_(std::move(session)) {}
  ~BindExchange() override;
  BindExchange(const BindExchange&) = delete;
  BindExchange& operator=(const BindExchange&) = delete;

  tazu_rpc::Result<void> exchange(const arrow::RecordBatch& input, tazu_rpc::stream::OutputCollector& out,
                                  const tazu_rpc::server::CallContext& context) override;
  void on_cancel(const tazu_rpc::server::CallContext& context) override;
  tazu_rpc::Result<std::vector<uint8_t>> encode_state() const override;

  const BindCursor& cursor() const { return cursor_; }

 private:
  SessionManagerPtr manager_;
  BindCursor cursor_;
  // The session of the last turn's caller; the upload is cancelled through
  // it when the exchange is released unfinished.
  std::weak_ptr<session::Session> session_;
  bool ended_ = false;               // finished, failed or cancelled
  mutable bool serialised_ = false;  // encode_state ran: a token may resume it
};

// The init handler of bind (stream false) and bind_stream (stream true):
// {session_id, statement_id, schema_ipc}.
tazu_rpc::server::StreamHandler bind_handler(SessionManagerPtr manager, uint64_t max_bind_bytes,
                                             bool stream);
// Rebuilds a BindExchange from its cursor ("ProtocolError" "decode bind
// cursor: ..." when malformed).
tazu_rpc::server::StateDecoder bind_cursor_decoder(SessionManagerPtr manager);

}  // namespace corvane_server::service
