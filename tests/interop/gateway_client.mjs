// A gateway client that shares no code with ours: node with apache-arrow.
// It builds every request stream itself from the wire rules (the request
// envelope metadata, the parameter schemas, typed request records nested as
// IPC streams in a "request" cell, bind turns, producer ticks) and holds one
// conversation per engine with the gateway served by gateway_harness over
// loopback TCP: open a connection, DDL, bind a batch and a stream of
// batches, execute, read every batch of a large result, catalog calls at
// every depth, options, commit and rollback, close.
//
// With --tls the harness serves mutual TLS and the client connects with
// node's tls module, presenting an X.509-SVID made here with the openssl
// command line; the gateway then sees it as the "spiffe" caller.
//
// With --iroh the harness serves the gateway over QUIC, and the client
// reaches it through an independent QUIC stack: the Go peer's forward script
// carries each local TCP connection over one bidirectional stream of one QUIC
// connection, so each conversation is one logical stream. Sessions belong
// to the QUIC connection that opened them: a second connection of the same
// endpoint (the same key, so the same principal) can use a session of the
// first while the first lives, and loses exactly that session when the first
// closes. When the harness shuts down, the Go peer must see its connection
// closed with code 0 and "tazu-rpc transport closed".
//
// usage: node gateway_client.mjs <gateway_harness> <sqlite driver> <libduckdb.so> [--tls | --iroh <quic_peer>]
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import {
  A, PROTOCOL, batchOf, binary, bindBatches, bool, column, errorOf, framing, batchMessage, int64,
  namedOptionList, optionValueType, params, record, req, streamBytes, typed, utf8, Checks,
} from './gateway_wire.mjs';
import { Connection, connectTcp, makeCertificates } from './gateway_tcp.mjs';
import { requireBuilt } from './require_built.mjs';

const [harnessPath, sqliteDriver, duckdbLibrary, mode, quicPeer] = process.argv.slice(2);
const useTls = mode === '--tls';
const useIroh = mode === '--iroh' && quicPeer !== undefined;
if (!harnessPath || !sqliteDriver || !duckdbLibrary || (mode !== undefined && !useTls && !useIroh)) {
  console.error('usage: node gateway_client.mjs <gateway_harness> <sqlite driver> <libduckdb.so> [--tls | --iroh <quic_peer>]');
  process.exit(2);
}
requireBuilt([[harnessPath, 'gateway_harness'], [sqliteDriver, 'adbc_driver_sqlite'], [duckdbLibrary, null],
              ...(useIroh ? [[quicPeer, 'quic_go_peer']] : [])]);
const WAIT_MS = 60000;

// The lines a child prints; until(prefix) resolves with the first one not
// yet taken that starts with `prefix`, within WAIT_MS.
function linesOf(child, name) {
  const seen = [];
  let waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    seen.push(line);
    waiting = waiting.filter((check) => !check());
  });
  return (prefix) => new Promise((resolve, reject) => {
    const check = () => {
      const i = seen.findIndex((line) => line.startsWith(prefix));
      if (i < 0) return false;
      resolve(seen.splice(i, 1)[0]);
      return true;
    };
    if (check()) return;
    waiting.push(check);
    setTimeout(() => reject(new Error(`${name}: no "${prefix}" line within ${WAIT_MS} ms; saw ${JSON.stringify(seen)}`)),
               WAIT_MS).unref();
  });
}

// --- The conversation -------------------------------------------------------

const checks = new Checks();

const tick = batchOf([], []);

