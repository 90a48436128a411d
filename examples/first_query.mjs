// A first query over HTTP: open a session on a target, run one SQL text and
// print its rows (a header of column names, then one tab-separated line a
// row). Needs node and the npm package apache-arrow, nothing of this tree.
//
//   node examples/first_query.mjs 'SELECT 1 AS one'
//
// CORVANE_URL (http://127.0.0.1:8080), CORVANE_TOKEN_FILE (.corvane-token)
// and CORVANE_TARGET (sqlite) name the server, its bearer token and the
// target; the defaults are those of `scripts/serve sqlite`.
import { readFileSync } from 'node:fs';
import * as A from 'apache-arrow';

const [sql] = process.argv.slice(2);
if (!sql) {
  console.error('usage: node examples/first_query.mjs <SQL>');
  process.exit(2);
}
const base = process.env.CORVANE_URL ?? 'http://127.0.0.1:8080';
const token = readFileSync(process.env.CORVANE_TOKEN_FILE ?? '.corvane-token', 'utf8').trim();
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

// POSTs one batch. The answer is a stream too: its batches, the state token
// of a streamed call, or an EXCEPTION batch that this throws.
async function post(path, batch) {
  const response = await fetch(`${base}/${path}`, {
    method: 'POST', body: stream(batch),
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/vnd.apache.arrow.stream' },
  });
  const body = new Uint8Array(await response.arrayBuffer());
  if (!response.headers.get('content-type')?.startsWith('application/vnd.apache.arrow.stream')) {
    throw new Error(`${path}: HTTP ${response.status} ${new TextDecoder().decode(body)}`);
  }
  const out = { batches: [], state: null, call: null };
  for (const b of A.RecordBatchReader.from(body)) {
    const level = b.metadata.get('tazu_rpc.log_level');
    if (level === 'EXCEPTION') throw new Error(`${path}: ${messageOf(b.metadata.get('tazu_rpc.log_message'))}`);
    out.state = b.metadata.get(STATE) ?? out.state;
    out.call = b.metadata.get(CALL) ?? out.call;
    if (level === undefined) out.batches.push(b);
  }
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
const call = (method, columns, leg = '') => post(method + leg, row(columns, new Map([
  ['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'], ['tazu_rpc.protocol_version', '0.4.0']])));
// A unary answer: one "result" cell holding the response record as a stream.
const record = ({ batches: [answer] }) => A.tableFromIPC(answer.getChildAt(0).get(0)).get(0);

const utf8 = new A.Utf8();
const option = new A.Struct([new A.Field('kind', utf8, false), new A.Field('string_value', utf8, true),
  new A.Field('bytes_value', new A.Binary(), true), new A.Field('int_value', new A.Int64(), true),
  new A.Field('double_value', new A.Float64(), true)]);
const options = new A.List(new A.Field('item', new A.Struct([
  new A.Field('key', utf8, false), new A.Field('value', option, false)]), true));
try {
  // open_connection takes a typed record, laid flat in the "request" cell.
  const open = stream(row([['target', utf8, target], ['database_options', options, []],
                           ['connection_options', options, []]]));
  const S = ['session_id', utf8, record(await call('open_connection', [['request', new A.Binary(), open]])).session_id];
  const T = ['statement_id', utf8, record(await call('new_statement', [S])).statement_id];
  await call('set_sql_query', [S, T, ['sql', utf8, sql]]);
  const { result_id: resultId } = record(await call('execute', [S, T]));
  // read_result streams: /init, then /exchange with the call token of /init
  // and the last state token, until an answer carries none.
  let read = await call('read_result', [S, ['result_id', utf8, resultId], ['sequence', new A.Int64(), 0n]], '/init');
  const callToken = read.call;
  const batches = [...read.batches];
  while (read.state) {
    read = await post('read_result/exchange', row([], new Map([[STATE, read.state], [CALL, callToken]])));
    batches.push(...read.batches);
  }
  const rows = batches.filter((b) => b.numRows > 0);
  console.log((rows[0] ?? batches[0])?.schema.fields.map((f) => f.name).join('\t') ?? '');
  for (const b of rows) {
    const columns = b.schema.fields.map((_, i) => b.getChildAt(i));
    for (let r = 0; r < b.numRows; ++r) console.log(columns.map((c) => String(c.get(r))).join('\t'));
  }
  await call('close_connection', [S]);
} catch (e) {
  console.error(`error: ${e.message}`);
  process.exit(1);
}
