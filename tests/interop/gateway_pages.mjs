// The pages of the HTTP transport from outside: curl reads the exact bytes
// of /health, the status document by query and by Accept, and the metadata
// route; node with apache-arrow decodes the upload-URL answers; Debian's
// chromium (playwright-core) renders the landing page without and with the
// client module, and the describe page. Screenshots of each page are left
// in the directory named by PAGES_SCREENSHOTS, when it is set.
//
// usage: node gateway_pages.mjs <gateway_harness> <sqlite driver> <libduckdb.so>
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { A, ARROW, Checks, batchOf, column, int64, portFrom, streamBytes } from './gateway_wire.mjs';
import { requireBuilt } from './require_built.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const { chromium } = require(require.resolve('playwright-core', { paths: [path.join(here, '..', '..')] }));

const [harnessPath, sqliteDriver, duckdbLibrary] = process.argv.slice(2);
if (!harnessPath || !sqliteDriver || !duckdbLibrary) {
  console.error('usage: node gateway_pages.mjs <gateway_harness> <sqlite driver> <libduckdb.so>');
  process.exit(2);
}
requireBuilt([[harnessPath, 'gateway_harness'], [sqliteDriver, 'adbc_driver_sqlite'], [duckdbLibrary, null]]);

const STATUS = '{"doc":"","lang":"cpp","oauth":false,"protocol":"org.mirelund.Corvane.v1",'
  + '"quindle_base":"https://quindle.example.com","server_id":"gateway-harness","status":"ok","version":"","worker":""}';

// curl's view of one GET: status, chosen headers and the body bytes.
function curl(url, headers = []) {
  const out = execFileSync('curl', ['-sS', '-D', '-', ...headers.flatMap((h) => ['-H', h]), url]).toString('latin1');
  const split = out.indexOf('\r\n\r\n');
  const head = out.slice(0, split).split('\r\n');
  const fields = Object.fromEntries(head.slice(1).map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(),
    l.slice(l.indexOf(':') + 1).trim()]));
  return { status: Number(head[0].split(' ')[1]), headers: fields, body: out.slice(split + 4) };
}

const checks = new Checks();
const children = [];
const dir = mkdtempSync(path.join(os.tmpdir(), 'gateway-pages-'));
const shots = process.env.PAGES_SCREENSHOTS;
let browser;

async function harness(flags) {
  const child = spawn(harnessPath, ['--http', ...flags, sqliteDriver, path.join(dir, `p${children.length}.db`), duckdbLibrary],
                      { stdio: ['pipe', 'pipe', 'inherit'] });
  children.push(child);
  return `http://127.0.0.1:${await portFrom(child)}`;
}