async function conversation(conn, target) {
  const open = await conn.call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    [target, [], []]));
  const session = record(open).session_id;
  assert.match(session, /^[0-9a-f-]{36}$/);
  const S = ['session_id', utf8, session];
  const stmt = record(await conn.call('new_statement', params([S]))).statement_id;
  const T = ['statement_id', utf8, stmt];
  const sql = (text) => conn.call('set_sql_query', params([S, T, ['sql', utf8, text]]));
  const update = async () => record(await conn.call('execute_update', params([S, T]))).rows_affected;

  await sql('CREATE TABLE node_t (a BIGINT, b VARCHAR)');
  await update();

  // Bind one batch, then a stream of three.
  await sql('INSERT INTO node_t VALUES (?, ?)');
  const { row, turnSchema, dataTurn, finishTurn, init } = bindBatches();
  const bindInit = init(S, T);
  const single = await conn.stream('bind', bindInit, new A.Schema(turnSchema), [dataTurn(row(1, 'one')), finishTurn]);
  assert.equal(single.error, null, single.error?.message);
  assert.ok(single.finished);
  assert.equal(single.batches.length, 2);
  assert.equal(single.batches[1].getChildAt(0).get(0), true);
  await update();
  const streamed = await conn.stream('bind_stream', bindInit, new A.Schema(turnSchema),
    [dataTurn(row(2, 'two')), dataTurn(row(3, 'three')), dataTurn(row(4, 'four')), finishTurn]);
  assert.equal(streamed.error, null, streamed.error?.message);
  assert.equal(streamed.batches.length, 4);
  await update();
  const twice = await conn.stream('bind', bindInit, new A.Schema(turnSchema),
    [dataTurn(row(5, 'x')), dataTurn(row(6, 'y')), finishTurn]);
  assert.equal(twice.error?.type, 'AdbcError');
  assert.match(twice.error.message, /bind requires exactly one record batch/);

  // Read results with producer ticks until the server ends the stream.
  const readAll = async (resultId, sequence = 0n, maxTurns = 100000) => conn.stream('read_result',
    params([S, ['result_id', utf8, resultId], ['sequence', int64, BigInt(sequence)]]), tick.schema,
    Array(maxTurns).fill(tick));
  const query = record(await conn.call('new_statement', params([S]))).statement_id;
  const Q = ['statement_id', utf8, query];
  const execute = async (text) => {
    await conn.call('set_sql_query', params([S, Q, ['sql', utf8, text]]));
    return record(await conn.call('execute', params([S, Q]))).result_id;
  };
  let read = await readAll(await execute('SELECT a, b FROM node_t ORDER BY a'));
  assert.equal(read.error, null, read.error?.message);
  assert.ok(read.finished);
  const values = read.batches.flatMap((b) => [...b.getChild('a')].map(Number));
  assert.deepEqual(values, [1, 2, 3, 4]);

  const n = 150000;
  const big = await execute(target === 'duckdb'
    ? `SELECT range::BIGINT AS v, 'row-' || range::VARCHAR AS label FROM range(${n})`
    : `WITH RECURSIVE c(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM c WHERE v < ${n - 1}) SELECT v, 'row-' || v AS label FROM c`);
  read = await readAll(big);
  assert.equal(read.error, null, read.error?.message);
  assert.ok(read.batches.length > 2);
  let rows = 0; let sum = 0n;
  for (const b of read.batches) {
    rows += b.numRows;
    for (const v of b.getChild('v')) sum += BigInt(v);
    assert.equal(b.getChild('label').get(b.numRows - 1), `row-${b.getChild('v').get(b.numRows - 1)}`);
  }
  assert.equal(rows, n);
  assert.equal(sum, BigInt(n) * BigInt(n - 1) / 2n);

  // A fresh result asked at a sequence it has not reached.
  const wrong = await readAll(await execute('SELECT 1 AS one'), 5n, 2);
  assert.equal(wrong.error?.kind, 'adbc.invalid_state');
  assert.match(wrong.error.message, /invalid result sequence: expected 0, got 5/);

  // Catalog at every depth, table types and info, each read as a result.
  const objectsFields = [req('session_id', utf8), req('depth', int64), req('catalog', utf8, true),
    req('db_schema', utf8, true), req('table_name', utf8, true),
    req('table_types', new A.List(new A.Field('item', utf8, true)), true), req('column_name', utf8, true)];
  for (const depth of [0n, 1n, 2n, 3n]) {
    const answer = await conn.call('get_objects', typed(objectsFields, [session, depth, null, null, null, null, null]));
    const objects = await readAll(record(answer).result_id);
    assert.equal(objects.error, null, objects.error?.message);
    assert.ok(objects.batches.reduce((k, b) => k + b.numRows, 0) >= 1, `depth ${depth}`);
  }
  const types = await readAll(record(await conn.call('get_table_types', params([S]))).result_id);
  assert.equal(types.error, null);
  const info = await conn.call('get_info', typed(
    [req('session_id', utf8), req('codes', new A.List(new A.Field('item', int64, true)), true)], [session, null]));
  assert.equal((await readAll(record(info).result_id)).error, null);

  if (target === 'sqlite') {
    // Autocommit off through a typed option request, then commit and roll back.
    const setFields = [req('session_id', utf8), req('key', utf8), req('value', optionValueType)];
    await conn.call('set_connection_option', typed(setFields, [session, 'adbc.connection.autocommit',
      { kind: 'string', string_value: 'false', bytes_value: null, int_value: null, double_value: null }]));
    const got = record(await conn.call('get_connection_option',
      params([S, ['key', utf8, 'adbc.connection.autocommit'], ['value_type', utf8, 'string']])));
    assert.equal(got.value.kind, 'string');
    // A fresh statement: the bound one still expects parameters.
    const U = ['statement_id', utf8, record(await conn.call('new_statement', params([S]))).statement_id];
    const run = async (text) => {
      await conn.call('set_sql_query', params([S, U, ['sql', utf8, text]]));
      await conn.call('execute_update', params([S, U]));
    };
    await run('INSERT INTO node_t VALUES (100, \'kept\')');
    await conn.call('commit', params([S]));
    await run('INSERT INTO node_t VALUES (200, \'dropped\')');
    await conn.call('rollback', params([S]));
    read = await readAll(await execute('SELECT a FROM node_t WHERE a >= 100'));
    assert.deepEqual(read.batches.flatMap((b) => [...b.getChild('a')].map(Number)), [100]);
  }

  // Errors travel in band and the connection goes on.
  await assert.rejects(conn.call('commit', params([['session_id', utf8, '']])),
    (e) => e.type === 'ValueError' && /handle or option key must not be empty/.test(e.message));
  await conn.call('close_statement', params([S, T]));
  await conn.call('close_connection', params([S]));
  await assert.rejects(conn.call('new_statement', params([S])), (e) => e.kind === 'adbc.not_found');
}

