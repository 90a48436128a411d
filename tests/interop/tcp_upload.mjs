// An honest client that uploads slowly, for the process tests of the built
// executable. Two forms:
//
//   next   opens a connection to <target> and a statement (two short
//          requests), stays idle for <pause> ms, then sends as its next
//          request a query padded to <bytes> bytes, written at <rate>
//          bytes a second, and prints "one=<values>" from its result;
//   first  sends as the connection's first request a call of <bytes>
//          bytes written at <rate> bytes a second (new_statement of an
//          unknown session), prints "answered" once its in-band answer
//          came, then runs the query on the same connection and prints
//          "one=<values>".
// Either then closes its session, as a client done with it does: a
// configured principal's session outlives its connection, and would count
// against the principal's quota until its time-to-live.
//
// Any failure prints "error: <type> <kind> <message>" and exits 1.
//
// usage: node tcp_upload.mjs <host> <port> <target> next|first <bytes> <rate> [<pause>]
//                            [--tls <ca.pem> <cert.pem> <key.pem>]
import {
  A, PROTOCOL, batchOf, errorOf, int64, namedOptionList, params, record, req, streamBytes, typed, utf8,
} from './gateway_wire.mjs';
import { Connection, connectTcp } from './gateway_tcp.mjs';

const [host, port, target, form, bytesText, rateText, ...rest] = process.argv.slice(2);
let pause = 0;
let tlsFiles = null;
for (let i = 0; i < rest.length; ++i) {
  if (rest[i] === '--tls' && i + 3 < rest.length) {
    tlsFiles = { ca: rest[i + 1], cert: rest[i + 2], key: rest[i + 3] };
    i += 3;
  } else {
    pause = Number(rest[i]);
  }
}
const bytes = Number(bytesText);
const rate = Number(rateText);
if (!host || !port || !target || !['next', 'first'].includes(form) || !(bytes > 0) || !(rate > 0)) {
  console.error('usage: node tcp_upload.mjs <host> <port> <target> next|first <bytes> <rate> [<pause>] [--tls ...]');
  process.exit(2);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The request stream of `method` with `batch`, as one buffer.
function requestBytes(method, batch) {
  const metadata = new Map([
    ['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'],
    ['tazu_rpc.protocol', PROTOCOL], ['tazu_rpc.protocol_version', '0.4.0'],
    ['tazu_rpc.request_id', `node-${method}`]]);
  return Buffer.from(streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]));
}

// Writes `request` on the connection at `rate` bytes a second, in pieces of
// a tenth of a second, then reads the call's answer like Connection.call.
async function slowCall(conn, request) {
  const piece = Math.max(1, Math.floor(rate / 10));
  const started = Date.now();
  for (let at = 0; at < request.length; at += piece) {
    conn.send(request.subarray(at, at + piece));
    const due = started + ((at + piece) / rate) * 1000;
    const wait = due - Date.now();
    if (wait > 0) await sleep(wait);
  }
  const reader = await conn.nextStream();
  let answer = null;
  let error = null;
  for await (const b of reader) {
    const level = b.metadata.get('tazu_rpc.log_level');
    if (level === 'EXCEPTION') error = b;
    if (level === undefined) answer = b;
  }
  return { answer, error };
}

async function selectOne(conn, S, T, sql) {
  await conn.call('set_sql_query', params([S, T, ['sql', utf8, sql]]));
  const resultId = record(await conn.call('execute', params([S, T]))).result_id;
  const tick = batchOf([], []);
  const read = await conn.stream('read_result',
    params([S, ['result_id', utf8, resultId], ['sequence', int64, 0n]]), tick.schema, Array(16).fill(tick));
  if (read.error) throw read.error;
  return `one=${read.batches.flatMap((b) => [...b.getChildAt(0)].map(Number)).join(',')}`;
}

async function session(conn) {
  const open = await conn.call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    [target, [], []]));
  const S = ['session_id', utf8, record(open).session_id];
  const T = ['statement_id', utf8, record(await conn.call('new_statement', params([S]))).statement_id];
  return { S, T };
}

try {
  const socket = await connectTcp(host, Number(port), tlsFiles);
  const conn = new Connection(socket);
  if (form === 'first') {
    const padded = params([['session_id', utf8, 'x'.repeat(bytes)]]);
    const { answer, error } = await slowCall(conn, requestBytes('new_statement', padded));
    if (!answer && !error) throw new Error('no answer to the upload');
    console.log('answered');
    const { S, T } = await session(conn);
    console.log(await selectOne(conn, S, T, 'SELECT 1 AS one'));
    await conn.call('close_connection', params([S]));
  } else {
    const { S, T } = await session(conn);
    if (pause > 0) await sleep(pause);
    const sql = `SELECT 1 AS one -- ${'x'.repeat(bytes)}`;
    const { error } = await slowCall(conn, requestBytes('set_sql_query', params([S, T, ['sql', utf8, sql]])));
    if (error) throw errorOf(error);
    const resultId = record(await conn.call('execute', params([S, T]))).result_id;
    const tick = batchOf([], []);
    const read = await conn.stream('read_result',
      params([S, ['result_id', utf8, resultId], ['sequence', int64, 0n]]), tick.schema, Array(16).fill(tick));
    if (read.error) throw read.error;
    console.log(`one=${read.batches.flatMap((b) => [...b.getChildAt(0)].map(Number)).join(',')}`);
    await conn.call('close_connection', params([S]));
  }
  socket.destroy();
  process.exit(0);
} catch (e) {
  console.log(`error: ${e.type ?? ''} ${e.kind ?? ''} ${e.message}`);
  process.exit(1);
}
