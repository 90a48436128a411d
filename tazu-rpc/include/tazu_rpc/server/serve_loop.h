// The serve loop of the stream transports: one request stream after another
// on one byte connection (a TCP connection, plain or mutual TLS, or one
// bidirectional peer-to-peer stream), each answered with complete IPC
// streams on the same connection (RpcServer::serve_with_context and
// RpcServer::serve_with_cancellation).
//
// One iteration: open the request stream, take its first record batch and
// read the rest of it to its end-of-stream marker (further batches are
// dropped), decode the envelope and answer the two reserved methods
// ("__describe__", retired; "__transport_options__"), route by protocol
// (reflection, identity, own), check version, protocol, method and
// parameters, then dispatch the unary or stream call inside the dispatch
// hook. Faults of a call are answered in band and the loop goes on; faults of
// the connection (a request that cannot be read, an answer that cannot be
// written, a client input stream that breaks under a stream call) end it
// without a further answer. A client that closes the connection between
// requests, or sends a request stream without a batch, ends it quietly.
//
// Every iteration begins at a message boundary of the connection; nothing
// but the connection and its context carries over from one to the next.
//
// Writes may be buffered by the writer: the loop and the dispatches flush
// wherever they are about to wait for the client (after the output schema
// and after each turn of a stream call, at the end of every answer stream,
// after every iteration), so a buffered answer never waits for the peer.
// Those flushes are held (wire::HeldFlushSink) while the client's next bytes
// are already read and pass on before the thread would wait for anything -
// the client, a worker's reply, a lock, a timer - so the answers of a
// pipelining client's requests leave together; the bytes are the same. A
// plain TCP connection is served through wire::SocketSource and
// wire::SocketSink, with TCP_NODELAY set on the socket.
#pragma once

#include <atomic>
#include <string_view>

#include "tazu_rpc/metadata_map.h"

namespace tazu_rpc::server {

// Asked between requests whether a peer-to-peer stream was cancelled. The
// transport adapts its runtime's cancellation token to it.
class CancellationSignal {
 public:
  virtual ~CancellationSignal() = default;
  virtual bool is_cancelled() const = 0;
};

// A CancellationSignal set by cancel(); callable from any thread.
class CancellationFlag final : public CancellationSignal {
 public:
  void cancel() { cancelled_.store(true); }
  bool is_cancelled() const override { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The message and target of the warn event of a TCP connection that ends on
// an error; its one field, `error`, is the error's display text.
inline constexpr std::string_view kServeLoopTarget = "tazu_rpc.server";
inline constexpr std::string_view kServeLoopFailedMessage = "serve loop terminating connection on error";

// Reserved method names, answered whatever the protocol.
inline constexpr std::string_view kDescribeMethod = "__describe__";
inline constexpr std::string_view kTransportOptionsMethod = "__transport_options__";

}  // namespace tazu_rpc::server

namespace tazu_rpc::transport_options {

inline constexpr std::string_view kShmKey = "tazu_rpc.transport.shm";

// The transport options of the stream transports: {"tazu_rpc.transport.shm":
// "false"}; these transports have no shared-memory segment.
MetadataMap worker_transport_metadata();

}  // namespace tazu_rpc::transport_options
