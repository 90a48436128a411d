// A client of a runaway query, for the abandoned-work process test of the
// built executable, over HTTP (bearer token) or the plain TCP listener. It
// opens a session, and in it a statement of <sql>, then, by <mode>:
//   execute-leave  sends the execute and prints "sent"; it then waits for
//                  the test to kill it, which ends its connection
//   execute-wait   executes and prints "error <message>" of the answer
//   read-leave     executes, reads the first batch of the result, asks for
//                  the next and prints "sent"; then waits to be killed
//   read-wait      executes, reads the first batch, then the next, and
//                  prints "error <message>" of the answer
//   read-idle      executes, reads the first batch, prints "idle" and waits
//                  for a line on its standard input; then reads the next
//                  batch, printing "error <message>" of the answer
// A mode that waits then runs `SELECT 42` on the same statement of the same
// session and prints "next ok". Any other failure prints "failed
// <message>" and exits 1.
//
// usage: node runaway_client.mjs <http|tcp> <port> <token> <mode> <sql>
import readline from 'node:readline';

import { connectTcp, Connection } from './gateway_tcp.mjs';
import {
  exchangeBody, initBody, int64, namedOptionList, params, postHttp, record, req, streamPost, tick, typed,
  utf8,
} from './gateway_wire.mjs';

const [transport, port, token, mode, sql] = process.argv.slice(2);
if (!transport || !port || !token || !mode || !sql) {
  console.error('usage: node runaway_client.mjs <http|tcp> <port> <token> <mode> <sql>');
  process.exit(2);
}
const base = `http://127.0.0.1:${port}`;
const say = (line) => process.stdout.write(`${line}\n`);
// The ADBC error's own message, where the error text carries one.
const adbcMessage = (text) => /"message":"([^"]*)"/.exec(text)?.[1] ?? text;
const hold = () => new Promise(() => setInterval(() => {}, 1 << 30));

// One transport's calls: unary calls, and a reader of a result that takes
// its first batch and then reads the next when asked.
async function client() {
  if (transport === 'http') {
    return {
      async call(method, batch) {
        const { answer, error, status } = await postHttp(base, method, batch, { token });
        if (error) throw error;
        if (!answer) throw new Error(`${method}: HTTP ${status}`);
        return record(answer);
      },
      async firstBatch(S, resultId) {
        const init = params([S, ['result_id', utf8, resultId], ['sequence', int64, 0n]]);
        let last = await streamPost(base, 'read_result', 'init', initBody('read_result', init), token);
        while (last.data.length === 0 && last.state && !last.error) {
          last = await streamPost(base, 'read_result', 'exchange', exchangeBody(tick, { state: last.state }), token);
        }
        if (last.error) throw last.error;
        return async () => {
          const next = await streamPost(base, 'read_result', 'exchange', exchangeBody(tick, { state: last.state }), token);
          if (next.error) throw next.error;
        };
      },
    };
  }
  const conn = new Connection(await connectTcp('127.0.0.1', Number(port)));
  return {
    call: async (method, batch) => record(await conn.call(method, batch)),
    // The serve loop streams the result's batches as fast as they come: the
    // stream's first turn is answered, the second waits for the runaway.
    async firstBatch(S, resultId) {
      let first = null;
      const gotFirst = new Promise((resolve) => { first = resolve; });
      const turns = { *[Symbol.iterator]() { yield tick; first(); yield tick; } };
      const read = conn.stream('read_result', params([S, ['result_id', utf8, resultId], ['sequence', int64, 0n]]),
                               tick.schema, turns);
      await gotFirst;
      return async () => {
        const out = await read;
        if (out.error) throw out.error;
      };
    },
  };
}

try {
  const c = await client();
  const open = await c.call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    ['main', [], []]));
  const S = ['session_id', utf8, open.session_id];
  const T = ['statement_id', utf8, (await c.call('new_statement', params([S]))).statement_id];
  await c.call('set_sql_query', params([S, T, ['sql', utf8, sql]]));
  const waitFor = async (work) => {
    try {
      await work();
      say('error none');
    } catch (e) {
      say(`error ${adbcMessage(e.message)}`);
    }
  };
  if (mode === 'execute-leave') {
    const pending = c.call('execute', params([S, T]));
    pending.catch(() => {});
    say('sent');
    await hold();
  }
  if (mode === 'execute-wait') {
    await waitFor(() => c.call('execute', params([S, T])));
  } else {
    const { result_id: resultId } = await c.call('execute', params([S, T]));
    const next = await c.firstBatch(S, resultId);
    if (mode === 'read-leave') {
      next().catch(() => {});
      say('sent');
      await hold();
    }
    if (mode === 'read-idle') {
      say('idle');
      await new Promise((resolve) => readline.createInterface({ input: process.stdin }).once('line', resolve));
    }
    await waitFor(next);
  }
  await c.call('set_sql_query', params([S, T, ['sql', utf8, 'SELECT 42 AS answer']]));
  await c.call('execute', params([S, T]));
  say('next ok');
  process.exit(0);
} catch (e) {
  say(`failed ${e.message}`);
  process.exit(1);
}
