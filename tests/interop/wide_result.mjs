// A client of one wide result, for the memory process test of the built
// executable. Over HTTP with a bearer token it opens a session on <target>,
// executes one query of 16384 rows of about 1 MB each (an integer x from 1
// and a 1,000,000-byte blob), and reads it through read_result:
//   slow    reads <batches> batches, pausing 300 ms before each turn, and
//           closes nothing;
//   vanish  reads <batches> batches, then asks for the next one and goes
//           away once the answer has begun, before reading it; asks for it
//           again from the state it held before that turn, checks that the
//           repeat brings the rows that follow, and goes without closing
//           anything, its result left half-read.
// Every batch must hold the rows that follow the last one. Prints "read
// <batches in all>" and exits 0; any failure prints "error: <message>" and
// exits 1.
//
// usage: node wide_result.mjs <base url> <token file> <target> <slow|vanish> <batches>
import { readFileSync } from 'node:fs';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  ARROW, PROTOCOL, exchangeBody, initBody, int64, namedOptionList, params, postHttp, record, req, streamPost, tick, typed,
  utf8,
} from './gateway_wire.mjs';

const [base, tokenFile, target, mode, batches] = process.argv.slice(2);
if (!base || !tokenFile || !target || !['slow', 'vanish'].includes(mode) || !batches) {
  console.error('usage: node wide_result.mjs <base url> <token file> <target> <slow|vanish> <batches>');
  process.exit(2);
}
const token = readFileSync(tokenFile, 'utf8').trim();

const WIDE = `WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 16384)
  SELECT x, zeroblob(1000000) AS v FROM n`;

async function call(method, batch) {
  const { answer, error, status } = await postHttp(base, method, batch, { token });
  if (error) throw new Error(`${method}: ${error.message}`);
  if (!answer) throw new Error(`${method}: HTTP ${status}`);
  return record(answer);
}

// The next x every batch must start at.
let nextX = 1n;
function take(answer) {
  if (answer.error) throw new Error(`read_result: ${answer.error.message}`);
  for (const b of answer.data) {
    const x = b.getChild('x');
    if (x.get(0) !== nextX) throw new Error(`a batch starts at x = ${x.get(0)}, not ${nextX}`);
    if (b.getChild('v').get(0).length !== 1000000) throw new Error('a value is not 1,000,000 bytes');
    nextX = x.get(b.numRows - 1) + 1n;
  }
  return answer.data.length;
}

// One exchange turn whose answer is left unread once it has begun.
async function vanishingTurn(state) {
  const abort = new AbortController();
  const response = await fetch(`${base}/${PROTOCOL}/read_result/exchange`, {
    method: 'POST',
    headers: { 'Content-Type': ARROW, Authorization: `Bearer ${token}` },
    body: exchangeBody(tick, { state }),
    signal: abort.signal,
  });
  if (response.status !== 200) throw new Error(`read_result/exchange: status ${response.status}`);
  abort.abort();
}

try {
  const open = await call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    [target, [], []]));
  const S = ['session_id', utf8, open.session_id];
  const T = ['statement_id', utf8, (await call('new_statement', params([S]))).statement_id];
  await call('set_sql_query', params([S, T, ['sql', utf8, WIDE]]));
  const { result_id: resultId } = await call('execute', params([S, T]));

  const init = params([S, ['result_id', utf8, resultId], ['sequence', int64, 0n]]);
  let last = await streamPost(base, 'read_result', 'init', initBody('read_result', init), token);
  let read = take(last);
  while (read < Number(batches) && last.state) {
    if (mode === 'slow') await sleep(300);
    last = await streamPost(base, 'read_result', 'exchange', exchangeBody(tick, { state: last.state }), token);
    read += take(last);
  }
  if (read < Number(batches)) throw new Error(`read_result: ${read} of ${batches} batches`);
  if (mode === 'vanish') {
    if (!last.state) throw new Error('read_result ended early');
    await vanishingTurn(last.state);
    last = await streamPost(base, 'read_result', 'exchange', exchangeBody(tick, { state: last.state }), token);
    read += take(last);
  }
  console.log(`read ${read}`);
  process.exit(0);
} catch (e) {
  console.log(`error: ${e.message}`);
  process.exit(1);
}
