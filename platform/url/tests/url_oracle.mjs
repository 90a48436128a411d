// Parses each input of a cases file (one JSON object per line, field
// "input", optionally "base" to resolve it against, and "hostname" or
// "pathname" to set afterwards) with node's WHATWG URL and prints one JSON
// object per line: {"ok": false} or the fields of the resulting URL.
// Null-ness of the query and the fragment is taken from href, since search
// and hash hide an empty one.
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.trim() !== '');
for (const line of lines) {
  const row = JSON.parse(line);
  let url;
  try {
    url = row.base === undefined ? new URL(row.input) : new URL(row.input, row.base);
  } catch {
    console.log(JSON.stringify({ ok: false }));
    continue;
  }
  if (row.hostname !== undefined) url.hostname = row.hostname;
  if (row.pathname !== undefined) url.pathname = row.pathname;
  const href = url.href;
  const hashAt = href.indexOf('#');
  const beforeHash = hashAt < 0 ? href : href.slice(0, hashAt);
  console.log(JSON.stringify({
    ok: true,
    scheme: url.protocol.slice(0, -1),
    username: url.username,
    password: url.password,
    host: url.hostname,
    port: url.port,
    pathname: url.pathname,
    query: beforeHash.includes('?') ? url.search.replace(/^\?/, '') : null,
    fragment: hashAt >= 0 ? url.hash.replace(/^#/, '') : null,
    origin: url.origin,
    href,
  }));
}
