// Peers of one kind that an attacker would point at the gateway's TCP port,
// for the process tests of the built executable. Opens <count> connections
// of <kind>, prints "ready" once each has reached its state (or was closed
// by the server), and keeps them until its standard input closes; peers
// marked "again" connect anew whenever the server closes them.
//
//   silent          connects and sends nothing (again)
//   slow-handshake  sends the first bytes of a TLS record and no more (again)
//   answered-idle   asks new_statement of an unknown session, reads the error,
//                   then sends nothing
//   next-byte       as answered-idle, then sends one byte of a next request
//   drip            as answered-idle, then sends a next request declaring a
//                   batch of a megabyte, one byte every 950 ms (again)
//   steady-drip     as drip, but 8 KiB every 900 ms: well above the
//                   progress floor, so that it never stalls (again)
//   valid-drip      as drip, but a batch of 8 MB, 4.2 KB every 900 ms:
//                   above the floor, yet at that pace it would arrive long
//                   after the request time (again)
//   session-idle    opens a session, then sends nothing
//   not-reading     opens a session, starts reading a result of 2,000,000
//                   rows and never reads the answer
//   slow-reader     as not-reading, but takes one chunk of the answer every
//                   half second, so that it never quite stops
//
// usage: node tcp_peers.mjs <host> <port> <kind> <count> [--tls <ca.pem> <cert.pem> <key.pem>]
// With TCP_FROM set, connections come from the local addresses it lists.
import net from 'node:net';

import {
  A, PROTOCOL, batchOf, framing, batchMessage, int64, namedOptionList, params, record, req, streamBytes, typed, utf8,
} from './gateway_wire.mjs';
import { Connection, connectTcp, fromAddress } from './gateway_tcp.mjs';

const [host, portText, kind, countText, ...rest] = process.argv.slice(2);
const port = Number(portText);
const count = Number(countText);
const tlsFiles = rest[0] === '--tls' ? { ca: rest[1], cert: rest[2], key: rest[3] } : null;
const kinds = ['silent', 'slow-handshake', 'answered-idle', 'next-byte', 'drip', 'steady-drip', 'valid-drip',
  'session-idle',
  'not-reading', 'slow-reader'];
if (!host || !port || !kinds.includes(kind) || !(count > 0)) {
  console.error('usage: node tcp_peers.mjs <host> <port> <kind> <count> [--tls <ca> <cert> <key>]');
  process.exit(2);
}

let ending = false;
const sockets = new Set();
const track = (socket) => {
  sockets.add(socket);
  socket.on('error', () => {});
  socket.on('close', () => sockets.delete(socket));
  return socket;
};

// A raw connection that writes `bytes` once, and connects again when closed.
function raw(bytes, settled) {
  const socket = track(net.connect({ port, host, ...fromAddress() }));
  socket.once('connect', () => {
    if (bytes) socket.write(bytes);
    settled();
  });
  socket.once('close', () => {
    settled();
    if (!ending) setTimeout(() => raw(bytes, () => {}), 10);
  });
}

const dripping = ['drip', 'steady-drip', 'valid-drip'].includes(kind);

async function answered(settled) {
  try {
    const socket = track(await connectTcp(host, port, tlsFiles));
    const conn = new Connection(socket);
    if (kind === 'session-idle') {
      await conn.call('open_connection', typed(
        [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
        ['main', [], []]));
      settled();
      return;
    }
    try {
      await conn.call('new_statement', params([['session_id', utf8, 'no-such-session']]));
    } catch {
      // the in-band error is the answer
    }
    if (kind === 'next-byte') socket.write(Buffer.from([0xff]));
    if (dripping) {
      const [piece, every, size] = { drip: [1, 950, 1 << 20], 'steady-drip': [8192, 900, 1 << 20],
        'valid-drip': [4200, 900, 8 << 20] }[kind];
      const metadata = new Map([
        ['tazu_rpc.method', 'new_statement'], ['tazu_rpc.request_version', '1'],
        ['tazu_rpc.protocol', PROTOCOL], ['tazu_rpc.protocol_version', '0.4.0']]);
      const batch = params([['session_id', utf8, 'x'.repeat(size)]]);
      const bytes = Buffer.from(streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]));
      let at = 0;
      const timer = setInterval(() => {
        if (at < bytes.length) socket.write(bytes.subarray(at, (at += piece)));
      }, every);
      socket.once('close', () => {
        clearInterval(timer);
        if (!ending) setTimeout(() => answered(() => {}), 10);
      });
    }
  } catch {
    // closed by the server
    if (dripping && !ending) setTimeout(() => answered(() => {}), 100);
  }
  settled();
}

// The session, statement and result are made on a first connection, which
// then closes; a second one asks for the result and never reads it.
async function notReading(settled) {
  try {
    const setup = track(await connectTcp(host, port, tlsFiles));
    const conn = new Connection(setup);
    const open = await conn.call('open_connection', typed(
      [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
      ['main', [], []]));
    const S = ['session_id', utf8, record(open).session_id];
    const T = ['statement_id', utf8, record(await conn.call('new_statement', params([S]))).statement_id];
    const sql = 'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000000) SELECT x FROM c';
    await conn.call('set_sql_query', params([S, T, ['sql', utf8, sql]]));
    const resultId = record(await conn.call('execute', params([S, T]))).result_id;
    setup.destroy();
    const socket = track(await connectTcp(host, port, tlsFiles));
    socket.pause();
    const writer = { send: (bytes) => socket.write(bytes) };
    Connection.prototype.sendRequest.call(
      writer, 'read_result', params([S, ['result_id', utf8, resultId], ['sequence', int64, 0n]]));
    const tick = batchOf([], []);
    writer.send(framing(tick.schema).head);
    for (let i = 0; i < 256; ++i) writer.send(batchMessage(tick));
    if (kind === 'slow-reader') {
      socket.on('data', () => socket.pause());
      const timer = setInterval(() => socket.resume(), 500);
      socket.once('close', () => clearInterval(timer));
    }
  } catch {
    // closed by the server
  }
  settled();
}

// The listener holds a connection that sends nothing back for a second
// before it hands it out: silent peers hold their places only after that.
const readyAfter = kind === 'silent' ? 1500 : 0;
let left = count;
const settled = () => {
  if (--left === 0) setTimeout(() => console.log('ready'), readyAfter);
};
for (let i = 0; i < count; ++i) {
  let once = false;
  const done = () => {
    if (!once) {
      once = true;
      settled();
    }
  };
  if (kind === 'silent') raw(null, done);
  else if (kind === 'slow-handshake') raw(Buffer.from([0x16, 0x03, 0x01, 0x02, 0x00]), done);
  else if (kind === 'not-reading' || kind === 'slow-reader') notReading(done);
  else answered(done);
}
process.stdin.resume();
process.stdin.once('end', () => {
  ending = true;
  for (const socket of sockets) socket.destroy();
  process.exit(0);
});
