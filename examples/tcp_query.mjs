// A query over the raw TCP listener, plain or mutual TLS: the calls of
// first_query.mjs on one connection. Each message is an Arrow IPC stream,
// and the streams follow each other back to back on the connection: a
// request stream, then its answer stream. Prints the rows as they arrive
// (a header of column names, then one tab-separated line a row). Needs node
// and the npm package apache-arrow, nothing of this tree but rows.mjs.
//
//   node examples/tcp_query.mjs 'SELECT 1 AS one'                       plain TCP
//   node examples/tcp_query.mjs --ca pki/ca.pem --cert pki/client.pem \
//        --key pki/client.key 'SELECT 1 AS one'                         mutual TLS
//
// CORVANE_ADDRESS (127.0.0.1:9090) and CORVANE_TARGET (demo) name the
// listener and the target; CORVANE_CA, CORVANE_CERT and CORVANE_KEY stand
// for the options. With --ca the connection is TLS and the server's
// certificate must chain to that CA; the client's certificate and key are
// its identity.
import { readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';
import * as A from 'apache-arrow';

import { RowPrinter, reasonOf } from './rows.mjs';

const USAGE = 'usage: node examples/tcp_query.mjs [--ca <ca.pem> [--cert <cert.pem> --key <key.pem>]] <SQL>';
const files = { ca: process.env.CORVANE_CA, cert: process.env.CORVANE_CERT, key: process.env.CORVANE_KEY };
const args = process.argv.slice(2);
let sql;
while (args.length) {
  const arg = args.shift();
  const name = arg.startsWith('--') ? arg.slice(2) : null;
  if (name !== null && Object.hasOwn(files, name) && args.length) files[name] = args.shift();
  else if (name === null && sql === undefined) sql = arg;
  else sql = null;
}
if (!sql || !files.cert !== !files.key || (files.cert && !files.ca)) {
  console.error(USAGE);
  process.exit(2);
}
const [host, port] = (() => {
  const address = process.env.CORVANE_ADDRESS ?? '127.0.0.1:9090';
  const colon = address.lastIndexOf(':');
  return [address.slice(0, colon).replace(/^\[(.*)\]$/, '$1'), Number(address.slice(colon + 1))];
})();
const target = process.env.CORVANE_TARGET ?? 'demo';

// The TLS files, read before connecting; a missing one is named.
const pem = {};
for (const [name, what] of [['ca', 'CA'], ['cert', 'certificate'], ['key', 'key']]) {
  if (!files[name]) continue;
  try {
    pem[name] = readFileSync(files[name]);
  } catch (e) {
    console.error(`cannot read ${what} file ${files[name]}: ${reasonOf(e)}; ` +
                  `make it with examples/make-pki.sh or name another with --${name} or CORVANE_${name.toUpperCase()}`);
    process.exit(1);
  }
}

// A one-row batch of non-nullable columns: [name, type, value] triples.
function row(columns, metadata) {
  const schema = new A.Schema(columns.map(([name, type]) => new A.Field(name, type, false)));
  const children = columns.map(([, type, value]) => A.vectorFromArray([value], type).data[0]);
  const data = A.makeData({
    type: new A.Struct(schema.fields), length: columns.length ? 1 : 0, nullCount: 0, children });
  return new A.RecordBatch(schema, data, metadata);
}
const stream = (batch) => A.RecordBatchStreamWriter.writeAll([batch]).toUint8Array(true);

// A driver's error arrives as a JSON record with its message.
function messageOf(text = '') {
  try {
    return JSON.parse(text).message ?? text;
  } catch {
    return text;
  }
}

// The TLS files made into one context before connecting: a key that is not
// the certificate's own, or a file that holds no PEM of its kind, is said
// in one line with the files it concerns.
let secureContext;
if (pem.ca) {
  try {
    secureContext = tls.createSecureContext({ ca: pem.ca, cert: pem.cert, key: pem.key, minVersion: 'TLSv1.2' });
  } catch (e) {
    const named = files.cert ? `certificate ${files.cert} and key ${files.key}` : `CA ${files.ca}`;
    const hint = /key values mismatch/.test(e.message) ? ': the key is not the certificate\'s own' : `: ${e.message}`;
    console.error(`cannot use the TLS files (${named})${hint}`);
    process.exit(1);
  }
}

function connect() {
  const socket = pem.ca ? tls.connect({ host, port, secureContext }) : net.connect(port, host);
  return new Promise((resolve, reject) => {
    socket.once(pem.ca ? 'secureConnect' : 'connect', () => resolve(socket));
    socket.once('error', (e) => reject(new Error(`cannot connect to ${host}:${port}: ${e.message}`)));
  });
}

const socket = await connect().catch((e) => {
  console.error(`error: ${e.message}`);
  process.exit(1);
});
// A failure of the connection (a refused certificate arrives as a TLS alert
// on the first read) ends the answer streams; its reason names it.
let broken = null;
socket.on('error', (e) => { broken ??= e; });
const answers = A.RecordBatchReader.readAll(socket)[Symbol.asyncIterator]();

// Whether the server has answered on this connection: past that, it took
// the client in (it is no TLS listener refusing a plain one, no endpoint
// refusing a peer), and a close is the server's own (shutting down, say).
let answered = false;

// Why the connection ended: the TLS alert's reason (a refused certificate
// is "certificate required" or "unsupported certificate"), or that the
// server closed it. Before any answer over plain TCP that is what a TLS
// listener does with a plain client and the peer-to-peer endpoint with a
// peer it does not know, or a server on its way down.
function endOf(e) {
  if (e) return `the connection failed: ${(e.reason ?? e.message).trim()}`;
  if (pem.ca || answered) return 'the server closed the connection';
  return 'the server closed the connection before answering (a TLS listener needs --ca, --cert and --key; ' +
    'the peer-to-peer endpoint closes a peer its iroh.principals do not name; or the server is shutting down)';
}

// The next answer stream on the connection, opened without closing the
// socket at its end.
async function nextStream(method) {
  const { value, done } = await answers.next().catch((e) => {
    throw new Error(`${method}: ${endOf(broken ?? e)}`);
  });
  if (done) throw new Error(`${method}: ${endOf(broken)}`);
  answered = true;
  await value.open({ autoDestroy: false });
  return value;
}

// Reads one answer stream to its end (stopping early would close the
// socket), handing each data batch to `onData`; throws the error it carries.
async function readAnswer(method, reader, onData) {
  let error = null;
  for await (const b of reader) {
    const level = b.metadata.get('tazu_rpc.log_level');
    if (level === 'EXCEPTION') error ??= messageOf(b.metadata.get('tazu_rpc.log_message'));
    else if (level === undefined && !error) await onData(b);
  }
  if (error) throw new Error(`${method}: ${error}`);
}

// A request stream: the parameters as one batch carrying the method, the
// protocol and both versions.
function request(method, columns) {
  socket.write(stream(row(columns, new Map([
    ['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'],
    ['tazu_rpc.protocol', 'org.mirelund.Corvane.v1'], ['tazu_rpc.protocol_version', '0.4.0']]))));
}

// A unary call answers one batch with one "result" cell holding the
// response record as a stream.
async function call(method, columns) {
  request(method, columns);
  let answer = null;
  await readAnswer(method, await nextStream(method), (b) => { answer = b; });
  if (!answer) throw new Error(`${method}: no answer`);
  return A.tableFromIPC(answer.getChildAt(0).get(0)).get(0);
}

// read_result streams: after its request the client writes an input stream
// (a schema, one batch a turn, the end marker) while the server writes the
// output stream, one batch of rows for each turn, until it ends the output.
// Each turn's batch is printed before the next turn is asked for.
async function readResult(S, resultId, printer) {
  request('read_result', [S, ['result_id', utf8, resultId], ['sequence', new A.Int64(), 0n]]);
  // The input stream, cut from a stream of one empty batch: its schema
  // message (all but the end marker of a stream of no batches), the batch
  // message (the tick, one a turn) and the end marker.
  const tickBatch = row([]);
  const whole = stream(tickBatch);
  const schemaOnly = new A.RecordBatchStreamWriter();
  schemaOnly.reset(undefined, tickBatch.schema);
  schemaOnly.finish();
  const head = schemaOnly.toUint8Array(true).subarray(0, -8);
  const tick = whole.subarray(head.length, -8);
  socket.write(head);
  socket.write(tick);
  const output = await nextStream('read_result');
  try {
    await readAnswer('read_result', output, async (b) => {
      await printer.batch(b);
      socket.write(tick);
    });
  } finally {
    socket.write(whole.subarray(-8));
  }
  await printer.header(output.schema);
}

const utf8 = new A.Utf8();
const option = new A.Struct([new A.Field('kind', utf8, false), new A.Field('string_value', utf8, true),
  new A.Field('bytes_value', new A.Binary(), true), new A.Field('int_value', new A.Int64(), true),
  new A.Field('double_value', new A.Float64(), true)]);
const options = new A.List(new A.Field('item', new A.Struct([
  new A.Field('key', utf8, false), new A.Field('value', option, false)]), true));

let session = null;
let failed = false;
try {
  const open = stream(row([['target', utf8, target], ['database_options', options, []],
                           ['connection_options', options, []]]));
  session = ['session_id', utf8, (await call('open_connection', [['request', new A.Binary(), open]])).session_id];
  const T = ['statement_id', utf8, (await call('new_statement', [session])).statement_id];
  await call('set_sql_query', [session, T, ['sql', utf8, sql]]);
  const { result_id: resultId } = await call('execute', [session, T]);
  await readResult(session, resultId, new RowPrinter());
} catch (e) {
  console.error(`error: ${e.message}`);
  failed = true;
} finally {
  // The session holds a connection to the database until it is closed.
  if (session && !broken) {
    try {
      await call('close_connection', [session]);
    } catch (e) {
      if (!failed) console.error(`error: ${e.message}`);
      failed = true;
    }
  }
  socket.end();
}
process.exitCode = failed ? 1 : 0;
