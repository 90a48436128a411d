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
  A, ARROW, Checks, batchOf, binary, bindBatches, bindHttp, bool, column, int64, namedOptionList, params,
  postHttp, readResult, record, req, schemaOf, streamBytes, typed, utf8,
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

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

await checks.run('a large result stream answers pointers whose batches hold every row', async () => {
  const { S, T } = await openStatement();
  const n = 5000;
  await call('set_sql_query', params([S, T, ['sql', utf8,
    `WITH RECURSIVE c(v) AS (SELECT 0 UNION ALL SELECT v + 1 FROM c WHERE v < ${n - 1}) ` +
    "SELECT v, 'row-' || v AS label FROM c"]]));
  const resultId = record((await call('execute', params([S, T]))).answer).result_id;
  const read = await readResult(base, S[2], resultId, { token });
  assert.equal(read.error, null, read.error?.message);
  const batches = [];
  let pointers = 0;
  for (const answer of read.answers) {
    if (answer.metadata.get('tazu_rpc.location') === undefined) {
      if (answer.numRows > 0) batches.push(answer);
      continue;
    }
    pointers += 1;
    const stored = [...A.RecordBatchReader.from(await fetchPointer(answer))];
    assert.equal(stored.length, 1);
    assert.deepEqual(stored[0].schema.fields.map((f) => f.name), ['v', 'label']);
    batches.push(stored[0]);
  }
  assert.ok(pointers > 0, 'no batch went to the bucket');
  let rows = 0;
  let sum = 0n;
  for (const b of batches) {
    rows += b.numRows;
    for (let i = 0; i < b.numRows; ++i) {
      const v = b.getChild('v').get(i);
      sum += BigInt(v);
      assert.equal(b.getChild('label').get(i), `row-${v}`);
    }
  }
  assert.equal(rows, n);
  assert.equal(sum, BigInt(n) * BigInt(n - 1) / 2n);
});

// Locations to upload to, from the upload-URL route.
async function uploadUrls(count) {
  const metadata = new Map([['tazu_rpc.method', '__upload_url__'], ['tazu_rpc.request_version', '1']]);
  const batch = batchOf([new A.Field('count', int64, true)], [column([BigInt(count)], int64)]);
  const response = await fetch(`${base}/__upload_url__/init`, {
    method: 'POST', headers: { 'Content-Type': ARROW, Authorization: `Bearer ${token}` },
    body: streamBytes([new A.RecordBatch(batch.schema, batch.data, metadata)]) });
  assert.equal(response.status, 200);
  const table = A.tableFromIPC(new Uint8Array(await response.arrayBuffer()));
  assert.equal(table.numRows, count);
  return [...table].map((r) => ({ upload: r.upload_url, download: r.download_url }));
}

// A bind turn that is a pointer: no rows, the location in its metadata.
function pointerTurn(turnSchema, location, digest) {
  const metadata = new Map([['tazu_rpc.location', location]]);
  if (digest) metadata.set('tazu_rpc.location.sha256', digest);
  return batchOf(turnSchema, [column([], binary), column([], bool)], metadata);
}

async function tableToBind(name) {
  const { S, T } = await openStatement();
  // Each statement on a statement of its own: bound data stays with its
  // statement.
  const run = async (sql) => {
    const U = ['statement_id', utf8, record((await call('new_statement', params([S]))).answer).statement_id];
    await call('set_sql_query', params([S, U, ['sql', utf8, sql]]));
    return record((await call('execute_update', params([S, U]))).answer);
  };
  await run(`CREATE TABLE ${name} (a BIGINT, b TEXT)`);
  await call('set_sql_query', params([S, T, ['sql', utf8, `INSERT INTO ${name} VALUES (?, ?)`]]));
  return { S, T, run };
}

await checks.run('a batch the client uploaded is bound by a pointer to its download URL', async () => {
  const [url] = await uploadUrls(1);
  assert.ok(url.upload.startsWith(bucket), url.upload);
  assert.ok(url.download.startsWith(bucket), url.download);
  const { S, T, run } = await tableToBind('uploaded');
  const { row, turnSchema, dataTurn, finishTurn, init } = bindBatches();
  const stored = streamBytes([dataTurn(row(42, 'from the bucket'))]);
  const put = await fetch(url.upload, { method: 'PUT', body: stored });
  assert.ok(put.status === 200 || put.status === 201 || put.status === 204, `PUT status ${put.status}`);

  const answers = await bindHttp(base, 'bind', init(S, T),
                                 [pointerTurn(turnSchema, url.download, sha256(stored)), finishTurn], { token });
  assert.deepEqual(answers.map((a) => a.error?.message ?? null), [null, null]);
  assert.equal(Number(record((await call('execute_update', params([S, T]))).answer).rows_affected), 1);
  const got = await run('DELETE FROM uploaded WHERE a = 42 AND b = \'from the bucket\'');
  assert.equal(Number(got.rows_affected), 1);
});

await checks.run('a pointer outside the bucket is refused', async () => {
  const { origin } = new URL(bucket);
  const { S, T } = await tableToBind('refused');
  const { turnSchema, init } = bindBatches();
  for (const outside of [`${origin}/elsewhere/answers/x`, `${origin}/data/../elsewhere/x`,
                         `http://localhost:1/data/answers/x`]) {
    const answers = await bindHttp(base, 'bind', init(S, T), [pointerTurn(turnSchema, outside, null)], { token });
    assert.equal(answers.length, 1, outside);
    assert.match(answers[0].error?.message ?? '', /not in this gateway's storage bucket/, outside);
  }
});

process.exit(checks.failures === 0 ? 0 : 1);
