// Stored streams written by an Arrow implementation other than ours, for the
// externalised-batch tests (external_resolve_test.cc): two batches in one
// stream, and a stream with a schema and no batch.
import { writeFileSync } from 'node:fs';
import { RecordBatchStreamWriter, Schema, Field, Int32, Table, makeVector } from 'apache-arrow';

const dir = process.argv[2];
const two = RecordBatchStreamWriter.writeAll([
  new Table({ x: makeVector(Int32Array.from([1, 2, 3])) }).batches[0],
  new Table({ x: makeVector(Int32Array.from([10])) }).batches[0],
]);
writeFileSync(dir + '/two_batches.arrows', two.toUint8Array(true));

const writer = new RecordBatchStreamWriter();
writer.reset(undefined, new Schema([new Field('x', new Int32(), true)]));
writer.close();
writeFileSync(dir + '/schema_only.arrows', writer.toUint8Array(true));
