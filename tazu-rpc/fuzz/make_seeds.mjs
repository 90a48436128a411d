// Writes the seed streams of ipc_reader_fuzz with apache-arrow:
//   node tazu-rpc/fuzz/make_seeds.mjs <seed folder>
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const A = require(require.resolve('apache-arrow', { paths: [process.cwd()] }));
const out = process.argv[2];
fs.mkdirSync(out, { recursive: true });
const v = (values, type) => A.vectorFromArray(values, type);
const write = (name, table, options) => {
  const bytes = options ? A.RecordBatchStreamWriter.writeAll(table, options).toUint8Array(true)
    : A.tableToIPC(table, 'stream');
  fs.writeFileSync(path.join(out, `${name}.arrows`), bytes);
};
const struct = new A.Struct([new A.Field('a', new A.Int32(), true), new A.Field('b', new A.Utf8(), true)]);
const mapType = new A.Map_(new A.Field('entries', new A.Struct([
  new A.Field('key', new A.Utf8(), false), new A.Field('value', new A.Int32(), true)]), false));
const prim = new A.Table({
  i: v([1, null, 3], new A.Int32()), l: v([1n, 2n, null], new A.Int64()),
  f: v([1.5, null, 2], new A.Float64()), b: v([true, null, false], new A.Bool()),
});
write('primitives', prim);
write('primitives_legacy', prim, { writeLegacyIpcFormat: true });
write('strings', new A.Table({
  s: v(['a', null, 'é€'], new A.Utf8()), ls: v(['x', 'yy', null], new A.LargeUtf8()),
  bin: v([new Uint8Array([1, 2]), null, new Uint8Array(0)], new A.Binary()),
  fsb: v([new Uint8Array([1, 2]), new Uint8Array([3, 4]), null], new A.FixedSizeBinary(2)),
}));
write('nested', new A.Table({
  list: v([[1, 2], null, []], new A.List(new A.Field('item', new A.Int32(), true))),
  st: v([{ a: 1, b: 'x' }, null, { a: null, b: 'z' }], struct),
  map: v([new Map([['k', 1]]), null, new Map()], mapType),
  fsl: v([[1, 2], null, [3, 4]], new A.FixedSizeList(2, new A.Field('item', new A.Int16(), true))),
}));
write('dictionary', new A.Table({ d: v(['red', 'green', null, 'red'], new A.Dictionary(new A.Utf8(), new A.Int32())) }));
const children = [new A.Field('i', new A.Int32(), true), new A.Field('s', new A.Utf8(), true)];
write('unions', new A.Table({
  dense: A.makeVector(A.makeData({ type: new A.DenseUnion([0, 1], children), length: 3, nullCount: 0,
    typeIds: new Int8Array([0, 1, 0]), valueOffsets: new Int32Array([0, 0, 1]),
    children: [v([7, 8], new A.Int32()).data[0], v(['a'], new A.Utf8()).data[0]] })),
}));
write('temporal', new A.Table({
  d: v([new Date(0), null], new A.DateDay()), t: v([1, null], new A.TimestampMillisecond('UTC')),
  dur: v([1n, null], new A.DurationSecond()),
}));
// A dictionary whose values hold a null, with indices that point at it and
// indices that are null themselves; and one of nulls only.
write('dictionary_null_values', new A.Table({
  d: A.makeVector(A.makeData({ type: new A.Dictionary(new A.Utf8(), new A.Int32()), length: 4,
    nullCount: 1, nullBitmap: new Uint8Array([0b0111]), data: new Int32Array([0, 1, 1, 0]),
    dictionary: v(['a', null], new A.Utf8()) })),
}));
write('dictionary_all_null', new A.Table({ d: v([null, null], new A.Dictionary(new A.Utf8(), new A.Int32())) }));
// Nesting at the readers' limit of 64 levels and one past it, in lists and
// in structs.
for (const levels of [64, 65]) {
  let list = new A.Int32();
  let listValue = 1;
  let struct = new A.Int32();
  let row = 1;
  for (let i = 1; i < levels; ++i) {
    list = new A.List(new A.Field('item', list, true));
    listValue = [listValue];
    struct = new A.Struct([new A.Field('s', struct, true)]);
    row = { s: row };
  }
  write(`deep_lists_${levels}`, new A.Table({ l: v([listValue, null], list) }));
  write(`deep_structs_${levels}`, new A.Table({ s: v([row, null], struct) }));
}
