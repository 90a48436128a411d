// Printing a result as it arrives, shared by the example clients: a header
// of column names, then one tab-separated line a row, each batch written
// (and let go of) before the next is read. Cells read as SQL shows them:
// DECIMAL(10,2) 1.50 as 1.50, a DATE as 2024-01-05, a TIMESTAMP as
// 2024-01-05 01:02:03.5 (one with a time zone in UTC, as ...+00).
import { once } from 'node:events';
import * as A from 'apache-arrow';

// The decimal's unscaled integer with its point put back.
function decimalText(unscaled, scale) {
  if (scale <= 0) return String(unscaled * 10n ** BigInt(-scale));
  const sign = unscaled < 0n ? '-' : '';
  const digits = String(unscaled < 0n ? -unscaled : unscaled).padStart(scale + 1, '0');
  return `${sign}${digits.slice(0, -scale)}.${digits.slice(-scale)}`;
}

// A timestamp's raw count in its unit, in UTC; the fraction keeps the
// digits it has and drops trailing zeros.
function timestampText(raw, unit) {
  const perSecond = [1n, 1000n, 1000000n, 1000000000n][unit];
  let seconds = raw / perSecond;
  let fraction = raw % perSecond;
  if (fraction < 0n) {
    fraction += perSecond;
    seconds -= 1n;
  }
  const text = new Date(Number(seconds) * 1000).toISOString().slice(0, 19).replace('T', ' ');
  if (fraction === 0n) return text;
  const digits = String(perSecond).length - 1;
  return `${text}.${String(fraction).padStart(digits, '0').replace(/0+$/, '')}`;
}

// The text of row `r` of one batch's column.
function cellText(column, r) {
  const value = column.get(r);
  if (value === null || value === undefined) return String(value);
  const { type } = column;
  if (A.DataType.isDecimal(type)) return decimalText(A.util.bigNumToBigInt(value), type.scale);
  if (A.DataType.isDate(type)) return new Date(value).toISOString().slice(0, 10);
  if (A.DataType.isTimestamp(type)) {
    const data = column.data[0];
    // One with a time zone is shown in UTC, marked so.
    return timestampText(BigInt(data.values[data.offset + r]), type.unit) + (type.timezone ? '+00' : '');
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
