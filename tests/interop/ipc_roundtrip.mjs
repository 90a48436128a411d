// Streams written by apache-arrow go through arrow-ipc-cat (our reader,
// validation and writer) and must come back to apache-arrow with the same
// schema and the same values: node -> ours decodes, ours -> node encodes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { A, recode, cat, plain, assertSameTable } from './arrow_common.mjs';

const v = (values, type) => A.vectorFromArray(values, type);
const nullable = (name, vec) => new A.Field(name, vec.type, true);

function tableOf(columns, metadata) {
  const fields = Object.entries(columns).map(([name, vec]) => nullable(name, vec));
  const schema = new A.Schema(fields, metadata);
  const data = A.makeData({
    type: new A.Struct(fields),
    length: Object.values(columns)[0].length,
    nullCount: 0,
    children: Object.values(columns).map((c) => c.data[0]),
  });
  return new A.Table(schema, new A.RecordBatch(schema, data));
}

function roundTrip(label, table, writerOptions) {
  const input = writerOptions
    ? A.RecordBatchStreamWriter.writeAll(table, writerOptions).toUint8Array(true)
    : A.tableToIPC(table, 'stream');
  const output = recode(input);
  const back = A.tableFromIPC(output);
  assertSameTable(back, table, label);
  // Our own output read by us again gives the same bytes.
  assert.deepEqual(Buffer.from(recode(output)), Buffer.from(output), `${label}: stable re-encoding`);
  return output;
}

const cases = [];
const test = (name, fn) => cases.push([name, fn]);

test('integers, floats and booleans with nulls', () => {
  roundTrip('primitives', tableOf({
    i8: v([1, null, -128, 127], new A.Int8()),
    i16: v([1, 2, null, -32768], new A.Int16()),
    i32: v([null, 2, 3, -2147483648], new A.Int32()),
    i64: v([1n, -9007199254740993n, null, 9223372036854775807n], new A.Int64()),
    u8: v([255, 0, 1, null], new A.Uint8()),
    u16: v([65535, 0, null, 7], new A.Uint16()),
    u32: v([4294967295, null, 0, 1], new A.Uint32()),
    u64: v([18446744073709551615n, 0n, null, 5n], new A.Uint64()),
    f32: v([1.5, null, -0.25, Infinity], new A.Float32()),
    f64: v([Math.PI, NaN, null, -1e300], new A.Float64()),
    b: v([true, false, null, true], new A.Bool()),
  }));
});

test('strings and binaries', () => {
  const bytes = (s) => new TextEncoder().encode(s);
  roundTrip('binary-like', tableOf({
    s: v(['', 'é€𝄞', null, 'plain'], new A.Utf8()),
    ls: v(['large', null, 'ü', ''], new A.LargeUtf8()),
    bin: v([bytes('\x00\x01'), null, new Uint8Array(0), bytes('xyz')], new A.Binary()),
    lbin: v([bytes('a'), bytes('bc'), null, new Uint8Array(0)], new A.LargeBinary()),
    fsb: v([bytes('abcd'), null, bytes('wxyz'), bytes('0000')], new A.FixedSizeBinary(4)),
  }));
});

test('temporal and decimal types', () => {
  const d = (iso) => new Date(iso);
  roundTrip('temporal', tableOf({
    day: v([d('2024-02-29'), null, d('1970-01-01')], new A.DateDay()),
    ms: v([d('2024-02-29T12:00:00Z'), d('1969-12-31T23:59:59Z'), null], new A.DateMillisecond()),
    ts: v([1700000000000, null, 0], new A.TimestampMillisecond('UTC')),
    tsn: v([1, null, 2], new A.TimestampNanosecond()),
    t32: v([1000, null, 86399000], new A.TimeMillisecond()),
    t64: v([1n, 2n, null], new A.TimeMicrosecond()),
    dur: v([1n, null, -5n], new A.DurationSecond()),
    ym: v([new Int32Array([14]), null, new Int32Array([-3])], new A.IntervalYearMonth()),
    dt: v([new Int32Array([1, 500]), new Int32Array([-2, 0]), null], new A.IntervalDayTime()),
  }));
  const dec = A.makeVector({
    type: new A.Decimal(5, 20, 128),
    data: new Uint32Array([12345, 0, 0, 0, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff]),
  });
  roundTrip('decimal', tableOf({ dec }));
});

