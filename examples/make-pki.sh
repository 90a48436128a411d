#!/usr/bin/env bash
# The certificates of examples/corvane-mtls.toml, made in ./pki with the
# openssl tool: a CA, the server's certificate for 127.0.0.1 and a client's
# X.509-SVID for spiffe://example.org/client, P-256 keys, valid 365 days.
set -euo pipefail
mkdir -p pki
cd pki
key=(-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes)

# The CA: it signs both, and the server trusts it for client certificates.
openssl req -x509 "${key[@]}" -days 365 -subj "/CN=Example CA" -keyout ca.key -out ca.pem \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# The server: its address as the name clients check.
openssl req -new "${key[@]}" -subj "/CN=corvane" -keyout server.key -out server.csr
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 -out server.pem \
  -extfile <(printf '%s\n' "subjectAltName=IP:127.0.0.1" "extendedKeyUsage=serverAuth" \
                           "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature")

# The client's X.509-SVID: exactly one URI name, its SPIFFE ID; not a CA; a
# critical key usage of digital signature only; an extended key usage, if
# any, listing both serverAuth and clientAuth.
openssl req -new "${key[@]}" -subj "/CN=client" -keyout client.key -out client.csr
openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 365 -out client.pem \
  -extfile <(printf '%s\n' "subjectAltName=URI:spiffe://example.org/client" \
                           "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature")
rm -f server.csr client.csr ca.srl
