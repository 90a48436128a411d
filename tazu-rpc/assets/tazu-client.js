// tazu-client.js: a small browser client of the TAZU RPC HTTP transport.
//
// Requests are Arrow IPC streams of one parameter row whose custom metadata
// is the request envelope; answers are Arrow IPC streams read back here.
// The module carries its own minimal IPC writer and reader (schemas of
// Utf8, Binary, Int64 and Bool columns, no dictionaries, no compression)
// and needs nothing else.

export const TypeId = Object.freeze({
  NONE: 0, Null: 1, Int: 2, FloatingPoint: 3, Binary: 4, Utf8: 5, Bool: 6, Decimal: 7, Date: 8, Time: 9,
  Timestamp: 10, Interval: 11, List: 12, Struct_: 13, Union: 14, FixedSizeBinary: 15, FixedSizeList: 16,
  Map: 17, Duration: 18, LargeBinary: 19, LargeUtf8: 20, LargeList: 21,
});

export const FunctionType = Object.freeze({ SCALAR: 'scalar', TABLE: 'table', AGGREGATE: 'aggregate' });

export class TazuClientError extends Error {
  constructor(message, { type = 'RuntimeError', kind = null, status = 200 } = {}) {
    super(message);
    this.name = 'TazuClientError';
    this.type = type;
    this.kind = kind;
    this.status = status;
  }
}

const ARROW = 'application/vnd.apache.arrow.stream';
const STATE_KEY = 'tazu_rpc.stream_state#b64';
const CALL_KEY = 'tazu_rpc.call_state#b64';
const encoder = new TextEncoder();
const decoder = new TextDecoder();

// --- FlatBuffers, laid out front to back --------------------------------

// A table is an array indexed by field id of: undefined, { bytes, value }
// for a scalar of 1, 2, 4 or 8 bytes, or { ref } for a string, vector or
// table placed after it.
const str = (text) => ({ kind: 'string', bytes: encoder.encode(text) });
const vec = (items) => ({ kind: 'vector', items });
const structs = (size, rows) => ({ kind: 'structs', size, rows });
const table = (fields) => ({ kind: 'table', fields });

function buildFlatbuffer(root) {
  const out = [];
  const pad = (n) => { while (out.length % n) out.push(0); };
  const reserve = (n) => { const at = out.length; for (let i = 0; i < n; i += 1) out.push(0); return at; };
  const put = (at, value, n) => {
    let v = BigInt(value);
    for (let i = 0; i < n; i += 1) { out[at + i] = Number(v & 255n); v >>= 8n; }
  };
  function place(node) {
    if (node.kind === 'string') {
      pad(4);
      const at = reserve(4);
      put(at, node.bytes.length, 4);
      out.push(...node.bytes, 0);
      return at;
    }
    if (node.kind === 'structs') {
      while ((out.length + 4) % 8) out.push(0);
      const at = reserve(4 + node.size * node.rows.length);
      put(at, node.rows.length, 4);
      node.rows.forEach((row, i) => row.forEach((v, k) => put(at + 4 + i * node.size + 8 * k, v, 8)));
      return at;
    }
    if (node.kind === 'vector') {
      pad(4);
      const at = reserve(4 + 4 * node.items.length);
      put(at, node.items.length, 4);
      node.items.forEach((item, i) => { const child = place(item); put(at + 4 + 4 * i, child - (at + 4 + 4 * i), 4); });
      return at;
    }
    const n = node.fields.length;
    pad(2);
    const vtable = reserve(4 + 2 * n);
    pad(8);
    const at = reserve(4);
    const positions = [];
    node.fields.forEach((field, i) => {
      if (!field) return;
      const size = field.ref ? 4 : field.bytes;
      pad(size);
      positions[i] = reserve(size);
      if (!field.ref) put(positions[i], field.value, size);
    });
    pad(4);
    put(vtable, 4 + 2 * n, 2);
    put(vtable + 2, out.length - at, 2);
    node.fields.forEach((field, i) => { if (field) put(vtable + 4 + 2 * i, positions[i] - at, 2); });
    put(at, at - vtable, 4);
    node.fields.forEach((field, i) => {
      if (field && field.ref) { const child = place(field.ref); put(positions[i], child - positions[i], 4); }
    });
    return at;
  }
  reserve(4);
  put(0, place(root), 4);
  pad(8);
  return Uint8Array.from(out);
}

