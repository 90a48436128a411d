// A client that fills its disk share with results it leaves unread, for the
// disk process test of the built executable. Over HTTP with a bearer token
// it opens a session on <target>, creates a table of 8192 rows of 1 KiB
// random blobs (the SQLite driver's first batch of it ends at its 4 MiB byte
// bound), executes `SELECT i, v FROM wide` <results> times without reading,
// and then reads the first batch of each result in turn. A server that keeps
// no batch in memory keeps each of those first batches on disk, so the
// reads fail once the caller's disk share has no room left. Prints "read
// <n>" for the results read before the first failure and "refused
// <message>" for that failure (or "read <results>" alone), then closes the
// session ("closed") and exits 0; any other failure prints "error:
// <message>" and exits 1.
//
// usage: node disk_share.mjs <base url> <token file> <target> <results>
import { readFileSync } from 'node:fs';

import { initBody, int64, namedOptionList, params, postHttp, record, req, streamPost, typed, utf8 } from './gateway_wire.mjs';

const [base, tokenFile, target, results] = process.argv.slice(2);
if (!base || !tokenFile || !target || !results) {
  console.error('usage: node disk_share.mjs <base url> <token file> <target> <results>');
  process.exit(2);
}
const token = readFileSync(tokenFile, 'utf8').trim();

async function call(method, batch) {
  const { answer, error, status } = await postHttp(base, method, batch, { token });
  if (error) throw new Error(`${method}: ${error.message}`);
  if (!answer) throw new Error(`${method}: HTTP ${status}`);
  return record(answer);
}

const CREATE = `CREATE TABLE IF NOT EXISTS wide AS
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 8191)
  SELECT i, randomblob(1024) AS v FROM n`;

try {
  const open = await call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    [target, [], []]));
  const S = ['session_id', utf8, open.session_id];
  const statement = async (sql) => {
    const T = ['statement_id', utf8, (await call('new_statement', params([S]))).statement_id];
    await call('set_sql_query', params([S, T, ['sql', utf8, sql]]));
    return T;
  };
  await call('execute_update', params([S, await statement(CREATE)]));
  const ids = [];
  for (let r = 0; r < Number(results); ++r) {
    ids.push((await call('execute', params([S, await statement('SELECT i, v FROM wide')]))).result_id);
  }
  let read = 0;
  let refused = null;
  for (const resultId of ids) {
    const answer = await streamPost(base, 'read_result', 'init', initBody('read_result',
      params([S, ['result_id', utf8, resultId], ['sequence', int64, 0n]])), token);
    if (answer.error) {
      refused = answer.error.message;
      break;
    }
    if (answer.data.length === 0 || answer.data[0].numRows === 0) throw new Error('read_result: no batch');
    read += 1;
  }
  console.log(`read ${read}`);
  if (refused !== null) console.log(`refused ${refused}`);
  await call('close_connection', params([S]));
  console.log('closed');
  process.exit(0);
} catch (e) {
  console.log(`error: ${e.message}`);
  process.exit(1);
}
