// Helpers shared by the interop scripts: run arrow-ipc-cat, normalise
// decoded tables into comparable plain values.
import { spawnSync } from 'node:child_process';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { requireBuilt } from './require_built.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
// apache-arrow comes from the project's node_modules; a missing package is a
// failure of the test, not a skip.
const arrowPath = require.resolve('apache-arrow', { paths: [path.join(here, '..', '..')] });
export const A = require(arrowPath);

export const catPath = process.argv[2];
if (!catPath) {
  console.error('usage: node <script> <path of arrow-ipc-cat>');
  process.exit(2);
}
requireBuilt([[catPath, 'arrow_ipc_cat']]);

// Runs arrow-ipc-cat over `input`; returns { status, stdout, stderr }.
export function cat(input) {
  const r = spawnSync(catPath, [], { input: Buffer.from(input), maxBuffer: 1 << 30 });
  if (r.error) throw r.error;
  return { status: r.status, stdout: r.stdout, stderr: r.stderr.toString() };
}

// Runs arrow-ipc-cat and requires success.
export function recode(input) {
  const r = cat(input);
  assert.equal(r.status, 0, `arrow-ipc-cat failed: ${r.stderr}`);
  return r.stdout;
}

// A JSON-comparable rendering of any value produced by the JS library.
export function plain(v) {
  if (v === null || v === undefined) return null;
  if (typeof v === 'bigint') return `${v}n`;
  if (typeof v === 'number') return Number.isNaN(v) ? 'NaN' : v;
  if (v instanceof Uint8Array) return `bytes:${Buffer.from(v).toString('hex')}`;
  if (ArrayBuffer.isView(v)) return Array.from(v, plain);
  if (Array.isArray(v)) return v.map(plain);
  if (v instanceof Map) return [...v.entries()].map(([k, x]) => [plain(k), plain(x)]);
  if (typeof v.toArray === 'function' && typeof v.length === 'number' && v.type) {
    return plain([...v]);  // a Vector
  }
  if (typeof v.toJSON === 'function') return plain(v.toJSON());
  if (typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v)) out[k] = plain(v[k]);
    return out;
  }
  return v;
}

export function schemaOf(table) {
  const fieldOf = (f) => ({
    name: f.name,
    type: String(f.type),
    nullable: f.nullable,
    metadata: [...(f.metadata ?? new Map()).entries()].sort(),
    children: (f.type.children ?? []).map(fieldOf),
  });
  return {
    fields: table.schema.fields.map(fieldOf),
    metadata: [...table.schema.metadata.entries()].sort(),
  };
}

export function rowsOf(table) {
  const cols = table.schema.fields.map((f, i) => table.getChildAt(i));
  const rows = [];
  for (let r = 0; r < table.numRows; ++r) rows.push(cols.map((c) => plain(c.get(r))));
  return rows;
}

// Both tables hold the same schema and the same values, batch structure aside.
export function assertSameTable(actual, expected, label) {
  assert.deepEqual(schemaOf(actual), schemaOf(expected), `${label}: schema`);
  assert.equal(actual.numRows, expected.numRows, `${label}: row count`);
  assert.deepEqual(rowsOf(actual), rowsOf(expected), `${label}: values`);
}
