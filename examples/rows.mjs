// Printing a result as it arrives, shared by the example clients: a header
// of column names, then one tab-separated line a row, each batch written
// (and let go of) before the next is read. Cells read as SQL shows them:
// DECIMAL(10,2) 1.50 as 1.50 (and a HUGEINT, which arrives as a DECIMAL(38,0),
// whole), a DATE as 2024-01-05, a TIMESTAMP as 2024-01-05 01:02:03.5 (one
// with a time zone in UTC, as ...+00), a TIME as 12:34:56, an INTERVAL as
// 1 year 2 months 3 days 04:05:06, a BLOB as \x78\xAA, a LIST as [1, 2],
// a STRUCT as {'a': 1}, a MAP as {k=v}.
import { once } from 'node:events';
import * as A from 'apache-arrow';

// A two's complement integer of `words` little-endian 32-bit words.
function wideInteger(words, at, count) {
  let value = 0n;
  for (let i = count - 1; i >= 0; --i) value = (value << 32n) | BigInt(words[at + i] >>> 0);
  const bits = BigInt(count * 32);
  return value >= 1n << (bits - 1n) ? value - (1n << bits) : value;
}

// The decimal's unscaled integer with its point put back.
function decimalText(unscaled, scale) {
  if (scale <= 0) return String(unscaled * 10n ** BigInt(-scale));
  const sign = unscaled < 0n ? '-' : '';
  const digits = String(unscaled < 0n ? -unscaled : unscaled).padStart(scale + 1, '0');
  return `${sign}${digits.slice(0, -scale)}.${digits.slice(-scale)}`;
}

const PER_SECOND = [1n, 1000n, 1000000n, 1000000000n];

// A fraction of a second in `perSecond` parts: its digits without the
// trailing zeros, after a point; nothing when it is zero.
function fractionText(fraction, perSecond) {
  if (fraction === 0n) return '';
  const digits = String(perSecond).length - 1;
  return `.${String(fraction).padStart(digits, '0').replace(/0+$/, '')}`;
}

// A timestamp's raw count in its unit, in UTC; the fraction keeps the
// digits it has and drops trailing zeros.
function timestampText(raw, unit) {
  const perSecond = PER_SECOND[unit];
  let seconds = raw / perSecond;
  let fraction = raw % perSecond;
  if (fraction < 0n) {
    fraction += perSecond;
    seconds -= 1n;
  }
  const text = new Date(Number(seconds) * 1000).toISOString().slice(0, 19).replace('T', ' ');
  return text + fractionText(fraction, perSecond);
}

// A time of day or a span of one, `raw` parts of a second: 04:05:06.5, the
// hours past 24 when a span is longer, a sign when it is negative.
function clockText(raw, perSecond) {
  const sign = raw < 0n ? '-' : '';
  const magnitude = raw < 0n ? -raw : raw;
  const seconds = magnitude / perSecond;
  const two = (n) => String(n).padStart(2, '0');
  return `${sign}${two(seconds / 3600n)}:${two((seconds / 60n) % 60n)}:${two(seconds % 60n)}` +
    fractionText(magnitude % perSecond, perSecond);
}

// An interval's parts as the database writes them: "1 year 2 months 3 days
// 04:05:06", each part only when it is not zero, 00:00:00 for none.
function intervalText(months, days, nanoseconds) {
  const parts = [];
  const count = (n, unit) => parts.push(`${n} ${unit}${n === 1 || n === -1 ? '' : 's'}`);
  const years = Math.trunc(months / 12);
  if (years) count(years, 'year');
  if (months % 12) count(months % 12, 'month');
  if (days) count(days, 'day');
  if (nanoseconds !== 0n || parts.length === 0) parts.push(clockText(nanoseconds, PER_SECOND[3]));
  return parts.join(' ');
}

// Bytes as the database writes a BLOB: \xAA for each byte.
function bytesText(bytes) {
  let text = '';
  for (const byte of bytes) text += `\\x${byte.toString(16).toUpperCase().padStart(2, '0')}`;
  return text;
}

