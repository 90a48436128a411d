// A client that leaves results half-read, for the memory process test of the
// built executable. Over HTTP with a bearer token it opens <sessions>
// sessions on <target> and, in each, executes `SELECT i, v FROM halves`
// <results> times, reading <batches> batches of each result through
// read_result (init and then exchange turns), asking for the last batch of
// each session's last result again (a fresh init at its sequence), and then
// walking away from it: the
// results stay registered until their session expires. The first session
// creates the table: 16384 rows of empty blobs, then 32768 rows of 256
// random bytes, so that the SQLite driver's first batch is small and its
// second and third end at its byte bound, 4 MiB. Prints "held <results in
// all>" and exits 0; any failure prints "error: <message>" and exits 1.
//
// usage: node half_read_results.mjs <base url> <token file> <target> <sessions> <results> <batches>
import { readFileSync } from 'node:fs';

import {
  exchangeBody, initBody, int64, namedOptionList, params, postHttp, record, req, streamPost, tick, typed,
  utf8,
} from './gateway_wire.mjs';

const [base, tokenFile, target, sessions, results, batches] = process.argv.slice(2);
if (!base || !tokenFile || !target || !sessions || !results || !batches) {
  console.error('usage: node half_read_results.mjs <base url> <token file> <target> <sessions> <results> <batches>');
  process.exit(2);
}
const token = readFileSync(tokenFile, 'utf8').trim();

async function call(method, batch) {
  const { answer, error, status } = await postHttp(base, method, batch, { token });
  if (error) throw new Error(`${method}: ${error.message}`);
  if (!answer) throw new Error(`${method}: HTTP ${status}`);
  return record(answer);
}

const CREATE = `CREATE TABLE IF NOT EXISTS halves AS
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49151)
  SELECT i, CASE WHEN i < 16384 THEN x'' ELSE randomblob(256) END AS v FROM n`;

const readFrom = (session, resultId, sequence) => streamPost(base, 'read_result', 'init', initBody('read_result',
  params([['session_id', utf8, session], ['result_id', utf8, resultId], ['sequence', int64, BigInt(sequence)]])),
token);

// Reads `count` batches of the result through read_result, asks for the
// last of them again when `again`, as a client whose answer was lost does,
// and leaves it.
async function readSome(session, resultId, count, again) {
  let last = await readFrom(session, resultId, 0);
  let read = last.data.length;
  while (read < count && last.state && !last.error) {
    last = await streamPost(base, 'read_result', 'exchange', exchangeBody(tick, { state: last.state }), token);
    read += last.data.length;
  }
  if (last.error) throw new Error(`read_result: ${last.error.message}`);
  if (read < count) throw new Error(`read_result: ${read} of ${count} batches`);
  if (!again) return;
  const lost = last.data[last.data.length - 1];
  const answer = await readFrom(session, resultId, read - 1);
  if (answer.error) throw new Error(`read_result again: ${answer.error.message}`);
  const repeat = answer.data[0];
  if (!repeat || repeat.numRows !== lost.numRows || repeat.getChild('i').get(0) !== lost.getChild('i').get(0)) {
    throw new Error(`read_result again: not the batch of sequence ${read - 1}`);
  }
}

try {
  let held = 0;
  for (let s = 0; s < Number(sessions); ++s) {
    const open = await call('open_connection', typed(
      [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
      [target, [], []]));
    const S = ['session_id', utf8, open.session_id];
    const statement = async (sql) => {
      const T = ['statement_id', utf8, (await call('new_statement', params([S]))).statement_id];
      await call('set_sql_query', params([S, T, ['sql', utf8, sql]]));
      return T;
    };
    if (s === 0) await call('execute_update', params([S, await statement(CREATE)]));
    for (let r = 0; r < Number(results); ++r) {
      const T = await statement('SELECT i, v FROM halves');
      const { result_id: resultId } = await call('execute', params([S, T]));
      await readSome(open.session_id, resultId, Number(batches), r === Number(results) - 1);
      held += 1;
    }
  }
  console.log(`held ${held}`);
  process.exit(0);
} catch (e) {
  console.log(`error: ${e.message}`);
  process.exit(1);
}
