// Request building shared by the gateway interop clients (TCP and HTTP):
// batches, parameter rows, typed request records, IPC stream framing, and
// reading errors and typed records back out of answers. Built with
// apache-arrow only, sharing no code with the server.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
export const A = require(require.resolve('apache-arrow', { paths: [path.join(here, '..', '..')] }));

export const PROTOCOL = 'org.mirelund.Corvane.v1';

// --- Building batches -------------------------------------------------------

export function batchOf(fields, columns, metadata) {
  const schema = new A.Schema(fields);
  const length = columns.length ? columns[0].length : 0;
  const data = A.makeData({
    type: new A.Struct(fields), length, nullCount: 0,
    children: columns.map((c) => c.data[0]),
  });
  return new A.RecordBatch(schema, data, metadata);
}

export function column(values, type) { return A.vectorFromArray(values, type); }

// A one-row named-parameter batch: [name, type, value] triples, non-nullable.
export function params(entries) {
  return batchOf(entries.map(([name, type]) => new A.Field(name, type, false)),
                 entries.map(([, type, value]) => column([value], type)));
}

export function streamBytes(batches, schema) {
  const writer = new A.RecordBatchStreamWriter();
  if (batches.length === 0) writer.reset(undefined, schema);
  for (const b of batches) writer.write(b);
  writer.finish();
  return writer.toUint8Array(true);
}

// The schema message, one batch message and the end marker of a stream, so
// that an input stream can be written turn by turn.
export function framing(schema) {
  const empty = streamBytes([], schema);
  return { head: empty.subarray(0, empty.length - 8), eos: empty.subarray(empty.length - 8) };
}
export function batchMessage(batch) {
  const whole = streamBytes([batch]);
  const { head } = framing(batch.schema);
  return whole.subarray(head.length, whole.length - 8);
}

export const utf8 = new A.Utf8();
export const binary = new A.Binary();
export const int64 = new A.Int64();
export const bool = new A.Bool();
export const optionValueType = new A.Struct([
  new A.Field('kind', utf8, false), new A.Field('string_value', utf8, true),
  new A.Field('bytes_value', binary, true), new A.Field('int_value', int64, true),
  new A.Field('double_value', new A.Float64(), true),
]);
export const namedOptionList = new A.List(new A.Field('item', new A.Struct([
  new A.Field('key', utf8, false), new A.Field('value', optionValueType, false)]), true));

// The "request" envelope of a typed request record: the record laid flat as
// a one-row batch, as an IPC stream in the envelope's one Binary cell.
export function typed(fields, values) {
  const inner = batchOf(fields, fields.map((f, i) => column([values[i]], f.type)));
  return params([['request', binary, streamBytes([inner])]]);
}
export const req = (name, type, nullable = false) => new A.Field(name, type, nullable);

// The batches of a bind exchange over a table of (a BIGINT, b VARCHAR):
// row(a, b) makes one row to bind, dataTurn(batch) and finishTurn the turn
// batches (fields nullable when `nullableTurns`, which the server then
// casts), and init(S, T) the /init parameters, whose schema_ipc is the bare
// schema message (the flatbuffer without the continuation marker and
// length prefix of its stream framing).
export function bindBatches({ nullableTurns = false } = {}) {
  const row = (a, b) => batchOf([new A.Field('a', int64, true), new A.Field('b', utf8, true)],
                                [column([BigInt(a)], int64), column([b], utf8)]);
  const turnSchema = [new A.Field('batch_ipc', binary, nullableTurns), new A.Field('finish', bool, nullableTurns)];
  const dataTurn = (b) => batchOf(turnSchema, [column([streamBytes([b])], binary), column([false], bool)]);
  const finishTurn = batchOf(turnSchema, [column([new Uint8Array(0)], binary), column([true], bool)]);
  const { head: schemaFrame } = framing(row(0, '').schema);
  const schemaLength = new DataView(schemaFrame.buffer, schemaFrame.byteOffset).getInt32(4, true);
  const init = (S, T) => params([S, T, ['schema_ipc', binary, schemaFrame.slice(8, 8 + schemaLength)]]);
  return { row, turnSchema, dataTurn, finishTurn, init };
}

