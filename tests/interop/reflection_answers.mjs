// Reflection answers written by the server core, decoded by apache-arrow:
// the outer answer stream, the ProtocolList / ServiceDescription stream in its
// one Binary value, and the schema IPC bytes of every described method. The
// protocol hashes are recomputed here from the decoded schemas, so the hash
// rules are checked by an implementation that shares no code with ours.
//
// usage: node reflection_answers.mjs <directory written by the C++ test>
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const A = require(require.resolve('apache-arrow', { paths: [path.join(here, '..', '..')] }));

const dir = process.argv[2];
if (!dir) {
  console.error('usage: node reflection_answers.mjs <directory>');
  process.exit(2);
}
const expected = JSON.parse(readFileSync(path.join(dir, 'expected.json'), 'utf8'));

// The single batch inside a reflection answer stream.
function inner(file) {
  const outer = A.tableFromIPC(readFileSync(path.join(dir, file)));
  assert.equal(outer.schema.fields.length, 1);
  assert.equal(outer.schema.fields[0].name, 'result');
  assert.equal(String(outer.schema.fields[0].type), 'Binary');
  assert.equal(outer.schema.fields[0].nullable, false);
  assert.equal(outer.numRows, 1);
  const table = A.tableFromIPC(outer.getChildAt(0).get(0));
  assert.equal(table.numRows, 1);
  return table;
}

const TOKENS = { Utf8: 'utf8', Binary: 'binary', Int64: 'int64', Int32: 'int32', Bool: 'bool' };

function json(text) {
  return JSON.stringify(text);  // the names used here need no escaping beyond JSON's
}

function fieldsJson(ipc) {
  const schema = A.tableFromIPC(ipc).schema;
  return '[' + schema.fields.map((f) => {
    const token = TOKENS[String(f.type)];
    assert.ok(token, `no token for ${f.type}`);
    return `{"name":${json(f.name)},"nullable":${f.nullable},"type":${json(token)}}`;
  }).join(',') + ']';
}

// The protocol hash of a described protocol, from its decoded rows.
function hashOf(protocol, methods) {
  const sorted = [...methods].sort((a, b) => Buffer.compare(Buffer.from(a.name), Buffer.from(b.name)));
  const entries = sorted.map((m) => {
    let s = `{"has_header":${m.has_header},"has_return":${m.has_return}`;
    if (m.has_header) s += `,"header":${fieldsJson(m.header_schema_ipc)}`;
    s += `,"name":${json(m.name)},"params":${fieldsJson(m.params_schema_ipc)}`;
    if (m.has_return) s += `,"result":${fieldsJson(m.result_schema_ipc)}`;
    return s + `,"type":${json(m.method_type)}}`;
  });
  const description = `{"methods":[${entries.join(',')}],"protocol":${json(protocol)}}`;
  return createHash('sha256').update('tazu_rpc.protocol_hash.v1|' + description).digest('hex');
}

function methodsOf(table) {
  const list = table.getChild('methods').get(0);
  const rows = [];
  for (let i = 0; i < list.length; ++i) rows.push(list.get(i).toJSON());
  return rows;
}

const checks = [];
const check = (name, fn) => checks.push([name, fn]);

check('list_protocols', () => {
  const t = inner('list_protocols.arrows');
  assert.deepEqual(t.schema.fields.map((f) => f.name),
                   ['server_id', 'server_version', 'request_version', 'protocols']);
  assert.equal(t.getChild('server_id').get(0), expected.server_id);
  assert.equal(t.getChild('server_version').get(0), '');
  assert.equal(t.getChild('request_version').get(0), '1');
  const protocols = t.getChild('protocols').get(0);
  const rows = [];
  for (let i = 0; i < protocols.length; ++i) {
    const p = protocols.get(i).toJSON();
    rows.push([p.protocol, p.protocol_version, p.protocol_hash, p.deprecated,
               p.deprecation_message, p.features.length]);
  }
  assert.deepEqual(rows, [
    [expected.protocol, expected.protocol_version, expected.protocol_hash, false, '', 0],
    ['tazu_rpc.Reflection.v1', '', expected.reflection_hash, false, '', 0],
  ]);
});

check('describe reflection', () => {
  const t = inner('describe_reflection.arrows');
  assert.equal(t.getChild('protocol').get(0), 'tazu_rpc.Reflection.v1');
  const methods = methodsOf(t);
  assert.deepEqual(methods.map((m) => [m.name, m.method_type, m.has_return, m.has_header,
                                       m.stream_kind, m.idempotency, m.header_schema_ipc.length]),
                   [['describe', 'unary', true, false, '', 'unknown', 0],
                    ['list_protocols', 'unary', true, false, '', 'unknown', 0]]);
  const params = A.tableFromIPC(methods[0].params_schema_ipc).schema.fields;
  assert.deepEqual(params.map((f) => [f.name, String(f.type), f.nullable]), [['protocol', 'Utf8', false]]);
  assert.equal(A.tableFromIPC(methods[1].params_schema_ipc).schema.fields.length, 0);
  const hash = hashOf('tazu_rpc.Reflection.v1', methods);
  assert.equal(hash, expected.reflection_hash);
  assert.equal(t.getChild('protocol_hash').get(0), hash);
});

check('describe own protocol', () => {
  const t = inner('describe_own.arrows');
  assert.equal(t.getChild('protocol').get(0), expected.protocol);
  assert.equal(t.getChild('protocol_version').get(0), expected.protocol_version);
  const methods = methodsOf(t);
  assert.deepEqual(methods.map((m) => m.name), expected.method_names);
  assert.equal(hashOf(expected.protocol, methods), expected.protocol_hash);
});

let failed = 0;
for (const [name, fn] of checks) {
  try {
    fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}
process.exit(failed ? 1 : 0);
