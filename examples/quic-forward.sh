#!/bin/sh
# Runs a command through the peer-to-peer endpoint of
# examples/corvane-iroh.toml: the Go QUIC peer dials the endpoint under the
# peer key (examples/quic-peer.key unless --key names another file) and
# carries each connection to a local TCP port over one QUIC stream; the
# command runs with CORVANE_ADDRESS naming that port, and the QUIC
# connection is closed when it ends. From the top of the tree:
#
#   examples/quic-forward.sh node examples/tcp_query.mjs 'SELECT 1 AS one'
#   examples/quic-forward.sh --key my-peer.key node examples/tcp_query.mjs 'SELECT 1 AS one'
#
# A key file holds the key as `corvane-server identity create` writes it:
# 64 lowercase hex digits (the endpoint's configuration maps its endpoint
# id, `identity show <file>`, to a principal).
#
# The endpoint id and its address on 127.0.0.1 are read from the server's
# endpoint-info file, CORVANE_ENDPOINT_INFO (.corvane-iroh.json, read from
# the working directory). The peer is built by the target quic_go_peer into
# the build tree, build/dev unless CORVANE_BUILD_DIR names another. The
# exit status is the command's.
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
peer="${CORVANE_BUILD_DIR:-$root/build/dev}/tests/interop/quic_peer"
info="${CORVANE_ENDPOINT_INFO:-.corvane-iroh.json}"
key_file="$root/examples/quic-peer.key"
if [ "$#" -ge 2 ] && [ "$1" = "--key" ]; then
  key_file="$2"
  shift 2
fi
if [ "$#" -eq 0 ]; then
  echo "usage: examples/quic-forward.sh [--key <peer key file>] <command> [<argument>...]" >&2
  exit 2
fi
if [ ! -r "$key_file" ]; then
  echo "quic-forward: cannot read the peer key file $key_file; make one with" \
       "corvane-server identity create <file>" >&2
  exit 1
fi
# White space around the key is allowed, as the server allows it.
key="$(tr -d ' \t\r\n' <"$key_file")"
case "$key" in
  *[!0-9a-f]* | "") key_ok=no ;;
  *) [ "${#key}" -eq 64 ] && key_ok=yes || key_ok=no ;;
esac
if [ "$key_ok" != yes ]; then
  echo "quic-forward: $key_file holds no peer key (64 lowercase hex digits, as" \
       "corvane-server identity create writes)" >&2
  exit 1
fi
if [ ! -x "$peer" ]; then
  echo "quic-forward: no Go QUIC peer at $peer; build it with" \
       "cmake --build --preset dev --target quic_go_peer" >&2
  exit 1
fi
if [ ! -r "$info" ]; then
  echo "quic-forward: cannot read endpoint-info file $info; start" \
       "scripts/serve --config examples/corvane-iroh.toml serve first or set CORVANE_ENDPOINT_INFO" >&2
  exit 1
fi
# The server writes the file with one value a line.
id="$(sed -n 's/^ *"endpoint_id": "\([0-9a-f]\{64\}\)"$/\1/p' "$info")"
address="$(sed -n 's/^ *"\(127\.0\.0\.1:[0-9][0-9]*\)",\{0,1\}$/\1/p' "$info" | head -n 1)"
if [ -z "$id" ] || [ -z "$address" ]; then
  echo "quic-forward: $info holds no endpoint id or no address on 127.0.0.1" >&2
  exit 1
fi

# The peer's standard output is read line by line through one FIFO, and its
# standard input is the other, held open here: when it closes, the peer
# closes the connection (code 0) and exits.
fifos="$(mktemp -d)"
mkfifo "$fifos/in" "$fifos/out"
# -lazy: the peer dials when the command connects, so that the connection's
# first stream follows its handshake at once (an endpoint at its limit gives
# the place of a connection without a stream to a newcomer).
"$peer" dial -addr "$address" -id "$id" -key "$key" \
  -script forward -lazy -stdin-close <"$fifos/in" >"$fifos/out" &
pid=$!
exec 4>"$fifos/in" 3<"$fifos/out"
rm -r "$fifos"

# "forwarding <port>" first; once the command connects, "connected
# <endpoint id>", or "dial error <reason>" for a refused or failed handshake.
report() {
  case "$1" in
    "connected $id" | "closed "*) ;;
    "dial error "*)
      echo "quic-forward: cannot reach the endpoint $id at $address (is its server running?):" \
           "${1#dial error }" >&2 ;;
    *) echo "quic-forward: $1" >&2 ;;
  esac
}
port=
while [ -z "$port" ] && IFS= read -r line <&3; do
  case "$line" in
    "forwarding "*) port="${line#forwarding }" ;;
    *) report "$line" ;;
  esac
done
if [ -z "$port" ]; then
  exec 4>&-
  wait "$pid" || true
  exit 1
fi

status=0
CORVANE_ADDRESS="127.0.0.1:$port" "$@" 3<&- 4>&- || status=$?
exec 4>&-
while IFS= read -r line <&3; do report "$line"; done
wait "$pid" || true
exit "$status"
