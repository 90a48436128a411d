// A browser calls the gateway from another origin: Debian's chromium driven
// by playwright-core opens a page served by python3 -m http.server and, from
// that page, POSTs Arrow IPC requests with a bearer token to gateway_harness
// --http (which allows that origin). The browser makes its own CORS
// preflight; the page reads the status, "x-tazu-rpc-error", the reason and
// capability headers, and the answer bytes, which node then decodes.
//
// usage: node gateway_browser.mjs <gateway_harness> <sqlite driver> <libduckdb.so>
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  A, Checks, PROTOCOL, errorOf, namedOptionList, params, portFrom, record, req, streamBytes, typed, utf8,
} from './gateway_wire.mjs';
import { requireBuilt } from './require_built.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { chromium } = require(require.resolve('playwright-core', { paths: [path.join(here, '..', '..')] }));

const [harnessPath, sqliteDriver, duckdbLibrary] = process.argv.slice(2);
if (!harnessPath || !sqliteDriver || !duckdbLibrary) {
  console.error('usage: node gateway_browser.mjs <gateway_harness> <sqlite driver> <libduckdb.so>');
  process.exit(2);
}
requireBuilt([[harnessPath, 'gateway_harness'], [sqliteDriver, 'adbc_driver_sqlite'], [duckdbLibrary, null]]);

function requestBytes(method, batch) {
  const metadata = new Map([
    ['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'],
    ['tazu_rpc.protocol', PROTOCOL], ['tazu_rpc.protocol_version', '0.4.0']]);
  return Buffer.from(streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)])).toString('base64');
}

const checks = new Checks();
const children = [];
const dir = mkdtempSync(path.join(os.tmpdir(), 'gateway-browser-'));
let browser;
try {
  writeFileSync(path.join(dir, 'index.html'), '<!doctype html><title>gateway page</title><p>calls the gateway</p>');
  const pages = spawn('/usr/bin/python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', dir],
                      { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(pages);
  const pagePort = await portFrom(pages, 'stdout', /port (\d+)/);
  const origin = `http://127.0.0.1:${pagePort}`;
  const harness = spawn(harnessPath, ['--http', '--cors-origin', origin, sqliteDriver, path.join(dir, 'b.db'), duckdbLibrary],
                        { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(harness);
  const gatewayPort = await portFrom(harness);
  const gateway = `http://127.0.0.1:${gatewayPort}`;

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const page = await browser.newPage();
  await page.goto(`${origin}/index.html`);

  // One call made by the page itself; answers what the page could read.
  const callFromPage = (method, body64, token) => page.evaluate(async ({ url, body64, token }) => {
    const bytes = Uint8Array.from(atob(body64), (c) => c.charCodeAt(0));
    const headers = { 'Content-Type': 'application/vnd.apache.arrow.stream' };
    if (token) headers.Authorization = `Bearer ${token}`;
    const response = await fetch(url, { method: 'POST', headers, body: bytes, mode: 'cors' });
    const answer = new Uint8Array(await response.arrayBuffer());
    let binary = '';
    for (const b of answer) binary += String.fromCharCode(b);
    const pick = ['x-tazu-rpc-error', 'tazu-auth-reason', 'tazu-supported-encodings', 'x-request-id', 'content-type'];
    return { status: response.status, headers: Object.fromEntries(pick.map((h) => [h, response.headers.get(h)])),
             body64: btoa(binary) };
  }, { url: `${gateway}/${PROTOCOL}/${method}`, body64, token });
  const decode = (body64) => {
    const out = { answer: null, error: null };
    for (const b of A.RecordBatchReader.from(Buffer.from(body64, 'base64'))) {
      const level = b.metadata.get('tazu_rpc.log_level');
      if (level === 'EXCEPTION') out.error = errorOf(b);
      else if (level === undefined) out.answer = b;
    }
    return out;
  };

  const open = requestBytes('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    ['sqlite', [], []]));
  const steps = [
    ['a call with a bearer token', async () => {
      const got = await callFromPage('open_connection', open, 'alice-token');
      assert.equal(got.status, 200);
      assert.equal(got.headers['x-tazu-rpc-error'], null);
      assert.equal(got.headers['tazu-supported-encodings'], 'zstd, gzip');
      assert.match(got.headers['x-request-id'] ?? '', /^[0-9a-f]{32}$/);
      const { answer, error } = decode(got.body64);
      assert.equal(error, null);
      assert.match(record(answer).session_id, /^[0-9a-f-]{36}$/);
    }],
    ['a failed call shows its error header', async () => {
      const got = await callFromPage('commit', requestBytes('commit', params([['session_id', utf8, '']])), 'alice-token');
      assert.equal(got.status, 200);
      assert.equal(got.headers['x-tazu-rpc-error'], 'true');
      assert.equal(decode(got.body64).error?.type, 'ValueError');
    }],
    ['a refused token shows its reason', async () => {
      const got = await callFromPage('open_connection', open, 'wrong-token');
      assert.equal(got.status, 401);
      assert.equal(got.headers['tazu-auth-reason'], 'invalid_credential');
    }],
  ];
  for (const [name, body] of steps) await checks.run(name, body);
} catch (e) {
  checks.fail('browser setup', e);
} finally {
  if (browser) await browser.close();
  for (const child of children) {
    if (child.stdin) child.stdin.end();
    child.kill();
  }
  rmSync(dir, { recursive: true, force: true });
}
process.exit(checks.failures === 0 ? 0 : 1);
