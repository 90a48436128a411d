// The built corvane-server serving over HTTP, driven from node's fetch with
// apache-arrow: `serve sqlite` on a new file with the token from its token
// file (the conversation with a bind and a result stream, the refused
// callers, the server id in the answers, the file whole after SIGTERM), and the shutdown with open
// sessions, with a query still running past the grace period, and the
// reaper's count after a one-second time-to-live.
//
// usage: node serve_process_client.mjs <corvane-server> <folder of the SQLite driver's manifest>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  Checks, bindBatches, bindHttp, namedOptionList, params, postHttp, readResult, record, req, typed, utf8,
} from './gateway_wire.mjs';
import { requireBuilt } from './require_built.mjs';

const [serverArg, driverArg] = process.argv.slice(2);
if (!serverArg || !driverArg) {
  console.error('usage: node serve_process_client.mjs <corvane-server> <folder of the SQLite driver\'s manifest>');
  process.exit(2);
}

const serverPath = path.resolve(serverArg);
const driverFolder = path.resolve(driverArg);
requireBuilt([[serverPath, 'corvane-server'], [path.join(driverFolder, 'libadbc_driver_sqlite.so'), 'adbc_driver_sqlite']]);
const TOKEN = 'token-0123456789';
const WAIT_MS = 60_000;
const SANITIZER_REPORT = /ERROR: (Address|Leak|Thread)Sanitizer|runtime error:/;

// --- The server as a child -------------------------------------------------

class Server {
  constructor(args, cwd, env = {}) {
    this.out = '';
    this.err = '';
    this.waiters = [];
    this.child = spawn(serverPath, args, {
      cwd, stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, NO_COLOR: '1', ADBC_DRIVER_PATH: driverFolder, ...env },
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => resolve({ code, signal }));
      this.child.on('error', (e) => resolve({ code: null, signal: null, error: e.message }));
    });
    this.child.stdout.on('data', (d) => { this.out += d; this.wake(); });
    this.child.stderr.on('data', (d) => { this.err += d; });
  }

  wake() {
    this.waiters = this.waiters.filter(({ test, resolve }) => {
      const got = test(this.out);
      if (got) resolve(got);
      return !got;
    });
  }

  // What `test` answers for the standard output once it answers something.
  // Every wait has a hang guard of WAIT_MS.
  until(test, what) {
    const got = test(this.out);
    if (got) return Promise.resolve(got);
    return new Promise((resolve, reject) => {
      this.waiters.push({ test, resolve });
      this.exited.then(({ code }) => reject(new Error(`exited (${code}) before ${what}:\n${this.out}\n${this.err}`)));
      setTimeout(() => reject(new Error(`no ${what} within ${WAIT_MS} ms:\n${this.out}\n${this.err}`)), WAIT_MS).unref();
    });
  }

  // The first match of `pattern` in the standard output.
  line(pattern, what = String(pattern)) { return this.until((out) => pattern.exec(out), what); }

  // The exit; a child still running after WAIT_MS is killed.
  ended() {
    const timer = setTimeout(() => this.child.kill('SIGKILL'), WAIT_MS);
    return this.exited.then((exit) => {
      clearTimeout(timer);
      if (exit.signal === 'SIGKILL') throw new Error(`did not end within ${WAIT_MS} ms:\n${this.out}\n${this.err}`);
      return exit;
    });
  }

  // Waits for the listening event; the base URL of the port the system chose,
  // which the event names as the child's listening socket has it.
  async listening() {
    const event = await this.line(/INFO corvane_server: Corvane listening address=127\.0\.0\.1:(\d+) transport=http\n/, 'listening');
    const port = listeningPort(this.child.pid);
    if (Number(event[1]) !== port) throw new Error(`the listening event names port ${event[1]}, the socket has ${port}`);
    return `http://127.0.0.1:${port}`;
  }

  count(text) { return this.out.split(text).length - 1; }

  stop(signal) {
    this.child.kill(signal);
    return this.ended();
  }
}

// The port of the child's own listening TCP socket: its descriptors' socket
// inodes against /proc/PID/net/tcp.
function listeningPort(pid) {
  const inodes = new Set();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  for (const row of readFileSync(`/proc/${pid}/net/tcp`, 'utf8').split('\n').slice(1)) {
    const f = row.trim().split(/\s+/);
    if (f.length > 9 && f[3] === '0A' && inodes.has(f[9])) return parseInt(f[1].split(':')[1], 16);
  }
  throw new Error(`no listening socket of ${pid}`);
}

// CPU time the child has used, in clock ticks.
function cpuTicks(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);
}

// --- Calls -----------------------------------------------------------------

// One unary call with `token` (none when null).
const post = (base, method, batch, token) => postHttp(base, method, batch, { token });