export function errorOf(batch) {
  const extra = JSON.parse(batch.metadata.get('tazu_rpc.log_extra') ?? '{}');
  const e = new Error(batch.metadata.get('tazu_rpc.log_message'));
  e.type = extra.exception_type;
  e.kind = batch.metadata.get('tazu_rpc.error_kind');
  return e;
}

// A bare schema message (the flatbuffer alone), framed as a stream to read it.
export function schemaOf(message) {
  const padded = (message.length + 7) & ~7;
  const stream = new Uint8Array(8 + padded + 8);
  const view = new DataView(stream.buffer);
  view.setUint32(0, 0xffffffff, true);
  view.setInt32(4, padded, true);
  stream.set(message, 8);
  view.setUint32(8 + padded, 0xffffffff, true);
  return A.RecordBatchReader.from(stream).open().schema;
}

// The record inside a unary answer's "result" cell.
export function record(answer) {
  assert.equal(answer.schema.fields[0].name, 'result');
  const inner = A.tableFromIPC(answer.getChildAt(0).get(0));
  assert.equal(inner.numRows, 1);
  return inner.get(0);
}


// --- HTTP -------------------------------------------------------------------

export const ARROW = 'application/vnd.apache.arrow.stream';

// One unary call over HTTP: a POST of the request stream to
// {base}/{protocol}/{method}, with a bearer token when one is given, the body
// gzip-encoded on request. Answers { answer, error, status, headers,
// serverId }: the answer batch (with its metadata), the error of an
// EXCEPTION batch and the server id the first batch carries.
export async function postHttp(base, method, batch, { token = null, gzip = false } = {}) {
  const metadata = new Map([
    ['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'],
    ['tazu_rpc.protocol', PROTOCOL], ['tazu_rpc.protocol_version', '0.4.0'],
    ['tazu_rpc.request_id', `node-http-${method}`]]);
  let body = streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]);
  const headers = { 'Content-Type': ARROW, 'Accept-Encoding': 'gzip' };
  if (token) headers.Authorization = `Bearer ${token}`;
  if (gzip) {
    body = zlib.gzipSync(body);
    headers['Content-Encoding'] = 'gzip';
  }
  const response = await fetch(`${base}/${PROTOCOL}/${method}`, { method: 'POST', headers, body });
  const bytes = new Uint8Array(await response.arrayBuffer());
  const out = { status: response.status, headers: response.headers, answer: null, error: null, serverId: null };
  if (!(response.headers.get('content-type') ?? '').startsWith(ARROW)) return out;
  const reader = A.RecordBatchReader.from(bytes);
  for (const b of reader) {
    out.serverId ??= b.metadata.get('tazu_rpc.server_id') ?? null;
    const level = b.metadata.get('tazu_rpc.log_level');
    if (level === 'EXCEPTION') out.error = errorOf(b);
    else if (level === undefined) out.answer = b;
  }
  return out;
}


// --- Streamed calls over HTTP ----------------------------------------------
//
// A streamed call (read_result, bind, bind_stream) is a POST to /init and
// then one POST to /exchange per turn, each returning the state token of
// the last answer; the server keeps nothing of the stream between them.

export const STATE = 'tazu_rpc.stream_state#b64';
export const CALL = 'tazu_rpc.call_state#b64';

// One request of a streamed call: POST `body` to /init or /exchange and
// sort the answer's batches into data, logs, error and the tokens. `all`
// keeps every answer batch, `data` those with rows.
export async function streamPost(base, method, leg, body, token = null) {
  const headers = { 'Content-Type': ARROW };
  if (token) headers.Authorization = `Bearer ${token}`;
  const response = await fetch(`${base}/${PROTOCOL}/${method}/${leg}`, { method: 'POST', headers, body });
  assert.equal(response.status, 200, `${method}/${leg}: status ${response.status}`);
  const out = { data: [], all: [], error: null, state: null, call: null, headers: response.headers,
                errorHeader: response.headers.get('x-tazu-rpc-error') };
  for (const b of A.RecordBatchReader.from(new Uint8Array(await response.arrayBuffer()))) {
    const level = b.metadata.get('tazu_rpc.log_level');
    if (level === 'EXCEPTION') out.error = errorOf(b);
    if (b.metadata.has(STATE)) out.state = b.metadata.get(STATE);
    if (b.metadata.has(CALL)) out.call = b.metadata.get(CALL);
    if (level === undefined) out.all.push(b);
    if (level === undefined && b.numRows > 0) out.data.push(b);
  }
  return out;
}

