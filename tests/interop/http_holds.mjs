// A client that sends request bodies the server must find room for, for the
// caller-share process test of the built executable. Over HTTP with a
// bearer token it opens <count> POSTs of the unary new_statement route at
// once, each declaring a body of <declared> bytes of filler:
//
//   hold   writes all of each body but its last byte, which never comes;
//   whole  writes each body whole.
//
// Prints "ready" once every head is written, then, for each request as its
// answer comes, "answered <status> <text>" (the first 200 bytes of a text
// answer), or "closed without an answer"; exits 0 once every request ended.
//
// usage: node http_holds.mjs <base url> <token file> <count> <declared> hold|whole
import { readFileSync } from 'node:fs';
import http from 'node:http';

import { PROTOCOL } from './gateway_wire.mjs';

const [base, tokenFile, count, declared, form] = process.argv.slice(2);
if (!base || !tokenFile || !(Number(count) > 0) || !(Number(declared) > 1) || !['hold', 'whole'].includes(form)) {
  console.error('usage: node http_holds.mjs <base url> <token file> <count> <declared> hold|whole');
  process.exit(2);
}
const token = readFileSync(tokenFile, 'utf8').trim();
const url = new URL(`${base}/${PROTOCOL}/new_statement`);
const length = Number(declared);

function one(started) {
  return new Promise((resolve) => {
    const request = http.request({
      host: url.hostname, port: url.port, path: url.pathname, method: 'POST', agent: false,
      headers: {
        'Content-Type': 'application/vnd.apache.arrow.stream', 'Content-Length': String(length),
        Authorization: `Bearer ${token}`,
      },
    });
    request.on('response', (response) => {
      const parts = [];
      response.on('data', (chunk) => parts.push(chunk));
      response.on('end', () => {
        const text = Buffer.concat(parts).subarray(0, 200).toString('utf8').replace(/[^\x20-\x7e]/g, '.');
        console.log(`answered ${response.statusCode} ${text}`);
        resolve();
      });
      response.on('error', () => resolve());
    });
    request.on('error', () => {
      console.log('closed without an answer');
      resolve();
    });
    request.flushHeaders();
    started();
    const filler = Buffer.alloc(1 << 16, 0x78);
    let left = form === 'hold' ? length - 1 : length;
    const more = () => {
      while (left > 0) {
        const piece = filler.subarray(0, Math.min(filler.length, left));
        left -= piece.length;
        if (!request.write(piece)) {
          request.once('drain', more);
          return;
        }
      }
      if (form === 'whole') request.end();
    };
    more();
  });
}

let waiting = Number(count);
const started = () => {
  if (--waiting === 0) console.log('ready');
};
await Promise.all(Array.from({ length: Number(count) }, () => one(started)));
process.exit(0);
