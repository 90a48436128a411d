// Mints JWTs for several audiences with the npm package jose, for the
// tests of the gateway's authenticator assembly.
//
//   node jose_audiences.mjs <out dir> <now seconds>
//
// Writes <out dir>/jwks.json (one ES256 public key) and <out dir>/tokens.json
// (name -> compact token): "aud-a", "aud-b", "aud-c" for those audiences,
// "aud-a-expired" for aud-a but expired an hour ago. Every token is issued
// by https://idp.test for the subject alice.
import { generateKeyPair, exportJWK, SignJWT } from 'jose';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [outDir, nowText] = process.argv.slice(2);
const now = Number(nowText);

const { publicKey, privateKey } = await generateKeyPair('ES256', { extractable: true });
const jwk = await exportJWK(publicKey);
jwk.kid = 'audiences-es256';
jwk.use = 'sig';

const sign = (aud, exp) => new SignJWT({ iss: 'https://idp.test', aud, sub: 'alice' })
  .setProtectedHeader({ alg: 'ES256', kid: jwk.kid, typ: 'JWT' })
  .setIssuedAt(now - 7200).setExpirationTime(exp)
  .sign(privateKey);

const tokens = {};
for (const aud of ['aud-a', 'aud-b', 'aud-c']) tokens[aud] = await sign(aud, now + 3600);
tokens['aud-a-expired'] = await sign('aud-a', now - 3600);

writeFileSync(join(outDir, 'jwks.json'), JSON.stringify({ keys: [jwk] }));
writeFileSync(join(outDir, 'tokens.json'), JSON.stringify(tokens));
console.log('ok');