// The chunk of `vector` that holds row `r`, and the row's place in it.
function chunkOf(vector, r) {
  let k = 0;
  while (k < vector.data.length - 1 && r >= vector.data[k].length) r -= vector.data[k++].length;
  return [vector.data[k], r];
}

// The text of row `r` of a column (or of a value nested in one).
function cellText(column, r) {
  const value = column.get(r);
  if (value === null || value === undefined) return String(value);
  const { type } = column;
  const [data, at] = chunkOf(column, r);
  const slot = data.offset + at;
  if (A.DataType.isDecimal(type)) {
    const words = (type.bitWidth ?? 128) / 32;
    return decimalText(wideInteger(data.values, slot * words, words), type.scale);
  }
  if (A.DataType.isDate(type)) return new Date(value).toISOString().slice(0, 10);
  if (A.DataType.isTimestamp(type)) {
    // One with a time zone is shown in UTC, marked so.
    return timestampText(BigInt(data.values[slot]), type.unit) + (type.timezone ? '+00' : '');
  }
  if (A.DataType.isTime(type)) return clockText(BigInt(data.values[slot]), PER_SECOND[type.unit]);
  if (A.DataType.isDuration(type)) return clockText(BigInt(data.values[slot]), PER_SECOND[type.unit]);
  if (A.DataType.isInterval(type)) {
    const v = data.values;
    if (type.unit === A.IntervalUnit.YEAR_MONTH) return intervalText(v[slot], 0, 0n);
    if (type.unit === A.IntervalUnit.DAY_TIME) {
      return intervalText(0, v[slot * 2], BigInt(v[slot * 2 + 1]) * 1000000n);
    }
    return intervalText(v[slot * 4], v[slot * 4 + 1], wideInteger(v, slot * 4 + 2, 2));
  }
  if (A.DataType.isBinary(type) || A.DataType.isLargeBinary(type) || A.DataType.isBinaryView(type) ||
      A.DataType.isFixedSizeBinary(type)) {
    return bytesText(value);
  }
  if (A.DataType.isMap(type)) {
    // The entries of every row are one list of (key, value) structs.
    const entries = A.makeVector(data.children[0]);
    const [keys, values] = [entries.getChildAt(0), entries.getChildAt(1)];
    const items = [];
    for (let i = data.valueOffsets[slot]; i < data.valueOffsets[slot + 1]; ++i)
      items.push(`${cellText(keys, i)}=${cellText(values, i)}`);
    return `{${items.join(', ')}}`;
  }
  if (A.DataType.isList(type) || A.DataType.isLargeList(type) || A.DataType.isFixedSizeList(type)) {
    const items = [];
    for (let i = 0; i < value.length; ++i) items.push(cellText(value, i));
    return `[${items.join(', ')}]`;
  }
  if (A.DataType.isStruct(type)) {
    const fields = type.children.map((f, i) => `'${f.name}': ${cellText(column.getChildAt(i), r)}`);
    return `{${fields.join(', ')}}`;
  }
  return String(value);
}

// Writes text to standard output, waiting while the pipe is full so that a
// slow reader holds back the query instead of filling memory.
async function write(text) {
  if (!process.stdout.write(text)) await once(process.stdout, 'drain');
}

export class RowPrinter {
  #headed = false;

  // The header, once, from the first schema the result shows.
  async header(schema) {
    if (this.#headed) return;
    this.#headed = true;
    await write(`${schema.fields.map((f) => f.name).join('\t')}\n`);
  }

  async batch(b) {
    await this.header(b.schema);
    const columns = b.schema.fields.map((_, i) => b.getChildAt(i));
    let text = '';
    for (let r = 0; r < b.numRows; ++r) text += `${columns.map((c) => cellText(c, r)).join('\t')}\n`;
    if (text) await write(text);
  }
}

// The operating system's reason in a file error, without node's code and
// call: "no such file or directory".
export function reasonOf(error) {
  return (error.message ?? String(error)).replace(/^[A-Z0-9_]+: /, '').replace(/, \w+ '.*'$/, '');
}
