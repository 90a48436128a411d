// EndpointCore's streams: accepting and opening them, reads and writes
// against their buffers, and the flow-control credit returned as readers
// consume.
#include <algorithm>
#include <cstring>

#include "core_state.h"
#include "shared.h"

namespace quic::internal {

// ---------------------------------------------------------------------------
// Streams.

BiStream EndpointCore::MakeStreams(Conn& c, Stream& s) {
  return ConnectionShared::MakeStreams(c.handle.lock(), s.id, s.watch);
}

// Takes the front waiter off the queue when it can no longer get a stream, and returns whether it
// did so. The caller must pass a non-empty queue. True means the front has changed, so any
// reference to it is gone and the caller loops again.
bool EndpointCore::SettleWithoutStream(Conn& c, std::deque<Waiter<Completion<BiStream>>>& waiters) {
  auto& w = waiters.front();
  const bool cancelled = w.op->cancelled();
  if (!cancelled && !c.error) return false;
  // A cancelled waiter is dropped without a call to its completion. One that fails to be claimed
  // here is dropped the same way.
  if (!cancelled && w.op->TryClaim())
    Ready([done = std::move(w.done), e = *c.error]() mutable { done(std::unexpected(e)); });
  waiters.pop_front();
  return true;
}

// Pairs waiting accepts with queued streams, oldest first, until one side runs out. What is left
// on either side stays queued for a later call.
void EndpointCore::ServiceAccepts(Conn& c) {
  while (!c.accept_waiters.empty()) {
    if (SettleWithoutStream(c, c.accept_waiters)) continue;
    auto& w = c.accept_waiters.front();
    // MakeStreams needs the connection handle to build the pair, so waiters stay queued while it
    // cannot be locked.
    if (c.handle.expired()) return;
    // Find the stream before claiming the waiter: a claimed waiter must be
    // completed, and a queued stream may already be gone.
    Stream* s = nullptr;
    // MaybeFreeStream erases streams without touching accept_queue, so ids whose stream is gone
    // are skipped here.
    while (s == nullptr && !c.accept_queue.empty()) {
      s = FindStream(c, c.accept_queue.front());
      if (s == nullptr) c.accept_queue.pop_front();
    }
    if (s == nullptr) return;
    // Losing the claim costs only the waiter: the stream's id is still at the front of
    // accept_queue and goes to the next waiter.
    if (!w.op->TryClaim()) {
      c.accept_waiters.pop_front();
      continue;
    }
    c.accept_queue.pop_front();
    Ready([done = std::move(w.done), streams = MakeStreams(c, *s)]() mutable {
      done(std::move(streams));
    });
    c.accept_waiters.pop_front();
  }
}

// Opens one local stream per waiter, in order, for as long as the peer's stream limit allows.
void EndpointCore::ServiceOpens(Conn& c) {
  while (!c.open_waiters.empty()) {
    if (SettleWithoutStream(c, c.open_waiters)) continue;
    auto& w = c.open_waiters.front();
    // With no stream credit left the waiter is kept, not failed, and must be serviced again once
    // the peer raises the limit.
    if (c.quic == nullptr || ngtcp2_conn_get_streams_bidi_left(c.quic) == 0 || c.handle.expired())
      return;
    if (!w.op->TryClaim()) {
      c.open_waiters.pop_front();
      continue;
    }
    int64_t id;
    // The waiter is already claimed, so a failure here has to reach its completion; returning
    // early would leave the caller waiting forever.
    if (ngtcp2_conn_open_bidi_stream(c.quic, &id, nullptr) != 0) {
      Ready([done = std::move(w.done)]() mutable {
        done(std::unexpected(Error(ErrorKind::kInternal, "cannot open a stream")));
      });
      c.open_waiters.pop_front();
      continue;
    }
    auto s = std::make_unique<Stream>();
    s->id = id;
    // Taken before s is moved into the map. The Stream itself lives on the heap, so the reference
    // holds after the move.
    Stream& ref = *s;
    c.streams.emplace(id, std::move(s));
    Ready([done = std::move(w.done), streams = MakeStreams(c, ref)]() mutable {
      done(std::move(streams));
    });
    c.open_waiters.pop_front();
  }
}

void EndpointCore::AcceptBi(uint64_t conn_id, Waiter<Completion<BiStream>> waiter) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) {
    if (waiter.op->TryClaim()) waiter.done(std::unexpected(EndpointClosedError()));
    return;
  }
  c->accept_waiters.push_back(std::move(waiter));
  ServiceAccepts(*c);
}