function readFlatbuffer(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const deref = (at) => at + view.getUint32(at, true);
  const open = (at) => {
    const vtable = at - view.getInt32(at, true);
    const size = view.getUint16(vtable, true);
    const field = (i) => {
      const o = 4 + 2 * i;
      if (o >= size) return 0;
      const f = view.getUint16(vtable + o, true);
      return f ? at + f : 0;
    };
    return {
      u8: (i, d = 0) => (field(i) ? view.getUint8(field(i)) : d),
      i16: (i, d = 0) => (field(i) ? view.getInt16(field(i), true) : d),
      i32: (i, d = 0) => (field(i) ? view.getInt32(field(i), true) : d),
      i64: (i, d = 0n) => (field(i) ? view.getBigInt64(field(i), true) : d),
      str: (i) => {
        if (!field(i)) return null;
        const s = deref(field(i));
        return decoder.decode(bytes.subarray(s + 4, s + 4 + view.getUint32(s, true)));
      },
      table: (i) => (field(i) ? open(deref(field(i))) : null),
      tables: (i) => {
        if (!field(i)) return [];
        const v = deref(field(i));
        return Array.from({ length: view.getUint32(v, true) }, (_, k) => open(deref(v + 4 + 4 * k)));
      },
      structs: (i, size) => {
        if (!field(i)) return [];
        const v = deref(field(i));
        return Array.from({ length: view.getUint32(v, true) }, (_, k) => [
          view.getBigInt64(v + 4 + k * size, true), view.getBigInt64(v + 12 + k * size, true)]);
      },
    };
  };
  return open(deref(0));
}

// --- Arrow IPC ------------------------------------------------------------

const keyValues = (map) => vec([...map].map(([k, v]) => table([{ ref: str(k) }, { ref: str(String(v)) }])));

function typeOf(value) {
  if (typeof value === 'string') return { id: TypeId.Utf8, fb: table([]) };
  if (value instanceof Uint8Array) return { id: TypeId.Binary, fb: table([]) };
  if (typeof value === 'boolean') return { id: TypeId.Bool, fb: table([]) };
  return { id: TypeId.Int, fb: table([{ bytes: 4, value: 64 }, { bytes: 1, value: 1 }]) };
}

function message(headerType, header, bodyLength, metadata) {
  const fields = [{ bytes: 2, value: 4 }, { bytes: 1, value: headerType }, { ref: header }, { bytes: 8, value: bodyLength }];
  if (metadata && metadata.size) fields[4] = { ref: keyValues(metadata) };
  const flat = buildFlatbuffer(table(fields));
  const head = new Uint8Array(8);
  new DataView(head.buffer).setUint32(0, 0xffffffff, true);
  new DataView(head.buffer).setInt32(4, flat.length, true);
  return [head, flat];
}

