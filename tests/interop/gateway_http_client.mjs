// The gateway conversation over HTTP, from node with apache-arrow and the
// platform's fetch, against gateway_harness --http on SQLite and DuckDB:
// every unary call is one POST of an Arrow IPC request stream with a bearer
// token, plain or gzip-encoded, and every answer is read from the Arrow IPC
// stream the server sends back (gzip-decoded by fetch). Streamed calls
// (read_result, bind, bind_stream) are a POST to /init and then one POST to
// /exchange per turn, each returning the state token of the last answer;
// the server keeps nothing of the stream between them.
//
// usage: node gateway_http_client.mjs <gateway_harness> <sqlite driver> <libduckdb.so>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  ARROW, PROTOCOL, bindBatches, bindHttp, exchangeBody, initBody, int64, namedOptionList, optionValueType,
  params, postHttp, readResult as wireReadResult, record, req, streamPost as wireStreamPost, tick, typed, utf8,
  Checks, portFrom,
} from './gateway_wire.mjs';
import { requireBuilt } from './require_built.mjs';

const [harnessPath, sqliteDriver, duckdbLibrary] = process.argv.slice(2);
if (!harnessPath || !sqliteDriver || !duckdbLibrary) {
  console.error('usage: node gateway_http_client.mjs <gateway_harness> <sqlite driver> <libduckdb.so>');
  process.exit(2);
}
requireBuilt([[harnessPath, 'gateway_harness'], [sqliteDriver, 'adbc_driver_sqlite'], [duckdbLibrary, null]]);

// One unary call over HTTP as alice unless told otherwise.
function post(base, method, batch, { token = 'alice-token', gzip = false } = {}) {
  return postHttp(base, method, batch, { token, gzip });
}

// A call that must succeed; answers the typed record inside its answer.
async function call(base, method, batch, options) {
  const got = await post(base, method, batch, options);
  assert.equal(got.status, 200, `${method}: status ${got.status}`);
  if (got.error) throw got.error;
  assert.equal(got.headers.get('x-tazu-rpc-error'), null);
  return record(got.answer);
}

const TOKEN = 'alice-token';
const streamPost = (base, method, leg, body) => wireStreamPost(base, method, leg, body, TOKEN);
const readResult = (base, session, resultId) => wireReadResult(base, session, resultId, { token: TOKEN });

async function streamed(base, target) {
  const call = (method, batch) => post(base, method, batch).then((got) => {
    if (got.error) throw got.error;
    return record(got.answer);
  });
  const session = (await call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    [target, [], []]))).session_id;
  const S = ['session_id', utf8, session];
  const newStatement = async () => ['statement_id', utf8, (await call('new_statement', params([S]))).statement_id];
  const T = await newStatement();
  const sql = (stmt, text) => call('set_sql_query', params([S, stmt, ['sql', utf8, text]]));
  await sql(T, 'CREATE TABLE http_s (a BIGINT, b VARCHAR)');
  await call('execute_update', params([S, T]));

  // bind and bind_stream: the turn batches are sent with nullable fields,
  // which the server casts to the declared non-nullable input schema.
  await sql(T, 'INSERT INTO http_s VALUES (?, ?)');
  const { row, dataTurn, finishTurn, init: bindParams } = bindBatches({ nullableTurns: true });
  const bindInit = bindParams(S, T);
  const bind = (method, turns, { cancelAfter = null } = {}) =>
    bindHttp(base, method, bindInit, turns, { token: TOKEN, cancelAfter });
  const single = await bind('bind', [dataTurn(row(1, 'one')), finishTurn]);
  assert.deepEqual(single.map((a) => a.error), [null, null]);
  assert.ok(single.every((a) => a.state), 'every exchange turn hands on a state token');
  await call('execute_update', params([S, T]));
  const streamedRows = await bind('bind_stream',
    [dataTurn(row(2, 'two')), dataTurn(row(3, 'three')), dataTurn(row(4, 'four')), finishTurn]);
  assert.deepEqual(streamedRows.map((a) => a.error), [null, null, null, null]);
  await call('execute_update', params([S, T]));
  const cancelled = await bind('bind_stream', [dataTurn(row(9, 'nine'))], { cancelAfter: 0 });
  assert.equal(cancelled.length, 2);

  // read_result to the end of a result of many batches.
  const Q = await newStatement();
  const execute = async (text) => {
    await sql(Q, text);
    return (await call('execute', params([S, Q]))).result_id;
  };
  let read = await readResult(base, session, await execute('SELECT a, b FROM http_s ORDER BY a'));
  assert.equal(read.error, null, read.error?.message);
  assert.deepEqual(read.batches.flatMap((b) => [...b.getChild('a')].map(Number)), [1, 2, 3, 4]);

  const n = 150000;
  read = await readResult(base, session, await execute(target === 'duckdb'
    ? `SELECT range::BIGINT AS v, 'row-' || range::VARCHAR AS label FROM range(${n})`
    : `WITH RECURSIVE c(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM c WHERE v < ${n - 1}) SELECT v, 'row-' || v AS label FROM c`));
  assert.equal(read.error, null, read.error?.message);
  assert.ok(read.batches.length > 2 && read.turns > 2, `${read.batches.length} batches in ${read.turns} turns`);
  let rows = 0; let sum = 0n;
  for (const b of read.batches) {
    rows += b.numRows;
    for (const v of b.getChild('v')) sum += BigInt(v);
    assert.equal(b.getChild('label').get(b.numRows - 1), `row-${b.getChild('v').get(b.numRows - 1)}`);
  }
  assert.equal(rows, n);
  assert.equal(sum, BigInt(n) * BigInt(n - 1) / 2n);

  // Another caller cannot continue alice's stream.
  const init = params([S, ['result_id', utf8, await execute('SELECT 1 AS one')], ['sequence', int64, 0n]]);
  const first = await streamPost(base, 'read_result', 'init', initBody('read_result', init));
  const response = await fetch(`${base}/${PROTOCOL}/read_result/exchange`, {
    method: 'POST', headers: { 'Content-Type': ARROW, Authorization: 'Bearer bob-token' },
    body: exchangeBody(tick, { state: first.state ?? 'none', call: first.call }) });
  assert.equal(response.status, 400);
  await call('close_connection', params([S]));
}

