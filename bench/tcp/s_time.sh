#!/usr/bin/env bash
# New mutual-TLS handshakes per second: `openssl s_time -new` with a client
# X.509-SVID against the gateway's mutual-TLS listener (gateway_harness
# --tls) and, in the same run on the same files, against
# `openssl s_server -Verify 1`. Prints both counts and their ratio.
#
# usage: bench/tcp/s_time.sh <gateway_harness> <sqlite driver> <libduckdb.so> [seconds]
set -euo pipefail
harness="$(realpath "$1")" sqlite="$(realpath "$2")" duckdb="$(realpath "$3")" seconds="${4:-5}"
dir="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$dir"' EXIT
cd "$dir"
ec=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)
openssl req -x509 "${ec[@]}" -keyout ca.key -out ca.pem -subj /CN=bench-ca -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
printf '[server]\nsubjectAltName = IP:127.0.0.1\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n[client]\nsubjectAltName = URI:spiffe://bench.test/client\nbasicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature\n' > ext.cnf
for name in server client; do
  openssl req -new "${ec[@]}" -keyout $name.key -out $name.csr -subj /CN=$name 2>/dev/null
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
    -extfile ext.cnf -extensions $name -out $name.pem 2>/dev/null
done

mkfifo control
"$harness" "$sqlite" "$dir/db.sqlite" "$duckdb" --tls server.pem server.key ca.pem bench.test \
  <control >harness.out &
exec 3>control
for _ in $(seq 100); do grep -q '^port ' harness.out && break; sleep 0.1; done
listener_port=$(sed -n 's/^port //p' harness.out)

free_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
openssl s_server -quiet -accept "127.0.0.1:$free_port" -cert server.pem -key server.key \
  -CAfile ca.pem -Verify 1 -naccept 1000000 >/dev/null 2>&1 &
sleep 0.5

count() {
  openssl s_time -connect "127.0.0.1:$1" -new -time "$seconds" -cert client.pem -key client.key \
    -CAfile ca.pem 2>/dev/null | sed -n 's/^\([0-9]*\) connections in .* real seconds.*/\1/p' | head -1
}
ours=$(count "$listener_port")
reference=$(count "$free_port")
echo "mtls_listener_handshakes=$ours s_server_handshakes=$reference seconds=$seconds"
/usr/bin/python3 -c "print('handshake_share=%.3f' % ($ours / $reference))"
exec 3>&-