export function initBody(method, batch) {
  const metadata = new Map([
    ['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'],
    ['tazu_rpc.protocol', PROTOCOL], ['tazu_rpc.protocol_version', '0.4.0'],
    ['tazu_rpc.request_id', `node-http-${method}-init`]]);
  return streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]);
}

// An exchange body: `batch` with its own metadata (a pointer's location,
// say) and the state token (and the call token or the cancel key when
// given).
export function exchangeBody(batch, { state, call = null, cancel = false }) {
  const metadata = new Map([...(batch.metadata ?? []), [STATE, state]]);
  if (call) metadata.set(CALL, call);
  if (cancel) metadata.set('tazu_rpc.cancel', '');
  return streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]);
}

export const tick = batchOf([], []);

// read_result from /init through /exchange turns until an answer carries no
// state token. Every other turn sends the call token as well. `batches`
// holds the batches with rows, `answers` every answer batch (pointers too).
export async function readResult(base, session, resultId, { sequence = 0n, token = null } = {}) {
  const init = params([['session_id', utf8, session], ['result_id', utf8, resultId], ['sequence', int64, sequence]]);
  let last = await streamPost(base, 'read_result', 'init', initBody('read_result', init), token);
  const call = last.call;
  const batches = [...last.data];
  const answers = [...last.all];
  let turns = 0;
  while (last.state && !last.error) {
    turns += 1;
    last = await streamPost(base, 'read_result', 'exchange',
                            exchangeBody(tick, { state: last.state, call: turns % 2 ? null : call }), token);
    batches.push(...last.data);
    answers.push(...last.all);
  }
  return { batches, answers, error: last.error, turns };
}

// A bind or bind_stream exchange: /init with `initBatch`, then one
// /exchange per turn batch, stopping at the first error; with `cancelAfter`
// a cancel follows that turn. Answers every exchange's answer.
export async function bindHttp(base, method, initBatch, turns, { token = null, cancelAfter = null } = {}) {
  const init = await streamPost(base, method, 'init', initBody(method, initBatch), token);
  assert.equal(init.error, null, init.error?.message);
  assert.ok(init.state && init.call, 'an exchange /init answers both tokens');
  let last = init;
  const answers = [];
  for (const [i, turn] of turns.entries()) {
    // Cached at the server: the call token is never needed here.
    last = await streamPost(base, method, 'exchange', exchangeBody(turn, { state: last.state }), token);
    answers.push(last);
    if (last.error) break;
    if (cancelAfter === i) {
      const cancelled = await streamPost(base, method, 'exchange',
                                         exchangeBody(tick, { state: last.state, cancel: true }), token);
      assert.equal(cancelled.state, null, 'a cancel ends the stream');
      assert.equal(cancelled.error, null, cancelled.error?.message);
      answers.push(cancelled);
      break;
    }
  }
  return answers;
}


// Named checks of an interop script: each prints "ok - name" or "not ok -
// name" with the failure (ctest fails the script on "not ok").
export class Checks {
  constructor() { this.failures = 0; }
  async run(name, body) {
    try {
      await body();
      console.log(`ok - ${name}`);
    } catch (e) {
      this.fail(name, e);
    }
  }
  fail(name, e) {
    this.failures += 1;
    console.log(`not ok - ${name}\n  ${e.stack ?? e}`);
  }
}

// Resolves with the number that `pattern` captures first in a child's output
// (`stream` is "stdout" or "stderr"); rejects when the child exits before.
export function portFrom(child, stream = 'stdout', pattern = /port (\d+)\n/) {
  return new Promise((resolve, reject) => {
    let text = '';
    child[stream].on('data', (d) => {
      text += d;
      const m = pattern.exec(text);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`${child.spawnfile} exited with ${code}`)));
  });
}