void EndpointCore::OpenBi(uint64_t conn_id, Waiter<Completion<BiStream>> waiter) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) {
    if (waiter.op->TryClaim()) waiter.done(std::unexpected(EndpointClosedError()));
    return;
  }
  c->open_waiters.push_back(std::move(waiter));
  ServiceOpens(*c);
  // The dirty flag mirrors membership of dirty_, so a connection's id is not pushed a second time
  // while it is already listed.
  if (c->quic && !c->dirty) {
    c->dirty = true;
    dirty_.push_back(c->id);
  }
}

// Removes cancelled waits anywhere in the two queues, whereas the service loops notice a cancelled
// waiter only when it reaches the front.
void EndpointCore::DropCancelledStreamWaits(uint64_t conn_id) {
  Conn* c = FindConn(conn_id);
  if (c == nullptr) return;
  for (auto* waiters : {&c->accept_waiters, &c->open_waiters}) {
    std::erase_if(*waiters, [](const auto& w) { return w.op->cancelled(); });
  }
}

// The two flags are independent: a stream may already be queued on a connection that is not dirty,
// and the reverse. Each guards its own list against duplicates.
void EndpointCore::QueueSend(Conn& c, Stream& s) {
  if (!s.queued) {
    s.queued = true;
    c.send_queue.push_back(s.id);
  }
  if (!c.dirty && c.quic) {
    c.dirty = true;
    dirty_.push_back(c.id);
  }
}

// Tries to complete the stream's pending read and write from its current state, and leaves them in
// place if nothing can be decided yet. It has to run after each change that could unblock either.
// The order of the branches sets priority: a peer's reset hides buffered bytes, while buffered
// bytes are delivered before the end or a connection error.
void EndpointCore::ServiceStream(Conn& c, Stream& s) {
  // A waiting read.
  if (s.reader) {
    ReadOp& r = *s.reader;
    std::optional<Result<size_t>> outcome;
    if (r.op->cancelled()) {
      s.reader.reset();
    } else if (s.rx_reset) {
      outcome = std::unexpected(Error(
          ErrorKind::kReset, "stream reset by peer: error code " + std::to_string(s.rx_reset_code),
          s.rx_reset_code));
    } else if (s.rx_stopped) {
      outcome = std::unexpected(Error(ErrorKind::kClosedStream, "stream already stopped"));
    } else if (s.rx_buffered > 0) {
      if (r.op->TryClaim()) {
        size_t n = 0;
        // Fills the destination across chunks and completes with what there is, without waiting
        // for more. With chunks of 1000 and 500 bytes, rx_front 200 and room for 1000, it takes
        // 800, pops the first chunk, then takes 200 of the second; rx_buffered falls from 1300 to
        // 300.
        while (n < r.into.size() && !s.rx.empty()) {
          auto& chunk = s.rx.front();
          size_t take = std::min(r.into.size() - n, chunk.size() - s.rx_front);
          std::memcpy(r.into.data() + n, chunk.data() + s.rx_front, take);
          n += take;
          s.rx_front += take;
          if (s.rx_front == chunk.size()) {
            s.rx.pop_front();
            s.rx_front = 0;
          }
        }
        s.rx_buffered -= n;
        // Credit grows only as bytes are consumed, so a peer can never have
        // more in flight than the reader has room for.
        if (c.quic && c.state < Conn::kClosing && !c.lingering) {
          ngtcp2_conn_extend_max_stream_offset(c.quic, s.id, n);
          ngtcp2_conn_extend_max_offset(c.quic, n);
          if (!c.dirty) {
            c.dirty = true;
            dirty_.push_back(c.id);
          }
        }
        Ready([done = std::move(r.done), n]() mutable { done(n); });
      }
      s.reader.reset();
    } else if (s.rx_fin) {
      // The end is reported as a read of zero bytes, and only after the buffer has been emptied.
      s.rx_end_read = true;
      outcome = size_t{0};
    } else if (c.error) {
      outcome = std::unexpected(*c.error);
    }
    if (outcome && s.reader) {
      if (r.op->TryClaim())
        Ready([done = std::move(r.done), o = std::move(*outcome)]() mutable { done(std::move(o)); });
      s.reader.reset();
    }
  }
  // A waiting write.
  if (s.writer) {
    WriteOp& w = *s.writer;
    std::optional<Result<size_t>> outcome;
    if (w.op->cancelled()) {
      s.writer.reset();
    } else if (s.tx_reset || s.fin_requested) {
      outcome = std::unexpected(Error(ErrorKind::kClosedStream, "stream already finished or reset"));
    } else if (s.tx_stopped) {
      outcome = std::unexpected(Error(
          ErrorKind::kStopped,
          "stream stopped by peer: error code " + std::to_string(s.tx_stop_code), s.tx_stop_code));
    } else if (c.error) {
      outcome = std::unexpected(*c.error);
    } else if (w.bytes.empty()) {
      outcome = size_t{0};
    } else if (c.quic) {
      // Counts unsent bytes and those in flight alike. If kSendBuffer were 100, with 150 written
      // and 90 acknowledged, 60 would be buffered and a write of 64 would take 40.
      uint64_t buffered = s.tx_written - s.tx_acked;
      uint64_t room = Limits::kSendBuffer > buffered ? Limits::kSendBuffer - buffered : 0;
      // The buffer bounds what waits for the peer's credit and acknowledgement.
      size_t n = static_cast<size_t>(std::min<uint64_t>(w.bytes.size(), room));
      // With no room, n is 0 and the writer stays pending until acknowledgements free space and
      // the stream is serviced again.
      if (n > 0 && w.op->TryClaim()) {
        const uint8_t* p = w.bytes.data();
        size_t left = n;
        if (!s.tx.empty()) {
          auto& back = s.tx.back();
          size_t fits = std::min(left, back.capacity() - back.size());
          back.insert(back.end(), p, p + fits);  // within capacity: no reallocation
          p += fits;
          left -= fits;
        }
        if (left > 0) {
          std::vector<uint8_t> chunk;
          // Reserving at least 16 KiB lets later small writes share the chunk: after a 100-byte
          // write, the next ones fill its spare capacity. A remainder above 256 KiB makes the
          // insert below grow the vector, but that happens before the chunk joins tx.
          chunk.reserve(std::clamp<size_t>(left, 16 * 1024, 256 * 1024));
          chunk.insert(chunk.end(), p, p + left);
          s.tx.push_back(std::move(chunk));
        }
        // Owed from now on, unless the peer already owed bytes: then its
        // debt runs from its last acknowledgement.
        if (s.tx_written == s.tx_acked) s.watch->Owed(Now());
        // Must come after the comparison above, which needs the total from before this write.
        s.tx_written += n;
        QueueSend(c, s);
        Ready([done = std::move(w.done), n]() mutable { done(n); });
        s.writer.reset();
      } else if (n > 0) {
        s.writer.reset();
      }
    }
    if (outcome && s.writer) {
      if (w.op->TryClaim())
        Ready([done = std::move(w.done), o = std::move(*outcome)]() mutable { done(std::move(o)); });
      s.writer.reset();
    }
  }
}

