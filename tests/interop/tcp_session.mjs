// One short conversation with the gateway's TCP port, for the process tests
// of the built executable: open a connection to <target>, run
// "SELECT 1 AS one", read its result and print "one=<values>". With --wide
// it instead creates a table of 400 columns, asks for its schema and prints
// "wide=<fields> inline" when the answer came in the response itself. With
// --hold it then prints "holding" and keeps the connection and its session
// open until its standard input closes; with --reuse it then runs the query
// again on the same session and prints it once more. Any failure prints
// "error: <type> <kind> <message>" and exits 1.
//
// usage: node tcp_session.mjs <host> <port> <target>
//                             [--tls <ca.pem> [<cert.pem> <key.pem>]] [--wide] [--hold [--reuse]]
import {
  batchOf, int64, namedOptionList, params, record, req, schemaOf, typed, utf8,
} from './gateway_wire.mjs';
import { Connection, connectTcp } from './gateway_tcp.mjs';

const [host, port, target, ...rest] = process.argv.slice(2);
let tlsFiles = null;
let hold = false;
let wide = false;
let reuse = false;
for (let i = 0; i < rest.length; ++i) {
  if (rest[i] === '--hold') {
    hold = true;
  } else if (rest[i] === '--reuse') {
    reuse = true;
  } else if (rest[i] === '--wide') {
    wide = true;
  } else if (rest[i] === '--tls' && i + 1 < rest.length) {
    tlsFiles = { ca: rest[++i] };
    if (i + 2 < rest.length && !rest[i + 1].startsWith('--')) {
      tlsFiles = { ...tlsFiles, cert: rest[++i], key: rest[++i] };
    }
  } else {
    console.error(`unknown argument ${rest[i]}`);
    process.exit(2);
  }
}
if (!host || !port || !target) {
  console.error('usage: node tcp_session.mjs <host> <port> <target> [--tls <ca> [<cert> <key>]] [--wide] [--hold]');
  process.exit(2);
}

async function selectOne(conn, S, T) {
  await conn.call('set_sql_query', params([S, T, ['sql', utf8, 'SELECT 1 AS one']]));
  const resultId = record(await conn.call('execute', params([S, T]))).result_id;
  const tick = batchOf([], []);
  const read = await conn.stream('read_result',
    params([S, ['result_id', utf8, resultId], ['sequence', int64, 0n]]), tick.schema, Array(16).fill(tick));
  if (read.error) throw read.error;
  return `one=${read.batches.flatMap((b) => [...b.getChildAt(0)].map(Number)).join(',')}`;
}

async function wideSchema(conn, S, T) {
  const columns = Array.from({ length: 400 }, (_, i) => `column_with_a_long_name_${i} BIGINT`).join(', ');
  await conn.call('set_sql_query', params([S, T, ['sql', utf8, `CREATE TABLE wide_over_tcp (${columns})`]]));
  await conn.call('execute_update', params([S, T]));
  const answer = await conn.call('get_table_schema', typed(
    [req('session_id', utf8), req('catalog', utf8, true), req('db_schema', utf8, true), req('table_name', utf8)],
    [S[2], null, null, 'wide_over_tcp']));
  const where = answer.metadata.get('tazu_rpc.location') === undefined ? 'inline' : 'pointer';
  return `wide=${schemaOf(record(answer).schema_ipc).fields.length} ${where}`;
}

try {
  const socket = await connectTcp(host, Number(port), tlsFiles);
  const conn = new Connection(socket);
  const open = await conn.call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    [target, [], []]));
  const S = ['session_id', utf8, record(open).session_id];
  const T = ['statement_id', utf8, record(await conn.call('new_statement', params([S]))).statement_id];
  console.log(wide ? await wideSchema(conn, S, T) : await selectOne(conn, S, T));
  if (hold) {
    console.log('holding');
    process.stdin.resume();
    await new Promise((resolve) => process.stdin.once('end', resolve));
    if (reuse) console.log(await selectOne(conn, S, T));
  }
  socket.destroy();
  process.exit(0);
} catch (e) {
  console.log(`error: ${e.type ?? ''} ${e.kind ?? ''} ${e.message}`);
  process.exit(1);
}
