// Client side of the stream interop test (stream_interop_test.cc): writes
// input streams with apache-arrow, then reads the serve loop's answers.
import { readFileSync, writeFileSync } from 'node:fs';
import { Utf8, makeVector, RecordBatchStreamWriter, RecordBatchReader, Table,
         vectorFromArray } from 'apache-arrow';
const dir = process.argv[3];
if (process.argv[2] === 'write') {
  const writer = RecordBatchStreamWriter.writeAll([
    new Table({ x: makeVector(Int32Array.from([1, 2, 3])) }).batches[0],
    new Table({ x: makeVector(Int32Array.from([10])) }).batches[0],
  ]);
  writeFileSync(dir + '/ints.arrows', writer.toUint8Array(true));
  const texts = RecordBatchStreamWriter.writeAll(
    new Table({ x: vectorFromArray(['4', '5'], new Utf8()) }));
  writeFileSync(dir + '/texts.arrows', texts.toUint8Array(true));
} else {
  const out = [];
  for (const reader of RecordBatchReader.readAll(readFileSync(dir + '/answer.arrows'))) {
    const sums = [];
    for (const batch of reader) {
      if (batch.numRows > 0) sums.push(Number(batch.getChild('total').get(0)));
    }
    out.push({ fields: reader.schema.fields.map((f) => f.name), sums });
  }
  process.stdout.write(JSON.stringify(out));
}