const checks = new Checks();

async function conversation(base, target, gzip) {
  const options = { gzip };
  const open = await call(base, 'open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    [target, [], []]), options);
  const session = open.session_id;
  assert.match(session, /^[0-9a-f-]{36}$/);
  const S = ['session_id', utf8, session];
  const stmt = (await call(base, 'new_statement', params([S]), options)).statement_id;
  const T = ['statement_id', utf8, stmt];
  const run = async (text) => {
    await call(base, 'set_sql_query', params([S, T, ['sql', utf8, text]]), options);
    return (await call(base, 'execute_update', params([S, T]), options)).rows_affected;
  };
  const table = `http_t_${gzip ? 'gz' : 'plain'}`;
  await run(`CREATE TABLE ${table} (a BIGINT, b VARCHAR)`);
  assert.equal(Number(await run(`INSERT INTO ${table} VALUES (1, 'one'), (2, 'two')`)), 2);
  await call(base, 'set_sql_query', params([S, T, ['sql', utf8, `SELECT a, b FROM ${table}`]]), options);
  const executed = await call(base, 'execute', params([S, T]), options);
  assert.ok(executed.result_id.length > 0);

  if (target === 'sqlite') {
    const setFields = [req('session_id', utf8), req('key', utf8), req('value', optionValueType)];
    await call(base, 'set_connection_option', typed(setFields, [session, 'adbc.connection.autocommit',
      { kind: 'string', string_value: 'false', bytes_value: null, int_value: null, double_value: null }]), options);
    const got = await call(base, 'get_connection_option',
      params([S, ['key', utf8, 'adbc.connection.autocommit'], ['value_type', utf8, 'string']]), options);
    assert.equal(got.value.kind, 'string');
    await run(`INSERT INTO ${table} VALUES (100, 'kept')`);
    await call(base, 'commit', params([S]), options);
    await run(`INSERT INTO ${table} VALUES (200, 'dropped')`);
    await call(base, 'rollback', params([S]), options);
  }

  // Another caller does not see alice's session.
  const foreign = await post(base, 'new_statement', params([S]), { token: 'bob-token', gzip });
  assert.equal(foreign.status, 200);
  assert.equal(foreign.headers.get('x-tazu-rpc-error'), 'true');
  assert.ok(foreign.error);

  // A failed call: status 200, the error header, the error in the stream.
  const failed = await post(base, 'commit', params([['session_id', utf8, '']]), options);
  assert.equal(failed.status, 200);
  assert.equal(failed.headers.get('x-tazu-rpc-error'), 'true');
  assert.equal(failed.error?.type, 'ValueError');
  assert.match(failed.error.message, /handle or option key must not be empty/);

  await call(base, 'close_statement', params([S, T]), options);
  await call(base, 'close_connection', params([S]), options);
  const gone = await post(base, 'new_statement', params([S]), options);
  assert.equal(gone.error?.kind, 'adbc.not_found');
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'gateway-http-client-'));
const harness = spawn(harnessPath, ['--http', sqliteDriver, path.join(dir, 'node.db'), duckdbLibrary],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
try {
  const port = await portFrom(harness);
  const base = `http://127.0.0.1:${port}`;
  for (const target of ['sqlite', 'duckdb']) {
    for (const gzip of [false, true]) {
      await checks.run(`unary conversation with ${target}${gzip ? ', gzip bodies' : ''}`, () => conversation(base, target, gzip));
    }
  }
  for (const target of ['sqlite', 'duckdb']) {
    await checks.run(`streamed calls with ${target}`, () => streamed(base, target));
  }
  await checks.run('refused callers', async () => {
    const open = typed([req('target', utf8), req('database_options', namedOptionList),
      req('connection_options', namedOptionList)], ['sqlite', [], []]);
    const wrong = await post(base, 'open_connection', open, { token: 'wrong-token' });
    assert.equal(wrong.status, 401);
    assert.equal(wrong.headers.get('tazu-auth-reason'), 'invalid_credential');
    const anonymous = await post(base, 'open_connection', open, { token: null });
    assert.equal(anonymous.status, 200);
    assert.equal(anonymous.headers.get('x-tazu-rpc-error'), 'true');
    assert.ok(anonymous.error);
    const text = await fetch(`${base}/${PROTOCOL}/open_connection`, {
      method: 'POST', headers: { 'Content-Type': 'text/plain', Authorization: 'Bearer alice-token' }, body: 'x' });
    assert.equal(text.status, 415);
    assert.equal(await text.text(), 'need arrow content type');
  });
} catch (e) {
  checks.fail('harness', e);
} finally {
  harness.stdin.end();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(checks.failures === 0 ? 0 : 1);
