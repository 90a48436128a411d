// A client that sends one request the server must not take whole, for the
// process tests of the built executable (over TCP, mutual TLS, or a local
// port the QUIC peer forwards to a stream). Two forms:
//
//   oversized <declared>  a request whose batch declares a body of
//                         <declared> bytes, followed by filler written as
//                         fast as the connection takes it until the server
//                         ends the connection (or all of it was sent);
//   hold <declared> <count>
//                         <count> connections, each a request as
//                         oversized declares it, all of it written but its
//                         last byte, which never comes; "sent" once the
//                         server has taken a connection's bytes (its writes
//                         drained), "ready" once each has written its head;
//   drip <bytes> <rate> <count>
//                         <count> connections, each writing a request of
//                         <bytes> bytes (new_statement of an unknown
//                         session) at <rate> bytes a second; "ready" once
//                         each has written its first piece.
//
// Prints, for each connection once the server has ended it, "refused <type>
// <kind>: <message>" for an in-band error answer, "answered" for any other
// answer, or "closed without an answer".
//
// usage: node tcp_request_bounds.mjs <host> <port> oversized <declared> [--tls <ca> <cert> <key>]
//        node tcp_request_bounds.mjs <host> <port> hold <declared> <count> [--tls <ca> <cert> <key>]
//        node tcp_request_bounds.mjs <host> <port> drip <bytes> <rate> <count> [--tls <ca> <cert> <key>]
import { A, PROTOCOL, params, streamBytes, utf8 } from './gateway_wire.mjs';
import { connectTcp } from './gateway_tcp.mjs';

const [host, port, form, ...rest] = process.argv.slice(2);
const at = rest.indexOf('--tls');
const tlsFiles = at >= 0 ? { ca: rest[at + 1], cert: rest[at + 2], key: rest[at + 3] } : null;
const numbers = (at >= 0 ? rest.slice(0, at) : rest).map(Number);
if (!host || !port || !['oversized', 'hold', 'drip'].includes(form) || !numbers.every((n) => n > 0)) {
  console.error('usage: node tcp_request_bounds.mjs <host> <port> oversized <declared> | drip <bytes> <rate> [--tls ...]');
  process.exit(2);
}

// The request stream of new_statement with a session id of `size` bytes.
function request(size) {
  const metadata = new Map([
    ['tazu_rpc.method', 'new_statement'], ['tazu_rpc.request_version', '1'],
    ['tazu_rpc.protocol', PROTOCOL], ['tazu_rpc.protocol_version', '0.4.0'],
    ['tazu_rpc.request_id', 'node-bounds']]);
  const batch = params([['session_id', utf8, 'x'.repeat(size)]]);
  return Buffer.from(streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]));
}

// The schema message and the head (prefix and metadata) of the batch
// message of a small request, its bodyLength changed to `declared`.
function oversizedHead(declared) {
  const bytes = request(1000);
  const schemaEnd = 8 + bytes.readUInt32LE(4);
  const metadataLength = bytes.readUInt32LE(schemaEnd + 4);
  const metadataEnd = schemaEnd + 8 + metadataLength;
  const body = bytes.length - 8 - metadataEnd;
  const head = Buffer.from(bytes.subarray(0, metadataEnd));
  // The flatbuffer holds bodyLength as one little-endian int64.
  const pattern = Buffer.alloc(8);
  pattern.writeBigInt64LE(BigInt(body));
  const where = head.indexOf(pattern, schemaEnd + 8);
  if (where < 0 || head.indexOf(pattern, where + 1) >= 0) throw new Error('bodyLength not found once');
  head.writeBigInt64LE(BigInt(declared), where);
  return head;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What the answer bytes of a connection say.
function verdict(received) {
  const answer = Buffer.concat(received);
  if (answer.length === 0) return 'closed without an answer';
  let line = 'answered';
  for (const b of A.RecordBatchReader.from(answer)) {
    if (b.metadata.get('tazu_rpc.log_level') === 'EXCEPTION') {
      const extra = JSON.parse(b.metadata.get('tazu_rpc.log_extra') ?? '{}');
      line = `refused ${extra.exception_type} ${b.metadata.get('tazu_rpc.error_kind')}: ${b.metadata.get('tazu_rpc.log_message')}`;
    }
  }
  return line;
}

// One connection that writes what `send` writes until the server ends it;
// `started` is called once its first bytes are written.
async function connection(send, started) {
  let socket;
  try {
    socket = await connectTcp(host, Number(port), tlsFiles);
  } catch (e) {
    started();
    console.log(`not connected: ${e.message}`);
    return;
  }
  socket.on('error', () => {});
  const received = [];
  socket.on('data', (chunk) => received.push(chunk));
  let closed = false;
  const ended = new Promise((resolve) => socket.once('close', resolve));
  ended.then(() => { closed = true; });
  await send(socket, () => closed, ended, started);
  await ended;
  console.log(verdict(received));
}

async function oversized(socket, closed, ended, started) {
  const [declared] = numbers;
  socket.write(oversizedHead(declared));
  started();
  // Pieces small enough that the answer is read as soon as it comes: once
  // the far side resets the connection, what this side had not read yet is
  // gone.
  const filler = Buffer.alloc(1 << 16, 0x78);
  for (let left = declared; !closed() && left > 0;) {
    const piece = filler.subarray(0, Math.min(filler.length, left));
    left -= piece.length;
    if (!socket.write(piece)) {
      await Promise.race([new Promise((resolve) => socket.once('drain', resolve)), ended]);
    }
    await new Promise((resolve) => setImmediate(resolve));
  }
}

async function hold(socket, closed, ended, started) {
  const [declared] = numbers;
  socket.write(oversizedHead(declared));
  started();
  const filler = Buffer.alloc(1 << 16, 0x78);
  for (let left = declared - 1; !closed() && left > 0;) {
    const piece = filler.subarray(0, Math.min(filler.length, left));
    left -= piece.length;
    if (!socket.write(piece)) {
      await Promise.race([new Promise((resolve) => socket.once('drain', resolve)), ended]);
    }
  }
  if (!closed()) console.log('sent');
}

let dripped = null;
async function drip(socket, closed, ended, started) {
  const [bytes, rate] = numbers;
  dripped ??= request(bytes);
  const whole = dripped;
  const piece = Math.max(1, Math.floor(rate / 10));
  const begun = Date.now();
  for (let i = 0; i < whole.length && !closed(); i += piece) {
    socket.write(whole.subarray(i, i + piece));
    if (i === 0) started();
    const wait = begun + ((i + piece) / rate) * 1000 - Date.now();
    if (wait > 0) await Promise.race([sleep(wait), ended]);
  }
}

const count = form === 'drip' ? numbers[2] ?? 1 : form === 'hold' ? numbers[1] ?? 1 : 1;
let waiting = count;
const started = () => {
  if (--waiting === 0 && form !== 'oversized') console.log('ready');
};
const forms = { oversized, hold, drip };
await Promise.all(Array.from({ length: count }, () => {
  let once = false;
  return connection(forms[form], () => {
    if (!once) {
      once = true;
      started();
    }
  });
}));
process.exit(0);