// A client of one server with one token.
class Client {
  constructor(base, token) { this.base = base; this.token = token; }

  async call(method, batch) {
    const got = await post(this.base, method, batch, this.token);
    assert.equal(got.status, 200, `${method}: status ${got.status}`);
    if (got.error) throw got.error;
    return record(got.answer);
  }

  async open(target) {
    const open = typed([req('target', utf8), req('database_options', namedOptionList),
      req('connection_options', namedOptionList)], [target, [], []]);
    return (await this.call('open_connection', open)).session_id;
  }

  async statement(session) {
    return (await this.call('new_statement', params([['session_id', utf8, session]]))).statement_id;
  }

  async setSql(session, statement, sql) {
    await this.call('set_sql_query', params([['session_id', utf8, session], ['statement_id', utf8, statement],
      ['sql', utf8, sql]]));
  }

  async update(session, statement, sql) {
    await this.setSql(session, statement, sql);
    const S = ['session_id', utf8, session];
    return Number((await this.call('execute_update', params([S, ['statement_id', utf8, statement]]))).rows_affected);
  }
}

const OPEN_SQLITE = typed([req('target', utf8), req('database_options', namedOptionList),
  req('connection_options', namedOptionList)], ['sqlite', [], []]);

// --- Checks ----------------------------------------------------------------

const checks = new Checks();
const scratch = mkdtempSync(path.join(os.tmpdir(), 'corvane-serve-node-'));

function folder(name) {
  const dir = path.join(scratch, name);
  execFileSync('mkdir', ['-p', dir]);
  return dir;
}

// A configuration file in a new folder; the folder.
function configured(name, serverLines) {
  const dir = folder(name);
  writeFileSync(path.join(dir, 'corvane.toml'),
    `[server]\nlisten = "127.0.0.1:0"\n${serverLines}` +
    `[auth.static_bearer_tokens]\n"${TOKEN}" = "alice"\n[targets.main]\ndriver = "sqlite"\n`);
  return dir;
}

function assertCleanStderr(server) {
  assert.doesNotMatch(server.err, SANITIZER_REPORT, server.err);
}

await checks.run('serve sqlite: the conversation with the token file, then SIGTERM leaves the file whole', async () => {
  const dir = folder('sqlite');
  const server = new Server(['serve', 'sqlite', 'demo.db', '--create', '--listen', '127.0.0.1:0'], dir);
  try {
    const base = await server.listening();
    const token = readFileSync(path.join(dir, '.corvane-token'), 'utf8').trim();
    assert.match(token, /^[0-9a-f]{64}$/);
    const client = new Client(base, token);
    const session = await client.open('sqlite');
    assert.match(session, /^[0-9a-f-]{36}$/);
    const statement = await client.statement(session);
    const S = ['session_id', utf8, session];
    const T = ['statement_id', utf8, statement];
    await client.update(session, statement, 'CREATE TABLE kept (a BIGINT, b TEXT)');
    assert.equal(await client.update(session, statement, "INSERT INTO kept VALUES (1, 'one'), (2, 'two')"), 2);
    // A bound row, then the table read back as a result stream.
    await client.setSql(session, statement, 'INSERT INTO kept VALUES (?, ?)');
    const { row, dataTurn, finishTurn, init } = bindBatches();
    const bound = await bindHttp(base, 'bind', init(S, T), [dataTurn(row(3, 'three')), finishTurn], { token });
    assert.deepEqual(bound.map((a) => a.error), [null, null]);
    assert.equal(Number((await client.call('execute_update', params([S, T]))).rows_affected), 1);
    // The bound data stays with its statement: the query gets its own.
    const query = await client.statement(session);
    await client.setSql(session, query, 'SELECT a, b FROM kept ORDER BY a');
    const { result_id: resultId } = await client.call('execute', params([S, ['statement_id', utf8, query]]));
    const read = await readResult(base, session, resultId, { token });
    assert.equal(read.error, null, read.error?.message);
    assert.deepEqual(read.batches.flatMap((b) => [...b.getChild('a')].map(Number)), [1, 2, 3]);
    assert.deepEqual(read.batches.flatMap((b) => [...b.getChild('b')]), ['one', 'two', 'three']);

    // A failed call answers with the server id: "corvane-" and the pid.
    const failed = await post(base, 'commit', params([['session_id', utf8, '']]), token);
    assert.equal(failed.headers.get('x-tazu-rpc-error'), 'true');
    assert.equal(failed.serverId, `corvane-${server.child.pid}`);

    // Callers without the token.
    for (const [what, wrong] of [['no token', null], ['a wrong token', 'f'.repeat(64)]]) {
      const refused = await post(base, 'open_connection', OPEN_SQLITE, wrong);
      assert.equal(refused.status, 401, what);
    }

    await client.call('close_statement', params([S, T]));
    await client.call('close_connection', params([S]));
    const gone = await post(base, 'new_statement', params([S]), token);
    assert.equal(gone.error?.kind, 'adbc.not_found');
  } finally {
    const exit = await server.stop('SIGTERM');
    assert.deepEqual(exit, { code: 0, signal: null }, server.err);
    assertCleanStderr(server);
  }
  assert.equal(server.count('closed ADBC sessions during shutdown closed=0\n'), 1, server.out);
  const db = path.join(dir, 'demo.db');
  assert.equal(execFileSync('sqlite3', [db, 'PRAGMA integrity_check'], { encoding: 'utf8' }), 'ok\n');
  assert.equal(execFileSync('sqlite3', [db, 'SELECT group_concat(b) FROM kept'], { encoding: 'utf8' }), 'one,two,three\n');
  for (const leftover of ['-journal', '-wal', '-shm']) assert.ok(!existsSync(db + leftover), leftover);
});