test('nested types with nulls', () => {
  const listType = new A.List(new A.Field('item', new A.Int32(), true));
  const structType = new A.Struct([
    new A.Field('a', new A.Int32(), true), new A.Field('b', new A.Utf8(), true)]);
  const mapType = new A.Map_(new A.Field('entries', new A.Struct([
    new A.Field('key', new A.Utf8(), false), new A.Field('value', new A.Int32(), true)]), false));
  const fslType = new A.FixedSizeList(3, new A.Field('item', new A.Float64(), true));
  const deep = new A.List(new A.Field('item', structType, true));
  roundTrip('nested', tableOf({
    list: v([[1, 2], null, [], [null, 4]], listType),
    fsl: v([[1, 2, 3], null, [4, null, 6], [7, 8, 9]], fslType),
    st: v([{ a: 1, b: 'x' }, null, { a: null, b: 'z' }, { a: 4, b: null }], structType),
    map: v([new Map([['k', 1]]), null, new Map(), new Map([['a', null], ['b', 2]])], mapType),
    deep: v([[{ a: 1, b: 'p' }], [], null, [null, { a: 2, b: 'q' }]], deep),
    nul: v([null, null, null, null], new A.Null()),
  }));
});

test('unions', () => {
  const children = [new A.Field('i', new A.Int32(), true), new A.Field('s', new A.Utf8(), true)];
  const dense = A.makeData({
    type: new A.DenseUnion([0, 1], children), length: 4, nullCount: 0,
    typeIds: new Int8Array([0, 1, 0, 1]), valueOffsets: new Int32Array([0, 0, 1, 1]),
    children: [v([7, null], new A.Int32()).data[0], v(['a', 'bc'], new A.Utf8()).data[0]],
  });
  const sparse = A.makeData({
    type: new A.SparseUnion([5, 9], children), length: 4, nullCount: 0,
    typeIds: new Int8Array([9, 5, 5, 9]),
    children: [v([1, 2, 3, 4], new A.Int32()).data[0], v(['w', 'x', 'y', null], new A.Utf8()).data[0]],
  });
  roundTrip('unions', tableOf({ dense: A.makeVector(dense), sparse: A.makeVector(sparse) }));
});

test('dictionary columns, several batches, replacement and delta', () => {
  const dictType = () => new A.Dictionary(new A.Utf8(), new A.Int32(), 0);
  const values = v(['red', 'green', 'blue'], new A.Utf8());
  const more = v(['cyan', 'magenta'], new A.Utf8());
  const other = v(['x', 'y'], new A.Utf8());
  const field = new A.Field('color', dictType(), true);
  const schema = new A.Schema([field]);
  const batch = (dictionary, indices, nulls) => {
    const idx = new Int32Array(indices);
    const bitmap = nulls ? new Uint8Array([nulls]) : undefined;
    const data = A.makeData({ type: field.type, length: idx.length, data: idx, dictionary,
      nullBitmap: bitmap, nullCount: bitmap ? idx.length - popcount(nulls, idx.length) : 0 });
    return new A.RecordBatch(schema, A.makeData({ type: new A.Struct([field]), length: idx.length,
      nullCount: 0, children: [data] }));
  };
  const grown = values.concat(more);  // shares the first chunk: sent as a delta
  const table = new A.Table(schema, [
    batch(values, [0, 1, 2, 1], 0b1011),
    batch(grown, [3, 4, 0, 2], 0),
    batch(other, [1, 0, 1, 1], 0b1110),  // a replacement
  ]);
  const input = A.tableToIPC(table, 'stream');
  const output = recode(input);
  const back = A.tableFromIPC(output);
  assertSameTable(back, table, 'dictionaries');
  assert.equal(back.batches.length, 3, 'batches kept apart');
});

