// Bounds of the raw TCP listener, so that peers which connect and then stay
// silent, stop reading or vanish cannot take every thread and descriptor of
// the process.
//
// Each open connection holds a thread and three descriptors (the socket and
// two duplicates). At `max_connections` the loop accepts nothing more: new
// connections wait in the kernel's backlog (back-pressure, not an instant
// close), and while one waits there admission makes room among the
// connections that wait on their peers without progress (listener.h); when
// none gives way, the waiting client is accepted and closed after a short
// wait.
//
// Deadlines of one connection's phases, each ending it:
//   - `first_request_timeout` for the first byte of its first request (and
//     for a plain connection's PROXY v2 step; a mutual-TLS connection's
//     preamble and handshake keep their handshake deadline);
//   - `idle_timeout` for the first byte of a next request, except while it
//     holds a session it opened;
//   - `request_progress_timeout` without progress while a request arrives,
//     whichever request it is: a peer that moves a little now and then is
//     not progressing (admission/rules.h, kProgressQuantumBytes);
//   - `request_timeout` for the whole of a request from its first byte,
//     and `request_head_timeout` for its head (its first message), however
//     it progresses: a peer just above the progress floor is ended by them,
//     told which in band;
//   - `write_timeout` without progress while the peer must take an answer:
//     what counts is what the peer acknowledged, not what one write passed
//     to the system.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tazu_rpc/admission/bounds.h"
#include "tazu_rpc/admission/ledger.h"
#include "tazu_rpc/admission/rules.h"
#include "tazu_rpc/wire/request_limits.h"

namespace tazu_rpc::tcp {

// Descriptors one connection holds.
inline constexpr uint64_t kDescriptorsPerConnection = 3;
// No more threads than this whatever the descriptor limit.
inline constexpr size_t kMaxTcpConnections = admission::kMaxTcpConnections;

struct TcpConnectionLimits {
  size_t max_connections = kMaxTcpConnections;
  // The phases' deadlines, admission's own by default (rules.h).
  // As the peer-to-peer transport's first-request budget.
  std::chrono::nanoseconds first_request_timeout = admission::PhaseDeadlines{}.first_request;
  std::chrono::nanoseconds idle_timeout = admission::PhaseDeadlines{}.idle;
  std::chrono::nanoseconds write_timeout = admission::PhaseDeadlines{}.answer_progress;
  // As the write deadline: the progress window of a request.
  std::chrono::nanoseconds request_progress_timeout = admission::PhaseDeadlines{}.request_progress;
  // From a request's first byte, however it progresses: the whole request
  // (as HTTP's request timeout) and its head, its first message.
  std::chrono::nanoseconds request_timeout = admission::PhaseDeadlines{}.request_whole;
  std::chrono::nanoseconds request_head_timeout = admission::PhaseDeadlines{}.request_head;
  // What one request may hold (wire/request_limits.h).
  uint64_t max_request_bytes = wire::kDefaultMaxRequestBytes;
  // Where the requests of each connection's caller count together with
  // its others (wire::RequestLimits::ledger); null: nowhere.
  std::shared_ptr<admission::Ledger> ledger = nullptr;

  // The bound for a process that may hold `descriptors` open, as admission
  // derives it for connections of kDescriptorsPerConnection
  // (admission::TcpConnectionBound: 256 descriptors give 16).
  static TcpConnectionLimits ForDescriptorLimit(uint64_t descriptors);
  // For the soft RLIMIT_NOFILE of this process, read as every bound reads
  // it (admission::ProcessDescriptorLimit).
  static TcpConnectionLimits ForThisProcess();
};

}  // namespace tazu_rpc::tcp