await checks.run('SIGINT with two open sessions closes both', async () => {
  const server = new Server(['--server-id', 'gateway-7', 'serve'], configured('two', ''));
  try {
    const client = new Client(await server.listening(), TOKEN);
    const sessions = [await client.open('main'), await client.open('main')];
    assert.notEqual(sessions[0], sessions[1]);
    const failed = await post(client.base, 'commit', params([['session_id', utf8, '']]), TOKEN);
    assert.equal(failed.serverId, 'gateway-7');
  } finally {
    assert.deepEqual(await server.stop('SIGINT'), { code: 0, signal: null }, server.err);
    assertCleanStderr(server);
  }
  assert.equal(server.count('shutdown signal received'), 1, server.out);
  assert.equal(server.count('closed ADBC sessions during shutdown closed=2\n'), 1, server.out);
  assert.equal(server.count('shutdown drain deadline expired'), 0, server.out);
});

await checks.run('a query running past the grace period is detached', async () => {
  const server = new Server(['serve'], configured('grace', 'shutdown_grace_seconds = 1\n'));
  let running;
  try {
    const client = new Client(await server.listening(), TOKEN);
    const session = await client.open('main');
    const statement = await client.statement(session);
    await client.setSql(session, statement,
      'WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c');
    // Ready once the query has taken a good share of a CPU: an idle server
    // takes next to none.
    const before = cpuTicks(server.child.pid);
    let settled = false;
    running = post(client.base, 'execute', params([['session_id', utf8, session],
      ['statement_id', utf8, statement]]), TOKEN).then(() => 'answered', (e) => `failed: ${e.cause?.code ?? e}`);
    running.then(() => { settled = true; });
    const deadline = Date.now() + WAIT_MS;
    while (cpuTicks(server.child.pid) - before < 30) {
      if (settled) assert.fail(`the query ended by itself: ${await running}`);
      assert.ok(Date.now() < deadline, 'the query took no CPU');
      await new Promise((r) => setTimeout(r, 20));
    }
    server.child.kill('SIGTERM');
    // What the drain waits for: the running query, for the grace.
    await server.line(/waiting for the transports to finish their calls; .* transports=http calls_in_flight=1 grace=1s\n/);
  } finally {
    assert.deepEqual(await server.ended(), { code: 0, signal: null }, server.err);
    assertCleanStderr(server);
  }
  assert.equal(server.count('shutdown signal received'), 1, server.out);
  assert.equal(server.count(
    'WARN corvane_server: shutdown drain deadline expired; detaching remaining work grace=1s\n'), 1, server.out);
  // The connection was closed without an answer.
  assert.match(await running, /^failed/);
});

await checks.run('the reaper closes a session past its time-to-live', async () => {
  const server = new Server(['serve'], configured('reaper',
    'session_ttl_seconds = 1\nsession_reap_interval_seconds = 1\n'));
  try {
    const client = new Client(await server.listening(), TOKEN);
    await client.open('main');
    await client.open('main');
    // One reap or two, as the opens fell on the reaper's ticks.
    const reaped = (out) => [...out.matchAll(/INFO corvane_server: reaped expired ADBC sessions count=(\d+)\n/g)]
      .reduce((sum, m) => sum + Number(m[1]), 0);
    await server.until((out) => reaped(out) >= 2, 'the reaps');
    assert.equal(reaped(server.out), 2, server.out);
  } finally {
    assert.deepEqual(await server.stop('SIGTERM'), { code: 0, signal: null }, server.err);
    assertCleanStderr(server);
  }
  assert.equal(server.count('closed ADBC sessions during shutdown closed=0\n'), 1, server.out);
});

rmSync(scratch, { recursive: true, force: true });
process.exit(checks.failures === 0 ? 0 : 1);