// Erases the stream once both halves are released, the QUIC side is finished and no operation is
// pending. It may destroy the Stream, so callers must not use their pointer afterwards.
void EndpointCore::MaybeFreeStream(Conn& c, int64_t stream_id) {
  Stream* s = FindStream(c, stream_id);
  if (s == nullptr) return;
  bool quic_done = s->quic_closed || c.quic == nullptr;
  if (s->send_released && s->recv_released && quic_done && !s->reader && !s->writer) {
    // Bytes that were received but not read still occupy the connection's window; without this
    // each abandoned stream would shrink it for the others.
    c.extend_conn += s->rx_buffered;  // returned to the peer in AfterEvent
    // The peer's stream credit comes back only now, once the application
    // has let go of the stream too: before, a stream it still counts
    // against its own limit would meet the peer's next one.
    if (c.quic && !ngtcp2_conn_is_local_stream(c.quic, stream_id) && ngtcp2_is_bidi_stream(stream_id)) {
      ++c.extend_streams;
      if (!c.dirty) {
        c.dirty = true;
        dirty_.push_back(c.id);
      }
    }
    std::erase(c.send_queue, stream_id);
    c.streams.erase(stream_id);
  }
}

// The span is kept, not copied, until the write is accepted, so the caller's memory must stay
// valid until completion. The result may be less than the size offered, and the caller then writes
// the rest.
void EndpointCore::Write(uint64_t conn_id, int64_t stream_id, std::span<const uint8_t> bytes,
                         Waiter<Completion<size_t>> waiter) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr) {
    if (waiter.op->TryClaim()) {
      Error e = c && c->error ? *c->error : EndpointClosedError();
      Ready([done = std::move(waiter.done), e]() mutable { done(std::unexpected(e)); });
    }
    return;
  }
  s->writer = WriteOp{std::move(waiter.op), bytes, std::move(waiter.done)};
  ServiceStream(*c, *s);
}

