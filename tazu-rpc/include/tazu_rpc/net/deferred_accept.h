// Listening sockets that hold a connection back until its peer speaks.
//
// Every protocol served here has the client speak first (a request, a TLS
// ClientHello, a PROXY header), and an honest client's first bytes follow
// its connect at once. A listener that defers accepting until bytes arrive
// keeps silent peers in the kernel, outside the connection bound and the
// descriptor table, while clients with a request are handed out first: a
// flood of silent peers that reconnect as soon as they are closed no longer
// stands in the queue ahead of them.
//
// A connection the kernel held back for the whole period, with nothing
// received, is handed out anyway; its peer has then been silent for at
// least that long, and the transport says so when it takes a place
// (admission counts its silence from when it connected).
#pragma once

#include <chrono>
#include <expected>

#include "tazu_rpc/io_error.h"

namespace tazu_rpc::net {

// How long the kernel holds back a connection that has sent nothing. One
// second: the kernel counts it in retransmissions of its handshake answer,
// whose first is sent after a second.
inline constexpr std::chrono::seconds kDeferAcceptFor{1};

// Asks the kernel to defer handing out connections on `listening_fd` until
// they carry bytes, or kDeferAcceptFor has passed.
std::expected<void, io::IoError> DeferAccept(int listening_fd);

// When the peer of `fd`, accepted at `accepted` from a listener set up by
// DeferAccept, connected at the latest: `accepted` when it has sent bytes
// or was handed out at once, else `accepted` less kDeferAcceptFor (it was
// held back for want of bytes).
std::chrono::steady_clock::time_point ConnectedBy(int fd, std::chrono::steady_clock::time_point accepted);

}  // namespace tazu_rpc::net
