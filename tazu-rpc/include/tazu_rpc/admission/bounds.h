// How many places each listener has when nobody configured its bound, and
// what the descriptor budget reserves beside them: derived once from what
// the process may hold, so that no flood of connections can take the
// descriptors (or the memory) the rest of the process needs, this
// listener's own accepts included.
//
// Arithmetic on two readings, the process's descriptor limit and the
// machine's memory, which are read here too: the numbers and the readings
// are made once, for every listener and the descriptor budget alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tazu_rpc::admission {

// A descriptor limit the system reports as unlimited counts as this many:
// every bound below is already at its own ceiling long before it.
inline constexpr uint64_t kUnlimitedDescriptors = uint64_t{1} << 20;
// A descriptor limit that cannot be read counts as the usual default one.
inline constexpr uint64_t kUnreadDescriptorLimit = 1024;

// This process's soft descriptor limit (RLIMIT_NOFILE) as the bounds here
// count it: an unlimited one as kUnlimitedDescriptors, one that cannot be
// read as kUnreadDescriptorLimit.
uint64_t ProcessDescriptorLimit();
// This machine's physical memory in bytes; 0 when the system will not say.
uint64_t PhysicalMemoryBytes();

// The places one source address may hold of a set of `bound`, for callers
// without a configured identity (address_share.h): a quarter, at least
// one.
constexpr uint64_t AddressShareOf(uint64_t bound) { return bound / 4 > 0 ? bound / 4 : 1; }

// --- HTTP ---

// Without a reading of the physical memory, a bound that a small machine
// can hold.
inline constexpr uint64_t kHttpConnectionsUnknownMemory = 4096;
// What one HTTP connection may hold in memory beyond its head: its read
// buffer's one read past a whole head, and its own state.
inline constexpr uint64_t kHttpConnectionOverheadBytes = 2 * 65'536;

// The HTTP listener's bound: half of `descriptor_limit` (one descriptor a
// connection), the other half the reserve of everything else (listeners,
// the other transports, drivers and their files); and no more than keeps
// the connections' worst-case memory (each its read buffer full with a
// whole head of `max_head_bytes` and one read beyond, the head once more
// as the parsed request, and its own state) within a quarter of
// `physical_memory`; with that unknown (0), at most
// kHttpConnectionsUnknownMemory. At least 1.
uint64_t HttpConnectionBound(uint64_t descriptor_limit, uint64_t physical_memory, uint64_t max_head_bytes);

// --- Raw TCP ---

// Descriptors left to everything else before the TCP listener takes its
// share: the listeners, the runtime, logs, drivers and databases.
inline constexpr uint64_t kTcpDescriptorReserve = 64;
// The part of the remaining descriptors the TCP listener may take: the
// HTTP listener and the peer-to-peer endpoint need theirs.
inline constexpr uint64_t kTcpDescriptorShareDivisor = 4;
// Each TCP connection has a thread of its own: no more than this many,
// whatever the descriptor limit.
inline constexpr uint64_t kMaxTcpConnections = 1024;

// The TCP listener's bound for a process that may hold `descriptor_limit`
// open, each connection holding `descriptors_per_connection`: a
// kTcpDescriptorShareDivisor-th of what is left above the reserve, at
// least 1 and at most kMaxTcpConnections.
uint64_t TcpConnectionBound(uint64_t descriptor_limit, uint64_t descriptors_per_connection);

// Sockets of ended TCP connections that stay open at once while they read
// away what their peers still send (a lingering close): one for each
// place, so that a bound's worth of victims can close in order; the oldest
// closes first past it. The descriptor budget reserves them.
constexpr uint64_t TcpDrainsAtOnce(uint64_t bound) { return bound > 0 ? bound : 1; }

// Clients accepted while their address held its share of the places, that
// wait at once for one of their own address's connections to give way: one
// share's worth over every address (a quarter of the bound, at least one;
// address_share.h), each holding its socket. Past it a newcomer is refused.
// The descriptor budget reserves them.
constexpr uint64_t TcpAddressLineAtOnce(uint64_t bound) { return AddressShareOf(bound); }

}  // namespace tazu_rpc::admission