test('slices of columns', () => {
  const table = tableOf({
    i: v([1, 2, null, 4, 5, 6, 7, 8, 9, 10], new A.Int32()),
    s: v(['a', 'bb', null, 'dddd', 'e', 'ff', 'g', null, 'ii', 'j'], new A.Utf8()),
    l: v([[1], [2, 3], null, [], [4], [5, 6], null, [7], [8, 9], [10]],
      new A.List(new A.Field('item', new A.Int32(), true))),
    b: v([true, false, true, null, false, true, true, false, null, true], new A.Bool()),
  });
  roundTrip('slice 3..8', table.slice(3, 8));
  roundTrip('slice 1..2', table.slice(1, 2));
});

test('schema and field metadata, empty table, many batches', () => {
  const f = new A.Field('x', new A.Int64(), true, new Map([['unit', 'm'], ['ü', 'ß']]));
  const schema = new A.Schema([f], new Map([['origin', 'interop'], ['empty', '']]));
  const mk = (vals) => new A.RecordBatch(schema, A.makeData({
    type: new A.Struct([f]), length: vals.length, nullCount: 0,
    children: [v(vals, new A.Int64()).data[0]] }));
  roundTrip('metadata', new A.Table(schema, [mk([1n, 2n]), mk([]), mk([3n])]));
  roundTrip('no batches', new A.Table(schema));
});

test('legacy framing without continuation markers', () => {
  const table = tableOf({ i: v([1, 2, 3], new A.Int32()), s: v(['a', null, 'c'], new A.Utf8()) });
  const legacy = A.RecordBatchStreamWriter.writeAll(table, { writeLegacyIpcFormat: true })
    .toUint8Array(true);
  assert.notEqual(Buffer.from(legacy).readUInt32LE(0), 0xffffffff, 'input really is legacy');
  const output = recode(legacy);
  assert.equal(Buffer.from(output).readUInt32LE(0), 0xffffffff, 'output has markers');
  assertSameTable(A.tableFromIPC(output), table, 'legacy');
});

test('bad streams exit 1 with the error on stderr', () => {
  const good = A.tableToIPC(tableOf({ i: v([1, 2, 3], new A.Int32()) }), 'stream');
  const cases = [
    [new Uint8Array(0), 'IPC: empty IPC stream (no schema)'],
    [good.subarray(0, 2), 'IOError: unexpected EOF in IPC message'],
    [good.subarray(0, good.length - 20), 'IOError: unexpected EOF in message body'],
    [Uint8Array.from([0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00, 0x01]),
      'IPC: IPC message header length 16777217 bytes exceeds cap 16777216 — refusing to allocate before parsing'],
  ];
  for (const [input, text] of cases) {
    const r = cat(input);
    assert.equal(r.status, 1, `exit status for ${text}`);
    assert.equal(r.stdout.length, 0, 'nothing on stdout');
    assert.equal(r.stderr.trim(), text);
  }
});

test('streams our writer originates: direct large binary, dictionary delta and replacement, sparse union', () => {
  // Seed streams written by our writer, re-encoded by the current one.
  const seeds = new URL('../../tazu-rpc/fuzz/seeds/ipc_reader/', import.meta.url);
  const read = (name) => A.tableFromIPC(recode(fs.readFileSync(new URL(`${name}.arrows`, seeds))));
  const rows = (t) => t.toArray().map((r) => plain(r.toJSON()));
  assert.deepEqual(rows(read('large_binary_direct')), [{ v: `bytes:${Buffer.from('bytes').toString('hex')}` }]);
  const dict = read('dictionary_delta');
  assert.equal(dict.batches.length, 3);
  assert.deepEqual(rows(dict), [{ d: 'a' }, { d: 'b' }, { d: 'c' }, { d: 'a' }, { d: 'z' }]);
  assert.deepEqual(rows(read('sparse_union')), [{ c: 1 }, { c: 'y' }]);
});

function popcount(bits, n) {
  let c = 0;
  for (let i = 0; i < n; ++i) c += (bits >> i) & 1;
  return c;
}

let failed = 0;
for (const [name, fn] of cases) {
  try {
    fn();
    console.log(`ok - ${name}`);
  } catch (e) {
    failed += 1;
    console.log(`not ok - ${name}\n${e.stack}`);
  }
}
console.log(`${cases.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
