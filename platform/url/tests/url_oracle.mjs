// Parses each input of a cases file (one JSON object per line, field
// "input") with node's WHATWG URL and prints one JSON object per line:
// {"ok": false} or the fields of the parsed URL. Null-ness of the query and
// the fragment is taken from href, since search and hash hide an empty one.
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l) => l.trim() !== '');
for (const line of lines) {
  const { input } = JSON.parse(line);
  let url;
  try {
    url = new URL(input);
  } catch {
    console.log(JSON.stringify({ ok: false }));
    continue;
  }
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
    href,
  }));
}
