// A client of large values, for the memory process test of the built
// executable. Over HTTP with a bearer token it opens <sessions> sessions on
// <target> at once and, in each, executes `SELECT zeroblob(<bytes>) AS v`
// <results> times, leaving every result unread: the results stay registered
// until their session expires. Prints "executed <n>" when every execute was
// answered with a result, else "refused <n> <message of the first refusal>",
// and exits 0; any other failure prints "error: <message>" and exits 1.
//
// usage: node large_values.mjs <base url> <token file> <target> <sessions> <results> <bytes>
import { readFileSync } from 'node:fs';

import { namedOptionList, params, postHttp, record, req, typed, utf8 } from './gateway_wire.mjs';

const [base, tokenFile, target, sessions, results, bytes] = process.argv.slice(2);
if (!base || !tokenFile || !target || !sessions || !results || !bytes) {
  console.error('usage: node large_values.mjs <base url> <token file> <target> <sessions> <results> <bytes>');
  process.exit(2);
}
const token = readFileSync(tokenFile, 'utf8').trim();

async function call(method, batch) {
  const { answer, error, status } = await postHttp(base, method, batch, { token });
  if (error) return { error: `${method}: ${error.message}` };
  if (!answer) throw new Error(`${method}: HTTP ${status}`);
  return { answer: record(answer) };
}

async function must(method, batch) {
  const { answer, error } = await call(method, batch);
  if (error) throw new Error(error);
  return answer;
}

async function session() {
  const open = await must('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    [target, [], []]));
  const S = ['session_id', utf8, open.session_id];
  const outcomes = [];
  for (let r = 0; r < Number(results); ++r) {
    const T = ['statement_id', utf8, (await must('new_statement', params([S]))).statement_id];
    await must('set_sql_query', params([S, T, ['sql', utf8, `SELECT zeroblob(${Number(bytes)}) AS v`]]));
    const { error } = await call('execute', params([S, T]));
    outcomes.push(error);
  }
  return outcomes;
}

try {
  const outcomes = (await Promise.all(Array.from({ length: Number(sessions) }, session))).flat();
  const refused = outcomes.filter((e) => e !== undefined);
  console.log(refused.length === 0 ? `executed ${outcomes.length}` : `refused ${refused.length} ${refused[0]}`);
  process.exit(0);
} catch (e) {
  console.log(`error: ${e.message}`);
  process.exit(1);
}