try {
  const plain = await harness([]);
  const scripted = await harness(['--client-script', '--upload-urls']);

  await checks.run('curl reads the health and status documents and the metadata route', () => {
    const health = curl(`${plain}/health`);
    assert.equal(health.status, 200);
    assert.equal(health.headers['content-type'], 'application/json');
    assert.equal(health.body, '{"protocol":"org.mirelund.Corvane.v1","server_id":"gateway-harness","status":"ok"}');
    for (const [url, headers] of [[`${plain}/?x=1&format=json`, []], [`${plain}/`, ['Accept: application/json']]]) {
      const status = curl(url, headers);
      assert.equal(status.headers['content-type'], 'application/json');
      assert.equal(status.body, STATUS);
    }
    const page = curl(`${plain}/`, ['Accept: text/html,application/json']);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.match(page.body, /<title>TAZU Worker<\/title>/);
    assert.equal(curl(`${plain}/tazu-client.js`).status, 405);
    const script = curl(`${scripted}/tazu-client.js`);
    assert.equal(script.headers['content-type'], 'text/javascript; charset=utf-8');
    assert.equal(script.headers['cache-control'], 'public, max-age=3600');
    const scriptedStatus = JSON.parse(curl(`${scripted}/?format=json`).body);
    assert.deepEqual([scriptedStatus.worker, scriptedStatus.version], ['Gateway harness', '0.0-test']);
    const metadata = curl(`${plain}/.well-known/oauth-protected-resource`);
    assert.equal(metadata.status, 404);
    assert.equal(metadata.body, '');
  });

  await checks.run('node decodes upload locations', async () => {
    const metadata = new Map([['tazu_rpc.method', '__upload_url__'], ['tazu_rpc.request_version', '1']]);
    const batch = batchOf([new A.Field('count', int64, true)], [column([3n], int64)]);
    const body = streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]);
    const response = await fetch(`${scripted}/__upload_url__/init`, {
      method: 'POST', headers: { 'Content-Type': ARROW, Authorization: 'Bearer alice-token' }, body });
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('x-tazu-rpc-error'), null);
    const table = A.tableFromIPC(new Uint8Array(await response.arrayBuffer()));
    assert.equal(table.numRows, 3);
    const expires = table.schema.fields[2].type;
    assert.equal(expires.typeId, A.Type.Timestamp);
    assert.equal(expires.unit, A.TimeUnit.MICROSECOND);
    assert.equal(expires.timezone, 'UTC');
    const first = table.get(0);
    assert.match(first.upload_url, /^https:\/\/uploads\.example\/put\/\d+$/);
    assert.equal(first.download_url, first.upload_url.replace('/put/', '/get/'));
    // apache-arrow reads microsecond timestamps into milliseconds.
    assert.equal(Math.floor(Number(table.getChildAt(2).get(0)) / 1e3), 1_700_000_000);
    // Without a provider the path is a stream call of that name.
    const none = await fetch(`${plain}/__upload_url__/init`, {
      method: 'POST', headers: { 'Content-Type': ARROW, Authorization: 'Bearer alice-token' }, body });
    assert.equal(none.status, 404);
  });

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
  const page = await browser.newPage();
  const shoot = async (name) => { if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`), fullPage: true }); };

  await checks.run('without the client module the landing page keeps its skeleton', async () => {
    await page.goto(`${plain}/`);
    assert.equal(await page.title(), 'TAZU Worker');
    assert.equal(await page.getAttribute('meta[name="tazu-landing-version"]', 'content'), '2');
    await page.waitForLoadState('networkidle');
    assert.equal(await page.isHidden('#status'), true);
    await shoot('landing-skeleton');
  });

  await checks.run('with the client module the page loads the status and shows the gateway\'s refusal', async () => {
    await page.goto(`${scripted}/`);
    await page.waitForSelector('#status:not([hidden])');
    const shown = await page.textContent('#status');
    assert.equal(shown, 'Could not load worker metadata (Unknown method: \'catalog_catalogs\').');
    assert.equal(await page.textContent('#worker'), 'Gateway harness');
    assert.match(await page.textContent('#footer'), /cpp · 0\.0-test · gateway-harness/);
    await shoot('landing-scripted');
  });

  await checks.run('the describe page lists the gateway\'s methods in order', async () => {
    await page.goto(`${plain}/describe`);
    assert.equal(await page.title(), 'API reference');
    assert.equal(await page.textContent('h1'), 'org.mirelund.Corvane.v1');
    const methods = await page.$$eval('tr td:first-child code', (cells) => cells.map((c) => c.textContent));
    assert.ok(methods.length >= 31, `${methods.length} methods`);
    assert.deepEqual(methods, [...methods].sort());
    assert.ok(methods.includes('read_result') && methods.includes('open_connection'));
    const kinds = await page.$$eval('tr td:nth-child(2)', (cells) => cells.map((c) => c.textContent));
    assert.equal(kinds[methods.indexOf('read_result')], 'stream');
    assert.equal(kinds[methods.indexOf('open_connection')], 'unary');
    await shoot('describe');
  });
} catch (e) {
  checks.fail('pages setup', e);
} finally {
  if (browser) await browser.close();
  for (const child of children) {
    child.stdin.end();
    child.kill();
  }
  rmSync(dir, { recursive: true, force: true });
}
process.exit(checks.failures === 0 ? 0 : 1);