// One IPC stream of a one-row batch of `params` (an object of strings,
// numbers, bigints, booleans and Uint8Arrays) carrying `metadata`.
export function writeRequestStream(params, metadata) {
  const entries = Object.entries(params);
  const types = entries.map(([, v]) => typeOf(v));
  const schema = table([{ bytes: 2, value: 0 }, {
    ref: vec(entries.map(([name], i) => table([
      { ref: str(name) }, { bytes: 1, value: 0 }, { bytes: 1, value: types[i].id }, { ref: types[i].fb },
      undefined, { ref: vec([]) }]))),
  }]);
  const body = [];
  const buffers = [];
  let length = 0;
  const add = (bytes) => {
    buffers.push([length, bytes.length]);
    const padded = new Uint8Array(Math.ceil(bytes.length / 8) * 8);
    padded.set(bytes);
    body.push(padded);
    length += padded.length;
  };
  for (const [, value] of entries) {
    add(new Uint8Array(0));
    if (typeof value === 'string' || value instanceof Uint8Array) {
      const data = typeof value === 'string' ? encoder.encode(value) : value;
      add(new Uint8Array(new Int32Array([0, data.length]).buffer));
      add(data);
    } else if (typeof value === 'boolean') {
      add(Uint8Array.of(value ? 1 : 0));
    } else {
      add(new Uint8Array(new BigInt64Array([BigInt(value)]).buffer));
    }
  }
  const batch = table([{ bytes: 8, value: 1 }, { ref: structs(16, entries.map(() => [1, 0])) },
    { ref: structs(16, buffers) }]);
  const parts = [...message(1, schema, 0), ...message(3, batch, length, metadata), ...body,
    Uint8Array.of(255, 255, 255, 255, 0, 0, 0, 0)];
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

function fieldsOf(schema) {
  return schema.tables(1).map((f) => {
    const type = f.table(3);
    return { name: f.str(0), nullable: f.u8(1) === 1, typeId: f.u8(2), bitWidth: type ? type.i32(0, 0) : 0 };
  });
}

function metadataOf(fb, index) {
  return new Map(fb.tables(index).map((kv) => [kv.str(0), kv.str(1)]));
}

// The streams of an answer: [{ fields, batches: [{ length, columns, metadata }] }].
export function readStreams(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const streams = [];
  let at = 0;
  let current = null;
  while (at + 8 <= bytes.length) {
    let size = view.getInt32(at, true);
    at += 4;
    if (size === -1) { size = view.getInt32(at, true); at += 4; }
    if (size === 0) { current = null; continue; }
    const fb = readFlatbuffer(bytes.subarray(at, at + size));
    at += size;
    const bodyLength = Number(fb.i64(3));
    const body = bytes.subarray(at, at + bodyLength);
    at += bodyLength;
    const header = fb.table(2);
    if (fb.u8(1) === 1) {
      current = { fields: fieldsOf(header), batches: [] };
      streams.push(current);
    } else if (fb.u8(1) === 3 && current) {
      const buffers = header.structs(2, 16).map(([offset, len]) => body.subarray(Number(offset), Number(offset + len)));
      const rows = Number(header.i64(0));
      const columns = current.fields.map((field) => columnOf(field, buffers, rows));
      current.batches.push({ length: rows, columns, metadata: metadataOf(fb, 4) });
    }
  }
  return streams;
}

function columnOf(field, buffers, rows) {
  const validity = buffers.shift();
  const valid = (i) => !validity || validity.length === 0 || ((validity[i >> 3] >> (i & 7)) & 1) === 1;
  const values = [];
  if (field.typeId === TypeId.Utf8 || field.typeId === TypeId.Binary) {
    const offsets = buffers.shift();
    const data = buffers.shift();
    const o = new DataView(offsets.buffer, offsets.byteOffset, offsets.byteLength);
    for (let i = 0; i < rows; i += 1) {
      const piece = data.subarray(o.getInt32(4 * i, true), o.getInt32(4 * i + 4, true));
      values.push(!valid(i) ? null : field.typeId === TypeId.Utf8 ? decoder.decode(piece) : piece);
    }
  } else if (field.typeId === TypeId.Bool) {
    const data = buffers.shift();
    for (let i = 0; i < rows; i += 1) values.push(valid(i) ? ((data[i >> 3] >> (i & 7)) & 1) === 1 : null);
  } else if (field.typeId === TypeId.Int && field.bitWidth === 64) {
    const data = buffers.shift();
    const d = new DataView(data.buffer, data.byteOffset, data.byteLength);
    for (let i = 0; i < rows; i += 1) values.push(valid(i) ? d.getBigInt64(8 * i, true) : null);
  } else {
    buffers.shift();
  }
  return values;
}

// --- The client -----------------------------------------------------------

export function httpConnect(baseUrl, { token = null, headers = {} } = {}) {
  return { baseUrl: baseUrl.replace(/\/$/, ''), token, headers };
}

export function deserializeSchema(bytes) {
  const [stream] = readStreams(bytes);
  return { fields: stream ? stream.fields : [] };
}

export function schemaToArgumentSpecs(schema) {
  const names = Object.fromEntries(Object.entries(TypeId).map(([k, v]) => [v, k]));
  return schema.fields.map((f) => ({ name: f.name, type: names[f.typeId] ?? 'unknown', nullable: f.nullable }));
}

// The rows of an IPC stream of option specs, as objects.
export function deserializeAttachOptionSpecs(bytes) {
  const [stream] = readStreams(bytes);
  if (!stream) return [];
  const rows = [];
  for (const batch of stream.batches) {
    for (let i = 0; i < batch.length; i += 1) {
      rows.push(Object.fromEntries(stream.fields.map((f, k) => [f.name, batch.columns[k][i]])));
    }
  }
  return rows;
}

export class TazuClient {
  constructor(connection, { protocol = null, protocolVersion = null } = {}) {
    this.connection = connection;
    this.protocol = protocol;
    this.protocolVersion = protocolVersion;
    this.session = null;
    this.requests = 0;
  }

  envelope(method, extra = []) {
    const metadata = new Map([['tazu_rpc.method', method], ['tazu_rpc.request_version', '1'],
      ['tazu_rpc.request_id', `tazu-client-${Date.now().toString(36)}-${(this.requests += 1)}`]]);
    if (this.protocol) metadata.set('tazu_rpc.protocol', this.protocol);
    if (this.protocolVersion) metadata.set('tazu_rpc.protocol_version', this.protocolVersion);
    for (const [k, v] of extra) metadata.set(k, v);
    return metadata;
  }

  async post(path, body) {
    const headers = { 'Content-Type': ARROW, ...this.connection.headers };
    if (this.connection.token) headers.Authorization = `Bearer ${this.connection.token}`;
    if (this.session) headers['tazu-session'] = this.session;
    const response = await fetch(this.connection.baseUrl + path, { method: 'POST', headers, body });
    const session = response.headers.get('tazu-session');
    if (session) this.session = session;
    if (response.headers.get('tazu-session-close')) this.session = null;
    const type = response.headers.get('content-type') ?? '';
    if (!type.startsWith(ARROW)) {
      throw new TazuClientError(`HTTP ${response.status}: ${await response.text()}`, { status: response.status });
    }
    const bytes = new Uint8Array(await response.arrayBuffer());
    const streams = readStreams(bytes);
    const answer = { bytes, streams, rows: [], logs: [], metadata: new Map(), state: null, call: null };
    const output = streams[streams.length - 1];
    for (const batch of output ? output.batches : []) {
      const level = batch.metadata.get('tazu_rpc.log_level');
      if (level === 'EXCEPTION') {
        const extra = JSON.parse(batch.metadata.get('tazu_rpc.log_extra') ?? '{}');
        throw new TazuClientError(batch.metadata.get('tazu_rpc.log_message'),
          { type: extra.exception_type, kind: batch.metadata.get('tazu_rpc.error_kind') ?? null, status: response.status });
      }
      if (level) { answer.logs.push({ level, message: batch.metadata.get('tazu_rpc.log_message') }); continue; }
      if (batch.metadata.has(STATE_KEY)) answer.state = batch.metadata.get(STATE_KEY);
      if (batch.metadata.has(CALL_KEY)) answer.call = batch.metadata.get(CALL_KEY);
      for (let i = 0; i < batch.length; i += 1) {
        answer.rows.push(Object.fromEntries(output.fields.map((f, k) => [f.name, batch.columns[k][i]])));
      }
      answer.metadata = batch.metadata;
    }
    if (!response.ok) throw new TazuClientError(`HTTP ${response.status}`, { status: response.status });
    return answer;
  }

  path(method, leg = '') {
    const name = encodeURIComponent(method);
    return (this.protocol ? `/${encodeURIComponent(this.protocol)}/${name}` : `/${name}`) + leg;
  }

  // A unary call: the answer's rows, logs and raw bytes.
  call(method, params = {}) {
    return this.post(this.path(method), writeRequestStream(params, this.envelope(method)));
  }

  // A producer stream: every row of every turn, /init then /exchange turns
  // until an answer carries no state token.
  async *stream(method, params = {}) {
    let answer = await this.post(this.path(method, '/init'), writeRequestStream(params, this.envelope(method)));
    const call = answer.call;
    yield* answer.rows;
    while (answer.state) {
      const tokens = [[STATE_KEY, answer.state], [CALL_KEY, call]];
      answer = await this.post(this.path(method, '/exchange'), writeRequestStream({}, this.envelope(method, tokens)));
      yield* answer.rows;
    }
  }
}
