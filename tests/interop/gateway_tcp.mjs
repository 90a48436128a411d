// The gateway's raw TCP transport seen from node: a client connection that
// writes request streams and reads answer streams on one socket (plain or
// node's tls), and the certificates of a mutual-TLS test made with the
// openssl command line. Shares no code with the server.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';

import { A, PROTOCOL, batchMessage, errorOf, framing, streamBytes } from './gateway_wire.mjs';

export class Connection {
  constructor(socket) {
    this.socket = socket;
    this.readers = A.RecordBatchReader.readAll(socket)[Symbol.asyncIterator]();
  }

  send(bytes) { this.socket.write(bytes); }

  sendRequest(method, batch) {
    const metadata = new Map([
      ['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'],
      ['tazu_rpc.protocol', PROTOCOL], ['tazu_rpc.protocol_version', '0.4.0'],
      ['tazu_rpc.request_id', `node-${method}`]]);
    this.send(streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]));
  }

  async nextStream() {
    const { value, done } = await this.readers.next();
    assert.ok(!done, 'connection closed');
    await value.open({ autoDestroy: false });
    return value;
  }

  // A unary call: log batches are skipped, an error batch throws.
  async call(method, batch) {
    this.sendRequest(method, batch);
    const reader = await this.nextStream();
    let answer = null;
    let error = null;
    // Read to the end of the answer stream (leaving the loop early would
    // close the shared source).
    for await (const b of reader) {
      const level = b.metadata.get('tazu_rpc.log_level');
      if (level === 'EXCEPTION') error = errorOf(b);
      if (level === undefined) answer = b;
    }
    if (error) throw error;
    assert.ok(answer, `${method}: no answer`);
    return answer;
  }

  // A stream call; `turns` is the list of input batches. Each turn's answer
  // is read before the next input is written. Answers the data batches, the
  // error (if any) and whether the server ended the output stream.
  async stream(method, batch, inputSchema, turns) {
    this.sendRequest(method, batch);
    const { head, eos } = framing(inputSchema);
    this.send(head);
    const reader = await this.nextStream();
    const it = reader[Symbol.asyncIterator]();
    const out = { batches: [], error: null, finished: false };
    for (const turn of turns) {
      this.send(batchMessage(turn));
      let got = false;
      while (!got) {
        const { value, done } = await it.next();
        if (done) { out.finished = true; break; }
        const level = value.metadata.get('tazu_rpc.log_level');
        if (level === 'EXCEPTION') { out.error = errorOf(value); break; }
        if (level === undefined) { out.batches.push(value); got = true; }
      }
      if (out.finished || out.error) break;
    }
    this.send(eos);
    if (!out.finished) {
      for (;;) { const { done } = await it.next(); if (done) break; }
      out.finished = !out.error;
    }
    return out;
  }
}

// A CA, the server's certificate for 127.0.0.1 and a client X.509-SVID for
// `spiffeId`, in `dir`: ca.pem, server.pem/.key, client.pem/.key.
export function makeCertificates(dir, spiffeId = 'spiffe://interop.test/node/client') {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.pem', '-subj', '/CN=interop-ca', '-days', '30',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  writeFileSync(path.join(dir, 'ext.cnf'), [
    '[server]', 'subjectAltName = IP:127.0.0.1', 'extendedKeyUsage = serverAuth',
    'basicConstraints = critical,CA:FALSE', 'keyUsage = critical,digitalSignature',
    '[client]', `subjectAltName = URI:${spiffeId}`,
    'basicConstraints = critical,CA:FALSE', 'keyUsage = critical,digitalSignature', ''].join('\n'));
  for (const name of ['server', 'client']) {
    run('req', '-new', ...ec, '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name}`);
    run('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
        '-days', '30', '-extfile', 'ext.cnf', '-extensions', name, '-out', `${name}.pem`);
  }
}

// Connects to the gateway's TCP port; resolves with the socket once it is
// connected (with `tls`, once the handshake is done). `tls` holds the paths
// of the CA that signed the server and, optionally, the client's
// certificate and key.
// The connection's own address when TCP_FROM names one (a loopback
// address other than 127.0.0.1 stands for another source), or several,
// separated by commas, taken in turn by each new connection.
const sources = (process.env.TCP_FROM ?? '').split(',').filter((s) => s !== '');
let nextSource = 0;
export function fromAddress() {
  if (sources.length === 0) return {};
  return { localAddress: sources[nextSource++ % sources.length] };
}

export function connectTcp(host, port, tlsFiles) {
  const socket = tlsFiles
    ? tls.connect({ host, port, ca: readFileSync(tlsFiles.ca), minVersion: 'TLSv1.2', ...fromAddress(),
                    ...(tlsFiles.cert ? { cert: readFileSync(tlsFiles.cert), key: readFileSync(tlsFiles.key) } : {}) })
    : net.connect({ port, host, ...fromAddress() });
  return new Promise((resolve, reject) => {
    socket.once(tlsFiles ? 'secureConnect' : 'connect', () => resolve(socket));
    socket.once('error', reject);
  });
}
