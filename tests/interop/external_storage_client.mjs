// Large answers of corvane-server through its object storage, from node with
// apache-arrow and the platform's fetch: the server runs with an
// `external_storage` section pointing at the object-store stub, and node
// reads pointer answers the way a client without our code would: it fetches
// the presigned URL, checks the SHA-256 of what it got against the pointer,
// and reads the stored batch.
//
// usage: node external_storage_client.mjs <gateway URL> <bucket URL> <bearer token>
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';

import {
  A, Checks, namedOptionList, params, postHttp, record, req, schemaOf, typed, utf8,
} from './gateway_wire.mjs';

const [base, bucket, token] = process.argv.slice(2);
if (!base || !bucket || !token) {
  console.error('usage: node external_storage_client.mjs <gateway URL> <bucket URL> <bearer token>');
  process.exit(2);
}

const checks = new Checks();
const post = (method, batch) => postHttp(base, method, batch, { token });

async function call(method, batch) {
  const got = await post(method, batch);
  assert.equal(got.status, 200, `${method}: status ${got.status}`);
  if (got.error) throw got.error;
  return got;
}

// A session and a statement on the configured target.
async function openStatement() {
  const open = await call('open_connection', typed(
    [req('target', utf8), req('database_options', namedOptionList), req('connection_options', namedOptionList)],
    ['main', [], []]));
  // Small answers stay in the response.
  assert.equal(open.answer.metadata.get('tazu_rpc.location'), undefined);
  const S = ['session_id', utf8, record(open.answer).session_id];
  const T = ['statement_id', utf8, record((await call('new_statement', params([S]))).answer).statement_id];
  return { S, T };
}

// The stored bytes behind a pointer answer, checked against its digest.
async function fetchPointer(answer) {
  assert.equal(answer.numRows, 0, 'a pointer batch has no rows');
  const location = answer.metadata.get('tazu_rpc.location');
  assert.ok(location?.startsWith(bucket), `location ${location}`);
  assert.match(location, /[?&]X-Amz-Signature=[0-9a-f]{64}(&|$)/);
  const fetched = await fetch(location);
  assert.equal(fetched.status, 200);
  const bytes = new Uint8Array(await fetched.arrayBuffer());
  assert.equal(createHash('sha256').update(bytes).digest('hex'), answer.metadata.get('tazu_rpc.location.sha256'));
  return bytes;
}

const COLUMNS = 400;
const columnName = (i) => `column_with_a_long_name_${String(i).padStart(4, '0')}`;

await checks.run('a large answer is a pointer into the bucket that reads back whole', async () => {
  const { S, T } = await openStatement();
  const columns = Array.from({ length: COLUMNS }, (_, i) => `${columnName(i)} BIGINT`).join(', ');
  await call('set_sql_query', params([S, T, ['sql', utf8, `CREATE TABLE wide (${columns})`]]));
  await call('execute_update', params([S, T]));

  const got = await call('get_table_schema', typed(
    [req('session_id', utf8), req('catalog', utf8, true), req('db_schema', utf8, true), req('table_name', utf8)],
    [S[2], null, null, 'wide']));
  assert.equal(got.headers.get('tazu-externalization-enabled'), 'true');
  const stored = [...A.RecordBatchReader.from(await fetchPointer(got.answer))];
  assert.equal(stored.length, 1);
  assert.equal(stored[0].numRows, 1);
  assert.equal(stored[0].metadata.get('tazu_rpc.location'), undefined);
  const schema = schemaOf(record(stored[0]).schema_ipc);
  assert.equal(schema.fields.length, COLUMNS);
  assert.deepEqual([schema.fields[0].name, schema.fields[COLUMNS - 1].name], [columnName(0), columnName(COLUMNS - 1)]);
});

await checks.run('uploads are advertised with their limit', async () => {
  const answer = await fetch(`${base}/healthz`);
  assert.equal(answer.status, 204);
  const { S } = await openStatement();
  const got = await call('get_table_types', params([S]));
  assert.equal(got.headers.get('tazu-upload-url-support'), 'true');
  assert.equal(got.headers.get('tazu-max-upload-bytes'), '1048576');
});

process.exit(checks.failures === 0 ? 0 : 1);