const dir = mkdtempSync(path.join(os.tmpdir(), 'gateway-client-'));
let harnessArgs = [sqliteDriver, path.join(dir, 'node.db'), duckdbLibrary];
if (useTls) {
  makeCertificates(dir);
  harnessArgs = harnessArgs.concat(['--tls', path.join(dir, 'server.pem'), path.join(dir, 'server.key'),
                                    path.join(dir, 'ca.pem'), 'interop.test']);
}
if (useIroh) {
  const keyFile = path.join(dir, 'iroh.key');
  writeFileSync(keyFile, `${randomBytes(32).toString('hex')}\n`, { mode: 0o600 });
  harnessArgs = ['--iroh', keyFile, ...harnessArgs];
}
const harness = spawn(harnessPath, harnessArgs, { stdio: ['pipe', 'pipe', 'inherit'] });
const harnessLines = linesOf(harness, 'gateway_harness');
const peers = [];
// A Go peer dialling the harness with `key`, forwarding local TCP
// connections over its one QUIC connection; it closes that connection (code
// 0) when its standard input ends.
async function dialPeer(port, endpointId, key) {
  const child = spawn(quicPeer, ['dial', '-addr', `127.0.0.1:${port}`, '-id', endpointId, '-key', key,
                                 '-script', 'forward', '-stdin-close'], { stdio: ['pipe', 'pipe', 'inherit'] });
  peers.push(child);
  const lines = linesOf(child, 'quic_peer');
  assert.equal(await lines('connected'), `connected ${endpointId}`);
  return { child, lines, port: Number((await lines('forwarding ')).slice(11)) };
}
const peerKey = randomBytes(32).toString('hex');

async function sessionsFollowTheirConnection(first, second) {
  const connect = async (peer) => {
    const socket = await connectTcp('127.0.0.1', peer.port, null);
    return { socket, conn: new Connection(socket) };
  };
  const open = async ({ conn }) => record(await conn.call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    ['sqlite', [], []]))).session_id;
  // Each probe closes the statement it made, so polling never meets the session's statement quota.
  const alive = async ({ conn }, session) => {
    const S = ['session_id', utf8, session];
    try {
      const statement = record(await conn.call('new_statement', params([S]))).statement_id;
      await conn.call('close_statement', params([S, ['statement_id', utf8, statement]]));
      return true;
    } catch (e) {
      if (e.kind === 'adbc.not_found') return false;
      throw e;
    }
  };
  const a = await connect(first);
  const b = await connect(second);
  const ofFirst = await open(a);
  const ofSecond = await open(b);
  assert.ok(await alive(b, ofFirst), 'a live connection\'s session serves its principal elsewhere');
  a.socket.destroy();
  first.child.stdin.end();
  assert.equal(await first.lines('closed'), 'closed app code=0 reason=');
  // The gateway learns of the close a round trip later.
  const until = Date.now() + WAIT_MS;
  while (await alive(b, ofFirst)) {
    assert.ok(Date.now() < until, 'the first connection\'s session outlived it');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.ok(await alive(b, ofSecond), 'the second connection\'s session went with the first');
  b.socket.destroy();
}

let closing = null;
try {
  const harnessPort = Number((await harnessLines('port ')).slice(5));
  let port = harnessPort;
  let endpointId = null;
  if (useIroh) {
    endpointId = (await harnessLines('endpoint ')).slice(9);
    closing = await dialPeer(harnessPort, endpointId, peerKey);
    port = closing.port;
  }
  const over = useTls ? ' over mutual TLS' : useIroh ? ' over QUIC' : '';
  for (const target of ['sqlite', 'duckdb']) {
    await checks.run(`conversation with ${target}${over}`, async () => {
      const socket = await connectTcp('127.0.0.1', port, useTls
        ? { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'client.pem'), key: path.join(dir, 'client.key') }
        : null);
      try {
        await conversation(new Connection(socket), target);
      } finally {
        socket.end();
        socket.destroy();
      }
    });
  }
  if (useIroh) {
    await checks.run('sessions end with the QUIC connection that opened them, and only those', async () => {
      const first = closing;
      closing = await dialPeer(harnessPort, endpointId, peerKey);
      await sessionsFollowTheirConnection(first, closing);
    });
    await checks.run('shutdown closes the QUIC connection with code 0 and its reason', async () => {
      harness.stdin.end();
      assert.equal(await closing.lines('closed'), 'closed app code=0 reason=tazu-rpc transport closed');
    });
  }
} catch (e) {
  checks.fail('harness', e);
} finally {
  harness.stdin.end();
  for (const child of peers) child.kill();
  rmSync(dir, { recursive: true, force: true });
}
process.exit(checks.failures === 0 ? 0 : 1);
