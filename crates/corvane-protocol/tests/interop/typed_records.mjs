// Typed records across an independent Arrow implementation (apache-arrow):
// reads the response records the gateway encoded into <dir>, checks their
// layout and values, then writes request records as a client would.
// Usage: node typed_records.mjs <dir>. Prints "ok - ..." per check; exits
// non-zero on the first mismatch.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const A = require(require.resolve('apache-arrow', { paths: [path.join(here, '..', '..', '..', '..')] }));
const dir = process.argv[2];

const read = (name) => A.tableFromIPC(fs.readFileSync(path.join(dir, name)));
const fieldsOf = (table) => table.schema.fields.map((f) => [f.name, String(f.type), f.nullable]);
const bytes = (v) => Array.from(v);

{
  const t = read('execute.arrows');
  assert.equal(t.numRows, 1);
  assert.deepEqual(fieldsOf(t), [
    ['result_id', 'Utf8', false], ['rows_affected', 'Int64', true], ['schema_ipc', 'Binary', false]]);
  const row = t.get(0);
  assert.equal(row.result_id, 'r-1');
  assert.equal(row.rows_affected, null);
  assert.deepEqual(bytes(row.schema_ipc), [1, 2, 3]);
  console.log('ok - ExecuteResponse');
}
{
  const t = read('partitions.arrows');
  const row = t.get(0);
  assert.equal(row.rows_affected, 7n);
  assert.deepEqual(row.partitions.toArray().map(bytes), [[1, 2], [], [255]]);
  assert.equal(t.schema.fields[2].type.children[0].name, 'item');
  assert.equal(t.schema.fields[2].type.children[0].nullable, true);
  console.log('ok - PartitionsResponse');
}
{
  const t = read('value.arrows');
  const value = t.get(0).value;
  assert.equal(value.kind, 'int');
  assert.equal(value.int_value, 42n);
  assert.equal(value.string_value, null);
  assert.deepEqual(t.schema.fields[0].type.children.map((f) => [f.name, f.nullable]), [
    ['kind', false], ['string_value', true], ['bytes_value', true], ['int_value', true],
    ['double_value', true]]);
  console.log('ok - ValueResponse');
}

const field = (name, type, nullable = false) => new A.Field(name, type, nullable);
const optionValueType = new A.Struct([
  field('kind', new A.Utf8()), field('string_value', new A.Utf8(), true),
  field('bytes_value', new A.Binary(), true), field('int_value', new A.Int64(), true),
  field('double_value', new A.Float64(), true)]);
const namedOptionList = new A.List(field('item', new A.Struct([
  field('key', new A.Utf8()), field('value', optionValueType)]), true));

function writeRecord(name, fields, values) {
  const children = fields.map((f, i) => A.vectorFromArray([values[i]], f.type).data[0]);
  const schema = new A.Schema(fields);
  const data = A.makeData({ type: new A.Struct(fields), length: 1, nullCount: 0, children });
  const table = new A.Table(schema, new A.RecordBatch(schema, data));
  fs.writeFileSync(path.join(dir, name), A.tableToIPC(table, 'stream'));
}

const option = (kind, member, v) => ({
  kind, string_value: null, bytes_value: null, int_value: null, double_value: null, [member]: v });
writeRecord('open_connection.arrows', [
  field('target', new A.Utf8()), field('database_options', namedOptionList),
  field('connection_options', namedOptionList)], [
  'warehouse',
  [{ key: 'uri', value: option('string', 'string_value', 'file:x.db') }],
  [{ key: 'adbc.connection.autocommit', value: option('string', 'string_value', 'false') },
   { key: 'timeout', value: option('int', 'int_value', 30n) },
   { key: 'blob', value: option('bytes', 'bytes_value', new Uint8Array([0, 1, 255])) },
   { key: 'ratio', value: option('double', 'double_value', 0.5) }]]);
writeRecord('get_objects.arrows', [
  field('session_id', new A.Utf8()), field('depth', new A.Int64()),
  field('catalog', new A.Utf8(), true), field('db_schema', new A.Utf8(), true),
  field('table_name', new A.Utf8(), true),
  field('table_types', new A.List(field('item', new A.Utf8(), true)), true),
  field('column_name', new A.Utf8(), true)], [
  'sess', 3n, null, 'main', null, ['TABLE', 'VIEW'], null]);
console.log('ok - wrote requests');