void EndpointCore::Read(uint64_t conn_id, int64_t stream_id, std::span<uint8_t> into,
                        Waiter<Completion<size_t>> waiter) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr) {
    if (waiter.op->TryClaim()) {
      Error e = c && c->error ? *c->error : EndpointClosedError();
      Ready([done = std::move(waiter.done), e]() mutable { done(std::unexpected(e)); });
    }
    return;
  }
  // Completes with zero whatever the stream's state, so a zero marks the end of the stream only
  // when the destination was not empty.
  if (into.empty()) {
    if (waiter.op->TryClaim())
      Ready([done = std::move(waiter.done)]() mutable { done(size_t{0}); });
    return;
  }
  s->reader = ReadOp{std::move(waiter.op), into, std::move(waiter.done)};
  ServiceStream(*c, *s);
}

// Bytes already taken are still sent, but a write still waiting for room fails in the
// ServiceStream call below. Repeated calls do nothing.
void EndpointCore::Finish(uint64_t conn_id, int64_t stream_id) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr || s->fin_requested || s->tx_reset) return;
  s->fin_requested = true;
  if (c->quic) QueueSend(*c, *s);
  ServiceStream(*c, *s);
}

void EndpointCore::Reset(uint64_t conn_id, int64_t stream_id, uint64_t code) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  // A FIN that was requested but not yet sent can still be overridden by a reset; one already sent
  // cannot.
  if (s == nullptr || s->tx_reset || s->fin_sent) return;
  s->tx_reset = true;
  if (c->quic && c->state < Conn::kClosing && !s->quic_closed) {
    ngtcp2_conn_shutdown_stream_write(c->quic, stream_id, code);
    // The library drops unacknowledged data on reset, so the buffers are free.
    s->tx.clear();
    // All offsets meet at tx_written to match the empty tx. With 500 written and 200 acknowledged,
    // each becomes 500, so nothing counts as buffered or unsent.
    s->tx_base = s->tx_acked = s->tx_sent = s->tx_written;
    s->watch->Settled();
    if (!c->dirty) {
      c->dirty = true;
      dirty_.push_back(c->id);
    }
  }
  ServiceStream(*c, *s);
}

void EndpointCore::Stop(uint64_t conn_id, int64_t stream_id, uint64_t code) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr || s->rx_stopped) return;
  s->rx_stopped = true;
  if (c->quic && c->state < Conn::kClosing && !s->quic_closed && !s->rx_fin && !s->rx_reset) {
    ngtcp2_conn_shutdown_stream_read(c->quic, stream_id, code);
  }
  // The discarded bytes will not pass through a read, so their connection credit is returned here
  // instead.
  c->extend_conn += s->rx_buffered;
  s->rx.clear();
  s->rx_front = 0;
  s->rx_buffered = 0;
  if (c->quic && c->state < Conn::kClosing)
    AfterEvent(*c);
  else
    ServiceStream(*c, *s);
}

void EndpointCore::ReleaseSend(uint64_t conn_id, int64_t stream_id) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr) return;
  s->send_released = true;
  // Letting go of the send half without finishing ends the stream normally, with its buffered
  // bytes still delivered, not with a reset.
  if (!s->fin_requested && !s->tx_reset && !s->tx_stopped) Finish(conn_id, stream_id);
  MaybeFreeStream(*c, stream_id);
}

void EndpointCore::ReleaseRecv(uint64_t conn_id, int64_t stream_id) {
  Conn* c = FindConn(conn_id);
  Stream* s = c ? FindStream(*c, stream_id) : nullptr;
  if (s == nullptr) return;
  s->recv_released = true;
  // Stops the peer unless reading is already over. A stream whose FIN has arrived and whose buffer
  // is empty needs no stop, even if the reader has not yet seen the end.
  if (!s->rx_end_read && !s->rx_reset && !s->rx_stopped && !(s->rx_fin && s->rx_buffered == 0)) {
    Stop(conn_id, stream_id, 0);
    // Stop may run AfterEvent, so the stream is looked up again before use.
    s = FindStream(*c, stream_id);
  }
  if (s) MaybeFreeStream(*c, stream_id);
}

}  // namespace quic::internal
