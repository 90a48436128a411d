// A first query over HTTP: open a session on a target, run one SQL text and
// print its rows as they arrive (a header of column names, then one
// tab-separated line a row). Needs node and the npm package apache-arrow,
// nothing of this tree but rows.mjs beside it.
//
//   node examples/first_query.mjs 'SELECT 1 AS one'
//
// CORVANE_URL (http://127.0.0.1:8080), CORVANE_TOKEN_FILE (.corvane-token)
// and CORVANE_TARGET (sqlite) name the server, its bearer token and the
// target; the defaults are those of `scripts/serve sqlite`. Set empty,
// CORVANE_TOKEN_FILE= sends no token: a listener with
// require_authentication = false refuses any token presented.
//
//   CORVANE_TOKEN_FILE= node examples/first_query.mjs 'SELECT 1 AS one
import { readFileSync } from 'node:fs';
import * as A from 'apache-arrow';

import { RowPrinter, reasonOf } from './rows.mjs';

const [sql] = process.argv.slice(2);
if (!sql) {
  console.error('usage: node examples/first_query.mjs <SQL>\n' +
                '(CORVANE_TOKEN_FILE names the bearer token\'s file; set empty, no token is sent)');
  process.exit(2);
}
const base = process.env.CORVANE_URL ?? 'http://127.0.0.1:8080';
const tokenFile = process.env.CORVANE_TOKEN_FILE ?? '.corvane-token';
let token = null;
if (tokenFile !== '') {
  try {
    token = readFileSync(tokenFile, 'utf8').trim();
  } catch (e) {
    console.error(`cannot read token file ${tokenFile}: ${reasonOf(e)}; ` +
                  'start `scripts/serve sqlite demo.db --create` first or set CORVANE_TOKEN_FILE ' +
                  '(empty for none)');
    process.exit(1);
  }
}
const target = process.env.CORVANE_TARGET ?? 'sqlite';
const STATE = 'tazu_rpc.stream_state#b64';
const CALL = 'tazu_rpc.call_state#b64';

// A one-row batch of non-nullable columns: [name, type, value] triples.
function row(columns, metadata) {
  const schema = new A.Schema(columns.map(([name, type]) => new A.Field(name, type, false)));
  const children = columns.map(([, type, value]) => A.vectorFromArray([value], type).data[0]);
  const data = A.makeData({
    type: new A.Struct(schema.fields), length: columns.length ? 1 : 0, nullCount: 0, children });
  return new A.RecordBatch(schema, data, metadata);
}
const stream = (batch) => A.RecordBatchStreamWriter.writeAll([batch]).toUint8Array(true);

// POSTs one batch and reads the answer stream as it arrives: each data
// batch goes to `onData` (or is kept when there is none); the state and
// call tokens of a streamed call are kept; an EXCEPTION batch throws.
async function post(path, batch, onData = null) {
  let response;
  try {
    response = await fetch(`${base}/${path}`, {
      method: 'POST', body: stream(batch),
      headers: {
        ...(token === null ? {} : { Authorization: `Bearer ${token}` }),
        'Content-Type': 'application/vnd.apache.arrow.stream',
      },
    });
  } catch (e) {
    throw new Error(`${path}: ${e.cause?.message ?? e.message}`);
  }
  if (!response.headers.get('content-type')?.startsWith('application/vnd.apache.arrow.stream')) {
    throw new Error(`${path}: HTTP ${response.status} ${await response.text()}`);
  }
  const out = { batches: [], state: null, call: null, schema: null };
  const reader = await A.RecordBatchReader.from(response.body);
  for await (const b of reader) {
    const level = b.metadata.get('tazu_rpc.log_level');
    if (level === 'EXCEPTION') throw new Error(`${path}: ${messageOf(b.metadata.get('tazu_rpc.log_message'))}`);
    out.state = b.metadata.get(STATE) ?? out.state;
    out.call = b.metadata.get(CALL) ?? out.call;
    if (level !== undefined) continue;
    if (onData) await onData(b);
    else out.batches.push(b);
  }
  out.schema = reader.schema;
  // fetch hands the connection back to its pool a turn after the answer's
  // end: without this wait every next call would open another connection,
  // and the one left behind would sit idle, for a server at its bound to
  // close just as a later call picks it up again.
  await new Promise((resolve) => setImmediate(resolve));
  return out;
}

// A driver's error arrives as a JSON record with its message.
function messageOf(text = '') {
  try {
    return JSON.parse(text).message ?? text;
  } catch {
    return text;
  }
}

// A call's first batch carries the method and both versions.
const call = (method, columns, leg = '', onData = null) => post(method + leg, row(columns, new Map([
  ['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'], ['tazu_rpc.protocol_version', '0.4.0']])), onData);
// A unary answer: one "result" cell holding the response record as a stream.
const record = ({ batches: [answer] }) => A.tableFromIPC(answer.getChildAt(0).get(0)).get(0);

const utf8 = new A.Utf8();
const option = new A.Struct([new A.Field('kind', utf8, false), new A.Field('string_value', utf8, true),
  new A.Field('bytes_value', new A.Binary(), true), new A.Field('int_value', new A.Int64(), true),
  new A.Field('double_value', new A.Float64(), true)]);
const options = new A.List(new A.Field('item', new A.Struct([
  new A.Field('key', utf8, false), new A.Field('value', option, false)]), true));

let session = null;
let failed = false;
try {
  // open_connection takes a typed record, laid flat in the "request" cell.
  const open = stream(row([['target', utf8, target], ['database_options', options, []],
                           ['connection_options', options, []]]));
  session = ['session_id', utf8, record(await call('open_connection', [['request', new A.Binary(), open]])).session_id];
  const T = ['statement_id', utf8, record(await call('new_statement', [session])).statement_id];
  await call('set_sql_query', [session, T, ['sql', utf8, sql]]);
  const { result_id: resultId } = record(await call('execute', [session, T]));
  // read_result streams: /init, then /exchange with the call token of /init
  // and the last state token, until an answer carries none. Each batch is
  // printed as it is read.
  const printer = new RowPrinter();
  const print = (b) => printer.batch(b);
  let read = await call('read_result', [session, ['result_id', utf8, resultId], ['sequence', new A.Int64(), 0n]],
                        '/init', print);
  const callToken = read.call;
  while (read.state) {
    read = await post('read_result/exchange', row([], new Map([[STATE, read.state], [CALL, callToken]])), print);
  }
  await printer.header(read.schema);
} catch (e) {
  console.error(`error: ${e.message}`);
  failed = true;
} finally {
  // The session holds a connection to the database until it is closed.
  if (session) {
    try {
      await call('close_connection', [session]);
    } catch (e) {
      if (!failed) console.error(`error: ${e.message}`);
      failed = true;
    }
  }
}
process.exitCode = failed ? 1 : 0;
